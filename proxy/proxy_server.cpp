/*
 * Serves HTTP/1.1 on one io_context. run() binds through listen() and starts accept_loop, which
 * starts one session coroutine for each accepted socket. A session reads the header and then the
 * body with a parser capped at body_limit. It passes the message to answer(), which converts it
 * into a Request, awaits the single handler and converts the handler's Response back into a Beast
 * response. answer() also writes one log line. A body over the limit gets a 413 from
 * reply_and_close, which drains the client's input before closing. stop() posts its work to the
 * io_context, so the acceptor, signal set and loop are shut down on the serving thread.
 */
#include "proxy/proxy_server.h"

#include "backend/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <csignal>
#include <stdexcept>

namespace zavrix::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {
// Each awaited operation using this token returns an (error_code, result...) tuple instead of
// throwing. The loops below can then treat end of stream, time-outs and parse errors as ordinary
// branches.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Casting to unsigned char first keeps bytes above 127 from reaching tolower as negative ints.
// Header names come out in one spelling however the client cased them, so "X-Timestamp" becomes
// "x-timestamp".
std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The path alone: a query could carry anything.
std::string path_for_log(std::string_view target) {
  // With no '?', find returns npos and substr keeps the whole target. "/proxy/chat?a=1" gives
  // "/proxy/chat".
  return std::string(target.substr(0, target.find('?')));
}
}  // namespace

// Holds all server state behind the pimpl. The io_context gets concurrency hint 1 because
// everything runs on the thread that calls run().
struct ProxyServer::Impl {
  Impl(Handler h, ProxyServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  Handler handler;
  ProxyServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io, SIGINT, SIGTERM};
  // Stays 0 until listen() succeeds. When options.port is 0 it holds the port the system picked.
  unsigned short bound_port = 0;
  bool listening = false;

  // The body is moved out of raw, so raw's body is empty afterwards; only its version and
  // keep-alive flag are read later.
  awaitable<http::response<http::string_body>> answer(http::request<http::string_body>& raw,
                                                      const std::string& peer) {
    const auto started = std::chrono::steady_clock::now();
    Request req;
    req.method = std::string(raw.method_string());
    req.target = std::string(raw.target());
    req.path = path_for_log(req.target);
    for (const auto& field : raw) {
      req.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(raw.body());

    ProxyAnswer result;
    // Only std::exception is caught. The client then sees a plain 500, and the exception text goes
    // only into the log note.
    try {
      result = co_await handler(req);
    } catch (const std::exception& e) {
      result.response = Response::text(500, "Internal Server Error");
      result.note = std::string("failure: ") + e.what();
    }
    const Response& res = result.response;

    http::response<http::string_body> out{static_cast<http::status>(res.status), raw.version()};
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    // For HEAD the body stays empty, but Content-Length still carries the full size the handler
    // produced.
    const std::size_t size = res.body.size();
    if (req.method != "HEAD") out.body() = res.body;
    out.content_length(size);
    // The session reads this flag back after writing, so a request without keep-alive ends the
    // connection.
    out.keep_alive(raw.keep_alive());

    // The elapsed time covers the whole handler, including any upstream call it awaits.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::string line = peer + " \"" + req.method + " " + req.path + "\" " +
                       std::to_string(res.status) + " " + std::to_string(elapsed.count()) + " ms";
    if (!result.note.empty()) line += " (" + result.note + ")";
    log_line(LogLevel::info, line);
    co_return out;
  }

  // Used when a request fails before it is complete, so the connection is never reused afterwards.
  awaitable<void> reply_and_close(beast::tcp_stream& stream, http::status status, unsigned version,
                                  const std::string& peer, const std::string& message) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "application/json");
    Json body = Json::object();
    body["error"] = message;
    res.body() = to_compact_text(body);
    res.prepare_payload();
    res.keep_alive(false);
    log_line(LogLevel::info, peer + " " + std::to_string(res.result_int()) + " (" + message + ")");
    stream.expires_after(options.read_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
    if (ec) co_return;
    // Read and drop what the client still sends for a moment, so closing
    // does not reset the connection before it has read the answer.
    boost::system::error_code ignored;
    // Half-closing sends end-of-stream, so the client knows the answer is complete while we keep
    // reading.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The buffer's contents are never looked at, only the byte counts.
    static char sink[16384];
    // One deadline covers the whole drain, not each read. The loop stops at 64 MiB, after 2
    // seconds, or at the first error, such as the client's own close.
    stream.expires_after(std::chrono::seconds(2));
    for (std::size_t drained = 0; drained < (std::size_t{64} << 20);) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
      if (rec) break;
      drained += got;
    }
  }

  // The flat_buffer outlives each request, so bytes of a pipelined next request read together with
  // this one are kept. Each request needs a fresh parser.
  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    std::string peer = "-";
    {
      boost::system::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      stream.expires_after(options.read_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
      // The limit can already trip on the header read when Content-Length exceeds it. The
      // request's version is unknown then, so the answer goes out as HTTP/1.1.
      if (ec == http::error::body_limit) {
        co_await reply_and_close(stream, http::status::payload_too_large, 11, peer,
                                 "request body too large");
        break;
      }
      if (ec) break;  // end of stream, time-out or garbage: drop the connection
      const unsigned version = parser.get().version();
      // Clients that send this header wait for the interim 100 before sending the body, and the
      // body read below would otherwise stall until the time-out.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [wec, wn] = co_await http::async_write(stream, cont, use_nothrow);
        if (wec) break;
      }
      stream.expires_after(options.read_timeout);
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (ec == http::error::body_limit) {
        co_await reply_and_close(stream, http::status::payload_too_large, version, peer,
                                 "request body too large");
        break;
      }
      if (ec) break;

      // The upstream call has its own time-outs.
      stream.expires_never();
      http::request<http::string_body> raw = parser.release();
      http::response<http::string_body> res = co_await answer(raw, peer);
      const bool keep_alive = res.keep_alive();
      stream.expires_after(options.read_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
      if (wec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }

  // operation_aborted, or a closed acceptor, means stop() ran, and the loop ends. Other accept
  // errors skip that connection only. Each detached session owns its socket.
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

ProxyServer::ProxyServer(Handler handler, ProxyServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

ProxyServer::~ProxyServer() = default;

// Calling it a second time does nothing. make_address takes only a literal IP, so a host name such
// as "localhost" throws. The port is read back from the bound socket, so port 0 becomes the real
// one.
void ProxyServer::listen() {
  Impl& m = *impl_;
  if (m.listening) return;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(m.options.host, ec);
  if (ec) throw std::runtime_error("listen address \"" + m.options.host + "\" is not an IP address");
  const tcp::endpoint endpoint(address, m.options.port);
  m.acceptor.open(endpoint.protocol());
  m.acceptor.set_option(asio::socket_base::reuse_address(true));
  m.acceptor.bind(endpoint);
  m.acceptor.listen(asio::socket_base::max_listen_connections);
  m.bound_port = m.acceptor.local_endpoint().port();
  m.listening = true;
}

unsigned short ProxyServer::port() const { return impl_->bound_port; }

// Blocks until io.run() returns. A cancelled signal wait arrives with an error and does not call
// stop().
void ProxyServer::run() {
  listen();
  impl_->signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->io.run();
}

// Posting lets stop() be called from any thread. io.stop() makes run() return without finishing
// sessions that are still open.
void ProxyServer::stop() {
  asio::post(impl_->io, [m = impl_.get()] {
    boost::system::error_code ignored;
    m->acceptor.close(ignored);
    m->signals.cancel(ignored);
    m->io.stop();
  });
}

}  // namespace zavrix::proxy
