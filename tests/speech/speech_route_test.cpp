// POST /api/tts through the real service: with a scripted speech client, and
// with the real client talking to the fake read-aloud service.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "backend/edge_speech.h"
#include "tests/speech/fake_read_aloud_server.h"
#include "tests/speech/speech_test_support.h"
#include "tests/support/test_service.h"

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;
using namespace std::chrono_literals;

// One record per speak call; file_was_empty says whether the path existed as an empty regular file
// when the call began.
struct SpeechCall {
  std::string text, voice, rate, pitch;
  fs::path path;
  bool file_was_empty = false;
};

// Writes fixed audio or fails with a fixed text; can hold every synthesis
// until released, to keep requests in flight.
class ScriptedSpeech final : public SpeechClient {
 public:
  std::string audio =
      "ID3\x04"
      "fake-mp3-bytes";
  // When set, every call throws this text after being recorded, and no audio is written.
  std::optional<std::string> failure;
  // Atomic because the test thread sets it while speak polls it from the service's side.
  std::atomic<bool> hold{false};
  // Number of calls currently parked in the hold loop; the concurrency test polls it.
  std::atomic<int> waiting{0};

  boost::asio::awaitable<void> speak(std::string text, std::string voice, std::string rate,
                                     std::string pitch, fs::path path) override {
    std::error_code ec;
    // The error_code overloads make a missing path give false instead of throwing, and file_size
    // runs only for a regular file.
    const bool empty = fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0;
    {
      std::lock_guard lock(mutex_);
      // Recorded before holding or failing, so held and failed calls are counted too.
      calls_.push_back({text, voice, rate, pitch, path, empty});
    }
    if (hold) {
      ++waiting;
      // Polls every 5ms on a timer, suspending the coroutine rather than blocking its thread, so
      // the service can answer other requests meanwhile.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (hold) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      --waiting;
    }
    if (failure) throw std::runtime_error(*failure);
    // Written only on success; the stream truncates whatever the service had put at the path.
    std::ofstream(path, std::ios::binary) << audio;
  }

  std::vector<SpeechCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SpeechCall> calls_;
};

// temp is declared first, so it is destroyed last, after the service; temp_is_empty then shows
// whether the service removed its own files.
struct RouteFixture {
  TempDir temp;
  std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
  std::unique_ptr<TestService> service;

  explicit RouteFixture(std::shared_ptr<SpeechClient> client = nullptr) {
    TestServiceConfig config;
    config.options.temp_dir = temp.path();
    // With a client passed in, the speech member stays unused and its calls() remain empty.
    config.options.speech = client ? std::move(client) : speech;
    service = std::make_unique<TestService>(std::move(config));
  }

  bool temp_is_empty() const { return fs::is_empty(temp.path()); }
};

TEST(SpeechRoute, AnswersTheAudioAndRemovesItsTemporaryFile) {
  RouteFixture f;
  auto answer =
      f.service->post("/api/tts", Json{{"text", "您好，我是王老师"}, {"emotion", "angry"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "audio/mpeg");
  EXPECT_EQ(answer.body, f.speech->audio);

  // Defaults when the members are absent.
  EXPECT_EQ(f.service->post("/api/tts", Json::object()).status, 200);

  // Two calls: the angry request and the empty-object request above.
  const auto calls = f.speech->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "您好，我是王老师");
  // The expected defaults: this voice for every request, and angry mapping to rate +30% and pitch
  // +5Hz.
  EXPECT_EQ(calls[0].voice, "zh-CN-XiaoxiaoNeural");
  EXPECT_EQ(calls[0].rate, "+30%");
  EXPECT_EQ(calls[0].pitch, "+5Hz");
  // Absent text arrives as an empty string, absent emotion as neutral +0% and +0Hz.
  EXPECT_EQ(calls[1].text, "");
  EXPECT_EQ(calls[1].rate, "+0%");
  EXPECT_EQ(calls[1].pitch, "+0Hz");
  for (const SpeechCall& call : calls) {
    EXPECT_EQ(call.path.parent_path(), f.temp.path());
    EXPECT_EQ(call.path.extension(), ".mp3");
    // The service creates the temporary file before calling the client, so the client finds it
    // present and empty.
    EXPECT_TRUE(call.file_was_empty) << "a new empty file is handed to the client";
  }
  EXPECT_NE(calls[0].path, calls[1].path);
  EXPECT_TRUE(f.temp_is_empty());
}

TEST(SpeechRoute, EmotionSetsRateAndPitchInTheSsmlOfTheRealClient) {
  // Connection i answers with "mp3-i", so each response body shows which connection served it, and
  // the count check below shows a new connection per request.
  FakeReadAloudServer server([](std::size_t i) {
    return ReadAloudScript::answer(answer_frames({"mp3-" + std::to_string(i)}));
  });
  EdgeSpeechOptions options;
  options.endpoint = server.endpoint();
  RouteFixture f(make_edge_speech_client(options));

  // Only the four exact lowercase names change the prosody; any other string, null or a number
  // falls back to neutral.
  const struct {
    const char* name;
    std::optional<Json> emotion;  // absent when empty
    const char* prosody;
  } cases[] = {
      {"angry", Json("angry"), "pitch='+5Hz' rate='+30%'"},
      {"suspicious", Json("suspicious"), "pitch='-5Hz' rate='-20%'"},
      {"enthusiastic", Json("enthusiastic"), "pitch='+3Hz' rate='+10%'"},
      {"neutral", Json("neutral"), "pitch='+0Hz' rate='+0%'"},
      {"absent", std::nullopt, "pitch='+0Hz' rate='+0%'"},
      {"letter case matters", Json("Angry"), "pitch='+0Hz' rate='+0%'"},
      {"unknown", Json("happy"), "pitch='+0Hz' rate='+0%'"},
      {"null", Json(nullptr), "pitch='+0Hz' rate='+0%'"},
      {"not text", Json(5), "pitch='+0Hz' rate='+0%'"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json body = {{"text", "你好"}};
    // The "absent" case leaves the member out entirely rather than sending null.
    if (cases[i].emotion) body["emotion"] = *cases[i].emotion;
    auto answer = f.service->post("/api/tts", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "audio/mpeg");
    EXPECT_EQ(answer.body, "mp3-" + std::to_string(i));
    const auto connections = server.connections();
    // Cases run in order on one server, so after case i exactly i+1 connections exist.
    ASSERT_EQ(connections.size(), i + 1);
    ASSERT_EQ(connections[i].messages.size(), 2u);
    // The second message is expected to hold the SSML, with pitch before rate and volume fixed at
    // +0%.
    EXPECT_NE(connections[i].messages[1].find(std::string("<prosody ") + cases[i].prosody +
                                              " volume='+0%'>你好</prosody>"),
              std::string::npos)
        << connections[i].messages[1];
  }
  EXPECT_TRUE(f.temp_is_empty());
}

TEST(SpeechRoute, FailuresAreAnsweredWithTheSynthesisMessage) {
  {
    RouteFixture f;
    f.speech->failure = "speech service unreachable";
    auto answer = f.service->post("/api/tts", Json{{"text", "你好"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"detail":"语音合成失败: speech service unreachable"})");
    EXPECT_EQ(f.speech->calls().size(), 1u);
    // The failed call's temporary file is removed as well.
    EXPECT_TRUE(f.temp_is_empty()) << "the failed synthesis leaves no file";
  }
  {
    // Only text can be spoken: any other value fails inside the synthesis.
    RouteFixture f;
    // A number, null or an array all fail before the client is reached, so no call is recorded and
    // no file stays.
    for (const Json& text : {Json(5), Json(nullptr), Json::array({"a"})}) {
      auto answer = f.service->post("/api/tts", Json{{"text", text}});
      EXPECT_EQ(answer.status, 500) << text.dump();
      EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with(
          "语音合成失败: the text to speak must be a string"))
          << answer.body;
    }
    EXPECT_TRUE(f.speech->calls().empty());
    EXPECT_TRUE(f.temp_is_empty());
  }
  {
    // Not JSON, or not an object: the generic 500, not the synthesis message.
    RouteFixture f;
    // An array, a bare string, truncated JSON and an empty body, posted as raw text rather than
    // built through Json.
    for (const char* body : {"[1,2]", "\"text\"", "{\"text\":", ""}) {
      auto answer = http_post(f.service->port(), "/api/tts", body);
      EXPECT_EQ(answer.status, 500) << body;
      EXPECT_EQ(answer.body, "Internal Server Error") << body;
    }
    EXPECT_TRUE(f.speech->calls().empty());
  }
  {
    TempDir root;
    TestServiceConfig config;
    // The parent exists but the named directory does not, so the service cannot create its
    // temporary file there.
    config.options.temp_dir = root / "missing";
    config.options.speech = std::make_shared<ScriptedSpeech>();
    TestService service(std::move(config));
    auto answer = service.post("/api/tts", Json{{"text", "你好"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with(
        "语音合成失败: cannot create a temporary file in " + (root / "missing").string()))
        << answer.body;
  }
  {
    // The real client with the speech service unreachable.
    std::string endpoint;
    {
      // The server is destroyed at the end of this block, leaving an endpoint whose port no longer
      // accepts; its script is never used.
      FakeReadAloudServer gone([](std::size_t) { return ReadAloudScript{}; });
      endpoint = gone.endpoint();
    }
    EdgeSpeechOptions options;
    options.endpoint = endpoint;
    RouteFixture f(make_edge_speech_client(options));
    auto answer = f.service->post("/api/tts", Json{{"text", "你好"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with(
        "语音合成失败: cannot connect to the speech service at 127.0.0.1:"))
        << answer.body;
    // A failed connection leaves no temporary file either.
    EXPECT_TRUE(f.temp_is_empty());
  }
}

TEST(SpeechRoute, TwoSynthesesInFlightWhileTheServiceStillAnswers) {
  RouteFixture f;
  // Set before either request starts, so both calls park in the hold loop.
  f.speech->hold = true;
  HttpResult answers[2];
  std::thread requests[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread writes only its own slot of answers, captured by reference with i by value.
    requests[i] = std::thread([&, i] {
      answers[i] = f.service->post("/api/tts", Json{{"text", "第" + std::to_string(i) + "句"}});
    });
  }
  // A bounded wait, so the test fails rather than hangs if the second synthesis never starts.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (f.speech->waiting < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(f.speech->waiting, 2) << "both syntheses are in flight at once";
  // A plain request still answers while both syntheses are held.
  auto version = f.service->get("/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(f.speech->waiting, 2) << "and still are, after /api/version answered";
  // Two files exist at once, one per held request.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.temp.path()), fs::directory_iterator()), 2)
      << "each with its own temporary file";

  // Releasing lets both calls write their audio; join then waits for both HTTP answers.
  f.speech->hold = false;
  for (auto& t : requests) t.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, f.speech->audio);
  }
  EXPECT_TRUE(f.temp_is_empty());
}

}  // namespace
}  // namespace zavrix
