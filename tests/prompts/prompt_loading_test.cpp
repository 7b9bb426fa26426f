/*
 * Tests that load_prompts reads AES-sealed coach and persona files from one folder, and falls back
 * to the built-in texts whenever the key, a file or an entry does not open or does not validate.
 * Each case seals its files into a fresh TempDir with a fresh key and may then tamper with the
 * folder. It loads with the sealing key, another key or none, and compares the result with the
 * built-in library overlaid by the entries the case expects. Two more tests check that a loaded
 * entry feeds build_parent_prompt, and that TestService loads sealed files from its backend folder
 * with its configured key.
 */
#include "backend/prompts.h"
#include "encrypt/aes_crypto.h"
#include "tests/support/test_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;

// Going through std::u8string makes the path read the bytes as UTF-8, so the Chinese file names
// reach the file system as UTF-8 whatever the narrow encoding is.
fs::path utf8(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

// Creates the folder first, so a name with a sub-folder such as "sub/coach_prompt.enc" can be
// sealed as well.
void seal(const fs::path& dir, const std::string& name, const std::string& text,
          const AesKey& key) {
  fs::create_directories(dir);
  encrypt_to_file(text, key, dir / utf8(name));
}

// A valid entry shape: a trait and the three level texts, each level text ending in a probability.
const Json kEntry = Json{{"trait", "测试性格"}, {"初级", "初级表现。成交概率9%"},
                         {"中级", "中级表现。成交概率6%"}, {"高级", "高级表现。成交概率3%"}};

// Only the trait changes, so each case's expected entry differs from every built-in entry and from
// the other files' entries; to_compact_text gives the exact text that is sealed.
std::string entry_text(const char* suffix) {
  Json entry = kEntry;
  entry["trait"] = std::string("测试性格") + suffix;
  return to_compact_text(entry);
}

Json parsed(const std::string& text) { return parse_json(text); }

TEST(PromptLoading, SealedFilesReplaceBuiltInTextsOnlyWhenTheyOpen) {
  struct Case {
    const char* what = "";
    // Files sealed with the right key; further set-up of the folder.
    std::map<std::string, std::string> files = {};
    // Runs after sealing and receives the folder and the sealing key, so it can damage a file or
    // add entries that the files map cannot express.
    std::function<void(const fs::path&, const AesKey&)> prepare = {};
    // right_key loads with the sealing key, no_key with none, and wrong_key with a freshly
    // generated key.
    enum { right_key, no_key, wrong_key } key = right_key;
    std::optional<std::string> coach = {};       // nothing: the built-in coach prompt
    std::map<std::string, Json> personas = {};  // entries that replace built-in ones
  };
  const std::string coach = "加载的教练提示词\n";
  // Among the expectations: a persona file that is not JSON leaves every persona built-in while a
  // good coach file still loads. JSON that is an array, a plain string or null, or that lacks a
  // level or has a non-string member, keeps that type's built-in entry. An empty persona text
  // counts as absent. An entry with an extra member and shuffled keys loads as just trait and the
  // three levels, in that order.
  const Case cases[] = {
      {.what = "no key touches no file",
       .files = {{"coach_prompt.enc", coach}, {"parent_怀疑型.enc", entry_text("A")}},
       .key = Case::no_key},
      {.what = "no files"},
      {.what = "wrong key",
       .files = {{"coach_prompt.enc", coach}, {"parent_怀疑型.enc", entry_text("A")}},
       .key = Case::wrong_key},
      {.what = "good coach file only", .files = {{"coach_prompt.enc", coach}}, .coach = coach},
      {.what = "empty coach file", .files = {{"coach_prompt.enc", ""}}, .coach = ""},
      {.what = "persona entries replace their own types only",
       .files = {{"parent_沉默型.enc", entry_text("B")},
                 {"parent_傲娇型.enc",
                  R"({"高级":"g","中级":"m","初级":"b","trait":"t","extra":1})"}},
       .personas = {{"沉默型", parsed(entry_text("B"))},
                    {"傲娇型", Json{{"trait", "t"}, {"初级", "b"}, {"中级", "m"}, {"高级", "g"}}}}},
      {.what = "a persona file that is not JSON gives up all persona files",
       .files = {{"coach_prompt.enc", coach},
                 {"parent_怀疑型.enc", entry_text("A")},
                 {"parent_砍价型.enc", "这不是JSON"},
                 {"parent_傲娇型.enc", entry_text("C")}},
       .coach = coach},
      {.what = "invalid persona entries keep the built-in entry",
       .files = {{"parent_怀疑型.enc", R"(["trait","初级","中级","高级"])"},
                 {"parent_砍价型.enc", R"({"trait":"t","初级":"b","中级":"m"})"},
                 {"parent_沉默型.enc", R"({"trait":"t","初级":"b","中级":3,"高级":"g"})"},
                 {"parent_暴躁型.enc", R"("只是一段文字")"},
                 {"parent_反驳型.enc", entry_text("D")},
                 {"parent_纠结型.enc", "null"}},
       .personas = {{"反驳型", parsed(entry_text("D"))}}},
      {.what = "an empty persona text counts as absent",
       .files = {{"parent_怀疑型.enc", ""}, {"parent_砍价型.enc", entry_text("E")}},
       .personas = {{"砍价型", parsed(entry_text("E"))}}},
      {.what = "a damaged persona file is skipped alone",
       .files = {{"parent_怀疑型.enc", entry_text("F")}, {"parent_纠结型.enc", entry_text("G")}},
       .prepare =
           [](const fs::path& dir, const AesKey&) {
             std::string raw = read_file(dir / utf8("parent_怀疑型.enc"));
             // Flips one bit of byte 30, so the file still exists but fails to open, while the
             // other persona file must still load.
             raw[30] = static_cast<char>(raw[30] ^ 0x01);
             write_file(dir / utf8("parent_怀疑型.enc"), raw);
           },
       .personas = {{"纠结型", parsed(entry_text("G"))}}},
      {.what = "a persona file sealed under another key is skipped alone",
       .files = {{"parent_纠结型.enc", entry_text("H")}},
       .prepare =
           [](const fs::path& dir, const AesKey&) {
             // This file is sealed under a second fresh key, so it alone fails to open with the
             // case key.
             seal(dir, "parent_怀疑型.enc", entry_text("I"), generate_key());
           },
       .personas = {{"纠结型", parsed(entry_text("H"))}}},
      {.what = "a directory named coach_prompt.enc fails to open",
       .files = {{"parent_暴躁型.enc", entry_text("J")}},
       .prepare = [](const fs::path& dir,
                     const AesKey&) { fs::create_directories(dir / "coach_prompt.enc"); },
       .personas = {{"暴躁型", parsed(entry_text("J"))}}},
      {.what = "files in sub-folders are not looked for",
       .files = {{"sub/coach_prompt.enc", coach}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const AesKey key = generate_key();
    // Splits each name into folder and file name, so a name with a slash is sealed inside that
    // sub-folder of the temp directory.
    for (const auto& [name, text] : c.files) seal(dir.path() / utf8(name).parent_path(),
                                                  utf8(name).filename().string(), text, key);
    if (c.prepare) c.prepare(dir.path(), key);

    std::optional<AesKey> used;
    if (c.key == Case::right_key) used = key;
    // A second generate_key call gives a key that differs from the sealing one, so no file opens.
    if (c.key == Case::wrong_key) used = generate_key();
    const PromptLibrary library = load_prompts(dir.path(), used);

    // A case that sets no coach expects the built-in coach prompt, including cases where a coach
    // file exists but does not open.
    EXPECT_EQ(library.COACH_PROMPT, c.coach.value_or(builtin_coach_prompt()));
    PersonaTable expected = builtin_parent_types();
    // Overlaying on the built-in table keeps the type order, so only the named types change.
    for (const auto& [type, entry] : c.personas) expected[type] = entry;
    // Ordered comparison: the seven types in built-in order, members in order.
    EXPECT_EQ(to_compact_text(library.PARENT_TYPES), to_compact_text(expected));
  }
}

TEST(PromptLoading, LoadedPersonaEntriesCompose) {
  TempDir dir;
  const AesKey key = generate_key();
  seal(dir.path(), "parent_沉默型.enc", entry_text("K"), key);
  const PromptLibrary library = load_prompts(dir.path(), key);
  const std::string prompt = build_parent_prompt(library, "沉默型", "高级");
  // The loaded trait is followed directly by the 高级 line, which carries the loaded 高级 text.
  EXPECT_NE(prompt.find("性格特征：测试性格K\n高级特征：高级表现。成交概率3%\n"), std::string::npos);
  // Built-in types still compose beside it.
  EXPECT_NO_THROW(build_parent_prompt(library, "傲娇型", "初级"));
}

TEST(PromptLoading, TheServiceUsesTheSealedCoachPrompt) {
  const AesKey key = generate_key();
  TestServiceConfig config;
  config.keys.aes_key = key;
  // Runs before the service starts. It seals into the backend folder under the service root, with
  // the same key the service is configured with.
  config.prepare = [&](const fs::path& root) {
    seal(root / "backend", "coach_prompt.enc", "服务使用的教练提示词", key);
    seal(root / "backend", "parent_暴躁型.enc", entry_text("L"), key);
  };
  TestService s(std::move(config));
  EXPECT_EQ(s.service().prompts.COACH_PROMPT, "服务使用的教练提示词");
  EXPECT_EQ(s.service().prompts.PARENT_TYPES["暴躁型"], parsed(entry_text("L")));
  // Still seven entries: a loaded file replaces its own type and adds none.
  EXPECT_EQ(s.service().prompts.PARENT_TYPES.size(), 7u);
}

}  // namespace
}  // namespace zavrix
