/*
 * Reads the secret and URL settings from the process environment each time it is called, decoding
 * the AES key from hex; read_keys leaves a member empty when its variable is unset or, for the
 * key, not exactly 64 hex digits.
 */
#include "backend/keys.h"

#include <cstdlib>

#ifndef ZAVRIX_DEFAULT_FC_URL
// A build may predefine ZAVRIX_DEFAULT_FC_URL to set this default; otherwise this value is
// compiled in.
#define ZAVRIX_DEFAULT_FC_URL "https://chat-proxy.zavrix.invalid"
#endif

namespace zavrix {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<AesKey> decode_aes_key(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  AesKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // One non-hex character refuses the whole key; no partial key is returned.
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

Keys read_keys() {
  Keys keys;
  if (const char* secret = std::getenv("HMAC_SECRET")) keys.hmac_secret = std::string(secret);
  if (const char* aes = std::getenv("AES_KEY")) keys.aes_key = decode_aes_key(aes);
  return keys;
}

std::string default_cloud_function_url() { return ZAVRIX_DEFAULT_FC_URL; }

std::string read_cloud_function_url() {
  if (const char* url = std::getenv("ZAVRIX_FC_URL")) return url;
  return default_cloud_function_url();
}

}  // namespace zavrix
