#pragma once

#include <cstddef>
#include <string_view>

namespace velquon::util {

// Byte length of the character that starts at `pos` (pos < text.size()): the length of a valid
// UTF-8 sequence, or 1 for a byte that does not start one (each such byte counts as one character).
std::size_t Utf8CharWidth(std::string_view text, std::size_t pos);

// The longest start of the text of whole characters that is at most maxBytes long.
std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes);

}  // namespace velquon::util
