/*
 * Provides minimal HTTP/1.1 clients over loopback TCP for benchmarks: a blocking keep-alive
 * client, a one-request-per-connection helper, a readiness poll, and a concurrent burst of POSTs.
 * The blocking paths share one parser, read_answer, which pulls bytes through read_more into a
 * caller-owned buffer and cuts each answer off its front. KeepAliveClient keeps that buffer and
 * its socket between calls, so bytes past one answer stay queued for the next. post_burst instead
 * uses a single-threaded Boost.Asio loop of coroutines that share counters and the result without
 * locks.
 */
#include "bench/bench_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace zavrix::bench {

namespace {

// Two minutes per poll: a slow server yields a failed read instead of a hung benchmark.
constexpr int kIoTimeoutMs = 120000;

int open_connection(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data; a return of 0 counts as failure like an
// error.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`; false on end of stream, error or time-out.
bool read_more(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  // A time-out (0) and a poll error (-1) both end the read as failure.
  if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Only `line` is lowered, so `name` must be given in lower case, as every caller here does.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// Parses one answer from the front of `buffer`, reading more as needed; the
// bytes of the answer are removed. Only Content-Length framing, or reading
// to the end of the stream, which is all these servers use.
std::optional<Reply> read_answer(int fd, std::string& buffer, bool* server_closes) {
  std::size_t head_end;
  // The header block is complete only once the blank line arrives; bytes after it may already hold
  // part of the body.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer)) return std::nullopt;
  }
  Reply reply;
  const std::string_view head(buffer.data(), head_end);
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return std::nullopt;
  // Status digits sit right after "HTTP/1.1 ", at offsets 9 to 11: "HTTP/1.1 404 Not Found" yields
  // 404. The size check above keeps this substring in range.
  reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::optional<std::size_t> length;
  bool closes = false;
  // Starts at the end of the status line; each pass takes the text between this CRLF and the next.
  // The last header has no CRLF of its own, because `head` stops before the blank line, so npos
  // there means "up to the end".
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    if (iequals_prefix(line, "content-length:")) {
      // The value keeps its leading space, which stoull skips: "Content-Length: 42" gives " 42",
      // then 42.
      length = static_cast<std::size_t>(std::stoull(std::string(line.substr(15))));
    } else if (iequals_prefix(line, "connection:") &&
               line.find("close") != std::string_view::npos) {
      closes = true;
    }
    pos = next;
  }
  const std::size_t body_start = head_end + 4;
  if (length) {
    while (buffer.size() < body_start + *length) {
      if (!read_more(fd, buffer)) return std::nullopt;
    }
    reply.body = buffer.substr(body_start, *length);
    // Only this answer's bytes are erased; anything read past it stays in `buffer` for the next
    // call.
    buffer.erase(0, body_start + *length);
  } else {
    // Without a length the body runs to end of stream, so reading stops only on close, error or
    // time-out, and the connection counts as closed.
    while (read_more(fd, buffer)) {
    }
    reply.body = buffer.substr(body_start);
    buffer.clear();
    closes = true;
  }
  if (server_closes) *server_closes = closes;
  return reply;
}

}  // namespace

KeepAliveClient::KeepAliveClient(unsigned short port) : port_(port) {}

KeepAliveClient::~KeepAliveClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Already open means reuse. A fresh socket drops the old buffer, whose bytes belonged to the old
// stream.
bool KeepAliveClient::connect() {
  if (fd_ >= 0) return true;
  fd_ = open_connection(port_);
  buffer_.clear();
  return fd_ >= 0;
}

Reply KeepAliveClient::request(std::string_view method, std::string_view target,
                               std::string_view body) {
  std::string raw;
  raw.reserve(200 + body.size());
  // The same bytes are built once and resent unchanged if the first attempt fails.
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  raw.append(std::to_string(port_)).append("\r\n");
  // Only POST carries a body length; get passes an empty body.
  if (method == "POST") {
    raw.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  raw.append("\r\n").append(body);
  // A second attempt covers a kept-alive connection the server closed while idle: the failed read
  // closes the socket, and connect() then opens a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect()) return {};
    bool closes = false;
    std::optional<Reply> reply;
    if (send_all(fd_, raw)) reply = read_answer(fd_, buffer_, &closes);
    // The socket is dropped both on failure and when the server said it will close, so the next
    // request starts on a fresh connection.
    if (!reply || closes) {
      ::close(fd_);
      fd_ = -1;
    }
    if (reply) return *reply;
  }
  return {};
}

Reply one_shot(unsigned short port, const std::string& raw_request) {
  const int fd = open_connection(port);
  if (fd < 0) return {};
  std::string buffer;
  std::optional<Reply> reply;
  if (send_all(fd, raw_request)) reply = read_answer(fd, buffer, nullptr);
  ::close(fd);
  return reply ? *reply : Reply{};
}

bool wait_for_200(unsigned short port, const std::string& target,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  while (std::chrono::steady_clock::now() < deadline) {
    // A refused connection gives status 0 and just retries until the deadline.
    if (one_shot(port, raw).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

BurstResult post_burst(unsigned short port, const std::string& target,
                       const std::vector<std::string>& bodies, std::chrono::seconds timeout) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // as_tuple makes each await return its error code instead of throwing, so one failed connection
  // does not end the others.
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

  BurstResult result;
  result.statuses.assign(bodies.size(), 0);
  // Concurrency hint 1: every coroutine runs on this thread inside io.run(), so `sent`, `done` and
  // `result` are shared without locks.
  asio::io_context io{1};
  std::size_t sent = 0;
  std::size_t done = 0;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);

  const auto one = [&](std::size_t i) -> asio::awaitable<void> {
    tcp::socket socket(io);
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i];
    auto [cec] = co_await socket.async_connect(endpoint, nothrow);
    if (!cec) {
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(raw), nothrow);
      // all_sent is stamped when the last write completes, whatever order they finish in.
      if (!wec && ++sent == bodies.size()) result.all_sent = std::chrono::steady_clock::now();
      if (!wec) {
        std::string answer;
        // Reads until the server closes or an error occurs; whatever arrived is still parsed
        // below.
        auto [rec, rn] = co_await asio::async_read(socket, asio::dynamic_buffer(answer), nothrow);
        (void)rec;  // the server closes after its answer: end of stream is expected
        if (answer.size() >= 12 && answer.compare(0, 5, "HTTP/") == 0) {
          result.statuses[i] = std::atoi(answer.substr(9, 3).c_str());
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Failed requests count as answered too, so the time stamps mark the end of each attempt, not
    // only of successes.
    if (done == 0) result.first_answer = now;
    result.last_answer = now;
    // Stopping the loop here ends io.run() without waiting for the guard timer; with no bodies
    // nothing counts done, so the call returns only when the timer fires.
    if (++done == bodies.size()) io.stop();
  };

  for (std::size_t i = 0; i < bodies.size(); ++i) {
    asio::co_spawn(io, one(i), asio::detached);
  }
  asio::steady_timer guard(io, timeout);
  // A cancelled wait (ec set) must not stop the loop; only an expiry does, abandoning unfinished
  // requests with status 0.
  guard.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  io.run();
  return result;
}

}  // namespace zavrix::bench
