// A small blocking HTTP/1.1 client for tests: one connection per request.
#pragma once

#include "backend/json_text.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavrix::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;
  Headers headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
  Json json() const { return parse_json(body); }
};

// Sends one request to 127.0.0.1:port. A "Host: 127.0.0.1:port" header is
// added unless `headers` names a Host (an empty value sends none at all).
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = {}, const Headers& headers = {},
                        std::chrono::seconds timeout = std::chrono::seconds(60));

inline HttpResult http_get(unsigned short port, const std::string& target,
                           const Headers& headers = {}) {
  return http_request(port, "GET", target, {}, headers);
}

inline HttpResult http_post(unsigned short port, const std::string& target,
                            const std::string& body, const Headers& headers = {}) {
  Headers h = headers;
  h.emplace_back("Content-Type", "application/json");
  return http_request(port, "POST", target, body, h);
}

inline HttpResult http_post_json(unsigned short port, const std::string& target, const Json& body,
                                 const Headers& headers = {}) {
  return http_post(port, target, to_compact_text(body), headers);
}

// Sends raw bytes and returns everything the server sent until it closed.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::seconds timeout = std::chrono::seconds(10));

}  // namespace zavrix::testing
