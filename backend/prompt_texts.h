// The built-in prompt texts, kept apart from the code that uses them so the
// Chinese wording can be edited on its own. Private to the prompt library.
#pragma once

#include <string>

namespace zavrix {

// The persona prompt template, appended directly to the parent base prompt.
// Placeholders: {type}, {level}, {trait}, {level text}; filled in one pass,
// so text put in for one placeholder is never read for another.
const std::string& persona_prompt_template();

}  // namespace zavrix
