#include "server/ws_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
#include "server/send_queue.h"
#include "server/strand_call.h"
#include "server/ws_frames.h"
#include "util/memory_trim.h"
#include "util/net_address.h"

namespace velquon::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// The session's strand as the socket's executor: every operation on the connection carries that
// small executor instead of a type-erased one, which makes each outstanding read and write
// smaller; its timers likewise.
using SessionSocket = asio::basic_stream_socket<tcp, IoStrand>;
using SessionTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                                asio::wait_traits<std::chrono::steady_clock>, IoStrand>;

namespace {

using Clock = std::chrono::steady_clock;

// An idle connection waits for its next frames in a buffer of this size, part of the session. The
// rest of a longer data frame is read straight into its message, in steps of at most
// kDirectReadStep, so no read buffer grows with the messages.
constexpr std::size_t kReadStep = 256;
constexpr std::size_t kDirectReadStep = 64 * 1024;

// Frames written together in one gather write: two buffers (header, payload) each, the most one
// writev call takes.
constexpr std::size_t kBatchFrames = 32;

constexpr uint8_t kTextFrame = 0x1;
constexpr uint8_t kCloseFrame = 0x8;
constexpr uint8_t kPingFrame = 0x9;
constexpr uint8_t kPongFrame = 0xA;

struct BufferRange {
    const asio::const_buffer* first;
    const asio::const_buffer* past;
    const asio::const_buffer* begin() const { return first; }
    const asio::const_buffer* end() const { return past; }
};

// Every handler edge: no exception may leave it.
template <typename F>
void guarded(const char* where, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logger::Error("WebSocket会话异常", util::Json{{"where", where}, {"error", e.what()}});
    } catch (...) {
        logger::Error("WebSocket会话异常", util::Json{{"where", where}});
    }
}

// The open connections of one listener, in all and by address.
struct ConnectionCount {
    std::mutex mu;
    std::size_t total = 0;
    std::map<std::string, std::size_t> byAddress;
    // Sessions not yet destroyed, and the most of them since the heap was last trimmed.
    std::size_t live = 0;
    std::size_t livePeak = 0;
    std::size_t trimAfterClosing = 0;
};

// A session's place among the live ones. Let go of last, once everything the session held is
// freed: after many have gone, that memory goes back to the system instead of staying with the
// process.
class LiveSession {
public:
    explicit LiveSession(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {
        std::lock_guard lock(count_->mu);
        count_->live++;
        count_->livePeak = std::max(count_->livePeak, count_->live);
    }
    ~LiveSession() {
        bool trim = false;
        {
            std::lock_guard lock(count_->mu);
            count_->live--;
            if (count_->trimAfterClosing != 0 &&
                count_->livePeak - count_->live >= count_->trimAfterClosing) {
                count_->livePeak = count_->live;
                trim = true;
            }
        }
        if (trim) util::TrimFreedMemorySoon();
    }
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

private:
    std::shared_ptr<ConnectionCount> count_;
};

// One counted connection; letting go of it gives its place back.
class ConnectionSlot {
public:
    static std::unique_ptr<ConnectionSlot> Take(const std::shared_ptr<ConnectionCount>& count,
                                                const std::string& address, const WsOptions& options) {
        std::lock_guard lock(count->mu);
        std::size_t& mine = count->byAddress[address];
        if (count->total >= options.maxConnections || mine >= options.maxConnectionsPerAddress) {
            if (mine == 0) count->byAddress.erase(address);
            return nullptr;
        }
        mine++;
        count->total++;
        return std::unique_ptr<ConnectionSlot>(new ConnectionSlot(count, address));
    }
    ~ConnectionSlot() {
        std::lock_guard lock(count_->mu);
        count_->total--;
        auto it = count_->byAddress.find(address_);
        if (it != count_->byAddress.end() && --it->second == 0) count_->byAddress.erase(it);
    }
    const std::shared_ptr<ConnectionCount>& Count() const { return count_; }

private:
    ConnectionSlot(std::shared_ptr<ConnectionCount> count, std::string address)
        : count_(std::move(count)), address_(std::move(address)) {}
    std::shared_ptr<ConnectionCount> count_;
    std::string address_;
};

std::string remoteAddressOf(const SessionSocket& socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : util::NormalizeAddress(ep.address().to_string());
}

// What an upgrade request may carry: no body worth the name.
constexpr std::uint64_t kMaxRequestBody = 4096;
// The longest Sec-WebSocket-Key taken: the base64 of 16 bytes.
constexpr std::size_t kMaxSecKey = 24;

template <class Message>
std::string serialize(const Message& m) {
    std::ostringstream out;
    out << m;
    return std::move(out).str();
}

// The bytes that answer a WebSocket upgrade request, and the request's fault when they refuse it
// (400, or 426 for another protocol version).
struct UpgradeAnswer {
    std::string bytes;
    beast::error_code fault;
};

UpgradeAnswer answerUpgrade(const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    beast::error_code fault;
    auto refuse = [&](websocket::error e) {
        fault = e;
        res.result(http::status::bad_request);
        res.body() = fault.message();
        res.prepare_payload();
    };
    [&] {
        if (req.version() != 11) return refuse(websocket::error::bad_http_version);
        if (req.method() != http::verb::get) return refuse(websocket::error::bad_method);
        if (!req.count(http::field::host)) return refuse(websocket::error::no_host);
        auto connection = req.find(http::field::connection);
        if (connection == req.end()) return refuse(websocket::error::no_connection);
        if (!http::token_list{connection->value()}.exists("upgrade"))
            return refuse(websocket::error::no_connection_upgrade);
        auto upgrade = req.find(http::field::upgrade);
        if (upgrade == req.end()) return refuse(websocket::error::no_upgrade);
        if (!http::token_list{upgrade->value()}.exists("websocket"))
            return refuse(websocket::error::no_upgrade_websocket);
        auto key = req.find(http::field::sec_websocket_key);
        if (key == req.end()) return refuse(websocket::error::no_sec_key);
        if (key->value().size() > kMaxSecKey) return refuse(websocket::error::bad_sec_key);
        auto version = req.find(http::field::sec_websocket_version);
        if (version == req.end()) return refuse(websocket::error::no_sec_version);
        if (version->value() != "13") {
            fault = websocket::error::bad_sec_version;
            res.result(http::status::upgrade_required);
            res.set(http::field::sec_websocket_version, "13");
            res.body() = fault.message();
            res.prepare_payload();
            return;
        }
        res.result(http::status::switching_protocols);
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "upgrade");
        res.set(http::field::sec_websocket_accept, WebSocketAcceptKey(key->value()));
    }();
    res.set(http::field::server, BOOST_BEAST_VERSION_STRING);

    UpgradeAnswer answer;
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
        http::response<http::empty_body> goOn;
        goOn.version(res.version());
        goOn.set(http::field::server, BOOST_BEAST_VERSION_STRING);
        goOn.result(http::status::continue_);
        goOn.prepare_payload();
        answer.bytes = serialize(goOn);
    }
    answer.bytes += serialize(res);
    answer.fault = fault;
    return answer;
}

// The payload of a close frame: nothing for code 0, else the code and at most 123 bytes of reason.
std::shared_ptr<const std::string> closePayload(uint16_t code, std::string_view reason) {
    if (code == 0) return nullptr;
    auto payload = std::make_shared<std::string>();
    payload->push_back(static_cast<char>(code >> 8));
    payload->push_back(static_cast<char>(code & 0xFF));
    payload->append(reason.substr(0, 123));
    return payload;
}

class Session final : public WsSession {
public:
    Session(IoStrand strand, SessionSocket socket, std::string path, const WsOptions& options,
            std::shared_ptr<WsHandler> handler, std::unique_ptr<ConnectionSlot> slot)
        : live_(slot->Count()),
          strand_(std::move(strand)),
          socket_(std::move(socket)),
          path_(std::move(path)),
          options_(options),
          handler_(std::move(handler)),
          slot_(std::move(slot)),
          readTimer_(strand_),
          writeTimer_(strand_),
          pingTimer_(strand_),
          reader_(options_.preLoginMessageBytes > 0 ? options_.preLoginMessageBytes : options_.maxMessageBytes) {
        beast::error_code ec;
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
                        bool& held;
                        ~Hold() { held = false; }
                    } hold{self->holdPump_ = true};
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
                if (self->closed_ || self->closeArmed_) return;
                self->closeArmed_ = true;
                self->closeTimer_ = std::make_unique<SessionTimer>(self->strand_);
                self->closeTimer_->expires_after(delay);
                self->closeTimer_->async_wait([self](beast::error_code ec) {
                    if (!ec) guarded("close", [&] { self->closeSocket(); });
                });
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
                self->reader_.SetMaxMessageBytes(self->options_.maxMessageBytes);
            });
        });
    }

    void CloseQueue() override { CloseQueue(0, {}); }

    void CloseQueue(uint16_t code, std::string reason) override {
        asio::post(strand_, [self = self(), code, reason = std::move(reason)]() mutable {
            guarded("close", [&] {
                if (self->queueClosed_) return;
                self->queueClosed_ = true;
                self->ourClose_ = closePayload(code, reason);
                self->pump();
            });
        });
    }

    void ResumeReading() override {
        // From inside our own OnMessage (the usual case) reading goes on once it returns, on the
        // spot instead of after another trip through the strand.
        if (strand_.running_in_this_thread() && handingOn_) {
            resumeNow_ = true;
            return;
        }
        asio::post(strand_, [self = self()] {
            guarded("read", [&] {
                self->awaitingOwner_ = false;
                self->read();
            });
        });
    }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> message;
        bool last = false;
    };

    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

    // ---- the upgrade ----

    // Until the upgrade is done the read deadline's timer bounds the request and the answer.
    void armHandshakeDeadline(std::chrono::milliseconds within) {
        readTimer_.expires_after(within);
        readTimer_.async_wait([self = self()](beast::error_code ec) {
            if (ec || self->closed_ || self->opened_) return;
            guarded("deadline", [&] { self->closeSocket(); });
        });
    }

    void readRequest() {
        armHandshakeDeadline(options_.handshakeTimeout);
        handshake_ = std::make_unique<Handshake>();
        handshake_->parser.body_limit(kMaxRequestBody);
        http::async_read(socket_, handshake_->buffer, handshake_->parser,
                         asio::bind_executor(strand_, [self = self()](beast::error_code ec, std::size_t) {
                             guarded("request", [&] { self->onRequest(ec); });
                         }));
    }

    void onRequest(beast::error_code ec) {
        if (ec) return closeSocket();
        Handshake& hs = *handshake_;
        hs.request = hs.parser.release();
        const http::request<http::string_body>& request = hs.request;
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

        if (!websocket::is_upgrade(request)) {
            handler_->OnUpgradeFailed("websocket: the client is not using the websocket protocol");
            return respond(http::status::bad_request, "Bad Request");
        }

        UpgradeAnswer answer = answerUpgrade(request);
        // Frames the peer sent right behind its request were read with it.
        if (!answer.fault && hs.buffer.size() > 0) {
            preload_ = beast::buffers_to_string(hs.buffer.data());
            rxFromPreload_ = true;
            rxPos_ = 0;
            rxLen_ = preload_.size();
        }
        armHandshakeDeadline(options_.handshakeTimeout);
        auto bytes = std::make_shared<const std::string>(std::move(answer.bytes));
        asio::async_write(socket_, asio::buffer(*bytes),
                          asio::bind_executor(strand_, [self = self(), bytes, fault = answer.fault](
                                                           beast::error_code ec, std::size_t) {
                              guarded("accept", [&] { self->onAccept(ec ? ec : fault); });
                          }));
    }

    void respond(http::status status, const std::string& body,
                 const std::string& contentType = "text/plain; charset=utf-8") {
        auto res = std::make_shared<http::response<http::string_body>>(status, handshake_->request.version());
        res->set(http::field::content_type, contentType);
        res->keep_alive(false);
        res->body() = body;
        res->prepare_payload();
        armHandshakeDeadline(options_.writeWait);
        http::async_write(socket_, *res,
                          asio::bind_executor(strand_, [self = self(), res](beast::error_code, std::size_t) {
                              guarded("respond", [&] {
                                  beast::error_code ignored;
                                  self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                                  self->closeSocket();
                              });
                          }));
    }

    void onAccept(beast::error_code ec) {
        if (ec) {
            handler_->OnUpgradeFailed(ec.message());
            return closeSocket();
        }
        if (closed_) return;
        opened_ = true;
        // What the upgrade needed is not kept for the life of the connection.
        handshake_.reset();
        // Frames go out with non-blocking writes first; what the socket does not take waits.
        socket_.non_blocking(true, ec);
        if (ec) return closeSocket();
        if (options_.loginTimeout.count() > 0 && !loggedIn_) {
            loginTimer_ = std::make_unique<SessionTimer>(strand_);
            loginTimer_->expires_after(options_.loginTimeout);
            loginTimer_->async_wait([self = self()](beast::error_code ec) {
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

    // ---- reading ----

    void read() {
        if (reading_ || readEnded_ || ending_ || pongWait_) return;
        // Closed while the owner was handling the last message.
        if (closed_) return endReading(asio::error::operation_aborted);
        if (consumeBuffered()) return;
        startRead();
    }

    const unsigned char* buffered() const {
        return rxFromPreload_ ? reinterpret_cast<const unsigned char*>(preload_.data()) : rx_.data();
    }

    void dropBuffered() {
        rxPos_ = rxLen_ = 0;
        if (rxFromPreload_) {
            rxFromPreload_ = false;
            std::string().swap(preload_);
        }
    }

    // Parses the bytes read and not yet parsed; answers true when that handed a message on or
    // ended the read side (the next read waits), false when every byte was taken.
    bool consumeBuffered() {
        while (rxPos_ < rxLen_) {
            std::size_t used = 0;
            const FrameReader::Event event = reader_.Feed(buffered() + rxPos_, rxLen_ - rxPos_, used);
            rxPos_ += used;
            if (rxPos_ == rxLen_) dropBuffered();
            if (onEvent(event)) return true;
            if (closed_) {
                endReading(asio::error::operation_aborted);
                return true;
            }
        }
        return false;
    }

    // Answers true when the event stops reading for now.
    bool onEvent(FrameReader::Event event) {
        switch (event) {
            case FrameReader::Event::NeedMore:
                return false;
            case FrameReader::Event::Message:
                // Read on our own after our close frame, while the owner holds the last one.
                if (awaitingOwner_) {
                    (void)reader_.TakeMessage();
                    return false;
                }
                awaitingOwner_ = true;
                {
                    struct HandingOn {
                        bool& on;
                        ~HandingOn() { on = false; }
                    } handing{handingOn_ = true};
                    resumeNow_ = false;
                    handler_->OnMessage(self(), reader_.TakeMessage());
                }
                if (!resumeNow_) return true;
                resumeNow_ = false;
                awaitingOwner_ = false;
                return false;
            case FrameReader::Event::Ping:
                // Each ping gets its pong, none once a close frame is on its way; reading waits
                // while a pong waits, so a peer that pings and does not read holds one at most.
                if (!closeSent_ && !closeDue_) {
                    pong_.assign(reader_.Control());
                    pongDue_ = true;
                    pump();
                    if (pongDue_ || pongInFlight_) {
                        pongWait_ = true;
                        return true;
                    }
                }
                return false;
            case FrameReader::Event::Pong:
                if (!closeSent_) readDeadline_ = Clock::now() + options_.pongWait;
                return false;
            case FrameReader::Event::Close:
                peerClosed_ = true;
                peerCloseCode_ = reader_.CloseCode();
                peerCloseReason_.assign(reader_.Control());
                // The answer carries the peer's code, or 1000 for a close frame without one.
                endWithClose(peerCloseCode_ == 1005 ? 1000 : peerCloseCode_);
                return true;
            case FrameReader::Event::Fail:
                failure_ = reader_.Error();
                endWithClose(reader_.FailCode());
                return true;
        }
        return false;
    }

    void startRead() {
        if (closed_) return endReading(asio::error::operation_aborted);
        reading_ = true;
        // The socket's executor is the strand: its completions run there without a binder.
        auto done = [self = self()](beast::error_code ec, std::size_t n) {
            guarded("read", [&] { self->onReadSome(ec, n); });
        };
        // The rest of a long data frame goes straight into its message.
        if (const uint64_t pending = reader_.PayloadPending(); pending > kReadStep) {
            direct_ = static_cast<std::size_t>(std::min<uint64_t>(pending, kDirectReadStep));
            socket_.async_read_some(asio::buffer(reader_.PrepareDirect(direct_), direct_), std::move(done));
            return;
        }
        socket_.async_read_some(asio::buffer(rx_), std::move(done));
    }

    void onReadSome(beast::error_code ec, std::size_t n) {
        reading_ = false;
        FrameReader::Event event = FrameReader::Event::NeedMore;
        if (direct_ != 0) {
            event = reader_.CommitDirect(ec ? 0 : n, direct_);
            direct_ = 0;
        } else if (!ec) {
            rxPos_ = 0;
            rxLen_ = n;
        }
        if (ec) return endReading(ec);
        // A read that completed just before the connection was closed.
        if (closed_) return endReading(asio::error::operation_aborted);
        if (onEvent(event) || consumeBuffered()) return;
        startRead();
    }

    // The read side has ended with a close frame from the peer or a fault of its frames: a close
    // frame goes out (unless ours already has), then the connection is torn down.
    void endWithClose(uint16_t code) {
        ending_ = true;
        dropBuffered();
        if (!closeSent_) {
            closeDue_ = true;
            closeDuePayload_ = closePayload(code, {});
        }
        boundClosingHandshake();
        if (closeWritten_) return teardown();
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
        if (tearingDown_ || closed_) return;
        tearingDown_ = true;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        discardUntilEnd();
    }

    void discardUntilEnd() {
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(rx_), asio::bind_executor(strand_, [self = self()](beast::error_code ec, std::size_t) {
                guarded("read", [&] {
                    self->reading_ = false;
                    if (!ec && !self->closed_) return self->discardUntilEnd();
                    self->endReading(ec);
                });
            }));
    }

    void endReading(beast::error_code ec) {
        if (readEnded_) return;
        readEnded_ = true;
        WsReadEnd end;
        if (peerClosed_) {
            end.closeFrame = true;
            end.closeCode = peerCloseCode_;
            end.error = "websocket: close " + std::to_string(end.closeCode);
            if (!peerCloseReason_.empty()) end.error += ": " + peerCloseReason_;
        } else if (failure_) {
            end.error = failure_.message();
        } else if (timedOut_) {
            end.error = "i/o timeout";
        } else {
            end.error = ec.message();
        }
        handler_->OnReadEnd(self(), end);
        closeSocket();
    }

    void armReadDeadline() {
        readTimer_.expires_at(readDeadline_);
        readTimer_.async_wait([self = self()](beast::error_code ec) {
            if (ec || self->closed_) return;
            guarded("deadline", [&] {
                if (Clock::now() >= self->readDeadline_) {
                    self->timedOut_ = true;
                    self->closeSocket();
                } else {
                    self->armReadDeadline();
                }
            });
        });
    }

    // ---- writing ----

    void armPing() {
        pingTimer_.expires_after(options_.pingPeriod);
        pingTimer_.async_wait([self = self()](beast::error_code ec) {
            if (ec || self->closed_) return;
            guarded("ping", [&] {
                self->pingDue_ = true;
                self->pump();
                self->armPing();
            });
        });
    }

    void enqueue(std::shared_ptr<const std::string> message, Overflow overflow, bool last) {
        if (closed_ || lastQueued_ || queueClosed_) return;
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
        queueClosed_ = true;
        ourClose_ = closePayload(kQueueOverflowCode,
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

    // Starts the next write when none is outstanding. A close frame that fails or answers the
    // peer goes first and alone; otherwise the pong to the newest ping, then queued messages (as
    // many as one gather write takes), then the close frame of a closed queue or a due ping. What
    // the socket takes at once is written here, without a handler or a timer; only the rest
    // waits.
    void pump() {
        while (!closed_ && !writing_ && opened_ && !writerDone_ && !holdPump_) {
            Batch batch;
            if (closeDue_) {
                closeDue_ = false;
                closeSent_ = true;
                batch.close = true;
                batch.add(kCloseFrame, std::move(closeDuePayload_));
            } else {
                if (pongDue_) {
                    pongDue_ = false;
                    batch.pong = true;
                    batch.add(kPongFrame, pong_.empty() ? nullptr : std::make_shared<const std::string>(pong_));
                    pong_.clear();
                }
                const std::size_t room = kBatchFrames - ((queueClosed_ || pingDue_) ? 1 : 0);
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
                    if (queueClosed_ && !closeSent_) {
                        closeSent_ = true;
                        batch.close = true;
                        batch.add(kCloseFrame, std::move(ourClose_));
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
        beast::error_code ec;
        const std::size_t written = socket_.write_some(batch.rest(0), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            writerDone_ = true;
            closeSocket();
            return false;
        }
        if (written == batch.bytes) return batchWritten(batch);
        auto held = std::make_unique<Batch>(std::move(batch));
        const BufferRange range = held->rest(written);
        inFlight_ = held->messages;
        inFlightBytes_ = held->messageBytes;
        pongInFlight_ = held->pong;
        writing_ = true;
        armWriteDeadline();
        asio::async_write(socket_, range, [self = self(), held = std::move(held)](beast::error_code ec, std::size_t) {
                              guarded("write", [&] {
                                  self->inFlight_ = 0;
                                  self->inFlightBytes_ = 0;
                                  self->pongInFlight_ = false;
                                  self->writing_ = false;
                                  if (ec) {
                                      self->writerDone_ = true;
                                      return self->closeSocket();
                                  }
                                  if (self->batchWritten(*held)) self->pump();
                              });
                          });
        return false;
    }

    // A batch is out; answers whether the writer may go on.
    bool batchWritten(const Batch& batch) {
        if (pongWait_ && batch.pong) {
            pongWait_ = false;
            asio::post(strand_, [self = self()] { guarded("read", [&] { self->read(); }); });
        }
        if (batch.last) {
            writerDone_ = true;
            closeSocket();
            return false;
        }
        if (batch.close) {
            writerDone_ = true;
            closeWritten_ = true;
            // Ours came first: the peer's answer is read within the handshake time, by the read
            // loop or, while the owner holds a message, by us (what comes meanwhile is dropped).
            if (ending_) {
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
        writeTimer_.async_wait([self = self()](beast::error_code ec) {
            self->writeTimerArmed_ = false;
            if (ec || self->closed_ || !self->writing_) return;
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
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        readTimer_.cancel();
        writeTimer_.cancel();
        pingTimer_.cancel();
        if (closeTimer_) closeTimer_->cancel();
        if (loginTimer_) loginTimer_->cancel();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        slot_.reset();
        // Without an outstanding read the loop would never learn of the close.
        if (opened_ && !reading_ && !readEnded_) endReading(asio::error::operation_aborted);
    }

    // First, so that it goes last.
    LiveSession live_;
    IoStrand strand_;
    SessionSocket socket_;
    std::string path_;
    WsOptions options_;
    std::shared_ptr<WsHandler> handler_;
    std::unique_ptr<ConnectionSlot> slot_;
    std::string remote_;
    uint16_t remotePort_ = 0;

    // Only while the upgrade is being read and answered.
    struct Handshake {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        http::request<http::string_body> request;
    };
    std::unique_ptr<Handshake> handshake_;
    SessionTimer readTimer_;
    SessionTimer writeTimer_;
    SessionTimer pingTimer_;
    // Made when first needed: most connections never close late or wait for a login.
    std::unique_ptr<SessionTimer> closeTimer_;
    std::unique_ptr<SessionTimer> loginTimer_;
    Clock::time_point readDeadline_{};
    Clock::time_point writeStarted_{};
    bool writeTimerArmed_ = false;

    // Reading: bytes read and not yet parsed are rx_[rxPos_, rxLen_), or preload_'s (what came
    // with the upgrade request).
    FrameReader reader_;
    std::array<unsigned char, kReadStep> rx_;
    std::string preload_;
    std::size_t rxPos_ = 0;
    std::size_t rxLen_ = 0;
    std::size_t direct_ = 0;  // bytes of an outstanding read straight into the message
    bool rxFromPreload_ = false;

    // Closing: the peer's close frame, the fault that failed the connection.
    std::string peerCloseReason_;
    beast::error_code failure_;
    uint16_t peerCloseCode_ = 0;
    bool peerClosed_ = false;
    bool ending_ = false;       // the read side has ended; the closing handshake finishes
    bool tearingDown_ = false;  // both close frames are through
    bool closeDue_ = false;     // a close frame that answers or fails goes out next
    bool closeSent_ = false;    // a close frame of ours is written or being written
    bool closeWritten_ = false;
    std::shared_ptr<const std::string> closeDuePayload_;
    std::shared_ptr<const std::string> ourClose_;  // the closed queue's close frame
    std::string pong_;
    bool pongDue_ = false;
    bool pongInFlight_ = false;
    bool pongWait_ = false;       // reading waits for a pong to go out
    bool awaitingOwner_ = false;  // a message was handed on and ResumeReading has not come
    bool handingOn_ = false;      // inside OnMessage
    bool resumeNow_ = false;      // ResumeReading came from inside OnMessage

    SendQueue<Outgoing> queue_;
    std::size_t inFlight_ = 0;
    std::size_t queuedBytes_ = 0;    // payload bytes in queue_
    std::size_t inFlightBytes_ = 0;  // payload bytes of the queue's messages being written
    bool holdPump_ = false;
    bool opened_ = false;
    bool reading_ = false;
    bool readEnded_ = false;
    bool writing_ = false;
    bool writerDone_ = false;
    bool pingDue_ = false;
    bool queueClosed_ = false;
    bool lastQueued_ = false;
    bool closed_ = false;
    bool timedOut_ = false;
    bool closeArmed_ = false;
    bool loggedIn_ = false;
};

// Accept failures that pass with time (descriptors or memory run out): accepting again at once
// would only spin.
bool isResourceShortage(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

struct WsFanOut::Impl : std::enable_shared_from_this<WsFanOut::Impl> {
    struct Item {
        std::shared_ptr<const std::string> message;
        WsSession::Overflow overflow;
        std::vector<std::shared_ptr<WsSession>> sessions;
    };
    struct Lane {
        std::mutex mu;
        std::vector<Item> pending;
        bool scheduled = false;  // a drain is posted or running
    };

    asio::io_context& io;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::atomic<bool> stopped{false};

    // Lanes are one bit each in a start mask.
    static constexpr std::size_t kMaxLanes = 64;

    Impl(asio::io_context& io, std::size_t count) : io(io) {
        for (std::size_t i = 0; i < std::clamp<std::size_t>(count, 1, kMaxLanes); i++)
            lanes.push_back(std::make_unique<Lane>());
    }

    std::size_t laneOf(const WsSession* s) const {
        auto v = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(s));
        v ^= v >> 29;
        v *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(v >> 32) % lanes.size();
    }

    void send(std::vector<std::shared_ptr<WsSession>> sessions, std::shared_ptr<const std::string> message,
              WsSession::Overflow overflow) {
        if (stopped || sessions.empty()) return;
        if (lanes.size() == 1) {
            if (queue(0, Item{std::move(message), overflow, std::move(sessions)})) start(1);
            return;
        }
        std::array<std::size_t, kMaxLanes> count{};
        for (const auto& s : sessions) count[laneOf(s.get())]++;
        std::array<std::vector<std::shared_ptr<WsSession>>, kMaxLanes> split;
        for (std::size_t i = 0; i < lanes.size(); i++) split[i].reserve(count[i]);
        for (auto& s : sessions) {
            const std::size_t lane = laneOf(s.get());
            split[lane].push_back(std::move(s));
        }
        uint64_t idle = 0;
        for (std::size_t i = 0; i < lanes.size(); i++) {
            if (!split[i].empty() && queue(i, Item{message, overflow, std::move(split[i])}))
                idle |= uint64_t{1} << i;
        }
        if (idle) start(idle);
    }

    // Answers whether the lane was idle, so that its drain must be started.
    bool queue(std::size_t i, Item item) {
        Lane& lane = *lanes[i];
        std::lock_guard lock(lane.mu);
        if (stopped) return false;
        lane.pending.push_back(std::move(item));
        return !std::exchange(lane.scheduled, true);
    }

    // One post for all the lanes to start: the drain that runs first posts the others before its
    // own sends. Posts made in a row from outside the network threads mostly wake only one of them
    // (the io_context still counts the thread it just signalled as idle), so the second lane waited
    // for the first one's sends; a post from the running network thread wakes another at once.
    void start(uint64_t mask) {
        asio::post(io, [self = shared_from_this(), mask] { self->run(mask); });
    }

    void run(uint64_t mask) {
        const auto i = static_cast<std::size_t>(std::countr_zero(mask));
        if (uint64_t rest = mask & (mask - 1)) start(rest);
        drain(i);
    }

    void drain(std::size_t i) {
        Lane& lane = *lanes[i];
        std::vector<Item> items;
        {
            std::lock_guard lock(lane.mu);
            items.swap(lane.pending);
        }
        if (!stopped) guarded("fan-out", [&] { hand(items); });
        items.clear();
        {
            std::lock_guard lock(lane.mu);
            if (lane.pending.empty()) {
                lane.scheduled = false;
                return;
            }
        }
        // More arrived meanwhile: after whatever else is ready on this thread.
        asio::defer(io, [self = shared_from_this(), i] { self->drain(i); });
    }

    static void hand(std::vector<Item>& items) {
        if (items.size() == 1) {
            Item& item = items.front();
            for (const auto& s : item.sessions) s->SendMany({item.message}, item.overflow);
            return;
        }
        // Everything for one session in one SendMany, in order; a change of overflow rule hands
        // over what was gathered before it.
        struct Group {
            std::shared_ptr<WsSession> session;
            WsSession::Overflow overflow;
            std::vector<std::shared_ptr<const std::string>> messages;
        };
        std::vector<Group> groups;
        std::unordered_map<const WsSession*, std::size_t> at;
        for (Item& item : items) {
            for (auto& s : item.sessions) {
                auto [it, added] = at.try_emplace(s.get(), groups.size());
                if (added) {
                    groups.push_back({s, item.overflow, {}});
                } else if (Group& g = groups[it->second]; g.overflow != item.overflow) {
                    if (!g.messages.empty()) g.session->SendMany(std::move(g.messages), g.overflow);
                    g.messages.clear();
                    g.overflow = item.overflow;
                }
                groups[it->second].messages.push_back(item.message);
            }
        }
        for (Group& g : groups) {
            if (!g.messages.empty()) g.session->SendMany(std::move(g.messages), g.overflow);
        }
    }

    void stop() {
        stopped = true;
        for (auto& lane : lanes) {
            std::vector<Item> dropped;
            std::lock_guard lock(lane->mu);
            dropped.swap(lane->pending);
        }
    }
};

WsFanOut::WsFanOut(asio::io_context& io, std::size_t lanes) : impl_(std::make_shared<Impl>(io, lanes)) {}

WsFanOut::~WsFanOut() { impl_->stop(); }

void WsFanOut::Send(const std::vector<std::shared_ptr<WsSession>>& sessions,
                    std::shared_ptr<const std::string> message, WsSession::Overflow overflow) {
    impl_->send(sessions, std::move(message), overflow);
}

void WsFanOut::Send(std::vector<std::shared_ptr<WsSession>>&& sessions,
                    std::shared_ptr<const std::string> message, WsSession::Overflow overflow) {
    impl_->send(std::move(sessions), std::move(message), overflow);
}

void WsFanOut::Stop() { impl_->stop(); }

struct WsListener::Impl : std::enable_shared_from_this<WsListener::Impl> {
    asio::io_context& io;
    IoStrand strand;
    uint16_t configuredPort;
    std::string path;
    WsOptions options;
    std::shared_ptr<WsHandler> handler;

    mutable std::mutex mu;  // guards acceptor creation and the published port
    std::shared_ptr<tcp::acceptor> acceptor;
    uint16_t boundPort = 0;

    std::shared_ptr<ConnectionCount> count = std::make_shared<ConnectionCount>();
    asio::steady_timer pauseTimer{strand};

    Impl(asio::io_context& io, uint16_t port, std::string path, WsOptions options,
         std::shared_ptr<WsHandler> h)
        : io(io),
          strand(asio::make_strand(io)),
          configuredPort(port),
          path(std::move(path)),
          options(options),
          handler(std::move(h)) {
        count->trimAfterClosing = options.trimAfterClosing;
    }

    static util::Status open(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack) {
        beast::error_code ec;
        a.open(ep.protocol(), ec);
        if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
        if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) a.bind(ep, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            beast::error_code ignored;
            a.close(ignored);
            return util::Error::Failed(ec.message());
        }
        return util::Status::Ok();
    }

    void accept(std::shared_ptr<tcp::acceptor> a) {
        IoStrand sessionStrand = asio::make_strand(io);
        a->async_accept(sessionStrand,
                        asio::bind_executor(strand, [self = shared_from_this(), a, sessionStrand](
                                                        beast::error_code ec, SessionSocket s) {
                            if (ec == asio::error::operation_aborted || !a->is_open()) return;
                            if (isResourceShortage(ec)) return self->pauseAccepting(a, ec);
                            guarded("accept", [&] {
                                if (!ec) self->admit(sessionStrand, std::move(s));
                            });
                            self->accept(a);
                        }));
    }

    void admit(IoStrand sessionStrand, SessionSocket s) {
        auto slot = ConnectionSlot::Take(count, remoteAddressOf(s), options);
        if (!slot) {
            beast::error_code ignored;
            s.close(ignored);
            return;
        }
        std::make_shared<Session>(sessionStrand, std::move(s), path, options, handler, std::move(slot))
            ->Run();
    }

    void pauseAccepting(std::shared_ptr<tcp::acceptor> a, const beast::error_code& ec) {
        logger::Warn("WebSocket暂停接受连接", util::Json{{"error", ec.message()}});
        pauseTimer.expires_after(options.acceptPause);
        pauseTimer.async_wait([self = shared_from_this(), a](beast::error_code wait) {
            if (wait || !a->is_open()) return;
            self->accept(a);
        });
    }
};

WsListener::WsListener(asio::io_context& io, uint16_t port, std::string path, WsOptions options,
                       std::shared_ptr<WsHandler> handler)
    : impl_(std::make_shared<Impl>(io, port, std::move(path), options, std::move(handler))) {}

WsListener::~WsListener() { Stop(); }

util::Status WsListener::Start() {
    std::lock_guard lock(impl_->mu);
    if (impl_->acceptor) return util::Status::Ok();
    auto a = std::make_shared<tcp::acceptor>(impl_->strand);
    util::Status s;
    if (impl_->options.loopbackOnly) {
        s = Impl::open(*a, tcp::endpoint(asio::ip::address_v4::loopback(), impl_->configuredPort), false);
        if (!s) return s;
    } else {
        s = Impl::open(*a, tcp::endpoint(asio::ip::address_v6::any(), impl_->configuredPort), true);
    }
    if (!s) {
        util::Status v4 =
            Impl::open(*a, tcp::endpoint(asio::ip::address_v4::any(), impl_->configuredPort), false);
        if (!v4) return s.message() == v4.message() ? s : v4;
    }
    beast::error_code ec;
    impl_->boundPort = a->local_endpoint(ec).port();
    impl_->acceptor = a;
    asio::post(impl_->strand, [impl = impl_, a] { impl->accept(a); });
    return util::Status::Ok();
}

void WsListener::Stop() {
    std::shared_ptr<tcp::acceptor> a;
    {
        std::lock_guard lock(impl_->mu);
        a = std::move(impl_->acceptor);
        impl_->boundPort = 0;
    }
    if (!a) return;
    auto close = [a, impl = impl_] {
        beast::error_code ignored;
        a->close(ignored);
        impl->pauseTimer.cancel();
        return true;
    };
    if (!CallOnStrand(impl_->io, impl_->strand, close)) close();
}

bool WsListener::IsListening() const {
    std::lock_guard lock(impl_->mu);
    return impl_->acceptor != nullptr;
}

uint16_t WsListener::Port() const {
    std::lock_guard lock(impl_->mu);
    return impl_->acceptor ? impl_->boundPort : impl_->configuredPort;
}

}  // namespace velquon::server
