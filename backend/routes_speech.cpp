// "/api/tts": speaks a text with a voice whose speed and pitch follow an
// emotion, and answers the MP3 audio.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "backend/errors.h"
#include "backend/routes.h"

namespace zavrix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVoice = "zh-CN-XiaoxiaoNeural";

// Emotion keys are matched exactly, letter case included; every other value
// speaks at the voice's normal rate and pitch.
const std::pair<std::string_view, std::string_view> rate_map[] = {
    {"angry", "+30%"}, {"suspicious", "-20%"}, {"enthusiastic", "+10%"}, {"neutral", "+0%"}};
const std::pair<std::string_view, std::string_view> pitch_map[] = {
    {"angry", "+5Hz"}, {"suspicious", "-5Hz"}, {"enthusiastic", "+3Hz"}, {"neutral", "+0Hz"}};

template <std::size_t N>
std::string look_up(const std::pair<std::string_view, std::string_view> (&map)[N],
                    const Json& emotion, std::string_view fallback) {
  if (emotion.is_string()) {
    const auto& key = emotion.get_ref<const std::string&>();
    for (const auto& [name, value] : map) {
      if (name == key) return std::string(value);
    }
  }
  return std::string(fallback);
}

// A new, uniquely named, empty .mp3 file, closed at once. It is removed when
// this object goes: once the answer holds its bytes, or the synthesis failed,
// so no audio piles up in the temporary folder.
class TemporaryAudioFile {
 public:
  explicit TemporaryAudioFile(const fs::path& folder) {
    std::string name = (folder / "tmpXXXXXX.mp3").string();
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) {
      throw std::runtime_error("cannot create a temporary file in " + folder.string() + ": " +
                               std::strerror(errno));
    }
    ::close(fd);
    path_ = std::move(name);
  }
  ~TemporaryAudioFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryAudioFile(const TemporaryAudioFile&) = delete;
  TemporaryAudioFile& operator=(const TemporaryAudioFile&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

awaitable<Response> text_to_speech(const Service& service, Request& request) {
  // A body that is not a JSON object is the generic 500, outside the
  // synthesis failure below.
  const Json body = parse_json(request.body);
  if (!body.is_object()) throw std::runtime_error("the body of /api/tts is not a JSON object");

  // Defaults apply only when a member is absent; a null or any other value
  // is taken as given.
  const auto text_it = body.find("text");
  const Json text = text_it == body.end() ? Json("") : *text_it;
  const auto emotion_it = body.find("emotion");
  const Json emotion = emotion_it == body.end() ? Json("neutral") : *emotion_it;
  const std::string rate = look_up(rate_map, emotion, "+0%");
  const std::string pitch = look_up(pitch_map, emotion, "+0Hz");

  std::string failure;
  try {
    TemporaryAudioFile file(service.options.temp_dir);
    // The speech client speaks text only: any other value fails here, as
    // handing it over would.
    if (!text.is_string()) {
      throw std::runtime_error(std::string("the text to speak must be a string, not ") +
                               text.type_name());
    }
    if (!service.options.speech) throw std::runtime_error("the speech client is unavailable");
    co_await service.options.speech->speak(text.get<std::string>(), kVoice, rate, pitch,
                                           file.path());
    co_return Response::file(file.path(), "audio/mpeg");
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  throw HttpError(500, "语音合成失败: " + failure);
}

}  // namespace zavrix
