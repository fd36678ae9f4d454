#pragma once

// WebSocket framing after the upgrade, for both sides: a reader that takes the peer's bytes as
// they arrive (split anywhere) and hands up whole messages and control frames, and the headers
// and masks of the frames we write. The servers read their clients' frames with it and the
// backend link its server's. No extension is offered, so every RSV bit is an error. Text and
// binary messages are handed up alike and unchecked: our decoders check the bytes themselves and
// treat bad text as one message that does not decode, not as a failed connection.
//
// Ours rather than Beast's stream: on the same frames it costs fewer instructions per message in
// every case bench/ws_codec.cpp measures, and it reads text frames unchecked where Beast's stream
// needs a layer that passes them off as binary.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velquon::ws {

// Who sent the frames a reader takes: a client masks every frame, a server none.
enum class FrameSender { Client, Server };

// What the unfinished messages of many readers may hold between them. Thread-safe.
class MessageBudget {
public:
    explicit MessageBudget(std::size_t limit) : limit_(limit) {}
    MessageBudget(const MessageBudget&) = delete;
    MessageBudget& operator=(const MessageBudget&) = delete;

    std::size_t Limit() const { return limit_; }
    std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
    // Takes the bytes when they fit; answers whether they did.
    bool Take(std::size_t bytes);
    // Takes bytes that are held already, whether they fit or not.
    void Force(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    void Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// The close code of a connection whose message found no room in the shared budget.
inline constexpr uint16_t kBudgetFailCode = 1013;

class FrameReader {
public:
    enum class Event {
        NeedMore,  // every byte given was taken; more are needed
        Message,   // a whole data message: TakeMessage
        Ping,      // Control() is its payload
        Pong,      // Control() is its payload
        Close,     // a valid close frame: CloseCode(), Control() is its reason
        Fail,      // a protocol fault or a message past the cap: Error(), FailCode()
    };

    explicit FrameReader(std::size_t maxMessageBytes, FrameSender sender = FrameSender::Client)
        : max_(maxMessageBytes), masked_(sender == FrameSender::Client) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The cap applies from the next frame header on.
    void SetMaxMessageBytes(std::size_t bytes) { max_ = bytes; }
    // From the next data frame header on, the unfinished message is charged to the budget (which
    // must outlive the reader): a header that announces more than the budget has room for fails
    // the read (OverBudget). What a message holds is given back once it is taken or the read
    // fails.
    void SetBudget(MessageBudget* budget) { budget_ = budget; }
    bool OverBudget() const { return overBudget_; }
    // What the message being read holds now.
    std::size_t MessageCapacity() const { return message_.capacity(); }

    // Takes bytes from the front of data and stops right after the first event other than
    // NeedMore; `used` says how many it took. After Close or Fail nothing more may be fed.
    Event Feed(const unsigned char* data, std::size_t size, std::size_t& used);

    // The message of the last Message event; the reader starts an empty one.
    std::string TakeMessage();

    std::string_view Control() const { return control_; }
    // The code of the last close frame; 1005 when it carried none.
    uint16_t CloseCode() const { return closeCode_; }
    const boost::system::error_code& Error() const { return error_; }
    // The code of the close frame that fails the connection: 1009 for a message past the cap,
    // kBudgetFailCode past the budget, else 1002.
    uint16_t FailCode() const { return failCode_; }

    // Payload bytes of the current data frame still to come (0 between frames): a long frame may
    // be read straight into the message instead of through the caller's small buffer.
    uint64_t PayloadPending() const { return state_ == State::DataPayload ? remaining_ : 0; }
    // Makes room for `bytes` (at most PayloadPending()) at the message's end and answers where.
    // Until CommitDirect nothing else may be called.
    char* PrepareDirect(std::size_t bytes);
    // `got` of the prepared bytes arrived (the rest is given back): Message when they end it.
    Event CommitDirect(std::size_t got, std::size_t prepared);

private:
    enum class State { Header, DataPayload, ControlPayload, Done };

    Event fail(boost::system::error_code error, uint16_t code);
    Event headerDone();
    // Charges the budget for a message that will hold `total` bytes; false when it has no room.
    bool charge(std::size_t total);
    void giveBack();
    Event controlDone();
    // Appends as much of the current frame's payload as `available` holds, unmasked; answers how
    // many bytes it took.
    std::size_t takePayload(std::string& into, const unsigned char* in, std::size_t available);
    void unmaskInto(char* out, const unsigned char* in, std::size_t n);

    std::size_t max_;
    MessageBudget* budget_ = nullptr;
    std::size_t charged_ = 0;  // of the budget, for message_
    bool overBudget_ = false;
    std::string message_;
    std::string control_;
    boost::system::error_code error_;
    uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
    uint32_t maskAt_ = 0;     // payload bytes of the current frame unmasked so far, mod 4
    uint16_t closeCode_ = 1005;
    uint16_t failCode_ = 0;
    State state_ = State::Header;
    unsigned char header_[14] = {};
    uint8_t have_ = 0;  // bytes of the header read
    uint8_t need_ = 2;  // bytes the header has, once its second byte is known
    unsigned char key_[4] = {};
    uint8_t opcode_ = 0;
    bool fin_ = false;
    bool inMessage_ = false;  // a fragmented message has begun and not ended
    const bool masked_;       // every frame must carry a mask key; else none may
};

// A reader and its input: the bytes read and not yet parsed, and where the next read goes. An
// idle connection waits for its next frames in a buffer of Step bytes, part of the owner; the
// rest of a longer data frame is read straight into its message, in steps of at most DirectStep,
// so no read buffer grows with the messages.
template <std::size_t Step, std::size_t DirectStep = 64 * 1024>
class FrameInput {
public:
    explicit FrameInput(std::size_t maxMessageBytes, FrameSender sender = FrameSender::Client)
        : reader_(maxMessageBytes, sender) {}

    FrameReader& Reader() { return reader_; }

    // Bytes read with the HTTP head that already belong to the frames: parsed first.
    void Preload(std::string bytes) {
        preload_ = std::move(bytes);
        fromPreload_ = !preload_.empty();
        pos_ = 0;
        len_ = preload_.size();
    }

    // Parses buffered bytes up to the next event; NeedMore once all of them are taken.
    FrameReader::Event Next() {
        while (pos_ < len_) {
            std::size_t used = 0;
            const FrameReader::Event event = reader_.Feed(buffered() + pos_, len_ - pos_, used);
            pos_ += used;
            if (pos_ == len_) Drop();
            if (event != FrameReader::Event::NeedMore) return event;
        }
        return FrameReader::Event::NeedMore;
    }

    // Forgets the bytes not yet parsed.
    void Drop() {
        pos_ = len_ = 0;
        if (fromPreload_) {
            fromPreload_ = false;
            std::string().swap(preload_);
        }
    }

    // Where the next read goes and how much it may take. Until Commit nothing else may be called.
    std::pair<void*, std::size_t> ReadBuffer() {
        if (const uint64_t pending = reader_.PayloadPending(); pending > Step) {
            direct_ = static_cast<std::size_t>(pending < DirectStep ? pending : DirectStep);
            return {reader_.PrepareDirect(direct_), direct_};
        }
        return {rx_, Step};
    }

    // The buffer alone, for bytes that are read only to be dropped.
    std::pair<void*, std::size_t> Scratch() { return {rx_, Step}; }

    // The read into ReadBuffer took n bytes (0 when it failed). A read straight into the message
    // may end it (Message); bytes read into the buffer wait for Next.
    FrameReader::Event Commit(std::size_t n) {
        if (direct_ != 0) {
            const std::size_t prepared = direct_;
            direct_ = 0;
            return reader_.CommitDirect(n, prepared);
        }
        pos_ = 0;
        len_ = n;
        return FrameReader::Event::NeedMore;
    }

private:
    const unsigned char* buffered() const {
        return fromPreload_ ? reinterpret_cast<const unsigned char*>(preload_.data()) : rx_;
    }

    FrameReader reader_;
    unsigned char rx_[Step];
    std::string preload_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::size_t direct_ = 0;  // bytes of an outstanding read straight into the message
    bool fromPreload_ = false;
};

constexpr uint8_t kContinuationFrame = 0x0;
constexpr uint8_t kTextFrame = 0x1;
constexpr uint8_t kCloseFrame = 0x8;
constexpr uint8_t kPingFrame = 0x9;
constexpr uint8_t kPongFrame = 0xA;

// The longest frame header: 10 bytes and a mask key.
constexpr std::size_t kMaxFrameHeader = 14;

// Writes the header of one frame (2, 4 or 10 bytes, 4 more with a mask key) and answers its
// length. Final unless `fin` is false; masked with `maskKey` (4 bytes) when one is given, as a
// client's frames are.
std::size_t EncodeFrameHeader(uint8_t opcode, std::size_t payload, unsigned char* out, bool fin = true,
                              const unsigned char* maskKey = nullptr);

// Masks n bytes in place with the key, as a frame's payload from its first byte.
void MaskPayload(char* data, std::size_t n, const unsigned char* maskKey);

// A fresh mask key for one frame of a client.
void NewMaskKey(unsigned char* maskKey);

// Whether a peer may send this code in a close frame.
bool IsValidCloseCode(uint16_t code);

// The close frame payload of a code and reason (at most 123 bytes of it); none for code 0.
std::string ClosePayload(uint16_t code, std::string_view reason = {});

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view key);

// A fresh Sec-WebSocket-Key: the base64 of 16 random bytes.
std::string NewWebSocketKey();

}  // namespace velquon::ws
