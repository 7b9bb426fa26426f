// The HTTP server: one io_context on the calling thread, one coroutine per
// connection, routing by method and path, the static mount, the cross-origin
// rule and the error convention.
//
// Besides the cross-origin rule it refuses two kinds of request that a web page
// elsewhere could make the browser send: a Host other than this server's own
// loopback names (DNS rebinding), and a POST from another origin (a "simple"
// cross-origin request needs no pre-flight).
#pragma once

#include "backend/http_types.h"
#include "backend/log.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace zavrix {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8750;  // 0 picks a free port (tests)
  std::size_t body_limit = 32u << 20;
  std::chrono::seconds read_timeout{60};
  LogLevel log_level = LogLevel::info;
};

class HttpServer {
 public:
  HttpServer(const RouteTable& routes, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Throws std::system_error when the address is taken.
  void listen();
  // The port in use, once listening.
  unsigned short port() const;
  // Listens if not yet listening, then serves on the calling thread until stop().
  void run();
  // Safe from any thread.
  void stop();
  // Makes SIGINT and SIGTERM stop the server (standalone run).
  void stop_on_signals();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavrix
