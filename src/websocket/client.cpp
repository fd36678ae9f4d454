/*
 * Keeps one WebSocket link to a backend: a Client wraps a shared Impl that dials Sessions, tracks
 * which one is current, reconnects with backoff and routes incoming messages to a dispatcher. Each
 * Session owns its socket, timers and send queue, runs on its own strand and reports back to the
 * Impl through a weak pointer; the Impl's fields sit under its shared mutex mu. A finished dial is
 * installed only if no disconnect, shutdown or newer dial came meanwhile, which the generation
 * counter checks. Reconnect loops are numbered by reconnectLoop, so a disconnect or successful
 * dial makes an older loop stop at its next step.
 */
#include "websocket/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>

#include "device/manager.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/text.h"
#include "websocket/client_impl.h"
#include "websocket/unchecked_text_stream.h"

namespace velquon::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using Json = util::Json;

namespace {

// Reported as the dial error when the session was closed, or the client shut down or disconnected,
// before the dial completed.
const char* const kCanceled = "operation canceled";

std::string errorText(const beast::error_code& ec) { return ec.message(); }

}  // namespace

// Backoff for attempt n: base times 2^n, with n clamped to 0..5 and the product saturating, then
// capped at max. Example: base 1s, max 30s: attempt 3 gives 8s; attempt 5 or later gives 32s,
// capped to 30s.
std::chrono::milliseconds ReconnectDelay(int64_t attempt, std::chrono::milliseconds base,
                                         std::chrono::milliseconds max) {
    int64_t shift = attempt < 0 ? 0 : (attempt > 5 ? 5 : attempt);
    auto delay = std::chrono::milliseconds(util::SaturatingMul(base.count(), int64_t{1} << shift));
    return delay > max ? max : delay;
}

std::optional<Address> ParseWsUrl(const std::string& url) {
    constexpr std::string_view scheme = "ws://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string_view rest = std::string_view(url).substr(scheme.size());
    std::size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    Address a;
    a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // A query with no path still needs a leading slash in the request target.
    if (a.target.front() == '?') a.target.insert(a.target.begin(), '/');
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // The last colon separates the port, so "h:1:2" leaves host "h:1", which the check below
        // rejects.
        std::size_t colon = authority.rfind(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
        if (a.host.find(':') != std::string::npos) return std::nullopt;
    }
    if (a.host.empty()) return std::nullopt;
    a.port = "80";
    if (!portText.empty()) {
        // Length and digit checks run first, so the parsed number covers the whole port text.
        if (portText.size() > 5) return std::nullopt;
        for (char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        auto port = util::ParseLeadingInt(portText);
        if (!port || *port < 1 || *port > 65535) return std::nullopt;
        a.port = std::string(portText);
    }
    return a;
}

// One connection: its stream, outgoing queue and timers, all on one strand. Other threads reach
// it through enqueue (thread-safe) and posted calls.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Result of enqueue: Closed once close() has run, Full when kSendQueueCapacity data messages
    // are already waiting.
    enum class Queued { Ok, Full, Closed };
    using DialCallback = std::function<void(std::string error)>;

    // All I/O objects are bound to strand_, so their handlers run one at a time and the
    // strand-only fields need no lock.
    Session(std::weak_ptr<Client::Impl> link, uint64_t generation, Address address,
            const ClientOptions& options, net::io_context& ioc)
        : gen(generation),
          link_(std::move(link)),
          address_(std::move(address)),
          options_(options),
          strand_(net::make_strand(ioc)),
          resolver_(strand_),
          ws_(FrameTracker::Start::HttpAnswerFirst, strand_),
          dialTimer_(strand_),
          authTimer_(strand_),
          heartbeatTimer_(strand_),
          silenceTimer_(strand_),
          writeTimer_(strand_) {}

    // Generation taken from the Impl at creation; onDialed rejects a finished dial whose gen is no
    // longer the Impl's current one.
    const uint64_t gen;
    // Callers waiting for the dial; guarded by the link's lock.
    std::vector<Client::Impl::DialDone> waiters;

    // Runs inline when already on the strand; the dial chain ends in finishDial on every path,
    // which hands done an empty string on success or the error text.
    void dial(DialCallback done) {
        net::dispatch(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
            self->startDial(std::move(done));
        });
    }

    // Starts the reader, the heartbeat, the silence deadline and the token sender.
    void start() {
        // renewNow comes before armSilence so the silence deadline counts from now, not from the
        // zero time point.
        net::post(strand_, [self = shared_from_this()] {
            if (self->closed_) return;
            self->renewNow();
            self->armSilence();
            self->armHeartbeat();
            self->armAuth();
            self->doRead();
        });
    }

    // Callable from any thread: the lock covers only the queue, and the write itself is started on
    // the strand by kick. Ping entries never count toward the capacity.
    Queued enqueue(std::string text) {
        {
            std::lock_guard lock(queueMu_);
            if (closing_) return Queued::Closed;
            if (queuedMessages_ >= kSendQueueCapacity) return Queued::Full;
            queue_.push_back({std::move(text), false});
            queuedMessages_++;
        }
        net::post(strand_, [self = shared_from_this()] { self->kick(); });
        return Queued::Ok;
    }

    // A sign of life from the backend: a pong frame or a ping/pong message.
    void renew() {
        net::post(strand_, [self = shared_from_this()] { self->renewNow(); });
    }

    // Ends the connection without a close frame; every task of the session stops.
    void close() {
        {
            // closing_ makes later enqueue calls return Closed and the waiting messages are
            // dropped at once; the socket and timers are closed on the strand.
            std::lock_guard lock(queueMu_);
            closing_ = true;
            queue_.clear();
            queuedMessages_ = 0;
        }
        net::post(strand_, [self = shared_from_this()] { self->closeNow(); });
    }

private:
    void startDial(DialCallback done) {
        dialDone_ = std::move(done);
        if (closed_) return finishDial(kCanceled);
        // The resolver has no limit of its own; the connect limit covers it too.
        dialTimer_.expires_after(options_.connectTimeout);
        // On expiry it cancels the resolver, whose handler then fails the dial with the
        // cancellation error.
        dialTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->resolver_.cancel();
        });
        resolver_.async_resolve(
            address_.host, address_.port,
            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                self->dialTimer_.cancel();
                if (self->closed_) return self->finishDial(kCanceled);
                if (ec) return self->finishDial(errorText(ec));
                self->connectTo(results);
            });
    }

    // The tcp_stream's own expiry bounds the connect; on timeout async_connect completes with an
    // error and the dial fails.
    void connectTo(const tcp::resolver::results_type& results) {
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(options_.connectTimeout);
        lowest.async_connect(results,
                             [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                                 if (self->closed_) return self->finishDial(kCanceled);
                                 if (ec) return self->finishDial(errorText(ec));
                                 self->handshake();
                             });
    }

    void handshake() {
        auto& lowest = beast::get_lowest_layer(ws_);
        // The connect deadline is cleared so that only the websocket timeout set below governs the
        // handshake.
        lowest.expires_never();
        setKeepAlive(lowest.socket());
        // Handshake limit only: no idle timeout and no automatic keep-alive pings; liveness comes
        // from the heartbeat and silence timers.
        ws_.set_option(ws::stream_base::timeout{options_.handshakeTimeout, ws::stream_base::none(), false});
        ws_.read_message_max(options_.maxMessageBytes);
        // Pong frames count as a sign of life; the callback runs within a read on the strand, so
        // it touches lastPong_ directly.
        ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::pong) renewNow();
        });
        std::string host =
            address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
        ws_.async_handshake(host + ":" + address_.port, address_.target,
                            [self = shared_from_this()](beast::error_code ec) {
                                if (self->closed_) return self->finishDial(kCanceled);
                                if (ec) return self->finishDial(errorText(ec));
                                // Outgoing messages are sent as text frames.
                                self->ws_.text(true);
                                self->finishDial("");
                            });
    }

    void setKeepAlive(tcp::socket& socket) {
        beast::error_code ec;
        socket.set_option(net::socket_base::keep_alive(true), ec);
        // Both the idle time before the first probe and the interval between probes take this
        // value in seconds; zero or less keeps the system defaults.
        int secs = static_cast<int>(options_.keepAlive.count());
        if (secs > 0) {
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        }
    }

    // On failure the socket is closed so no half-open connection remains; dialDone_ is moved out,
    // so a second call finds it empty and does nothing.
    void finishDial(const std::string& error) {
        dialTimer_.cancel();
        if (!error.empty()) closeSocket();
        auto done = std::move(dialDone_);
        if (done) done(error);
    }

    // Records both clocks: the steady one drives the timeouts, the wall one appears only in the
    // heartbeat-timeout log.
    void renewNow() {
        lastPong_ = std::chrono::steady_clock::now();
        lastPongWall_ = util::WallNow();
        silenceExpiry_ = lastPong_ + options_.silenceTimeout;
    }

    // Renewals only move silenceExpiry_; when the timer fires early relative to a moved expiry it
    // re-arms instead of closing. Example: silenceTimeout 60s, a pong at 40s moves the expiry to
    // 100s, so the wake-up at 60s re-arms for 100s.
    void armSilence() {
        silenceTimer_.expires_at(silenceExpiry_);
        silenceTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            if (std::chrono::steady_clock::now() < self->silenceExpiry_) return self->armSilence();
            // Closing the socket fails the pending read; onRead then reports this reason instead
            // of the generic cancellation error.
            self->failReason_ = "read deadline exceeded";
            self->closeSocket();
        });
    }

    // Sends the token once, authDelay after start, and only if the Impl still exists.
    void armAuth() {
        authTimer_.expires_after(options_.authDelay);
        authTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            if (auto link = self->link_.lock()) link->sendAuth(self);
        });
    }

    // heartbeat() re-arms this timer itself after each beat, so a beat that returns early or
    // throws ends the chain.
    void armHeartbeat() {
        heartbeatTimer_.expires_after(options_.heartbeatInterval);
        heartbeatTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            try {
                self->heartbeat();
            } catch (const std::exception& e) {
                logger::Error("heartbeat panic恢复", Json{{"panic", e.what()}});
            }
        });
    }

    // Each beat sends a ping message through the Impl and then queues a ping frame; if no sign of
    // life came within silenceTimeout, the session is torn down instead.
    void heartbeat() {
        auto link = link_.lock();
        // Only the current connected session beats; the chain of a replaced session ends here.
        if (!link || !link->isCurrent(*this)) return;
        auto elapsed = std::chrono::steady_clock::now() - lastPong_;
        if (elapsed > options_.silenceTimeout) {
            logger::Warn("WebSocket 心跳超时，主动断开连接",
                         Json{{"lastPong", util::FormatRfc3339(lastPongWall_)},
                              {"elapsed", util::FormatDuration(elapsed)}});
            closeSocket();
            link->teardown(shared_from_this());
            return;
        }
        if (!link->sendOn(shared_from_this(), Json{{"type", "ping"}})) {
            logger::Warn("WebSocket 应用层心跳发送失败");
        }
        {
            // Behind the ping message, outside the message limit.
            std::lock_guard lock(queueMu_);
            // Skipped once close() has set closing_, so nothing is queued for a closing session.
            if (!closing_) queue_.push_back({"", true});
        }
        kick();
        armHeartbeat();
    }

    // With the Impl gone the session just closes; a closed or no-longer-current session is torn
    // down, which only closes it when another session is installed.
    void doRead() {
        auto link = link_.lock();
        if (!link) return closeNow();
        if (closed_ || !link->keepReading(shared_from_this())) return link->teardown(shared_from_this());
        ws_.async_read(buffer_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    // A read error goes to readFailed, preferring failReason_ because a socket closed by a timer
    // otherwise shows only as a cancellation.
    void onRead(beast::error_code ec) {
        auto link = link_.lock();
        if (!link) return closeNow();
        if (ec) {
            link->readFailed(shared_from_this(), failReason_.empty() ? errorText(ec) : failReason_);
            return;
        }
        // The message is copied out and the buffer emptied before the next read reuses it.
        std::string bytes = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        const std::size_t size = bytes.size();
        dispatching_++;
        dispatchingBytes_ += size;
        // The dispatcher calls this after handling or dropping the message; it hops back to the
        // strand because the counters are strand-only.
        link->dispatch(shared_from_this(), std::move(bytes), [self = shared_from_this(), size] {
            net::post(self->strand_, [self, size] { self->onDispatched(size); });
        });
        // The next message is read while the dispatcher handles this one (a state_update burst
        // would otherwise wait for a network thread between every two messages), up to a bound.
        if (dispatching_ < kReadAhead && dispatchingBytes_ < kReadAheadBytes) return doRead();
        // Example: with 64 messages or 1 MiB of them in flight, reading pauses here until
        // onDispatched resumes it.
        readWaiting_ = true;
    }

    void onDispatched(std::size_t size) {
        dispatching_--;
        dispatchingBytes_ -= size;
        // A paused reader resumes as soon as one message finishes.
        if (readWaiting_) {
            readWaiting_ = false;
            return doRead();
        }
        // A read is outstanding; a message that ended the link (kicked, auth failed) must not
        // wait for the next one to take effect.
        auto link = link_.lock();
        if (link && !closed_ && !link->keepReading(shared_from_this())) link->teardown(shared_from_this());
    }

    // The one write chain: data frames and ping frames from the queue, one at a time.
    void kick() {
        // writing_ keeps one write in flight; onWritten or onPinged starts the next.
        if (writing_ || closed_) return;
        Outgoing next;
        {
            std::lock_guard lock(queueMu_);
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
            // Only data messages count against kSendQueueCapacity.
            if (!next.ping) queuedMessages_--;
        }
        if (next.ping) {
            writing_ = true;
            armWrite();
            ws_.async_ping(ws::ping_data{},
                           [self = shared_from_this()](beast::error_code ec) { self->onPinged(ec); });
            return;
        }
        // current_ holds the text until the write completes, since the buffer only refers to it.
        current_ = std::move(next.text);
        writing_ = true;
        armWrite();
        ws_.async_write(
            net::buffer(current_),
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
    }

    // Each write gets a new sequence number; a timer that fires after its write finished, or after
    // a newer write began, sees writing_ false or a different writeSeq_ and does nothing. On a
    // real expiry the socket is closed, which fails the write.
    void armWrite() {
        writeTimer_.expires_after(options_.writeTimeout);
        writeTimer_.async_wait([self = shared_from_this(), seq = ++writeSeq_](beast::error_code ec) {
            if (ec || seq != self->writeSeq_ || !self->writing_) return;
            self->failReason_ = "write deadline exceeded";
            self->closeSocket();
        });
    }

    // Success continues the chain with the next queued entry; failure closes the socket and tears
    // the session down, which schedules a reconnect if it was the current connected one.
    void onWritten(beast::error_code ec) {
        writing_ = false;
        writeTimer_.cancel();
        current_.clear();
        if (!ec) return kick();
        try {
            // After close() the failure is expected and is not logged.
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

    void onPinged(beast::error_code ec) {
        writing_ = false;
        writeTimer_.cancel();
        if (!ec) return kick();
        if (!closed_) {
            logger::Warn("WebSocket Ping 帧发送失败",
                         Json{{"error", failReason_.empty() ? errorText(ec) : failReason_}});
        }
        closeSocket();
        if (auto link = link_.lock()) link->teardown(shared_from_this());
    }

    // Closing the tcp_stream makes every pending operation on it complete with an error; shutdown
    // errors are ignored.
    void closeSocket() {
        auto& lowest = beast::get_lowest_layer(ws_);
        beast::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
    }

    // Idempotent: the first call cancels the resolver and every timer and closes the socket, and
    // closed_ then stops each handler that checks it.
    void closeNow() {
        if (closed_) return;
        closed_ = true;
        resolver_.cancel();
        dialTimer_.cancel();
        authTimer_.cancel();
        heartbeatTimer_.cancel();
        silenceTimer_.cancel();
        writeTimer_.cancel();
        closeSocket();
    }

    // Weak so a session never keeps the Impl alive; each handler that needs it locks it and stops
    // if it is gone.
    std::weak_ptr<Client::Impl> link_;
    const Address address_;
    const ClientOptions options_;
    net::strand<net::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    // Invalid UTF-8 in a text frame is a message that does not decode, not a link failure.
    ws::stream<UncheckedTextStream<beast::tcp_stream>> ws_;
    net::steady_timer dialTimer_;
    net::steady_timer authTimer_;
    net::steady_timer heartbeatTimer_;
    net::steady_timer silenceTimer_;
    net::steady_timer writeTimer_;
    beast::flat_buffer buffer_;
    DialCallback dialDone_;

    // Strand-only state.
    bool closed_ = false;
    bool writing_ = false;
    // Messages read and handed to the dispatcher that it has not finished.
    static constexpr std::size_t kReadAhead = 64;
    static constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;
    std::size_t dispatching_ = 0;
    std::size_t dispatchingBytes_ = 0;
    bool readWaiting_ = false;
    uint64_t writeSeq_ = 0;
    std::string current_;
    std::string failReason_;
    std::chrono::steady_clock::time_point lastPong_{};
    std::chrono::system_clock::time_point lastPongWall_{};
    std::chrono::steady_clock::time_point silenceExpiry_{};

    struct Outgoing {
        std::string text;
        bool ping = false;
    };
    std::mutex queueMu_;
    std::deque<Outgoing> queue_;
    // Counts data entries only; ping entries sit in queue_ without it.
    std::size_t queuedMessages_ = 0;
    // Set by close() and read by enqueue on other threads, hence kept under queueMu_.
    bool closing_ = false;
};

// Held through a shared_ptr that posted cancel tasks capture, so the timer stays alive while they
// run. The strand orders reconnect steps and timer cancels.
struct Reconnector {
    explicit Reconnector(net::io_context& ioc) : strand(net::make_strand(ioc)), timer(strand) {}
    net::strand<net::io_context::executor_type> strand;
    net::steady_timer timer;
};

Client::Impl::Impl(net::io_context& context, std::string address, ClientOptions opts)
    : ioc(context),
      options(opts),
      reconnector(std::make_shared<Reconnector>(context)),
      url(std::move(address)) {}

Client::Impl::~Impl() = default;

// True only for the installed session while connected; compares addresses, so it works from a
// plain reference.
bool Client::Impl::isCurrent(const Session& s) const {
    std::shared_lock lock(mu);
    return session.get() == &s && connected;
}

// Blocks the caller until the dial finishes or the bound passes; the result arrives only once the
// io_context runs the dial's handlers. A failed or timed-out dial starts the reconnect loop, which
// needs a non-empty token.
util::Status Client::Impl::connect(const std::string& newUrl, const std::string& newToken) {
    {
        std::unique_lock lock(mu);
        url = newUrl;
        token = newToken;
        intentionalDisconnect = false;
    }
    auto promise = std::make_shared<std::promise<util::Status>>();
    auto result = promise->get_future();
    startDial([promise](util::Status st) { promise->set_value(std::move(st)); });
    // The dial is bounded by its own limits; this only guards against a stopped io_context.
    auto bound = options.connectTimeout + options.handshakeTimeout + std::chrono::seconds(1);
    util::Status st = result.wait_for(bound) == std::future_status::ready
                          ? result.get()
                          : util::Status(util::Error::Failed("dial timed out"));
    if (!st.ok()) scheduleReconnect();
    return st;
}

// Calls made while a dial is under way join its waiters, so one dial answers all of them; being
// connected or intentionally disconnected counts as success with no new dial.
void Client::Impl::startDial(DialDone done) {
    std::shared_ptr<Session> s;
    std::string dialUrl;
    {
        std::unique_lock lock(mu);
        if (shutDown) {
            lock.unlock();
            done(util::Error::Failed(kCanceled));
            return;
        }
        if (connected || intentionalDisconnect) {
            lock.unlock();
            done(util::Status::Ok());
            return;
        }
        if (dialing) {
            dialing->waiters.push_back(std::move(done));
            return;
        }
        dialUrl = url;
        auto address = ParseWsUrl(url);
        if (!address) {
            lock.unlock();
            logger::Info("连接WebSocket后端", Json{{"wsUrl", dialUrl}});
            logger::Error("WebSocket连接失败", Json{{"error", "malformed ws url"}});
            done(util::Error::Failed("malformed ws url: " + dialUrl));
            return;
        }
        // ++generation tags this dial; a later disconnect or shutdown bumps generation again, and
        // onDialed then rejects this session.
        s = std::make_shared<Session>(weak_from_this(), ++generation, std::move(*address), options, ioc);
        s->waiters.push_back(std::move(done));
        dialing = s;
    }
    logger::Info("连接WebSocket后端", Json{{"wsUrl", dialUrl}});
    // If the Impl is gone when the dial ends, the new session is just closed.
    s->dial([weak = weak_from_this(), s](std::string error) {
        if (auto self = weak.lock()) {
            self->onDialed(s, error);
        } else {
            s->close();
        }
    });
}

// Under the lock the session is installed or rejected; outside it a rejected session is closed and
// every waiter is answered with the outcome.
void Client::Impl::onDialed(const std::shared_ptr<Session>& s, const std::string& dialError) {
    std::string error = dialError;
    std::vector<DialDone> waiters;
    {
        std::unique_lock lock(mu);
        if (dialing == s) dialing.reset();
        waiters = std::move(s->waiters);
        if (error.empty()) {
            // Disconnect (or shutdown) came while dialling: the connection is not used.
            if (shutDown || s->gen != generation || intentionalDisconnect || connected) {
                error = kCanceled;
            } else {
                session = s;
                connected = true;
                authenticated = false;
                intentionalDisconnect = false;
                reconnectAttempts = 0;
                // A connection ends any reconnect loop; the next loss starts a fresh one.
                reconnecting = false;
                // A pending reconnect step compares its loop number with this one and returns on
                // mismatch.
                ++reconnectLoop;
            }
        }
    }
    if (!error.empty()) {
        s->close();
        logger::Error("WebSocket连接失败", Json{{"error", error}});
        for (auto& w : waiters) w(util::Error::Failed(error));
        return;
    }
    logger::Success("WebSocket连接成功");
    // The status handler runs before the session's tasks start, so before the token goes out.
    bool posted = dispatcher.Post([weak = weak_from_this(), s] {
        try {
            if (auto self = weak.lock()) self->tellStatus(true);
        } catch (const std::exception& e) {
            logger::Error("后台任务异常", Json{{"error", e.what()}});
        } catch (...) {
            logger::Error("后台任务异常");
        }
        s->start();
    });
    // If the dispatcher refuses the task, the session is closed without ever starting its reader.
    if (!posted) s->close();
    for (auto& w : waiters) w(util::Status::Ok());
}

// Reads the token under the lock, so it is the token current when the auth timer fires, not when
// the session was created.
void Client::Impl::sendAuth(const std::shared_ptr<Session>& s) {
    std::string t;
    {
        std::shared_lock lock(mu);
        if (session != s || !connected) return;
        t = token;
    }
    sendOn(s, Json{{"type", "auth"}, {"token", t}});
    logger::Info("发送WebSocket认证消息");
}

// A session keeps reading only while it is installed and no disconnect was requested; unlike
// isCurrent it does not require connected.
bool Client::Impl::keepReading(const std::shared_ptr<Session>& s) {
    std::shared_lock lock(mu);
    return session == s && !intentionalDisconnect;
}

void Client::Impl::readFailed(const std::shared_ptr<Session>& s, const std::string& error) {
    bool report = false;
    {
        std::shared_lock lock(mu);
        // Only errors of the live connected session are logged; errors after a disconnect or from
        // a replaced session are expected.
        report = session == s && connected && !intentionalDisconnect;
    }
    if (report) logger::Error("WebSocket读取错误", Json{{"error", error}});
    teardown(s);
}

// Uninstalls the session if current, closes it, then does nothing more after an intentional
// disconnect, or reports a lost connection and reconnects when it had been connected. A second
// call for the same session finds it no longer current and only closes it again.
void Client::Impl::teardown(const std::shared_ptr<Session>& s) {
    bool wasIntentional = false;
    bool wasConnected = false;
    {
        std::unique_lock lock(mu);
        if (session != s) {
            // A task that outlived its connection: it only ends its own session.
            lock.unlock();
            s->close();
            return;
        }
        wasIntentional = intentionalDisconnect;
        wasConnected = connected;
        connected = false;
        authenticated = false;
        session.reset();
    }
    s->close();
    if (wasIntentional) {
        logger::Info("WebSocket主动断开，不进行重连");
        return;
    }
    if (wasConnected) {
        logger::Warn("WebSocket连接断开");
        postStatus(false);
        scheduleReconnect();
    }
}

// Starts at most one reconnect loop at a time; it does nothing without a token, after shutdown or
// a requested disconnect, or while a loop runs. The new loop number identifies the loop in all its
// later steps.
void Client::Impl::scheduleReconnect() {
    uint64_t loop = 0;
    {
        std::unique_lock lock(mu);
        if (shutDown || token.empty() || intentionalDisconnect || reconnecting) return;
        reconnecting = true;
        loop = ++reconnectLoop;
    }
    net::post(reconnector->strand, [weak = weak_from_this(), loop] {
        if (auto self = weak.lock()) self->reconnectStep(loop);
    });
}

// One attempt of a loop: wait the backoff for the next attempt number, recheck state, then dial; a
// failed dial posts the next step, a successful one ends the loop.
void Client::Impl::reconnectStep(uint64_t loop) {
    int64_t n = 0;
    {
        std::unique_lock lock(mu);
        if (reconnectLoop != loop) return;
        if (intentionalDisconnect || connected) {
            reconnecting = false;
            return;
        }
        // Attempts count from 0 and are reset by a successful connection in onDialed, so delays
        // keep growing until one succeeds.
        n = reconnectAttempts++;
    }
    auto delay = ReconnectDelay(n, options.reconnectBaseDelay, options.reconnectMaxDelay);
    logger::Info("WebSocket重连中", Json{{"attempt", n + 1}, {"interval", util::FormatDuration(delay)}});
    reconnector->timer.expires_after(delay);
    reconnector->timer.async_wait(
        net::bind_executor(reconnector->strand, [weak = weak_from_this(), loop](beast::error_code) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::unique_lock lock(self->mu);
                if (self->reconnectLoop != loop) return;
                if (self->intentionalDisconnect || self->connected) {
                    self->reconnecting = false;
                    return;
                }
            }
            self->startDial([weak, loop](util::Status st) {
                auto self = weak.lock();
                if (!self) return;
                if (st.ok()) return self->endReconnectLoop(loop);
                net::post(self->reconnector->strand, [weak, loop] {
                    if (auto self = weak.lock()) self->reconnectStep(loop);
                });
            });
        }));
}

// Clears the flag only if no newer loop started meanwhile.
void Client::Impl::endReconnectLoop(uint64_t loop) {
    std::unique_lock lock(mu);
    if (reconnectLoop == loop) reconnecting = false;
}

// Clearing the token blocks new reconnects, bumping generation rejects a dial in flight and
// bumping reconnectLoop ends a running loop. The sessions are closed outside the lock, then device
// state and user data are cleared on the dispatcher, waiting at most disconnectWait.
void Client::Impl::disconnect() {
    std::shared_ptr<Session> s;
    std::shared_ptr<Session> d;
    {
        std::unique_lock lock(mu);
        intentionalDisconnect = true;
        connected = false;
        authenticated = false;
        token.clear();
        hasServerConfig = false;
        ++generation;
        ++reconnectLoop;
        reconnecting = false;
        s = std::move(session);
        d = std::move(dialing);
    }
    // The timer belongs to the reconnector's strand, so it is cancelled there.
    net::post(reconnector->strand, [r = reconnector] { r->timer.cancel(); });
    if (s) s->close();
    if (d) d->close();
    // On the dispatch thread, so a message being handled finishes before the clean-up and none
    // of the closed session is handled after it.
    bool done = runOnDispatcher(
        [self = shared_from_this()] {
            device::GetManager().Clear();
            std::function<void()> hook;
            {
                // A configuration applied while the logout was under way does not survive it.
                std::unique_lock lock(self->mu);
                self->hasServerConfig = false;
                hook = self->clearUserData;
            }
            if (hook) hook();
            self->tellStatus(false);
            logger::Success("WebSocket连接已断开，状态已清理");
        },
        options.disconnectWait);
    if (!done)
        logger::Warn("断开连接时等待消息处理超时",
                     Json{{"wait", util::FormatDuration(options.disconnectWait)}});
}

// Like disconnect, but final: shutDown makes each later dial fail, and the handlers and clear hook
// are dropped before the dispatcher is shut down. The token and device state are left as they are.
void Client::Impl::shutdown() {
    std::shared_ptr<Session> s;
    std::shared_ptr<Session> d;
    {
        std::unique_lock lock(mu);
        shutDown = true;
        intentionalDisconnect = true;
        connected = false;
        authenticated = false;
        ++generation;
        ++reconnectLoop;
        reconnecting = false;
        handlers = {};
        clearUserData = nullptr;
        s = std::move(session);
        d = std::move(dialing);
    }
    net::post(reconnector->strand, [r = reconnector] { r->timer.cancel(); });
    if (s) s->close();
    if (d) d->close();
    dispatcher.Shutdown();
}

// Exceptions from fn are logged, never passed on. On the dispatcher's own thread fn runs inline,
// and if Post refuses the task fn runs on the caller's thread. False means fn had not finished
// within bound; it may still run later.
bool Client::Impl::runOnDispatcher(const std::function<void()>& fn, std::chrono::milliseconds bound) {
    auto guarded = [fn] {
        try {
            fn();
        } catch (const std::exception& e) {
            logger::Error("后台任务异常", Json{{"error", e.what()}});
        } catch (...) {
            logger::Error("后台任务异常");
        }
    };
    if (dispatcher.RunsInThisThread()) {
        guarded();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!dispatcher.Post([guarded, done] {
            guarded();
            done->set_value();
        })) {
        guarded();
        return true;
    }
    return finished.wait_for(bound) == std::future_status::ready;
}

void Client::Impl::postStatus(bool up) {
    // tellStatus runs on the dispatcher, and only if the Impl still exists.
    dispatcher.Post([weak = weak_from_this(), up] {
        if (auto self = weak.lock()) self->tellStatus(up);
    });
}

void Client::Impl::tellStatus(bool up) {
    if (auto h = handler(&Handlers::onConnected)) h(up);
}

// Sends on the current session only while connected; otherwise queueOn gets null, logs and returns
// false.
bool Client::Impl::send(const Json& message) {
    std::shared_ptr<Session> s;
    {
        std::shared_lock lock(mu);
        s = connected ? session : nullptr;
    }
    return queueOn(s, message);
}

// Sends on a given session only if it is still the installed, connected one, so a replaced session
// cannot send through the Impl.
bool Client::Impl::sendOn(const std::shared_ptr<Session>& s, const Json& message) {
    {
        std::shared_lock lock(mu);
        if (session != s || !connected) {
            lock.unlock();
            return queueOn(nullptr, message);
        }
    }
    return queueOn(s, message);
}

// Answers on the session whose message is being handled; dispatching is set only around
// handleMessage, and outside that window sendOn drops the reply.
bool Client::Impl::reply(const Json& message) { return sendOn(dispatching, message); }

// Returns true only if the text was queued; a null session, a serialization error, a full queue or
// a closed session each give false with a log line.
bool Client::Impl::queueOn(const std::shared_ptr<Session>& s, const Json& message) {
    if (!s) {
        logger::Warn("WebSocket未连接，跳过发送");
        return false;
    }
    std::string text;
    try {
        text = util::Dump(message);
    } catch (const std::exception& e) {
        logger::Error("WebSocket消息序列化失败", Json{{"error", e.what()}});
        return false;
    }
    switch (s->enqueue(std::move(text))) {
        case Session::Queued::Ok:
            return true;
        case Session::Queued::Full:
            logger::Warn("WebSocket发送队列已满");
            return false;
        case Session::Queued::Closed:
            break;
    }
    logger::Warn("WebSocket未连接，跳过发送");
    return false;
}

// next must run once the message is handled or dropped so the session's read-ahead counts fall; a
// message that throws tears its session down instead of calling next.
void Client::Impl::dispatch(std::shared_ptr<Session> s, std::string bytes, std::function<void()> next) {
    bool posted = dispatcher.Post([weak = weak_from_this(), s, bytes = std::move(bytes), next]() {
        auto self = weak.lock();
        if (!self) return;
        // Messages of a session that is no longer current are dropped; the reader then
        // finds its session gone and stops.
        if (!self->isCurrent(*s)) return next();
        self->dispatching = s;
        try {
            self->handleMessage(bytes);
        } catch (const std::exception& e) {
            self->dispatching.reset();
            logger::Error("readPump panic恢复", Json{{"panic", e.what()}});
            self->teardown(s);
            return;
        } catch (...) {
            self->dispatching.reset();
            logger::Error("readPump panic恢复", Json{{"panic", "unknown"}});
            self->teardown(s);
            return;
        }
        self->dispatching.reset();
        next();
    });
    // If the dispatcher refuses the task, the session is closed, which fails its pending read and
    // ends its read chain.
    if (!posted) s->close();
}

void Client::Impl::closeSession(const std::shared_ptr<Session>& s) {
    if (s) s->close();
}

// Meaningful only during handleMessage, when dispatching names the session that delivered the
// message.
void Client::Impl::renewSignOfLife() {
    if (dispatching) dispatching->renew();
}

Client::Client(net::io_context& ioc, std::string host, uint16_t port, ClientOptions options)
    : impl_(std::make_shared<Impl>(ioc, "ws://" + host + ":" + std::to_string(port), options)) {}

// Destruction shuts the Impl down; lambdas holding weak pointers then find it gone or stopped.
Client::~Client() { impl_->shutdown(); }

std::string Client::Url() const {
    std::shared_lock lock(impl_->mu);
    return impl_->url;
}

util::Status Client::Connect(const std::string& url, const std::string& token) {
    return impl_->connect(url, token);
}

// Connects to the last stored URL with a new token.
util::Status Client::Connect(const std::string& token) { return impl_->connect(Url(), token); }

void Client::Disconnect() { impl_->disconnect(); }

void Client::Shutdown() { impl_->shutdown(); }

bool Client::IsConnected() const {
    std::shared_lock lock(impl_->mu);
    return impl_->connected && impl_->session;
}

bool Client::Send(const Json& message) { return impl_->send(message); }

// Only versionCode goes to the backend; version is used only in the log line.
bool Client::SendCheckVersion(const std::string& version, int64_t versionCode) {
    bool queued = impl_->send(Json{{"type", "check_update"}, {"data", {{"versionCode", versionCode}}}});
    logger::Info("发送版本检查请求", Json{{"version", version}, {"versionCode", versionCode}});
    return queued;
}

void Client::SetCallbacks(StateUpdateHandler onStateUpdate, DevicesUpdateHandler onDevicesUpdate,
                          ConfigUpdateHandler onConfigUpdate, ConnectionHandler onConnected,
                          AcSettingsSavedHandler onAcSettingsSaved) {
    // Replaced under mu; shutdown clears them all again.
    std::unique_lock lock(impl_->mu);
    auto& h = impl_->handlers;
    h.onStateUpdate = std::move(onStateUpdate);
    h.onDevicesUpdate = std::move(onDevicesUpdate);
    h.onConfigUpdate = std::move(onConfigUpdate);
    h.onConnected = std::move(onConnected);
    h.onAcSettingsSaved = std::move(onAcSettingsSaved);
}

void Client::SetLightSettingsCallback(LightSettingsHandler handler) {
    std::unique_lock lock(impl_->mu);
    impl_->handlers.onLightSettingsUpdate = std::move(handler);
}

void Client::SetLightRoomsCallback(LightRoomsHandler handler) {
    std::unique_lock lock(impl_->mu);
    impl_->handlers.onLightRoomsUpdate = std::move(handler);
}

void Client::SetKickedCallback(KickedHandler handler) {
    std::unique_lock lock(impl_->mu);
    impl_->handlers.onKicked = std::move(handler);
}

void Client::SetVersionPushCallback(VersionPushHandler handler) {
    std::unique_lock lock(impl_->mu);
    impl_->handlers.onVersionPush = std::move(handler);
}

void Client::SetClearUserDataHook(std::function<void()> hook) {
    std::unique_lock lock(impl_->mu);
    impl_->clearUserData = std::move(hook);
}

void Client::SetClientNotifier(std::shared_ptr<ClientNotifier> notifier) {
    std::unique_lock lock(impl_->mu);
    impl_->clientNotifier = std::move(notifier);
}

namespace {

// Process-wide client slot; GetClient returns a copy of the pointer, so a caller keeps its client
// alive even if SetClient replaces it.
std::mutex g_clientMu;
std::shared_ptr<Client> g_client;

}  // namespace

std::shared_ptr<Client> GetClient() {
    std::lock_guard lock(g_clientMu);
    return g_client;
}

void SetClient(std::shared_ptr<Client> client) {
    std::lock_guard lock(g_clientMu);
    g_client = std::move(client);
}

}  // namespace velquon::websocket
