// Placeholder until the online voice client lands.
#include "backend/edge_speech.h"

#include <stdexcept>

namespace zavrix {
namespace {
class UnavailableSpeechClient final : public SpeechClient {
 public:
  // Takes no notice of its arguments: every call fails with the same exception.
  boost::asio::awaitable<void> speak(std::string, std::string, std::string, std::string,
                                     std::filesystem::path) override {
    throw std::runtime_error("speech client unavailable");
    // The co_return makes this a coroutine, so the throw reaches whoever co_awaits the result, not
    // the plain call.
    co_return;
  }
};
}  // namespace

// The path argument is ignored.
std::shared_ptr<SpeechClient> make_edge_speech_client(const std::optional<std::filesystem::path>&) {
  return std::make_shared<UnavailableSpeechClient>();
}
}  // namespace zavrix
