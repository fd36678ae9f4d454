#include "app/number_scan.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The number scanners of automatic binding: plain functions of a text, kept apart from the
// application so that they stand alone.

namespace velquon::app {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
// A range adds at most this many numbers.
constexpr int64_t kMaxRangeSpan = 100;
constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kEnDash = "\xE2\x80\x93";
constexpr std::string_view kFullwidthComma = "\xEF\xBC\x8C";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t digitsEnd(std::string_view t, std::size_t pos) {
    while (pos < t.size() && isDigit(t[pos])) pos++;
    return pos;
}

std::size_t spacesEnd(std::string_view t, std::size_t pos) {
    while (pos < t.size() && isSpace(t[pos])) pos++;
    return pos;
}

bool digitAt(std::string_view t, std::size_t pos) { return pos < t.size() && isDigit(t[pos]); }

// The byte length of a range separator at pos, 0 when there is none.
std::size_t separatorAt(std::string_view t, std::size_t pos) {
    if (pos >= t.size()) return 0;
    if (t[pos] == '-' || t[pos] == '~') return 1;
    std::string_view rest = t.substr(pos);
    if (rest.starts_with(kEmDash) || rest.starts_with(kEnDash)) return 3;
    return 0;
}

// A run of ASCII digits; nullopt when it does not fit in int64.
std::optional<int64_t> parseDigits(std::string_view digits) {
    int64_t v = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (v > (kMaxInt64 - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

void appendPositive(std::vector<int64_t>& out, std::string_view digits) {
    if (auto n = parseDigits(digits); n && *n > 0) out.push_back(*n);
}

// Every non-overlapping "a <sep> b", left to right. A regular-expression search would try later
// starts inside a digit run too, but those all see the same tail, so trying each run once suffices.
std::vector<int64_t> ranges(std::string_view t) {
    std::vector<int64_t> out;
    std::size_t pos = 0;
    while (pos < t.size()) {
        if (!isDigit(t[pos])) {
            pos++;
            continue;
        }
        const std::size_t aEnd = digitsEnd(t, pos);
        const std::size_t sepAt = spacesEnd(t, aEnd);
        const std::size_t sep = separatorAt(t, sepAt);
        const std::size_t bStart = sep ? spacesEnd(t, sepAt + sep) : 0;
        if (!sep || !digitAt(t, bStart)) {
            pos = aEnd;
            continue;
        }
        const std::size_t bEnd = digitsEnd(t, bStart);
        auto s = parseDigits(t.substr(pos, aEnd - pos));
        auto e = parseDigits(t.substr(bStart, bEnd - bStart));
        if (s && e && *s > 0 && *e >= *s && *e - *s < kMaxRangeSpan) {
            // Counted, so an end at the top of the int64 range cannot overflow a bound.
            const int64_t count = *e - *s + 1;
            for (int64_t i = 0; i < count; i++) out.push_back(*s + i);
        }
        pos = bEnd;
    }
    return out;
}

// The first run of two or more digit groups joined by what `next` accepts; `next` answers where
// the following group starts, or nothing. Only the groups above 0 are kept.
std::vector<int64_t> firstJoined(std::string_view t,
                                 const std::function<std::optional<std::size_t>(std::size_t)>& next) {
    std::size_t pos = 0;
    while (pos < t.size()) {
        if (!isDigit(t[pos])) {
            pos++;
            continue;
        }
        std::vector<std::string_view> groups;
        std::size_t end = digitsEnd(t, pos);
        groups.push_back(t.substr(pos, end - pos));
        while (auto start = next(end)) {
            const std::size_t groupEnd = digitsEnd(t, *start);
            groups.push_back(t.substr(*start, groupEnd - *start));
            end = groupEnd;
        }
        if (groups.size() >= 2) {
            std::vector<int64_t> out;
            for (auto g : groups) appendPositive(out, g);
            return out;
        }
        pos = end;
    }
    return {};
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

int64_t extractNumber(std::string_view text) {
    int64_t v = 0;
    for (char c : text) {
        if (!isDigit(c)) continue;
        const int d = c - '0';
        v = v > (kMaxInt64 - d) / 10 ? kMaxInt64 : v * 10 + d;
    }
    return v;
}

std::vector<int64_t> extractNumberRange(std::string_view text) {
    if (auto r = ranges(text); !r.empty()) return r;

    auto underscores = [text](std::size_t p) -> std::optional<std::size_t> {
        if (p < text.size() && text[p] == '_' && digitAt(text, p + 1)) return p + 1;
        return std::nullopt;
    };
    if (auto r = firstJoined(text, underscores); !r.empty()) return r;

    const std::string commaText = replaceAll(text, kFullwidthComma, ",");
    const std::string_view ct = commaText;
    auto commas = [ct](std::size_t p) -> std::optional<std::size_t> {
        std::size_t q = spacesEnd(ct, p);
        if (q >= ct.size() || ct[q] != ',') return std::nullopt;
        q = spacesEnd(ct, q + 1);
        if (!digitAt(ct, q)) return std::nullopt;
        return q;
    };
    if (auto r = firstJoined(ct, commas); !r.empty()) return r;

    auto blanks = [text](std::size_t p) -> std::optional<std::size_t> {
        std::size_t q = spacesEnd(text, p);
        if (q == p || !digitAt(text, q)) return std::nullopt;
        return q;
    };
    if (auto r = firstJoined(text, blanks); !r.empty()) return r;

    for (std::size_t pos = 0; pos < text.size(); pos++) {
        if (!isDigit(text[pos])) continue;
        std::vector<int64_t> out;
        appendPositive(out, text.substr(pos, digitsEnd(text, pos) - pos));
        return out;
    }
    return {};
}

}  // namespace velquon::app
