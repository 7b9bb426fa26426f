// The real service, set up in a temporary source-layout project root and
// served on a free loopback port from its own thread, as the launcher does.
#pragma once

#include "backend/http_server.h"
#include "backend/service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http.h"

#include <functional>
#include <memory>
#include <thread>

namespace zavrix::testing {

struct TestServiceConfig {
  Keys keys;
  ServiceOptions options;
  // Runs on the fresh project root before set-up (write index.html, sealed
  // prompt files, a file standing in a data folder's way, ...).
  std::function<void(const std::filesystem::path& root)> prepare;
  // Create frontend/ in the project root (the static mount needs it).
  bool with_frontend = true;
  LogLevel log_level = LogLevel::warning;
};

class TestService {
 public:
  explicit TestService(TestServiceConfig config = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  unsigned short port() const { return server_->port(); }
  const std::filesystem::path& root() const { return root_.path(); }
  const Layout& layout() const { return service_->layout; }
  const Service& service() const { return *service_; }

  HttpResult get(const std::string& target, const Headers& headers = {}) const {
    return http_get(port(), target, headers);
  }
  HttpResult post(const std::string& target, const Json& body, const Headers& headers = {}) const {
    return http_post_json(port(), target, body, headers);
  }

 private:
  TempDir root_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace zavrix::testing
