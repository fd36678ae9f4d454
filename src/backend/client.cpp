/*
 * Keeps one WebSocket session to the backend and reconnects after losses with doubling delays.
 * connect stores the URL and token and waits for startDial. Only one dial runs at a time, and
 * later callers join its waiters. onDialed installs the new session, or closes it if a disconnect,
 * shutdown or newer dial came meanwhile. The shared state sits under mu: generation voids stale
 * dials, and reconnectLoop voids stale reconnect loops. Incoming messages are handled one at a
 * time on the dispatcher thread. disconnect and shutdown both cancel the timer and close sessions;
 * shutdown also drops the handlers and stops the dispatcher.
 */
#include "backend/client.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "backend/client_impl.h"
#include "backend/session.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/memory_trim.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace velquon::backend {

namespace net = boost::asio;
using Json = util::Json;

namespace {

// Once a message this large has been handled, the heap's freed memory is given back to the system:
// it would otherwise keep what the message's many small values took.
constexpr std::size_t kLargeMessage = std::size_t{1} << 20;

}  // namespace

// Doubles base per attempt, up to five doublings, then clamps to max. With base 1s this gives 1,
// 2, 4, 8, 16, 32s, then 32s on every later attempt. Negative attempts count as 0, and
// SaturatingMul keeps a large base from overflowing.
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
    // A query with no path gets a leading slash. target is never empty here: it is either "/" or
    // starts at the found delimiter.
    if (a.target.front() == '?') a.target.insert(a.target.begin(), '/');
    std::string_view portText;
    // A bracketed IPv6 literal; anything after the closing bracket must be a colon followed by the
    // port.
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
        // Splits at the last colon. A host that still contains a colon, as an unbracketed IPv6
        // address would, is rejected.
        std::size_t colon = authority.rfind(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
        if (a.host.find(':') != std::string::npos) return std::nullopt;
    }
    if (a.host.empty()) return std::nullopt;
    a.port = "80";
    if (!portText.empty()) {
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

// The timer lives on a strand so that arming and cancelling it never run at the same time. The
// Reconnector is held by shared pointer so that posted tasks can keep it alive.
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

bool Client::Impl::isCurrent(const Session& s) const {
    util::ReaderLock lock(mu);
    // A session counts as current only while it is installed and marked connected; a session still
    // dialling is not current.
    return session.get() == &s && connected;
}

util::Status Client::Impl::connect(const std::string& newUrl, const std::string& newToken) {
    {
        util::WriterLock lock(mu);
        url = newUrl;
        token = newToken;
        // Clearing the deliberate-disconnect flag lets a connect made after Disconnect dial again.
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
    // A failure starts a reconnect loop; scheduleReconnect does nothing when the token is empty.
    if (!st.ok()) scheduleReconnect();
    return st;
}

void Client::Impl::startDial(DialDone done) {
    std::shared_ptr<Session> s;
    std::string dialUrl;
    {
        util::WriterLock lock(mu);
        // The checks run in this order: after shutdown the dial fails; when already connected or
        // deliberately disconnected it succeeds without dialling; during a dial the caller joins
        // that dial's waiters.
        if (shutDown) {
            lock.Unlock();
            done(util::Error::Failed(kCanceled));
            return;
        }
        if (connected || intentionalDisconnect) {
            lock.Unlock();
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
            lock.Unlock();
            logger::Info("连接WebSocket后端", Json{{"wsUrl", dialUrl}});
            logger::Error("WebSocket连接失败", Json{{"error", "malformed ws url"}});
            done(util::Error::Failed("malformed ws url: " + dialUrl));
            return;
        }
        // The incremented generation stamps the session, and onDialed rejects it if the generation
        // has moved on since.
        s = std::make_shared<Session>(weak_from_this(), ++generation, std::move(*address), options, ioc);
        s->waiters.push_back(std::move(done));
        dialing = s;
    }
    logger::Info("连接WebSocket后端", Json{{"wsUrl", dialUrl}});
    // The callback holds only a weak pointer, so a dial that finishes after Impl is gone just
    // closes its session.
    s->dial([weak = weak_from_this(), s](std::string error) {
        if (auto self = weak.lock()) {
            self->onDialed(s, error);
        } else {
            s->close();
        }
    });
}

void Client::Impl::onDialed(const std::shared_ptr<Session>& s, const std::string& dialError) {
    std::string error = dialError;
    std::vector<DialDone> waiters;
    {
        util::WriterLock lock(mu);
        // dialing is cleared only if it still points to this session; disconnect may already have
        // taken it.
        if (dialing == s) dialing.reset();
        // Waiters are moved out under the lock and called after it is released, since they may
        // call back into Impl.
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
                // Bumping the loop number makes any pending timer or step of an older loop return
                // without acting.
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
    if (!posted) s->close();
    for (auto& w : waiters) w(util::Status::Ok());
}

void Client::Impl::sendAuth(const std::shared_ptr<Session>& s) {
    std::string t;
    {
        util::ReaderLock lock(mu);
        // Only the current, connected session gets the token, which is read under the lock.
        if (session != s || !connected) return;
        t = token;
    }
    sendOn(s, Json{{"type", "auth"}, {"token", t}});
    logger::Info("发送WebSocket认证消息");
}

bool Client::Impl::keepReading(const std::shared_ptr<Session>& s) {
    util::ReaderLock lock(mu);
    // The reader keeps going only while its session is installed and no deliberate disconnect has
    // happened.
    return session == s && !intentionalDisconnect;
}

void Client::Impl::readFailed(const std::shared_ptr<Session>& s, const std::string& error) {
    bool report = false;
    {
        util::ReaderLock lock(mu);
        // Read errors are logged only for the live connection, so reads that fail after a
        // disconnect stay quiet.
        report = session == s && connected && !intentionalDisconnect;
    }
    if (report) logger::Error("WebSocket读取错误", Json{{"error", error}});
    teardown(s);
}

void Client::Impl::teardown(const std::shared_ptr<Session>& s) {
    bool wasIntentional = false;
    bool wasConnected = false;
    {
        util::WriterLock lock(mu);
        if (session != s) {
            // A task that outlived its connection: it only ends its own session.
            lock.Unlock();
            // The stale session is closed without touching the shared state or starting a
            // reconnect.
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
    // After a deliberate disconnect there is no status change and no reconnect.
    if (wasIntentional) {
        logger::Info("WebSocket主动断开，不进行重连");
        return;
    }
    // Only the loss of a connection that was up reports down and starts reconnecting.
    if (wasConnected) {
        logger::Warn("WebSocket连接断开");
        postStatus(false);
        scheduleReconnect();
    }
}

void Client::Impl::scheduleReconnect() {
    uint64_t loop = 0;
    {
        util::WriterLock lock(mu);
        // With no token there is no reconnect. The reconnecting flag keeps this to one loop at a
        // time.
        if (shutDown || token.empty() || intentionalDisconnect || reconnecting) return;
        reconnecting = true;
        loop = ++reconnectLoop;
    }
    net::post(reconnector->strand, [weak = weak_from_this(), loop] {
        if (auto self = weak.lock()) self->reconnectStep(loop);
    });
}

void Client::Impl::reconnectStep(uint64_t loop) {
    int64_t n = 0;
    {
        util::WriterLock lock(mu);
        if (reconnectLoop != loop) return;
        if (intentionalDisconnect || connected) {
            reconnecting = false;
            return;
        }
        // Attempts count up across the loop and reset only when onDialed connects. n is 0-based,
        // so the log shows n+1.
        n = reconnectAttempts++;
    }
    auto delay = ReconnectDelay(n, options.reconnectBaseDelay, options.reconnectMaxDelay);
    logger::Info("WebSocket重连中", Json{{"attempt", n + 1}, {"interval", util::FormatDuration(delay)}});
    reconnector->timer.expires_after(delay);
    // The error code is ignored. A cancelled wait still runs this handler, which then stops
    // because disconnect or shutdown changed the loop number first.
    reconnector->timer.async_wait(
        net::bind_executor(reconnector->strand, [weak = weak_from_this(), loop](boost::system::error_code) {
            auto self = weak.lock();
            if (!self) return;
            {
                util::WriterLock lock(self->mu);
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
                // A failed dial posts the next step of the same loop, so the next delay doubles.
                net::post(self->reconnector->strand, [weak, loop] {
                    if (auto self = weak.lock()) self->reconnectStep(loop);
                });
            });
        }));
}

void Client::Impl::endReconnectLoop(uint64_t loop) {
    util::WriterLock lock(mu);
    // An older loop's success leaves the flag alone, because a newer loop owns it.
    if (reconnectLoop == loop) reconnecting = false;
}

void Client::Impl::disconnect() {
    std::shared_ptr<Session> s;
    std::shared_ptr<Session> d;
    {
        util::WriterLock lock(mu);
        // Clearing the token stops future reconnects. Bumping generation and reconnectLoop voids
        // any dial in flight and any reconnect loop.
        intentionalDisconnect = true;
        connected = false;
        authenticated = false;
        token.clear();
        ++generation;
        ++reconnectLoop;
        reconnecting = false;
        s = std::move(session);
        d = std::move(dialing);
    }
    // The timer is only touched on its strand.
    net::post(reconnector->strand, [r = reconnector] { r->timer.cancel(); });
    if (s) s->close();
    if (d) d->close();
    // On the dispatch thread, so a message being handled finishes before the clean-up and none
    // of the closed session is handled after it.
    bool done = runOnDispatcher(
        [self = shared_from_this()] {
            // Clean-up order: the push handler first, then the user-data hook (copied under the
            // lock and called outside it), then the down status.
            if (auto* h = self->pushes()) h->handleDisconnect();
            std::function<void()> hook;
            {
                util::ReaderLock lock(self->mu);
                hook = self->clearUserData;
            }
            if (hook) hook();
            self->tellStatus(false);
            logger::Success("WebSocket连接已断开，状态已清理");
        },
        options.disconnectWait);
    // On timeout the clean-up still runs later on the dispatcher; only the wait gives up.
    if (!done)
        logger::Warn("断开连接时等待消息处理超时",
                     Json{{"wait", util::FormatDuration(options.disconnectWait)}});
}

void Client::Impl::shutdown() {
    std::shared_ptr<Session> s;
    std::shared_ptr<Session> d;
    {
        util::WriterLock lock(mu);
        // Unlike disconnect, this keeps the token but drops every handler and hook and stops the
        // dispatcher, so no clean-up callbacks run.
        shutDown = true;
        intentionalDisconnect = true;
        connected = false;
        authenticated = false;
        ++generation;
        ++reconnectLoop;
        reconnecting = false;
        handlers = {};
        pushHandler = nullptr;
        clearUserData = nullptr;
        s = std::move(session);
        d = std::move(dialing);
    }
    net::post(reconnector->strand, [r = reconnector] { r->timer.cancel(); });
    if (s) s->close();
    if (d) d->close();
    dispatcher.Shutdown();
}

// Runs inline on the dispatcher thread, so a disconnect made from a handler does not wait on
// itself. If the dispatcher refuses the task, it runs on the calling thread. Returns false only
// when bound passes first.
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
    dispatcher.Post([weak = weak_from_this(), up] {
        if (auto self = weak.lock()) self->tellStatus(up);
    });
}

void Client::Impl::tellStatus(bool up) {
    if (auto h = handler(&Handlers::onConnected)) h(up);
}

bool Client::Impl::send(const Json& message) {
    std::shared_ptr<Session> s;
    {
        util::ReaderLock lock(mu);
        // Without a connected session, queueOn logs and returns false.
        s = connected ? session : nullptr;
    }
    return queueOn(s, message);
}

bool Client::Impl::sendOn(const std::shared_ptr<Session>& s, const Json& message) {
    {
        util::ReaderLock lock(mu);
        // A message for a session that is no longer current is dropped rather than sent on a newer
        // connection.
        if (session != s || !connected) {
            lock.Unlock();
            return queueOn(nullptr, message);
        }
    }
    return queueOn(s, message);
}

// Targets the session whose message is being handled, with the same current-session check as
// sendOn.
bool Client::Impl::reply(const Json& message) { return sendOn(dispatching, message); }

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
    // Full means the session's queue is at its limit; Closed falls through to the not-connected
    // warning.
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

// Each message is posted to the dispatcher, and next is called only after it is handled, so the
// session reads its next message only then and messages are handled in order.
void Client::Impl::dispatch(std::shared_ptr<Session> s, std::string bytes, std::function<void()> next) {
    bool posted = dispatcher.Post([weak = weak_from_this(), s, bytes = std::move(bytes), next]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // Messages of a session that is no longer current are dropped; the reader then
        // finds its session gone and stops.
        if (!self->isCurrent(*s)) return next();
        self->dispatching = s;
        try {
            self->handleMessage(bytes);
            // At 1 MiB or more, the buffer is freed first so that the trim can return its memory
            // as well.
            if (bytes.size() >= kLargeMessage) {
                std::string().swap(bytes);
                util::TrimFreedMemorySoon();
            }
        } catch (const std::exception& e) {
            self->dispatching.reset();
            logger::Error("readPump panic恢复", Json{{"panic", e.what()}});
            // A handler that throws ends its session. next is not called, so reading stops.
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
    if (!posted) s->close();
}

void Client::Impl::closeSession(const std::shared_ptr<Session>& s) {
    if (s) s->close();
}

void Client::Impl::renewSignOfLife() {
    // Renews only while a message is being dispatched; otherwise there is no session to renew.
    if (dispatching) dispatching->renew();
}

Client::Client(net::io_context& ioc, std::string host, uint16_t port, ClientOptions options)
    : impl_(std::make_shared<Impl>(ioc, "ws://" + host + ":" + std::to_string(port), options)) {}

Client::~Client() { impl_->shutdown(); }

std::string Client::Url() const {
    util::ReaderLock lock(impl_->mu);
    return impl_->url;
}

util::Status Client::Connect(const std::string& url, const std::string& token) {
    return impl_->connect(url, token);
}

util::Status Client::Connect(const std::string& token) { return impl_->connect(Url(), token); }

void Client::Disconnect() { impl_->disconnect(); }

void Client::Shutdown() { impl_->shutdown(); }

bool Client::IsConnected() const {
    util::ReaderLock lock(impl_->mu);
    // Both the flag and an installed session are required.
    return impl_->connected && impl_->session;
}

bool Client::Send(const Json& message) {
    const bool taken = impl_->send(message);
    // A reversal the dispatcher sends is not held: the unit's answer would only queue behind it.
    if (taken && impl_->options.holdAfterCommand.count() > 0 && !impl_->dispatcher.RunsInThisThread()) {
        const std::string type = util::GetString(message, "type").value_or("");
        if (type == "control" || type == "light_control") {
            std::this_thread::sleep_for(impl_->options.holdAfterCommand);
        }
    }
    return taken;
}

bool Client::SendCheckVersion(const std::string& version, int64_t versionCode) {
    // The request is logged whether or not it was queued; the return value tells which.
    bool queued = impl_->send(Json{{"type", "check_update"}, {"data", {{"versionCode", versionCode}}}});
    logger::Info("发送版本检查请求", Json{{"version", version}, {"versionCode", versionCode}});
    return queued;
}

void Client::SetConnectionCallback(ConnectionHandler onConnected) {
    util::WriterLock lock(impl_->mu);
    impl_->handlers.onConnected = std::move(onConnected);
}

void Client::SetPushHandler(PushHandler* handler) {
    util::WriterLock lock(impl_->mu);
    impl_->pushHandler = handler;
}

void Client::SetClearUserDataHook(std::function<void()> hook) {
    util::WriterLock lock(impl_->mu);
    impl_->clearUserData = std::move(hook);
}

}  // namespace velquon::backend
