// The record routes through HTTP: listing, detail and export.
#include "tests/records/scripted_clock.h"
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;

// This lists every entry name in a folder, so tests can check which files a request did or did not
// create.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Among these entries, only a.json and a-b.json appear in the listing. The temporary leftover, the
// text file, the folder and the upper-case name are all passed over. On platforms that heed case,
// the upper-case name is skipped even though its content could not be read.
TEST(History, ListingSummariesInNameOrder) {
  TestService s;
  const fs::path h = s.layout().history_dir;
  write_file(h / "a.json",
             R"({"user":"u","session_id":"other","mode":"parent","parent_type":"t",)"
             R"("difficulty":"d","messages":[1],"rounds":2,"score":0.8999999999999999,)"
             R"("time":"T","feedback":"f"})");
  write_file(h / "a-b.json", "{}");
  write_file(h / ".a.json.0123abcd.tmp", "{partial");  // a crash's leftover temporary file
  write_file(h / "notes.txt", "x");
  fs::create_directory(h / "z.json");  // folders are not records
#ifndef _WIN32
  write_file(h / "Z.JSON", "damaged");  // case is heeded: not a record name here
#endif

  auto all = s.get("/api/history");
  EXPECT_EQ(all.status, 200);
  // Summaries carry only seven members, and session_id comes from the file's content ("other"),
  // not from its name. Missing members become null, 0 or "". a.json is listed before a-b.json, as
  // in the platform listing order.
  EXPECT_EQ(all.body,
            R"({"sessions":[)"
            R"({"session_id":"other","mode":"parent","parent_type":"t","difficulty":"d",)"
            R"("rounds":2,"score":0.8999999999999999,"time":"T"},)"
            R"({"session_id":null,"mode":null,"parent_type":null,"difficulty":null,)"
            R"("rounds":0,"score":0,"time":""}]})");

  // The limit caps how many records are listed. Zero and negative limits give an empty list, not
  // an error.
  EXPECT_EQ(s.get("/api/history?limit=1").json()["sessions"].size(), 1u);
  for (const char* limit : {"0", "-5"}) {
    auto none = s.get(std::string("/api/history?limit=") + limit);
    EXPECT_EQ(none.status, 200) << limit;
    EXPECT_EQ(none.body, R"({"sessions":[]})") << limit;
  }
}

// In the reversed order, c.json comes before b.json. So with a limit of 1, the damaged b.json is
// never opened and the listing succeeds. A limit of 2 reaches it, and the whole request fails.
TEST(History, FilesPastTheLimitAreNeverOpened) {
  TestService s;
  const fs::path h = s.layout().history_dir;
  write_file(h / "c.json", R"({"session_id":"c"})");
  const std::string damaged[] = {"{", "[]", "\xEF\xBB\xBF{}", "{\"a\":\"\xC3\x28\"}", ""};
  for (const std::string& content : damaged) {
    write_file(h / "b.json", content);
    EXPECT_EQ(s.get("/api/history?limit=1").json()["sessions"].size(), 1u);
    auto failed = s.get("/api/history?limit=2");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.find("sessions"), std::string::npos);  // no partial list
  }

  // Twenty names sort before c and b: the default limit stops there.
  for (int i = 0; i < 20; ++i) {
    // Names s10 to s29 sort after "c" going up, so they are listed before c.json and b.json.
    write_file(h / ("s" + std::to_string(10 + i) + ".json"), "{}");
  }
  // The default limit of 20 takes exactly these. A limit of 21 reaches c.json, and a limit of 22
  // reaches the damaged b.json, which is still the last damaged content written.
  EXPECT_EQ(s.get("/api/history").json()["sessions"].size(), 20u);
  auto with_c = s.get("/api/history?limit=21").json()["sessions"];
  ASSERT_EQ(with_c.size(), 21u);
  EXPECT_EQ(with_c[20]["session_id"], "c");
  EXPECT_EQ(s.get("/api/history?limit=22").status, 500);
}

TEST(History, DetailAnswersTheRecordOrNotFound) {
  TestService s;
  const fs::path h = s.layout().history_dir;
  const std::string text = "{\n  \"session_id\": \"r1\",\n  \"score\": 0.8999999999999999,\n"
                           "  \"messages\": [\n    {\n      \"content\": \"您好\\u0001\"\n    }\n  ]\n}";
  write_file(h / "r1.json", text);
  auto found = s.get("/api/history/r1");
  EXPECT_EQ(found.status, 200);
  // The answer is the stored record parsed and written again in compact form, not the raw file
  // text.
  EXPECT_EQ(found.body, to_compact_text(parse_json(text)));

  // These files exist, but their ids fail the rule: the rule decides.
  for (const char* name : {"...json", "a:b.json", "\x01.json", "a\\b.json"}) {
    write_file(h / name, "{}");
  }
  const std::string too_long = "/api/history/" + std::string(300, 'x');
  for (const char* target :
       {"/api/history/..", "/api/history/%2E%2E", "/api/history/a:b", "/api/history/%01",
        "/api/history/a%5Cb", "/api/history/missing", too_long.c_str()}) {
    // Percent escapes are decoded before the id rule is checked, so %2E%2E is "..", which is
    // refused the same way.
    auto missing = s.get(target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, R"({"detail":"未找到"})") << target;
  }
  // A decoded "/" makes two segments, which no route takes.
  EXPECT_EQ(s.get("/api/history/a%2Fb").status, 404);

  write_file(h / "bad.json", "{\"rounds\":");
  // A record that exists but cannot be parsed gives 500, not 404.
  EXPECT_EQ(s.get("/api/history/bad").status, 500);
}

// The service gets the scripted clock, so export times and file names can be set. c1 stores a
// different session_id, e.json is empty, and the name a:b fails the id rule.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServiceConfig config;
    config.options.clock = clock;
    service = std::make_unique<TestService>(std::move(config));
    const fs::path h = history();
    write_file(h / "p1.json",
               R"({"session_id":"p1","user":"张三","mode":"parent","parent_type":"焦虑型",)"
               R"("difficulty":"高级","rounds":3,"score":0.8999999999999999,)"
               R"("time":"2024-05-06T09:00:00","feedback":"很好","extra":1})");
    write_file(h / "c1.json",
               R"({"session_id":"another","mode":"coach","parent_type":"怀疑型",)"
               R"("difficulty":"初级","messages":[{"role":"user","content":"讲讲\n话术"}],)"
               R"("rounds":20,"score":10})");
    write_file(h / "e.json", "{}");
    write_file(h / "a:b.json", R"({"mode":"x"})");
  }

  fs::path history() const { return service->layout().history_dir; }
  fs::path export_dir() const { return service->layout().export_dir; }
  HttpResult post(const Json& body) const { return service->post("/api/export", body); }
  HttpResult post_text(const std::string& body) const {
    return http_post(service->port(), "/api/export", body);
  }

  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  std::unique_ptr<TestService> service;
};

TEST_F(Export, WritesListedRecordsInOrderWithDefaults) {
  clock->then(at(10, 0, 0, 500000));  // export_time, before any record is read
  clock->then(at(10, 0, 1));          // the file name, a later second
  // Ids that fail the rule and ids with no record are skipped without error. The request order is
  // kept, and the duplicate c1 is exported twice, which gives four records.
  auto res = post({{"session_ids", {"c1", "..", "missing", "p1", "e", "c1", "a:b", std::string(300, 'x')}}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The file name comes from the second clock reading at whole-second precision. The first
  // reading, with its microseconds, becomes export_time.
  const std::string filename = "zavrix_export_20240506_100001.json";
  const Json expected_answer = {{"status", "ok"},
                                {"path", (export_dir() / filename).string()},
                                {"filename", filename},
                                {"records", 4}};
  EXPECT_EQ(res.body, to_compact_text(expected_answer));
  EXPECT_EQ(names_in(export_dir()), std::set<std::string>{filename});

  const std::string c1 =
      "    {\n"
      "      \"type\": \"roleplay\",\n"
      "      \"session_id\": \"c1\",\n"
      "      \"mode\": \"coach\",\n"
      "      \"parent_type\": \"怀疑型\",\n"
      "      \"difficulty\": \"初级\",\n"
      "      \"rounds\": 20,\n"
      "      \"score\": 10,\n"
      "      \"messages\": [\n"
      "        {\n"
      "          \"role\": \"user\",\n"
      "          \"content\": \"讲讲\\n话术\"\n"
      "        }\n"
      "      ],\n"
      "      \"feedback\": \"\",\n"
      "      \"time\": \"\"\n"
      "    }";
  // Each exported record has a fixed member set and order, and its session_id is the requested id.
  // Stored extras such as user and extra are dropped. Defaults fill the gaps: messages [],
  // feedback and time "", rounds and score 0, and the other members null. With no user_name given,
  // the user is 未知学员.
  EXPECT_EQ(read_file(export_dir() / filename),
            "{\n"
            "  \"zavrix_version\": \"S1.2.0\",\n"
            "  \"export_time\": \"2024-05-06T10:00:00.500000\",\n"
            "  \"user\": \"未知学员\",\n"
            "  \"records\": [\n" +
                c1 +
                ",\n"
                "    {\n"
                "      \"type\": \"roleplay\",\n"
                "      \"session_id\": \"p1\",\n"
                "      \"mode\": \"parent\",\n"
                "      \"parent_type\": \"焦虑型\",\n"
                "      \"difficulty\": \"高级\",\n"
                "      \"rounds\": 3,\n"
                "      \"score\": 0.8999999999999999,\n"
                "      \"messages\": [],\n"
                "      \"feedback\": \"很好\",\n"
                "      \"time\": \"2024-05-06T09:00:00\"\n"
                "    },\n"
                "    {\n"
                "      \"type\": \"roleplay\",\n"
                "      \"session_id\": \"e\",\n"
                "      \"mode\": null,\n"
                "      \"parent_type\": null,\n"
                "      \"difficulty\": null,\n"
                "      \"rounds\": 0,\n"
                "      \"score\": 0,\n"
                "      \"messages\": [],\n"
                "      \"feedback\": \"\",\n"
                "      \"time\": \"\"\n"
                "    },\n" +
                c1 +
                "\n"
                "  ]\n"
                "}");
}

// Defaults replace only members that are absent. An empty user_name is kept as "". A null or empty
// export_path falls back to the default export folder, as the path check shows. A user_name of
// another type is copied unchanged.
TEST_F(Export, DefaultsApplyOnlyToAbsentMembers) {
  const struct {
    const char* name;
    Json body;
    Json user;
  } cases[] = {
      {"nothing given", Json::object(), "未知学员"},
      {"empty name, null folder", {{"user_name", ""}, {"export_path", nullptr}}, ""},
      {"empty folder", {{"user_name", "李四"}, {"export_path", ""}}, "李四"},
      {"name of another type is copied", {{"user_name", 42}, {"session_ids", Json::array()}}, 42},
  };
  int second = 0;
  for (const auto& c : cases) {
    // Both readings use the same second, and the post-increment moves the next case one second
    // later. So each case writes its own file, and the count at the end equals the number of
    // cases.
    clock->then(at(12, 0, second));
    clock->then(at(12, 0, second++));
    auto res = post(c.body);
    ASSERT_EQ(res.status, 200) << c.name << res.body;
    const Json answer = res.json();
    EXPECT_EQ(answer["records"], 0) << c.name;
    const fs::path written = export_dir() / answer["filename"].get<std::string>();
    EXPECT_EQ(answer["path"], written.string()) << c.name;
    const Json file = parse_json(read_file(written));
    EXPECT_EQ(file["user"], c.user) << c.name;
    EXPECT_EQ(file["records"], Json::array()) << c.name;
  }
  EXPECT_EQ(names_in(export_dir()).size(), std::size(cases));
}

// Missing folders down the given path are created, and nothing is written to the default export
// folder.
TEST_F(Export, CreatesMissingFoldersAndResolvesRelativePaths) {
  TempDir outside;
  const fs::path deep = outside / "一" / "b" / "c";
  clock->then(at(14, 0, 0));
  auto res = post({{"session_ids", {"p1"}}, {"export_path", deep.string()}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string filename = "zavrix_export_20240506_140000.json";
  EXPECT_EQ(res.json()["path"], (deep / filename).string());
  EXPECT_EQ(parse_json(read_file(deep / filename))["records"].size(), 1u);
  EXPECT_TRUE(names_in(export_dir()).empty());

  // Relative to the service's working directory.
  const fs::path previous = fs::current_path();
  fs::current_path(outside.path());
  auto relative = post({{"export_path", "rel/dir"}});
  // The working directory is restored right after the request, before any assertion can end the
  // test while it still points elsewhere.
  fs::current_path(previous);
  ASSERT_EQ(relative.status, 200) << relative.body;
  // A relative export path is returned as given, not made absolute.
  EXPECT_EQ(relative.json()["path"], "rel/dir/" + filename);
  EXPECT_TRUE(fs::is_regular_file(outside / "rel" / "dir" / filename));
}

TEST_F(Export, FolderThatCannotBeMadeIs400AndWritesNothing) {
  TempDir outside;
  write_file(outside / "plain", "a file");
  // Neither the plain file nor a folder beneath it can be made into a folder. Each gives 400 with
  // a detail that starts with the fixed prefix and goes on past it.
  for (const fs::path& folder : {outside / "plain", outside / "plain" / "sub"}) {
    auto res = post({{"session_ids", {"p1"}}, {"export_path", folder.string()}});
    EXPECT_EQ(res.status, 400) << folder;
    const std::string detail = res.json()["detail"].get<std::string>();
    EXPECT_EQ(detail.rfind("路径无效: ", 0), 0u) << detail;
    EXPECT_GT(detail.size(), std::string("路径无效: ").size()) << detail;
  }
  EXPECT_EQ(read_file(outside / "plain"), "a file");
  EXPECT_EQ(names_in(outside.path()), std::set<std::string>{"plain"});
  EXPECT_TRUE(names_in(export_dir()).empty());
}

TEST_F(Export, TwoExportsInOneSecondLeaveOneFileWithTheSecondContent) {
  // All four readings fall in the same second, so both exports get the same file name and the
  // second one overwrites the first.
  for (int i = 0; i < 4; ++i) clock->then(at(13, 0, 0, 1000 * i));
  auto first = post({{"session_ids", {"p1"}}, {"user_name", "甲"}});
  auto second = post({{"session_ids", {"c1", "c1"}}, {"user_name", "乙"}});
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(first.json()["path"], second.json()["path"]);
  EXPECT_EQ(second.json()["records"], 2);
  EXPECT_EQ(names_in(export_dir()), std::set<std::string>{"zavrix_export_20240506_130000.json"});
  const Json file = parse_json(read_file(export_dir() / "zavrix_export_20240506_130000.json"));
  EXPECT_EQ(file["user"], "乙");
  EXPECT_EQ(file["records"].size(), 2u);
  // The duplicated c1 yields two identical records.
  EXPECT_EQ(file["records"][0], file["records"][1]);
}

TEST_F(Export, RefusedRequestsWriteNothing) {
  const struct {
    const char* name;
    Json body;
    const char* detail;
  } refused[] = {
      {"id not text", {{"session_ids", {"p1", 1}}}, "session_ids 中的每个会话 ID 都必须是文本"},
      {"id null", {{"session_ids", {nullptr}}}, "session_ids 中的每个会话 ID 都必须是文本"},
      {"ids as text", {{"session_ids", "p1"}}, "session_ids 必须是会话 ID 的数组"},
      {"ids null", {{"session_ids", nullptr}}, "session_ids 必须是会话 ID 的数组"},
      {"ids object", {{"session_ids", {{"a", "p1"}}}}, "session_ids 必须是会话 ID 的数组"},
      {"path number", {{"export_path", 5}}, "export_path 必须是文本或 null"},
      {"path array", {{"export_path", {"a"}}}, "export_path 必须是文本或 null"},
  };
  // Each malformed member is refused with 400 and its own exact detail text.
  for (const auto& c : refused) {
    auto res = post(c.body);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.json(), Json({{"detail", c.detail}})) << c.name;
  }
  // Bodies that are no JSON object: the generic 500.
  for (const char* body : {"[1]", "\"x\"", "not json", ""}) {
    EXPECT_EQ(post_text(body).status, 500) << body;
  }
  // A damaged record fails before the folder is made.
  write_file(history() / "bad.json", "{");
  TempDir outside;
  // Records are read before the export folder is made. So the damaged record fails the request
  // before the new folder exists, and no export file is written.
  auto damaged = post({{"session_ids", {"p1", "bad"}}, {"export_path", (outside / "new").string()}});
  EXPECT_EQ(damaged.status, 500);
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(names_in(export_dir()).empty());
}

}  // namespace
}  // namespace zavrix
