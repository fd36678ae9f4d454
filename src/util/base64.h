#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velquon::util {

// Standard base64 (RFC 4648 alphabet, with padding).
std::string Base64Encode(std::string_view bytes);

// Strict decoding: the length is a multiple of four, padding only at the end, no blanks, and the
// unused bits of the last character are zero. nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace velquon::util
