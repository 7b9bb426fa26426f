/*
 * Sends one HTTP or HTTPS request per call and returns the whole answer. send_request parses the
 * URL into a Target, builds the Beast request, resolves and connects under one shared deadline,
 * wraps the socket in TLS for https and handshakes, then hands the stream to exchange for the
 * write and the read. Resolution goes through resolve_until, which races the resolver against a
 * timer through shared state. TLS settings come from a per-thread cache keyed by the extra CA
 * file. Every failure leaves as ClientError or ClientTimeout, with text naming host and port
 * through where().
 */
#include "backend/http_client.h"

#include "backend/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/x509.h>

#include <cctype>
#include <map>
#include <optional>
#include <memory>

namespace zavrix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;

// Scans all headers rather than stopping at the first hit, so a repeated header yields its last
// value; names are compared exactly, which is why the caller passes the lower-case form that
// exchange stores.
std::optional<std::string> ClientResponse::header(std::string_view lower_name) const {
  std::optional<std::string> found;
  for (const auto& [name, value] : headers) {
    if (name == lower_name) found = value;
  }
  return found;
}

namespace {

// Reading the system's certificate store costs tens of milliseconds of CPU, so
// each event-loop thread builds its TLS settings once and every connection of
// that thread shares them; each request still has its own connection.
ssl::context& shared_tls_context(const std::optional<std::filesystem::path>& extra_ca_file) {
  // One context per distinct extra CA file per thread, living as long as the thread; the map owns
  // each through unique_ptr, so references already handed out stay valid as the map grows.
  thread_local std::map<std::string, std::unique_ptr<ssl::context>> contexts;
  // No extra file maps to the empty key, so all such connections of the thread share one context.
  const std::string key = extra_ca_file ? extra_ca_file->string() : std::string();
  auto& slot = contexts[key];
  if (!slot) slot = std::make_unique<ssl::context>(make_client_tls_context(extra_ca_file));
  return *slot;
}


// Completion token that hands back the error code in a tuple instead of throwing, letting each
// phase turn Beast's timeout into ClientTimeout and other codes into ClientError with its own
// wording.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;       // for DNS, SNI and the certificate check: no brackets
  std::string port;       // decimal
  std::string host_field; // the Host header, as the URL writes it
  std::string path;       // path and query, at least "/"
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ClientError("the address is not a usable URL (not an absolute URL)");
  const boost::urls::url_view u = *parsed;

  Target t;
  std::string scheme(u.scheme());
  // The scheme is lower-cased byte by byte, so "HTTPS" is accepted like "https".
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    throw ClientError("the address is not a usable URL (scheme \"" + scheme +
                      "\" is neither http nor https)");
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    throw ClientError("the address is not a usable URL (no host)");
  }
  t.host = u.host_address();
  if (u.has_port() && !u.port().empty()) {
    // Port 0 cannot be connected to, so it is refused here rather than failing later.
    if (u.port_number() == 0) throw ClientError("the address is not a usable URL (bad port)");
    t.port = std::to_string(u.port_number());
  } else {
    t.port = t.tls ? "443" : "80";
  }
  // Keeps brackets and an explicit port as the URL writes them, unlike host; this is what the Host
  // header carries.
  t.host_field = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

// A host containing ':' is an IPv6 literal and gets its brackets back for messages, e.g.
// "[::1]:443"; names and IPv4 addresses print as "h:80".
std::string where(const Target& t) {
  return t.host.find(':') == std::string::npos ? t.host + ":" + t.port
                                               : "[" + t.host + "]:" + t.port;
}

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// Name resolution cannot be cancelled while the system resolver works, so the
// wait for it is bounded instead: the result arrives through shared state that
// outlives this frame if the time-out wins.
awaitable<tcp::resolver::results_type> resolve_until(const Target& t,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  // The state is shared with the completion handler so it outlives this frame; if the time-out
  // wins, the handler can still run later and writes only into this object.
  auto state = std::make_shared<State>(executor);
  // The timer runs to the same deadline that send_request later gives the connect, so resolving
  // and connecting share one time budget.
  state->wake.expires_at(deadline);
  tcp::resolver resolver(executor);
  resolver.async_resolve(t.host, t.port,
                         [state](const error_code& ec, tcp::resolver::results_type results) {
                           state->done = true;
                           state->ec = ec;
                           state->results = std::move(results);
                           // Cancelling the timer wakes the coroutine waiting below as soon as
                           // resolution ends.
                           state->wake.cancel();
                         });
  // Returns when the deadline passes or when the handler cancels the timer; the wait's own error
  // is ignored and done tells which of the two happened.
  co_await state->wake.async_wait(use_nothrow);
  if (!state->done) {
    resolver.cancel();
    throw ClientTimeout("timed out after " + millis(timeout) + " resolving " + t.host);
  }
  if (state->ec) throw ClientError("cannot resolve " + t.host + ": " + state->ec.message());
  co_return state->results;
}

// Starts from the handshake error and, when certificate verification failed, appends OpenSSL's
// reason, so the cause of a rejected certificate shows in the message.
std::string tls_failure_text(SSL* ssl, const error_code& ec) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

template <class Stream>
awaitable<ClientResponse> exchange(Stream& stream, beast::tcp_stream& tcp_layer,
                                   const http::request<http::string_body>& req,
                                   const Target& t, const ClientOptions& options) {
  // Each phase rearms the stream's expiry, so the time-out bounds this write alone and, in the
  // loop below, each single read rather than the whole answer.
  tcp_layer.expires_after(options.timeout);
  auto [wec, written] = co_await http::async_write(stream, req, use_nothrow);
  if (wec == beast::error::timeout) {
    throw ClientTimeout("timed out after " + millis(options.timeout) + " sending to " + where(t));
  }
  if (wec) throw ClientError("sending to " + where(t) + " failed: " + wec.message());

  beast::flat_buffer buffer;
  // Held in optional so a fresh parser is built for each answer while the buffer keeps any bytes
  // already read past an interim answer.
  std::optional<http::response_parser<http::string_body>> answer_parser;
  for (;;) {
    answer_parser.emplace();
    auto& parser = *answer_parser;
    parser.body_limit(options.body_limit);
    // Caps the status line and headers at 64 KiB, apart from the body limit.
    parser.header_limit(64 * 1024);
    // An answer to HEAD may declare a Content-Length without sending a body, so the parser must
    // not wait for one.
    if (req.method() == http::verb::head) parser.skip(true);
    while (!parser.is_done()) {
      tcp_layer.expires_after(options.timeout);
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_nothrow);
      if (ec == beast::error::timeout) {
        throw ClientTimeout("timed out after " + millis(options.timeout) +
                            " waiting for the answer from " + where(t));
      }
      if (ec == http::error::body_limit) {
        throw ClientError("the answer from " + where(t) + " is larger than " +
                          std::to_string(options.body_limit) + " bytes");
      }
      if (ec) throw ClientError("reading the answer from " + where(t) + " failed: " + ec.message());
    }
    // Interim answers (100 Continue, 102 Processing, ...) precede the real one.
    const unsigned status = parser.get().result_int();
    // Example: a 100 answer is parsed, dropped, and the loop reads again; 101 is returned as
    // final, as is every status of 200 or above.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  http::response<http::string_body> res = answer_parser->release();
  ClientResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Lower-casing names here is what lets ClientResponse::header match by lower-case name.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace

awaitable<ClientResponse> send_request(ClientRequest request, ClientOptions options) {
  // Parsing first means a bad URL fails before any network work.
  const Target t = parse_target(request.url);

  http::request<http::string_body> req;
  const http::verb verb = http::string_to_verb(request.method);
  // A method Beast does not know is sent verbatim as the method string.
  if (verb == http::verb::unknown) req.method_string(request.method);
  else req.method(verb);
  req.target(t.path);
  req.version(11);
  // Host is set before the caller's headers; insert appends, so a caller's own Host adds a second
  // field rather than replacing this one.
  req.set(http::field::host, t.host_field);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = std::move(request.body);
  // Derives Content-Length from the body before keep_alive(false) asks for the connection to
  // close; a connection is never reused.
  req.prepare_payload();
  req.keep_alive(false);

  auto executor = co_await asio::this_coro::executor;
  // One deadline, taken before resolving, bounds resolution and connecting together.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const tcp::resolver::results_type endpoints = co_await resolve_until(t, deadline, options.timeout);

  beast::tcp_stream tcp_stream(executor);
  tcp_stream.expires_at(deadline);
  // Tries the resolved endpoints in turn until one connects or the shared deadline expires.
  auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_nothrow);
  if (cec == beast::error::timeout) {
    throw ClientTimeout("timed out after " + millis(options.timeout) + " connecting to " + where(t));
  }
  if (cec) throw ClientError("cannot connect to " + where(t) + ": " + cec.message());

  // Plain http: the tcp_stream is both the stream and the layer whose expiry exchange rearms.
  if (!t.tls) {
    ClientResponse res = co_await exchange(tcp_stream, tcp_stream, req, t, options);
    error_code ignored;
    // Shutdown and close failures are ignored because the answer is already complete.
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_stream.socket().close(ignored);
    co_return res;
  }

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream),
                                               shared_tls_context(options.extra_ca_file));
  try {
    // Prepares the TLS connection for t.host before the handshake; anything it throws is rewrapped
    // so callers only ever see ClientError.
    prepare_tls_connection(stream.native_handle(), t.host);
  } catch (const std::exception& e) {
    throw ClientError(e.what());
  }
  // The handshake gets its own full time-out, counted from here rather than from the connect
  // deadline.
  beast::get_lowest_layer(stream).expires_after(options.timeout);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
  if (hec == beast::error::timeout) {
    throw ClientTimeout("timed out after " + millis(options.timeout) +
                        " in the TLS handshake with " + where(t));
  }
  if (hec) {
    throw ClientError("TLS handshake with " + where(t) + " failed: " +
                      tls_failure_text(stream.native_handle(), hec));
  }
  ClientResponse res =
      co_await exchange(stream, beast::get_lowest_layer(stream), req, t, options);
  // The answer is complete by its own framing; no need to wait for the
  // peer's close_notify.
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
  co_return res;
}

}  // namespace zavrix
