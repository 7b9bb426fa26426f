/*
 * Implements the sealed format: encrypt_bytes draws a fresh nonce, runs AES-256-GCM through an
 * OpenSSL cipher context and lays out nonce, tag and ciphertext in one buffer, while decrypt_bytes
 * splits a buffer the same way and returns only once the tag verifies. encrypt and decrypt add a
 * strict UTF-8 check on either side of those byte functions. The file functions wrap them with a
 * whole-file write or read. Opened plaintext sits in WipedBytes, so it is zeroed if a later step
 * throws. No state is kept between calls.
 */
#include "encrypt/aes_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace zavrix {
namespace {

namespace fs = std::filesystem;

// Deleter for the unique_ptr, so the cipher context is freed on every exit path, including each
// throw in encrypt_bytes and decrypt_bytes.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext new_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES-GCM: cannot allocate a cipher context");
  return ctx;
}

void check_key(std::span<const unsigned char> key) {
  if (key.size() != KEY_LENGTH) {
    throw std::invalid_argument("AES-GCM: the key must be " + std::to_string(KEY_LENGTH) +
                                " bytes, got " + std::to_string(key.size()));
  }
}

// The OpenSSL update calls take int lengths, so larger sizes are refused here rather than wrapped
// by the cast.
int int_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("AES-GCM: data too large");
  }
  return static_cast<int>(size);
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Holds opened bytes and wipes them when it goes, so a failure after the tag
// check (bad UTF-8) leaves no plaintext in freed memory.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() { secure_erase(bytes); }
};

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and bytes above F4 would go
    // past U+10FFFF, so both reach the else and fail; for example C0 80 is rejected at its first
    // byte.
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // fails instead of reading past it.
    if (n - i < len) return false;
    // Only the second byte has a narrowed range; E0 9F BF fails here because 9F is below A0, the
    // overlong case.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::array<unsigned char, KEY_LENGTH> generate_key() {
  std::array<unsigned char, KEY_LENGTH> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("AES-GCM: the random source failed to make a key");
  }
  return key;
}

Bytes encrypt_bytes(std::span<const unsigned char> data, std::span<const unsigned char> key) {
  check_key(key);
  const int length = int_length(data.size());

  // One allocation holds the whole result: 12 nonce bytes, then 16 tag bytes, then the ciphertext,
  // so a 5-byte input gives 33 bytes; nonce, tag and ciphertext are pointers into it.
  Bytes out(NONCE_LENGTH + TAG_LENGTH + data.size());
  unsigned char* nonce = out.data();
  unsigned char* tag = nonce + NONCE_LENGTH;
  unsigned char* ciphertext = tag + TAG_LENGTH;
  if (RAND_bytes(nonce, static_cast<int>(NONCE_LENGTH)) != 1) {
    throw std::runtime_error("AES-GCM: the random source failed to make a nonce");
  }

  auto ctx = new_context();
  int written = 0;
  int final_written = 0;
  // The IV length is set between the two init calls because GCM needs it before the key and nonce
  // are loaded; the update is skipped for empty input, and the tag can only be read after Final.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LENGTH),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      (length > 0 && EVP_EncryptUpdate(ctx.get(), ciphertext, &written, data.data(), length) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &final_written) != 1 ||
      written + final_written != length ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LENGTH), tag) != 1) {
    throw std::runtime_error("AES-GCM: encryption failed");
  }
  return out;
}

Bytes decrypt_bytes(std::span<const unsigned char> encrypted_data,
                    std::span<const unsigned char> key) {
  check_key(key);
  // Fewer than 28 bytes cannot hold a nonce and a tag; exactly 28 bytes opens to an empty result.
  if (encrypted_data.size() < NONCE_LENGTH + TAG_LENGTH) {
    throw std::runtime_error("AES-GCM: sealed data is " + std::to_string(encrypted_data.size()) +
                             " bytes, shorter than nonce and tag (" +
                             std::to_string(NONCE_LENGTH + TAG_LENGTH) + ")");
  }
  const unsigned char* nonce = encrypted_data.data();
  const unsigned char* tag = nonce + NONCE_LENGTH;
  const auto ciphertext = encrypted_data.subspan(NONCE_LENGTH + TAG_LENGTH);
  const int length = int_length(ciphertext.size());

  // Sized to the ciphertext because GCM output is as long as its input.
  WipedBytes plain{Bytes(ciphertext.size())};
  auto ctx = new_context();
  int written = 0;
  // The expected tag must be set before DecryptFinal, which is where GCM compares it, so a wrong
  // key or altered data fails in the next check rather than here.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_LENGTH),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      (length > 0 &&
       EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &written, ciphertext.data(), length) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LENGTH),
                          const_cast<unsigned char*>(tag)) != 1) {
    throw std::runtime_error("AES-GCM: decryption failed");
  }
  int final_written = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + written, &final_written) != 1 ||
      written + final_written != length) {
    throw std::runtime_error(
        "AES-GCM: authentication failed (wrong key, or the data was altered or cut)");
  }
  // Moving out leaves plain.bytes empty, so the destructor wipes nothing of the returned buffer;
  // on any earlier throw it wipes the partial plaintext.
  return std::move(plain.bytes);
}

// The key is checked before the UTF-8 scan, so a wrong key length is the error reported first.
Bytes encrypt(std::string_view plaintext, std::span<const unsigned char> key) {
  check_key(key);
  if (!is_valid_utf8(plaintext)) {
    throw std::invalid_argument("AES-GCM: the text to seal is not valid UTF-8");
  }
  return encrypt_bytes(as_bytes(plaintext), key);
}

std::string decrypt(std::span<const unsigned char> encrypted_data,
                    std::span<const unsigned char> key) {
  // The raw bytes stay inside WipedBytes, so only the returned string copy outlives the call, and
  // on a UTF-8 failure nothing does.
  WipedBytes plain{decrypt_bytes(encrypted_data, key)};
  const std::string_view view(reinterpret_cast<const char*>(plain.bytes.data()),
                              plain.bytes.size());
  if (!is_valid_utf8(view)) {
    throw std::runtime_error("AES-GCM: the opened data is not valid UTF-8");
  }
  return std::string(view);
}

void encrypt_to_file(std::string_view plaintext, std::span<const unsigned char> key,
                     const std::filesystem::path& filepath) {
  // Sealing happens before the file is opened, so a key or UTF-8 failure leaves an existing file
  // untouched.
  const Bytes sealed = encrypt(plaintext, key);
  std::ofstream out(filepath, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + filepath.string());
  out.write(reinterpret_cast<const char*>(sealed.data()),
            static_cast<std::streamsize>(sealed.size()));
  // Closing before the final check makes a failure while flushing at close throw as well.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + filepath.string());
}

std::string decrypt_from_file(const std::filesystem::path& filepath,
                              std::span<const unsigned char> key) {
  std::error_code ec;
  // The error_code form turns a failing status query into the same "no such file" error instead of
  // a filesystem_error.
  const auto status = fs::status(filepath, ec);
  if (ec || !fs::exists(status)) throw std::runtime_error("no such file: " + filepath.string());
  // Opening a directory succeeds on some systems and only reading fails;
  // refuse it by name so the reason is clear.
  if (fs::is_directory(status)) throw std::runtime_error("is a directory: " + filepath.string());

  std::ifstream in(filepath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + filepath.string());
  Bytes sealed;
  char chunk[8192];
  // The gcount test keeps the last partial chunk, where read reports failure but bytes were still
  // taken; the loop ends at end of file or on an error.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    sealed.insert(sealed.end(), chunk, chunk + in.gcount());
  }
  // bad() tells a real read error apart from the normal end-of-file stop.
  if (in.bad()) throw std::runtime_error("cannot read " + filepath.string());
  in.close();
  return decrypt(sealed, key);
}

// Empty spans are skipped before OPENSSL_cleanse is called.
void secure_erase(std::span<unsigned char> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace zavrix
