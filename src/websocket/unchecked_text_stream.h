#pragma once

// A stream layer between Beast's WebSocket stream and its TCP stream that hands incoming text
// frames up as binary ones. Beast fails the whole connection on a text frame that is not valid
// UTF-8 and has no switch for it; our decoders check the bytes themselves and treat bad text as
// one message that does not decode, so the connection survives it. Every peer of ours reads text
// and binary messages alike, so nothing above this layer tells them apart. Writes pass unchanged.
// Include only from files that do networking.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace velquon::websocket {

// Follows the frame boundaries of one direction of a WebSocket connection, byte by byte as they
// arrive (a header may be split anywhere), and rewrites the opcode of each text frame to binary.
// Continuation frames keep theirs (Beast takes a message's kind from its first frame) and
// control frames pass untouched, also between the fragments of a message.
class FrameTracker {
public:
    enum class Start {
        Frames,          // the bytes begin with the first frame (a server after the request)
        HttpAnswerFirst  // an HTTP answer comes first (a client during its opening handshake)
    };

    explicit FrameTracker(Start start = Start::Frames)
        : state_(start == Start::Frames ? State::Header : State::HttpAnswer) {}

    // The next n bytes of the stream, in order, rewritten in place.
    void Feed(unsigned char* data, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            switch (state_) {
                case State::HttpAnswer:
                    // Its head ends at the first empty line, as Beast's parser sees it; a 101
                    // answer has no body.
                    for (; i < n && state_ == State::HttpAnswer; i++) {
                        if (data[i] == kHeadEnd[matched_]) {
                            if (++matched_ == sizeof kHeadEnd) state_ = State::Header;
                        } else {
                            matched_ = data[i] == '\r' ? 1 : 0;
                        }
                    }
                    break;
                case State::Header:
                    header(data[i++]);
                    break;
                case State::Payload: {
                    const std::uint64_t skip = std::min<std::uint64_t>(remaining_, n - i);
                    i += static_cast<std::size_t>(skip);
                    remaining_ -= skip;
                    if (remaining_ == 0) state_ = State::Header;
                    break;
                }
            }
        }
    }

    // Whether the stream stands at a frame boundary.
    bool AtFrameStart() const { return state_ == State::Header && got_ == 0; }

private:
    static constexpr unsigned char kHeadEnd[4] = {'\r', '\n', '\r', '\n'};
    static constexpr unsigned char kText = 0x1;
    static constexpr unsigned char kBinary = 0x2;

    enum class State { HttpAnswer, Header, Payload };

    void header(unsigned char& b) {
        if (got_ == 0) {
            if ((b & 0x0F) == kText) b = static_cast<unsigned char>((b & 0xF0) | kBinary);
        } else if (got_ == 1) {
            const unsigned len7 = b & 0x7F;
            extended_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
            need_ = 2 + extended_ + ((b & 0x80) ? 4 : 0);
            remaining_ = extended_ == 0 ? len7 : 0;
        } else if (got_ < 2 + extended_) {
            remaining_ = (remaining_ << 8) | b;
        }
        if (++got_ < need_) return;
        got_ = 0;
        need_ = 2;
        state_ = remaining_ == 0 ? State::Header : State::Payload;
    }

    State state_;
    std::size_t matched_ = 0;
    // The header being read: bytes seen, bytes it has, bytes of extended length.
    std::size_t got_ = 0;
    std::size_t need_ = 2;
    std::size_t extended_ = 0;
    std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
};

template <class NextLayer>
class UncheckedTextStream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit UncheckedTextStream(FrameTracker::Start start, Args&&... args)
        : next_(std::forward<Args>(args)...), tracker_(start) {}

    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    // Bytes already read from the connection past what came before the frames (an HTTP request
    // read on the lowest layer): the next reads deliver them first.
    void Preload(boost::asio::const_buffer bytes) {
        pending_.append(static_cast<const char*>(bytes.data()), bytes.size());
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{*this, buffers}, token, next_);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return next_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    template <class Buffers>
    struct ReadOp {
        UncheckedTextStream& stream;
        Buffers buffers;
        enum class Step { Start, Reading, FromPending } step = Step::Start;
        std::size_t copied = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    if (!stream.pending_.empty()) {
                        copied = boost::asio::buffer_copy(buffers, boost::asio::buffer(stream.pending_));
                        stream.pending_.erase(0, copied);
                        if (stream.pending_.empty()) std::string().swap(stream.pending_);
                        stream.relabel(buffers, copied);
                        step = Step::FromPending;
                        // Never complete inside the call that started the read.
                        boost::asio::post(stream.get_executor(), std::move(self));
                        return;
                    }
                    step = Step::Reading;
                    stream.next_.async_read_some(buffers, std::move(self));
                    return;
                case Step::FromPending:
                    self.complete(boost::system::error_code{}, copied);
                    return;
                case Step::Reading:
                    stream.relabel(buffers, n);
                    self.complete(ec, n);
                    return;
            }
        }
    };

    template <class Buffers>
    void relabel(const Buffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            const std::size_t part = std::min(n, b.size());
            tracker_.Feed(static_cast<unsigned char*>(b.data()), part);
            n -= part;
        }
    }

    NextLayer next_;
    FrameTracker tracker_;
    std::string pending_;
};

// The closing handshake ends on the layer below (Beast finds these by argument lookup).
template <class NextLayer>
void teardown(boost::beast::role_type role, UncheckedTextStream<NextLayer>& stream,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, UncheckedTextStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace velquon::websocket
