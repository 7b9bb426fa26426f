// POST /api/chat against a fake chat proxy that records the exact bytes.
#include "backend/prompts.h"
#include "backend/record_store.h"
#include "backend/sign.h"
#include "encrypt/aes_crypto.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;
using namespace std::chrono_literals;

// Fixed Unix time fed to the service clock; the service stamps x-timestamp with it, and the tests
// sign and verify at this same instant so signatures are reproducible byte for byte.
constexpr std::int64_t kNow = 1700000000;
// Signing secret handed to the service; the tests reuse it to recompute and verify the signature
// over the bytes the fake proxy actually received.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a chat-completion answer with a single choice whose message content is reply. usage
// defaults to an empty object; passing std::nullopt leaves the "usage" member out entirely, while
// passing a null Json keeps the member with a null value, and UsageIsPassedThrough tells these two
// cases apart.
std::string proxy_answer(const Json& reply, const std::optional<Json>& usage = Json::object()) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = reply;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = message;
  Json answer = Json::object();
  answer["id"] = "x";
  answer["choices"] = Json::array({choice});
  if (usage) answer["usage"] = *usage;
  return to_compact_text(answer);
}

// Default proxy answer: status 200, the given content and a fixed usage object that the first test
// expects back unchanged in the service's reply.
FakeReply ok_reply(const Json& text = "好的") {
  return reply(200, proxy_answer(text, Json::parse(R"({"prompt_tokens":12,"total_tokens":20})")));
}

// Every chat test starts from this config: the shared secret, the proxy address, a short 300ms
// chat timeout unless overridden, and a clock pinned at kNow.
TestServiceConfig chat_config(const std::string& base_url,
                              std::chrono::milliseconds timeout = 300ms) {
  TestServiceConfig config;
  config.keys.hmac_secret = kSecret;
  config.options.cloud_function_url = base_url;
  config.options.chat_timeout = timeout;
  config.options.clock = std::make_shared<FixedClock>(kNow);
  return config;
}

// Lists every entry in the history directory; tests use an empty list to prove no record was
// written and a count of one to prove turns reused one record.
std::vector<fs::path> history_files(const TestService& s) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(s.layout().history_dir)) out.push_back(entry.path());
  return out;
}

// Encodes text as a JSON string literal, with quotes and escapes, so it can be spliced into an
// expected body by hand.
std::string quoted(const std::string& text) { return to_compact_text(Json(text)); }

// Rebuilds the exact body the service must send: our system message first, then the page's
// messages spliced in as raw text, then the fixed model, temperature and max_tokens. Temperature
// is passed as text so the comparison stays byte-exact; for example, system "X" with no page
// messages gives
// {"messages":[{"role":"system","content":"X"}],"model":"deepseek-chat","temperature":0.3,"max_tokens":1024}.
std::string expected_body(const std::string& system_prompt, const std::string& page_messages,
                          const char* temperature) {
  std::string out = R"({"messages":[{"role":"system","content":)" + quoted(system_prompt) + "}";
  // The comma is added only when there are page messages, so the empty case leaves a one-element
  // array.
  if (!page_messages.empty()) out += "," + page_messages;
  return out + R"(],"model":"deepseek-chat","temperature":)" + temperature + R"(,"max_tokens":1024})";
}

// An empty object is a coach turn with defaults: the service mints a fresh session id, signs the
// body it sends, and saves a record that holds only the assistant reply.
TEST(ChatRelay, EmptyRequestIsACoachTurnInANewSessionSignedOverTheBytesSent) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  TestService s(chat_config(proxy.base_url()));

  const HttpResult r = s.post("/api/chat", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  const std::string id = answer["session_id"];
  // The pattern accepts only a random version-4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The whole body is compared, so the member order session_id, reply, usage and the untouched
  // usage object are both pinned.
  EXPECT_EQ(r.body, R"({"session_id":")" + id +
                        R"(","reply":"好的","usage":{"prompt_tokens":12,"total_tokens":20}})");

  const auto received = proxy.received();
  ASSERT_EQ(received.size(), 1u);
  const ReceivedRequest& sent = received[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/proxy/chat");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-timestamp"), "1700000000");
  EXPECT_EQ(sent.body, expected_body(s.service().prompts.COACH_PROMPT, "", "0.3"));
  const std::string signature = sent.header("x-signature").value_or("");
  // The signature is recomputed over method, path, timestamp and the body as received rather than
  // the expected body, which ties it to the bytes that were actually on the wire.
  EXPECT_EQ(signature, generate_signature(kSecret, "POST", "/proxy/chat", kNow, sent.body));
  EXPECT_TRUE(verify_signature_at(kNow, kSecret, signature, "POST", "/proxy/chat", kNow, sent.body));

  // The record file is named after the session id; with no fields given it keeps the default
  // parent type and difficulty, an empty user and one round.
  const Json record = read_json_file(s.layout().history_dir / (id + ".json"));
  EXPECT_EQ(record["mode"], "coach");
  EXPECT_EQ(record["parent_type"], "怀疑型");
  EXPECT_EQ(record["difficulty"], "初级");
  EXPECT_EQ(record["user"], "");
  EXPECT_EQ(record["rounds"], 1);
  EXPECT_EQ(to_compact_text(record["messages"]), R"([{"role":"assistant","content":"好的"}])");
}

TEST(ChatRelay, PromptAndTemperatureFollowTheModeExactly) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  TestService s(chat_config(proxy.base_url()));
  const PromptLibrary& prompts = s.service().prompts;

  // Each case pairs a request with the system prompt and temperature literal it must produce. In
  // the shown cases only "parent" gives 0.7; "Coach" with a capital is not coach mode and gets the
  // parent prompt with defaults, "exam" gets the default difficulty, and real coach mode ignores
  // unknown parent_type and difficulty values.
  const struct {
    const char* request;
    std::string system;
    const char* temperature;
  } cases[] = {
      {R"({"mode":"Coach"})", build_parent_prompt(prompts, "怀疑型", "初级"), "0.3"},
      {R"({"mode":"parent","parent_type":"暴躁型","difficulty":"高级"})",
       build_parent_prompt(prompts, "暴躁型", "高级"), "0.7"},
      {R"({"mode":"exam","parent_type":"沉默型"})", build_parent_prompt(prompts, "沉默型", "初级"),
       "0.3"},
      {R"({"mode":"coach","parent_type":"不存在型","difficulty":"顶级"})", prompts.COACH_PROMPT,
       "0.3"},
  };
  for (const auto& c : cases) {
    // Counting before each request proves that every case causes exactly one proxy call.
    const std::size_t before = proxy.received_count();
    const HttpResult r = http_post(s.port(), "/api/chat", c.request);
    ASSERT_EQ(r.status, 200) << c.request << " " << r.body;
    ASSERT_EQ(proxy.received_count(), before + 1);
    EXPECT_EQ(proxy.received().back().body, expected_body(c.system, "", c.temperature)) << c.request;

    // The record keeps what the page sent, in coach mode too.
    const Json request = parse_json(c.request);
    // The record stores mode, parent_type and difficulty as the page sent them, so "Coach" stays
    // capitalised, with defaults filled in only where a field was missing.
    const Json record =
        read_json_file(s.layout().history_dir / (r.json()["session_id"].get<std::string>() + ".json"));
    EXPECT_EQ(record["mode"], request["mode"]);
    EXPECT_EQ(record["parent_type"], request.value("parent_type", "怀疑型"));
    EXPECT_EQ(record["difficulty"], request.value("difficulty", "初级"));
  }
}

TEST(ChatRelay, PageMessagesAreForwardedUnchangedAfterOurSystemMessage) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  TestService s(chat_config(proxy.base_url()));

  // Written by hand so the member order and escapes are the page's own.
  const std::string page_messages =
      R"({"role":"system","content":"页面的系统消息"},)"
      R"({"content":"第一行\n第二行 \"引号\" / 斜杠\t|","role":"user","extra":[1,2.5,null]})";
  // A session_id supplied by the page is used as given rather than replaced.
  const HttpResult r = http_post(
      s.port(), "/api/chat",
      R"({"user_name":"小王","messages":[)" + page_messages + R"(],"session_id":"my-session"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["session_id"], "my-session");

  const std::string body = proxy.received().at(0).body;
  EXPECT_EQ(body, expected_body(s.service().prompts.COACH_PROMPT, page_messages, "0.3"));
  EXPECT_EQ(body.find('\n'), std::string::npos);      // line breaks travel as \n
  EXPECT_EQ(body.find("\\u"), std::string::npos);     // Chinese travels as UTF-8
  EXPECT_NE(body.find("第一行\\n第二行"), std::string::npos);
  EXPECT_TRUE(verify_signature_at(kNow, kSecret, *proxy.received()[0].header("x-signature"), "POST",
                                  "/proxy/chat", kNow, body));

  // The saved conversation is the page's messages unchanged, with our system message left out and
  // the assistant reply appended.
  const Json record = read_json_file(s.layout().history_dir / "my-session.json");
  EXPECT_EQ(record["user"], "小王");
  EXPECT_EQ(to_compact_text(record["messages"]),
            "[" + page_messages + R"(,{"role":"assistant","content":"好的"}])");
}

// Bad input is refused before anything reaches the proxy or the disk: malformed requests and
// prompt choices get a bare 500, and invalid session ids get a 400 with a fixed detail.
TEST(ChatRelay, RefusedBeforeAnythingIsSent) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  TestService s(chat_config(proxy.base_url()));

  // Because "Coach" is not coach mode, its null parent_type is checked and refused like an unknown
  // one.
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {R"({"mode":"parent","parent_type":"未知型"})", 500},
      {R"({"mode":"parent","difficulty":"顶级"})", 500},
      {R"({"mode":"Coach","parent_type":null})", 500},
      {R"({"messages":"你好"})", 500},
      {R"({"messages":null})", 500},
      {"not json", 500},
      {"[]", 500},
      {"", 500},
      {R"({"session_id":".."})", 400},
      {R"({"session_id":"a/b"})", 400},
      {R"({"session_id":"a\\b"})", 400},
      {R"({"session_id":"c:d"})", 400},
      {R"({"session_id":"x\u0001y"})", 400},
      {R"({"session_id":""})", 400},
      {R"({"session_id":42})", 400},
      {R"({"session_id":null})", 400},
      // The id is checked before the prompt is chosen.
      {R"({"session_id":"..","mode":"parent","parent_type":"未知型"})", 400},
  };
  // All cases share one service and one proxy, so the checks after the loop cover every case
  // together.
  for (const auto& c : cases) {
    const HttpResult r = http_post(s.port(), "/api/chat", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"detail":"会话 ID 无效"})") << c.body;
    } else {
      EXPECT_EQ(r.body.find("detail"), std::string::npos) << c.body;  // the generic 500
    }
  }
  // After every case, the proxy has seen no request and the history directory is still empty.
  EXPECT_EQ(proxy.received_count(), 0u);
  EXPECT_TRUE(history_files(s).empty());
}

// A missing signing secret is reported as a 500 that names HMAC_SECRET, and the request stops
// before the proxy is contacted.
TEST(ChatRelay, WithoutSigningSecretNothingIsSent) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  TestServiceConfig config = chat_config(proxy.base_url());
  // Clearing the optional leaves the service with no secret at all, which the debug endpoint then
  // reports as length 0.
  config.keys.hmac_secret.reset();
  TestService s(std::move(config));

  const HttpResult r = s.post("/api/chat", Json::object());
  EXPECT_EQ(r.status, 500);
  const std::string detail = r.json()["detail"];
  // rfind at position 0 is a prefix test, since it can only match at the very start.
  EXPECT_EQ(detail.rfind("内部错误: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("HMAC_SECRET"), std::string::npos) << detail;
  EXPECT_EQ(proxy.received_count(), 0u);
  EXPECT_TRUE(history_files(s).empty());
  EXPECT_EQ(s.get("/api/debug").json()["hmac_len"], 0);
}

TEST(ChatRelay, UsageIsPassedThrough) {
  // The responder picks its answer from a marker word in the user text, so one proxy can serve all
  // three turns.
  FakeHttpServer proxy([](const ReceivedRequest& r) {
    if (r.body.find("不带") != std::string::npos) return reply(200, proxy_answer("a", std::nullopt));
    if (r.body.find("空值") != std::string::npos) return reply(200, proxy_answer("b", Json()));
    return reply(200, proxy_answer(Json(), Json::parse(R"({"z":1,"a":[2]})")));
  });
  TestService s(chat_config(proxy.base_url()));
  // Every turn uses session "u", so the later turns update the record created by the first.
  const auto turn = [&s](const char* text) {
    return http_post(s.port(), "/api/chat",
                     R"({"session_id":"u","messages":[{"role":"user","content":")" +
                         std::string(text) + R"("}]})");
  };
  // An answer with no usage member comes back with usage {}, while an explicit null usage stays
  // null.
  EXPECT_EQ(turn("不带").body, R"({"session_id":"u","reply":"a","usage":{}})");
  EXPECT_EQ(turn("空值").body, R"({"session_id":"u","reply":"b","usage":null})");
  // Reply and usage are answered unchanged, whatever they hold.
  EXPECT_EQ(turn("其他").body, R"({"session_id":"u","reply":null,"usage":{"z":1,"a":[2]}})");
}

// Proxy failures after a first good turn must not touch the saved record: a non-2xx status becomes
// 502 naming that status, and a 2xx with an unusable body becomes a 500.
TEST(ChatRelay, FailuresOfTheRelayStepLeaveTheRecordAsItWas) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  TestService s(chat_config(proxy.base_url()));
  // The first turn creates s1.json, and its bytes are snapshotted for comparison after each
  // failing case.
  ASSERT_EQ(http_post(s.port(), "/api/chat", R"({"session_id":"s1"})").status, 200);
  const fs::path record = s.layout().history_dir / "s1.json";
  const std::string before = read_file(record);

  const struct {
    FakeReply reply;
    int status;
    std::string detail;  // exact, or the prefix of a 500's detail
  } cases[] = {
      {reply(401, R"({"error":"bad signature"})"), 502, "服务暂不可用 (401)"},
      {reply(403, ""), 502, "服务暂不可用 (403)"},
      {reply(301, "", "", {{"Location", "/elsewhere"}}), 502, "服务暂不可用 (301)"},
      {reply(500, "oops", "text/plain"), 502, "服务暂不可用 (500)"},
      {reply(200, ""), 500, "内部错误: "},
      {reply(204, ""), 500, "内部错误: "},
      {reply(200, "not json", "text/plain"), 500, "内部错误: "},
      {reply(200, R"({"choices":[]})"), 500, "内部错误: "},
      {reply(200, R"({"choices":{}})"), 500, "内部错误: "},
      {reply(200, R"({"choices":[{}]})"), 500, "内部错误: "},
      {reply(200, R"({"choices":[{"message":{"role":"assistant"}}]})"), 500, "内部错误: "},
      {reply(200, "[]"), 500, "内部错误: "},
  };
  for (const auto& c : cases) {
    // Each case swaps in its own responder, so one proxy and one record serve the whole table.
    proxy.set_responder([&c](const ReceivedRequest&) { return c.reply; });
    const std::size_t sent_before = proxy.received_count();
    const HttpResult r = http_post(s.port(), "/api/chat", R"({"session_id":"s1"})");
    EXPECT_EQ(r.status, c.status) << c.reply.status << " " << c.reply.body;
    const std::string detail = r.json().value("detail", "");
    if (c.status == 502) {
      EXPECT_EQ(detail, c.detail);
    } else {
      EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
      // A 500 must carry a description after the internal-error prefix, not the bare prefix alone.
      EXPECT_GT(detail.size(), c.detail.size()) << "no description after the prefix";
    }
    EXPECT_EQ(proxy.received_count(), sent_before + 1);  // one attempt, redirects not followed
    // The record must still match the snapshot byte for byte, which shows a failed relay saves
    // nothing.
    EXPECT_EQ(read_file(record), before);
  }
}

// The proxy waits 1500ms against a 300ms timeout, so the service gives up first.
TEST(ChatRelay, SilentProxyTimesOutWith504) {
  FakeHttpServer proxy([](const ReceivedRequest&) {
    FakeReply r = ok_reply();
    r.delay = 1500ms;
    return r;
  });
  TestService s(chat_config(proxy.base_url(), 300ms));
  const HttpResult r = s.post("/api/chat", Json::object());
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, R"({"detail":"服务响应超时，请重试"})");
  // The request did reach the proxy; the timeout still answers 504 and writes no record.
  EXPECT_EQ(proxy.received_count(), 1u);
  EXPECT_TRUE(history_files(s).empty());
}

TEST(ChatRelay, UnreachableOrUnusableProxyAddressGives500) {
  // A closed local port, text that is not a URL, an empty address and a non-HTTP scheme must all
  // fail as a 500 with a description.
  const std::string addresses[] = {
      "http://127.0.0.1:" + std::to_string(closed_port()),
      "not a url",
      "",
      "ftp://127.0.0.1:21",
  };
  for (const std::string& address : addresses) {
    TestService s(chat_config(address));
    const HttpResult r = s.post("/api/chat", Json::object());
    EXPECT_EQ(r.status, 500) << address;
    const std::string detail = r.json().value("detail", "");
    EXPECT_EQ(detail.rfind("内部错误: ", 0), 0u) << detail;
    EXPECT_GT(detail.size(), std::string("内部错误: ").size()) << address;
    EXPECT_TRUE(history_files(s).empty());
  }
}

// A pre-written broken.json that is not valid JSON makes saving fail only after the proxy has
// answered, and the damaged file must be left as it was.
TEST(ChatRelay, FailingSaveGives500AfterTheProxyAnswered) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  TestService s(chat_config(proxy.base_url()));
  const fs::path damaged = s.layout().history_dir / "broken.json";
  write_file(damaged, "{not json");

  const HttpResult r = http_post(s.port(), "/api/chat", R"({"session_id":"broken"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json().value("detail", "").rfind("内部错误: ", 0), 0u) << r.body;
  EXPECT_EQ(proxy.received_count(), 1u);
  EXPECT_EQ(read_file(damaged), "{not json");
}

// A later turn on the same id keeps the first turn's mode and user, raises rounds to 2 and
// replaces the messages with the new conversation plus its reply.
TEST(ChatRelay, SecondTurnWithTheReturnedIdUpdatesTheSameRecord) {
  FakeHttpServer proxy([](const ReceivedRequest& r) {
    return ok_reply(r.body.find("第二") != std::string::npos ? "回复二" : "回复一");
  });
  TestService s(chat_config(proxy.base_url()));
  const HttpResult first = s.post("/api/chat", Json::parse(R"({"mode":"parent","user_name":"甲",
      "messages":[{"role":"user","content":"第一"}]})"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = first.json()["session_id"];

  // The second request sends a different mode and user name, to show the record keeps the first
  // turn's values.
  Json second_request = Json::parse(R"({"mode":"coach","user_name":"乙","messages":[
      {"role":"user","content":"第一"},{"role":"assistant","content":"回复一"},
      {"role":"user","content":"第二"}]})");
  second_request["session_id"] = id;
  const HttpResult second = s.post("/api/chat", second_request);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["session_id"], id);
  EXPECT_EQ(second.json()["reply"], "回复二");

  ASSERT_EQ(history_files(s).size(), 1u);
  const Json record = read_json_file(s.layout().history_dir / (id + ".json"));
  EXPECT_EQ(record["rounds"], 2);
  EXPECT_EQ(record["mode"], "parent");
  EXPECT_EQ(record["user"], "甲");
  // Four messages: the three the page sent plus the new reply, since the stored conversation is
  // replaced rather than appended to.
  EXPECT_EQ(record["messages"].size(), 4u);
  EXPECT_EQ(record["messages"][3]["content"], "回复二");
}

TEST(ChatRelay, TwoTurnsOfOneSessionInFlightTogetherAreBothCounted) {
  // The first turn's answer comes last, so its conversation is the one kept.
  FakeHttpServer proxy([](const ReceivedRequest& r) {
    // The slow answer waits 800ms and the fast one 50ms, so the turn sent first finishes last.
    const bool slow = r.body.find("慢") != std::string::npos;
    FakeReply answer = ok_reply(slow ? "慢答" : "快答");
    answer.delay = slow ? 800ms : 50ms;
    return answer;
  });
  // The long timeout keeps the 800ms reply from timing out.
  TestService s(chat_config(proxy.base_url(), 5000ms));
  const auto turn = [&s](const char* text) {
    return http_post(s.port(), "/api/chat",
                     R"({"session_id":"together","messages":[{"role":"user","content":")" +
                         std::string(text) + R"("}]})");
  };
  auto slow = std::async(std::launch::async, turn, "慢");
  // Polls up to 200 times at 5ms, about one second, until the slow turn reaches the proxy, so the
  // fast turn is certain to be sent second.
  for (int i = 0; i < 200 && proxy.received_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(proxy.received_count(), 1u);
  const HttpResult fast = turn("快");
  const HttpResult slow_result = slow.get();
  EXPECT_EQ(fast.status, 200) << fast.body;
  EXPECT_EQ(slow_result.status, 200) << slow_result.body;

  const Json record = read_json_file(s.layout().history_dir / "together.json");
  EXPECT_EQ(record["rounds"], 2);
  // Both turns count as rounds, and the record's score reads 1.0 after them.
  EXPECT_EQ(record["score"], 1.0);
  EXPECT_EQ(to_compact_text(record["messages"]),
            R"([{"role":"user","content":"慢"},{"role":"assistant","content":"慢答"}])");
}

TEST(ChatRelay, HttpsProxyIsVerifiedAgainstTrustedAuthorityAndHostName) {
  // A complete raw HTTP/1.1 response that the TLS peer writes back unchanged; its Content-Length
  // is computed from the answer body.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(proxy_answer("安全").size()) + "\r\n\r\n" +
                         proxy_answer("安全");
  TempDir dir;
  const TlsIdentity right = make_tls_identity("IP:127.0.0.1");
  const TlsIdentity wrong_host = make_tls_identity("DNS:other.example");
  write_file(dir / "right-ca.pem", right.ca_pem);
  write_file(dir / "wrong-host-ca.pem", wrong_host.ca_pem);

  // In order, the cases are a trusted authority with a matching name, a trusted authority with the
  // wrong name, no extra authority, and the other identity's authority.
  const struct {
    const TlsIdentity* identity;
    std::optional<fs::path> trusted;
    int status;
  } cases[] = {
      {&right, dir / "right-ca.pem", 200},
      {&wrong_host, dir / "wrong-host-ca.pem", 500},
      {&right, std::nullopt, 500},                      // authority not trusted
      {&right, dir / "wrong-host-ca.pem", 500},         // another authority
  };
  for (const auto& c : cases) {
    // A new peer per case gives each case a fresh port and zeroed counters.
    TlsPeer peer(*c.identity, ok);
    TestServiceConfig config =
        chat_config("https://127.0.0.1:" + std::to_string(peer.port()), 2000ms);
    // extra_ca_file is the only trust setting that changes between cases; nullopt adds no
    // authority.
    config.options.extra_ca_file = c.trusted;
    TestService s(std::move(config));
    const HttpResult r = s.post("/api/chat", Json::object());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["reply"], "安全");
      EXPECT_EQ(peer.requests(), 1);
    } else {
      EXPECT_EQ(r.json().value("detail", "").rfind("内部错误: ", 0), 0u) << r.body;
      EXPECT_EQ(peer.requests(), 0);  // nothing is sent over an unverified connection
    }
  }
}

TEST(ChatRelay, SealedCoachPromptIsTheSystemMessage) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return ok_reply(); });
  // The generated key is copied into the service's AES key, and prepare writes the encrypted
  // prompt under the service root before the service starts.
  const auto key = generate_key();
  const std::string sealed_prompt = "你是封存的教练提示。\n第二行";
  TestServiceConfig config = chat_config(proxy.base_url());
  config.keys.aes_key = AesKey{};
  std::copy(key.begin(), key.end(), config.keys.aes_key->begin());
  config.prepare = [&](const fs::path& root) {
    encrypt_to_file(sealed_prompt, key, root / "backend" / "coach_prompt.enc");
  };
  TestService s(std::move(config));

  ASSERT_EQ(s.post("/api/chat", Json::object()).status, 200);
  // The decrypted prompt, newline included, must arrive as our system message in place of the
  // built-in coach prompt.
  EXPECT_EQ(proxy.received().at(0).body, expected_body(sealed_prompt, "", "0.3"));
}

}  // namespace
}  // namespace zavrix
