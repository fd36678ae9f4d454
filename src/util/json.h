#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velquon::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of objects and lists accepted from outside.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses outside text without throwing. Answers nullopt for text that is not JSON or that nests
// deeper than kMaxJsonDepth. Every outside input goes through here.
std::optional<Json> ParseJson(std::string_view text);
// Same, and on failure tells the byte offset where parsing stopped (for logs; never the content).
std::optional<Json> ParseJson(std::string_view text, std::size_t& errorOffset);

// Compact encoding that never throws: invalid UTF-8 is replaced.
std::string Dump(const Json& value);
std::string Dump(const OrderedJson& value);

// Appends a text as Dump writes it (quoted and escaped, invalid UTF-8 replaced), for answers
// written directly as text.
void AppendJsonText(std::string& out, std::string_view text);
// Whether Dump writes the text as it is between the quotes: valid UTF-8 with nothing to escape.
bool IsPlainJsonText(std::string_view text);

// Clamps to the int64 range and truncates toward zero; NaN is 0.
int64_t ToInt64(double value);

// A JSON number for a double: an integer when it is finite and whole, so 25.0 is written as 25.
Json Number(double value);
OrderedJson OrderedNumber(double value);

// Typed member accessors over outside JSON: a missing member, a non-object, or a member of
// another JSON type answers nullopt.
std::optional<std::string> GetString(const Json& obj, std::string_view key);
std::optional<double> GetNumber(const Json& obj, std::string_view key);
std::optional<int64_t> GetInt(const Json& obj, std::string_view key);
std::optional<bool> GetBool(const Json& obj, std::string_view key);
const Json* GetObject(const Json& obj, std::string_view key);
const Json* GetArray(const Json& obj, std::string_view key);
const Json* GetMember(const Json& obj, std::string_view key);

// Value accessors for list elements and other bare values.
std::optional<std::string> AsString(const Json& value);
std::optional<double> AsNumber(const Json& value);
std::optional<int64_t> AsInt(const Json& value);

// Text elements of a list member, other elements skipped; nullopt when the member is not a list.
std::optional<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key);

// Saturating conversions of settings to durations.
int64_t SaturatingMul(int64_t a, int64_t b);

}  // namespace velquon::util
