#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velquon::app {

// The number in a computer name: its ASCII digits joined and read in decimal (PC-012 and A1B2 give
// 12); 0 without digits; the largest int64 when the digits do not fit.
int64_t extractNumber(std::string_view text);

// The machine numbers a room name announces, by the first form that yields any: ranges
// ("1-10", "01~05", with em or en dashes too), underscores ("3_5_7"), commas (also fullwidth),
// blanks ("11 12 13"), a single number. Only numbers above 0 that fit in int64 count.
std::vector<int64_t> extractNumberRange(std::string_view text);

}  // namespace velquon::app
