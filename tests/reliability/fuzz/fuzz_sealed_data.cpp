// Sealed data under decrypt. The input is tried three ways:
//   - as sealed data: opening it with the prompt key fails (nobody can forge
//     a tag), and a failure's text carries neither key nor content;
//   - as a text to seal: it opens again to the same text, and every altered,
//     cut or extended sealing and every other key fails;
//   - as prompt files, sealed and raw, in a lookup folder: loading never
//     fails, and the persona table always holds the seven built-in types in
//     their order, each with the four texts every prompt is composed from.
#include "backend/prompts.h"
#include "encrypt/aes_crypto.h"
#include "tests/reliability/fuzz/fuzz_support.h"

#include <fstream>
#include <string>

using namespace zavrix;
using namespace zavrix::fuzz;

namespace {

namespace fs = std::filesystem;

AesKey key_from_hex(std::string_view hex) { return *decode_aes_key(std::string(hex)); }

const AesKey& prompt_key() {
  static const AesKey key = key_from_hex(kPromptKeyHex);
  return key;
}

const fs::path& lookup_dir() {
  static const fs::path dir = [] {
    const fs::path d = make_scratch_folder("zavrix-fuzz-sealed");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(lookup_dir(), ec);
    });
    return d;
  }();
  return dir;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

void write_bytes(const fs::path& path, std::span<const unsigned char> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Opening must fail; the failure's text must not give away key or content.
void expect_refused(std::span<const unsigned char> sealed, const AesKey& key, std::string_view content) {
  try {
    decrypt(sealed, key);
  } catch (const std::exception& e) {
    const std::string_view what = e.what();
    FUZZ_CHECK(what.find(kPromptKeyHex) == std::string_view::npos, what);
    if (content.size() >= 8) FUZZ_CHECK(what.find(content) == std::string_view::npos, what);
    return;
  }
  FUZZ_CHECK(false, "altered, cut or extended sealed data opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = as_text(data, size);
  const AesKey& key = prompt_key();

  // As sealed data.
  expect_refused(bytes_of(input), key, {});
  try {
    decrypt_bytes(bytes_of(input), key);
    FUZZ_CHECK(false, "raw bytes opened as sealed data");
  } catch (const std::exception&) {
  }

  // As a text to seal.
  const bool utf8 = is_valid_utf8(input);
  Bytes sealed;
  try {
    sealed = encrypt(input, key);
    FUZZ_CHECK(utf8, "text that is not UTF-8 was sealed");
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(!utf8, "valid UTF-8 was refused");
  }
  if (utf8) {
    FUZZ_CHECK(sealed.size() == NONCE_LENGTH + TAG_LENGTH + input.size(), "sealed size");
    FUZZ_CHECK(decrypt(sealed, key) == input, "the text did not come back");
    Bytes altered = sealed;
    const std::size_t at = size ? (data[0] * 131u + size) % altered.size() : 0;
    altered[at] ^= static_cast<unsigned char>(1u << (size % 8));
    expect_refused(altered, key, input);
    expect_refused(std::span(sealed).first(sealed.size() - 1), key, input);
    Bytes extended = sealed;
    extended.push_back(0);
    expect_refused(extended, key, input);
    AesKey other = key;
    other[size % other.size()] ^= 0x80;
    expect_refused(sealed, other, input);
  }

  // As prompt files: the coach prompt sealed, one persona sealed, one raw.
  const fs::path& dir = lookup_dir();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path(), ec);
  if (utf8) {
    write_bytes(dir / "coach_prompt.enc", sealed);
    write_bytes(dir / fs::path(u8"parent_怀疑型.enc"), sealed);
  }
  write_bytes(dir / fs::path(u8"parent_暴躁型.enc"), bytes_of(input));
  const PromptLibrary library = load_prompts(dir, key);
  FUZZ_CHECK(library.COACH_PROMPT == (utf8 ? std::string(input) : builtin_coach_prompt()),
             "coach prompt");
  const PersonaTable& builtin = builtin_parent_types();
  FUZZ_CHECK(library.PARENT_TYPES.size() == builtin.size(), to_compact_text(library.PARENT_TYPES));
  auto b = builtin.begin();
  for (auto it = library.PARENT_TYPES.begin(); it != library.PARENT_TYPES.end(); ++it, ++b) {
    FUZZ_CHECK(it.key() == b.key(), it.key());
    std::size_t texts = 0;
    for (const char* member : {"trait", "初级", "中级", "高级"}) {
      texts += it.value().contains(member) && it.value()[member].is_string();
    }
    FUZZ_CHECK(texts == 4 && it.value().size() == 4, to_compact_text(it.value()));
    for (const char* level : {"初级", "中级", "高级"}) {
      FUZZ_CHECK(!build_parent_prompt(library, it.key(), level).empty(), it.key());
    }
  }
  return 0;
}
