// The speech client seam: speaks a text into an MP3 file. The service reaches
// the online voice only through this interface, so tests can replace it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zavrix {

class SpeechClient {
 public:
  virtual ~SpeechClient() = default;
  // Completes when `path` holds the whole MP3 audio of `text`; every failure
  // is thrown as an exception whose what() says what happened.
  virtual boost::asio::awaitable<void> speak(std::string text, std::string voice,
                                             std::string rate, std::string pitch,
                                             std::filesystem::path path) = 0;
};

}  // namespace zavrix
