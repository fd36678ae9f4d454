/*
 * Checks FrameTracker, which walks a WebSocket byte stream in place and turns each text frame's
 * opcode into binary, leaving every other byte alone, optionally after an HTTP answer. Each stream
 * is built twice from the same frame shapes, as sent and as expected after the rewrite. It is then
 * fed whole, byte by byte and split at every position, and each way must give the expected bytes
 * and end between frames.
 */
#include "websocket/unchecked_text_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquon::websocket {
namespace {

enum Op : unsigned char { kCont = 0x0, kText = 0x1, kBin = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

enum class Len { Shortest, Force16, Force64 };

struct FrameShape {
    unsigned char op;
    std::string payload;
    bool fin = true;
    bool masked = false;
    Len len = Len::Shortest;
    unsigned char rsv = 0;  // the three reserved bits, already in place (0x40 for compressed)
};

// Writes the header byte from fin, rsv and the given op, then the length with the mask bit, then
// the key and the payload XORed with it when masked; passing op separately lets build encode one
// shape with two opcodes.
std::string encode(const FrameShape& f, unsigned char op) {
    std::string out;
    out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | op));
    const unsigned char maskBit = f.masked ? 0x80 : 0;
    const std::size_t n = f.payload.size();
    // Shortest uses the 7-bit form up to 125 bytes, 126 with a 16-bit length up to 65535, and 127
    // with a 64-bit length beyond that; for example, 300 bytes give 126, 0x01, 0x2C.
    if (f.len == Len::Force64 || (f.len == Len::Shortest && n > 0xFFFF)) {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF));
    } else if (f.len == Len::Force16 || n >= 126) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(maskBit | n));
    }
    // A key and a payload that look like frame headers, so that a tracker that loses its place
    // rewrites one of them.
    const unsigned char key[4] = {0x81, 0x01, 0x81, 0x7E};
    if (f.masked) out.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; i++) {
        out.push_back(static_cast<char>(f.masked ? f.payload[i] ^ key[i % 4] : f.payload[i]));
    }
    return out;
}

// The bytes as sent, and as Beast must see them: text opcodes turned binary, nothing else moved.
struct Stream {
    std::string sent;
    std::string seen;
};

Stream build(const std::string& prefix, const std::vector<FrameShape>& frames) {
    Stream s{prefix, prefix};
    for (const auto& f : frames) {
        s.sent += encode(f, f.op);
        // Only the opcode differs between the two encodings, so header offsets, lengths and masked
        // payloads line up byte for byte.
        s.seen += encode(f, f.op == kText ? static_cast<unsigned char>(kBin) : f.op);
    }
    return s;
}

// Rewrites a copy of the bytes in pieces ending at each cut, which must be ascending and no larger
// than the size. It returns that copy and reports whether the tracker ended between frames; cuts
// at 0 or at the full size make an empty piece the tracker must accept.
std::string feed(FrameTracker::Start start, std::string bytes, const std::vector<std::size_t>& cuts,
                 bool& atFrameStart) {
    FrameTracker t(start);
    std::size_t from = 0;
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    for (std::size_t cut : cuts) {
        t.Feed(data + from, cut - from);
        from = cut;
    }
    t.Feed(data + from, bytes.size() - from);
    atFrameStart = t.AtFrameStart();
    return bytes;
}

const std::string kBadUtf8 = "{\"type\":\"\xff\xc3\x28\"}";
// Every byte value, the ones of text and continuation headers included.
std::string everyByte() {
    std::string s;
    for (int i = 0; i < 256; i++) s.push_back(static_cast<char>(i));
    return s;
}

const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "X-Odd: \r\r\n \r\n\r\x01\r\n\r\r\n\r\n";

struct Case {
    const char* name;
    FrameTracker::Start start;
    std::string prefix;
    std::vector<FrameShape> frames;
};

std::vector<Case> cases() {
    using S = FrameTracker::Start;
    return {
        {"unmasked text", S::Frames, "", {{kText, kBadUtf8}}},
        {"masked text", S::Frames, "", {{kText, kBadUtf8, true, true}}},
        {"empty text", S::Frames, "", {{kText, ""}, {kText, "", true, true}, {kText, "x"}}},
        {"16-bit lengths", S::Frames, "", {{kText, everyByte()}, {kText, "ab", true, true, Len::Force16}}},
        {"64-bit lengths",
         S::Frames,
         "",
         {{kText, "abc", true, false, Len::Force64}, {kText, "d", true, true, Len::Force64}}},
        {"compressed text", S::Frames, "", {{kText, "zz", true, true, Len::Shortest, 0x40}}},
        {"binary and control frames untouched",
         S::Frames,
         "",
         {{kBin, "\x81\x01"}, {kPing, "p"}, {kPong, ""}, {kClose, "\x03\xe8"}, {kText, "t", true, true}}},
        {"fragmented text with control frames between",
         S::Frames,
         "",
         {{kText, "frag", false, true},
          {kPing, "\x81\x01", true, true},
          {kCont, "\x81", false, true},
          {kPong, "", true, true},
          {kCont, everyByte(), true, true},
          {kText, "next", true, true}}},
        {"after an HTTP answer",
         S::HttpAnswerFirst,
         kAnswer,
         {{kText, kBadUtf8}, {kPing, ""}, {kText, "\x01"}}},
        {"HTTP answer ending right before a text header",
         S::HttpAnswerFirst,
         "HTTP/1.1 101 OK\r\n\r\n",
         {{kText, ""}}},
    };
}

TEST(FrameTracker, RewritesOnlyTextOpcodesWhereverTheBytesAreCut) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const Stream s = build(c.prefix, c.frames);
        bool atStart = false;
        EXPECT_EQ(feed(c.start, s.sent, {}, atStart), s.seen) << "in one piece";
        EXPECT_TRUE(atStart);

        std::vector<std::size_t> everyByteCut;
        for (std::size_t i = 1; i < s.sent.size(); i++) everyByteCut.push_back(i);
        EXPECT_EQ(feed(c.start, s.sent, everyByteCut, atStart), s.seen) << "byte by byte";
        EXPECT_TRUE(atStart);

        for (std::size_t cut = 0; cut <= s.sent.size(); cut++) {
            ASSERT_EQ(feed(c.start, s.sent, {cut}, atStart), s.seen) << "cut at " << cut;
            ASSERT_TRUE(atStart);
        }
    }
}

TEST(FrameTracker, ALargeFrameIsSkippedWhole) {
    // 70,000 bytes of header look-alikes, then a text frame: only the real headers change.
    const Stream s = build("", {{kText, std::string(70000, '\x81'), true, true}, {kText, "x", true, true}});
    bool atStart = false;
    // The first header is 14 bytes (2, plus 8 for the length, plus 4 for the key), so these cuts
    // fall inside it, inside the payload and inside the second header at 70014.
    std::vector<std::size_t> cuts = {1, 2, 5, 9, 13, 14, 4096, 69999, 70014, 70015, 70016};
    EXPECT_EQ(feed(FrameTracker::Start::Frames, s.sent, cuts, atStart), s.seen);
    EXPECT_TRUE(atStart);
}

TEST(FrameTracker, StopsPartWayThroughAFrame) {
    const Stream s = build("", {{kText, "hello", true, true}});
    bool atStart = true;
    // Three bytes stop inside the six-byte masked header, so the tracker is not at a frame start.
    std::string part = s.sent.substr(0, 3);
    EXPECT_EQ(feed(FrameTracker::Start::Frames, part, {}, atStart), s.seen.substr(0, 3));
    EXPECT_FALSE(atStart);
    // Before the HTTP answer has ended nothing is a frame.
    EXPECT_EQ(feed(FrameTracker::Start::HttpAnswerFirst, "HTTP/1.1 101\r\n\x81\x01", {}, atStart),
              "HTTP/1.1 101\r\n\x81\x01");
    EXPECT_FALSE(atStart);
}

}  // namespace
}  // namespace velquon::websocket
