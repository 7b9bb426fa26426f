/*
 * Serves a loopback WebSocket that answers each connection with one scripted speech turn, so a
 * client can be timed against known server delays. The constructor binds an acceptor on a
 * system-chosen port and runs a single-threaded io_context on its own thread, and the accept loop
 * spawns one coroutine per connection. Each session reads two messages, waits think_time, writes
 * text and binary frames, then waits for the client's close and stores a Timeline. turns and
 * timelines are read from other threads, hence the atomic and the mutex.
 */
#include "bench/fake_speech_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zavrix::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Text messages carry CRLF-separated headers, a blank line, then the body.
std::string text_frame(const std::string& path, const std::string& body) {
  return "X-RequestId:0123456789abcdef0123456789abcdef\r\nContent-Type:application/json; "
         "charset=utf-8\r\nPath:" +
         path + "\r\n\r\n" + body;
}

// The header block's length as two big-endian bytes, then the headers, then size bytes of 0xFF as
// the audio.
std::string audio_frame(std::size_t size) {
  static const std::string headers =
      "X-RequestId:0123456789abcdef0123456789abcdef\r\nContent-Type:audio/mpeg\r\n"
      "X-StreamId:ABCDEF\r\nPath:audio\r\n";
  std::string frame;
  frame.push_back(static_cast<char>(headers.size() >> 8));
  frame.push_back(static_cast<char>(headers.size() & 0xFF));
  frame += headers;
  frame.append(size, '\xFF');
  return frame;
}

}  // namespace

struct FakeSpeechService::Impl {
  asio::io_context io{1};
  // Port 0 lets the system pick a free port, which endpoint() reads back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::chrono::milliseconds think_time;
  std::size_t audio_bytes = 0;
  std::size_t frame_bytes = 0;
  std::atomic<std::size_t> turns{0};
  std::mutex mutex;
  std::vector<Timeline> timelines;
  std::thread thread;

  asio::awaitable<void> session(tcp::socket socket) {
    // as_tuple turns errors into returned codes, so a failing client ends its session without an
    // exception.
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    const auto accepted = std::chrono::steady_clock::now();
    // Frames go out as soon as they are written, as from a server tuned for
    // streaming, so the fake adds no waits of its own.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(nothrow);
    if (aec) co_return;
    beast::flat_buffer buffer;
    // speech.config, then the SSML request; the gap between them is the
    // client's, and is kept for the report.
    std::chrono::steady_clock::time_point first{};
    // A read error before both messages ends the session without a Timeline.
    for (int i = 0; i < 2; ++i) {
      buffer.clear();
      auto [rec, n] = co_await ws.async_read(buffer, nothrow);
      if (rec) co_return;
      if (i == 0) first = std::chrono::steady_clock::now();
    }
    Timeline line;
    line.accepted = accepted;
    line.first_message = first;
    line.second_message = std::chrono::steady_clock::now();
    // The timer waits on the shared io_context, so other sessions keep running during the think
    // time.
    asio::steady_timer timer(io, think_time);
    co_await timer.async_wait(nothrow);

    std::vector<std::pair<bool, std::string>> frames;
    frames.emplace_back(false, text_frame("turn.start", R"({"context":{"serviceTag":"x"}})"));
    frames.emplace_back(false, text_frame("response", R"({"context":{"serviceTag":"x"}})"));
    // 10000 bytes at 4096 per frame give frames of 4096, 4096 and 1808.
    for (std::size_t sent = 0; sent < audio_bytes; sent += frame_bytes) {
      frames.emplace_back(true, audio_frame(std::min(frame_bytes, audio_bytes - sent)));
    }
    frames.emplace_back(false, text_frame("audio.metadata", R"({"Metadata":[]})"));
    frames.emplace_back(false, text_frame("turn.end", "{}"));
    for (const auto& [binary, data] : frames) {
      ws.binary(binary);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(data), nothrow);
      if (wec) co_return;
    }
    // Counted before the close arrives, so turns can be ahead of timelines.
    ++turns;
    line.last_frame = std::chrono::steady_clock::now();
    // Wait for the client's close.
    buffer.clear();
    // A close or an error both end the wait, and that moment is recorded as closed.
    auto [cec, cn] = co_await ws.async_read(buffer, nothrow);
    (void)cec;
    line.closed = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    timelines.push_back(line);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeSpeechService::FakeSpeechService(std::chrono::milliseconds think_time, std::size_t audio_bytes,
                                     std::size_t frame_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->think_time = think_time;
  impl_->audio_bytes = audio_bytes;
  impl_->frame_bytes = frame_bytes;
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([m = impl_.get()] { m->io.run(); });
}

FakeSpeechService::~FakeSpeechService() {
  // The close and stop run on the io thread, where the acceptor is used. join then waits for run()
  // to return.
  asio::post(impl_->io, [m = impl_.get()] {
    beast::error_code ignored;
    m->acceptor.close(ignored);
    m->io.stop();
  });
  impl_->thread.join();
}

std::string FakeSpeechService::endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
         "/consumer/speech/synthesize/readaloud/edge/v1";
}

std::size_t FakeSpeechService::turns() const { return impl_->turns.load(); }

}  // namespace zavrix::bench

namespace zavrix::bench {
std::vector<FakeSpeechService::Timeline> FakeSpeechService::timelines() const {
  // Returns a copy under the lock, since sessions append from the io thread.
  std::lock_guard lock(impl_->mutex);
  return impl_->timelines;
}
}  // namespace zavrix::bench
