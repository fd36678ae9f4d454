#pragma once

// The server's side of WebSocket framing after the upgrade: a reader that takes the client's
// bytes as they arrive (split anywhere) and hands up whole messages and control frames, and the
// headers of the frames the server writes. No extension is offered, so every RSV bit is an error.
// Text and binary messages are handed up alike and unchecked: our decoders check the bytes
// themselves and treat bad text as one message that does not decode, not as a failed connection.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velquon::server {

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

    explicit FrameReader(std::size_t maxMessageBytes) : max_(maxMessageBytes) {}

    // The cap applies from the next frame header on.
    void SetMaxMessageBytes(std::size_t bytes) { max_ = bytes; }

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
    // else 1002.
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
    Event controlDone();
    // Appends as much of the current frame's payload as `available` holds, unmasked; answers how
    // many bytes it took.
    std::size_t takePayload(std::string& into, const unsigned char* in, std::size_t available);
    void unmaskInto(char* out, const unsigned char* in, std::size_t n);

    std::size_t max_;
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
};

// The header of one unmasked, unfinished-or-final frame from the server (2, 4 or 10 bytes);
// answers its length. `out` has room for 10 bytes.
std::size_t EncodeFrameHeader(uint8_t opcode, std::size_t payload, unsigned char* out);

// Whether a peer may send this code in a close frame.
bool IsValidCloseCode(uint16_t code);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view key);

}  // namespace velquon::server
