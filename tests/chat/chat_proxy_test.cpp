// The chat proxy: its configuration and replay cache in process, and the real
// zavrix-proxy program between the service and a fake OpenAI-compatible API.
#include "backend/sign.h"
#include "proxy/chat_proxy.h"
#include "proxy/replay_cache.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;
using namespace std::chrono_literals;

// Shared by the proxy process and each TestService. The log checks later assert it never appears.
const std::string kSecret = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
const std::string kApiKey = "sk-test-4b1d9e";

// Stands in for getenv with a map: a missing name yields nullptr. The returned c_str pointers stay
// valid because env outlives the call.
proxy::ProxyConfig config_from(const std::map<std::string, std::string>& env) {
  return proxy::read_proxy_config([&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// An empty HMAC_SECRET counts as unset and throws. The empty model variable below yields no model.
TEST(ChatProxyConfig, DefaultsAndEnvironment) {
  EXPECT_THROW(config_from({}), std::runtime_error);
  EXPECT_THROW(config_from({{"HMAC_SECRET", ""}}), std::runtime_error);

  const proxy::ProxyConfig defaults = config_from({{"HMAC_SECRET", kSecret}, {"ZAVRIX_PROXY_MODEL", ""}});
  EXPECT_EQ(defaults.hmac_secret, kSecret);
  EXPECT_EQ(defaults.listen_host, "127.0.0.1");
  EXPECT_EQ(defaults.listen_port, 8760);
  EXPECT_EQ(defaults.upstream_url, "https://api.deepseek.com/chat/completions");
  EXPECT_FALSE(defaults.api_key || defaults.model || defaults.latest_version || defaults.latest_url ||
               defaults.latest_msg);
  EXPECT_EQ(defaults.upstream_timeout, 120s);
  EXPECT_EQ(defaults.max_age, 300);

  const proxy::ProxyConfig set = config_from({{"HMAC_SECRET", kSecret},
                                              {"ZAVRIX_PROXY_LISTEN", "[::1]:9000"},
                                              {"ZAVRIX_PROXY_UPSTREAM_URL", "http://127.0.0.1:8080/v1/chat/completions"},
                                              {"ZAVRIX_PROXY_API_KEY", kApiKey},
                                              {"ZAVRIX_PROXY_MODEL", "qwen2.5"},
                                              {"ZAVRIX_LATEST_VERSION", "S1.3.0"},
                                              {"ZAVRIX_LATEST_URL", "https://example.com/"},
                                              {"ZAVRIX_LATEST_MSG", "新版本"}});
  // The brackets around an IPv6 host are stripped, so "[::1]:9000" gives host "::1" and port 9000.
  EXPECT_EQ(set.listen_host, "::1");
  EXPECT_EQ(set.listen_port, 9000);
  EXPECT_EQ(set.upstream_url, "http://127.0.0.1:8080/v1/chat/completions");
  EXPECT_EQ(set.api_key, kApiKey);
  EXPECT_EQ(set.model, "qwen2.5");
  EXPECT_EQ(set.latest_version, "S1.3.0");
  EXPECT_EQ(set.latest_url, "https://example.com/");
  EXPECT_EQ(set.latest_msg, "新版本");

  // These cover no colon, an empty host, an empty port, a port above 65535 and a port with
  // trailing non-digits.
  for (const char* listen : {"8760", "127.0.0.1:", ":8760", "127.0.0.1:70000", "127.0.0.1:80a"}) {
    EXPECT_THROW(config_from({{"HMAC_SECRET", kSecret}, {"ZAVRIX_PROXY_LISTEN", listen}}),
                 std::runtime_error)
        << listen;
  }
}

// With window 300 the cut-off is now - 300, and only timestamps strictly below it are dropped.
TEST(ReplayCache, RefusesASecondUseUntilTheTimestampLeavesTheWindow) {
  proxy::ReplayCache cache(300);
  EXPECT_TRUE(cache.first_use("sig-a", 1000, 1000));
  EXPECT_FALSE(cache.first_use("sig-a", 1000, 1001));
  EXPECT_TRUE(cache.first_use("sig-b", 1250, 1001));  // a timestamp ahead of the clock
  EXPECT_FALSE(cache.first_use("sig-a", 1000, 1300));  // 300 s behind still counts
  EXPECT_EQ(cache.size(), 2u);
  // At now 1301 the cut-off is 1001, so sig-a (1000) goes and sig-c comes in, leaving sig-b and
  // sig-c.
  EXPECT_TRUE(cache.first_use("sig-c", 1301, 1301));   // sig-a is 301 s old: forgotten
  EXPECT_EQ(cache.size(), 2u);
  // At now 1549 the cut-off is 1249, so sig-b (1250) is still remembered and refused.
  EXPECT_FALSE(cache.first_use("sig-b", 1250, 1549));
  // At now 1560 the cut-off is 1260: sig-b (1250) goes while sig-c (1301) stays, so with sig-d the
  // size is 2.
  EXPECT_TRUE(cache.first_use("sig-d", 1560, 1560));   // everything older went
  EXPECT_EQ(cache.size(), 2u);
}

// Without ZAVRIX_BINARY_DIR, the program is looked for two folders above the running test
// executable, found through /proc/self/exe.
fs::path proxy_binary() {
  if (const char* dir = std::getenv("ZAVRIX_BINARY_DIR")) return fs::path(dir) / "zavrix-proxy";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zavrix-proxy";
}

// zavrix-proxy as a child process, its log in a file, on a port it picked.
class ProxyProcess {
 public:
  // The child gets only the given variables, none inherited. The entries strings back the envp
  // pointers until posix_spawn returns.
  ProxyProcess(const std::map<std::string, std::string>& env, const fs::path& log) : log_(log) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string path = proxy_binary().string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's log lines go to standard error, so fd 2 goes to the log file, which
    // wait_for_port and the tests read. Standard output is discarded.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + path);
  }

  // SIGTERM makes the server's signal handler stop it. waitpid then reaps the child so no zombie
  // is left. Nothing is done if exit_code already reaped it.
  ~ProxyProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // The port from the start-up line; 0 when the program ended instead.
  unsigned short wait_for_port() {
    // This only matches because every rig listens on 127.0.0.1. It polls 500 times at 20 ms, about
    // 10 s. stoi reads the leading digits and stops at the following ",".
    const std::string marker = "listening on http://127.0.0.1:";
    for (int i = 0; i < 500; ++i) {
      const std::string text = log_text();
      if (const std::size_t at = text.find(marker); at != std::string::npos) {
        return static_cast<unsigned short>(std::stoi(text.substr(at + marker.size())));
      }
      // The check does not block. A child that already died, for example from a bad configuration,
      // ends the wait at once.
      if (exit_code(false)) return 0;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  // The exit status once the program has ended.
  std::optional<int> exit_code(bool wait) {
    if (exited_) return code_;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, which gives nullopt. A child killed by
    // a signal reports -1.
    if (::waitpid(pid_, &status, wait ? 0 : WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }

  // The child may not have opened the log yet, which reads as empty.
  std::string log_text() const { return fs::exists(log_) ? read_file(log_) : std::string(); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = 0;
};

// A canned completion with the given reply. Its usage numbers 9, 3 and 12 reappear in the
// service's expected turn body.
std::string upstream_answer(const std::string& reply) {
  Json answer = Json::parse(R"({"id":"chatcmpl-1","object":"chat.completion","choices":[
      {"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");
  answer["choices"][0]["message"]["content"] = reply;
  return to_compact_text(answer);
}

// Wall-clock seconds, the same scale as the X-Timestamp values the proxy checks against its
// max_age.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Signs method, path, timestamp and body. The secret and timestamp parameters let cases produce
// wrong-key or stale signatures.
Headers signed_headers(const std::string& body, std::int64_t timestamp,
                       const std::string& secret = kSecret) {
  return {{"Content-Type", "application/json"},
          {"X-Timestamp", std::to_string(timestamp)},
          {"X-Signature", generate_signature(secret, "POST", "/proxy/chat", timestamp, body)}};
}

// Members are built in declaration order, so upstream exists before the constructor body reads its
// URL. They are destroyed in reverse, so the proxy process is stopped before the fake upstream and
// the folder go.
struct ProxyRig {
  explicit ProxyRig(std::map<std::string, std::string> extra_env = {})
      : upstream([](const ReceivedRequest&) { return reply(200, upstream_answer("代理回复")); }) {
    std::map<std::string, std::string> env = {
        {"HMAC_SECRET", kSecret},
        {"ZAVRIX_PROXY_LISTEN", "127.0.0.1:0"},
        {"ZAVRIX_PROXY_UPSTREAM_URL", upstream.base_url() + "/v1/chat/completions"},
    };
    // Extra entries replace the defaults of the same name.
    for (auto& [name, value] : extra_env) env[name] = value;
    process = std::make_unique<ProxyProcess>(env, dir / "proxy.log");
    port = process->wait_for_port();
  }

  TempDir dir;
  FakeHttpServer upstream;
  std::unique_ptr<ProxyProcess> process;
  unsigned short port = 0;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  TestServiceConfig service_config(const std::string& secret = kSecret) const {
    TestServiceConfig config;
    config.keys.hmac_secret = secret;
    config.options.cloud_function_url = base_url();
    return config;
  }
};

TEST(ChatProxyProgram, FullTurnUpdateCheckAndUpstreamAnswersPassedBack) {
  ProxyRig rig({{"ZAVRIX_PROXY_API_KEY", kApiKey},
                {"ZAVRIX_LATEST_VERSION", "S1.3.0"},
                {"ZAVRIX_LATEST_URL", "https://example.com/zavrix"},
                {"ZAVRIX_LATEST_MSG", "有新版本"}});
  // Port 0 means the proxy never printed its start-up line; the log shows why.
  ASSERT_NE(rig.port, 0) << rig.process->log_text();
  TestService s(rig.service_config());

  const HttpResult turn = s.post("/api/chat", Json::parse(
      R"({"session_id":"via-proxy","messages":[{"role":"user","content":"你好，代理\n第二行"}]})"));
  ASSERT_EQ(turn.status, 200) << turn.body;
  EXPECT_EQ(turn.body,
            R"({"session_id":"via-proxy","reply":"代理回复","usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");

  // Forwarded byte for byte, with the API key and nothing of the signature.
  ASSERT_EQ(rig.upstream.received_count(), 1u);
  const ReceivedRequest forwarded = rig.upstream.received()[0];
  EXPECT_EQ(forwarded.method, "POST");
  EXPECT_EQ(forwarded.target, "/v1/chat/completions");
  EXPECT_EQ(forwarded.header("authorization"), "Bearer " + kApiKey);
  EXPECT_EQ(forwarded.header("content-type"), "application/json");
  EXPECT_FALSE(forwarded.header("x-signature").has_value());
  Json expected = Json::object();
  expected["messages"] = Json::array();
  expected["messages"].push_back({{"role", "system"}, {"content", s.service().prompts.COACH_PROMPT}});
  expected["messages"].push_back({{"role", "user"}, {"content", "你好，代理\n第二行"}});
  expected["model"] = "deepseek-chat";
  expected["temperature"] = 0.3;
  expected["max_tokens"] = 1024;
  EXPECT_EQ(forwarded.body, to_compact_text(expected));

  // "current" is the service's own version. The other fields come from the proxy's ZAVRIX_LATEST_*
  // settings.
  EXPECT_EQ(s.get("/api/check_update").body,
            R"({"has_update":true,"current":"S1.2.0","latest":"S1.3.0","url":"https://example.com/zavrix","msg":"有新版本"})");

  // The upstream's status and body come back unchanged.
  rig.upstream.set_responder([](const ReceivedRequest&) {
    return reply(429, R"({"error":{"message":"rate limited"}})");
  });
  const std::string body = R"({"messages":[],"model":"deepseek-chat"})";
  // This goes straight to the proxy, without the service, so the raw 429 and its body can be
  // checked.
  const HttpResult limited = http_post(rig.port, "/proxy/chat", body, signed_headers(body, now()));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":{"message":"rate limited"}})");
  // The service, in contrast, turns a non-200 answer into a detail message carrying the status.
  EXPECT_EQ(s.post("/api/chat", Json::object()).body, R"x({"detail":"服务暂不可用 (429)"})x");

  // One line per request, never a secret or a body.
  const std::string log = rig.process->log_text();
  EXPECT_NE(log.find("\"POST /proxy/chat\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /check_update\" 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
  EXPECT_EQ(log.find(kApiKey), std::string::npos);
  EXPECT_EQ(log.find("你好"), std::string::npos);
}

TEST(ChatProxyProgram, RefusesBadSignaturesAndReplays) {
  ProxyRig rig;
  ASSERT_NE(rig.port, 0) << rig.process->log_text();
  const std::string body = R"({"messages":[{"role":"user","content":"重放"}],"model":"deepseek-chat"})";
  const std::int64_t t = now();

  // These are signed with a wrong key, a timestamp 1000 s old against max_age 300, a body
  // differing by one space, and a "+"-prefixed timestamp whose signature was made over the
  // unprefixed one.
  const struct {
    const char* what;
    Headers headers;
  } refused[] = {
      {"no headers", {{"Content-Type", "application/json"}}},
      {"wrong secret", signed_headers(body, t, std::string(64, 'a'))},
      {"stale timestamp", signed_headers(body, t - 1000)},
      {"signature of another body", signed_headers(body + " ", t)},
      {"timestamp not digits",
       {{"X-Timestamp", "+" + std::to_string(t)},
        {"X-Signature", generate_signature(kSecret, "POST", "/proxy/chat", t, body)}}},
  };
  for (const auto& c : refused) {
    const HttpResult r = http_request(rig.port, "POST", "/proxy/chat", body, c.headers);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_TRUE(r.json().contains("error")) << c.what << " " << r.body;
  }
  // No refused request reached the upstream.
  EXPECT_EQ(rig.upstream.received_count(), 0u);

  const Headers good = signed_headers(body, t);
  const HttpResult first = http_post(rig.port, "/proxy/chat", body, good);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, upstream_answer("代理回复"));
  // Identical headers within the window: the replay cache refuses it even though the signature is
  // valid.
  const HttpResult replay = http_post(rig.port, "/proxy/chat", body, good);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(rig.upstream.received_count(), 1u);

  // The service with another secret is refused, which it reports as 502.
  TestService wrong(rig.service_config(std::string(64, 'f')));
  // The service signs with a different secret, and the proxy's 401 shows up in its detail.
  EXPECT_EQ(wrong.post("/api/chat", Json::object()).body, R"x({"detail":"服务暂不可用 (401)"})x");
  EXPECT_EQ(rig.upstream.received_count(), 1u);

  // Unknown paths, wrong methods and oversized bodies.
  EXPECT_EQ(http_get(rig.port, "/proxy/chat").status, 405);
  EXPECT_EQ(http_get(rig.port, "/v1/models").status, 404);
  // 9 MiB is over the default 8 MiB body limit. The request is properly signed, so its size alone
  // causes the 413.
  const std::string huge(9u << 20, 'x');
  EXPECT_EQ(http_post(rig.port, "/proxy/chat", huge, signed_headers(huge, t)).status, 413);
  EXPECT_EQ(rig.upstream.received_count(), 1u);
}

TEST(ChatProxyProgram, ModelOverrideForALocalServerWithoutKey) {
  // No ZAVRIX_PROXY_API_KEY here, so no authorization header is forwarded.
  ProxyRig rig(std::map<std::string, std::string>{{"ZAVRIX_PROXY_MODEL", "qwen2.5:7b"}});
  ASSERT_NE(rig.port, 0) << rig.process->log_text();
  TestService s(rig.service_config());
  ASSERT_EQ(s.post("/api/chat", Json::object()).status, 200);

  const ReceivedRequest forwarded = rig.upstream.received().at(0);
  EXPECT_FALSE(forwarded.header("authorization").has_value());
  Json body = parse_json(forwarded.body);
  EXPECT_EQ(body["model"], "qwen2.5:7b");
  // After resetting the model, the rest must match what the service sent. Posting an empty object
  // leaves only the system message.
  body["model"] = "deepseek-chat";  // everything else as the service sent it
  Json expected = Json::object();
  expected["messages"] = Json::array();
  expected["messages"].push_back({{"role", "system"}, {"content", s.service().prompts.COACH_PROMPT}});
  expected["model"] = "deepseek-chat";
  expected["temperature"] = 0.3;
  expected["max_tokens"] = 1024;
  EXPECT_EQ(to_compact_text(body), to_compact_text(expected));
  // Nothing configured for updates: the service sees no update.
  EXPECT_EQ(s.get("/api/check_update").body,
            R"({"has_update":false,"current":"S1.2.0","latest":"S1.2.0","url":"","msg":""})");
}

TEST(ChatProxyProgram, RefusesToStartWithoutSecret) {
  TempDir dir;
  // With HMAC_SECRET missing, read_proxy_config throws. main writes the reason to standard error,
  // which is the log file, and exits with 1.
  ProxyProcess process({{"ZAVRIX_PROXY_LISTEN", "127.0.0.1:0"}}, dir / "proxy.log");
  EXPECT_EQ(process.wait_for_port(), 0);
  // If wait_for_port already reaped the child, the cached code is returned without waiting again.
  const std::optional<int> code = process.exit_code(true);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(process.log_text().find("HMAC_SECRET"), std::string::npos) << process.log_text();
}

}  // namespace
}  // namespace zavrix
