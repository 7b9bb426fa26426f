// zavrix-proxy: the chat proxy as a program of its own, configured by
// environment variables (see the README). It verifies the signature of every
// chat request, refuses replays, and forwards verified requests to an
// OpenAI-compatible chat-completions API with its API key.
#include "backend/log.h"
#include "proxy/chat_proxy.h"
#include "proxy/proxy_server.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main() {
  using namespace zavrix;
  using namespace zavrix::proxy;
  set_log_level(LogLevel::info);
  try {
    const ProxyConfig config = read_proxy_config([](const char* name) { return std::getenv(name); });
    ChatProxy chat_proxy(config);

    ProxyServerOptions options;
    options.host = config.listen_host;
    options.port = config.listen_port;
    options.body_limit = config.body_limit;
    ProxyServer server([&chat_proxy](Request& request) { return chat_proxy.handle(request); },
                       options);
    server.listen();
    const std::string host = config.listen_host.find(':') == std::string::npos
                                 ? config.listen_host
                                 : "[" + config.listen_host + "]";
    log_line(LogLevel::info, "zavrix-proxy listening on http://" + host + ":" +
                                 std::to_string(server.port()) + ", forwarding to " +
                                 url_host_for_log(config.upstream_url) +
                                 (config.api_key ? " with an API key" : " without an API key") +
                                 (config.model ? ", model " + *config.model : ""));
    server.run();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavrix-proxy: cannot start: %s\n", e.what());
    return 1;
  }
}
