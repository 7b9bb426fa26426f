// Lean HTTP/1.1 clients for measuring: plain blocking sockets, so the time
// taken is the server's and the loopback's, not a client library's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zavrix::bench {

struct Reply {
  int status = 0;  // 0: no answer (connection refused, closed, timed out)
  std::string body;
};

// One keep-alive connection to 127.0.0.1:port, opened again when the server
// closed it. Sends "Host: 127.0.0.1:port".
class KeepAliveClient {
 public:
  explicit KeepAliveClient(unsigned short port);
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  Reply get(std::string_view target) { return request("GET", target, {}); }
  Reply post_json(std::string_view target, std::string_view body) {
    return request("POST", target, body);
  }
  Reply request(std::string_view method, std::string_view target, std::string_view body);

 private:
  bool connect();
  unsigned short port_;
  int fd_ = -1;
  std::string buffer_;
};

// Sends the bytes of one whole request on a new connection and reads one
// answer; the connection is closed afterwards.
Reply one_shot(unsigned short port, const std::string& raw_request);

// Tries GET `target` on a new connection every 100 µs until an answer with
// status 200 arrives or `timeout` passes; true on success.
bool wait_for_200(unsigned short port, const std::string& target, std::chrono::milliseconds timeout);

// Sends `count` POSTs of `body` to `target`, each on its own connection, all
// at once from one event loop on the calling thread. `on_sent` runs once
// every request is fully written; `on_answer(i, status)` runs per answer.
// Returns once all have answered or failed, or `timeout` has passed.
struct BurstResult {
  std::vector<int> statuses;  // 0 where no answer came
  std::chrono::steady_clock::time_point all_sent;
  std::chrono::steady_clock::time_point first_answer;
  std::chrono::steady_clock::time_point last_answer;
};
BurstResult post_burst(unsigned short port, const std::string& target,
                       const std::vector<std::string>& bodies, std::chrono::seconds timeout);

}  // namespace zavrix::bench
