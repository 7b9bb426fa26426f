// Sealed prompt files: a text encrypted and authenticated with AES-256-GCM.
//
// Byte format, with nothing before or after it:
//   nonce (12 bytes, fresh per sealing) | tag (16 bytes) | ciphertext (n bytes)
// where n is the length of the text's UTF-8 bytes; no associated data.
//
// Every failure is thrown as an exception whose text says what went wrong (never
// a key or any of the text). Nothing is caught, logged or kept between calls, so
// the operations may run on several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavrix {

inline constexpr std::size_t KEY_LENGTH = 32;    // AES-256
inline constexpr std::size_t NONCE_LENGTH = 12;  // 96-bit GCM nonce
inline constexpr std::size_t TAG_LENGTH = 16;    // full 128-bit GCM tag

using Bytes = std::vector<unsigned char>;

// A new key from the cryptographic random source.
std::array<unsigned char, KEY_LENGTH> generate_key();

// Seals a text. Throws std::invalid_argument for a key that is not KEY_LENGTH
// bytes or a text that is not valid UTF-8 (it could never be opened again).
Bytes encrypt(std::string_view plaintext, std::span<const unsigned char> key);

// Opens sealed data. Throws when the tag does not verify (wrong key, altered,
// cut or extended data) without giving out any of the text, and when the
// opened bytes are not strictly valid UTF-8.
std::string decrypt(std::span<const unsigned char> encrypted_data,
                    std::span<const unsigned char> key);

// encrypt() written as the whole content of the file, created or replaced.
void encrypt_to_file(std::string_view plaintext, std::span<const unsigned char> key,
                     const std::filesystem::path& filepath);

// The whole file read and closed, then opened as decrypt() does. An absent
// path, a directory or an unreadable file fails before any decryption.
std::string decrypt_from_file(const std::filesystem::path& filepath,
                              std::span<const unsigned char> key);

// Zeroes the buffer in place in a way the optimiser cannot drop.
void secure_erase(std::span<unsigned char> data);

// The same format over raw bytes, without the UTF-8 rule on either side.
Bytes encrypt_bytes(std::span<const unsigned char> data, std::span<const unsigned char> key);
Bytes decrypt_bytes(std::span<const unsigned char> encrypted_data,
                    std::span<const unsigned char> key);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace zavrix
