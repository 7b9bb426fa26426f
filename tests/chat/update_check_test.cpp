// GET /api/check_update against a fake chat proxy.
#include "tests/chat/chat_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

namespace zavrix {
namespace {

using namespace zavrix::testing;
using namespace std::chrono_literals;

const std::string kFallback = R"({"has_update":false,"current":"S1.2.0"})";

TestServiceConfig update_config(const std::string& base_url) {
  TestServiceConfig config;
  config.options.cloud_function_url = base_url;
  config.options.update_timeout = 300ms;
  return config;
}

TEST(UpdateCheck, AnswersFromTheProxyOrFallsBack) {
  FakeHttpServer proxy([](const ReceivedRequest&) { return FakeReply{}; });
  TestService s(update_config(proxy.base_url()));

  const struct {
    FakeReply reply;
    std::string answer;
  } cases[] = {
      {reply(200, R"({"version":"S1.2.0"})"),
       R"({"has_update":false,"current":"S1.2.0","latest":"S1.2.0","url":"","msg":""})"},
      {reply(200, "{}"), R"({"has_update":false,"current":"S1.2.0","latest":"S1.2.0","url":"","msg":""})"},
      {reply(200, R"({"msg":"新版本","url":"https://example.com/d","version":"S1.1.0","extra":1})"),
       R"({"has_update":true,"current":"S1.2.0","latest":"S1.1.0","url":"https://example.com/d","msg":"新版本"})"},
      {reply(200, R"({"version":"s1.2.0"})"),
       R"({"has_update":true,"current":"S1.2.0","latest":"s1.2.0","url":"","msg":""})"},
      {reply(200, R"({"version":1.5,"url":null,"msg":[1]})"),
       R"({"has_update":true,"current":"S1.2.0","latest":1.5,"url":null,"msg":[1]})"},
      {reply(200, R"({"version":null})"),
       R"({"has_update":true,"current":"S1.2.0","latest":null,"url":"","msg":""})"},
      {reply(200, R"({"version":"S1.3.0"})", "text/plain"),  // the media type is not looked at
       R"({"has_update":true,"current":"S1.2.0","latest":"S1.3.0","url":"","msg":""})"},
      {reply(204, ""), kFallback},
      {reply(201, R"({"version":"S1.3.0"})"), kFallback},
      {reply(301, R"({"version":"S1.3.0"})", "application/json", {{"Location", "/check_update2"}}), kFallback},
      {reply(500, R"({"version":"S1.3.0"})"), kFallback},
      {reply(200, R"(["S1.3.0"])"), kFallback},
      {reply(200, "not json"), kFallback},
      {reply(200, ""), kFallback},
  };
  for (const auto& c : cases) {
    proxy.set_responder([&c](const ReceivedRequest&) { return c.reply; });
    const HttpResult r = s.get("/api/check_update");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer) << c.reply.status << " " << c.reply.body;
  }

  // A plain GET: no body, no signature, nothing of the caller's own.
  for (const ReceivedRequest& sent : proxy.received()) {
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/check_update");
    EXPECT_EQ(sent.body, "");
    EXPECT_FALSE(sent.header("x-signature").has_value());
    EXPECT_FALSE(sent.header("x-timestamp").has_value());
  }
  EXPECT_EQ(proxy.received_count(), std::size(cases));  // the redirect was not followed
}

TEST(UpdateCheck, UnreachableSilentOrUnusableProxyFallsBack) {
  FakeHttpServer silent([](const ReceivedRequest&) {
    FakeReply r = reply(200, R"({"version":"S9"})");
    r.delay = 1500ms;
    return r;
  });
  FakeHttpServer dropper([](const ReceivedRequest&) {
    FakeReply r;
    r.close_without_answer = true;
    return r;
  });
  const std::string addresses[] = {
      "http://127.0.0.1:" + std::to_string(closed_port()),
      silent.base_url(),
      dropper.base_url(),
      "not a url",
  };
  for (const std::string& address : addresses) {
    TestService s(update_config(address));
    const HttpResult r = s.get("/api/check_update");
    EXPECT_EQ(r.status, 200) << address;
    EXPECT_EQ(r.body, kFallback) << address;
  }
  EXPECT_EQ(silent.received_count(), 1u);
}

}  // namespace
}  // namespace zavrix
