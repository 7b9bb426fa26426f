/*
 * Creates the real service in a temporary project root with backend, encrypt and desktop folders,
 * then serves its routes from a background thread; the destructor stops the server and joins that
 * thread.
 */
#include "tests/support/test_service.h"

namespace zavrix::testing {

TestService::TestService(TestServiceConfig config) {
  namespace fs = std::filesystem;
  for (const char* dir : {"backend", "encrypt", "desktop"}) fs::create_directories(root_ / dir);
  if (config.with_frontend) fs::create_directories(root_ / "frontend");
  if (config.prepare) config.prepare(root_.path());
  service_ = setup_service(config.keys, source_layout(root_.path()), std::move(config.options));
  ServerOptions server_options;
  server_options.port = 0;
  server_options.log_level = config.log_level;
  server_ = std::make_unique<HttpServer>(service_->routes, server_options);
  server_->listen();
  thread_ = std::thread([this] { server_->run(); });
}

TestService::~TestService() {
  // stop() comes before join() because the thread ends only when run() returns.
  server_->stop();
  thread_.join();
}

}  // namespace zavrix::testing
