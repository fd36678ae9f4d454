/*
 * Runs one WebSocket connection to the backend on its own strand. It dials (resolve, TCP connect,
 * HTTP upgrade, each with its own limit), then reads frames, answers pings and writes queued
 * messages one frame at a time. Other threads reach it only through enqueue, renew and close,
 * which post onto the strand; enqueue and close share the queue under queueMu_. Every handler
 * holds a shared_ptr to the session, so the session lives until its last pending operation ends,
 * while the link is held weakly and a session whose link is gone closes itself. The read and write
 * chains meet in kick, the one place a frame is started, so at most one write is in flight.
 */
#include "backend/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>

#include "logger/logger.h"
#include "util/clock.h"
#include "util/text.h"
#include "ws/handshake.h"

namespace velquon::backend {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Json = util::Json;
using boost::system::error_code;

namespace {

std::string errorText(const error_code& ec) { return ec.message(); }

}  // namespace

// Every I/O object and timer is bound to strand_, so none of their handlers run concurrently with
// another; this is what lets the non-atomic members below go without a lock.
Session::Session(std::weak_ptr<Client::Impl> link, uint64_t generation, Address address,
                 const ClientOptions& options, net::io_context& ioc)
    : gen(generation),
      link_(std::move(link)),
      address_(std::move(address)),
      options_(options),
      strand_(net::make_strand(ioc)),
      resolver_(strand_),
      stream_(strand_),
      dialTimer_(strand_),
      authTimer_(strand_),
      heartbeatTimer_(strand_),
      silenceTimer_(strand_),
      writeTimer_(strand_),
      input_(options.maxMessageBytes, ws::FrameSender::Server) {}

void Session::dial(DialCallback done) {
    // dispatch rather than post: from the strand the dial starts at once, and from elsewhere it is
    // queued onto the strand.
    net::dispatch(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
        self->startDial(std::move(done));
    });
}

void Session::start() {
    // Posted, so start returns before any timer is armed, and a session closed before the task
    // runs starts nothing. The silence deadline counts from this moment, not from the end of the
    // dial.
    net::post(strand_, [self = shared_from_this()] {
        if (self->closed_) return;
        self->renewNow();
        self->armSilence();
        self->armHeartbeat();
        self->armAuth();
        self->doRead();
    });
}

Session::Queued Session::enqueue(std::string text) {
    {
        util::MutexLock lock(queueMu_);
        // Closed wins over full: after close nothing is queued, whatever the count.
        if (closing_) return Queued::Closed;
        // Only messages count toward kSendQueueCapacity; the ping entries that heartbeat adds sit
        // outside it.
        if (queuedMessages_ >= kSendQueueCapacity) return Queued::Full;
        queue_.push_back({std::move(text), false});
        queuedMessages_++;
    }
    // One kick per message; a kick that arrives while a write is in flight returns at once, and
    // the chain picks the message up later.
    net::post(strand_, [self = shared_from_this()] { self->kick(); });
    return Queued::Ok;
}

void Session::renew() {
    net::post(strand_, [self = shared_from_this()] { self->renewNow(); });
}

void Session::close() {
    {
        util::MutexLock lock(queueMu_);
        closing_ = true;
        // Queued messages are dropped, not flushed; a message already being written is ended by
        // closeNow closing the socket.
        queue_.clear();
        queuedMessages_ = 0;
    }
    net::post(strand_, [self = shared_from_this()] { self->closeNow(); });
}

// ---- the dial ----

void Session::startDial(DialCallback done) {
    dialDone_ = std::move(done);
    if (closed_) return finishDial(kCanceled);
    // The resolver has no limit of its own; the connect limit covers it too.
    dialTimer_.expires_after(options_.connectTimeout);
    dialTimer_.async_wait([self = shared_from_this()](error_code ec) {
        // Cancelling the resolver makes its handler see an error, so a lookup that exceeds the
        // connect limit fails the dial.
        if (!ec) self->resolver_.cancel();
    });
    resolver_.async_resolve(address_.host, address_.port,
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                                self->dialTimer_.cancel();
                                // closed_ is checked before the error code, so a dial cut short by
                                // closeNow reports kCanceled rather than the aborted-operation
                                // error.
                                if (self->closed_) return self->finishDial(kCanceled);
                                if (ec) return self->finishDial(errorText(ec));
                                self->connectTo(results);
                            });
}

void Session::connectTo(const tcp::resolver::results_type& results) {
    // The beast stream's own timeout bounds the TCP connect; it closes the stream when it expires.
    stream_.expires_after(options_.connectTimeout);
    stream_.async_connect(results, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
        if (self->closed_) return self->finishDial(kCanceled);
        if (ec) return self->finishDial(errorText(ec));
        self->handshake();
    });
}

void Session::handshake() {
    // The stream timeout is lifted here because the handshake uses the raw socket, which the
    // stream timeout would not cover; dialTimer_ bounds the handshake instead.
    stream_.expires_never();
    setKeepAlive();
    // The request and the answer within the handshake time: past it the socket is closed and the
    // dial fails with a timeout.
    dialTimer_.expires_after(options_.handshakeTimeout);
    dialTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return;
        // The flag lets onAnswer report a timeout instead of the error that the closed socket
        // produces.
        self->handshakeTimedOut_ = true;
        self->closeSocket();
    });
    // An IPv6 literal is bracketed in the Host header; for example, host ::1 on port 8080 becomes
    // [::1]:8080.
    const std::string host =
        address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
    // The request lives in a shared_ptr captured by the write handler, so its buffer stays valid
    // until the write completes.
    auto request = std::make_shared<const std::string>(
        ws::UpgradeRequest(host + ":" + address_.port, address_.target, key_));
    answer_ = std::make_unique<Answer>();
    net::async_write(stream_.socket(), net::buffer(*request),
                     [self = shared_from_this(), request](error_code ec, std::size_t) {
                         if (ec) return self->onAnswer(ec);
                         http::async_read(self->stream_.socket(), self->answer_->buffer,
                                          self->answer_->parser,
                                          [self](error_code ec, std::size_t) { self->onAnswer(ec); });
                     });
}

void Session::onAnswer(error_code ec) {
    dialTimer_.cancel();
    if (closed_) return finishDial(kCanceled);
    if (handshakeTimedOut_) ec = beast::error::timeout;
    // Only a transport-clean answer is checked against key_; any error from here, or from before,
    // fails the dial with its text.
    if (!ec) ec = ws::CheckUpgradeAnswer(answer_->parser.get(), key_);
    if (ec) return finishDial(errorText(ec));
    // Frames the backend sent right behind its answer were read with it.
    input_.Preload(beast::buffers_to_string(answer_->buffer.data()));
    answer_.reset();
    finishDial("");
}

void Session::setKeepAlive() {
    tcp::socket& socket = stream_.socket();
    error_code ec;
    socket.set_option(net::socket_base::keep_alive(true), ec);
    // With a keepAlive of 0 or less only SO_KEEPALIVE is set. Otherwise, for example, 30 seconds
    // sets both the idle time before the first probe and the gap between probes to 30; errors are
    // ignored.
    int secs = static_cast<int>(options_.keepAlive.count());
    if (secs > 0) {
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
}

void Session::finishDial(const std::string& error) {
    dialTimer_.cancel();
    // Only a failed dial closes the socket; on success it stays open for start and the reader.
    if (!error.empty()) closeSocket();
    // Moved out first, so the callback runs at most once even if finishDial is reached again.
    auto done = std::move(dialDone_);
    if (done) done(error);
}

// ---- signs of life ----

void Session::renewNow() {
    // The steady clock drives every deadline; the wall time is kept only for the timeout log line.
    lastPong_ = std::chrono::steady_clock::now();
    lastPongWall_ = util::WallNow();
    silenceExpiry_ = lastPong_ + options_.silenceTimeout;
}

void Session::armSilence() {
    silenceTimer_.expires_at(silenceExpiry_);
    silenceTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return;
        // The timer is armed once, at the expiry; renewNow only moves silenceExpiry_. A timer that
        // fires before the moved expiry re-arms itself to it, so no pong ever has to reset the
        // timer.
        if (std::chrono::steady_clock::now() < self->silenceExpiry_) return self->armSilence();
        // failReason_ replaces the closed socket's error when the read failure is reported.
        self->failReason_ = "read deadline exceeded";
        self->closeSocket();
    });
}

void Session::armAuth() {
    authTimer_.expires_after(options_.authDelay);
    authTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return;
        // The auth message goes out authDelay after start; when the link is already gone, nothing
        // is sent.
        if (auto link = self->link_.lock()) link->sendAuth(self);
    });
}

void Session::armHeartbeat() {
    heartbeatTimer_.expires_after(options_.heartbeatInterval);
    heartbeatTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return;
        // An exception is logged and swallowed; armHeartbeat runs at the end of heartbeat, so
        // after an exception no next beat is armed.
        try {
            self->heartbeat();
        } catch (const std::exception& e) {
            logger::Error("heartbeat panic恢复", Json{{"panic", e.what()}});
        }
    });
}

void Session::heartbeat() {
    auto link = link_.lock();
    // Only the connected session beats. A stale or still-dialing session returns here without
    // re-arming, which ends its heartbeat chain.
    if (!link || !link->isCurrent(*this)) return;
    auto elapsed = std::chrono::steady_clock::now() - lastPong_;
    // Measured with the steady clock from the last sign of life, so wall-clock changes do not trip
    // it.
    if (elapsed > options_.silenceTimeout) {
        logger::Warn("WebSocket 心跳超时，主动断开连接",
                     Json{{"lastPong", util::FormatRfc3339(lastPongWall_)},
                          {"elapsed", util::FormatDuration(elapsed)}});
        closeSocket();
        link->teardown(shared_from_this());
        return;
    }
    // Two pings go out per beat: an application ping message through the link, which counts
    // against the queue capacity, and a WebSocket ping frame queued right behind it.
    if (!link->sendOn(shared_from_this(), Json{{"type", "ping"}})) {
        logger::Warn("WebSocket 应用层心跳发送失败");
    }
    {
        // Behind the ping message, outside the message limit.
        util::MutexLock lock(queueMu_);
        if (!closing_) queue_.push_back({"", true});
    }
    kick();
    armHeartbeat();
}

// ---- reading ----

void Session::doRead() {
    // Handles events already buffered without touching the socket. Only NeedMore starts a real
    // read, and onEvent answering false stops the loop until a callback resumes it.
    for (;;) {
        auto link = link_.lock();
        if (!link) return closeNow();
        // A closed session, or one the link no longer wants, goes to teardown instead of reading
        // on.
        if (closed_ || !link->keepReading(shared_from_this())) return link->teardown(shared_from_this());
        const Event event = input_.Next();
        if (event == Event::NeedMore) return startRead();
        if (!onEvent(event)) return;
    }
}

void Session::startRead() {
    // The rest of a long data frame goes straight into its message.
    auto [into, room] = input_.ReadBuffer();
    stream_.socket().async_read_some(
        net::buffer(into, room),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onReadSome(ec, n); });
}

void Session::onReadSome(const error_code& ec, std::size_t n) {
    // On error no bytes are committed, and the failure is reported before any event is handled.
    const Event event = input_.Commit(ec ? 0 : n);
    if (ec) return readFailed(ec);
    if (event != Event::NeedMore && !onEvent(event)) return;
    doRead();
}

bool Session::onEvent(Event event) {
    ws::FrameReader& reader = input_.Reader();
    switch (event) {
        case Event::NeedMore:
            return true;
        case Event::Message: {
            auto link = link_.lock();
            if (!link) {
                closeNow();
                return false;
            }
            std::string bytes = reader.TakeMessage();
            const std::size_t size = bytes.size();
            // The counters bound the read-ahead; they change only on the strand, here and in
            // onDispatched.
            dispatching_++;
            dispatchingBytes_ += size;
            // next() is called on the dispatcher's thread, so it posts back to the strand before
            // touching the counters.
            link->dispatch(shared_from_this(), std::move(bytes), [self = shared_from_this(), size] {
                net::post(self->strand_, [self, size] { self->onDispatched(size); });
            });
            // The next message is read while the dispatcher handles this one (a state_update burst
            // would otherwise wait for a network thread between every two messages), up to a bound.
            if (dispatching_ < kReadAhead && dispatchingBytes_ < kReadAheadBytes) return true;
            // The read-ahead is full, so reading pauses; onDispatched resumes it once one message
            // has been handled.
            readWaiting_ = true;
            return false;
        }
        case Event::Ping:
            // The payload is copied for the pong, and reading pauses until the pong frame is
            // written; onFrameWritten then resumes it.
            pongPayload_.assign(reader.Control());
            pong_ = Pong::Due;
            kick();
            return false;
        case Event::Pong:
            // A pong frame renews the silence deadline, just as a ping or pong message does.
            renewNow();
            return true;
        case Event::Close: {
            // The answer carries the backend's code, or 1000 for a close frame without one.
            const uint16_t code = reader.CloseCode();
            // 1005 is the WebSocket code for a close frame that carried no status, and it must not
            // be sent back, so 1000 answers it.
            endWithClose(code == 1005 ? 1000 : code, beast::websocket::error::closed);
            return false;
        }
        case Event::Fail:
            // The reader's failure code is sent in our close frame, and its error becomes the
            // read's final result.
            endWithClose(reader.FailCode(), reader.Error());
            return false;
    }
    return false;
}

void Session::onDispatched(std::size_t size) {
    dispatching_--;
    dispatchingBytes_ -= size;
    if (readWaiting_) {
        readWaiting_ = false;
        return doRead();
    }
    // Reading goes on meanwhile; a message that ended the link (kicked, auth failed) must not wait
    // for the next one to take effect.
    auto link = link_.lock();
    if (link && !closed_ && !link->keepReading(shared_from_this())) link->teardown(shared_from_this());
}

void Session::endWithClose(uint16_t code, const error_code& result) {
    // The read side now owes a close frame, which kick writes ahead of anything else; the input is
    // dropped, so no further frames are parsed.
    readSide_ = ReadSide::CloseDue;
    readEnd_ = result;
    closeFrame_ = ws::ClosePayload(code);
    input_.Drop();
    kick();
}

// Our close frame is out: whatever the backend still sends goes unread until its end, then our
// side ends too and the read fails with what ended it.
void Session::discardUntilEnd() {
    auto [into, room] = input_.Scratch();
    stream_.socket().async_read_some(
        net::buffer(into, room), [self = shared_from_this()](error_code ec, std::size_t) {
            if (!ec) return self->discardUntilEnd();
            // EOF is the expected end after the closing handshake. The read then fails with what
            // ended it (the close frame's error or the reader's failure) instead of eof.
            if (ec == net::error::eof) {
                ec = self->readEnd_;
                error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                self->stream_.socket().close(ignored);
            }
            self->readFailed(ec);
            // A write that waited for the closing handshake fails now.
            if (self->haveCurrent_ && self->currentHeld_) {
                self->currentHeld_ = false;
                self->onWritten(net::error::operation_aborted);
            }
        });
}

// A reason set by a silence or write timeout takes precedence over the socket's own error, which
// is then only the closed-socket error.
void Session::readFailed(const error_code& ec) {
    auto link = link_.lock();
    if (!link) return closeNow();
    link->readFailed(shared_from_this(), failReason_.empty() ? errorText(ec) : failReason_);
}

// ---- writing ----

// The one write chain: the close frame that answers, the pong to the backend's ping, then the
// frames of the queued messages and pings, one frame at a time.
void Session::kick() {
    // writing_ keeps a single frame in flight; the completion handler calls kick again for the
    // next one.
    if (writing_ || closed_) return;
    if (readSide_ != ReadSide::Open) {
        // A message started now, or the rest of one, waits for the closing handshake and then fails.
        if (!haveCurrent_ && takeNext()) armWrite();
        if (haveCurrent_) currentHeld_ = true;
        // The close frame is written only once; after CloseSent, kick does nothing more until the
        // session ends.
        if (readSide_ == ReadSide::CloseSent) return;
        readSide_ = ReadSide::CloseSent;
        // Close frames and pongs are flagged as control frames, so the read side handles their
        // completion in onFrameWritten.
        return writeFrame(ws::kCloseFrame, closeFrame_.data(), closeFrame_.size(), true, true);
    }
    // The pong goes ahead of queued messages, but only between frames, so it may fall between
    // fragments of a message, which WebSocket allows for control frames.
    if (pong_ == Pong::Due) {
        pong_ = Pong::Writing;
        return writeFrame(ws::kPongFrame, pongPayload_.data(), pongPayload_.size(), true, true);
    }
    if (!haveCurrent_) {
        if (!takeNext()) return;
        armWrite();
    }
    // A queued ping entry becomes an empty ping frame. It takes the message path rather than the
    // control path, so a failed write ends the session in onWritten.
    if (current_.ping) return writeFrame(ws::kPingFrame, nullptr, 0, true, false);
    const std::size_t left = current_.text.size() - currentSent_;
    // Long texts go out in kFragment-sized pieces, with fin set on the last one. For example, a
    // text of 2.5 fragments goes as text, continuation, continuation with fin; an empty text goes
    // as one empty text frame.
    const std::size_t n = std::min(left, kFragment);
    writeFrame(currentSent_ == 0 ? ws::kTextFrame : ws::kContinuationFrame,
               current_.text.data() + currentSent_, n, n == left, false);
}

bool Session::takeNext() {
    util::MutexLock lock(queueMu_);
    if (queue_.empty()) return false;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    // Ping entries never counted toward the capacity, so they do not decrement it.
    if (!current_.ping) queuedMessages_--;
    haveCurrent_ = true;
    currentSent_ = 0;
    return true;
}

// Masks the payload in place: the session owns it and writes it once.
void Session::writeFrame(uint8_t opcode, char* payload, std::size_t size, bool fin, bool control) {
    unsigned char key[4];
    ws::NewMaskKey(key);
    // A fresh mask key is made for each frame; because the payload is masked in place, a fragment
    // can never be written twice.
    const std::size_t headerSize = ws::EncodeFrameHeader(opcode, size, header_, fin, key);
    ws::MaskPayload(payload, size, key);
    writing_ = true;
    // header_ is reused by every frame, which relies on writing_ allowing only one write at a
    // time.
    const std::array<net::const_buffer, 2> buffers = {net::buffer(header_, headerSize),
                                                      net::buffer(payload, size)};
    net::async_write(stream_.socket(), buffers,
                     [self = shared_from_this(), control, size](error_code ec, std::size_t) {
                         self->onFrameWritten(ec, control, size);
                     });
}

void Session::onFrameWritten(const error_code& ec, bool control, std::size_t size) {
    writing_ = false;
    if (control) {
        // The read side's own frames: a pong, or the close frame that ends it.
        if (ec) return readFailed(ec);
        // Once the close frame is out, the reader only drains the socket to its end.
        if (readSide_ != ReadSide::Open) return discardUntilEnd();
        kick();
        // kick runs first so that a queued message starts while reading resumes; the pong is done
        // only when it was the pong that completed.
        if (pong_ == Pong::Writing) {
            pong_ = Pong::None;
            doRead();
        }
        return;
    }
    currentSent_ += size;
    // A message is done when its last fragment is out or when any fragment failed; otherwise the
    // next fragment follows.
    if (ec || current_.ping || currentSent_ == current_.text.size()) return onWritten(ec);
    kick();
}

void Session::armWrite() {
    writeTimer_.expires_after(options_.writeTimeout);
    // The timer covers the whole message, all fragments included. writeSeq_ ties it to one
    // message, so a timer left from an earlier message, or one that fires after the write
    // finished, does nothing.
    writeTimer_.async_wait([self = shared_from_this(), seq = ++writeSeq_](error_code ec) {
        if (ec || seq != self->writeSeq_ || !self->haveCurrent_) return;
        self->failReason_ = "write deadline exceeded";
        self->closeSocket();
    });
}

void Session::onWritten(const error_code& ec) {
    writeTimer_.cancel();
    const bool ping = current_.ping;
    current_ = {};
    haveCurrent_ = false;
    currentSent_ = 0;
    // On success the chain moves on to the next frame; both failure paths below close the socket
    // and tear the session down, logging only if it was not already closed.
    if (!ec) return kick();
    if (ping) {
        if (!closed_) {
            logger::Warn("WebSocket Ping 帧发送失败",
                         Json{{"error", failReason_.empty() ? errorText(ec) : failReason_}});
        }
        closeSocket();
        if (auto link = link_.lock()) link->teardown(shared_from_this());
        return;
    }
    try {
        if (!closed_) {
            logger::Error("WebSocket发送失败",
                          Json{{"error", failReason_.empty() ? errorText(ec) : failReason_}});
        }
        closeSocket();
        if (auto link = link_.lock()) link->teardown(shared_from_this());
    } catch (const std::exception& e) {
        logger::Error("writePump panic恢复", Json{{"panic", e.what()}});
    }
}

void Session::closeSocket() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Closing the stream cancels its pending operations, whose handlers then run with
    // operation_aborted.
    stream_.close();
}

void Session::closeNow() {
    // Idempotent: only the first call cancels and closes, and every later call returns here.
    if (closed_) return;
    closed_ = true;
    // Cancelling every timer and the resolver ends their pending waits, so their handlers return
    // early on the error code and release their shared_ptr copies of the session.
    resolver_.cancel();
    dialTimer_.cancel();
    authTimer_.cancel();
    heartbeatTimer_.cancel();
    silenceTimer_.cancel();
    writeTimer_.cancel();
    closeSocket();
}

}  // namespace velquon::backend
