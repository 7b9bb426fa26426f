// Helpers for the chat suites: a fixed clock, a loopback peer that scripts raw
// bytes (for answers that trickle or stall), a TLS peer whose certificate is
// made at test time, and a port nobody listens on.
#pragma once

#include "backend/clock.h"
#include "tests/support/fake_http_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace zavrix::testing {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t unix_seconds) : unix_(unix_seconds) {}
  LocalTime local_now() override { return LocalTime{2024, 5, 6, 7, 8, 9, 0}; }
  std::int64_t unix_seconds() override { return unix_; }

 private:
  std::int64_t unix_;
};

// A FakeReply with every member named, for tables of cases.
inline FakeReply reply(int status, std::string body, std::string content_type = "application/json",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  return r;
}

// A port on 127.0.0.1 that was free a moment ago and has no listener.
unsigned short closed_port();

// Accepts connections on 127.0.0.1 on its own thread and hands each, one at a
// time, to `serve` with the connected socket; closes it afterwards.
class RawPeer {
 public:
  using Serve = std::function<void(int fd)>;
  explicit RawPeer(Serve serve);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  unsigned short port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  Serve serve_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads one request (head and Content-Length body) through `read`, which
// behaves like recv(): bytes read, 0 at the end, negative on failure.
std::string read_request(const std::function<long(char*, std::size_t)>& read);

// Writes all bytes to a socket.
void send_all(int fd, const std::string& bytes);

// A throw-away authority and one server certificate it signed.
struct TlsIdentity {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// `subject_alt_name` in OpenSSL's form: "IP:127.0.0.1" or "DNS:other.example".
TlsIdentity make_tls_identity(const std::string& subject_alt_name);

// An HTTPS peer on 127.0.0.1 answering every request with `reply` (raw bytes
// of an HTTP answer). Counts handshakes that succeeded and requests read.
class TlsPeer {
 public:
  TlsPeer(const TlsIdentity& identity, std::string reply);
  ~TlsPeer();

  unsigned short port() const { return raw_->port(); }
  int handshakes() const { return handshakes_.load(); }
  int requests() const { return requests_.load(); }

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string reply_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::unique_ptr<RawPeer> raw_;
};

}  // namespace zavrix::testing
