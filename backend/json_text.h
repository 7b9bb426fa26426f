// The two JSON text forms the program writes, and the one way it reads JSON.
//
// Compact form: no whitespace at all; used for the chat proxy body (which is
// signed byte for byte) and for every JSON answer. Indented form: 2 spaces per
// level, ": " after names; used for record and export files. Both write
// non-ASCII characters as UTF-8, escape only '"', '\' and U+0000..U+001F, and
// write doubles in the shortest text that reads back to the same value.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zavrix {

using Json = nlohmann::ordered_json;

// Deeper input is refused before parsing: writing and copying values recurse.
inline constexpr int kMaxJsonDepth = 512;

std::string to_compact_text(const Json& value);

// Line ending is LF, or CR LF on Windows.
std::string to_indented_text(const Json& value);

// The text form of one double, as both forms write it: 0.1, 1.0, 1e-05, 1e+16.
std::string double_text(double value);

// Parses a JSON text (UTF-8, no byte-order mark). Throws std::runtime_error
// with a short reason on malformed, invalid UTF-8 or too deeply nested input.
Json parse_json(std::string_view text);

}  // namespace zavrix
