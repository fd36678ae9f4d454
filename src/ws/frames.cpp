/*
 * Reads WebSocket frames as their bytes arrive and writes frame headers, masks, close payloads and
 * handshake keys. FrameReader::Feed moves from Header to DataPayload or ControlPayload and back
 * again. headerDone checks the length forms, the cap and the budget before any payload is taken,
 * and controlDone ends a control frame; a close or a failure leaves the reader in Done. Data
 * fragments build up in message_ and control payloads in control_, so a ping between fragments
 * leaves the message as it was. A reader with a MessageBudget charges it for message_'s capacity
 * as headers arrive and returns the whole charge when the message is taken or the read fails.
 */
#include "ws/frames.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/beast/websocket/error.hpp>
#include <cstring>

#include "util/base64.h"
#include "util/text.h"

namespace velquon::ws {

namespace {

namespace wserr = boost::beast::websocket;

// A message whose first frame says at most this much gets its whole room at once; a longer one
// grows as its bytes arrive, so a peer that only announces a large frame holds little memory.
constexpr uint64_t kReserveAtMost = 64 * 1024;

// The opcode is four bits, so this refuses 0x3 to 0x7 and 0xB to 0xF; Feed checks it before
// anything else in the header.
bool isReservedOpcode(uint8_t op) { return (op >= 0x3 && op <= 0x7) || op >= 0xB; }

// XORs n bytes of `in` into `out` with the key, starting at byte `phase` of it; eight at a time
// where it can.
void applyMask(char* out, const unsigned char* in, std::size_t n, const unsigned char* key, uint32_t phase) {
    // Eight is a multiple of four, so one eight-byte key built from the phase fits every word:
    // with phase 2 it is key bytes 2,3,0,1,2,3,0,1. For n = 11, one word is XORed here and the
    // last three bytes use key[(phase + i) & 3] for i = 8 to 10. Each word is read into a local
    // before it is written, so out may be the same buffer as in.
    std::size_t i = 0;
    if (n >= 8) {
        unsigned char k[8];
        for (int j = 0; j < 8; j++) k[j] = key[(phase + j) & 3];
        uint64_t key8;
        std::memcpy(&key8, k, 8);
        for (; i + 8 <= n; i += 8) {
            uint64_t word;
            std::memcpy(&word, in + i, 8);
            word ^= key8;
            std::memcpy(out + i, &word, 8);
        }
    }
    for (; i < n; i++) out[i] = static_cast<char>(in[i] ^ key[(phase + i) & 3]);
}

// A failed draw leaves the bytes as they were (callers zero them): a mask or a handshake key only
// has to vary, and the random source of a running system does not fail.
void randomBytes(unsigned char* out, int n) { (void)RAND_bytes(out, n); }

}  // namespace

// Tests used > limit_ - bytes rather than used + bytes > limit_, so the sum cannot wrap. With
// limit 100, used 90 and bytes 20, 90 > 80 refuses. When another thread wins the race,
// compare_exchange_weak reloads used and the fit is checked again.
bool MessageBudget::Take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

// A reader destroyed in the middle of a message still gives back what it was charged.
FrameReader::~FrameReader() { giveBack(); }

// Only the growth over charged_ is taken. With 4096 charged and a total of 5000, 904 more are
// taken; if the string's capacity is already 8192, the charge rises to 8192 even when total is
// smaller.
bool FrameReader::charge(std::size_t total) {
    // What the message holds already counts, whether it was charged or not.
    total = std::max(total, message_.capacity());
    // A total at or below the charge takes nothing, so charged_ only ever rises while one message
    // is read.
    if (total <= charged_) return true;
    if (!budget_->Take(total - charged_)) return false;
    charged_ = total;
    return true;
}

// Gives back exactly what was charged and zeroes the count, so fail followed by the destructor
// does not give it back twice.
void FrameReader::giveBack() {
    if (budget_ && charged_ != 0) budget_->Give(charged_);
    charged_ = 0;
}

FrameReader::Event FrameReader::fail(boost::system::error_code error, uint16_t code) {
    state_ = State::Done;
    error_ = error;
    failCode_ = code;
    // Nothing more is read: what the message held goes at once.
    if (budget_) {
        // Swapping with an empty string frees the capacity, which clear would keep, before the
        // charge for it is returned.
        std::string().swap(message_);
        giveBack();
    }
    return Event::Fail;
}

std::size_t FrameReader::takePayload(std::string& into, const unsigned char* in, std::size_t available) {
    // remaining_ is 64-bit and may not fit a size_t; taking the min against available first keeps
    // the cast lossless.
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(remaining_, available));
    const std::size_t at = into.size();
    into.resize(at + take);
    unmaskInto(into.data() + at, in, take);
    remaining_ -= take;
    return take;
}

void FrameReader::unmaskInto(char* out, const unsigned char* in, std::size_t n) {
    if (!masked_) {
        // CommitDirect unmasks in place and passes the same pointer twice, so an unmasked frame
        // needs no copy.
        if (out != reinterpret_cast<const char*>(in)) std::memcpy(out, in, n);
        return;
    }
    applyMask(out, in, n, key_, maskAt_);
    // maskAt_ carries the key's phase across calls, so a payload split anywhere unmasks as one: 6
    // bytes and then 5 leave phase 2 for the second call.
    maskAt_ = static_cast<uint32_t>((maskAt_ + n) & 3);
}

FrameReader::Event FrameReader::Feed(const unsigned char* data, std::size_t size, std::size_t& used) {
    used = 0;
    while (used < size) {
        switch (state_) {
            case State::Header: {
                // Header bytes are taken one at a time, so a header split across reads resumes
                // here.
                header_[have_++] = data[used++];
                if (have_ == 2) {
                    const uint8_t op = header_[0] & 0x0F;
                    const bool fin = (header_[0] & 0x80) != 0;
                    const unsigned len7 = header_[1] & 0x7F;
                    if (isReservedOpcode(op)) return fail(wserr::error::bad_opcode, 1002);
                    // Opcodes from kCloseFrame up that pass the reserved check are close, ping and
                    // pong. These must be final and at most 125 bytes long.
                    if (op >= kCloseFrame) {
                        if (!fin) return fail(wserr::error::bad_control_fragment, 1002);
                        if (len7 > 125) return fail(wserr::error::bad_control_size, 1002);
                    } else if (op == kContinuationFrame) {
                        if (!inMessage_) return fail(wserr::error::bad_continuation, 1002);
                    } else if (inMessage_) {
                        return fail(wserr::error::bad_data_frame, 1002);
                    }
                    if (header_[0] & 0x70) return fail(wserr::error::bad_reserved_bits, 1002);
                    const bool masked = (header_[1] & 0x80) != 0;
                    if (masked != masked_) {
                        return fail(
                            masked ? wserr::error::bad_masked_frame : wserr::error::bad_unmasked_frame, 1002);
                    }
                    // With the length form and the mask now known, need_ is the whole header: len7
                    // = 126 with a mask gives 2 + 2 + 4 = 8. For an unmasked short frame need_
                    // stays 2, so the check below ends the header at once.
                    need_ = static_cast<uint8_t>(2 +
                                                 (len7 == 126   ? 2
                                                  : len7 == 127 ? 8
                                                                : 0) +
                                                 (masked ? 4 : 0));
                }
                if (have_ == need_) {
                    const Event e = headerDone();
                    if (e != Event::NeedMore) return e;
                }
                break;
            }
            case State::DataPayload: {
                // A payload may end in the middle of the data; the loop then parses the next
                // header from the same bytes.
                used += takePayload(message_, data + used, size - used);
                if (remaining_ == 0) {
                    state_ = State::Header;
                    if (fin_) {
                        inMessage_ = false;
                        return Event::Message;
                    }
                }
                break;
            }
            case State::ControlPayload: {
                used += takePayload(control_, data + used, size - used);
                if (remaining_ == 0) return controlDone();
                break;
            }
            // After Close or Fail nothing more is taken, and Feed answers NeedMore.
            case State::Done:
                return Event::NeedMore;
        }
    }
    return Event::NeedMore;
}

FrameReader::Event FrameReader::headerDone() {
    const unsigned len7 = header_[1] & 0x7F;
    uint64_t len = len7;
    std::size_t at = 2;
    if (len7 == 126) {
        // A 16-bit length comes big-endian. Using the 126 form for a length under 126 is refused,
        // and so is using the 64-bit form for a length under 65536 or with its top bit set.
        len = (uint64_t{header_[2]} << 8) | header_[3];
        at = 4;
        // Lengths must take the shortest form.
        if (len < 126) return fail(wserr::error::bad_size, 1002);
    } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | header_[2 + i];
        at = 10;
        if (len >> 63 || len < 65536) return fail(wserr::error::bad_size, 1002);
    }
    // The mask key follows the length bytes, at offset 2, 4 or 10.
    if (masked_) std::memcpy(key_, header_ + at, 4);
    opcode_ = header_[0] & 0x0F;
    fin_ = (header_[0] & 0x80) != 0;
    have_ = 0;
    need_ = 2;
    maskAt_ = 0;
    remaining_ = len;

    // Control frames skip the cap and the budget (they hold at most 125 bytes) and fill control_,
    // leaving a fragmented message_ untouched. An empty one ends here, since no payload byte will
    // arrive to reach controlDone.
    if (opcode_ >= kCloseFrame) {
        control_.clear();
        state_ = State::ControlPayload;
        return len == 0 ? controlDone() : Event::NeedMore;
    }
    // Within the cap as a whole, counting the message's earlier fragments.
    if (max_ != 0 && len > max_ - std::min<std::size_t>(message_.size(), max_))
        return fail(wserr::error::message_too_big, 1009);
    // Within the cap, len fits in a size_t.
    if (budget_ && !charge(message_.size() + static_cast<std::size_t>(len))) {
        // OverBudget lets the caller tell this failure from a cap failure. The cap check above
        // uses min so that a message already past a lowered cap fails instead of wrapping: with
        // max_ 1000 and 900 bytes held, a 200-byte frame fails with 1009.
        overBudget_ = true;
        return fail(boost::system::errc::make_error_code(boost::system::errc::not_enough_memory),
                    kBudgetFailCode);
    }
    // A reader with a budget makes room for each fragment at its head too, so that what it holds
    // follows from the headers alone, whatever the reads.
    if (len <= kReserveAtMost && (opcode_ != kContinuationFrame || budget_))
        message_.reserve(message_.size() + static_cast<std::size_t>(len));
    // A data frame with fin clear leaves the message open; a final one closes it, whether it is
    // the first frame or a continuation.
    inMessage_ = !fin_;
    // An empty frame has no payload to wait for, so a final one yields Message at once.
    if (len == 0) {
        state_ = State::Header;
        return fin_ ? Event::Message : Event::NeedMore;
    }
    state_ = State::DataPayload;
    return Event::NeedMore;
}

FrameReader::Event FrameReader::controlDone() {
    state_ = State::Header;
    if (opcode_ == kPingFrame) return Event::Ping;
    if (opcode_ == kPongFrame) return Event::Pong;
    // A close frame: nothing, or a valid code and a UTF-8 reason.
    if (control_.empty()) {
        // An empty close frame reports 1005, a code that IsValidCloseCode refuses on the wire.
        closeCode_ = 1005;
    } else {
        // A single byte cannot hold a two-byte code.
        if (control_.size() == 1) return fail(wserr::error::bad_close_size, 1002);
        const auto code = static_cast<uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                                static_cast<unsigned char>(control_[1]));
        if (!IsValidCloseCode(code)) return fail(wserr::error::bad_close_code, 1002);
        // With the code stripped, Control() holds only the reason.
        control_.erase(0, 2);
        if (!util::IsValidUtf8(control_)) return fail(wserr::error::bad_close_payload, 1002);
        closeCode_ = code;
    }
    // Done stops Feed from taking more, even when bytes are left over.
    state_ = State::Done;
    return Event::Close;
}

std::string FrameReader::TakeMessage() {
    // A moved-from string has no specified contents, hence the fresh one. giveBack then returns
    // the whole charge, so the next message starts uncharged.
    std::string out = std::move(message_);
    message_ = std::string();
    giveBack();
    return out;
}

char* FrameReader::PrepareDirect(std::size_t bytes) {
    const std::size_t at = message_.size();
    // A frame small enough is reserved whole on its first direct read, so later steps do not grow
    // the string again.
    if (message_.capacity() < at + bytes && remaining_ <= kReserveAtMost)
        message_.reserve(at + static_cast<std::size_t>(remaining_));
    message_.resize(at + bytes);
    return message_.data() + at;
}

FrameReader::Event FrameReader::CommitDirect(std::size_t got, std::size_t prepared) {
    // prepared is what PrepareDirect appended, so at is where those bytes start; the resize below
    // trims off whatever lies past got.
    const std::size_t at = message_.size() - prepared;
    char* p = message_.data() + at;
    unmaskInto(p, reinterpret_cast<const unsigned char*>(p), got);
    message_.resize(at + got);
    remaining_ -= got;
    if (remaining_ == 0) {
        state_ = State::Header;
        if (fin_) {
            inMessage_ = false;
            return Event::Message;
        }
    }
    return Event::NeedMore;
}

std::size_t EncodeFrameHeader(uint8_t opcode, std::size_t payload, unsigned char* out, bool fin,
                              const unsigned char* maskKey) {
    // For a payload of 300: out[1] is 126 plus the mask bit, out[2] and out[3] are 0x01 and 0x2C,
    // and n is 4, or 8 with a key.
    out[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
    const unsigned char maskBit = maskKey ? 0x80 : 0;
    std::size_t n = 0;
    if (payload < 126) {
        out[1] = static_cast<unsigned char>(maskBit | payload);
        n = 2;
    } else if (payload <= 0xFFFF) {
        out[1] = static_cast<unsigned char>(maskBit | 126);
        out[2] = static_cast<unsigned char>(payload >> 8);
        out[3] = static_cast<unsigned char>(payload);
        n = 4;
    } else {
        out[1] = static_cast<unsigned char>(maskBit | 127);
        for (int i = 0; i < 8; i++)
            out[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(payload) >> (56 - 8 * i));
        n = 10;
    }
    if (!maskKey) return n;
    std::memcpy(out + n, maskKey, 4);
    return n + 4;
}

void MaskPayload(char* data, std::size_t n, const unsigned char* maskKey) {
    applyMask(data, reinterpret_cast<const unsigned char*>(data), n, maskKey, 0);
}

void NewMaskKey(unsigned char* maskKey) {
    // Drawn from the random source a block at a time: a draw of its own costs more than the frame.
    thread_local unsigned char pool[1024] = {};
    thread_local std::size_t left = 0;
    if (left < 4) {
        randomBytes(pool, sizeof pool);
        left = sizeof pool;
    }
    left -= 4;
    std::memcpy(maskKey, pool + left, 4);
}

bool IsValidCloseCode(uint16_t code) {
    // Refuses codes under 1000, 1004 to 1006 and 1014 to 2999. So 1005 is never valid on the wire,
    // though CloseCode reports it for an empty close.
    if (code <= 999) return false;
    if (code >= 1004 && code <= 1006) return false;
    if (code >= 1014 && code <= 2999) return false;
    return true;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
    // Code 0 stands for a close frame with no payload.
    if (code == 0) return {};
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    // Two code bytes plus at most 123 bytes of reason keep the payload within a control frame's
    // 125.
    payload.append(reason.substr(0, 123));
    return payload;
}

std::string WebSocketAcceptKey(std::string_view key) {
    // The accept value is the base64 of the SHA-1 of the key followed by this fixed string; the
    // key is neither trimmed nor decoded first.
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input;
    input.reserve(key.size() + kGuid.size());
    input.append(key).append(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed digest answers an empty string.
    if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string NewWebSocketKey() {
    unsigned char bytes[16] = {};
    randomBytes(bytes, sizeof bytes);
    // Sixteen bytes encode to 24 characters, which is exactly what kMaxSecKey in the handshake
    // accepts.
    return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace velquon::ws
