#include "backend/prompts.h"

#include "backend/prompt_texts.h"
#include "encrypt/aes_crypto.h"

#include <array>
#include <stdexcept>
#include <system_error>

namespace zavrix {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> kLevelKeys = {"初级", "中级", "高级"};

// File names hold the Chinese type keys; keep them UTF-8 on every system.
fs::path utf8_path(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

bool is_level_key(const std::string& key) {
  for (const char* level : kLevelKeys) {
    if (key == level) return true;
  }
  return false;
}

// The opened text of one sealed file in the lookup folder, or nothing when it is
// absent or fails to open for any reason (unreadable, a directory, wrong key,
// altered or cut data, not UTF-8). Failures are deliberately silent: the caller
// falls back to the built-in text.
std::optional<std::string> try_decrypt(const fs::path& lookup_dir, const std::string& filename,
                                       const AesKey& aes_key_bytes) {
  try {
    const fs::path path = lookup_dir / utf8_path(filename);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    return decrypt_from_file(path, aes_key_bytes);
  } catch (...) {
    return std::nullopt;
  }
}

// A persona entry can replace a built-in one only when it has the four texts a
// persona prompt is composed from. Only those four are kept, in their order.
std::optional<Json> valid_persona_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json entry = Json::object();
  for (const char* member : {"trait", "初级", "中级", "高级"}) {
    const auto it = value.find(member);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    entry[member] = *it;
  }
  return entry;
}

// The persona table in use. It always holds the seven built-in types in their
// order, so no request for one of them fails because a file is missing or
// damaged: a type whose file opens to a valid entry takes it, every other type
// keeps its built-in entry. A file whose text is not JSON gives up all files.
PersonaTable load_persona_table(const fs::path& lookup_dir, const AesKey& key) {
  const PersonaTable& builtin = builtin_parent_types();
  PersonaTable table = builtin;
  for (auto it = builtin.begin(); it != builtin.end(); ++it) {
    const std::string& type = it.key();
    const auto text = try_decrypt(lookup_dir, "parent_" + type + ".enc", key);
    if (!text || text->empty()) continue;
    Json parsed;
    try {
      parsed = parse_json(*text);
    } catch (const std::exception&) {
      return builtin;
    }
    if (auto entry = valid_persona_entry(parsed)) table[type] = std::move(*entry);
  }
  return table;
}

// Fills the template in one pass; text put in for a placeholder is never
// scanned again, so a brace in a loaded trait stays as written.
std::string fill_template(const std::string& parent_type, const std::string& level,
                          const std::string& trait, const std::string& level_text) {
  const std::string& pattern = persona_prompt_template();
  const std::array<std::pair<std::string_view, const std::string*>, 4> fields = {{
      {"{type}", &parent_type},
      {"{level}", &level},
      {"{trait}", &trait},
      {"{level text}", &level_text},
  }};
  std::string out;
  out.reserve(pattern.size() + 4 * parent_type.size() + 6 * level.size() + trait.size() +
              level_text.size());
  std::size_t i = 0;
  while (i < pattern.size()) {
    bool replaced = false;
    if (pattern[i] == '{') {
      for (const auto& [name, value] : fields) {
        if (pattern.compare(i, name.size(), name) == 0) {
          out += *value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += pattern[i++];
  }
  return out;
}

}  // namespace

PromptLibrary load_prompts(const std::filesystem::path& lookup_dir,
                           const std::optional<AesKey>& key) {
  PromptLibrary library{builtin_coach_prompt(), builtin_parent_types()};
  if (!key) return library;  // no key: no file is touched

  // An opened coach file is used even when its text is empty.
  if (auto coach = try_decrypt(lookup_dir, "coach_prompt.enc", *key)) {
    library.COACH_PROMPT = std::move(*coach);
  }
  library.PARENT_TYPES = load_persona_table(lookup_dir, *key);
  return library;
}

std::string build_parent_prompt(const PromptLibrary& library, const Json& parent_type,
                                const Json& difficulty) {
  if (!parent_type.is_string()) throw std::runtime_error("persona type is not a text");
  if (!difficulty.is_string()) throw std::runtime_error("difficulty is not a text");
  const auto& type = parent_type.get_ref<const std::string&>();
  const auto& level = difficulty.get_ref<const std::string&>();

  const auto entry = library.PARENT_TYPES.find(type);
  if (entry == library.PARENT_TYPES.end()) {
    throw std::runtime_error("unknown persona type: " + type);
  }
  if (!entry->is_object()) throw std::runtime_error("persona entry is not an object: " + type);
  // Only the three level keys name a level; "trait" is not one.
  const auto level_text = is_level_key(level) ? entry->find(level) : entry->end();
  if (level_text == entry->end() || !level_text->is_string()) {
    throw std::runtime_error("unknown difficulty for " + type + ": " + level);
  }
  const auto trait = entry->find("trait");
  if (trait == entry->end() || !trait->is_string()) {
    throw std::runtime_error("persona entry has no trait text: " + type);
  }
  return builtin_parent_base() + fill_template(type, level, trait->get_ref<const std::string&>(),
                                               level_text->get_ref<const std::string&>());
}

}  // namespace zavrix
