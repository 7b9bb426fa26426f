/*
 * Runs a loopback WebSocket server, plain or over TLS, whose single io_context is driven by one
 * background thread. accept_loop spawns a coroutine per socket; the TLS path finishes its
 * handshake and then hands the stream to the same templated serve. serve reads the HTTP upgrade
 * request, records its target and lowercased headers under the mutex, and asks a copy of the
 * scripter for that connection's script by arrival index. The script then decides whether to
 * stall, refuse, or upgrade, read two messages and send its frames. connections() returns a copy
 * of the records, taken under the same mutex.
 */
#include "tests/speech/fake_read_aloud_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <thread>

namespace zavrix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
// as_tuple turns each awaited operation's error into the first tuple element instead of an
// exception, so every step below can test it and end its coroutine with co_return.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Only endpoint() uses this path; serve accepts an upgrade on any target and records the target as
// sent.
constexpr const char* kPath = "/consumer/speech/synthesize/readaloud/edge/v1";
}  // namespace

// Headers, a blank line, then the body, all in one text message; the request id is fixed, so every
// frame from this server carries the same one.
ReadAloudFrame text_frame(const std::string& path, const std::string& body) {
  return {false,
          "X-RequestId:0123456789abcdef0123456789abcdef\r\nContent-Type:application/json; "
          "charset=utf-8\r\nPath:" +
              path + "\r\n\r\n" + body};
}

ReadAloudFrame audio_frame(const std::string& data) {
  const std::string headers =
      "X-RequestId:0123456789abcdef0123456789abcdef\r\nContent-Type:audio/mpeg\r\n"
      "X-StreamId:ABCDEF\r\nPath:audio\r\n";
  std::string frame;
  // Big-endian two-byte length of the header block: a 300-byte block would give the bytes 0x01 and
  // 0x2C; only the low 16 bits are kept.
  frame.push_back(static_cast<char>(headers.size() >> 8));
  frame.push_back(static_cast<char>(headers.size() & 0xFF));
  // Unlike a text frame there is no blank line after the headers; the length prefix alone tells
  // where the audio data starts.
  return {true, frame + headers + data};
}

// With no audio_parts the turn still has the metadata frame, the empty audio frame and turn.end,
// with nothing between response and metadata.
std::vector<ReadAloudFrame> answer_frames(const std::vector<std::string>& audio_parts) {
  std::vector<ReadAloudFrame> frames = {
      text_frame("turn.start", R"({"context":{"serviceTag":"x"}})"),
      text_frame("response", R"({"context":{"serviceTag":"x"},"audio":{"type":"inline"}})")};
  for (const std::string& part : audio_parts) frames.push_back(audio_frame(part));
  frames.push_back(text_frame("audio.metadata", R"({"Metadata":[]})"));
  frames.push_back(audio_frame(""));
  frames.push_back(text_frame("turn.end", "{}"));
  return frames;
}

// Exact comparison against names that serve lowercased, so callers must pass lower case; with a
// repeated header the first value wins.
std::optional<std::string> ReadAloudConnection::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// Scans the pairs after the first '?', first match wins: for "/v1?a=1&b", query("a") gives "1",
// query("b") gives an empty string, query("c") gives nullopt.
std::optional<std::string> ReadAloudConnection::query(const std::string& name) const {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // When no '&' is left, this pair was the last one and the empty rest ends the loop.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // With no '=' in the pair, substr(0, npos) compares the whole pair as the name.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string{} : std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

struct FakeReadAloudServer::Impl {
  // Declared before the io_context: coroutine frames still pending when it
  // goes are destroyed with it, and must find these alive.
  std::optional<ssl::context> tls;
  // Guards scripter and connections, which the io thread writes and the test thread reads through
  // connections().
  mutable std::mutex mutex;
  Scripter scripter;
  std::vector<ReadAloudConnection> connections;

  // A concurrency hint of one; every coroutine below runs on the single thread the constructor
  // starts.
  asio::io_context io{1};
  // Port 0 lets the system pick a free port, already bound when the constructor returns, so port()
  // is valid at once.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An error, such as the one the destructor causes by closing the acceptor, ends accepting
      // for good.
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      if (tls) {
        // Each connection runs detached, so a connection held open by its script never blocks
        // accepting the next one.
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // A failed handshake drops the connection before any request is read or recorded.
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, nothrow);
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  // Stream is a tcp_stream or an ssl_stream over one; it is taken by value and moved into the
  // websocket stream below.
  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, nothrow);
    if (ec) co_return;
    ReadAloudConnection record;
    record.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Lowercasing here is what lets header() match whatever case the client used.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      record.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    std::size_t index;
    Scripter current;
    {
      // The index follows the order in which upgrade requests were completely read, not the accept
      // order; the scripter copy is called after the lock is released.
      std::lock_guard lock(mutex);
      index = connections.size();
      connections.push_back(std::move(record));
      current = scripter;
    }
    const ReadAloudScript script = current(index);

    if (script.hold_handshake) {
      char byte;
      for (;;) {
        // Reads and discards one byte at a time until the client gives up or the server stops, so
        // no upgrade answer is ever sent.
        auto [rec, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), nothrow);
        if (rec) co_return;
      }
    }
    // Any nonzero status is sent as a plain HTTP answer in the request's HTTP version, with body
    // "refused"; the upgrade never happens.
    if (script.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(script.refuse_status),
                                            request.version()};
      if (script.date) res.set(http::field::date, *script.date);
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused";
      res.prepare_payload();
      // Adds Connection: close, telling the client nothing more comes on this socket.
      res.keep_alive(false);
      co_await http::async_write(stream, res, nothrow);
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    // Accepts using the request already read above, rather than reading a second one from the
    // stream.
    auto [aec] = co_await ws.async_accept(request, nothrow);
    if (aec) co_return;
    // Exactly two client messages are read before any frame is sent; a client that sends fewer
    // waits here, without an answer.
    for (int i = 0; i < 2; ++i) {
      beast::flat_buffer message;
      auto [rec, got] = co_await ws.async_read(message, nothrow);
      if (rec) co_return;
      std::lock_guard lock(mutex);
      // Indexing by position is sound because connections only ever grows.
      connections[index].messages.push_back(beast::buffers_to_string(message.data()));
    }
    if (!script.silent) {
      for (const ReadAloudFrame& frame : script.frames) {
        // The message type is set per frame, so one script can mix text and binary messages.
        ws.binary(frame.binary);
        auto [wec, written] = co_await ws.async_write(asio::buffer(frame.data), nothrow);
        if (wec) co_return;
      }
      if (script.close_after_frames) {
        co_await ws.async_close(websocket::close_code::normal, nothrow);
        co_return;
      }
    }
    // Until the client closes (answered by the read) or goes away.
    for (;;) {
      beast::flat_buffer sink;
      auto [rec, got] = co_await ws.async_read(sink, nothrow);
      if (rec) co_return;
    }
  }
};

// Certificate loading uses asio's throwing overloads, so a bad certificate throws from the
// constructor before the thread exists.
FakeReadAloudServer::FakeReadAloudServer(Scripter scripter,
                                         std::optional<TestCertificate> certificate)
    : impl_(std::make_unique<Impl>()) {
  impl_->scripter = std::move(scripter);
  if (certificate) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certificate->server_pem));
    impl_->tls->use_private_key(asio::buffer(certificate->key_pem), ssl::context::pem);
  }
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The accept loop is spawned first so run() has work and does not return at once.
  impl_->thread = std::thread([m = impl_.get()] { m->io.run(); });
}

FakeReadAloudServer::~FakeReadAloudServer() {
  // Closing the acceptor and stopping the loop happen on the io thread itself; coroutines still
  // pending are destroyed with io when Impl goes, and after this the port no longer accepts
  // connections.
  asio::post(impl_->io, [m = impl_.get()] {
    beast::error_code ignored;
    m->acceptor.close(ignored);
    m->io.stop();
  });
  impl_->thread.join();
}

unsigned short FakeReadAloudServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeReadAloudServer::endpoint() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + kPath;
}

// A copy taken under the lock, so the test may inspect it while connections continue.
std::vector<ReadAloudConnection> FakeReadAloudServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace zavrix::testing
