#pragma once

// One connection of the backend link: its socket, outgoing queue and timers, all on one strand.
// Other threads reach it through enqueue (thread-safe) and posted calls. Include only from files
// that do networking: it brings in Asio and Beast.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/client_impl.h"
#include "util/thread_annotations.h"
#include "ws/frames.h"

namespace velquon::backend {

class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Queued { Ok, Full, Closed };
    using DialCallback = std::function<void(std::string error)>;

    Session(std::weak_ptr<Client::Impl> link, uint64_t generation, Address address,
            const ClientOptions& options, boost::asio::io_context& ioc);

    const uint64_t gen;
    // Callers waiting for the dial; guarded by the link's lock.
    std::vector<Client::Impl::DialDone> waiters;

    // Resolves, connects and runs the opening handshake; done gets the failure's text, or nothing.
    void dial(DialCallback done);
    // Starts the reader, the heartbeat, the silence deadline and the token sender.
    void start();
    Queued enqueue(std::string text);
    // A sign of life from the backend: a pong frame or a ping/pong message.
    void renew();
    // Ends the connection without a close frame; every task of the session stops.
    void close();

private:
    using Event = ws::FrameReader::Event;

    struct Outgoing {
        std::string text;
        bool ping = false;
    };

    // Only while the server's answer to the upgrade is read.
    struct Answer {
        boost::beast::flat_buffer buffer;
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    };

    void startDial(DialCallback done);
    void connectTo(const boost::asio::ip::tcp::resolver::results_type& results);
    void handshake();
    void onAnswer(boost::system::error_code ec);
    void setKeepAlive();
    void finishDial(const std::string& error);

    void renewNow();
    void armSilence();
    void armAuth();
    void armHeartbeat();
    void heartbeat();

    void doRead();
    void startRead();
    void onReadSome(const boost::system::error_code& ec, std::size_t n);
    // Answers whether reading goes on at once.
    bool onEvent(Event event);
    void onDispatched(std::size_t size);
    void endWithClose(uint16_t code, const boost::system::error_code& result);
    void discardUntilEnd();
    void readFailed(const boost::system::error_code& ec);

    void kick();
    // Takes the next queued message or ping to write; false when there is none.
    bool takeNext();
    void writeFrame(uint8_t opcode, char* payload, std::size_t size, bool fin, bool control);
    void onFrameWritten(const boost::system::error_code& ec, bool control, std::size_t size);
    void armWrite();
    // The message being written is out, or failed.
    void onWritten(const boost::system::error_code& ec);
    void closeSocket();
    void closeNow();

    std::weak_ptr<Client::Impl> link_;
    const Address address_;
    const ClientOptions options_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::beast::tcp_stream stream_;
    // Bounds the resolve, then the opening handshake.
    boost::asio::steady_timer dialTimer_;
    boost::asio::steady_timer authTimer_;
    boost::asio::steady_timer heartbeatTimer_;
    boost::asio::steady_timer silenceTimer_;
    boost::asio::steady_timer writeTimer_;
    DialCallback dialDone_;
    std::string key_;
    std::unique_ptr<Answer> answer_;
    bool handshakeTimedOut_ = false;

    // Strand-only state.
    bool closed_ = false;
    ws::FrameInput<4096> input_;
    // Messages read and handed to the dispatcher that it has not finished.
    static constexpr std::size_t kReadAhead = 64;
    static constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;
    std::size_t dispatching_ = 0;
    std::size_t dispatchingBytes_ = 0;
    bool readWaiting_ = false;
    // Each of the backend's pings is answered; reading waits until the pong is out.
    enum class Pong { None, Due, Writing };
    Pong pong_ = Pong::None;
    std::string pongPayload_;
    // Open until the backend's close frame or a fault of its frames ends the read side: then our
    // close frame answers, the backend's end of the connection is awaited, and the read fails with
    // readEnd_. Writes of data meanwhile wait, and fail once that is over.
    enum class ReadSide { Open, CloseDue, CloseSent };
    ReadSide readSide_ = ReadSide::Open;
    std::string closeFrame_;
    boost::system::error_code readEnd_;

    // The write chain: one frame at a time. A message longer than kFragment goes out in fragments
    // of that size, so that a pong or the close frame need not wait for all of it.
    static constexpr std::size_t kFragment = 4096;
    bool writing_ = false;
    // The message being written (data frames or a ping), and how much of it has gone.
    Outgoing current_;
    bool haveCurrent_ = false;
    bool currentHeld_ = false;
    std::size_t currentSent_ = 0;
    unsigned char header_[ws::kMaxFrameHeader] = {};
    uint64_t writeSeq_ = 0;
    std::string failReason_;
    std::chrono::steady_clock::time_point lastPong_{};
    std::chrono::system_clock::time_point lastPongWall_{};
    std::chrono::steady_clock::time_point silenceExpiry_{};

    util::Mutex queueMu_;
    std::deque<Outgoing> queue_ GUARDED_BY(queueMu_);
    std::size_t queuedMessages_ GUARDED_BY(queueMu_) = 0;
    bool closing_ GUARDED_BY(queueMu_) = false;
};

}  // namespace velquon::backend
