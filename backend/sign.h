// Request signing shared with the chat proxy: HMAC-SHA-256 over
// "METHOD|PATH|TIMESTAMP|BODY", keyed with the secret's UTF-8 bytes (never
// hex-decoded), Base64 with padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zavrix {

std::string generate_signature(std::string_view secret_key, std::string_view method,
                               std::string_view path, std::int64_t timestamp,
                               std::string_view body = {});

// True when `signature` is right and `timestamp` lies within `max_age` seconds
// of the current Unix time (either side; exactly max_age still passes).
bool verify_signature(std::string_view secret_key, std::string_view signature,
                      std::string_view method, std::string_view path, std::int64_t timestamp,
                      std::string_view body = {}, std::int64_t max_age = 300);

// The same check against a given clock reading (the proxy's and the tests' seam).
bool verify_signature_at(std::int64_t now, std::string_view secret_key, std::string_view signature,
                         std::string_view method, std::string_view path, std::int64_t timestamp,
                         std::string_view body = {}, std::int64_t max_age = 300);

}  // namespace zavrix
