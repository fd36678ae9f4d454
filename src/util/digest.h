#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velquon::util {

enum class DigestAlgorithm { Sha256, Md5 };

// Incremental digest of a byte stream.
class Hasher {
public:
    explicit Hasher(DigestAlgorithm algorithm);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void Update(const void* data, std::size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // Lower-case hex of the digest; the hasher is spent afterwards.
    std::string HexDigest();

private:
    evp_md_ctx_st* ctx_;
};

// ASCII comparison without regard to letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace velquon::util
