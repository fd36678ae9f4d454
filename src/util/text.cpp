/*
 * Formats numbers, JSON values, durations and wall times as text for logs and operation messages,
 * and reads or checks raw text: a leading integer, trimmed blanks, UTF-8 validity. ValueText
 * recurses into lists and maps and hands floats to FormatNumber, FormatDuration builds its
 * fractions with FracText, and the local time formatters share LocalTm and Strftime, so all of
 * them follow the process's time zone.
 */
#include "util/text.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

namespace velquon::util {

std::string FormatNumber(int64_t value) { return std::to_string(value); }

std::string FormatNumber(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Whole values below 1e21 are written without an exponent: those under 9.2e18 fit int64 and
    // convert directly, so 25.0 gives "25", while 1e20 goes through fixed form as
    // "100000000000000000000".
    if (std::trunc(value) == value && std::fabs(value) < 1e21) {
        if (std::fabs(value) < 9.2e18) return std::to_string(static_cast<int64_t>(value));
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        return std::string(buf, res.ptr);
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, res.ptr);
    // Exponents are written with a sign and at least two digits: 1e+21, 1e-07.
    auto e = out.find('e');
    if (e != std::string::npos) {
        std::string mant = out.substr(0, e);
        std::string exp = out.substr(e + 1);
        char sign = '+';
        if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
            sign = exp[0];
            exp.erase(0, 1);
        }
        if (exp.size() < 2) exp.insert(0, "0");
        out = mant + "e" + sign + exp;
    }
    return out;
}

// Strings come back without quotes or escaping, and signed and unsigned integers keep their full
// range instead of passing through double.
std::string ValueText(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "<nil>";
        case Json::value_t::boolean:
            return FormatBool(value.get<bool>());
        case Json::value_t::number_integer:
            return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<uint64_t>());
        case Json::value_t::number_float:
            return FormatNumber(value.get<double>());
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& el : value) {
                if (!first) out += ' ';
                first = false;
                out += ValueText(el);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            // nlohmann::json objects are already sorted by key.
            std::string out = "map[";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ' ';
                first = false;
                out += it.key();
                out += ':';
                out += ValueText(it.value());
            }
            return out + "]";
        }
        case Json::value_t::binary:
            return "[binary]";
        case Json::value_t::discarded:
            return "<nil>";
    }
    return "";
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed, like Go's duration text.
std::string FracText(uint64_t v, int prec, uint64_t& rest) {
    // Takes the prec low decimal digits of v as the fraction and drops its trailing zeros, while
    // rest receives the digits above them; v = 1500000 with prec 6 gives ".5" and rest 1, and v =
    // 2000000 gives "" and rest 2.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    if (print) digits.insert(digits.begin(), '.');
    rest = v;
    return digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Negates through -(ns + 1) + 1, so that INT64_MIN, whose magnitude has no int64 form,
    // converts without overflow.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    if (u < 1000000000ULL) {
        // Below one second: ns, µs or ms with a fraction.
        int prec = 0;
        std::string unit;
        if (u < 1000ULL) {
            unit = "ns";
        } else if (u < 1000000ULL) {
            prec = 3;
            unit = "\xC2\xB5s";
        } else {
            prec = 6;
            unit = "ms";
        }
        // 1500000 ns takes prec 6, and FracText gives whole 1 and ".5", so the result is "1.5ms";
        // 999 ns keeps prec 0 and gives "999ns".
        uint64_t whole = 0;
        std::string frac = FracText(u, prec, whole);
        out = std::to_string(whole) + frac + unit;
    } else {
        // From one second up, the nine low digits form the seconds' fraction, and the whole
        // seconds split into s, m and h: 3723 s gives "1h2m3s", 60.5 s gives "1m0.5s", and 3600 s
        // gives "1h0m0s".
        uint64_t whole = 0;
        std::string frac = FracText(u, 9, whole);
        out = std::to_string(whole % 60) + frac + "s";
        whole /= 60;
        if (whole > 0) {
            out = std::to_string(whole % 60) + "m" + out;
            whole /= 60;
            if (whole > 0) out = std::to_string(whole) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

namespace {

// Converts to whole seconds and fills a tm in the local zone with the reentrant localtime_r, so
// concurrent callers share no static buffer.
std::tm LocalTm(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

std::string Strftime(const char* fmt, const std::tm& tm) {
    char buf[64];
    // strftime answers 0 when the text does not fit the 64 bytes, which yields an empty string;
    // the fixed formats used here stay well inside that.
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
    std::tm tm = LocalTm(t);
    std::string out = Strftime("%Y-%m-%dT%H:%M:%S", tm);
    // tm_gmtoff is the zone's offset east of UTC in seconds: 28800 gives "+08:00", -12600 gives
    // "-03:30", and zero gives "Z".
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, (off / 3600) % 100, (off % 3600) / 60);
    return out + buf;
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point t) {
    return Strftime("%Y-%m-%d %H:%M:%S", LocalTm(t));
}

std::string FormatLocalMonthDayTime(std::chrono::system_clock::time_point t) {
    return Strftime("%m-%d %H:%M:%S", LocalTm(t));
}

std::string FormatLocalHHMM(std::chrono::system_clock::time_point t) { return Strftime("%H:%M", LocalTm(t)); }

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<int64_t> ParseLeadingInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        i++;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        i++;
    }
    std::size_t start = i;
    // Accumulate as a negative number so INT64_MIN is readable.
    int64_t acc = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        int digit = text[i] - '0';
        // Checks before each step that acc * 10 - digit stays at or above INT64_MIN;
        // "-9223372036854775808" is kept, while "9223372036854775808" reaches INT64_MIN and is
        // then refused by the positive check below.
        if (acc < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        acc = acc * 10 - digit;
        i++;
    }
    // Empty text, or a sign with no digits after it, answers nullopt.
    if (i == start) return std::nullopt;
    if (!neg) {
        if (acc == std::numeric_limits<int64_t>::min()) return std::nullopt;
        return -acc;
    }
    return acc;
}

std::string_view TrimSpace(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Reads one sequence at a time: the lead byte gives the number of continuation bytes and the first
// bits of the code point, and each continuation byte must be 10xxxxxx. Overlong forms, values
// above 0x10FFFF and surrogates fail; C0 80, for example, is rejected as overlong.
bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; k++) {
            if (i + k >= s.size()) return false;
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace velquon::util
