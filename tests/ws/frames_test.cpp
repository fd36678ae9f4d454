/*
 * Tests the frame reader, writer and key helpers by building frames byte by byte, feeding them to
 * a FrameReader in every way reads could split them, and comparing the flattened events with
 * expected runs. frame() encodes a FrameShape, including forced length forms and announced lengths
 * that differ from the payload, so faults can be made on purpose. run() drives Feed chunk by chunk
 * and records each event until Close or Fail. expectAllSplits repeats run for the whole input, for
 * each single cut and for one byte at a time. Further tests cover direct reads into long messages,
 * a shared MessageBudget, cap changes, FrameInput preloading and writer round trips.
 */
#include "ws/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velquon::ws {
namespace {

namespace wserr = boost::beast::websocket;
using Event = FrameReader::Event;

// One client frame. `lengthForm` forces the 16-bit (126) or 64-bit (127) length form; `length`
// overrides the length written.
struct FrameShape {
    // 0x81 is FIN with the text opcode; fault cases set reserved bits or other opcodes here.
    uint8_t first = 0x81;  // FIN and opcode (and RSV bits)
    std::string payload;
    std::array<unsigned char, 4> key = {0x37, 0xfa, 0x21, 0x3d};
    bool masked = true;
    // 0 picks the shortest form for the length; 126 or 127 forces that form even for a length that
    // fits a shorter one, which the bad_size cases use.
    int lengthForm = 0;
    // When set, the header announces this length while only `payload` follows, so a test can
    // announce far more than it sends.
    std::optional<uint64_t> length;
};

std::string frame(const FrameShape& f) {
    std::string out;
    out.push_back(static_cast<char>(f.first));
    const uint64_t len = f.length.value_or(f.payload.size());
    // Automatic choice, for example: 125 takes the 7-bit form, 126 and 65535 take 126, and 65536
    // takes 127.
    const int form = f.lengthForm != 0 ? f.lengthForm : len < 126 ? 0 : len <= 0xFFFF ? 126 : 127;
    const unsigned char maskBit = f.masked ? 0x80 : 0;
    if (form == 0) {
        // In the 7-bit form the length shares the second byte with the mask bit.
        out.push_back(static_cast<char>(maskBit | len));
    } else if (form == 126) {
        out.push_back(static_cast<char>(maskBit | 126));
        // The 16-bit length is big-endian: 300 is written as 0x01 then 0x2C.
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xFF));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        // The 64-bit length is big-endian, most significant byte first: 65536 becomes 00 00 00 00
        // 00 01 00 00.
        for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    }
    // The mask key follows the length and comes before the payload.
    if (f.masked) out.append(reinterpret_cast<const char*>(f.key.data()), 4);
    // Byte i is XORed with key[i % 4], with i restarting at 0 in each frame; unmasked frames XOR
    // with 0, which leaves the bytes unchanged.
    for (std::size_t i = 0; i < f.payload.size(); i++)
        out.push_back(static_cast<char>(f.payload[i] ^ (f.masked ? f.key[i % 4] : 0)));
    return out;
}

std::string frames(std::initializer_list<FrameShape> shapes) {
    std::string out;
    for (const auto& s : shapes) out += frame(s);
    return out;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Steps through the alphabet by 7, for example 'a', 'h', 'o'. The cycle only repeats every 26
    // bytes, so a byte read at the wrong offset or with the wrong mask phase shows up as a
    // mismatch.
    for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

std::string closePayload(uint16_t code, const std::string& reason = "") {
    std::string s;
    // The code is two big-endian bytes before the reason: 1000 becomes 0x03, 0xE8.
    s.push_back(static_cast<char>(code >> 8));
    s.push_back(static_cast<char>(code & 0xFF));
    return s + reason;
}

// What the reader reported, flattened so whole runs compare at once.
struct Seen {
    Event event;
    std::string payload;  // the message, control payload or close reason
    int code = 0;         // close code, or the fail code
    boost::system::error_code error;
    // All four fields must match, so a right event with a wrong code or error still fails the
    // test.
    bool operator==(const Seen& o) const {
        return event == o.event && payload == o.payload && code == o.code && error == o.error;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    // Prints the payload's size rather than its bytes, because payloads run to 70001 bytes or are
    // binary.
    return os << "{event " << static_cast<int>(s.event) << ", " << s.payload.size() << " bytes, code "
              << s.code << ", " << s.error.message() << "}";
}

// Feeds the bytes in chunks cut at the given offsets, the way reads would deliver them, and
// collects every event; stops at Close or Fail.
std::vector<Seen> run(const std::string& bytes, const std::vector<std::size_t>& cuts,
                      std::size_t max = 1 << 20, FrameSender sender = FrameSender::Client) {
    // Each run gets a fresh reader, so no state carries over from an earlier split.
    FrameReader reader(max, sender);
    std::vector<Seen> seen;
    std::size_t start = 0;
    std::vector<std::size_t> ends = cuts;
    // Cuts are increasing absolute offsets, and the end of the input closes the last chunk: 10
    // bytes with cuts {3} are fed as [0,3) and then [3,10).
    ends.push_back(bytes.size());
    for (std::size_t end : ends) {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t at = start;
        // Feed returns after each frame's event, perhaps with bytes of the chunk still unused, so
        // the rest of the chunk is fed again until it is used up.
        while (at < end) {
            std::size_t used = 0;
            const Event e = reader.Feed(data + at, end - at, used);
            at += used;
            switch (e) {
                case Event::NeedMore:
                    // NeedMore is accepted only once the reader has used the whole chunk.
                    EXPECT_EQ(at, end);
                    break;
                case Event::Message:
                    seen.push_back({e, reader.TakeMessage()});
                    break;
                case Event::Ping:
                case Event::Pong:
                    // Builds a std::string from Control() at once, before the reader is fed again.
                    seen.push_back({e, std::string(reader.Control())});
                    break;
                case Event::Close:
                    seen.push_back({e, std::string(reader.Control()), reader.CloseCode()});
                    // Stopping at Close means no byte after the close frame is ever fed, which the
                    // "nothing after a close frame" case relies on.
                    return seen;
                case Event::Fail:
                    seen.push_back({e, "", reader.FailCode(), reader.Error()});
                    return seen;
            }
        }
        start = end;
    }
    return seen;
}

// Whole, cut once at every byte, and one byte at a time: the events never depend on the cuts.
void expectAllSplits(const std::string& bytes, const std::vector<Seen>& want, std::size_t max = 1 << 20,
                     FrameSender sender = FrameSender::Client) {
    // For n bytes this makes n + 1 runs, each over all n bytes, so the cost grows with the square
    // of the size; long frames are checked apart for that reason.
    EXPECT_EQ(run(bytes, {}, max, sender), want) << "whole";
    for (std::size_t cut = 1; cut < bytes.size(); cut++)
        EXPECT_EQ(run(bytes, {cut}, max, sender), want) << "cut at " << cut;
    std::vector<std::size_t> everyByte;
    // Offsets 1 to n-1 make every chunk exactly one byte.
    for (std::size_t i = 1; i < bytes.size(); i++) everyByte.push_back(i);
    EXPECT_EQ(run(bytes, everyByte, max, sender), want) << "byte by byte";
}

Seen message(std::string text) { return {Event::Message, std::move(text)}; }
// Protocol faults expect close code 1002 unless a case names another, such as 1009 for an
// oversized message.
Seen fail(wserr::error e, int code = 1002) { return {Event::Fail, "", code, e}; }

TEST(FrameReader, ReadsEveryFrameShapeWhateverTheReadsCut) {
    // 125, 126 and 300 sit on both sides of the boundary between the 7-bit and the 16-bit length
    // forms.
    const std::string p125 = pattern(125), p126 = pattern(126), p300 = pattern(300);
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Seen> want;
    };
    // In the fragment cases, 0x01 starts a text message without FIN, 0x00 and 0x80 are a middle
    // and a final continuation, and a ping between fragments is reported before the finished
    // message. The odd-length fragments use different keys, so each must unmask from its own key's
    // first byte. A close with an empty payload is reported as code 1005.
    const std::vector<Case> cases = {
        {"text", frame({0x81, "hello"}), {message("hello")}},
        {"binary, handed up like text", frame({0x82, "\x01\xff"}), {message("\x01\xff")}},
        {"bytes that are no UTF-8 stay as they are",
         frame({0x81, "\xc3\x28\xff"}),
         {message("\xc3\x28\xff")}},
        {"empty", frame({0x81, ""}), {message("")}},
        {"125, the longest 7-bit length", frame({0x81, p125}), {message(p125)}},
        {"126, the 16-bit form", frame({0x81, p126}), {message(p126)}},
        {"zero mask key", frame({0x81, p300, {0, 0, 0, 0}}), {message(p300)}},
        {"all-ones mask key", frame({0x81, p300, {0xff, 0xff, 0xff, 0xff}}), {message(p300)}},
        {"two messages back to back",
         frames({{0x81, "one"}, {0x82, "two"}}),
         {message("one"), message("two")}},
        {"fragments with a ping between",
         frames({{0x01, "frag"}, {0x89, "p"}, {0x00, ""}, {0x80, "mented"}}),
         {{Event::Ping, "p"}, message("fragmented")}},
        {"fragments of odd lengths keep the mask phase",
         frames({{0x01, pattern(7)}, {0x00, pattern(13), {1, 2, 3, 4}}, {0x80, pattern(9), {9, 8, 7, 6}}}),
         {message(pattern(7) + pattern(13) + pattern(9))}},
        {"pong with payload", frame({0x8A, "pay"}), {{Event::Pong, "pay"}}},
        {"ping of 125 bytes", frame({0x89, p125}), {{Event::Ping, p125}}},
        {"close with code and reason",
         frame({0x88, closePayload(1000, "bye")}),
         {{Event::Close, "bye", 1000}}},
        {"close without a code", frame({0x88, ""}), {{Event::Close, "", 1005}}},
        {"close codes of applications", frame({0x88, closePayload(4999)}), {{Event::Close, "", 4999}}},
        {"close code 3000", frame({0x88, closePayload(3000)}), {{Event::Close, "", 3000}}},
        {"nothing after a close frame is read",
         frame({0x88, closePayload(1001)}) + frame({0x81, "late"}),
         {{Event::Close, "", 1001}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectAllSplits(c.bytes, c.want);
    }
}

// The long length forms, cut where the header and the payload meet (every cut of these is slow).
TEST(FrameReader, ReadsTheLongLengthForms) {
    // 65535 is the longest length the 16-bit form holds; 65536 and 70001 need the 64-bit form.
    for (std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{70001}}) {
        SCOPED_TRACE(size);
        const std::string p = pattern(size);
        const std::string bytes = frame({0x81, p});
        // The header size counts the 4-byte mask key: 2 + 2 + 4 = 8 with the 16-bit form, and 2 +
        // 8 + 4 = 14 with the 64-bit form.
        const std::size_t header = size <= 0xFFFF ? 8 : 14;
        // Cuts fall inside the length bytes, on either side of the header's end, and near the
        // payload's end.
        for (std::vector<std::size_t> cuts :
             std::vector<std::vector<std::size_t>>{{},
                                                   {1},
                                                   {2},
                                                   {3},
                                                   {header - 1},
                                                   {header},
                                                   {header + 1},
                                                   {header + 3, header + 4, bytes.size() - 1}})
            EXPECT_EQ(run(bytes, cuts), std::vector<Seen>{message(p)});
    }
}

TEST(FrameReader, FailsEveryProtocolFault) {
    struct Case {
        const char* name;
        std::string bytes;
        Seen want;
        std::size_t max = 1 << 20;
    };
    // The only unmasked client frame; a Client reader must reject it.
    FrameShape unmasked{0x81, "hi"};
    unmasked.masked = false;
    // 0xC1, 0xA1 and 0x99 set RSV1, RSV2 and RSV3 in turn. A forced 126 or 127 form for a length
    // that fits a shorter one is rejected, and so is a 64-bit length with its top bit set. Caps of
    // 100 make 101 bytes fail, whether in one frame or as 60 + 41 across fragments. A 2^40
    // announcement fails from its header alone. Close codes 1005, 1006, 999, 1016 and 2999 are
    // refused, while the first test accepts 1000, 1001, 3000 and 4999.
    const std::vector<Case> cases = {
        {"unmasked", frame(unmasked), fail(wserr::error::bad_unmasked_frame)},
        {"RSV1 without an extension", frame({0xC1, "x"}), fail(wserr::error::bad_reserved_bits)},
        {"RSV2", frame({0xA1, "x"}), fail(wserr::error::bad_reserved_bits)},
        {"RSV3 on a ping", frame({0x99, ""}), fail(wserr::error::bad_reserved_bits)},
        {"opcode 3", frame({0x83, "x"}), fail(wserr::error::bad_opcode)},
        {"opcode 0xB", frame({0x8B, ""}), fail(wserr::error::bad_opcode)},
        {"fragmented ping", frame({0x09, ""}), fail(wserr::error::bad_control_fragment)},
        {"ping of 126 bytes", frame({0x89, pattern(126)}), fail(wserr::error::bad_control_size)},
        {"continuation without a start", frame({0x80, "x"}), fail(wserr::error::bad_continuation)},
        {"a new message inside a fragmented one", frames({{0x01, "a"}, {0x81, "b"}}),
         fail(wserr::error::bad_data_frame)},
        {"16-bit form for a short length", frame({0x81, "short", {}, true, 126}),
         fail(wserr::error::bad_size)},
        {"64-bit form for a 16-bit length", frame({0x81, pattern(1000), {}, true, 127}),
         fail(wserr::error::bad_size)},
        {"64-bit length with the top bit set", frame({0x81, "", {}, true, 127, uint64_t{1} << 63}),
         fail(wserr::error::bad_size)},
        {"one byte past the cap", frame({0x81, pattern(101)}), fail(wserr::error::message_too_big, 1009),
         100},
        {"fragments past the cap", frames({{0x01, pattern(60)}, {0x80, pattern(41)}}),
         fail(wserr::error::message_too_big, 1009), 100},
        {"a huge announced length", frame({0x82, "", {}, true, 127, uint64_t{1} << 40}),
         fail(wserr::error::message_too_big, 1009)},
        {"close of one byte", frame({0x88, "\x03"}), fail(wserr::error::bad_close_size)},
        {"close code 1005", frame({0x88, closePayload(1005)}), fail(wserr::error::bad_close_code)},
        {"close code 1006", frame({0x88, closePayload(1006)}), fail(wserr::error::bad_close_code)},
        {"close code 999", frame({0x88, closePayload(999)}), fail(wserr::error::bad_close_code)},
        {"close code 1016", frame({0x88, closePayload(1016)}), fail(wserr::error::bad_close_code)},
        {"close code 2999", frame({0x88, closePayload(2999)}), fail(wserr::error::bad_close_code)},
        {"close reason not UTF-8", frame({0x88, closePayload(1000, "\xff")}),
         fail(wserr::error::bad_close_payload)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fault cases are wrapped in a one-element vector, because a failing run ends at its Fail.
        expectAllSplits(c.bytes, {c.want}, c.max);
    }
    // Exactly the cap is a message.
    expectAllSplits(frames({{0x01, pattern(60)}, {0x80, pattern(40)}}), {message(pattern(60) + pattern(40))},
                    100);
}

// A long frame read straight into its message, in reads that fill only part of what was offered.
TEST(FrameReader, ReadsTheRestOfALongFrameStraightIntoTheMessage) {
    const std::string p = pattern(70001);
    // A 70001-byte payload needs the 64-bit form, a 14-byte header including the key, and a second
    // frame follows it directly.
    const std::string bytes = frame({0x81, p, {0xde, 0xad, 0xbe, 0xef}}) + frame({0x81, "next"});
    FrameReader reader(1 << 20);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t used = 0;
    // The reader takes the header and the first 101 payload bytes, leaving 70001 - 101 = 69900
    // bytes pending.
    ASSERT_EQ(reader.Feed(data, 14 + 101, used), Event::NeedMore);
    ASSERT_EQ(used, 14u + 101);
    std::size_t at = used;
    // Odd sizes offered and taken keep the mask phase across reads.
    const std::size_t steps[][2] = {{4099, 4099}, {65536, 3}, {65536, 60000}, {7, 5}};
    for (const auto& step : steps) {
        // The offer never exceeds what the frame still holds: 65536 is offered while 65801 and
        // then 65798 bytes remain.
        ASSERT_GE(reader.PayloadPending(), step[0]);
        char* into = reader.PrepareDirect(step[0]);
        // The copied bytes are still masked on the wire, so the message only comes out right if
        // the reader unmasks each commit at the key offset it has reached.
        std::memcpy(into, bytes.data() + at, step[1]);
        at += step[1];
        ASSERT_EQ(reader.CommitDirect(step[1], step[0]), Event::NeedMore);
    }
    const std::size_t left = static_cast<std::size_t>(reader.PayloadPending());
    // Checks the reader's count: 5793 left, plus 64107 taken, plus the 115 fed first, equals 14 +
    // 70001.
    ASSERT_EQ(at + left, 14 + p.size());
    char* into = reader.PrepareDirect(left);
    std::memcpy(into, bytes.data() + at, left);
    ASSERT_EQ(reader.CommitDirect(left, left), Event::Message);
    EXPECT_EQ(reader.TakeMessage(), p);
    EXPECT_EQ(reader.PayloadPending(), 0u);
    at += left;
    // The next frame is read by Feed again, showing that the direct path left the reader at a
    // frame boundary.
    ASSERT_EQ(reader.Feed(data + at, bytes.size() - at, used), Event::Message);
    EXPECT_EQ(reader.TakeMessage(), "next");
}

// Readers that share a budget: a header is charged what its message will hold once the frame is
// in, the reader whose header finds no room fails (and frees what it held), and a message taken,
// a failed read or a reader gone gives its bytes back.
TEST(FrameReader, ReadersShareABudgetForTheirUnfinishedMessages) {
    // One budget of 1000 bytes is shared by every reader given it through SetBudget.
    MessageBudget budget(1000);
    auto feed = [](FrameReader& r, const std::string& bytes) {
        std::size_t used = 0;
        return r.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), used);
    };
    // The head of a frame and a few bytes of it.
    auto start = [](std::size_t announced, uint8_t first = 0x81) {
        // With 126 or more payload bytes the header is 8 bytes, so 20 bytes hold the whole header
        // and 12 payload bytes, enough for the reader to charge the announced length.
        return frame({first, pattern(announced)}).substr(0, 20);
    };
    auto a = std::make_unique<FrameReader>(1 << 20);
    auto b = std::make_unique<FrameReader>(1 << 20);
    FrameReader c(1 << 20);
    for (FrameReader* r : {a.get(), b.get(), &c}) r->SetBudget(&budget);

    ASSERT_EQ(feed(*a, start(600)), Event::NeedMore);
    EXPECT_GE(budget.Used(), 600u);
    // a already holds 600, so b's 600 would make 1200 of 1000; b fails and a keeps its charge.
    ASSERT_EQ(feed(*b, start(600)), Event::Fail);
    EXPECT_TRUE(b->OverBudget());
    EXPECT_EQ(b->FailCode(), kBudgetFailCode);
    EXPECT_FALSE(a->OverBudget());

    // A fragmented message is charged what all its fragments hold.
    ASSERT_EQ(feed(c, frame({0x01, pattern(200)})), Event::NeedMore);
    // The continuation announces 300 more, 500 for c and 1100 in all, so c fails, and Used() back
    // at 600 shows it freed its 200.
    ASSERT_EQ(feed(c, start(300, 0x80)), Event::Fail);
    EXPECT_TRUE(c.OverBudget());
    EXPECT_EQ(budget.Used(), 600u);

    // Done with its message, a reader holds nothing.
    const std::string rest = frame({0x81, pattern(600)}).substr(20);
    ASSERT_EQ(feed(*a, rest), Event::Message);
    EXPECT_EQ(a->TakeMessage(), pattern(600));
    EXPECT_EQ(budget.Used(), 0u);
    auto d = std::make_unique<FrameReader>(1 << 20);
    d->SetBudget(&budget);
    ASSERT_EQ(feed(*d, start(900)), Event::NeedMore);
    // The charge is the announced length exactly, 900, not the 12 payload bytes that arrived.
    EXPECT_EQ(budget.Used(), 900u);
    d.reset();
    EXPECT_EQ(budget.Used(), 0u);
    // Without a budget nothing is counted.
    FrameReader free(1 << 20);
    // 5000 bytes would exceed the budget, but this reader has none, so nothing is charged and it
    // does not fail.
    ASSERT_EQ(feed(free, start(5000)), Event::NeedMore);
    EXPECT_EQ(budget.Used(), 0u);
}

// A cap lowered before login and lifted after applies from the next frame on.
TEST(FrameReader, ALiftedCapAppliesToTheNextFrame) {
    FrameReader reader(10);
    const std::string big = frame({0x81, pattern(50)});
    const auto* data = reinterpret_cast<const unsigned char*>(big.data());
    std::size_t used = 0;
    // The reader was built with a cap of 10; raised to 100 before the frame arrives, it accepts 50
    // bytes.
    reader.SetMaxMessageBytes(100);
    ASSERT_EQ(reader.Feed(data, big.size(), used), Event::Message);
    EXPECT_EQ(reader.TakeMessage(), pattern(50));
}

TEST(FrameReader, AcceptKeyOfTheStandardsExample) {
    // A fixed key against the accept value expected for it; the handshake test checks the same
    // pair.
    EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A server's frames carry no mask: the backend link reads them with the checks the servers' readers
// make, and a masked one fails the connection.
TEST(FrameReader, ReadsAServersFramesWhateverTheReadsCut) {
    // Server frames are built without a mask key.
    auto bare = [](FrameShape f) {
        f.masked = false;
        return frame(f);
    };
    // Invalid UTF-8 inside text is expected back unchanged.
    const std::string notUtf8 = "{\"type\":\"\xff\xc3\x28\"}";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Seen> want;
        std::size_t max = 1 << 20;
    };
    // The binary payload 0x81 0x01 would read as a frame header if the reader lost its place. A
    // masked frame from a server fails with bad_masked_frame, and reserved bits fail even on a
    // properly bare frame.
    const std::vector<Case> cases = {
        {"text that is no UTF-8", bare({0x81, notUtf8}), {message(notUtf8)}},
        {"binary that looks like a header", bare({0x82, "\x81\x01"}), {message("\x81\x01")}},
        {"empty", bare({0x81, ""}), {message("")}},
        {"the 16-bit length form", bare({0x81, pattern(300)}), {message(pattern(300))}},
        {"fragments with control frames between",
         bare({0x01, "frag"}) + bare({0x89, "p"}) + bare({0x00, "men"}) + bare({0x8A, ""}) +
             bare({0x80, "ted"}),
         {{Event::Ping, "p"}, {Event::Pong, ""}, message("fragmented")}},
        {"close with a code", bare({0x88, closePayload(1001)}), {{Event::Close, "", 1001}}},
        {"a masked frame", frame({0x81, "hi"}), {fail(wserr::error::bad_masked_frame)}},
        {"reserved bits come before the mask", bare({0xC1, "x"}), {fail(wserr::error::bad_reserved_bits)}},
        {"one byte past the cap",
         bare({0x81, pattern(101)}),
         {fail(wserr::error::message_too_big, 1009)},
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same cut patterns, read with the Server sender, so the reader expects bare frames.
        expectAllSplits(c.bytes, c.want, c.max, FrameSender::Server);
    }
}

// What came with the HTTP head is parsed before the socket's bytes, and a long frame's rest goes
// straight into its message wherever the reads end.
TEST(FrameInput, ReadsPreloadedBytesThenTheSocketsWhateverTheReadsTake) {
    auto bare = [](FrameShape f) {
        f.masked = false;
        return frame(f);
    };
    // The long payload looks like frame headers throughout: only a reader that loses its place
    // would see any.
    const std::string big(70001, '\x81'), mid = pattern(5000);
    const std::string bytes = bare({0x81, "first"}) + bare({0x89, "p"}) + bare({0x81, big}) +
                              bare({0x01, mid}) + bare({0x80, "tail"}) + bare({0x81, ""});
    const std::vector<Seen> want = {
        message("first"), {Event::Ping, "p"}, message(big), message(mid + "tail"), message("")};
    // The first frame is 7 bytes, the ping 3, and the big frame's header 10, so 3 stops inside the
    // first header, 12 inside the big header and 5100 inside its payload.
    for (std::size_t preloaded : {std::size_t{0}, std::size_t{3}, std::size_t{12}, std::size_t{5100}}) {
        // Reads deliver at most this many bytes and never more than ReadBuffer's room.
        for (std::size_t most : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100000}}) {
            SCOPED_TRACE(::testing::Message() << preloaded << " bytes preloaded, reads of at most " << most);
            FrameInput<64> input(1 << 20, FrameSender::Server);
            input.Preload(bytes.substr(0, preloaded));
            std::size_t at = preloaded;
            std::vector<Seen> seen;
            for (;;) {
                // Next parses what is buffered. On NeedMore a simulated read fills the buffer from
                // ReadBuffer and Commit reports on it. A further NeedMore loops back to Next, and
                // NeedMore with no bytes left ends the run.
                Event e = input.Next();
                if (e == Event::NeedMore) {
                    if (at == bytes.size()) break;
                    auto [into, room] = input.ReadBuffer();
                    const std::size_t n = std::min({room, most, bytes.size() - at});
                    std::memcpy(into, bytes.data() + at, n);
                    at += n;
                    e = input.Commit(n);
                    if (e == Event::NeedMore) continue;
                }
                if (e == Event::Message) {
                    seen.push_back(message(input.Reader().TakeMessage()));
                } else {
                    // Only Ping is expected here; any other event is recorded with Control() so a
                    // mismatch shows.
                    seen.push_back({e, std::string(input.Reader().Control())});
                }
            }
            EXPECT_EQ(seen, want);
        }
    }
}

// Frames as we write them read back whole: every length form, a fragment and its final
// continuation, masked as a client's or bare as a server's.
TEST(FrameWriter, WrittenFramesReadBack) {
    struct Case {
        std::size_t size;
        std::size_t headerBytes;  // without the mask key
    };
    // Headers without the key: 2 bytes up to 125, 4 bytes for 126 to 65535, 10 bytes from 65536;
    // masking adds 4.
    const Case cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
    for (const auto& c : cases) {
        for (FrameSender sender : {FrameSender::Client, FrameSender::Server}) {
            const bool masked = sender == FrameSender::Client;
            SCOPED_TRACE(::testing::Message() << c.size << " bytes" << (masked ? ", masked" : ""));
            std::string wire;
            // Each frame gets a new key. Client frames pass the key to EncodeFrameHeader and mask
            // the by-value payload copy in place; server frames pass nullptr and stay bare.
            auto write = [&](uint8_t opcode, std::string payload, bool fin) {
                unsigned char key[4];
                NewMaskKey(key);
                unsigned char header[kMaxFrameHeader];
                const std::size_t n =
                    EncodeFrameHeader(opcode, payload.size(), header, fin, masked ? key : nullptr);
                if (masked) MaskPayload(payload.data(), payload.size(), key);
                wire.append(reinterpret_cast<const char*>(header), n);
                wire += payload;
                return n;
            };
            // A text frame with FIN clear, checked for the header size it reports.
            EXPECT_EQ(write(kTextFrame, pattern(c.size), false), c.headerBytes + (masked ? 4 : 0));
            // The final continuation completes the message begun by the text frame.
            write(kContinuationFrame, "end", true);
            // Read with the matching sender, so client frames must carry a mask and server frames
            // must not.
            EXPECT_EQ(run(wire, {}, 1 << 20, sender), std::vector<Seen>{message(pattern(c.size) + "end")});
        }
    }
}

TEST(FrameWriter, ClosePayloads) {
    struct Case {
        uint16_t code;
        std::string reason;
        std::string payload;
    };
    // Code 0 gives an empty payload whatever the reason. A 200-byte reason is cut to 123 bytes,
    // making 2 + 123 = 125, the longest control payload.
    const std::vector<Case> cases = {
        {0, "ignored", ""},
        {1000, "", closePayload(1000)},
        {4000, "kicked", closePayload(4000, "kicked")},
        {1008, std::string(200, 'r'), closePayload(1008, std::string(123, 'r'))},
    };
    for (const auto& c : cases) EXPECT_EQ(ClosePayload(c.code, c.reason), c.payload) << c.code;
}

// Keys that did not vary would make the masks and the handshake's check worthless.
TEST(FrameWriter, MaskAndHandshakeKeysVary) {
    std::set<std::string> masks, keys;
    for (int i = 0; i < 300; i++) {
        unsigned char key[4];
        NewMaskKey(key);
        masks.insert(std::string(reinterpret_cast<const char*>(key), 4));
        const std::string k = NewWebSocketKey();
        EXPECT_EQ(k.size(), 24u);
        keys.insert(k);
    }
    // Four random bytes may repeat, so some collisions are allowed among 300 mask keys; the
    // handshake keys must all differ and be 24 characters long.
    EXPECT_GT(masks.size(), 250u);
    EXPECT_EQ(keys.size(), 300u);
}

}  // namespace
}  // namespace velquon::ws
