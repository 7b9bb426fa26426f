/*
 * Tests generate_signature and signature verification over a secret, method, path, timestamp and
 * body. Fixed known values pin the output for one 64-character secret and one timestamp. Changing
 * any single input must change the signature, and every signature is 44 base64 characters ending
 * in one '='. verify_signature_at takes the current time as its first argument, so the window
 * tests set the clock exactly, while verify_signature reads the real clock.
 */
#include "backend/sign.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <string>

namespace zavrix {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A 64-character secret, passed to the signer as text.
const std::string kSecret = repeat("0123456789abcdef", 4);
// A fixed timestamp in seconds, so the known signatures stay stable.
constexpr std::int64_t kTime = 1700000000;

std::string upper(std::string text) {
  // The cast through unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Signatures computed independently of this code (another HMAC implementation).
TEST(Signing, KnownValues) {
  const struct {
    const char* body;
    const char* signature;
  } cases[] = {
      {"", "xE6k/9/TkRzjNyGz3pFdWzOLEgQdrGmSP+G/ewhdsUk="},
      {" ", "sAx9Upk4KJ4Y2KTTlHr7psjlL4Tk8m/6hIrgJWUombE="},
      // A "|" inside the body is signed as it is, not escaped.
      {R"({"a":"b|c"})", "IOEWhZS4H0WopAcOPPepEFSI3GM7X/ulTmLAbKjT72g="},
      {R"({"messages":[{"role":"user","content":"你好"}]})",
       "Drg2NAb0BL3n9Fcn0LST/XkPzgxMx/WTv9ICvm2idiY="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generate_signature(kSecret, "POST", "/proxy/chat", kTime, c.body), c.signature)
        << "body: " << c.body;
  }
  // The default body is the empty one.
  EXPECT_EQ(generate_signature(kSecret, "POST", "/proxy/chat", kTime), cases[0].signature);
}

TEST(Signing, EveryInputChangesTheSignatureAndTheFormIsFixed) {
  struct Input {
    std::string secret, method, path;
    std::int64_t timestamp;
    std::string body;
  };
  const Input base{kSecret, "POST", "/proxy/chat", kTime, R"({"model":"deepseek-chat"})"};
  const std::string base_signature =
      generate_signature(base.secret, base.method, base.path, base.timestamp, base.body);

  // Copies the base input and applies one change, so each case differs from the base in exactly
  // one field.
  auto with = [&](auto change) {
    Input changed = base;
    change(changed);
    return changed;
  };
  // body[2] turns the 'm' of "model" into 'n', and secret[63] turns the final 'f' into 'e'. The
  // secret is used as written, so upper-casing its letters or passing 32 raw bytes in its place
  // changes the signature.
  const struct {
    const char* what;
    Input input;
  } cases[] = {
      {"method", with([](Input& i) { i.method = "GET"; })},
      {"path", with([](Input& i) { i.path = "/proxy/chat/"; })},
      {"timestamp", with([](Input& i) { i.timestamp += 1; })},
      {"body character", with([](Input& i) { i.body[2] = 'n'; })},
      {"body extended", with([](Input& i) { i.body += " "; })},
      {"secret character", with([](Input& i) { i.secret[63] = 'e'; })},
      {"secret in upper case", with([](Input& i) { i.secret = upper(i.secret); })},
      {"secret hex-decoded form", with([](Input& i) { i.secret = std::string(32, '\x01'); })},
  };
  for (const auto& c : cases) {
    const std::string signature = generate_signature(c.input.secret, c.input.method, c.input.path,
                                                     c.input.timestamp, c.input.body);
    EXPECT_NE(signature, base_signature) << c.what;
    // 44 base64 characters with one '=' of padding is the encoded length of 32 bytes.
    ASSERT_EQ(signature.size(), 44u) << c.what;
    EXPECT_EQ(signature[43], '=') << c.what;
    EXPECT_NE(signature[42], '=') << c.what;
    EXPECT_EQ(signature.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << c.what;
    // Deterministic: the same inputs give the same text.
    EXPECT_EQ(signature, generate_signature(c.input.secret, c.input.method, c.input.path,
                                            c.input.timestamp, c.input.body));
  }
}

TEST(Signing, VerifyAcceptsExactlyTheWindowOfThreeHundredSeconds) {
  const std::string body = R"({"x":1})";
  const std::string signature = generate_signature(kSecret, "POST", "/proxy/chat", kTime, body);
  // The window is inclusive: the clock may be up to 300 seconds before or after the signed
  // timestamp, and 301 fails on either side.
  const struct {
    std::int64_t clock_offset;
    bool accepted;
  } cases[] = {{-301, false}, {-300, true}, {0, true}, {300, true}, {301, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(verify_signature_at(kTime + c.clock_offset, kSecret, signature, "POST",
                                  "/proxy/chat", kTime, body),
              c.accepted)
        << "clock offset " << c.clock_offset;
  }
  // A custom window, and extreme values that must not overflow into acceptance.
  EXPECT_TRUE(verify_signature_at(kTime + 10, kSecret, signature, "POST", "/proxy/chat", kTime,
                                  body, 10));
  // Eleven seconds is one past the window of 10 given as the last argument.
  EXPECT_FALSE(verify_signature_at(kTime + 11, kSecret, signature, "POST", "/proxy/chat", kTime,
                                   body, 10));
  // The difference between these two values overflows int64, and the check must still reject.
  EXPECT_FALSE(verify_signature_at(INT64_MAX, kSecret, signature, "POST", "/proxy/chat",
                                   INT64_MIN, body));
}

TEST(Signing, VerifyRefusesAnyOtherSignature) {
  const std::string body = "a|b";
  const std::string good = generate_signature(kSecret, "POST", "/proxy/chat", kTime, body);
  std::string last_changed = good;
  // Replaces the '=' padding, the last character.
  last_changed[43] = 'A';
  std::string inner_changed = good;
  // Picks the replacement so that the first character really changes.
  inner_changed[0] = inner_changed[0] == 'A' ? 'B' : 'A';
  // Only the right signature, secret and body are accepted. A body changed after the "|" fails,
  // and so does the upper-case form of the secret, because the secret is compared as text.
  const struct {
    const char* what;
    std::string signature;
    std::string secret;
    std::string body;
    bool accepted;
  } cases[] = {
      {"right", good, kSecret, body, true},
      {"last character", last_changed, kSecret, body, false},
      {"first character", inner_changed, kSecret, body, false},
      {"empty", "", kSecret, body, false},
      {"truncated", good.substr(0, 43), kSecret, body, false},
      {"extended", good + "=", kSecret, body, false},
      {"other body", good, kSecret, "a|c", false},
      {"upper-case secret", good, upper(kSecret), body, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_signature_at(kTime, c.secret, c.signature, "POST", "/proxy/chat", kTime,
                                  c.body),
              c.accepted)
        << c.what;
  }
}

TEST(Signing, VerifyReadsTheCurrentClock) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string fresh = generate_signature(kSecret, "POST", "/proxy/chat", now, "{}");
  EXPECT_TRUE(verify_signature(kSecret, fresh, "POST", "/proxy/chat", now, "{}"));
  // An hour old, far outside the default 300-second window.
  const std::string stale = generate_signature(kSecret, "POST", "/proxy/chat", now - 3600, "{}");
  EXPECT_FALSE(verify_signature(kSecret, stale, "POST", "/proxy/chat", now - 3600, "{}"));
}

}  // namespace
}  // namespace zavrix
