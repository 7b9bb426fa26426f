// What the fuzz targets share: a property check that stops the run with the
// input saved, a scratch folder on a RAM disk when there is one, and the two
// secrets the targets watch for in everything the service gives out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace zavrix::fuzz {

// A property failure is a crash to libFuzzer: it saves the input and stops.
[[noreturn]] inline void property_failed(const char* what, std::string_view detail,
                                         const char* file, int line) {
  std::fprintf(stderr, "\nPROPERTY FAILED at %s:%d: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(std::min<std::size_t>(detail.size(), 2000)),
                 detail.data());
  }
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                                   \
  do {                                                                                  \
    if (!(condition)) ::zavrix::fuzz::property_failed(#condition, (detail), __FILE__, __LINE__); \
  } while (0)

// A fresh folder, on /dev/shm when it exists: record writes fsync, which costs
// nothing there and a disk flush elsewhere.
std::filesystem::path make_scratch_folder(const char* prefix);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The signing secret and prompt key the service harness runs with; no answer
// may ever contain either.
inline constexpr std::string_view kSigningSecret =
    "5e1f0c8a9b7d6e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f";
inline constexpr std::string_view kPromptKeyHex =
    "8F3A61C2D4E5B6A7980112233445566778899AABBCCDDEEFF00112233445566A";

// Text that only decoy files outside the served folders hold.
inline constexpr std::string_view kDecoyMarker = "ZAVRIX-DECOY-5d1c0e";

}  // namespace zavrix::fuzz
