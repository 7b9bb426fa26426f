/*
 * Runs the HTTP service through TestService on a local port and checks it from the outside. It
 * covers the fixed answers of the version, debug and index routes, the static mount, and status
 * codes for unknown routes, wrong methods and bad query values. It also covers the origin and host
 * checks, the body size limit and keep-alive. A second group calls setup_service directly with a
 * layout to check how start-up treats the data folders. Each test builds its own service, so none
 * depends on state left by another.
 */
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;

TEST(ServiceFrame, SmallRoutes) {
  TestServiceConfig config;
  config.keys.hmac_secret = std::string(64, 'c');
  config.options.cloud_function_url = "http://127.0.0.1:1/base/";
  TestService s(std::move(config));

  // The version route answers compact JSON typed application/json with no charset suffix.
  auto version = s.get("/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"version":"S1.2.0"})");
  EXPECT_EQ(version.header("content-type"), "application/json");

  auto debug = s.get("/api/debug");
  EXPECT_EQ(debug.status, 200);
  // Exactly two members; a trailing "/" is reported unchanged; no secret text.
  EXPECT_EQ(debug.body, R"({"fc_url":"http://127.0.0.1:1/base/","hmac_len":64})");
}

TEST(ServiceFrame, DebugWithoutSecretReportsZero) {
  TestService s;
  // With no secret set, hmac_len is reported as 0 rather than the member being left out.
  EXPECT_EQ(s.get("/api/debug").json()["hmac_len"], 0);
}

// Turning off the front end shows both answers of "/": a JSON status while index.html is missing,
// and the page itself once the file exists. The /static/ mount is decided once at set-up, so files
// that appear under it later stay 404.
TEST(ServiceFrame, IndexServesThePageOrAStatusAndStaticMountIsFixedAtSetUp) {
  TestServiceConfig config;
  config.with_frontend = false;
  TestService s(std::move(config));

  auto status = s.get("/");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"status":"ok","version":"S1.2.0"})");

  // The front end appears after set-up: "/" sees it at once, /static/ never.
  write_file(s.root() / "frontend" / "index.html", "<!doctype html><title>z</title>");
  write_file(s.root() / "frontend" / "js" / "app.js", "console.log(1)");
  auto page = s.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>z</title>");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.get("/static/js/app.js").status, 404);
}

TEST(ServiceFrame, StaticMountServesOnlyFilesInsideTheFrontEnd) {
  TempDir outside;
  write_file(outside / "secret.txt", "secret");
  TestServiceConfig config;
  // The files and links made here must exist before the service starts, since the static mount is
  // fixed at set-up.
  config.prepare = [&](const fs::path& root) {
    write_file(root / "frontend" / "index.html", "<p>page</p>");
    write_file(root / "frontend" / "css" / "style.css", "body{}");
    write_file(root / "frontend" / "js" / "app.js", "export {}");
    write_file(root / "frontend" / "icons" / "icon-16.png", "\x89PNG");
    write_file(root / "frontend" / "fonts" / "Inter-Variable.woff2", "wOF2");
    write_file(root / "frontend" / "名字 空格.txt", "中文");
    write_file(root / "backend" / "secret.txt", "secret");
    // Of the three links, the file link and folder link point outside the front end and must be
    // refused, while inside.css stays within it and is served.
    fs::create_symlink(outside / "secret.txt", root / "frontend" / "link.txt");
    fs::create_directory_symlink(outside.path(), root / "frontend" / "linkdir");
    fs::create_symlink(root / "frontend" / "css" / "style.css", root / "frontend" / "inside.css");
  };
  TestService s(std::move(config));

  const struct {
    const char* path;
    const char* type;
  } served[] = {
      {"/static/css/style.css", "text/css; charset=utf-8"},
      {"/static/js/app.js", "text/javascript; charset=utf-8"},
      {"/static/icons/icon-16.png", "image/png"},
      {"/static/fonts/Inter-Variable.woff2", "font/woff2"},
      {"/static/index.html", "text/html; charset=utf-8"},
      {"/static/%E5%90%8D%E5%AD%97%20%E7%A9%BA%E6%A0%BC.txt", "text/plain; charset=utf-8"},
      {"/static/inside.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : served) {
    auto r = s.get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
  }
  EXPECT_EQ(s.get("/static/css/style.css").body, "body{}");

  // These cover the bare mount and folders, a missing file, and dot-dot segments in plain and
  // percent-encoded forms. They also cover encoded slashes, an absolute path, both outward links
  // and an encoded NUL byte. Each must give 404 and carry none of the outside file's text.
  const char* refused[] = {
      "/static/",
      "/static/css",
      "/static/css/",
      "/static/missing.js",
      "/static/../backend/secret.txt",
      "/static/%2e%2e/backend/secret.txt",
      "/static/css/%2E%2E/%2E%2E/backend/secret.txt",
      "/static/..%2fbackend%2fsecret.txt",
      "/static//etc/passwd",
      "/static/%2Fetc%2Fpasswd",
      "/static/link.txt",
      "/static/linkdir/secret.txt",
      "/static/a%00b",
  };
  for (const char* path : refused) {
    auto r = s.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

TEST(ServiceFrame, NotFoundMethodNotAllowedAndUnprocessable) {
  TestService s;
  // "/api" alone is unknown; routes match whole paths, not prefixes.
  EXPECT_EQ(s.get("/nothing/here").status, 404);
  EXPECT_EQ(s.get("/api").status, 404);
  auto r405 = s.post("/api/version", Json::object());
  // A known path with the wrong method gets 405 and an Allow header of GET, and DELETE on the
  // history route is refused the same way.
  EXPECT_EQ(r405.status, 405);
  EXPECT_EQ(r405.header("allow"), "GET");
  EXPECT_EQ(http_request(s.port(), "DELETE", "/api/history").status, 405);
  // limit must be a plain decimal integer. Fractions, exponents, hex, an empty value and a doubled
  // sign all give 422 instead of being read leniently.
  for (const char* bad : {"abc", "1.5", "", "1e3", "0x10", "--1"}) {
    EXPECT_EQ(s.get(std::string("/api/history?limit=") + bad).status, 422) << bad;
  }
}

TEST(ServiceFrame, CrossOriginRuleAllowsOnlyTheOwnOrigin) {
  TestService s;
  // Only the exact origin of the listening address counts as the service's own. localhost on the
  // same port, the literal "null" and a longer host that starts with the own origin are all
  // foreign.
  const std::string own = "http://127.0.0.1:" + std::to_string(s.port());
  const std::string localhost = "http://localhost:" + std::to_string(s.port());

  auto mine = s.get("/api/version", {{"Origin", own}});
  EXPECT_EQ(mine.header("access-control-allow-origin"), own);
  EXPECT_EQ(mine.header("access-control-allow-credentials"), "true");

  for (const std::string& other : {localhost, std::string("https://evil.example"),
                                   std::string("null"), own + ".evil.example"}) {
    auto r = s.get("/api/version", {{"Origin", other}});
    EXPECT_EQ(r.status, 200);
    // Foreign GETs still get their 200 answer but carry no allow-origin or allow-credentials
    // header, so a browser withholds the body from the calling page.
    EXPECT_FALSE(r.header("access-control-allow-origin")) << other;
    EXPECT_FALSE(r.header("access-control-allow-credentials")) << other;
  }

  const Headers preflight = {{"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "content-type,x-custom"}};
  Headers own_preflight = preflight;
  own_preflight.emplace_back("Origin", own);
  // A pre-flight from the own origin gets 200, echoes the requested headers back as sent, and
  // lists POST among the allowed methods. From a foreign origin the same pre-flight gets 400 with
  // no allow-origin header.
  auto ok = http_request(s.port(), "OPTIONS", "/api/chat", {}, own_preflight);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("access-control-allow-origin"), own);
  EXPECT_EQ(ok.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(ok.header("access-control-allow-headers"), "content-type,x-custom");
  EXPECT_NE(ok.header("access-control-allow-methods").value_or("").find("POST"), std::string::npos);

  for (const std::string& other : {localhost, std::string("https://evil.example")}) {
    Headers h = preflight;
    h.emplace_back("Origin", other);
    auto refused = http_request(s.port(), "OPTIONS", "/api/chat", {}, h);
    EXPECT_EQ(refused.status, 400) << other;
    EXPECT_FALSE(refused.header("access-control-allow-origin"));
  }
}

TEST(ServiceFrame, ForeignHostsAndForeignPostsAreRefused) {
  TestService s;
  const std::string port = std::to_string(s.port());
  EXPECT_EQ(s.get("/api/version", {{"Host", "localhost:" + port}}).status, 200);
  for (const std::string& host : {std::string("evil.example"), "evil.example:" + port,
                                  "127.0.0.1:" + port + "0", std::string("127.0.0.1"),
                                  std::string("")}) {
    auto r = s.get("/api/version", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
  }
  // A simple cross-origin POST (text/plain, no pre-flight) never reaches the handler.
  Headers text_plain = {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}};
  // A text/plain POST needs no pre-flight in a browser, so the origin is checked on the request
  // itself. The localhost origin passes and reaches routing, which answers 405, while "null" is
  // stopped with 403 first.
  EXPECT_EQ(http_request(s.port(), "POST", "/api/export", "{}", text_plain).status, 403);
  EXPECT_EQ(s.post("/api/version", Json::object(), {{"Origin", "http://localhost:" + port}}).status,
            405);
  EXPECT_EQ(s.post("/api/version", Json::object(), {{"Origin", "null"}}).status, 403);
}

TEST(ServiceFrame, OversizedBodyIsRefusedAndTheServiceStaysUp) {
  TestService s;
  // A 33 MiB string body gets 413. The raw request then only declares 999999999 bytes and sends no
  // body, so that 413 comes from the header alone. The last version request shows the service
  // keeps answering after both refusals.
  const std::string huge = "\"" + std::string(33u << 20, 'a') + "\"";
  auto r = http_post(s.port(), "/api/chat", huge);
  EXPECT_EQ(r.status, 413);
  // A declared length above the limit is refused before the body is read.
  auto raw = raw_exchange(s.port(), "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(s.port()) +
                                        "\r\nContent-Length: 999999999\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw;
  EXPECT_EQ(s.get("/api/version").status, 200);
}

TEST(ServiceFrame, KeepAliveConnectionEndsCleanly) {
  TestService s;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  // Two requests are sent back to back on one connection. Finding the version text twice shows
  // both were answered before the connection closed.
  const std::string two = "GET /api/version HTTP/1.1\r\n" + host + "\r\n" +
                          "GET /api/version HTTP/1.1\r\n" + host + "\r\n";
  const std::string out = raw_exchange(s.port(), two);
  size_t first = out.find("S1.2.0");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("S1.2.0", first + 1), std::string::npos);
}

}  // namespace
}  // namespace zavrix

namespace zavrix {
namespace {

TEST(ServiceSetUp, AFileStandingAtHistoryDirFailsTheStart) {
  testing::TempDir root;
  const Layout layout = source_layout(root.path());
  std::filesystem::create_directories(layout.data_dir);
  testing::write_file(layout.history_dir, "in the way");
  try {
    // With a plain file at the history path, setup_service throws a runtime_error whose message
    // holds the full history path, so start-up stops there.
    setup_service(Keys{}, layout);
    FAIL() << "set-up must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(layout.history_dir.string()), std::string::npos);
  }
}

TEST(ServiceSetUp, ExistingDirectoriesAndTheirRecordsAreKept) {
  testing::TempDir root;
  const Layout layout = source_layout(root.path());
  // write_file makes the missing parent folders, so both data folders already hold records before
  // set-up. setup_service must accept them and leave those files as they were.
  testing::write_file(layout.history_dir / "old.json", "{\"rounds\": 3}");
  testing::write_file(layout.export_dir / "old_export.json", "{}");
  auto service = setup_service(Keys{}, layout);
  EXPECT_EQ(testing::read_file(layout.history_dir / "old.json"), "{\"rounds\": 3}");
  EXPECT_TRUE(std::filesystem::exists(layout.export_dir / "old_export.json"));
}

}  // namespace
}  // namespace zavrix
