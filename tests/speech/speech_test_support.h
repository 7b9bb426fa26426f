// Small helpers shared by the speech suites.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/clock.h"
#include "backend/speech_client.h"

namespace zavrix::testing {

// A clock standing still at one Unix time.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t unix_seconds) : unix_seconds_(unix_seconds) {}
  LocalTime local_now() override { return {}; }
  std::int64_t unix_seconds() override { return unix_seconds_; }

 private:
  std::int64_t unix_seconds_;
};

// Runs one synthesis to its end on an event loop of its own; the failure's
// text, or nothing on success.
inline std::optional<std::string> speak_and_wait(SpeechClient& client, const std::string& text,
                                                 const std::string& rate, const std::string& pitch,
                                                 const std::filesystem::path& path) {
  boost::asio::io_context io;
  std::optional<std::string> failure = "did not complete";
  boost::asio::co_spawn(io, client.speak(text, "zh-CN-XiaoxiaoNeural", rate, pitch, path),
                        [&](std::exception_ptr e) {
                          failure.reset();
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& x) {
                            failure = x.what();
                          } catch (...) {
                            failure = "unknown failure";
                          }
                        });
  io.run();
  return failure;
}

}  // namespace zavrix::testing
