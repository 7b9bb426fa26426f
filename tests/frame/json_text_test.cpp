/*
 * Checks the JSON text layer. double_text prints doubles, to_compact_text and to_indented_text
 * write values, and parse_json reads text back within fixed limits. The expected strings pin down
 * the exact bytes written, so any change to escaping, number form, member order or indentation
 * fails here. Some cases feed the writer's output straight into parse_json to show the two sides
 * agree.
 */
#include "backend/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace zavrix {
namespace {

// Each pair fixes the shortest text that reads back as the same double. Ordinary magnitudes use
// plain notation. Very large or small ones use an exponent with a sign and at least two digits, as
// in "1e-07". A whole value keeps a trailing ".0" so it never reads as an integer. For example
// 1234567890123456.0 stays plain while 1e16 switches to exponent form.
TEST(DoubleText, ShortestRoundTripLaidOutLikeTheFiles) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.8999999999999999, "0.8999999999999999"},
      {10.0, "10.0"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456789012345.0, "123456789012345.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.5, "0.5"},
      {100.25, "100.25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_text(c.value), c.text) << c.text;
  }
}

// Members come out in insertion order with no space after ":" or ",". Non-ASCII text passes
// through unescaped, while newline, quote and backslash are escaped and "/" is left alone.
TEST(JsonText, CompactFormHasNoWhitespaceAndKeepsUtf8) {
  Json v = Json::object();
  v["messages"] = Json::array({Json{{"role", "system"}, {"content", "你好\n\"x\"/\\"}}});
  v["model"] = "deepseek-chat";
  v["temperature"] = 0.7;
  v["max_tokens"] = 1024;
  EXPECT_EQ(to_compact_text(v),
            "{\"messages\":[{\"role\":\"system\",\"content\":\"你好\\n\\\"x\\\"/\\\\\"}],"
            "\"model\":\"deepseek-chat\",\"temperature\":0.7,\"max_tokens\":1024}");
}

// Failure texts may quote raw input; what the program writes stays UTF-8.
TEST(JsonText, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  const std::string text = std::string("a\xff") + "b\xc3" + "\xe4\xb8\xad" + "\xed\xa0\x80" + "\xc0\xaf" +
                           "\xf4\x90\x80\x80" + "\xf0\x9f\x98\x80" + "\xe4\xb8";
  const std::string r = "\xef\xbf\xbd";
  // r holds the replacement character. Each bad sequence in text becomes one or more copies of it,
  // valid sequences are kept, and the whole is wrapped in quotes as a JSON string.
  const std::string expected = "\"a" + r + "b" + r + "中" + r + r + r + r + r + r + r + r + r + "😀" + r + r + "\"";
  EXPECT_EQ(to_compact_text(Json(text)), expected);
  EXPECT_EQ(to_indented_text(Json::array({text})), "[\n  " + expected + "\n]");
  // Parsing the written text shows the output is UTF-8 that the reader itself accepts.
  EXPECT_NO_THROW(parse_json(expected));
}

TEST(JsonText, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  all_controls += "\x7f\"\\/é";
  EXPECT_EQ(to_compact_text(Json(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\x7f\\\"\\\\/é\"");
}

TEST(JsonText, IndentedFormMatchesTheRecordLayout) {
  Json v = Json::object();
  v["session_id"] = "a";
  v["empty_list"] = Json::array();
  v["empty_object"] = Json::object();
  v["messages"] = Json::array({Json{{"role", "user"}, {"content", "你好"}}, 1, nullptr, true});
  v["score"] = 10;
  v["half"] = 0.5;
  const std::string expected =
      "{\n"
      "  \"session_id\": \"a\",\n"
      "  \"empty_list\": [],\n"
      "  \"empty_object\": {},\n"
      "  \"messages\": [\n"
      "    {\n"
      "      \"role\": \"user\",\n"
      "      \"content\": \"你好\"\n"
      "    },\n"
      "    1,\n"
      "    null,\n"
      "    true\n"
      "  ],\n"
      "  \"score\": 10,\n"
      "  \"half\": 0.5\n"
      "}";
  EXPECT_EQ(to_indented_text(v), expected);
  // Empty containers and bare scalars print on a single line with no trailing newline.
  EXPECT_EQ(to_indented_text(Json::array()), "[]");
  EXPECT_EQ(to_indented_text(Json("x")), "\"x\"");
}

TEST(JsonText, IntegersStayPlainAndMembersKeepTheirOrder) {
  // The two long integers are the int64 minimum and the uint64 maximum. Writing them back
  // unchanged shows they stay integers rather than passing through double, while "2.0" stays a
  // double. Keys keep source order instead of being sorted.
  const Json v = parse_json(R"({"z":1,"a":-9223372036854775808,"m":18446744073709551615,"f":2.0})");
  EXPECT_EQ(to_compact_text(v),
            R"({"z":1,"a":-9223372036854775808,"m":18446744073709551615,"f":2.0})");
}

TEST(ParseJson, RefusesBadInput) {
  // 100000 open brackets is far past kMaxJsonDepth and must be refused. Exactly kMaxJsonDepth
  // levels still parse, so the limit itself is allowed. The list also refuses empty input, an
  // unclosed object, a missing value and NaN, which JSON has no literal for.
  const std::string deep(100000, '[');
  const char* bad[] = {"", "{", "{\"a\":}", "\xEF\xBB\xBF{}", "\"\xC3\x28\"", "NaN"};
  for (const char* text : bad) {
    EXPECT_THROW(parse_json(text), std::runtime_error) << text;
  }
  EXPECT_THROW(parse_json(deep), std::runtime_error);
  EXPECT_NO_THROW(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  // Brackets inside strings are not nesting.
  EXPECT_NO_THROW(parse_json("\"" + std::string(10000, '[') + "\""));
}

}  // namespace
}  // namespace zavrix
