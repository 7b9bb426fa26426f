// The speech client for Microsoft Edge's online read-aloud voice: a WebSocket
// over TLS per text chunk, speaking SSML and receiving MP3 in binary frames.
//
// The public endpoint, its client token, version string and user agent live
// together at the top of edge_speech.cpp: the service changes them every few
// months, and an update should be one edit there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/clock.h"
#include "backend/speech_client.h"

namespace zavrix {

struct EdgeSpeechOptions {
  // "wss://host[:port]/path" or, for tests on loopback, "ws://..."; empty
  // means the public endpoint.
  std::string endpoint;
  // An extra certificate authority for the TLS connection, trusted in tests only.
  std::optional<std::filesystem::path> extra_ca_file;
  // Resolving, connecting, the TLS and the WebSocket handshake together.
  std::chrono::milliseconds connect_timeout{10000};
  // Each send, and each wait for the next frame of the answer.
  std::chrono::milliseconds frame_timeout{60000};
  // Time for the Sec-MS-GEC token and the message time stamps; the machine's
  // clock when empty.
  std::shared_ptr<Clock> clock;
};

// Throws std::invalid_argument for an endpoint that is not a ws:// or wss:// URL.
std::shared_ptr<SpeechClient> make_edge_speech_client(EdgeSpeechOptions options);

std::shared_ptr<SpeechClient> make_edge_speech_client(
    const std::optional<std::filesystem::path>& extra_ca_file = std::nullopt);

// The pieces of the protocol that need no network, open for tests.

// The Sec-MS-GEC token for a (skew-corrected) Unix time: SHA-256, upper-case
// hex, of the 5-minute Windows file-time window followed by the client token.
std::string sec_ms_gec(std::int64_t unix_seconds);

// "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)", as a
// browser's Date.toString() writes UTC; independent of the process locale.
std::string javascript_date_text(std::int64_t unix_seconds);

// Control characters other than tab, line feed and carriage return, and the
// non-characters U+FFFE and U+FFFF, become blanks (XML cannot carry them);
// '&', '<' and '>' become entities. Throws
// std::runtime_error for text that is not valid UTF-8.
std::string escape_speech_text(std::string_view text);

// The SSML document that speaks one escaped chunk with a voice ("zh-CN-
// XiaoxiaoNeural" or a long voice name), a rate and a pitch.
std::string speech_ssml(std::string_view escaped_chunk, const std::string& voice,
                        std::string_view rate, std::string_view pitch);

// Splits escaped text into chunks of at most `max_bytes` bytes (at least 8),
// each cut at the last line break that fits, else the last blank, else the
// last code-point boundary, and never inside an entity. Chunks are trimmed of
// surrounding blanks and line breaks; blank chunks are dropped.
std::vector<std::string> split_speech_text(std::string_view escaped, std::size_t max_bytes = 4096);

}  // namespace zavrix
