// The record store called directly: round scores, saves and their failures,
// the file form, the listing order and the whole-file writes.
#include "backend/record_store.h"
#include "tests/records/scripted_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;

// Each helper builds one chat message object with a role and a text content; the tests nest these
// into conversations and replies.
Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
// A conversation of one user message. (Braces around a single Json would copy
// it, not wrap it in an array.)
Json said(const std::string& text) { return Json::array({user(text)}); }

// This is a result of the shape the save reads its reply from: a choices array whose first element
// holds the assistant message. The failure cases below remove parts of this shape one at a time.
Json reply(const std::string& text) {
  return {{"id", "r"}, {"choices", {{{"message", assistant(text)}, {"index", 0}}}}};
}

// `text` padded with "好" (three UTF-8 bytes, one code point) to `length` code points.
std::string padded(std::string text, std::size_t length) {
  // This counts code points by counting every byte that is not a UTF-8 continuation byte (top bits
  // 10). Because of the post-increment, padding stops once the count reaches `length`. For
  // example, a 6-code-point text padded to 50 gains 44 characters.
  std::size_t points = 0;
  for (unsigned char c : text) points += (c & 0xC0) != 0x80;
  while (points++ < length) text += "好";
  return text;
}

// The score counts how many distinct keywords from this list appear in the last user message.
const char* const kKeywords[] = {"为什么", "您觉得", "之前", "有没有", "如果", "万一"};

// Row k is the number of distinct keywords, and the column says whether the text is longer than 50
// code points. The values rise by 0.1 per keyword from 0.3, plus 0.2 for length. Each value is the
// shortest text that reads back as the same double, so binary rounding shows as 0.7999999999999999
// where exact arithmetic gives 0.8.
TEST(RoundScore, TheFourteenValuesInShortestForm) {
  const char* const expected[7][2] = {
      {"0.3", "0.5"},
      {"0.4", "0.6"},
      {"0.5", "0.7"},
      {"0.6", "0.7999999999999999"},
      {"0.7", "0.8999999999999999"},
      {"0.7999999999999999", "0.9999999999999999"},
      {"0.8999999999999999", "1.0999999999999999"},
  };
  for (int k = 0; k <= 6; ++k) {
    // The last k keywords, in reverse and each twice: neither their order in
    // the text nor repetition changes the score.
    std::string text;
    // This builds the text from the last k keywords. For k=2 it is 万一，万一如果，如果: two distinct
    // keywords, each appearing twice, in reverse list order.
    for (int i = 5; i > 5 - k; --i) text += std::string(kKeywords[i]) + "，" + kKeywords[i];
    for (int bonus = 0; bonus <= 1; ++bonus) {
      // The 50-code-point column shows that the length bonus needs strictly more than 50 code
      // points.
      const Json messages = said(padded(text, bonus ? 51 : 50));
      EXPECT_EQ(double_text(estimate_round_score(messages, "parent")), expected[k][bonus])
          << "k=" << k << " bonus=" << bonus;
    }
  }
}

// Any mode other than exactly "parent" scores a flat 0.5 without reading the messages. This covers
// a differently cased "Parent", null, and a coach conversation that holds no valid message at all.
// In parent mode the walk goes back from the end to the last user message, passing over other
// roles. Nothing before that message is read, and a conversation with no user message scores the
// base 0.3.
TEST(RoundScore, ModeAndConversationShapes) {
  const struct {
    const char* name;
    Json messages;
    Json mode;
    const char* expected;
  } cases[] = {
      {"coach", said("为什么如果万一"), "coach", "0.5"},
      {"other text", said("为什么"), "Parent", "0.5"},
      {"null mode", said("为什么"), nullptr, "0.5"},
      {"coach looks at nothing", {42, {{"content", 1}}}, "coach", "0.5"},
      {"empty conversation", Json::array(), "parent", "0.3"},
      {"no user message",
       {assistant("为什么"), {{"role", "system"}, {"content", "如果"}}},
       "parent",
       "0.3"},
      {"assistant after the last user", {user("为什么"), assistant("如果万一之前")}, "parent", "0.4"},
      {"only the last user counts", {user("为什么如果"), assistant("x"), user("好")}, "parent", "0.3"},
      {"non-text role passed over", {user("之前"), {{"role", 5}, {"content", 7}}}, "parent", "0.4"},
      {"bad message before the last user is never met", {42, user("x")}, "parent", "0.3"},
      {"exactly 50 code points", said(padded("如果如果万一", 50)), "parent", "0.5"},
      {"51 code points", said(padded("如果如果万一", 51)), "parent", "0.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_text(estimate_round_score(c.messages, c.mode)), c.expected) << c.name;
  }
}

// In parent mode, a message met on the backward walk that is not an object or lacks a role makes
// the score throw. So does a last user message whose content is not a string, and so do messages
// that are not an array. The bad elements sit last, so the walk meets them first.
TEST(RoundScore, ParentModeFailsOnMessagesItCannotRead) {
  const struct {
    const char* name;
    Json messages;
  } cases[] = {
      {"message not an object", {user("a"), "text"}},
      {"message without role", {user("a"), {{"content", "x"}}}},
      {"content missing", {{{"role", "user"}}}},
      {"content null", {{{"role", "user"}, {"content", nullptr}}}},
      {"content integer", {{{"role", "user"}, {"content", 5}}}},
      {"content double", {{{"role", "user"}, {"content", 1.5}}}},
      {"content array", {{{"role", "user"}, {"content", {"为什么"}}}}},
      {"content object", {{{"role", "user"}, {"content", {{"text", "为什么"}}}}}},
      {"content boolean", {{{"role", "user"}, {"content", true}}}},
      {"messages not an array", "为什么"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(estimate_round_score(c.messages, "parent"), std::exception) << c.name;
  }
}

// Valid ids are non-empty and are not "." or "..". They contain no slash, backslash, colon or
// control character (below 0x20, or 0x7F). Other dots, spaces, non-ASCII text and a ".json" ending
// are all allowed.
TEST(SessionId, Rule) {
  for (const char* good : {"a", "abc-123", "...", ".x", "会话", "a b", "a.json"}) {
    EXPECT_TRUE(is_valid_session_id(good)) << good;
  }
  for (std::string bad : {"", ".", "..", "a/b", "a\\b", "a:b", "a\x1f", "\x7f", "tab\there"}) {
    EXPECT_FALSE(is_valid_session_id(bad)) << bad;
  }
  // The explicit length keeps the NUL byte, at which a C string literal would end.
  EXPECT_FALSE(is_valid_session_id(std::string("a\0b", 3)));
}

// Members are initialised in declaration order, so the temporary folder and the scripted clock
// exist before the store is built from them.
class SaveHistory : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
  RecordStore store{dir.path(), clock};

  // This reads the raw bytes, so tests can compare the exact text form and not just the parsed
  // value.
  std::string text_of(const std::string& id) const { return read_file(store.record_path(id)); }
  Json record(const std::string& id) const { return parse_json(text_of(id)); }

  // This lists every entry in the folder, including temporary files, so tests can show that
  // nothing was left behind.
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// The expected text uses a two-space indent and a fixed member order for the record. Each message
// keeps its own member order ("content" before "role"). Non-ASCII text is written raw while U+0001
// is escaped. Empty containers stay on one line. The reply's assistant message is appended after
// the input messages. The score is 0.4 because the user text holds one keyword (之前). The time
// carries microseconds here because the fraction is non-zero.
TEST_F(SaveHistory, NewRecordFileIsByteForByteTheTextForm) {
  clock->then(at(10, 0, 0));              // the new record's time
  clock->then(at(10, 0, 1, 250000));      // the save's time
  const Json messages = parse_json(
      R"([{"content":"您好\n\t\u0001\"\\ 之前","role":"user",)"
      R"("extra":{"nested":[1,true,null,2.5],"empty":{},"list":[]}}])");
  store.save_history("s1", "parent", "怀疑型", "初级", messages, reply("好的，请讲。"), "张三");

  EXPECT_EQ(text_of("s1"),
            "{\n"
            "  \"session_id\": \"s1\",\n"
            "  \"user\": \"张三\",\n"
            "  \"mode\": \"parent\",\n"
            "  \"parent_type\": \"怀疑型\",\n"
            "  \"difficulty\": \"初级\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"content\": \"您好\\n\\t\\u0001\\\"\\\\ 之前\",\n"
            "      \"role\": \"user\",\n"
            "      \"extra\": {\n"
            "        \"nested\": [\n"
            "          1,\n"
            "          true,\n"
            "          null,\n"
            "          2.5\n"
            "        ],\n"
            "        \"empty\": {},\n"
            "        \"list\": []\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"好的，请讲。\"\n"
            "    }\n"
            "  ],\n"
            "  \"rounds\": 1,\n"
            "  \"score\": 0.4,\n"
            "  \"time\": \"2024-05-06T10:00:01.250000\"\n"
            "}");
  // The record file is named from the id plus ".json", and it is the only entry in the folder.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"s1.json"});
}

// "好的" holds no keyword and is short, so each round scores 0.3. Three rounds add up to
// 0.8999999999999999 in double arithmetic, and that is written as is.
TEST_F(SaveHistory, ThreeParentRoundsOfPointThreeCarryTheRounding) {
  for (int i = 0; i < 3; ++i) {
    store.save_history("p", "parent", "怀疑型", "初级", said("好的"), reply("嗯"));
  }
  const std::string text = text_of("p");
  EXPECT_NE(text.find("\"rounds\": 3,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"score\": 0.8999999999999999,\n"), std::string::npos) << text;
}

// Coach rounds add 0.5 each, and multiples of 0.5 are exact in binary. Below ten, the score stays
// a float and is written with a fraction ("1.0", "9.5"). At round 20 it reaches exactly 10 and is
// written as the integer 10. Rounds 21 and 22 stay at 10 instead of rising to 10.5 and 11.
TEST_F(SaveHistory, CoachSessionReachesTheIntegerTenAtRoundTwentyAndStays) {
  for (int round = 1; round <= 22; ++round) {
    store.save_history("c", "coach", "怀疑型", "初级", said("为什么如果"), reply("好"));
    const std::string text = text_of("c");
    const Json score = parse_json(text)["score"];
    if (round == 2) {
      EXPECT_NE(text.find("\"score\": 1.0,\n"), std::string::npos) << text;
    }
    if (round == 19) {
      EXPECT_NE(text.find("\"score\": 9.5,\n"), std::string::npos) << text;
    }
    if (round >= 20) {
      EXPECT_NE(text.find("\"score\": 10,\n"), std::string::npos) << "round " << round;
      EXPECT_TRUE(score.is_number_integer()) << "round " << round;
    } else {
      EXPECT_TRUE(score.is_number_float()) << "round " << round;
    }
    EXPECT_EQ(parse_json(text)["rounds"], round);
  }
}

// On the second turn the record keeps its first id, user, mode, parent type and difficulty. The
// new turn is still scored by the mode passed in: parent, with one keyword (您觉得), gives 0.4, which
// adds to the earlier 0.5.
TEST_F(SaveHistory, LaterTurnKeepsTheFirstTurnsIdentityButScoresByItsOwnMode) {
  store.save_history("s", "coach", "怀疑型", "初级", said("第一轮"), reply("一"), "张三");
  const Json second_turn = {user("第一轮"), assistant("一"), user("您觉得呢")};
  store.save_history("s", "parent", "焦虑型", "高级", second_turn, reply("二"), "李四");

  const Json r = record("s");
  EXPECT_EQ(r["session_id"], "s");
  EXPECT_EQ(r["user"], "张三");
  EXPECT_EQ(r["mode"], "coach");
  EXPECT_EQ(r["parent_type"], "怀疑型");
  EXPECT_EQ(r["difficulty"], "初级");
  EXPECT_EQ(r["rounds"], 2);
  EXPECT_EQ(double_text(r["score"].get<double>()), "0.9");  // 0.5 coach + 0.4 parent
  Json expected_messages = second_turn;
  expected_messages.push_back(assistant("二"));
  EXPECT_EQ(r["messages"], expected_messages);  // replaced, not merged
}

// The existing record's member order is kept. Rounds and score are updated in place, and the
// missing "messages" and "time" are appended at the end. The score is 0.6 plus coach 0.5, giving
// 1.1. A time with no fraction of a second is written without one.
TEST_F(SaveHistory, ExtraMembersStayInPlaceAndMissingOnesAreAppended) {
  write_file(store.record_path("f"),
             R"({"session_id":"f","feedback":"讲得不错","user":"王五","mode":"parent",)"
             R"("parent_type":"x","difficulty":"y","rounds":2,"score":0.6,"extra":[1]})");
  clock->then(at(11, 0, 0));
  store.save_history("f", "coach", "z", "w", said("hi"), reply("ok"));

  const Json r = record("f");
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "feedback", "user", "mode",
                                            "parent_type", "difficulty", "rounds", "score",
                                            "extra", "messages", "time"}));
  EXPECT_EQ(r["feedback"], "讲得不错");
  EXPECT_EQ(r["extra"], Json({1}));
  EXPECT_EQ(r["rounds"], 3);
  EXPECT_EQ(double_text(r["score"].get<double>()), "1.1");
  EXPECT_EQ(r["time"], "2024-05-06T11:00:00");
}

// Every case must throw and leave the record byte for byte as it was, or still absent. The cases
// cover malformed results, stored files that cannot be read as records, and messages that parent
// scoring cannot read. The byte-order-mark case shows that a leading mark is rejected, not
// skipped. The rounds cases show that a rounds value of text or boolean is refused.
TEST_F(SaveHistory, FailuresLeaveTheFileAsItWas) {
  const std::string good =
      R"({"session_id":"x","user":"","mode":"parent","parent_type":"a","difficulty":"b",)"
      R"("messages":[],"rounds":1,"score":0.3,"time":"2024-01-01T00:00:00"})";
  const Json ok = reply("ok");
  const Json parent_msgs = said("hi");
  const struct {
    const char* name;
    std::optional<std::string> existing;
    Json messages;
    Json result;
  } cases[] = {
      {"no choices, new session", std::nullopt, parent_msgs, {{"error", "x"}}},
      {"no choices, existing", good, parent_msgs, {{"error", "x"}}},
      {"empty choices", good, parent_msgs, {{"choices", Json::array()}}},
      {"choices not an array", good, parent_msgs,
       {{"choices", {{"0", {{"message", assistant("x")}}}}}}},
      {"choice without message", std::nullopt, parent_msgs, {{"choices", {Json::object()}}}},
      {"message without content", good, parent_msgs,
       {{"choices", {{{"message", {{"role", "assistant"}}}}}}}},
      {"result not an object", good, parent_msgs, Json::array()},
      {"byte-order mark", "\xEF\xBB\xBF" + good, parent_msgs, ok},
      {"not UTF-8", R"({"rounds":1,"score":0,"user":")" "\xC3\x28" R"("})", parent_msgs, ok},
      {"not JSON", R"({"rounds": 1,)", parent_msgs, ok},
      {"not an object", "[1,2]", parent_msgs, ok},
      {"no rounds", R"({"score":1})", parent_msgs, ok},
      {"rounds as text", R"({"rounds":"1","score":1})", parent_msgs, ok},
      {"rounds boolean", R"({"rounds":true,"score":1})", parent_msgs, ok},
      {"no score", R"({"rounds":1})", parent_msgs, ok},
      {"score null", R"({"rounds":1,"score":null})", parent_msgs, ok},
      {"bad message met on the walk", good, {user("hi"), 7}, ok},
      {"user content null, new session", std::nullopt, {{{"role", "user"}, {"content", nullptr}}},
       ok},
      {"user content number", good, {{{"role", "user"}, {"content", 3}}}, ok},
  };
  // Each case gets its own id, so one case's file cannot affect another. Only the files written
  // beforehand are expected to remain.
  int n = 0;
  std::set<std::string> expected_names;
  for (const auto& c : cases) {
    const std::string id = "case" + std::to_string(n++);
    if (c.existing) {
      write_file(store.record_path(id), *c.existing);
      expected_names.insert(id + ".json");
    }
    EXPECT_THROW(store.save_history(id, "parent", "a", "b", c.messages, c.result), std::exception)
        << c.name;
    if (c.existing) {
      EXPECT_EQ(text_of(id), *c.existing) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(store.record_path(id))) << c.name;
    }
  }
  // No temporary file or new record was left behind.
  EXPECT_EQ(names_in(dir.path()), expected_names);
}

TEST_F(SaveHistory, WriteFailuresLeaveTheFileAsItWas) {
  // A folder where the record file should be cannot be read as a record.
  fs::create_directory(store.record_path("d"));
  // A folder at the record's path cannot be read as a record, so the save throws and the folder
  // stays.
  EXPECT_THROW(store.save_history("d", "coach", "a", "b", said("x"), reply("y")),
               std::exception);
  EXPECT_TRUE(fs::is_directory(store.record_path("d")));

  // HISTORY_DIR replaced by a plain file: nothing can be written.
  write_file(dir / "history", "not a folder");
  // Here the store's folder path names a plain file, so the save cannot write anywhere and the
  // file keeps its text.
  RecordStore blocked(dir / "history", clock);
  EXPECT_THROW(blocked.save_history("n", "coach", "a", "b", said("x"), reply("y")),
               std::exception);
  EXPECT_EQ(read_file(dir / "history"), "not a folder");

  // The disk fills part-way through the write (a file size limit stands in
  // for it, and binds root too): the old record survives whole.
  store.save_history("full", "coach", "a", "b", said("x"), reply("y"));
  const std::string before = text_of("full");
  // The current limit is kept so that it can be restored after the failing write.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with EFBIG instead of ending the test
  // process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The limit leaves only 16 bytes more than the current record, so the 4000-character turn cannot
  // fit.
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Json long_turn = said(std::string(4000, 'x'));
  // The save must throw a system error with EFBIG. This shows that the failure happened during the
  // write itself and not at an earlier step.
  try {
    store.save_history("full", "coach", "a", "b", long_turn, reply("y"));
    ADD_FAILURE() << "the write went through";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG) << e.what();  // it failed while writing
  }
  // The limit and signal handler are restored before the checks, so later reads and writes in this
  // process are not limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(text_of("full"), before);

  // Only the entries made on purpose remain; the failed large write left no temporary file.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"d.json", "full.json", "history"}));
}

TEST_F(SaveHistory, ReadOnlyFolderLeavesTheFileAsItWas) {
  // Root can write into read-only folders, so this check would not hold.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; other cases cover it";
  store.save_history("ro", "coach", "a", "b", said("x"), reply("y"));
  const std::string before = text_of("ro");
  // Without write permission on the folder, no new file can be made next to the record, so the
  // replacement cannot happen.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(store.save_history("ro", "coach", "a", "b", said("x"), reply("z")),
               std::exception);
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(text_of("ro"), before);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ro.json"});
}

// The 100-byte file is replaced by the 3-byte text with no bytes left over from the old content.
TEST(WriteFileAtomically, ReplacesWholeAndCleansUpOnFailure) {
  TempDir dir;
  write_file(dir / "t.json", std::string(100, 'o'));
  write_file_atomically(dir / "t.json", "new");
  EXPECT_EQ(read_file(dir / "t.json"), "new");

  // The rename over a non-empty folder fails: the temporary file goes away.
  write_file(dir / "busy.json" / "inside", "keep");
  // Renaming onto a non-empty folder fails, so the call throws and the folder's content is kept.
  EXPECT_THROW(write_file_atomically(dir / "busy.json", "text"), std::system_error);
  EXPECT_EQ(read_file(dir / "busy.json" / "inside"), "keep");

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  // Only the two names made on purpose remain, so the temporary file from the failed write was
  // removed.
  EXPECT_EQ(names, (std::set<std::string>{"t.json", "busy.json"}));
}

// The comparator is called with its arguments swapped, so the result is the reverse of the order
// that `before` defines. With case-ignoring order a < B < c, the result is c, B, a. Every expected
// list below reads in this reversed order.
std::vector<std::string> listed(std::vector<std::string> names,
                                bool (*before)(std::string_view, std::string_view)) {
  std::sort(names.begin(), names.end(),
            [before](const std::string& a, const std::string& b) { return before(b, a); });
  return names;
}

using Names = std::vector<std::string>;

TEST(ListingOrder, CaseIgnoringOrder) {
  // Folded to one case, '-' (0x2D) sorts before '.' (0x2E), so "a-b.json" comes before "A.json"
  // going up. Reversed, "A.json" is listed first.
  EXPECT_EQ(listed({"B.json", "a.json", "c.json"}, lists_before_ignoring_case),
            (Names{"c.json", "B.json", "a.json"}));
  EXPECT_EQ(listed({"a-b.json", "A.json"}, lists_before_ignoring_case),
            (Names{"A.json", "a-b.json"}));
  // Letters beyond ASCII lower-case too: É is é, Б is б.
  EXPECT_EQ(listed({"éb.json", "Éa.json", "f.json"}, lists_before_ignoring_case),
            (Names{"éb.json", "Éa.json", "f.json"}));
  // Cyrillic and accented capitals fold as well, so Бв sorts after ба going up and is listed
  // first, ahead of ба.
  EXPECT_EQ(listed({"Бв.json", "ба.json", "Z.json"}, lists_before_ignoring_case),
            (Names{"Бв.json", "ба.json", "Z.json"}));
  // Names equal once case is folded are not ordered: neither one sorts before the other.
  EXPECT_FALSE(lists_before_ignoring_case("ÄB.json", "äb.json"));
  EXPECT_FALSE(lists_before_ignoring_case("äb.json", "ÄB.json"));
}

// On POSIX the order is by code point with case heeded, so 'B' (0x42) sorts before 'a' (0x61). In
// UTF-16, U+1F600 would begin with a surrogate (0xD83D) lower than U+FF5E. In code point order,
// U+1F600 is the highest.
TEST(ListingOrder, PlatformOrder) {
#ifdef _WIN32
  EXPECT_EQ(listed({"B.json", "a.json", "c.json"}, lists_before),
            (Names{"c.json", "B.json", "a.json"}));
#else
  // Code point by code point, case heeded.
  EXPECT_EQ(listed({"B.json", "a.json", "c.json"}, lists_before),
            (Names{"c.json", "a.json", "B.json"}));
  // Beyond the basic plane: code point order, not UTF-16 order.
  EXPECT_EQ(listed({"\U0001F600.json", "\uFF5E.json", "\u00E9.json"}, lists_before),
            (Names{"\U0001F600.json", "\uFF5E.json", "\u00E9.json"}));
#endif
  // "." sorts after "-": a is listed before a-b.
  EXPECT_EQ(listed({"a-b.json", "a.json"}, lists_before), (Names{"a.json", "a-b.json"}));
}

}  // namespace
}  // namespace zavrix
