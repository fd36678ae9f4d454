#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velquon::platform {

// An IPv4 address in strict dotted-quad form ("192.168.1.20"): four decimal parts of 0 to 255,
// no leading zeros, signs, blanks or other text. Host byte order; nullopt for anything else, so a
// host name is never looked up.
std::optional<std::uint32_t> ParseDottedQuad(std::string_view text);

// The Internet checksum: ones' complement of the ones' complement sum of the big-endian 16-bit
// words, an odd last byte padded with zero. Stored big-endian in the header it makes the sum
// over the whole message 0xFFFF.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes);

// An ICMP echo request (type 8, code 0) with its checksum filled in.
std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           std::span<const std::uint8_t> payload);

struct EchoReply {
    std::uint32_t source = 0;  // host byte order
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
};

// Reads a datagram as a raw IPv4 ICMP socket hands it over (IP header first). Answers only an
// echo reply: type 0, code 0, a valid ICMP checksum. Requests, errors and short or malformed
// datagrams give nullopt.
std::optional<EchoReply> ParseEchoReply(std::span<const std::uint8_t> datagram);

}  // namespace velquon::platform
