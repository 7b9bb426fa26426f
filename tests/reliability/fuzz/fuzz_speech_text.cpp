// Text to the speech request: the first byte picks a chunk size (8 to 263
// bytes, so texts split often), the rest is the text. Properties:
//   - escaping refuses exactly the texts that are not UTF-8;
//   - every chunk is at most the chunk size, not blank, and makes a
//     well-formed SSML document: only XML characters, tags balanced, '<'
//     only in tags, '&' only in entities;
//   - the chunks' text, un-escaped as an XML reader does, is the text itself
//     (characters XML cannot carry spoken as blanks, as documented), blanks
//     between words aside; a text that needs one chunk comes back exactly.
#include "backend/edge_speech.h"
#include "encrypt/aes_crypto.h"
#include "tests/reliability/fuzz/fuzz_support.h"

#include <string>
#include <vector>

using namespace zavrix;
using namespace zavrix::fuzz;

namespace {

// Decodes one UTF-8 sequence at `i` (input already checked to be UTF-8).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  ++i;
  for (; extra > 0; --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The character data of a well-formed document of elements and text, read
// as an XML processor reads it; a property failure when it is not well-formed.
std::string xml_text(std::string_view doc) {
  FUZZ_CHECK(is_valid_utf8(doc), doc);
  for (std::size_t i = 0; i < doc.size();) FUZZ_CHECK(is_xml_char(next_code_point(doc, i)), doc);

  std::string text;
  std::vector<std::string> open;
  bool had_root = false;
  std::size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] == '<') {
      const std::size_t end = doc.find('>', i);
      FUZZ_CHECK(end != std::string_view::npos, doc);
      std::string_view tag = doc.substr(i + 1, end - i - 1);
      i = end + 1;
      if (tag.starts_with("/")) {
        FUZZ_CHECK(!open.empty() && open.back() == tag.substr(1), doc);
        open.pop_back();
        continue;
      }
      FUZZ_CHECK(!open.empty() || !had_root, doc);  // one root element
      const std::size_t name_end = tag.find(' ');
      open.emplace_back(tag.substr(0, name_end));
      had_root = true;
      // Attributes: name='value' with no '<', '&' or quote inside the value.
      std::string_view attrs = name_end == std::string_view::npos ? "" : tag.substr(name_end);
      while (!attrs.empty()) {
        FUZZ_CHECK(attrs.front() == ' ', doc);
        const std::size_t eq = attrs.find("='");
        FUZZ_CHECK(eq != std::string_view::npos, doc);
        const std::size_t close = attrs.find('\'', eq + 2);
        FUZZ_CHECK(close != std::string_view::npos, doc);
        const std::string_view value = attrs.substr(eq + 2, close - eq - 2);
        FUZZ_CHECK(value.find_first_of("<&") == std::string_view::npos, doc);
        attrs.remove_prefix(close + 1);
      }
      continue;
    }
    FUZZ_CHECK(!open.empty(), doc);  // no text outside the root
    if (doc[i] == '&') {
      const std::size_t semi = doc.find(';', i);
      FUZZ_CHECK(semi != std::string_view::npos, doc);
      const std::string_view entity = doc.substr(i, semi - i + 1);
      if (entity == "&amp;") text += '&';
      else if (entity == "&lt;") text += '<';
      else if (entity == "&gt;") text += '>';
      else if (entity == "&quot;") text += '"';
      else if (entity == "&apos;") text += '\'';
      else FUZZ_CHECK(false, entity);
      i = semi + 1;
      continue;
    }
    FUZZ_CHECK(!doc.substr(i).starts_with("]]>"), doc);
    // Line ends are normalised to line feeds.
    if (doc[i] == '\r') {
      text += '\n';
      i += doc.substr(i).starts_with("\r\n") ? 2 : 1;
      continue;
    }
    text += doc[i++];
  }
  FUZZ_CHECK(open.empty() && had_root, doc);
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!is_blank(c)) out += c;
  }
  return out;
}

void check_chunks(std::string_view text, std::string_view escaped, std::size_t max_bytes) {
  const std::vector<std::string> chunks = split_speech_text(escaped, max_bytes);
  std::string spoken;
  for (const std::string& chunk : chunks) {
    FUZZ_CHECK(!chunk.empty() && chunk.size() <= max_bytes, chunk);
    FUZZ_CHECK(!is_blank(chunk.front()) && !is_blank(chunk.back()), chunk);
    const std::string document = speech_ssml(chunk, "zh-CN-XiaoxiaoNeural", "-20%", "+5Hz");
    spoken += xml_text(document);
  }
  // What the voice is given to say: the text, with the characters XML cannot
  // carry (controls, U+FFFE, U+FFFF) as blanks.
  std::string expected;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0) {
      expected += ' ';
      i += 2;
    } else if (static_cast<unsigned char>(text[i]) < 0x20 && !is_blank(text[i])) {
      expected += ' ';
    } else {
      expected += text[i];
    }
  }
  FUZZ_CHECK(without_blanks(spoken) == without_blanks(expected), spoken);
  const bool trimmed = !expected.empty() && !is_blank(expected.front()) && !is_blank(expected.back());
  if (chunks.size() == 1 && trimmed && expected.find('\r') == std::string::npos) {
    FUZZ_CHECK(spoken == expected, spoken);
  }
  if (without_blanks(expected).empty()) FUZZ_CHECK(chunks.empty(), "a blank text gave chunks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_bytes = 8 + data[0];
  const std::string_view text = as_text(data + 1, size - 1);

  std::string escaped;
  try {
    escaped = escape_speech_text(text);
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!is_valid_utf8(text), "valid UTF-8 refused");
    return 0;
  }
  FUZZ_CHECK(is_valid_utf8(text), "text that is not UTF-8 accepted");
  check_chunks(text, escaped, max_bytes);
  check_chunks(text, escaped, 4096);
  return 0;
}
