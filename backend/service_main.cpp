// zavrix-service: the service without launcher and window. Sets up, then
// serves on 127.0.0.1:8750 in the foreground, logging at level info, until
// SIGINT or SIGTERM.
#include "backend/http_server.h"
#include "backend/service.h"

#include <cstdio>
#include <exception>

int main() {
  using namespace zavrix;
  try {
    const Layout layout = resolve_layout(executable_dir());
    const Keys keys = read_keys();
    const auto service = setup_service(keys, layout);

    ServerOptions options;
    options.log_level = LogLevel::info;
    HttpServer server(service->routes, options);
    server.stop_on_signals();
    server.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavrix-service: cannot start: %s\n", e.what());
    return 1;
  }
}
