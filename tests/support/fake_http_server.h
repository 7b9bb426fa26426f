// A scriptable HTTP peer on a free loopback port, standing in for the chat
// proxy or an upstream model API. It records every request exactly as it
// arrived and answers as the test's responder says, on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavrix::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;  // the exact bytes

  std::optional<std::string> header(const std::string& lower_name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before sending anything
  bool close_without_answer = false;   // drop the connection instead
};

class FakeHttpServer {
 public:
  using Responder = std::function<FakeReply(const ReceivedRequest&)>;

  explicit FakeHttpServer(Responder responder);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string base_url() const;
  std::vector<ReceivedRequest> received() const;
  std::size_t received_count() const;
  void set_responder(Responder responder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavrix::testing
