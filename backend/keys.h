// The version and the two secret settings, read once from the environment.
// Neither secret is ever shown in an answer, a log or a file.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace zavrix {

inline constexpr const char* VERSION = "S1.2.0";

using AesKey = std::array<unsigned char, 32>;

struct Keys {
  // HMAC_SECRET as given, unchanged and untested; absent when unset.
  std::optional<std::string> hmac_secret;
  // AES_KEY decoded; absent unless the variable is exactly 64 hex digits.
  std::optional<AesKey> aes_key;
};

// Reads HMAC_SECRET and AES_KEY from the process environment.
Keys read_keys();

// 64 hex digits (either case) to 32 bytes; nothing for any other text.
std::optional<AesKey> decode_aes_key(const std::string& text);

// The chat proxy's base URL: ZAVRIX_FC_URL when present (even empty, unchanged),
// else the built-in default.
std::string read_cloud_function_url();

// The built-in default base URL of the chat proxy (a build option).
std::string default_cloud_function_url();

}  // namespace zavrix
