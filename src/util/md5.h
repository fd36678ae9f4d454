#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquon::util {

// MD5 digest of the bytes; nullopt when the crypto library cannot provide MD5.
std::optional<std::array<uint8_t, 16>> Md5(std::string_view data);

// Lower-case hexadecimal text of bytes.
std::string HexLower(const uint8_t* data, std::size_t size);

}  // namespace velquon::util
