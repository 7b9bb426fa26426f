// The prompt library: the coach prompt, the parent base prompt, the persona
// table and the persona prompt template, and the loading of sealed prompt
// files that may replace the coach prompt and persona entries.
#pragma once

#include "backend/json_text.h"
#include "backend/keys.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zavrix {

// Ordered map from persona type key to persona entry
// {"trait", "初级", "中级", "高级"}.
using PersonaTable = Json;

// The texts in use, fixed once at set-up and only read afterwards.
struct PromptLibrary {
  std::string COACH_PROMPT;
  PersonaTable PARENT_TYPES;
};

// The built-in texts.
const std::string& builtin_coach_prompt();
const std::string& builtin_parent_base();
const PersonaTable& builtin_parent_types();

// Loads the library once: sealed files in `lookup_dir` opened with `key`, each
// failure falling back to the built-in text it would have replaced.
PromptLibrary load_prompts(const std::filesystem::path& lookup_dir,
                           const std::optional<AesKey>& key);

// The persona prompt for a type key and a level key. Throws std::runtime_error
// when the table lacks the type or the entry lacks the level (including keys
// that are not text).
std::string build_parent_prompt(const PromptLibrary& library, const Json& parent_type,
                                const Json& difficulty);

}  // namespace zavrix
