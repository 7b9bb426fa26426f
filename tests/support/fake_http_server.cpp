/*
 * Serves plain HTTP/1.1 on a loopback port from one thread running an io_context, with a detached
 * session coroutine per accepted connection. Each session reads requests in a loop on its
 * keep-alive connection and records each request, lowercased header names included, before asking
 * the responder. The responder is copied under the mutex for every request, so set_responder from
 * the test thread applies from the next request on. The destructor posts closing the acceptor and
 * stopping the loop onto the io thread, then joins it.
 */
#include "tests/support/fake_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace zavrix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> ReceivedRequest::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  Responder responder;
  std::vector<ReceivedRequest> received;
  std::thread thread;

  asio::awaitable<void> session(tcp::socket socket) {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    // Declared outside the loop so bytes read past one request stay available for the next on the
    // same connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the request body limit to 256 MiB, well above beast's default for requests.
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
      if (ec) break;
      auto req = parser.release();
      ReceivedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace_back(std::move(name), std::string(f.value()));
      }
      r.body = req.body();
      Responder current;
      {
        std::lock_guard lock(mutex);
        // Recorded before any delay or dropped connection, so received() counts requests that
        // never got an answer.
        received.push_back(r);
        current = responder;
      }
      // Without a responder the default reply is a 200 with an empty body and content type
      // application/json.
      FakeReply reply = current ? current(r) : FakeReply{};
      if (reply.delay.count() > 0) {
        // The delay waits on a timer within the single io thread, so other sessions keep working
        // meanwhile.
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(nothrow);
      }
      if (reply.close_without_answer) break;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      // insert rather than set, so a repeated name is sent once per entry.
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = reply.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
      // Stops after a write error or when the client did not ask to keep the connection.
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    // Shuts down both directions before the socket closes with the coroutine.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer(Responder responder) : impl_(std::make_unique<Impl>()) {
  impl_->responder = std::move(responder);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([m = impl_.get()] { m->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  asio::post(impl_->io, [m = impl_.get()] {
    beast::error_code ignored;
    m->acceptor.close(ignored);
    m->io.stop();
  });
  impl_->thread.join();
}

unsigned short FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<ReceivedRequest> FakeHttpServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t FakeHttpServer::received_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received.size();
}

// Sessions copy the responder under this same lock per request, so a request already being
// answered keeps the old one.
void FakeHttpServer::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

}  // namespace zavrix::testing
