/*
 * Parses strict dotted-quad IPv4 text, computes the Internet checksum, and builds and reads ICMP
 * echo packets. One checksum routine serves both directions: BuildEchoRequest fills the checksum
 * field with it, and ParseEchoReply accepts an ICMP message only when the same routine over the
 * whole message gives 0.
 */
#include "platform/icmp.h"

namespace velquon::platform {

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::uint8_t kProtocolIcmp = 1;

// High byte first, so {0x12, 0x34} reads as 0x1234 on any host.
std::uint16_t readBig16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::optional<std::uint32_t> ParseDottedQuad(std::string_view text) {
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            pos++;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // At most three digits per part: "1234" stops after "123", and the next check for '.' then
        // fails; value stays at most 999, so it cannot overflow.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            pos++;
        }
        std::size_t digits = pos - start;
        // Rejects an empty part, a value over 255, and a leading zero such as "01"; a lone "0"
        // passes.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        address = address << 8 | value;
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += readBig16(&bytes[i]);
    // An odd last byte counts as the high half of a word whose low byte is zero.
    if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries above 16 bits were folded back in; for example a sum of 0x1FFFE folds to 0xFFFF,
    // which complements to 0.
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::vector<std::uint8_t> BuildEchoRequest(std::uint16_t identifier, std::uint16_t sequence,
                                           std::span<const std::uint8_t> payload) {
    // Zero-filled, so the checksum bytes 2 and 3 are still zero when the sum is taken below.
    std::vector<std::uint8_t> packet(kIcmpHeader + payload.size());
    packet[0] = kEchoRequest;
    packet[1] = 0;
    packet[4] = static_cast<std::uint8_t>(identifier >> 8);
    packet[5] = static_cast<std::uint8_t>(identifier);
    packet[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet[7] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 0; i < payload.size(); i++) packet[kIcmpHeader + i] = payload[i];
    std::uint16_t sum = InternetChecksum(packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
    return packet;
}

std::optional<EchoReply> ParseEchoReply(std::span<const std::uint8_t> datagram) {
    // 20 bytes is the smallest IPv4 header.
    if (datagram.size() < 20) return std::nullopt;
    if (datagram[0] >> 4 != 4) return std::nullopt;
    // The header length is counted in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20.
    std::size_t headerLength = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    std::size_t totalLength = readBig16(&datagram[2]);
    if (headerLength < 20 || datagram[9] != kProtocolIcmp) return std::nullopt;
    // The IP total length must cover the IP header plus the 8-byte ICMP header and fit in what was
    // received; bytes past it are ignored.
    if (totalLength < headerLength + kIcmpHeader || totalLength > datagram.size()) return std::nullopt;
    auto icmp = datagram.subspan(headerLength, totalLength - headerLength);
    if (icmp[0] != kEchoReply || icmp[1] != 0) return std::nullopt;
    // An intact message that carries its own checksum sums to 0 here.
    if (InternetChecksum(icmp) != 0) return std::nullopt;
    EchoReply reply;
    // Source address at IP bytes 12 to 15, assembled big-endian into a host-order value.
    reply.source = static_cast<std::uint32_t>(datagram[12]) << 24 |
                   static_cast<std::uint32_t>(datagram[13]) << 16 |
                   static_cast<std::uint32_t>(datagram[14]) << 8 | datagram[15];
    reply.identifier = readBig16(&icmp[4]);
    reply.sequence = readBig16(&icmp[6]);
    return reply;
}

}  // namespace velquon::platform
