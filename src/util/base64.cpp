/*
 * Encodes bytes as base64 with '=' padding and decodes it back, refusing any text not in canonical
 * form. Each group of three bytes becomes a 24-bit number written as four 6-bit alphabet digits;
 * decoding looks digits up in a table built at compile time, where -1 marks characters outside the
 * alphabet, '=' included.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace velquon::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; i++) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes yields four characters, so 4 bytes reserve (6 / 3) * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    // One leftover byte gives two digits and "==", two give three digits and '='.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t digits = last ? 4 - padding : 4;
        uint32_t n = 0;
        for (std::size_t k = 0; k < 4; k++) {
            int v = 0;
            // Padded positions add zero bits, so n keeps the same layout as a full group.
            if (k < digits) {
                v = kDecode[static_cast<unsigned char>(text[i + k])];
                if (v < 0) return std::nullopt;
            }
            n = n << 6 | static_cast<uint32_t>(v);
        }
        // Bits below the last decoded byte must be zero, so every value has exactly one text form.
        if (digits == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        if (digits == 3 && (n & 0xFF) != 0) return std::nullopt;
        out += static_cast<char>(n >> 16 & 0xFF);
        if (digits >= 3) out += static_cast<char>(n >> 8 & 0xFF);
        if (digits == 4) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace velquon::util
