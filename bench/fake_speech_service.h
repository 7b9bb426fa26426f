// A stand-in for the online read-aloud service on a free loopback port
// (plain ws://): it takes the client's two messages, thinks for a fixed time,
// then streams a fixed amount of MP3-sized audio in binary frames and ends
// the turn. That fixed time is the service's own time in the speech figure.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zavrix::bench {

class FakeSpeechService {
 public:
  FakeSpeechService(std::chrono::milliseconds think_time, std::size_t audio_bytes,
                    std::size_t frame_bytes);
  ~FakeSpeechService();
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  // "ws://127.0.0.1:PORT/consumer/speech/synthesize/readaloud/edge/v1"
  std::string endpoint() const;
  std::size_t turns() const;
  // When each finished connection reached each step, in order.
  struct Timeline {
    std::chrono::steady_clock::time_point accepted, first_message, second_message, last_frame,
        closed;
  };
  std::vector<Timeline> timelines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavrix::bench
