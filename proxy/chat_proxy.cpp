/*
 * Serves two routes: POST /proxy/chat checks an HMAC signature with its timestamp and a one-use
 * record, then forwards the body to the configured upstream; GET or HEAD /check_update reports the
 * configured latest-version fields. read_proxy_config builds the ProxyConfig a ChatProxy needs
 * from an injected getenv and throws when the secret is missing. handle routes on the target path
 * without its query string and turns every outcome into a ProxyAnswer, a response plus a short
 * note. replays_ is state that one ChatProxy keeps across requests.
 */
#include "proxy/chat_proxy.h"

#include "backend/clock.h"
#include "backend/http_client.h"
#include "backend/json_text.h"
#include "backend/sign.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <stdexcept>

namespace zavrix::proxy {

namespace {

// An unset variable and an empty one both count as absent, so setting one to nothing does not
// override a default.
std::optional<std::string> given(const std::function<const char*(const char*)>& getenv,
                                 const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Rejects the empty string and a leading minus, which from_chars on the signed timestamp would
// otherwise accept.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

ProxyAnswer json_answer(int status, const Json& body, std::string note = {}) {
  return {Response::json(body, status), std::move(note)};
}

// The message goes both into the body's error field and into the note.
ProxyAnswer error_answer(int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  return json_answer(status, body, message);
}

}  // namespace

ProxyConfig read_proxy_config(const std::function<const char*(const char*)>& getenv) {
  ProxyConfig config;
  const auto secret = given(getenv, "HMAC_SECRET");
  if (!secret) {
    throw std::runtime_error("HMAC_SECRET is not set; the proxy refuses to serve without it");
  }
  config.hmac_secret = *secret;

  if (const auto listen = given(getenv, "ZAVRIX_PROXY_LISTEN")) {
    // rfind takes the last colon, so an IPv6 host keeps its inner colons: [::1]:8760 gives host
    // ::1 once the brackets are removed, and port 8760.
    const std::size_t colon = listen->rfind(':');
    const std::string port = colon == std::string::npos ? "" : listen->substr(colon + 1);
    std::string host = colon == std::string::npos ? "" : listen->substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // With no colon, host and port are both empty and fail here; all_digits rejects an empty or
    // signed port, and 65536 fails the range check.
    if (host.empty() || !all_digits(port) || ec != std::errc{} || end != port.data() + port.size() ||
        value > 65535) {
      throw std::runtime_error("ZAVRIX_PROXY_LISTEN must be HOST:PORT, for example 127.0.0.1:8760");
    }
    config.listen_host = host;
    config.listen_port = static_cast<unsigned short>(value);
  }
  if (const auto url = given(getenv, "ZAVRIX_PROXY_UPSTREAM_URL")) config.upstream_url = *url;
  // These stay empty when unset or empty, while upstream_url above keeps its ProxyConfig default
  // when absent.
  config.api_key = given(getenv, "ZAVRIX_PROXY_API_KEY");
  config.model = given(getenv, "ZAVRIX_PROXY_MODEL");
  config.latest_version = given(getenv, "ZAVRIX_LATEST_VERSION");
  config.latest_url = given(getenv, "ZAVRIX_LATEST_URL");
  config.latest_msg = given(getenv, "ZAVRIX_LATEST_MSG");
  return config;
}

// Returns only scheme, host and port, so any path, query or user part of the URL is left out.
std::string url_host_for_log(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return "(not a usable URL)";
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

ChatProxy::ChatProxy(ProxyConfig config, UnixClock clock)
    : config_(std::move(config)), clock_(std::move(clock)), replays_(config_.max_age) {
  // Without an injected clock, the system clock's Unix seconds are used.
  if (!clock_) {
    clock_ = [c = system_clock()] { return c->unix_seconds(); };
  }
}

boost::asio::awaitable<ProxyAnswer> ChatProxy::handle(Request& request) {
  // Without a '?', find returns npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/proxy/chat") {
    if (request.method != "POST") co_return error_answer(405, "method not allowed");
    co_return co_await chat(request);
  }
  if (path == "/check_update") {
    if (request.method != "GET" && request.method != "HEAD") {
      co_return error_answer(405, "method not allowed");
    }
    co_return check_update();
  }
  co_return error_answer(404, "not found");
}

ProxyAnswer ChatProxy::check_update() const {
  // Only what is configured; a client treats a missing version as its own.
  Json body = Json::object();
  if (config_.latest_version) body["version"] = *config_.latest_version;
  if (config_.latest_url) body["url"] = *config_.latest_url;
  if (config_.latest_msg) body["msg"] = *config_.latest_msg;
  return json_answer(200, body);
}

boost::asio::awaitable<ProxyAnswer> ChatProxy::chat(Request& request) {
  const auto timestamp_text = request.header("x-timestamp");
  const auto signature = request.header("x-signature");
  std::int64_t timestamp = 0;
  // The timestamp must be plain digits that fit in int64; a value that is too large makes
  // from_chars fail.
  if (!timestamp_text || !signature || !all_digits(*timestamp_text) ||
      std::from_chars(timestamp_text->data(), timestamp_text->data() + timestamp_text->size(),
                      timestamp)
              .ec != std::errc{}) {
    co_return error_answer(401, "missing or malformed X-Timestamp or X-Signature");
  }
  const std::int64_t now = clock_();
  // The signature covers the fixed method and path plus the timestamp and raw body, and is judged
  // against the current time with max_age.
  if (!verify_signature_at(now, config_.hmac_secret, *signature, "POST", "/proxy/chat", timestamp,
                           request.body, config_.max_age)) {
    co_return error_answer(401, "invalid or expired signature");
  }
  // The replay check runs only after the signature verifies, so unsigned requests never enter the
  // record; a repeated signature gets 401.
  if (!replays_.first_use(*signature, timestamp, now)) {
    co_return error_answer(401, "signature already used");
  }

  ClientRequest upstream;
  upstream.method = "POST";
  upstream.url = config_.upstream_url;
  upstream.headers.emplace_back("Content-Type", "application/json");
  upstream.headers.emplace_back("Accept", "application/json");
  upstream.headers.emplace_back("User-Agent", "zavrix-proxy");
  if (config_.api_key) upstream.headers.emplace_back("Authorization", "Bearer " + *config_.api_key);
  if (config_.model) {
    // An override changes the bytes forwarded: that is its purpose.
    Json body;
    try {
      body = parse_json(request.body);
    } catch (const std::exception&) {
      co_return error_answer(400, "body is not JSON");
    }
    if (!body.is_object()) co_return error_answer(400, "body is not a JSON object");
    body["model"] = *config_.model;
    upstream.body = to_compact_text(body);
  } else {
    upstream.body = request.body;  // byte for byte
  }

  ClientOptions options;
  options.timeout = config_.upstream_timeout;
  ClientResponse answer;
  // ClientTimeout is caught before std::exception, so a timeout becomes 504 and any other send
  // failure becomes 502.
  try {
    answer = co_await send_request(std::move(upstream), options);
  } catch (const ClientTimeout& e) {
    Json body = Json::object();
    body["error"] = "upstream timed out";
    co_return json_answer(504, body, e.what());
  } catch (const std::exception& e) {
    Json body = Json::object();
    body["error"] = std::string("upstream unreachable: ") + e.what();
    co_return json_answer(502, body, e.what());
  }

  // Any upstream status, errors included, is passed through with its body; the content type falls
  // back to JSON when upstream sends none.
  ProxyAnswer out;
  out.response.status = answer.status;
  out.response.content_type = answer.header("content-type").value_or("application/json");
  out.response.body = std::move(answer.body);
  out.note = "upstream " + std::to_string(answer.status);
  co_return out;
}

}  // namespace zavrix::proxy
