#pragma once

#include <string>
#include <string_view>

namespace velquon::util {

// Percent-encodes every byte other than the unreserved ASCII characters (letters, digits, "-", ".",
// "_", "~"), so the text is safe both as a query value and as one path segment.
std::string PercentEncode(std::string_view text);

}  // namespace velquon::util
