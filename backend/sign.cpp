#include "backend/sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <ctime>
#include <stdexcept>

namespace zavrix {

std::string generate_signature(std::string_view secret_key, std::string_view method,
                               std::string_view path, std::int64_t timestamp,
                               std::string_view body) {
  // Nothing is escaped: a "|" in the body stays part of the body.
  std::string message;
  const std::string time_text = std::to_string(timestamp);
  message.reserve(method.size() + path.size() + time_text.size() + body.size() + 3);
  message.append(method).append("|").append(path).append("|").append(time_text).append("|").append(
      body);

  // HMAC() treats a null key as "reuse the previous key", so an empty secret
  // still gets a real (empty) buffer.
  static const unsigned char empty_key[1] = {0};
  const void* key = secret_key.empty() ? static_cast<const void*>(empty_key)
                                       : static_cast<const void*>(secret_key.data());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret_key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &digest_length) == nullptr ||
      digest_length != 32) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }

  // 32 bytes always encode to 44 characters, one "=" of padding, no line break.
  std::array<unsigned char, 45> encoded{};
  const int encoded_length = EVP_EncodeBlock(encoded.data(), digest.data(), 32);
  return std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(encoded_length));
}

bool verify_signature_at(std::int64_t now, std::string_view secret_key, std::string_view signature,
                         std::string_view method, std::string_view path, std::int64_t timestamp,
                         std::string_view body, std::int64_t max_age) {
  // Unsigned arithmetic gives the true distance even for extreme timestamps.
  const auto u_now = static_cast<std::uint64_t>(now);
  const auto u_timestamp = static_cast<std::uint64_t>(timestamp);
  const std::uint64_t distance = now >= timestamp ? u_now - u_timestamp : u_timestamp - u_now;
  if (max_age < 0 || distance > static_cast<std::uint64_t>(max_age)) return false;

  const std::string expected = generate_signature(secret_key, method, path, timestamp, body);
  // Lengths are public (always 44); only the content is compared in constant time.
  if (signature.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

bool verify_signature(std::string_view secret_key, std::string_view signature,
                      std::string_view method, std::string_view path, std::int64_t timestamp,
                      std::string_view body, std::int64_t max_age) {
  return verify_signature_at(static_cast<std::int64_t>(std::time(nullptr)), secret_key, signature,
                             method, path, timestamp, body, max_age);
}

}  // namespace zavrix
