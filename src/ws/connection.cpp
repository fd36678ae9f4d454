#include "ws/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <string_view>

#include "logger/logger.h"
#include "util/net_address.h"
#include "ws/frames.h"
#include "ws/guarded.h"
#include "ws/handshake.h"
#include "ws/send_queue.h"

namespace velquon::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SessionTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                                asio::wait_traits<std::chrono::steady_clock>, IoStrand>;

namespace {

using Clock = std::chrono::steady_clock;

// An idle connection waits for its next frames in a buffer of this size, part of the session.
constexpr std::size_t kReadStep = 256;

// Frames written together in one gather write: two buffers (header, payload) each, the most one
// writev call takes.
constexpr std::size_t kBatchFrames = 32;

// What an upgrade request may carry: no body worth the name.
constexpr std::uint64_t kMaxRequestBody = 4096;

struct BufferRange {
    const asio::const_buffer* first;
    const asio::const_buffer* past;
    const asio::const_buffer* begin() const { return first; }
    const asio::const_buffer* end() const { return past; }
};

template <typename F>
void guarded(const char* where, F&& fn) {
    Guarded(kSessionFault, where, std::forward<F>(fn));
}

// The payload of a close frame, shared with the write that carries it; none for code 0.
std::shared_ptr<const std::string> closePayload(uint16_t code, std::string_view reason = {}) {
    if (code == 0) return nullptr;
    return std::make_shared<const std::string>(ClosePayload(code, reason));
}

class Connection final : public WsSession {
public:
    Connection(IoStrand strand, SessionSocket socket, std::string path, const WsOptions& options,
               std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionCaps::Slot> slot)
        : live_(slot->Caps()),
          strand_(std::move(strand)),
          socket_(std::move(socket)),
          path_(std::move(path)),
          options_(options),
          handler_(std::move(handler)),
          slot_(std::move(slot)),
          readTimer_(strand_),
          writeTimer_(strand_),
          pingTimer_(strand_),
          input_(options_.preLoginMessageBytes > 0 ? options_.preLoginMessageBytes
                                                   : options_.maxMessageBytes) {
        // The caps outlive the reader: live_ holds them and goes last.
        if (MessageBudget* budget = slot_->Caps()->Budget()) {
            input_.Reader().SetBudget(budget);
            budgetLimit_ = budget->Limit();
        }
        error_code ec;
        auto ep = socket_.remote_endpoint(ec);
        if (!ec) {
            remote_ = util::NormalizeAddress(ep.address().to_string());
            remotePort_ = ep.port();
        }
        // A push is one small frame: it goes out at once, not after the last one's ACK.
        socket_.set_option(tcp::no_delay(true), ec);
    }

    const std::string& RemoteAddress() const override { return remote_; }
    uint16_t RemotePort() const override { return remotePort_; }

    void Run() {
        slot_->OnGiveWay(
            [weak = std::weak_ptr<Connection>(self())] {
                if (auto c = weak.lock()) c->Close();
            },
            socket_.native_handle());
        asio::dispatch(strand_, [self = self()] { guarded("start", [&] { self->readRequest(); }); });
    }

    void Send(std::shared_ptr<const std::string> message, Overflow overflow) override {
        asio::post(strand_, [self = self(), message = std::move(message), overflow]() mutable {
            guarded("send", [&] { self->enqueue(std::move(message), overflow, false); });
        });
    }

    void SendMany(std::vector<std::shared_ptr<const std::string>> messages, Overflow overflow) override {
        asio::dispatch(strand_, [self = self(), messages = std::move(messages), overflow]() mutable {
            guarded("send", [&] {
                // One write for all of them rather than one for the first and one for the rest.
                {
                    struct Hold {
                        Writer& writer;
                        ~Hold() {
                            if (writer == Writer::Held) writer = Writer::Idle;
                        }
                    } hold{self->writer_};
                    if (self->writer_ == Writer::Idle) self->writer_ = Writer::Held;
                    for (auto& m : messages) self->enqueue(std::move(m), overflow, false);
                }
                self->pump();
            });
        });
    }

    void SendLast(std::shared_ptr<const std::string> message) override {
        asio::post(strand_, [self = self(), message = std::move(message)]() mutable {
            guarded("send", [&] { self->enqueue(std::move(message), Overflow::Close, true); });
        });
    }

    void Close() override {
        asio::post(strand_, [self = self()] { guarded("close", [&] { self->closeSocket(); }); });
    }

    void CloseAfter(std::chrono::milliseconds delay) override {
        asio::post(strand_, [self = self(), delay] {
            guarded("close", [&] {
                if (self->stage_ == Stage::Closed || self->closeTimer_) return;
                self->closeTimer_ = std::make_unique<SessionTimer>(self->strand_);
                self->closeTimer_->expires_after(delay);
                self->closeTimer_->async_wait([self](error_code ec) {
                    if (!ec) guarded("close", [&] { self->closeSocket(); });
                });
            });
        });
    }

    void CloseAfterQueued(uint16_t code, std::string reason) override {
        asio::post(strand_, [self = self(), code, reason = std::move(reason)]() mutable {
            guarded("close", [&] {
                if (self->stage_ != Stage::Open) return;
                self->stage_ = Stage::Closing;
                self->closePayload_ = closePayload(code, reason);
                self->pump();
            });
        });
    }

    void LoggedIn() override {
        // Inline from OnMessage, so a message right behind the login already has the larger cap.
        asio::dispatch(strand_, [self = self()] {
            guarded("login", [&] {
                if (self->loggedIn_) return;
                self->loggedIn_ = true;
                if (self->loginTimer_) self->loginTimer_->cancel();
                self->input_.Reader().SetMaxMessageBytes(self->options_.maxMessageBytes);
            });
        });
    }

    void ResumeReading() override {
        // From inside our own OnMessage (the usual case) reading goes on once it returns, on the
        // spot instead of after another trip through the strand.
        if (strand_.running_in_this_thread() && wait_ == Wait::Handler) {
            wait_ = Wait::Resumed;
            return;
        }
        asio::post(strand_, [self = self()] {
            guarded("read", [&] {
                self->wait_ = Wait::Nothing;
                self->read();
            });
        });
    }

private:
    // The connection's life, in this order; a stage may be skipped, none is gone back to.
    enum class Stage {
        Handshake,    // the upgrade request is read and answered
        Open,         // frames flow both ways
        Closing,      // what is queued goes out, then our close frame; the peer's answer is awaited
        Answering,    // the peer's close frame or a fault of its frames ended the read side: a close
                      // frame of ours answers (unless ours already went), then the teardown
        TearingDown,  // both close frames are through: our side has ended, the peer's end is awaited
        Closed,       // the socket is closed
    };

    // Our close frame: not yet written, being written, or all of it written (the writer has ended).
    enum class CloseFrame { None, Writing, Written };

    // What the read loop waits for, when it is not reading.
    enum class Wait {
        Nothing,
        Handler,  // inside OnMessage
        Resumed,  // inside OnMessage, which has called ResumeReading
        Owner,    // a message was handed on and ResumeReading has not come
        Pong,     // a pong to go out: a peer that pings and does not read holds one at most
    };

    enum class Pong { None, Due, Writing };

    // The writer: free to start a write, held while SendMany queues, or a write outstanding.
    enum class Writer { Idle, Held, Writing };

    struct Outgoing {
        std::shared_ptr<const std::string> message;
        bool last = false;
    };

    std::shared_ptr<Connection> self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

    // Until the upgrade is done the read deadline's timer bounds the request and the answer.
    void armHandshakeDeadline(std::chrono::milliseconds within) {
        readTimer_.expires_after(within);
        readTimer_.async_wait([self = self()](error_code ec) {
            if (ec || self->stage_ != Stage::Handshake) return;
            guarded("deadline", [&] { self->closeSocket(); });
        });
    }

    void readRequest() {
        armHandshakeDeadline(options_.handshakeTimeout);
        upgrade_ = std::make_unique<Upgrade>();
        upgrade_->parser.body_limit(kMaxRequestBody);
        http::async_read(socket_, upgrade_->buffer, upgrade_->parser,
                         asio::bind_executor(strand_, [self = self()](error_code ec, std::size_t) {
                             guarded("request", [&] { self->onRequest(ec); });
                         }));
    }

    void onRequest(error_code ec) {
        if (ec) return closeSocket();
        Upgrade& up = *upgrade_;
        up.request = up.parser.release();
        const http::request<http::string_body>& request = up.request;
        std::string_view target = request.target();
        std::string_view path = target.substr(0, target.find('?'));
        if (path != path_) {
            if (request.method() == http::verb::get) {
                if (auto answer = handler_->ServeHttp(std::string(path))) {
                    return respond(static_cast<http::status>(answer->status), answer->body,
                                   answer->contentType);
                }
            }
            return respond(http::status::not_found, "404 page not found");
        }

        WsAdmission admission =
            handler_->AdmitRequest(remote_, std::string(target), std::string(request[http::field::origin]));
        if (admission.status != 0)
            return respond(static_cast<http::status>(admission.status), admission.body);
        if (slot_) slot_->Admitted();

        if (!beast::websocket::is_upgrade(request)) {
            handler_->OnUpgradeFailed("websocket: the client is not using the websocket protocol");
            return respond(http::status::bad_request, "Bad Request");
        }

        UpgradeAnswer answer = AnswerUpgrade(request);
        // Frames the peer sent right behind its request were read with it.
        if (!answer.fault && up.buffer.size() > 0) input_.Preload(beast::buffers_to_string(up.buffer.data()));
        armHandshakeDeadline(options_.handshakeTimeout);
        auto bytes = std::make_shared<const std::string>(std::move(answer.bytes));
        asio::async_write(socket_, asio::buffer(*bytes),
                          asio::bind_executor(strand_, [self = self(), bytes, fault = answer.fault](
                                                           error_code ec, std::size_t) {
                              guarded("accept", [&] { self->onAccept(ec ? ec : fault); });
                          }));
    }

    void respond(http::status status, const std::string& body,
                 const std::string& contentType = "text/plain; charset=utf-8") {
        auto res = std::make_shared<http::response<http::string_body>>(status, upgrade_->request.version());
        res->set(http::field::content_type, contentType);
        res->keep_alive(false);
        res->body() = body;
        res->prepare_payload();
        armHandshakeDeadline(options_.writeWait);
        http::async_write(socket_, *res,
                          asio::bind_executor(strand_, [self = self(), res](error_code, std::size_t) {
                              guarded("respond", [&] {
                                  error_code ignored;
                                  self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                                  self->closeSocket();
                              });
                          }));
    }

    void onAccept(error_code ec) {
        if (ec) {
            handler_->OnUpgradeFailed(ec.message());
            return closeSocket();
        }
        if (stage_ == Stage::Closed) return;
        stage_ = Stage::Open;
        readEndOwed_ = true;
        // What the upgrade needed is not kept for the life of the connection.
        upgrade_.reset();
        // Frames go out with non-blocking writes first; what the socket does not take waits.
        socket_.non_blocking(true, ec);
        if (ec) return closeSocket();
        if (options_.loginTimeout.count() > 0 && !loggedIn_) {
            loginTimer_ = std::make_unique<SessionTimer>(strand_);
            loginTimer_->expires_after(options_.loginTimeout);
            loginTimer_->async_wait([self = self()](error_code ec) {
                if (ec || self->loggedIn_) return;
                guarded("login", [&] { self->closeSocket(); });
            });
        }
        handler_->OnOpen(self());
        armPing();
        readDeadline_ = Clock::now() + options_.pongWait;
        armReadDeadline();
        read();
    }

    void read() {
        if (reading_ || !readEndOwed_ || wait_ == Wait::Pong) return;
        // Closed while the owner was handling the last message.
        if (stage_ == Stage::Closed) return endReading(asio::error::operation_aborted);
        if (stage_ >= Stage::Answering) return;
        if (consumeBuffered()) return;
        startRead();
    }

    // Parses the bytes read and not yet parsed; answers true when that handed a message on or
    // ended the read side (the next read waits), false when every byte was taken.
    bool consumeBuffered() {
        for (;;) {
            const FrameReader::Event event = input_.Next();
            if (event == FrameReader::Event::NeedMore) return false;
            if (onEvent(event)) return true;
            if (stage_ == Stage::Closed) {
                endReading(asio::error::operation_aborted);
                return true;
            }
        }
    }

    // Answers true when the event stops reading for now.
    bool onEvent(FrameReader::Event event) {
        FrameReader& reader = input_.Reader();
        switch (event) {
            case FrameReader::Event::NeedMore:
                return false;
            case FrameReader::Event::Message:
                // Read on our own after our close frame, while the owner holds the last one.
                if (wait_ == Wait::Owner) {
                    (void)reader.TakeMessage();
                    return false;
                }
                wait_ = Wait::Handler;
                {
                    // Also when OnMessage throws: the owner still holds the message.
                    struct Handed {
                        Wait& wait;
                        ~Handed() {
                            if (wait == Wait::Handler) wait = Wait::Owner;
                        }
                    } handed{wait_};
                    handler_->OnMessage(self(), reader.TakeMessage());
                }
                if (wait_ != Wait::Resumed) return true;
                wait_ = Wait::Nothing;
                return false;
            case FrameReader::Event::Ping:
                // Each ping gets its pong, none once a close frame of ours is due or on its way;
                // reading waits while a pong waits.
                if (closeFrame_ == CloseFrame::None && stage_ < Stage::Answering) {
                    pongPayload_.assign(reader.Control());
                    pong_ = Pong::Due;
                    pump();
                    if (pong_ != Pong::None) {
                        wait_ = Wait::Pong;
                        return true;
                    }
                }
                return false;
            case FrameReader::Event::Pong:
                if (closeFrame_ == CloseFrame::None) readDeadline_ = Clock::now() + options_.pongWait;
                return false;
            case FrameReader::Event::Close: {
                const uint16_t code = reader.CloseCode();
                WsReadEnd end{true, code, "websocket: close " + std::to_string(code)};
                if (!reader.Control().empty()) end.error += ": " + std::string(reader.Control());
                readEndsWith(std::move(end));
                // The answer carries the peer's code, or 1000 for a close frame without one.
                endWithClose(code == 1005 ? 1000 : code);
                return true;
            }
            case FrameReader::Event::Fail:
                if (reader.OverBudget()) {
                    logger::Warn("WebSocket未完成消息超出总字节上限",
                                 util::Json{{"remoteAddr", remote_}, {"limit", budgetLimit_}});
                }
                readEndsWith({false, 0, reader.Error().message()});
                endWithClose(reader.FailCode());
                return true;
        }
        return false;
    }

    void startRead() {
        if (stage_ == Stage::Closed) return endReading(asio::error::operation_aborted);
        reading_ = true;
        // The socket's executor is the strand: its completions run there without a binder. The
        // rest of a long data frame goes straight into its message.
        auto [into, room] = input_.ReadBuffer();
        socket_.async_read_some(asio::buffer(into, room), [self = self()](error_code ec, std::size_t n) {
            guarded("read", [&] { self->onReadSome(ec, n); });
        });
    }

    void onReadSome(error_code ec, std::size_t n) {
        reading_ = false;
        const FrameReader::Event event = input_.Commit(ec ? 0 : n);
        if (ec) return endReading(ec);
        // A read that completed just before the connection was closed.
        if (stage_ == Stage::Closed) return endReading(asio::error::operation_aborted);
        if (onEvent(event) || consumeBuffered()) return;
        startRead();
    }

    // The first cause to end the read side is the one the owner is told.
    void readEndsWith(WsReadEnd end) {
        if (!readEnd_) readEnd_ = std::move(end);
    }

    // The read side has ended with a close frame from the peer or a fault of its frames: a close
    // frame goes out (unless ours already has), then the connection is torn down.
    void endWithClose(uint16_t code) {
        stage_ = Stage::Answering;
        input_.Drop();
        if (closeFrame_ == CloseFrame::None) closePayload_ = closePayload(code);
        boundClosingHandshake();
        if (closeFrame_ == CloseFrame::Written) return teardown();
        pump();
    }

    // The closing handshake must end within the handshake time.
    void boundClosingHandshake() {
        const Clock::time_point due = Clock::now() + options_.handshakeTimeout;
        if (due >= readDeadline_) return;
        readDeadline_ = due;
        armReadDeadline();
    }

    // After both close frames: our side of the connection ends, and the peer's end is awaited,
    // whatever it still sends going unread.
    void teardown() {
        if (stage_ >= Stage::TearingDown) return;
        stage_ = Stage::TearingDown;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        discardUntilEnd();
    }

    void discardUntilEnd() {
        reading_ = true;
        auto [into, room] = input_.Scratch();
        socket_.async_read_some(asio::buffer(into, room), [self = self()](error_code ec, std::size_t) {
            guarded("read", [&] {
                self->reading_ = false;
                if (!ec && self->stage_ != Stage::Closed) return self->discardUntilEnd();
                self->endReading(ec);
            });
        });
    }

    void endReading(error_code ec) {
        if (!readEndOwed_) return;
        readEndOwed_ = false;
        readEndsWith({false, 0, ec.message()});
        handler_->OnReadEnd(self(), *readEnd_);
        closeSocket();
    }

    void armReadDeadline() {
        readTimer_.expires_at(readDeadline_);
        readTimer_.async_wait([self = self()](error_code ec) {
            if (ec || self->stage_ == Stage::Closed) return;
            guarded("deadline", [&] {
                if (Clock::now() >= self->readDeadline_) {
                    self->readEndsWith({false, 0, "i/o timeout"});
                    self->closeSocket();
                } else {
                    self->armReadDeadline();
                }
            });
        });
    }

    void armPing() {
        pingTimer_.expires_after(options_.pingPeriod);
        pingTimer_.async_wait([self = self()](error_code ec) {
            if (ec || self->stage_ == Stage::Closed) return;
            guarded("ping", [&] {
                self->pingDue_ = true;
                self->pump();
                self->armPing();
            });
        });
    }

    void enqueue(std::shared_ptr<const std::string> message, Overflow overflow, bool last) {
        if (stage_ >= Stage::Closing || lastQueued_) return;
        // Messages being written still count: the bound is on what the connection holds.
        if (queue_.size() + inFlight_ >= options_.queueCapacity) {
            if (overflow == Overflow::Close) closeSocket();
            if (overflow == Overflow::Report) handler_->OnQueueFull(self());
            return;
        }
        const std::size_t size = message ? message->size() : 0;
        const std::size_t held = queuedBytes_ + inFlightBytes_;
        if (options_.queueBytes != 0 && held != 0 && held + size > options_.queueBytes) return shed();
        queue_.push_back({std::move(message), last});
        queuedBytes_ += size;
        if (last) lastQueued_ = true;
        pump();
    }

    // The peer takes its messages too slowly for what is sent to it: what waits is dropped at
    // once, and a close frame that says why follows the write in progress (which the write
    // deadline still bounds).
    void shed() {
        logger::Warn("WebSocket发送队列超出字节上限",
                     util::Json{{"remoteAddr", remote_}, {"limit", options_.queueBytes}});
        queue_.clear();
        queuedBytes_ = 0;
        stage_ = Stage::Closing;
        closePayload_ = closePayload(kQueueOverflowCode,
                                     "send queue over " + std::to_string(options_.queueBytes) + " bytes");
        pump();
    }

    // What one write holds until it ends: frames as header and shared payload.
    struct Batch {
        std::array<std::shared_ptr<const std::string>, kBatchFrames> payloads;
        std::array<std::array<unsigned char, 10>, kBatchFrames> headers;
        std::array<unsigned char, kBatchFrames> headerBytes{};
        std::array<asio::const_buffer, 2 * kBatchFrames> buffers;
        std::size_t count = 0;
        std::size_t messages = 0;  // of them from the queue
        std::size_t messageBytes = 0;
        std::size_t bytes = 0;
        bool last = false;   // the connection's last message
        bool close = false;  // ends with our close frame
        bool pong = false;   // holds a pong

        void add(uint8_t opcode, std::shared_ptr<const std::string> payload) {
            const std::size_t i = count++;
            const std::size_t size = payload ? payload->size() : 0;
            headerBytes[i] = static_cast<unsigned char>(EncodeFrameHeader(opcode, size, headers[i].data()));
            bytes += headerBytes[i] + size;
            payloads[i] = std::move(payload);
        }

        // The buffers of what is left after the first `skip` bytes.
        BufferRange rest(std::size_t skip) {
            std::size_t n = 0;
            for (std::size_t i = 0; i < count; i++) {
                const std::string* text = payloads[i].get();
                for (asio::const_buffer b :
                     {asio::const_buffer(headers[i].data(), headerBytes[i]),
                      text ? asio::const_buffer(text->data(), text->size()) : asio::const_buffer()}) {
                    if (skip >= b.size()) {
                        skip -= b.size();
                        continue;
                    }
                    buffers[n++] = b + skip;
                    skip = 0;
                }
            }
            return {buffers.data(), buffers.data() + n};
        }
    };

    // Starts the next write when none is outstanding. A close frame that answers or fails goes
    // first and alone; otherwise the pong to the newest ping, then queued messages (as many as
    // one gather write takes), then our close frame or a due ping. What the socket takes at once
    // is written here, without a handler or a timer; only the rest waits.
    void pump() {
        while (stage_ != Stage::Handshake && stage_ != Stage::Closed && closeFrame_ != CloseFrame::Written &&
               writer_ == Writer::Idle) {
            Batch batch;
            if (stage_ == Stage::Answering && closeFrame_ == CloseFrame::None) {
                closeFrame_ = CloseFrame::Writing;
                batch.close = true;
                batch.add(kCloseFrame, std::move(closePayload_));
            } else {
                if (pong_ == Pong::Due) {
                    pong_ = Pong::Writing;
                    batch.pong = true;
                    batch.add(kPongFrame, pongPayload_.empty()
                                              ? nullptr
                                              : std::make_shared<const std::string>(pongPayload_));
                    pongPayload_.clear();
                }
                const std::size_t room = kBatchFrames - ((stage_ == Stage::Closing || pingDue_) ? 1 : 0);
                while (!queue_.empty() && batch.count < room) {
                    Outgoing item = std::move(queue_.front());
                    queue_.pop_front();
                    const std::size_t size = item.message ? item.message->size() : 0;
                    queuedBytes_ -= size;
                    batch.messageBytes += size;
                    batch.add(kTextFrame, std::move(item.message));
                    batch.messages++;
                    if (item.last) {
                        batch.last = true;
                        break;
                    }
                }
                if (!batch.last && queue_.empty()) {
                    if (stage_ == Stage::Closing && closeFrame_ == CloseFrame::None) {
                        closeFrame_ = CloseFrame::Writing;
                        batch.close = true;
                        batch.add(kCloseFrame, std::move(closePayload_));
                    } else if (pingDue_) {
                        pingDue_ = false;
                        batch.add(kPingFrame, nullptr);
                    }
                }
            }
            if (batch.count == 0) return;
            if (!write(batch)) return;
        }
    }

    // Writes one batch; answers whether the writer may go on at once.
    bool write(Batch& batch) {
        error_code ec;
        const std::size_t written = socket_.write_some(batch.rest(0), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            closeSocket();
            return false;
        }
        if (written == batch.bytes) return batchWritten(batch);
        auto held = std::make_unique<Batch>(std::move(batch));
        const BufferRange range = held->rest(written);
        inFlight_ = held->messages;
        inFlightBytes_ = held->messageBytes;
        writer_ = Writer::Writing;
        armWriteDeadline();
        asio::async_write(socket_, range,
                          [self = self(), held = std::move(held)](error_code ec, std::size_t) {
                              guarded("write", [&] {
                                  self->inFlight_ = 0;
                                  self->inFlightBytes_ = 0;
                                  self->writer_ = Writer::Idle;
                                  if (ec) return self->closeSocket();
                                  if (self->batchWritten(*held)) self->pump();
                              });
                          });
        return false;
    }

    // A batch is out; answers whether the writer may go on.
    bool batchWritten(const Batch& batch) {
        if (batch.pong) {
            pong_ = Pong::None;
            if (wait_ == Wait::Pong) {
                wait_ = Wait::Nothing;
                asio::post(strand_, [self = self()] { guarded("read", [&] { self->read(); }); });
            }
        }
        if (batch.last) {
            closeSocket();
            return false;
        }
        if (batch.close) {
            closeFrame_ = CloseFrame::Written;
            // Ours came first: the peer's answer is read within the handshake time, by the read
            // loop or, while the owner holds a message, by us (what comes meanwhile is dropped).
            if (stage_ >= Stage::Answering) {
                teardown();
            } else {
                boundClosingHandshake();
                read();
            }
            return false;
        }
        return true;
    }

    // Each write must end within writeWait of its start. The timer is not re-armed per write: one
    // wait covers back-to-back writes and, when it fires, checks the write in progress (if any)
    // against that write's own start.
    void armWriteDeadline() {
        writeStarted_ = Clock::now();
        if (writeTimerArmed_) return;
        waitWriteDeadline(writeStarted_ + options_.writeWait);
    }

    void waitWriteDeadline(Clock::time_point at) {
        writeTimerArmed_ = true;
        writeTimer_.expires_at(at);
        writeTimer_.async_wait([self = self()](error_code ec) {
            self->writeTimerArmed_ = false;
            if (ec || self->stage_ == Stage::Closed || self->writer_ != Writer::Writing) return;
            guarded("deadline", [&] {
                const Clock::time_point due = self->writeStarted_ + self->options_.writeWait;
                if (Clock::now() >= due) {
                    self->closeSocket();
                } else {
                    self->waitWriteDeadline(due);
                }
            });
        });
    }

    void closeSocket() {
        if (stage_ == Stage::Closed) return;
        stage_ = Stage::Closed;
        queue_.clear();
        queuedBytes_ = 0;
        readTimer_.cancel();
        writeTimer_.cancel();
        pingTimer_.cancel();
        if (closeTimer_) closeTimer_->cancel();
        if (loginTimer_) loginTimer_->cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        slot_.reset();
        // Without an outstanding read the loop would never learn of the close.
        if (readEndOwed_ && !reading_) endReading(asio::error::operation_aborted);
    }

    // First, so that it goes last.
    ConnectionCaps::Live live_;
    IoStrand strand_;
    SessionSocket socket_;
    std::string path_;
    WsOptions options_;
    std::shared_ptr<WsHandler> handler_;
    std::unique_ptr<ConnectionCaps::Slot> slot_;
    std::string remote_;
    uint16_t remotePort_ = 0;
    std::size_t budgetLimit_ = 0;

    Stage stage_ = Stage::Handshake;

    // Only while the upgrade is being read and answered.
    struct Upgrade {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        http::request<http::string_body> request;
    };
    std::unique_ptr<Upgrade> upgrade_;
    SessionTimer readTimer_;
    SessionTimer writeTimer_;
    SessionTimer pingTimer_;
    // Made when first needed: most connections never close late or wait for a login.
    std::unique_ptr<SessionTimer> closeTimer_;
    std::unique_ptr<SessionTimer> loginTimer_;
    Clock::time_point readDeadline_{};
    Clock::time_point writeStarted_{};
    bool writeTimerArmed_ = false;

    // Reading.
    FrameInput<kReadStep> input_;
    Wait wait_ = Wait::Nothing;
    bool reading_ = false;
    // From the upgrade until the owner has been told how the read side ended.
    bool readEndOwed_ = false;
    std::optional<WsReadEnd> readEnd_;

    // Writing: the queue, what is being written from it, our close frame and the control frames.
    SendQueue<Outgoing> queue_;
    std::size_t inFlight_ = 0;
    std::size_t queuedBytes_ = 0;    // payload bytes in queue_
    std::size_t inFlightBytes_ = 0;  // payload bytes of the queue's messages being written
    Writer writer_ = Writer::Idle;
    // The connection's last message is queued: nothing more is taken.
    bool lastQueued_ = false;
    CloseFrame closeFrame_ = CloseFrame::None;
    // Ours when we close first, else the answer to the peer's close frame or fault.
    std::shared_ptr<const std::string> closePayload_;
    Pong pong_ = Pong::None;
    std::string pongPayload_;
    bool pingDue_ = false;

    bool loggedIn_ = false;
};

}  // namespace

void StartSession(IoStrand strand, SessionSocket socket, std::string path, const WsOptions& options,
                  std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionCaps::Slot> slot) {
    std::make_shared<Connection>(std::move(strand), std::move(socket), std::move(path), options,
                                 std::move(handler), std::move(slot))
        ->Run();
}

}  // namespace velquon::ws
