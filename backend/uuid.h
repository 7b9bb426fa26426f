// Random identifiers from the cryptographic random source.
#pragma once

#include <string>

namespace zavrix {

// UUID version 4 in canonical lower-case form, 36 characters.
std::string new_uuid4();

// The same 32 hex digits without hyphens.
std::string new_uuid4_hex();

}  // namespace zavrix
