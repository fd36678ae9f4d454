/*
 * Computes an MD5 digest through OpenSSL's EVP calls and renders bytes as lower-case hex; callers
 * pass the digest array to HexLower themselves.
 */
#include "util/md5.h"

#include <openssl/evp.h>

#include <memory>

namespace velquon::util {

std::optional<std::array<uint8_t, 16>> Md5(std::string_view data) {
    std::array<uint8_t, 16> out{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned int len = 0;
    // Any failing step, or a digest length other than 16, answers nullopt; the unique_ptr frees
    // the context on every path.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        return std::nullopt;
    }
    return out;
}

std::string HexLower(const uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; i++) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

}  // namespace velquon::util
