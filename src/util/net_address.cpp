/*
 * Reduces an IPv4-mapped IPv6 peer address to its dotted IPv4 form, matching the prefix without
 * regard to letter case and checking the rest strictly as four decimal parts.
 */
#include "util/net_address.h"

namespace velquon::util {

namespace {

bool isDottedIPv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + (s[i] - '0');
            if (value > 255 || i - start >= 3) return false;
            i++;
        }
        if (i == start) return false;
        parts++;
        if (i == s.size()) break;
        if (s[i] != '.' || parts == 4) return false;
        i++;
    }
    return parts == 4;
}

}  // namespace

std::string NormalizeAddress(std::string_view address) {
    constexpr std::string_view kPrefix = "::ffff:";
    if (address.size() > kPrefix.size()) {
        bool prefix = true;
        for (std::size_t i = 0; i < kPrefix.size() && prefix; i++) {
            char c = address[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            prefix = c == kPrefix[i];
        }
        std::string_view rest = address.substr(kPrefix.size());
        if (prefix && isDottedIPv4(rest)) return std::string(rest);
    }
    return std::string(address);
}

}  // namespace velquon::util
