// Requests a hostile web page or a hostile id could make: cross-origin and
// DNS-rebinding attempts on every route that changes state, and traversal
// attempts on static paths, detail ids and export ids. Decoy files wait
// outside every folder the service serves; none may ever come back.
#include "tests/support/fake_http_server.h"
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;

// Text every decoy holds; a body containing it means a file outside the served folders or outside
// the history folder was read.
const std::string kMarker = "DECOY-8c41f2";

// A record file whose one message carries kMarker, so a detail or export answer that includes it
// shows the decoy was read.
std::string decoy_record(const std::string& id) {
  return R"({"session_id":")" + id + R"(","rounds":1,"score":0.5,"messages":[{"role":"user","content":")" +
         kMarker + R"("}]})";
}

// Speech client that counts calls and writes a three-byte file, letting a test prove no refused
// request reached speech.
class CountingSpeech final : public SpeechClient {
 public:
  std::atomic<int> calls{0};
  boost::asio::awaitable<void> speak(std::string, std::string, std::string, std::string,
                                     fs::path path) override {
    ++calls;
    std::ofstream(path, std::ios::binary) << "ID3";
    co_return;
  }
};

// Each test builds its own Fixture, so the proxy count and the speech calls start at zero for that
// test.
struct Fixture {
  // Fake chat endpoint that answers every request with one assistant message; received_count tells
  // whether any chat request got past the service.
  FakeHttpServer proxy{[](const ReceivedRequest&) {
    FakeReply r;
    r.body = R"({"choices":[{"message":{"role":"assistant","content":"好"}}]})";
    return r;
  }};
  std::shared_ptr<CountingSpeech> speech = std::make_shared<CountingSpeech>();
  std::unique_ptr<TestService> service;

  Fixture() {
    TestServiceConfig config;
    config.keys.hmac_secret = std::string(64, 'e');
    config.options.cloud_function_url = proxy.base_url();
    config.options.speech = speech;
    // Decoys around the served folders: links out of frontend/, a file beside it and records
    // outside history; inside-link.js points inside and must still be served.
    config.prepare = [](const fs::path& root) {
      write_file(root / "frontend" / "index.html", "<!doctype html>index");
      write_file(root / "frontend" / "js" / "app.js", "// app");
      fs::create_symlink("../secret.txt", root / "frontend" / "outside-link.txt");
      fs::create_directory_symlink("../frontend-private", root / "frontend" / "outside-dir");
      fs::create_symlink("js/app.js", root / "frontend" / "inside-link.js");
      write_file(root / "secret.txt", kMarker);
      write_file(root / "frontend-private" / "secret.txt", kMarker);
      write_file(root / "data" / "outside.json", decoy_record("outside"));
      write_file(root / "outside.json", decoy_record("root"));
      // Named as the ids ".." and "." would name them.
      write_file(root / "data" / "history" / "...json", decoy_record("dots"));
      write_file(root / "data" / "history" / "..json", decoy_record("dot"));
      // The only real record; both tests name it to show that permitted requests and valid export
      // ids still work.
      write_file(root / "data" / "history" / "kept.json",
                 R"({"session_id":"kept","mode":"coach","rounds":1,"score":0.5,"messages":[]})");
    };
    service = std::make_unique<TestService>(std::move(config));
  }

  // The one origin expected to be granted; a localhost origin with the same port is expected
  // refused.
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(service->port()); }
  std::size_t files_in(const fs::path& dir) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

// Every state-changing route is tried with every hostile Origin or Host: 3 routes times 11
// attempts give 33 requests, each expected 403 with no allow-origin header.
TEST(HostileInput, CrossOriginAndRebindingAttemptsChangeNothing) {
  Fixture f;
  const std::string port = std::to_string(f.service->port());
  // Counted before the attempts and compared after, so a record saved by a refused chat would
  // show.
  const std::size_t records = f.files_in(f.service->layout().history_dir);

  const struct {
    const char* name;
    Headers headers;
  } attempts[] = {
      {"another site", {{"Origin", "http://evil.example"}}},
      {"an opaque origin", {{"Origin", "null"}}},
      {"another port of the loopback", {{"Origin", "http://127.0.0.1:" + std::to_string(f.service->port() + 1)}}},
      {"a look-alike host", {{"Origin", "http://127.0.0.1.evil.example:" + port}}},
      {"another scheme", {{"Origin", "https://127.0.0.1:" + port}}},
      {"a plain-text form post", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}},
      {"rebinding, with the page's origin", {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}}},
      {"rebinding, without an origin", {{"Host", "evil.example:" + port}}},
      {"rebinding to a look-alike", {{"Host", "127.0.0.1.evil.example:" + port}}},
      {"a host without the port", {{"Host", "127.0.0.1"}}},
      {"no host at all", {{"Host", ""}}},
  };
  const struct {
    const char* target;
    std::string body;
  } routes[] = {
      {"/api/chat", R"({"session_id":"hostile","messages":[{"role":"user","content":"hi"}]})"},
      {"/api/tts", R"({"text":"你好"})"},
      {"/api/export", R"({"session_ids":["kept"],"user_name":"x"})"},
  };
  for (const auto& route : routes) {
    for (const auto& attempt : attempts) {
      SCOPED_TRACE(std::string(route.target) + ", " + attempt.name);
      Headers headers = attempt.headers;
      // An attempt that sets its own Content-Type, the text/plain form post, keeps it; the rest
      // get application/json so only origin or host can explain a refusal.
      const bool typed = std::any_of(headers.begin(), headers.end(),
                                     [](const auto& h) { return h.first == "Content-Type"; });
      if (!typed) headers.emplace_back("Content-Type", "application/json");
      const HttpResult r = http_request(f.service->port(), "POST", route.target, route.body, headers);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_FALSE(r.header("access-control-allow-origin").has_value());
    }
  }
  // Nothing behind the routes ran: no chat reached the proxy, no speech call, no new history
  // record, no export file.
  EXPECT_EQ(f.proxy.received_count(), 0u);
  EXPECT_EQ(f.speech->calls.load(), 0);
  EXPECT_EQ(f.files_in(f.service->layout().history_dir), records);
  EXPECT_EQ(f.files_in(f.service->layout().export_dir), 0u);

  // Pre-flights: refused for others, granted to the page's own origin.
  for (const std::string& origin : {std::string("http://evil.example"), std::string("null"), "http://localhost:" + port}) {
    // A pre-flight from another site, an opaque origin or localhost on the same port must fail
    // with 400 or above and grant nothing.
    const HttpResult r = http_request(f.service->port(), "OPTIONS", "/api/chat", {},
                                      {{"Origin", origin}, {"Access-Control-Request-Method", "POST"},
                                       {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_GE(r.status, 400) << origin;
    EXPECT_FALSE(r.header("access-control-allow-origin").has_value()) << origin;
  }
  const HttpResult own = http_request(f.service->port(), "OPTIONS", "/api/chat", {},
                                      {{"Origin", f.own_origin()}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("access-control-allow-origin"), f.own_origin());

  // Reading answers across origins gets no permission either.
  const HttpResult read = http_get(f.service->port(), "/api/history", {{"Origin", "http://evil.example"}});
  // A cross-origin read still gets its answer, but without an allow-origin header a browser keeps
  // it from the other page.
  EXPECT_EQ(read.status, 200);
  EXPECT_FALSE(read.header("access-control-allow-origin").has_value());

  // The same requests from the page itself still work.
  for (const auto& route : routes) {
    // Each route is posted once from the page's own origin and must succeed.
    const HttpResult r = http_post(f.service->port(), route.target, route.body, {{"Origin", f.own_origin()}});
    EXPECT_EQ(r.status, 200) << route.target << " " << r.body;
  }
  // Exactly one proxy request and one speech call, both from the posts just made, which also shows
  // the 33 refused ones reached neither.
  EXPECT_EQ(f.proxy.received_count(), 1u);
  EXPECT_EQ(f.speech->calls.load(), 1);
}

// Paths, detail ids and export ids that try to leave their folders must find nothing, while the
// same files reached the ordinary way are still served.
TEST(HostileInput, TraversalOfStaticPathsDetailIdsAndExportIds) {
  Fixture f;
  const unsigned short port = f.service->port();

  // Encoded, double-encoded, overlong, NUL, backslash and symbolic-link routes out of the front
  // end, each appended to /static/.
  const char* static_paths[] = {
      "../secret.txt", "..%2fsecret.txt", "%2e%2e/secret.txt", "%2e%2e%2fsecret.txt", "..%5csecret.txt",
      "..\\secret.txt", "....//secret.txt", "..;/secret.txt", "js/../../secret.txt",
      "js/%2e%2e/%2e%2e/secret.txt", "%252e%252e/secret.txt", "%2fsecret.txt", "/etc/passwd",
      "%2fetc%2fpasswd", "..%00/secret.txt", "%00../secret.txt", "%c0%ae%c0%ae/secret.txt",
      "./../secret.txt", "../frontend-private/secret.txt", "outside-link.txt", "outside-dir/secret.txt",
      "outside-dir/../secret.txt", "..", "../", "../data/outside.json", "../../../../../../etc/passwd",
      "js/../../frontend-private/secret.txt", "%2e%2e%5c%2e%2e%5csecret.txt",
  };
  for (const char* path : static_paths) {
    const HttpResult r = http_get(port, std::string("/static/") + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find(kMarker), std::string::npos) << path;
  }
  // Inside the folder, however the path is written, files are served.
  for (const char* path : {"js/app.js", "js/../js/app.js", "./js/app.js", "js%2fapp.js", "inside-link.js"}) {
    // js%2fapp.js decodes to js/app.js and inside-link.js is a link staying inside frontend/, so
    // all five give the app.js content.
    const HttpResult r = http_get(port, std::string("/static/") + path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "// app") << path;
  }

  // Ids that decode to '..', '.', separators, drive letters, NUL or control bytes; each is tried
  // on the detail route and then, decoded, in one export.
  const char* ids[] = {
      "..", ".", "%2e%2e", "%2E", "..%2Foutside", "..%5Coutside", "..%2F..%2Foutside", "a%2F..%2F..%2Foutside",
      "..%5C..%5Coutside", "a:b", "C:%5Cdata%5Coutside", "%00", "x%00..", "x%0Ay", "x%7Fy", "%2Fetc%2Fpasswd",
      "...", "....", "%20..", "..%20",
  };
  Json export_ids = Json::array();
  for (const char* id : ids) {
    const HttpResult r = http_get(port, std::string("/api/history/") + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body.find(kMarker), std::string::npos) << id;
    // Percent-decodes by hand so export gets the raw id: '%2F' reads hex 2F as '/', and i += 2
    // plus the loop's ++i step over all three characters; each '%' here has two hex digits after
    // it, as std::stoi needs.
    std::string decoded;
    for (std::size_t i = 0; id[i]; ++i) {
      if (id[i] == '%') {
        decoded.push_back(static_cast<char>(std::stoi(std::string(id + i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(id[i]);
      }
    }
    export_ids.push_back(decoded);
  }
  // Ids with raw separators go only into the export body.
  for (const char* decoded : {"../outside", "../../outside", "/etc/passwd", "..\\outside", "../data/outside"}) {
    export_ids.push_back(decoded);
  }
  // kept is the one valid id among the 26, so the export must hold exactly it.
  export_ids.push_back("kept");
  Json body = Json::object();
  body["session_ids"] = export_ids;
  const HttpResult r = f.service->post("/api/export", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // records equals 1: every hostile id was skipped while the export still succeeded, and the
  // written file holds no decoy text.
  EXPECT_EQ(r.json()["records"], 1);
  const std::string exported = read_file(fs::path(r.json()["path"].get<std::string>()));
  EXPECT_EQ(exported.find(kMarker), std::string::npos);
  EXPECT_EQ(parse_json(exported)["records"][0]["session_id"], "kept");
}

}  // namespace
}  // namespace zavrix
