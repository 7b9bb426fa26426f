/*
 * Checks the sealed byte format made by encrypt and read by decrypt. It covers size, a fresh nonce
 * per call, refusal of any change or a wrong or wrongly sized key, strict UTF-8 at the text level,
 * file round trips and secure_erase. encrypt_bytes and decrypt_bytes work on raw bytes underneath,
 * and the text functions add the UTF-8 checks on both sides. The file functions write and read the
 * same sealed bytes.
 */
#include "encrypt/aes_crypto.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace zavrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Copies a string's bytes into Bytes so raw texts and file contents can be compared with, or
// passed to, the byte-level functions.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(SealedFormat, RoundTripsWithTheDocumentedSizes) {
  const auto key = generate_key();
  const struct {
    std::string text;
    std::size_t sealed_size;
  } cases[] = {
      {"", 28},
      {"abc", 31},
      {"中文", 34},
      {std::string("a\0b", 3), 31},
      {"多行\n文本\n", 28 + 14},
      {std::string(100000, 'x'), 28 + 100000},
  };
  for (const auto& c : cases) {
    const Bytes first = encrypt(c.text, key);
    const Bytes second = encrypt(c.text, key);
    EXPECT_EQ(first.size(), c.sealed_size);
    // A fresh nonce each time, so the same text never seals the same way.
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + NONCE_LENGTH, second.begin()));
    EXPECT_NE(first, second);
    EXPECT_EQ(decrypt(first, key), c.text);
    EXPECT_EQ(decrypt(second, key), c.text);
  }
}

TEST(SealedFormat, EveryChangedBitCutOrExtensionFails) {
  const auto key = generate_key();
  const Bytes sealed = encrypt("abc", key);
  // Flipping any single bit of the sealed data must make decrypt throw. So must every shorter
  // prefix down to empty, and one extra trailing byte.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes changed = sealed;
    changed[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    EXPECT_THROW(decrypt(changed, key), std::runtime_error) << "bit " << bit;
  }
  for (std::size_t length = 0; length < sealed.size(); ++length) {
    const Bytes cut(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_THROW(decrypt(cut, key), std::runtime_error) << "length " << length;
  }
  Bytes extended = sealed;
  extended.push_back(0);
  EXPECT_THROW(decrypt(extended, key), std::runtime_error);
}

TEST(SealedFormat, WrongKeyFailsAndKeysMustBeThirtyTwoBytes) {
  const auto key = generate_key();
  const auto other = generate_key();
  EXPECT_NE(key, other);
  EXPECT_EQ(key.size(), KEY_LENGTH);
  const Bytes sealed = encrypt("秘密", key);
  // A wrong key must show up as "authentication failed" in the message. A key of 31 or 33 bytes is
  // instead a caller error, invalid_argument, on either side.
  try {
    decrypt(sealed, other);
    ADD_FAILURE() << "opened under another key";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("authentication failed"), std::string::npos) << e.what();
  }
  const Bytes short_key(31, 1);
  const Bytes long_key(33, 1);
  EXPECT_THROW(encrypt("x", short_key), std::invalid_argument);
  EXPECT_THROW(decrypt(sealed, long_key), std::invalid_argument);
}

TEST(SealedFormat, TextIsStrictUtf8OnBothSides) {
  const auto key = generate_key();
  const char* invalid[] = {
      "\xff",              // never in UTF-8
      "\x80",              // lone continuation byte
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong, three bytes
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xe4\xb8",          // cut sequence
      "ok\xe4\xb8",        // cut at the end of a text
  };
  for (const char* text : invalid) {
    const std::string raw(text);
    // Sealed below the text level, the tag verifies but the text is refused.
    const Bytes sealed = encrypt_bytes(bytes_of(raw), key);
    EXPECT_EQ(decrypt_bytes(sealed, key), bytes_of(raw));
    try {
      decrypt(sealed, key);
      ADD_FAILURE() << "opened invalid UTF-8";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
    }
    // And such a text is never sealed, since it could not be opened again.
    EXPECT_THROW(encrypt(raw, key), std::invalid_argument);
  }
  const char* valid[] = {"\xf4\x8f\xbf\xbf", "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xc2\x80"};
  // Valid multi-byte texts pass both UTF-8 checks and round-trip unchanged.
  for (const char* text : valid) EXPECT_EQ(decrypt(encrypt(text, key), key), text);
}

TEST(SealedFormat, FilesHoldExactlyTheSealedData) {
  TempDir dir;
  const auto key = generate_key();
  const fs::path file = dir / "coach_prompt.enc";
  testing::write_file(file, std::string(500, 'o'));  // replaced, not overwritten in part

  encrypt_to_file("教练提示词", key, file);
  const std::string raw = testing::read_file(file);
  // The five characters take 3 bytes each, so 15 + 28 = 43. None of the 500 earlier bytes remain.
  EXPECT_EQ(raw.size(), 28u + 15u);
  EXPECT_EQ(decrypt(bytes_of(raw), key), "教练提示词");
  EXPECT_EQ(decrypt_from_file(file, key), "教练提示词");

  // Reading a missing file or a folder, and writing into a missing folder or onto a folder, all
  // throw runtime_error.
  EXPECT_THROW(decrypt_from_file(dir / "absent.enc", key), std::runtime_error);
  fs::create_directory(dir / "folder.enc");
  EXPECT_THROW(decrypt_from_file(dir / "folder.enc", key), std::runtime_error);
  EXPECT_THROW(encrypt_to_file("x", key, dir / "no" / "such" / "folder.enc"), std::runtime_error);
  EXPECT_THROW(encrypt_to_file("x", key, dir / "folder.enc"), std::runtime_error);
}

TEST(SealedFormat, SecureEraseZeroesInPlace) {
  Bytes five = {1, 2, 3, 4, 5};
  // secure_erase keeps the length and sets each byte to zero; an empty buffer stays empty without
  // error.
  secure_erase(five);
  EXPECT_EQ(five, Bytes(5, 0));
  Bytes empty;
  secure_erase(empty);
  EXPECT_TRUE(empty.empty());
  auto key = generate_key();
  secure_erase(key);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace zavrix
