/*
 * Makes synchronous one-shot HTTP requests to a loopback port, each on a fresh io_context and
 * connection, and returns the status, lowercased headers and body. raw_exchange sends bytes
 * exactly as given, for requests a well-formed client could not build.
 */
#include "tests/support/test_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zavrix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpResult::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const Headers& headers,
                        std::chrono::seconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // The expiry is one deadline for connect, write and read together; reaching it makes the pending
  // operation throw.
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  // Keeps an unknown method's text instead of sending the unknown verb.
  if (req.method() == http::verb::unknown) req.method_string(method);
  bool host_given = false;
  for (const auto& [name, value] : headers) {
    // A Host entry with an empty value suppresses the Host header: {{"Host", ""}} sends none.
    if (beast::iequals(name, "host")) {
      host_given = true;
      if (value.empty()) continue;
    }
    req.insert(name, value);
  }
  if (!host_given) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // POST and PUT always get a Content-Length, even 0 for an empty body.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();

  // A server may answer early (413) and stop reading; its answer still counts.
  beast::error_code write_error;
  http::write(stream, req, write_error);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256u << 20);
  // A HEAD answer carries a Content-Length but no body; skip tells the parser not to wait for one.
  if (method == "HEAD") parser.skip(true);
  // Unlike the write, read errors throw.
  http::read(stream, buffer, parser);
  auto res = parser.release();

  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  out.body = std::move(res.body());
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::seconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(stream, asio::buffer(bytes));
  // Half-closing the send side shows the server the end of input, so it answers and closes.
  stream.socket().shutdown(tcp::socket::shutdown_send);
  std::string out;
  char buf[4096];
  for (;;) {
    beast::error_code ec;
    const size_t n = stream.read_some(asio::buffer(buf), ec);
    // Bytes from the final read are kept even when it also reports an error, such as end of
    // stream.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace zavrix::testing
