// Placeholder until the prompt library lands.
#include "backend/prompts.h"

#include <stdexcept>

namespace zavrix {

const std::string& builtin_coach_prompt() { static const std::string s; return s; }
const std::string& builtin_parent_base() { static const std::string s; return s; }
const PersonaTable& builtin_parent_types() { static const PersonaTable t = PersonaTable::object(); return t; }

PromptLibrary load_prompts(const std::filesystem::path&, const std::optional<AesKey>&) {
  return PromptLibrary{builtin_coach_prompt(), builtin_parent_types()};
}

std::string build_parent_prompt(const PromptLibrary&, const Json&, const Json&) {
  throw std::runtime_error("persona prompts not built yet");
}

}  // namespace zavrix
