/*
 * Wraps an OpenSSL digest context for incremental SHA-256 or MD5 hashing and renders the result as
 * lower-case hex, plus an ASCII case-insensitive comparison.
 */
#include "util/digest.h"

#include <openssl/evp.h>

#include <new>

namespace velquon::util {

Hasher::Hasher(DigestAlgorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    const EVP_MD* md = algorithm == DigestAlgorithm::Sha256 ? EVP_sha256() : EVP_md5();
    EVP_DigestInit_ex(ctx_, md, nullptr);
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::Update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string Hasher::HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // Each byte becomes two digits, high nibble first: 0x3c gives "3c", so a 32-byte SHA-256
    // digest yields 64 characters.
    for (unsigned int i = 0; i < len; i++) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0x0f];
    }
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        // Only A to Z are folded; every other byte, including non-ASCII, must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace velquon::util
