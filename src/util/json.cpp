/*
 * Parses JSON under a nesting limit and offers typed accessors that answer nullopt or null instead
 * of throwing. ParseJson drives a SAX parse through BoundedDomBuilder, which forwards every event
 * to the library's DOM builder but counts container depth and fails past kMaxJsonDepth. On failure
 * the offset comes from the parser, or from a separate text scan when depth was the cause. The
 * dump helpers replace invalid UTF-8, and the number helpers saturate rather than overflow.
 */
#include "util/json.h"

#include <cmath>
#include <limits>

namespace velquon::util {

namespace {

// Builds the tree through the SAX interface so that a value nested deeper than the limit stops
// the parse before it is built: copying or destroying an unbounded tree would recurse without
// bound.
class BoundedDomBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The DOM builder writes straight into root; false turns off its exceptions so errors come
    // back through return values.
    BoundedDomBuilder(Json& root, std::size_t maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    // enter runs first so an over-deep container is refused before the DOM builder opens it.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(string_t& v) { return dom_.key(v); }
    bool end_object() {
        // No underflow check: the parser only sends an end event for a container whose start was
        // accepted.
        depth_--;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        depth_--;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        failed_ = true;
        errorPos_ = position;
        return dom_.parse_error(position, token, e);
    }

    bool failed() const { return failed_; }
    bool tooDeep() const { return tooDeep_; }
    std::size_t errorPos() const { return errorPos_; }

private:
    bool enter() {
        // Depth counts open containers: with a limit of 2, [[1]] passes and [[[1]]] fails on the
        // third bracket.
        if (++depth_ > maxDepth_) {
            tooDeep_ = true;
            failed_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    bool failed_ = false;
    bool tooDeep_ = false;
    std::size_t errorPos_ = 0;
};

// Offset of the bracket that opens one level more than allowed (the SAX events carry no offset).
std::size_t offsetPastDepth(std::string_view text, std::size_t maxDepth) {
    // Brackets inside strings are ignored, and the byte after a backslash is skipped so an escaped
    // quote does not end a string; with limit 1, {"a":"[","b":[]} gives 13, the second real
    // bracket.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxDepth) return i;
        } else if (c == '}' || c == ']') {
            if (depth > 0) depth--;
        }
    }
    return text.size();
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) {
    std::size_t ignored = 0;
    return ParseJson(text, ignored);
}

std::optional<Json> ParseJson(std::string_view text, std::size_t& errorOffset) {
    errorOffset = 0;
    Json value;
    BoundedDomBuilder builder(value, kMaxJsonDepth);
    bool ok = false;
    // The strict flag makes any content after the value an error.
    try {
        ok =
            Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (...) {
        ok = false;
    }
    if (!ok || builder.failed()) {
        errorOffset = builder.tooDeep() ? offsetPastDepth(text, kMaxJsonDepth) : builder.errorPos();
        return std::nullopt;
    }
    return value;
}

// Indent -1 gives compact output, ensure_ascii false keeps UTF-8 as is, and replace puts U+FFFD
// for invalid bytes instead of throwing.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// True only when the bytes can sit between quotes unchanged: no control character, quote or
// backslash, and strictly valid UTF-8 with no overlong forms, surrogates or code points above
// U+10FFFF.
bool IsPlainJsonText(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Continuation bytes in [lo, hi] for the second byte, 80..BF for the rest (the strict
    // UTF-8 table, as the encoder checks it).
    auto cont = [&](std::size_t at, unsigned char lo, unsigned char hi) {
        return at < n && p[at] >= lo && p[at] <= hi;
    };
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') return false;
            i++;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1, 0x80, 0xBF)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // E0 needs a second byte of at least A0 to rule out overlong forms, and ED at most 9F
            // to exclude surrogates; ED A0 80 is rejected.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF)) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // F0 needs at least 90 against overlong forms and F4 at most 8F to stay at or below
            // U+10FFFF.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

void AppendJsonText(std::string& out, std::string_view text) {
    // The fast path appends the text verbatim; anything needing escapes or repair goes through a
    // full dump.
    if (IsPlainJsonText(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += Dump(Json(std::string(text)));
}

std::string Dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

int64_t ToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double kMax = 9223372036854775808.0;
    // Casting a double outside int64's range is undefined, so both ends are clamped first: 1e19
    // gives INT64_MAX, -1e19 gives INT64_MIN, and 3.9 truncates to 3.
    if (value >= kMax) return std::numeric_limits<int64_t>::max();
    if (value <= -kMax) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(value));
}

namespace {
bool IsWholeInt64(double value) {
    return std::isfinite(value) && std::trunc(value) == value && value < 9223372036854775808.0 &&
           value >= -9223372036854775808.0;
}
}  // namespace

Json Number(double value) {
    // Whole values in [-2^63, 2^63) are stored as integers, so 3.0 dumps as 3; 3.5, 1e300 and NaN
    // stay doubles.
    if (IsWholeInt64(value)) return Json(static_cast<int64_t>(value));
    return Json(value);
}

OrderedJson OrderedNumber(double value) {
    if (IsWholeInt64(value)) return OrderedJson(static_cast<int64_t>(value));
    return OrderedJson(value);
}

const Json* GetMember(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}

std::optional<std::string> AsString(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get_ref<const std::string&>();
}

std::optional<double> AsNumber(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    // Integers are converted to double here, so values beyond 2^53 can lose precision.
    return value.get<double>();
}

std::optional<int64_t> AsInt(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<uint64_t>();
            // Unsigned values above INT64_MAX saturate: 18446744073709551615 gives
            // 9223372036854775807.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return std::numeric_limits<int64_t>::max();
            return static_cast<int64_t>(u);
        }
        return value.get<int64_t>();
    }
    // Floats truncate toward zero through ToInt64: 2.7 gives 2 and -2.7 gives -2.
    if (value.is_number_float()) return ToInt64(value.get<double>());
    return std::nullopt;
}

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return m ? AsString(*m) : std::nullopt;
}

std::optional<double> GetNumber(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return m ? AsNumber(*m) : std::nullopt;
}

std::optional<int64_t> GetInt(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return m ? AsInt(*m) : std::nullopt;
}

std::optional<bool> GetBool(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

const Json* GetObject(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return (m && m->is_object()) ? m : nullptr;
}

const Json* GetArray(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return (m && m->is_array()) ? m : nullptr;
}

std::optional<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key) {
    const Json* list = GetArray(obj, key);
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& el : *list) {
        // Non-string elements are skipped, not failed on: ["a", 1, "b"] yields a and b.
        if (el.is_string()) out.push_back(el.get<std::string>());
    }
    return out;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        // Overflow means neither factor is zero, so the signs alone pick the bound: negative when
        // exactly one factor is negative.
        return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                    : std::numeric_limits<int64_t>::max();
    }
    return r;
}

}  // namespace velquon::util
