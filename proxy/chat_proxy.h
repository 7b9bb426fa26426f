// The chat proxy: serves signed chat requests by forwarding them to an
// OpenAI-compatible chat-completions API with the proxy's own API key, and
// tells clients the latest program version. The signing secret and the API
// key stay on this side; clients only ever hold the signing secret.
#pragma once

#include "backend/http_types.h"
#include "proxy/replay_cache.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zavrix::proxy {

inline constexpr const char* kDefaultUpstreamUrl = "https://api.deepseek.com/chat/completions";

struct ProxyConfig {
  std::string hmac_secret;
  std::string listen_host = "127.0.0.1";
  unsigned short listen_port = 8760;
  std::string upstream_url = kDefaultUpstreamUrl;
  std::optional<std::string> api_key;
  std::optional<std::string> model;  // replaces the body's "model" when set
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_url;
  std::optional<std::string> latest_msg;
  std::chrono::milliseconds upstream_timeout{120000};  // for each phase
  std::size_t body_limit = std::size_t{8} << 20;
  std::int64_t max_age = 300;
};

// Reads the configuration from environment variables through `getenv`. An
// unset or empty variable counts as not given. Throws std::runtime_error with
// a message for the operator when HMAC_SECRET is missing or
// ZAVRIX_PROXY_LISTEN is not HOST:PORT.
ProxyConfig read_proxy_config(const std::function<const char*(const char*)>& getenv);

// What the server logs about a request besides method, path and status.
struct ProxyAnswer {
  Response response;
  std::string note;  // never a secret, a header value or the body
};

class ChatProxy {
 public:
  using UnixClock = std::function<std::int64_t()>;

  explicit ChatProxy(ProxyConfig config, UnixClock clock = {});

  // Runs on the server's one thread; keeps the replay cache without locks.
  boost::asio::awaitable<ProxyAnswer> handle(Request& request);

  const ProxyConfig& config() const { return config_; }

 private:
  boost::asio::awaitable<ProxyAnswer> chat(Request& request);
  ProxyAnswer check_update() const;

  ProxyConfig config_;
  UnixClock clock_;
  ReplayCache replays_;
};

// host[:port] of a URL for the start-up line, without path, query or user part.
std::string url_host_for_log(const std::string& url);

}  // namespace zavrix::proxy
