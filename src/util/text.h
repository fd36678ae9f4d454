#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velquon::util {

// Shortest decimal form of a number: 25, 0.5, -3.25, 1e+21.
std::string FormatNumber(double value);
std::string FormatNumber(int64_t value);
inline std::string FormatNumber(int value) { return FormatNumber(static_cast<int64_t>(value)); }
inline std::string FormatBool(bool value) { return value ? "true" : "false"; }

// Plain text form of a value inside log and operation texts: numbers shortest, flags true/false,
// texts as they are, maps as map[k:v k2:v2] with sorted keys, lists as [a b], null as <nil>.
std::string ValueText(const Json& value);

// Duration texts: 0s, 500ms, 1s, 30s, 1m0.5s, 1h2m3s.
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in local time with its offset, e.g. 2026-03-05T08:07:09+08:00.
std::string FormatRfc3339(std::chrono::system_clock::time_point t);

// Local time texts.
std::string FormatLocalDateTime(std::chrono::system_clock::time_point t);  // 2026-03-05 08:07:09
std::string FormatLocalMonthDayTime(std::chrono::system_clock::time_point t);  // 03-05 08:07:09
std::string FormatLocalHHMM(std::chrono::system_clock::time_point t);  // 08:07

// Unix seconds and milliseconds of a wall time.
int64_t UnixSeconds(std::chrono::system_clock::time_point t);
int64_t UnixMillis(std::chrono::system_clock::time_point t);

// Decimal integer reader: leading blanks, one optional sign, then digits (trailing text ignored).
// nullopt when there are no digits or the value overflows int64.
std::optional<int64_t> ParseLeadingInt(std::string_view text);

// Removes ASCII blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view text);

// Valid UTF-8 check.
bool IsValidUtf8(std::string_view text);

}  // namespace velquon::util
