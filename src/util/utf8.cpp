/*
 * Measures UTF-8 characters and cuts text to a byte limit without splitting one. Utf8CharWidth
 * checks a lead byte and its continuation bytes, and Utf8Prefix walks the text with it, counting
 * any invalid byte as a one-byte character.
 */
#include "util/utf8.h"

namespace velquon::util {

std::size_t Utf8CharWidth(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 1;
    }
    // A sequence cut off by the end of the text counts as one stray byte.
    if (text.size() - pos < len) return 1;
    if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 1;
    for (std::size_t i = 2; i < len; i++) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 1;
    }
    return len;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t w = Utf8CharWidth(text, end);
        // Example: limit 4 over "ab" followed by a 3-byte character: 2 + 3 > 4, so the result is
        // "ab".
        if (end + w > maxBytes) break;
        end += w;
    }
    return text.substr(0, end);
}

}  // namespace velquon::util
