// The proxy's own small HTTP server: one io_context on the calling thread, one
// coroutine per connection, keep-alive, a body limit, one log line per request.
// Unlike the service's server it is meant to be reached by other machines, so
// it has no loopback Host or Origin checks and no routing of its own: every
// request goes to the one handler.
#pragma once

#include "backend/http_types.h"
#include "proxy/chat_proxy.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zavrix::proxy {

struct ProxyServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8760;  // 0 picks a free port
  std::size_t body_limit = std::size_t{8} << 20;
  std::chrono::seconds read_timeout{60};
};

class ProxyServer {
 public:
  using Handler = std::function<boost::asio::awaitable<ProxyAnswer>(Request&)>;

  ProxyServer(Handler handler, ProxyServerOptions options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Binds and listens. Throws std::runtime_error for a host that is not an IP
  // address and std::system_error when the address is taken.
  void listen();
  unsigned short port() const;
  // Serves on the calling thread until SIGINT or SIGTERM, or stop().
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavrix::proxy
