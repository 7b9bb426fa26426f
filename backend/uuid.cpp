/*
 * Draws 16 bytes from OpenSSL's random generator, stamps the version-4 and variant bits into them,
 * and prints them as lower-case hex, hyphenated or not; a generator failure becomes
 * std::runtime_error.
 */
#include "backend/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace zavrix {
namespace {

std::array<unsigned char, 16> random_v4_bytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  // Byte 6 keeps its low nibble and gets 4 as its high nibble, the version: 0xA7 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the variant, so that byte always lies in 0x80 to 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string hex(const std::array<unsigned char, 16>& b, bool hyphens) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string new_uuid4() { return hex(random_v4_bytes(), true); }
std::string new_uuid4_hex() { return hex(random_v4_bytes(), false); }

}  // namespace zavrix
