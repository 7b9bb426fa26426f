/*
 * Runs the zavrix-seal program through the shell and checks its three commands. keygen prints a
 * fresh key of 64 lowercase hex digits, seal encrypts a UTF-8 text file with the key taken from
 * AES_KEY, and open prints the decrypted text. The fixture builds each command with AES_KEY set or
 * removed, sends stdout and stderr to files in its TempDir, and reads them back along with the
 * exit status. One test opens sealed files in the tool, in decrypt_from_file and in load_prompts.
 * Another requires each failure to exit non-zero with a clear message, print nothing on stdout and
 * never echo the key.
 */
#include "backend/keys.h"
#include "backend/prompts.h"
#include "encrypt/aes_crypto.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using namespace zavrix::testing;

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Wraps text in single quotes for the shell. Each quote inside becomes '\'', which closes the
// quoting, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SealTool : public ::testing::Test {
 protected:
  // Runs zavrix-seal with AES_KEY set to `key`, or removed when absent.
  RunResult run(const std::string& args, const std::optional<std::string>& key) {
    // The folder holding the built tool; if it is unset, the test fails but still tries the
    // current directory.
    const char* binary_dir = std::getenv("ZAVRIX_BINARY_DIR");
    EXPECT_NE(binary_dir, nullptr);
    const std::string tool = std::string(binary_dir ? binary_dir : ".") + "/zavrix-seal";
    // env -u removes any inherited AES_KEY, so the no-key cases cannot pick one up from the test's
    // own environment.
    const std::string env = key ? "env AES_KEY=" + quoted(*key) : "env -u AES_KEY";
    // args goes in unquoted so it can hold several words; callers quote their paths with path().
    const std::string command = env + " " + quoted(tool) + " " + args + " >" +
                                quoted((dir_ / "out").string()) + " 2>" +
                                quoted((dir_ / "err").string());
    const int raw = std::system(command.c_str());
    RunResult result;
    // A run ended by a signal reports -1, a status that no case expects.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_file(dir_ / "out");
    result.err = read_file(dir_ / "err");
    return result;
  }

  std::string path(const std::string& name) const { return quoted((dir_ / name).string()); }

  std::string new_key() {
    const RunResult r = run("keygen", std::nullopt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 65u);
    // Drops the trailing newline and keeps the 64 digits.
    return r.out.substr(0, 64);
  }

  TempDir dir_;
};

TEST_F(SealTool, KeygenPrintsAFreshKey) {
  const RunResult r = run("keygen", std::nullopt);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
  ASSERT_EQ(r.out.size(), 65u);
  EXPECT_EQ(r.out.back(), '\n');
  // The first character that is not lowercase hex is at index 64, the newline, so all 64 digits
  // are lowercase hex.
  EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_TRUE(decode_aes_key(r.out.substr(0, 64)).has_value());
  // Two runs must give different keys.
  EXPECT_NE(r.out, run("keygen", std::nullopt).out);
}

TEST_F(SealTool, SealedFilesOpenInTheToolTheLibraryAndPromptLoading) {
  const std::string key_text = new_key();
  const AesKey key = *decode_aes_key(key_text);
  const std::string coach = "你是部署方自己的教练。\n\n## 课程\n- 真实的课程事实\n";
  const std::string persona =
      R"({"trait":"部署方性格","初级":"甲。成交概率70%","中级":"乙。成交概率40%","高级":"丙。成交概率15%"})";
  write_file(dir_ / "coach.txt", coach);
  write_file(dir_ / "persona.json", persona);
  fs::create_directory(dir_ / "backend");

  RunResult r = run("seal " + path("coach.txt") + " " + path("backend/coach_prompt.enc"), key_text);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  r = run("seal " + path("persona.json") + " " + path("backend/parent_怀疑型.enc"), key_text);
  ASSERT_EQ(r.status, 0) << r.err;

  // The sealed file is 28 bytes longer than the text, so the tool adds a fixed overhead and no
  // padding.
  EXPECT_EQ(fs::file_size(dir_ / "backend" / "coach_prompt.enc"), 28 + coach.size());
  r = run("open " + path("backend/coach_prompt.enc"), key_text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, coach);  // exactly the text, nothing added
  EXPECT_EQ(decrypt_from_file(dir_ / "backend" / "coach_prompt.enc", key), coach);

  // The tool writes the same format that load_prompts reads from a backend folder.
  const PromptLibrary library = load_prompts(dir_ / "backend", key);
  EXPECT_EQ(library.COACH_PROMPT, coach);
  EXPECT_EQ(library.PARENT_TYPES["怀疑型"], parse_json(persona));
}

TEST_F(SealTool, EveryFailureIsClearAndNonZero) {
  const std::string key_text = new_key();
  const std::string other_key = new_key();
  write_file(dir_ / "in.txt", "正文");
  // Two bytes that do not form valid UTF-8.
  write_file(dir_ / "bad.txt", "\xff\xfe");
  ASSERT_EQ(run("seal " + path("in.txt") + " " + path("good.enc"), key_text).status, 0);
  std::string damaged = read_file(dir_ / "good.enc");
  // Flips one bit of the last byte, so the file keeps its length but fails authentication.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x40);
  write_file(dir_ / "damaged.enc", damaged);
  // Nine bytes, fewer than the 28 that every sealed file carries beyond its text.
  write_file(dir_ / "short.enc", "too short");
  fs::create_directory(dir_ / "folder");

  // Exit status 1 marks a failure at run time and 2 a usage error. Passing the key as an extra
  // argument counts as a usage error, so the key is taken only from the environment.
  const struct {
    const char* what;
    std::string args;
    std::optional<std::string> key;
    int status;
    const char* message;
  } cases[] = {
      {"seal without key", "seal " + path("in.txt") + " " + path("x.enc"), std::nullopt, 1,
       "AES_KEY is not set"},
      {"open without key", "open " + path("good.enc"), std::nullopt, 1, "AES_KEY is not set"},
      {"empty key", "open " + path("good.enc"), "", 1, "AES_KEY is not set"},
      {"malformed key", "open " + path("good.enc"), key_text.substr(1), 1,
       "AES_KEY is not 64 hexadecimal digits"},
      {"key with a non-hex digit", "open " + path("good.enc"), "g" + key_text.substr(1), 1,
       "AES_KEY is not 64 hexadecimal digits"},
      {"wrong key", "open " + path("good.enc"), other_key, 1, "authentication failed"},
      {"damaged file", "open " + path("damaged.enc"), key_text, 1, "authentication failed"},
      {"short file", "open " + path("short.enc"), key_text, 1, "shorter than nonce and tag"},
      {"missing sealed file", "open " + path("absent.enc"), key_text, 1, "no such file"},
      {"directory to open", "open " + path("folder"), key_text, 1, "is a directory"},
      {"missing input", "seal " + path("absent.txt") + " " + path("x.enc"), key_text, 1,
       "cannot open"},
      {"directory as input", "seal " + path("folder") + " " + path("x.enc"), key_text, 1,
       "is a directory"},
      {"input not UTF-8", "seal " + path("bad.txt") + " " + path("x.enc"), key_text, 1,
       "not valid UTF-8"},
      {"output folder missing", "seal " + path("in.txt") + " " + path("no/such/x.enc"), key_text,
       1, "cannot create"},
      {"no command", "", key_text, 2, "usage:"},
      {"unknown command", "frobnicate", key_text, 2, "usage:"},
      {"key on the command line", "open " + path("good.enc") + " " + key_text, key_text, 2,
       "usage:"},
      {"keygen with an argument", "keygen extra", key_text, 2, "usage:"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args, c.key);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.out.empty()) << c.what << ": " << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // The real key text must appear in no message.
    EXPECT_EQ(r.err.find(key_text), std::string::npos) << c.what << ": key in the message";
  }
  // No failing seal leaves an x.enc behind in the temp folder.
  EXPECT_FALSE(fs::exists(dir_ / "x.enc"));
}

}  // namespace
}  // namespace zavrix
