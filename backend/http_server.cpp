/*
 * Runs the HTTP/1.1 server on one io_context: accept_loop spawns a session coroutine per
 * connection, session reads each request, answering Expect: 100-continue and refusing oversized
 * bodies, and answer converts it into a Request for dispatch. dispatch applies the Host,
 * pre-flight and POST-origin checks, then the static mount, the route table and integer query
 * parameters, and maps handler failures to error answers. answer then adds cross-origin headers
 * and turns the Response back into a Beast message. Impl holds the state these share, chiefly
 * bound_port, which the Host and origin checks compare against, so listen() must run before
 * requests are served.
 */
#include "backend/http_server.h"

#include "backend/errors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

namespace zavrix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Returns the error code in a tuple instead of throwing, so each read or write failure just ends
// the session.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" in either hex case; a '%' not followed by two hex digits is kept as is, so "a%2Fb"
// gives "a/b" and "50%" stays "50%".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Query values are form-encoded: '+' is a blank.
std::string query_decode(std::string_view s) {
  // Pluses become blanks before percent-decoding, so an encoded "%2B" survives as '+': "a+b%2Bc"
  // becomes "a b+c".
  std::string plus_free(s);
  for (char& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return percent_decode(plus_free);
}

// Walks every '&'-separated pair and keeps the last whose decoded key equals name, so "n=1&n=2"
// gives "2"; a key without '=' gives an empty string, and no match gives nullopt.
std::optional<std::string> last_query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = query_decode(pair.substr(0, eq));
    if (key != name) continue;
    found = eq == std::string_view::npos ? std::string{} : query_decode(pair.substr(eq + 1));
  }
  return found;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  // Surrounding blanks and a leading '+' are tolerated, as the page's URL
  // builders may produce them; anything else that is not digits is refused.
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Nothing left after trimming and the '+' means there is no number.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Example: "99999999999999999999" overflows, is all digits and becomes INT64_MAX;
  // "-99999999999999999999" becomes INT64_MIN; "99999999999999999999x" is refused.
  if (ec == std::errc::result_out_of_range) {
    // Digits beyond the range still form an integer: clamp.
    bool digits_only = true;
    for (char c : text.substr(text.front() == '-' ? 1 : 0)) {
      if (c < '0' || c > '9') digits_only = false;
    }
    if (!digits_only) return std::nullopt;
    return text.front() == '-' ? INT64_MIN : INT64_MAX;
  }
  // Characters after the digits, as in "12abc", make the text invalid rather than reading it as
  // 12.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Matches "/a/b/{x}" against a path; fills the parameter on success.
bool match_path(const std::string& pattern, const std::string& path, std::string& param) {
  // Everything after the pattern's prefix becomes the parameter, which must be non-empty and hold
  // no '/'. Example: "/items/{id}" matches "/items/42" with "42", but not "/items/" or
  // "/items/4/2".
  const size_t brace = pattern.find('{');
  if (brace == std::string::npos) return pattern == path;
  const std::string_view prefix(pattern.data(), brace);
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest(path);
  rest.remove_prefix(prefix.size());
  if (rest.find('/') != std::string_view::npos) return false;
  param.assign(rest);
  return true;
}

// Compares path components, not characters: true only when every component of root begins p, so
// "/srv/static" does not contain "/srv/static2/x".
bool path_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

// State shared by all the server's coroutines; io is created with a concurrency hint of one and is
// run only by run()'s thread.
struct HttpServer::Impl {
  Impl(const RouteTable& r, ServerOptions o) : routes(r), options(std::move(o)) {}

  // A reference, so the route table must outlive the server.
  const RouteTable& routes;
  ServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::signal_set> signals;
  // Set by listen(); it stays zero until then, so every Host and origin check fails before
  // listening.
  unsigned short bound_port = 0;
  bool listening = false;

  std::string own_origin() const {
    return "http://127.0.0.1:" + std::to_string(bound_port);
  }

  bool host_allowed(const std::string& host) const {
    const std::string port = std::to_string(bound_port);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
  }

  bool post_origin_allowed(const std::string& origin) const {
    const std::string port = std::to_string(bound_port);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  }

  std::optional<Response> serve_static(const Request& req) const {
    if (!routes.static_root) return std::nullopt;
    const std::string& path = req.path;
    // Paths outside /static fall through to the route table; inside it the mount answers every
    // request itself.
    if (path != "/static" && path.rfind("/static/", 0) != 0) return std::nullopt;
    if (req.method != "GET" && req.method != "HEAD") {
      Response r = Response::error(405, "Method Not Allowed");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    const Response not_found = Response::error(404, "Not Found");
    // A length of 8 or less is "/static" or "/static/", which names no file; an embedded NUL is
    // refused before it reaches the file system.
    if (path.size() <= 8 || path.find('\0') != std::string::npos) return not_found;
    // relative_path drops a leading root, so "/static//etc/x" becomes "etc/x" under the mount
    // rather than an absolute path.
    const fs::path relative = fs::path(path.substr(8)).relative_path();
    std::error_code ec;
    // weakly_canonical resolves "..", so "/static/../secret" lands outside the root and
    // path_within turns it into 404.
    const fs::path resolved = fs::weakly_canonical(*routes.static_root / relative, ec);
    if (ec || !path_within(*routes.static_root, resolved)) return not_found;
    if (!fs::is_regular_file(resolved, ec)) return not_found;
    // Reads the whole file into the body, with a content type taken from the extension.
    Response r = Response::file(resolved);
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
  }

  awaitable<Response> dispatch(Request& req) {
    const std::optional<std::string> origin = req.header("origin");

    // Checked first, so a request with a foreign Host gets nothing, not even a pre-flight answer.
    if (!host_allowed(req.header("host").value_or(""))) {
      co_return Response::error(403, "Forbidden host");
    }

    // Pre-flight: only the own origin gets permission.
    if (req.method == "OPTIONS" && origin && req.header("access-control-request-method")) {
      if (*origin != own_origin()) co_return Response::text(400, "Disallowed CORS origin");
      Response r = Response::text(200, "OK");
      r.headers.emplace_back("Access-Control-Allow-Methods",
                             "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      r.headers.emplace_back("Access-Control-Max-Age", "600");
      if (auto requested = req.header("access-control-request-headers")) {
        // Echoes the requested headers, so any header the own origin asks for is allowed.
        r.headers.emplace_back("Access-Control-Allow-Headers", *requested);
      }
      co_return r;
    }

    // A POST without Origin goes through; only one naming a foreign origin is refused.
    if (req.method == "POST" && origin && !post_origin_allowed(*origin)) {
      co_return Response::error(403, "Forbidden origin");
    }

    if (auto r = serve_static(req)) co_return std::move(*r);

    // HEAD is routed as GET; answer later drops the body.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* found = nullptr;
    std::string allowed;
    for (const Route& route : routes.routes) {
      std::string param;
      if (!match_path(route.path, req.path, param)) continue;
      if (route.method == method) {
        found = &route;
        req.path_param = std::move(param);  // the path is decoded once already
        break;
      }
      // Collects the methods of routes whose path matches but whose method does not: routes GET
      // and DELETE on "/items/{id}" and a PUT there give 405 with Allow "GET, DELETE".
      if (!allowed.empty()) allowed += ", ";
      allowed += route.method;
    }
    if (!found) {
      if (!allowed.empty()) {
        Response r = Response::error(405, "Method Not Allowed");
        r.headers.emplace_back("Allow", allowed);
        co_return r;
      }
      co_return Response::error(404, "Not Found");
    }

    // The raw query is used, since last_query_value decodes each key and value itself.
    const size_t q = req.target.find('?');
    const std::string_view query =
        q == std::string::npos ? std::string_view{} : std::string_view(req.target).substr(q + 1);
    // A missing parameter takes the route's default; a present one that is not an integer ends the
    // request with 422 before the handler runs.
    for (const IntQueryParam& p : found->int_params) {
      std::optional<std::string> raw = last_query_value(query, p.name);
      if (!raw) {
        req.int_params[p.name] = p.default_value;
        continue;
      }
      std::optional<std::int64_t> value = parse_integer(*raw);
      if (!value) co_return Response::error(422, "查询参数 " + p.name + " 必须是整数");
      req.int_params[p.name] = *value;
    }

    try {
      // Awaiting inside the try keeps the handler's exceptions in reach of the catches below.
      co_return co_await found->handler(req);
    } catch (const HttpError& e) {
      // A deliberate failure keeps its status and detail.
      co_return Response::error(e.status(), e.detail());
    } catch (const std::exception& e) {
      // Other failures are logged with their text, but the client gets only the generic 500 below.
      log_line(LogLevel::error, std::string("unhandled failure in ") + req.method + " " +
                                    req.path + ": " + e.what());
    } catch (...) {
      log_line(LogLevel::error, "unhandled failure in " + req.method + " " + req.path);
    }
    co_return Response::text(500, "Internal Server Error");
  }

  awaitable<http::response<http::string_body>> answer(
      http::request<http::string_body>& raw, const std::string& peer) {
    Request req;
    req.method = std::string(raw.method_string());
    req.target = std::string(raw.target());
    const size_t q = req.target.find('?');
    // Only the path part is decoded; the query stays raw in target. Example: "/items/a%20b?x=1"
    // gives path "/items/a b".
    req.path = percent_decode(std::string_view(req.target).substr(0, q));
    for (const auto& field : raw) {
      // Names are lower-cased so Request::header can match them exactly.
      req.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(raw.body());

    Response res = co_await dispatch(req);

    // The cross-origin rule: only the own origin, with credentials.
    if (auto origin = req.header("origin"); origin && *origin == own_origin()) {
      res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      res.headers.emplace_back("Access-Control-Allow-Credentials", "true");
      res.headers.emplace_back("Vary", "Origin");
    }

    http::response<http::string_body> out{static_cast<http::status>(res.status), raw.version()};
    if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
    out.set("X-Content-Type-Options", "nosniff");
    for (auto& [name, value] : res.headers) out.insert(name, value);
    // The size is taken before the body may be dropped, so a HEAD answer reports the length a GET
    // would have.
    const size_t size = res.body.size();
    if (req.method != "HEAD") out.body() = std::move(res.body);
    out.content_length(size);
    // The connection stays open exactly when the client's request allowed it.
    out.keep_alive(raw.keep_alive());

    if (log_enabled(LogLevel::info)) {
      log_line(LogLevel::info, peer + " - \"" + req.method + " " + req.target + " HTTP/" +
                                   std::to_string(raw.version() / 10) + "." +
                                   std::to_string(raw.version() % 10) + "\" " +
                                   std::to_string(res.status));
    }
    co_return out;
  }

  // Serves requests one after another on the connection until the client closes, a read or write
  // fails, or an answer says not to keep alive.
  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    std::string peer;
    {
      boost::system::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    // One buffer for the whole connection, so bytes of a pipelined next request read along with
    // this one are kept.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.body_limit);
      stream.expires_after(options.read_timeout);
      // Reading the header alone first lets the server answer 100-continue, and reject a declared
      // oversized body, before any body arrives.
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
      if (ec == http::error::body_limit) {  // declared length above the limit
        co_await send_too_large(stream, parser.get().version());
        break;
      }
      if (ec) break;  // end of stream, time-out, malformed header: drop the connection

      const auto& head = parser.get();
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        auto [wec, wn] = co_await http::async_write(stream, cont, use_nothrow);
        if (wec) break;
      }
      // Reads the body into the same parser; a chunked body that passes the limit fails here
      // rather than at the header.
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (ec == http::error::body_limit) {
        co_await send_too_large(stream, head.version());
        break;
      }
      if (ec) break;

      // The read time-out must not cut off a slow handler, so expiry is off while answering and
      // rearmed for the write.
      stream.expires_never();
      http::request<http::string_body> raw = parser.release();
      http::response<http::string_body> res = co_await answer(raw, peer);
      const bool keep_alive = res.keep_alive();
      stream.expires_after(options.read_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
      if (wec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    // Only the send side is shut here; the socket closes when the stream is destroyed at the end
    // of the coroutine.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Answers 413 with a JSON detail and Connection: close.
  awaitable<void> send_too_large(beast::tcp_stream& stream, unsigned version) {
    http::response<http::string_body> res{http::status::payload_too_large, version};
    res.set(http::field::content_type, "application/json");
    res.body() = to_compact_text(Json{{"detail", "请求内容过大"}});
    res.prepare_payload();
    res.keep_alive(false);
    auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
    if (ec) co_return;
    // Read and drop what the client still sends for a moment, so closing does
    // not reset the connection before it has read the answer.
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Scratch space for discarded bytes; its content is never read.
    static char sink[16384];
    stream.expires_after(std::chrono::seconds(2));
    // Stops after 64 MiB, two seconds, end of stream or any read error, whichever comes first.
    for (std::size_t drained = 0; drained < (64u << 20);) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
      if (rec) break;
      drained += got;
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      // A closed acceptor means stop() ran; other accept errors are skipped so one failed accept
      // does not end the server.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Each session runs on its own; the accept loop does not wait for it.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(const RouteTable& routes, ServerOptions options)
    : impl_(std::make_unique<Impl>(routes, std::move(options))) {
  // Applies the configured log level as soon as the server is built.
  set_log_level(impl_->options.log_level);
}

HttpServer::~HttpServer() = default;

void HttpServer::listen() {
  Impl& m = *impl_;
  // Calling again does nothing, so run() may follow an explicit listen().
  if (m.listening) return;
  const tcp::endpoint endpoint(asio::ip::make_address(m.options.host), m.options.port);
  m.acceptor.open(endpoint.protocol());
  // reuse_address lets a restarted server bind while old connections linger in TIME_WAIT.
  m.acceptor.set_option(asio::socket_base::reuse_address(true));
  m.acceptor.bind(endpoint);
  m.acceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 the system chose the port; it is read back because the Host and origin checks
  // compare against it.
  m.bound_port = m.acceptor.local_endpoint().port();
  m.listening = true;
  log_line(LogLevel::info, "Zavrix service listening on http://" + m.options.host + ":" +
                               std::to_string(m.bound_port));
}

unsigned short HttpServer::port() const { return impl_->bound_port; }

void HttpServer::run() {
  listen();
  // The accept loop and all sessions run on this thread inside io.run().
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->io.run();
}

void HttpServer::stop() {
  // Posted so the acceptor and signal set are only touched on the io_context's thread; io.stop()
  // then makes run() return without waiting for open sessions.
  asio::post(impl_->io, [m = impl_.get()] {
    boost::system::error_code ignored;
    m->acceptor.close(ignored);
    if (m->signals) m->signals->cancel(ignored);
    m->io.stop();
  });
}

void HttpServer::stop_on_signals() {
  Impl& m = *impl_;
  m.signals.emplace(m.io, SIGINT, SIGTERM);
  // When stop() cancels the wait, the handler gets an error and does nothing, so stop() is not
  // called a second time.
  m.signals->async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
}

}  // namespace zavrix
