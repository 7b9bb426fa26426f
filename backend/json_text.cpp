/*
 * Turns Json values into the program's two text forms and reads JSON text back. Both writers walk
 * a value recursively and share append_scalar for leaves, append_string for keys and strings and
 * append_double for floats, so compact and indented output differ only in the whitespace between
 * tokens. parse_json screens the raw text for a byte-order mark and for nesting beyond
 * kMaxJsonDepth before handing it to nlohmann's parser, so parsed values stay within the depth the
 * recursive writers walk.
 */
#include "backend/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zavrix {
namespace {

#ifdef _WIN32
// Only the indented writer uses this; the compact form has no line breaks at all.
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when
// none does (a stray continuation byte, an overlong form, a surrogate, a cut
// sequence, a value above U+10FFFF).
std::size_t utf8_sequence_at(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's high bits give the length and its low bits seed cp; min is the smallest code
  // point that length may carry, so an overlong form such as C0 80 is refused. A continuation byte
  // (10xxxxxx) or any lead byte from 0xF8 up takes the else branch and gives 0.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Fewer than n bytes remain, so the sequence is cut.
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six payload bits.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, below min 0x800, so it is overlong and gives 0; ED A0 80
  // decodes to 0xD800, a surrogate, and also gives 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Both forms are UTF-8 whatever a string holds: a byte that starts no
// well-formed sequence (failure texts can quote raw input) is written as
// U+FFFD. Parsed text is always well-formed, so it passes unchanged.
void append_string(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A well-formed sequence is copied whole, and i += n - 1 plus the loop's ++i lands on the byte
    // after it. A bad byte becomes one U+FFFD and scanning resumes at the next byte, so a
    // three-byte sequence cut to E2 82 gives two replacements.
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_at(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s, i, n);
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  // These words are written bare, without quotes, in both forms.
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d > 0 ? "Infinity" : "-Infinity"; return; }
  // Shortest round-trip digits in scientific form, then laid out: exponent
  // form below 1e-4 and from 1e16 on, fixed notation with ".0" otherwise.
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that read back to d, e.g.
  // 0.1 gives 1e-01 and 1234.5 gives 1.2345e+03.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  bool negative = false;
  if (!mantissa.empty() && mantissa.front() == '-') {
    negative = true;
    mantissa.remove_prefix(1);
  }
  // The mantissa's point is dropped, so 1.2345 leaves the digit string 12345.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (negative) out.push_back('-');
  // Example: 0.00001 gives digits 1 and exponent -5, so it is written 1e-05; 1e16 is written
  // 1e+16.
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char ebuf[16];
    // %02d pads to two digits, as in e-05; a three-digit exponent such as e+300 is written as is.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
    return;
  }
  const int n = static_cast<int>(digits.size());
  // Example: 0.001234 has digits 1234 and exponent -3, giving 0. then two zeros then 1234.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent + 1));
  }
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_double(out, v.get<double>()); break;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    // Binary values have no JSON text and are written as null; any other type not listed writes
    // nothing.
    case Json::value_t::binary: out += "null"; break;
    default: break;
  }
}

void write_compact(std::string& out, const Json& v) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    // ordered_json keeps insertion order, so the same value always yields the same bytes, which
    // the signed proxy body relies on.
    for (const auto& [key, item] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, key);
      out.push_back(':');
      write_compact(out, item);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(out, item);
    }
    out.push_back(']');
  } else {
    append_scalar(out, v);
  }
}

// depth is v's own level: members go on new lines at depth + 1 and the closing bracket returns to
// depth. Example: {"a":[1]} becomes {, then "a": [ indented 2, then 1 indented 4, then ] indented
// 2, then }.
void write_indented(std::string& out, const Json& v, size_t depth) {
  const auto indent = [&](size_t level) {
    out += kNewline;
    out.append(level * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) { out += "{}"; return; }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      indent(depth + 1);
      append_string(out, key);
      out += ": ";
      write_indented(out, item, depth + 1);
    }
    indent(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    if (v.empty()) { out += "[]"; return; }
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      indent(depth + 1);
      write_indented(out, item, depth + 1);
    }
    indent(depth);
    out.push_back(']');
  } else {
    append_scalar(out, v);
  }
}

// Nesting depth of a JSON text, counted outside strings. Cheap, and keeps the
// recursive writers and copies away from input that would exhaust the stack.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Brackets inside strings are skipped by tracking quotes and the one character after a
  // backslash. Only the running maximum is checked here; whether brackets match is left to
  // Json::parse.
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // With limit 512, 512 open containers at once pass and the 513th fails.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// The same layout both writers use for a float member.
std::string double_text(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string to_compact_text(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string to_indented_text(const Json& value) {
  std::string out;
  write_indented(out, value, 0);
  return out;
}

Json parse_json(std::string_view text) {
  // Refused here because nlohmann's parser would otherwise skip a leading byte-order mark and
  // accept the text.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    throw std::runtime_error("JSON text begins with a byte-order mark");
  }
  // Runs before parsing so a deeply nested value is never built.
  if (!nesting_within(text, kMaxJsonDepth)) {
    throw std::runtime_error("JSON text is nested too deeply");
  }
  try {
    // Json::parse also rejects invalid UTF-8 in strings, which reaches the caller through the
    // catch below.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Every library error becomes std::runtime_error carrying the library's own message.
    throw std::runtime_error(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace zavrix
