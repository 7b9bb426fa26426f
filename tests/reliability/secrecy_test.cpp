// The signing secret and the prompt key never leave the program: after a
// whole run of the real program (every route, successes and failures alike,
// then a normal stop) neither appears in any log line, answer, file it
// wrote, or request it sent. The run also ends cleanly, which under the
// sanitizer build means without a leak.
#include "backend/keys.h"
#include "encrypt/aes_crypto.h"
#include "tests/reliability/child_service.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/test_http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;

const std::string kSecret = "c0ffee11d00dfeed5eed0fab1e5ca1ab1edeadbeefcafebabe0123456789abcd";
const std::string kKeyHex = "A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every form in which a secret could slip out.
std::vector<std::string> secret_forms() {
  const AesKey key = *decode_aes_key(kKeyHex);
  return {kSecret, kKeyHex, lower(kKeyHex), std::string(key.begin(), key.end()),
          // half of each is already too much
          kSecret.substr(0, 32), kSecret.substr(32), kKeyHex.substr(0, 32), lower(kKeyHex).substr(32)};
}

void expect_no_secret(const std::string& where, const std::string& text) {
  for (const std::string& secret : secret_forms()) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret appears in " << where;
  }
}

std::string whole(const HttpResult& r) {
  std::string out = std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
  return out + r.body;
}

TEST(Secrecy, NoSecretInAnyLogLineAnswerFileOrOutgoingRequest) {
  int turn = 0;
  FakeHttpServer proxy([&turn](const ReceivedRequest& r) {
    FakeReply reply;
    if (r.target == "/check_update") {
      reply.body = R"({"version":"S1.3.0","url":"https://example.com","msg":"新"})";
    } else if (++turn % 3 == 2) {
      reply.status = 401;
      reply.body = R"({"error":"bad signature"})";
    } else if (turn % 3 == 0) {
      reply.body = "not json";
    } else {
      reply.body = R"({"choices":[{"message":{"role":"assistant","content":"好的"}}],"usage":{}})";
    }
    return reply;
  });
  ChildService service({{"ZAVRIX_FC_URL", proxy.base_url()},
                        {"HMAC_SECRET", kSecret},
                        {"AES_KEY", kKeyHex}});
  // A sealed coach prompt, so the key is put to use.
  const AesKey key = *decode_aes_key(kKeyHex);
  fs::create_directories(service.folder() / "backend");
  encrypt_to_file("封存的教练提示", key, service.folder() / "backend" / "coach_prompt.enc");
  write_file(service.folder() / "frontend" / "index.html", "<!doctype html><title>Zavrix</title>");
  service.start();

  std::vector<std::pair<std::string, HttpResult>> answers;
  const auto get = [&](const std::string& target, const Headers& headers = {}) {
    answers.emplace_back("GET " + target, http_get(kServicePort, target, headers));
    return answers.back().second;
  };
  const auto post = [&](const std::string& target, const std::string& body, const Headers& headers = {}) {
    answers.emplace_back("POST " + target + " " + body, http_post(kServicePort, target, body, headers));
    return answers.back().second;
  };

  // A coach turn (the sealed prompt), then parent turns answered 401 and not JSON.
  for (const char* mode : {"coach", "parent", "parent"}) {
    post("/api/chat", std::string(R"({"session_id":"secret-check","mode":")") + mode +
                          R"(","messages":[{"role":"user","content":"您好"}]})");
  }
  EXPECT_EQ(get("/api/history/secret-check").status, 200);
  post("/api/chat", R"({"session_id":"../x"})");
  post("/api/chat", R"({"mode":"parent","parent_type":"未知"})");
  post("/api/chat", "not json");
  EXPECT_EQ(get("/api/debug").json()["hmac_len"], 64);
  get("/");
  get("/static/index.html");
  get("/static/../backend/coach_prompt.enc");
  get("/api/version");
  get("/api/check_update");
  get("/api/history?limit=x");
  get("/api/history");
  get("/api/history/..");
  get("/nowhere");
  post("/api/version", "{}");
  post("/api/export", R"({"session_ids":["secret-check"],"user_name":"甲"})");
  post("/api/export", R"({"export_path":"/proc/forbidden/x"})");
  post("/api/export", R"({})", {{"Origin", "http://evil.example"}});
  get("/api/version", {{"Host", "evil.example"}});
  answers.emplace_back("OPTIONS", http_request(kServicePort, "OPTIONS", "/api/chat", {},
                                               {{"Origin", "http://evil.example"},
                                                {"Access-Control-Request-Method", "POST"}}));

  EXPECT_EQ(service.stop(), 0) << "the program did not end cleanly:\n" << service.log();

  // The sealed prompt was opened (the key was in use) and signatures were sent.
  const auto sent = proxy.received();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find("封存的教练提示"), std::string::npos);
  EXPECT_TRUE(sent[0].header("x-signature").has_value());

  for (const auto& [what, answer] : answers) expect_no_secret("the answer to " + what, whole(answer));
  const std::string log = service.log();
  EXPECT_NE(log.find("GET /api/version"), std::string::npos) << "the log is not where expected";
  expect_no_secret("the log", log);
  for (const ReceivedRequest& r : sent) {
    std::string request = r.method + " " + r.target + "\n" + r.body;
    for (const auto& [name, value] : r.headers) request += "\n" + name + ": " + value;
    expect_no_secret("a request to the chat proxy", request);
  }
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(service.folder() / "zavrix_data")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    expect_no_secret(entry.path().string(),
                     std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ++files;
  }
  EXPECT_GE(files, 2u) << "a record and an export were written";
}

}  // namespace
}  // namespace zavrix
