// The online voice client against a fake read-aloud service on loopback, and
// the protocol pieces that need no network.
#include "backend/edge_speech.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

#include "tests/speech/fake_read_aloud_server.h"
#include "tests/speech/speech_test_support.h"
#include "tests/support/temp_dir.h"

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;
using namespace std::chrono_literals;

constexpr std::int64_t kCheckTime = 1700000000;
constexpr const char* kCheckGec =
    "42301B335578FEFDAE2637DED1ABD614505D432559EC08032B82048483726AFF";
constexpr const char* kCheckDate = "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)";

TEST(EdgeSpeechProtocol, SecMsGecMatchesTheCheckValueAndChangesEveryFiveMinutes) {
  EXPECT_EQ(sec_ms_gec(kCheckTime), kCheckGec);
  // The window around the check time runs from 1699999800 to 1700000099.
  EXPECT_EQ(sec_ms_gec(1699999800), kCheckGec);
  EXPECT_EQ(sec_ms_gec(1700000099), kCheckGec);
  EXPECT_NE(sec_ms_gec(1699999799), kCheckGec);
  EXPECT_NE(sec_ms_gec(1700000100), kCheckGec);
}

TEST(EdgeSpeechProtocol, DatesAreWrittenAsABrowserWritesUtc) {
  EXPECT_EQ(javascript_date_text(kCheckTime), kCheckDate);
  EXPECT_EQ(javascript_date_text(0),
            "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)");
  EXPECT_EQ(javascript_date_text(1709251199),
            "Thu Feb 29 2024 23:59:59 GMT+0000 (Coordinated Universal Time)");
  EXPECT_EQ(javascript_date_text(1765915200),
            "Tue Dec 16 2025 20:00:00 GMT+0000 (Coordinated Universal Time)");
}

TEST(EdgeSpeechText, EscapesMarkupAndBlanksControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a & b", "a &amp; b"},
      {"<speak>x</speak>", "&lt;speak&gt;x&lt;/speak&gt;"},
      {"&amp;", "&amp;amp;"},
      {std::string("x\0y", 3), "x y"},
      {"a\x01"
       "b\x08"
       "c\x0b"
       "d\x0c"
       "e\x1f"
       "f",
       "a b c d e f"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"价格<1万&包邮>", "价格&lt;1万&amp;包邮&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_speech_text(c.in), c.out) << c.in;
  EXPECT_THROW(escape_speech_text("bad \xff byte"), std::runtime_error);
  EXPECT_THROW(escape_speech_text("cut \xe4\xb8"), std::runtime_error);
}

TEST(EdgeSpeechText, SplitsAtLineBreaksThenBlanksThenCodePointsNeverInsideEntities) {
  using Chunks = std::vector<std::string>;
  const struct {
    std::string text;
    std::size_t limit;
    Chunks chunks;
  } cases[] = {
      {"short", 10, {"short"}},
      {"aa\nbb cc dd", 10, {"aa", "bb cc dd"}},       // a line break before a later blank
      {"aaaa bbbb cccc", 10, {"aaaa bbbb", "cccc"}},  // the last blank that fits
      {"0123456789\nx", 10, {"0123456789", "x"}},     // a break right after the limit
      {"一二三四五", 8, {"一二", "三四", "五"}},      // code points stay whole
      {"abcde&amp;f", 8, {"abcde", "&amp;f"}},        // not inside "&amp;"
      {"abcdefg&lt;", 8, {"abcdefg", "&lt;"}},
      {"abc&lt;defgh", 8, {"abc&lt;d", "efgh"}},  // a complete entity may end a chunk
      {"  \n hi \r\n ", 10, {"hi"}},
      {" \n\t", 10, {}},
      {"", 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_speech_text(c.text, c.limit), c.chunks) << c.text;
  }
}

std::string without_blanks(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
  return s;
}

TEST(EdgeSpeechText, LongMixedTextSplitsIntoValidChunks) {
  // Chinese, markup characters and occasional breaks, as a model reply has them.
  const char* pieces[] = {"销", "售", "课", "程", "家", "长", "&", "<",
                          ">",  "a",  "1",  "，", "😀",  " ",  "\n"};
  std::mt19937 random(7);
  std::string text;
  // Breaks in the first part only: the rest must be cut between code points.
  while (text.size() < 80000) {
    const std::size_t pick = text.size() < 20000 ? random() % 100 : 100;
    text += pick < 2 ? pieces[14] : pick < 4 ? pieces[13] : pieces[random() % 13];
  }
  const std::string escaped = escape_speech_text(text);
  const auto chunks = split_speech_text(escaped, 4096);
  ASSERT_GE(chunks.size(), 20u);
  std::string joined;
  for (const std::string& chunk : chunks) {
    EXPECT_LE(chunk.size(), 4096u);
    EXPECT_NO_THROW(escape_speech_text(chunk));  // whole UTF-8 sequences only
    for (std::size_t i = chunk.find('&'); i != std::string::npos; i = chunk.find('&', i + 1)) {
      const std::string_view rest = std::string_view(chunk).substr(i);
      EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;"))
          << "entity cut in chunk ending "
          << chunk.substr(chunk.size() > 10 ? chunk.size() - 10 : 0);
    }
    joined += chunk;
  }
  EXPECT_EQ(without_blanks(joined), without_blanks(escaped));
}

// ---------------------------------------------------------------------------
// The client against the fake service.

struct Fixture {
  TempDir dir;
  fs::path audio = dir / "out.mp3";
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(kCheckTime);

  std::shared_ptr<SpeechClient> client(const std::string& endpoint,
                                       std::optional<fs::path> ca = std::nullopt,
                                       std::chrono::milliseconds timeout = 5000ms) {
    EdgeSpeechOptions options;
    options.endpoint = endpoint;
    options.extra_ca_file = std::move(ca);
    options.connect_timeout = timeout;
    options.frame_timeout = timeout;
    options.clock = clock;
    return make_edge_speech_client(std::move(options));
  }
};

// The text between the prosody tags of an ssml message.
std::string spoken_text(const std::string& message) {
  const std::string open = "volume='+0%'>";
  const std::size_t begin = message.find(open);
  const std::size_t end = message.rfind("</prosody>");
  if (begin == std::string::npos || end == std::string::npos) return "<no prosody>";
  return message.substr(begin + open.size(), end - begin - open.size());
}

bool is_hex(const std::string& s, std::size_t size, bool upper) {
  if (s.size() != size) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!digit && !letter) return false;
  }
  return true;
}

TEST(EdgeSpeechClient, SpeaksOneChunkExactlyAsTheServiceExpects) {
  Fixture f;
  FakeReadAloudServer server([](std::size_t) {
    return ReadAloudScript::answer(answer_frames({"ID3-one|", "two|"}));
  });
  auto client = f.client(server.endpoint());
  EXPECT_EQ(speak_and_wait(*client, "你好，世界", "+10%", "+3Hz", f.audio), std::nullopt);
  EXPECT_EQ(read_file(f.audio), "ID3-one|two|");

  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 1u);
  const ReadAloudConnection& c = connections[0];
  const std::regex target(
      "/consumer/speech/synthesize/readaloud/edge/v1\\?TrustedClientToken="
      "6A5AA1D4EAFF4E9FB37E23D68491D6F4&ConnectionId=[0-9a-f]{32}&Sec-MS-GEC=" +
      std::string(kCheckGec) + "&Sec-MS-GEC-Version=1-143\\.0\\.3650\\.75");
  EXPECT_TRUE(std::regex_match(c.target, target)) << c.target;

  EXPECT_EQ(c.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(c.header("pragma"), "no-cache");
  EXPECT_EQ(c.header("cache-control"), "no-cache");
  EXPECT_EQ(c.header("origin"), "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold");
  EXPECT_EQ(c.header("accept-language"), "en-US,en;q=0.9");
  const std::string agent = c.header("user-agent").value_or("");
  EXPECT_TRUE(agent.starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)")) << agent;
  EXPECT_NE(agent.find("Edg/143."), std::string::npos) << agent;
  const std::string cookie = c.header("cookie").value_or("");
  EXPECT_TRUE(cookie.starts_with("muid=") && cookie.ends_with(";") &&
              is_hex(cookie.substr(5, cookie.size() - 6), 32, true))
      << cookie;

  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(
      c.messages[0],
      std::string("X-Timestamp:") + kCheckDate +
          "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
          R"({"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"true","wordBoundaryEnabled":"false"},"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})"
          "\r\n");
  const std::string& ssml = c.messages[1];
  ASSERT_GT(ssml.size(), 44u);
  EXPECT_EQ(ssml.substr(0, 12), "X-RequestId:");
  EXPECT_TRUE(is_hex(ssml.substr(12, 32), 32, false)) << ssml.substr(12, 32);
  EXPECT_EQ(
      ssml.substr(44),
      std::string("\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:") + kCheckDate +
          "Z\r\nPath:ssml\r\n\r\n"
          "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
          "<voice name='Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)'>"
          "<prosody pitch='+3Hz' rate='+10%' volume='+0%'>你好，世界</prosody></voice></speak>");
}

TEST(EdgeSpeechClient, EscapesTheTextInTheSsml) {
  Fixture f;
  FakeReadAloudServer server(
      [](std::size_t) { return ReadAloudScript::answer(answer_frames({"mp3"})); });
  auto client = f.client(server.endpoint());
  EXPECT_EQ(
      speak_and_wait(*client, "价格 < 1万 & 包邮 > 0\x01\x1f\td\r\ne", "+0%", "+0Hz", f.audio),
      std::nullopt);
  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_EQ(connections[0].messages.size(), 2u);
  EXPECT_EQ(spoken_text(connections[0].messages[1]), "价格 &lt; 1万 &amp; 包邮 &gt; 0  \td\r\ne");
}

TEST(EdgeSpeechClient, SplitsALongChineseTextAndJoinsTheAudioInOrder) {
  const auto chinese = [](std::size_t count, std::size_t seed) {
    static const char* const characters[] = {"您", "好", "课", "程", "孩", "子", "中", "考",
                                             "成", "绩", "提", "高", "老", "师", "家", "长"};
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += characters[(i * 7 + seed) % 16];
    return s;
  };
  const std::string first = chinese(1200, 1);   // 3600 bytes, then a line break
  const std::string second = chinese(3000, 2);  // 9000 bytes without any break
  const std::string third = chinese(100, 3);
  const std::string text = first + "\n" + second + " " + third;
  // A line break first; then no break within reach, so whole code points
  // (4095 bytes, 1365 characters); the rest holds a blank but is short enough.
  const std::vector<std::string> expected = {
      first, second.substr(0, 4095), second.substr(4095, 4095), second.substr(8190) + " " + third};

  Fixture f;
  FakeReadAloudServer server([](std::size_t i) {
    const std::string n = std::to_string(i);
    return ReadAloudScript::answer(answer_frames({"[mp3 " + n + " a]", "[mp3 " + n + " b]"}));
  });
  auto client = f.client(server.endpoint());
  EXPECT_EQ(speak_and_wait(*client, text, "+0%", "+0Hz", f.audio), std::nullopt);

  const auto connections = server.connections();
  ASSERT_EQ(connections.size(), expected.size());
  std::string audio;
  std::set<std::string> connection_ids;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    ASSERT_EQ(connections[i].messages.size(), 2u);
    EXPECT_EQ(spoken_text(connections[i].messages[1]), expected[i]) << "chunk " << i;
    connection_ids.insert(connections[i].query("ConnectionId").value_or(""));
    audio += "[mp3 " + std::to_string(i) + " a][mp3 " + std::to_string(i) + " b]";
  }
  EXPECT_EQ(connection_ids.size(), connections.size()) << "a new connection id per connection";
  EXPECT_EQ(read_file(f.audio), audio);
}

TEST(EdgeSpeechClient, RetriesOnceAfterA403WithTheClockCorrectedByTheServersDate) {
  Fixture f;
  // The service's clock is an hour ahead of ours.
  FakeReadAloudServer server([](std::size_t i) {
    if (i == 0) return ReadAloudScript::refuse(403, "Tue, 14 Nov 2023 23:13:20 GMT");
    return ReadAloudScript::answer(answer_frames({"after-retry"}));
  });
  auto client = f.client(server.endpoint());
  EXPECT_EQ(speak_and_wait(*client, "你好", "+0%", "+0Hz", f.audio), std::nullopt);
  EXPECT_EQ(read_file(f.audio), "after-retry");

  auto connections = server.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].query("Sec-MS-GEC"), kCheckGec);
  EXPECT_EQ(connections[1].query("Sec-MS-GEC"), sec_ms_gec(kCheckTime + 3600));
  EXPECT_NE(connections[0].query("ConnectionId"), connections[1].query("ConnectionId"));
  EXPECT_NE(connections[0].header("cookie"), connections[1].header("cookie"));

  // The correction stays for later syntheses.
  EXPECT_EQ(speak_and_wait(*client, "再见", "+0%", "+0Hz", f.audio), std::nullopt);
  connections = server.connections();
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_EQ(connections[2].query("Sec-MS-GEC"), sec_ms_gec(kCheckTime + 3600));
}

TEST(EdgeSpeechClient, FailuresSayWhatHappened) {
  const auto forbidden = ReadAloudScript::refuse(403, "Tue, 14 Nov 2023 23:13:20 GMT");
  const struct {
    const char* name;
    ReadAloudScript script;
    const char* failure;
    std::size_t connections;
    std::chrono::milliseconds timeout = 5000ms;  // short only where a time-out is the point
  } cases[] = {
      {"403 twice", forbidden, "refused the WebSocket handshake with status 403", 2},
      {"refused without retry", ReadAloudScript::refuse(401),
       "refused the WebSocket handshake with status 401", 1},
      {"no audio",
       ReadAloudScript::answer({text_frame("turn.start"), text_frame("response"), audio_frame(""),
                                text_frame("turn.end")}),
       "no audio received from the speech service", 1},
      {"silent after the request", ReadAloudScript::never_answer(),
       "timed out waiting for the speech service to answer (300 ms)", 1, 300ms},
      {"handshake never answered", ReadAloudScript::never_upgrade(),
       "timed out connecting to the speech service at 127.0.0.1:", 1, 300ms},
      {"closed before turn.end",
       ReadAloudScript::answer({text_frame("turn.start"), audio_frame("part")}, true),
       "the speech service closed the connection before the end of the audio", 1},
      {"binary frame that is not audio",
       ReadAloudScript::answer({{true, std::string("\0\x0cPath:unknown", 14) + "data"}}),
       "unexpected binary message from the speech service (Path:unknown)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeReadAloudServer server([&](std::size_t) { return c.script; });
    auto client = f.client(server.endpoint(), std::nullopt, c.timeout);
    const auto failure = speak_and_wait(*client, "你好", "+0%", "+0Hz", f.audio);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(c.failure), std::string::npos) << *failure;
    EXPECT_EQ(server.connections().size(), c.connections);
  }

  Fixture f;
  std::string endpoint;
  {
    FakeReadAloudServer gone([](std::size_t) { return ReadAloudScript{}; });
    endpoint = gone.endpoint();
  }
  const auto unreachable = speak_and_wait(*f.client(endpoint), "你好", "+0%", "+0Hz", f.audio);
  ASSERT_TRUE(unreachable.has_value());
  EXPECT_TRUE(unreachable->starts_with("cannot connect to the speech service at 127.0.0.1:"))
      << *unreachable;

  const auto empty = speak_and_wait(*f.client(endpoint), " \n ", "+0%", "+0Hz", f.audio);
  EXPECT_EQ(empty, "no audio: the text to speak is empty");
}

TEST(EdgeSpeechClient, SpeaksOverTlsTrustingOnlyTheGivenAuthority) {
  const TestCertificate certificate = make_test_certificate();
  Fixture f;
  write_file(f.dir / "ca.pem", certificate.ca_pem);
  FakeReadAloudServer server(
      [](std::size_t) {
        return ReadAloudScript::answer(answer_frames({"tls-", "audio"}));
      },
      certificate);
  ASSERT_TRUE(server.endpoint().starts_with("wss://127.0.0.1:"));

  EXPECT_EQ(speak_and_wait(*f.client(server.endpoint(), f.dir / "ca.pem"), "你好", "+0%", "+0Hz",
                           f.audio),
            std::nullopt);
  EXPECT_EQ(read_file(f.audio), "tls-audio");
  ASSERT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(server.connections()[0].messages.size(), 2u);

  const auto untrusted =
      speak_and_wait(*f.client(server.endpoint()), "你好", "+0%", "+0Hz", f.audio);
  ASSERT_TRUE(untrusted.has_value());
  EXPECT_TRUE(untrusted->starts_with("TLS handshake with the speech service at 127.0.0.1:"))
      << *untrusted;
  EXPECT_NE(untrusted->find("certificate verify failed"), std::string::npos) << *untrusted;
  EXPECT_EQ(server.connections().size(), 1u);
}

TEST(EdgeSpeechClient, RefusesAnEndpointThatIsNotAWebSocketUrl) {
  for (const char* endpoint : {"https://127.0.0.1/x", "not a url", "ws:///nohost"}) {
    EdgeSpeechOptions options;
    options.endpoint = endpoint;
    EXPECT_THROW(make_edge_speech_client(options), std::invalid_argument) << endpoint;
  }
}

}  // namespace
}  // namespace zavrix
