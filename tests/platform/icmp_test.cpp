/*
 * Tests the ICMP helpers: strict dotted-quad parsing of IPv4 text, the Internet checksum, building
 * echo requests, and picking echo replies out of whole IPv4 datagrams. The checksum vectors also
 * supply the expected echo request bytes. The Datagram builder makes a valid reply whose header
 * fields can each be spoiled, so every reject case differs from the accepted one in a single way.
 */
#include "platform/icmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquon::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DottedQuad, AcceptsStrictForm) {
    struct Case {
        const char* text;
        std::uint32_t value;
    } cases[] = {{"0.0.0.0", 0},
                 {"127.0.0.1", 0x7F000001},
                 {"255.255.255.255", 0xFFFFFFFF},
                 {"192.168.1.200", 0xC0A801C8},
                 {"10.0.10.0", 0x0A000A00}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseDottedQuad(c.text), std::optional<std::uint32_t>(c.value)) << c.text;
}

// Only four decimal fields from 0 to 255 parse, with no leading zeros, signs, spaces, hex,
// full-width digits or extra characters. The last case is built with length 8, so its NUL is part
// of the input and not a terminator.
TEST(DottedQuad, RejectsEverythingElse) {
    const std::string cases[] = {"",
                                 "1.2.3",
                                 "1.2.3.4.5",
                                 "999.1.1.1",
                                 "256.0.0.1",
                                 "1.2.3.4 ",
                                 " 1.2.3.4",
                                 "01.2.3.4",
                                 "1.2.3.04",
                                 "1..2.3",
                                 "1.2.3.",
                                 ".1.2.3",
                                 "+1.2.3.4",
                                 "-1.2.3.4",
                                 "0x7f.0.0.1",
                                 "localhost",
                                 "1.2.3.4/24",
                                 "1.2.3.4:80",
                                 "1234.1.1.1",
                                 "::1",
                                 "2130706433",
                                 "１.2.3.4",
                                 std::string("1.2.3.4\0", 8)};
    for (const auto& c : cases) EXPECT_FALSE(ParseDottedQuad(c).has_value()) << c;
}

// The result is the ones' complement of the ones' complement sum of big-endian 16-bit words. The
// echo words 0x0800, 0x0000, 0x1234 and 0x0001 add to 0x1A35, whose complement is 0xE5CA. For the
// carry case, 0xFFFF plus 0x0001 gives 0x10000, the carry folds back to 0x0001, and the complement
// is 0xFFFE. A lone 0x01 is read as 0x0100, giving 0xFEFF.
TEST(InternetChecksum, KnownVectors) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint16_t sum;
    } cases[] = {
        {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
        {"IPv4 header",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7},
         0xB861},
        {"empty", {}, 0xFFFF},
        {"odd byte padded with zero", {0x01}, 0xFEFF},
        {"end-around carry", {0xFF, 0xFF, 0x00, 0x01}, 0xFFFE},
        {"all ones", {0xFF, 0xFF}, 0x0000},
        {"echo request id 0x1234 seq 1", {0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01}, 0xE5CA},
    };
    for (const auto& c : cases) EXPECT_EQ(InternetChecksum(c.bytes), c.sum) << c.name;
}

TEST(EchoRequest, HeaderAndChecksum) {
    Bytes payload = {'a', 'b', 'c'};
    auto packet = BuildEchoRequest(0x1234, 0xABCD, payload);
    // The expected packet starts with a zero checksum field, because the checksum is computed with
    // that field cleared and is then stored big-endian in bytes 2 and 3.
    Bytes expected = {0x08, 0x00, 0, 0, 0x12, 0x34, 0xAB, 0xCD, 'a', 'b', 'c'};
    std::uint16_t sum = InternetChecksum(expected);
    expected[2] = static_cast<std::uint8_t>(sum >> 8);
    expected[3] = static_cast<std::uint8_t>(sum);
    EXPECT_EQ(packet, expected);
    // A message that carries its correct checksum sums to all ones, so checking it again yields
    // zero.
    EXPECT_EQ(InternetChecksum(packet), 0);
    // With an empty payload the packet is the same eight bytes as the echo checksum vector above,
    // so its checksum must again be 0xE5CA.
    EXPECT_EQ(BuildEchoRequest(0x1234, 1, {}), (Bytes{0x08, 0x00, 0xE5, 0xCA, 0x12, 0x34, 0x00, 0x01}));
}

// An IPv4 datagram from 10.1.2.3 carrying an ICMP message built like an echo request.
struct Datagram {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint8_t protocol = 1;
    std::uint8_t version = 4;
    std::size_t optionWords = 0;
    bool breakChecksum = false;
    int lengthDelta = 0;  // added to the IP total length field
    std::size_t cut = 0;  // bytes removed from the end
    std::size_t trailing = 0;

    Bytes build() const {
        // The checksum is recomputed after type and code are replaced, so only breakChecksum makes
        // it wrong. Flipping its lowest bit leaves every other field intact.
        Bytes icmp = BuildEchoRequest(0x4242, 7, Bytes{1, 2, 3, 4});
        icmp[0] = type;
        icmp[1] = code;
        icmp[2] = icmp[3] = 0;
        std::uint16_t sum = InternetChecksum(icmp);
        if (breakChecksum) sum ^= 1;
        icmp[2] = static_cast<std::uint8_t>(sum >> 8);
        icmp[3] = static_cast<std::uint8_t>(sum);
        // Each option word adds four bytes, and the length nibble counts 32-bit words: two option
        // words give a 28-byte header and a first byte of 0x47.
        std::size_t headerLength = 20 + optionWords * 4;
        Bytes d(headerLength, 0);
        d[0] = static_cast<std::uint8_t>(version << 4 | headerLength / 4);
        // The ICMP part is 12 bytes (an 8-byte header and a 4-byte payload), so a plain datagram
        // has a total length of 32. lengthDelta lets the field disagree with the bytes actually
        // present.
        std::size_t total = headerLength + icmp.size() + static_cast<std::size_t>(lengthDelta);
        d[2] = static_cast<std::uint8_t>(total >> 8);
        d[3] = static_cast<std::uint8_t>(total);
        d[8] = 64;
        d[9] = protocol;
        d[12] = 10, d[13] = 1, d[14] = 2, d[15] = 3;
        d[16] = 127, d[19] = 1;
        d.insert(d.end(), icmp.begin(), icmp.end());
        // Trailing bytes are added before cut removes any, so the two settings can be combined.
        d.resize(d.size() + trailing, 0xEE);
        d.resize(d.size() - cut);
        return d;
    }
};

// The "ICMP header cut short" case lowers the length by the same 6 bytes it removes. The lengths
// still agree, so rejection comes only from a 6-byte ICMP part shorter than its 8-byte header.
// "Datagram cut short" leaves a length of 32 over 31 bytes.
TEST(EchoReply, AcceptsOnlyWellFormedReplies) {
    struct Case {
        const char* name;
        Datagram datagram;
        bool accepted;
    } cases[] = {
        {"echo reply", {}, true},
        {"reply after IP options", {.optionWords = 2}, true},
        {"bytes past the IP length are ignored", {.trailing = 5}, true},
        {"our own echo request", {.type = 8}, false},
        {"reply with a non-zero code", {.code = 1}, false},
        {"destination unreachable", {.type = 3, .code = 1}, false},
        {"bad ICMP checksum", {.breakChecksum = true}, false},
        {"not ICMP", {.protocol = 17}, false},
        {"not IPv4", {.version = 6}, false},
        {"IP length beyond the datagram", {.lengthDelta = 1}, false},
        {"ICMP header cut short", {.lengthDelta = -6, .cut = 6}, false},
        {"datagram cut short", {.cut = 1}, false},
    };
    for (const auto& c : cases) {
        auto reply = ParseEchoReply(c.datagram.build());
        EXPECT_EQ(reply.has_value(), c.accepted) << c.name;
        if (reply) {
            EXPECT_EQ(reply->source, 0x0A010203u) << c.name;
            // The identifier 0x4242 and sequence 7 come from the builder's echo request, and they
            // must survive the type and code change.
            EXPECT_EQ(reply->identifier, 0x4242) << c.name;
            EXPECT_EQ(reply->sequence, 7) << c.name;
        }
    }
    // Nineteen bytes are one short of the smallest IPv4 header, even though 0x45 as the first byte
    // reads as version 4 with a five-word header.
    EXPECT_FALSE(ParseEchoReply(Bytes(19, 0x45)).has_value());
}

}  // namespace
}  // namespace velquon::platform
