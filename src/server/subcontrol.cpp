/*
 * Runs the WebSocket endpoint for sub-control terminals. The listener admits a connection only
 * while the service is enabled and the address passes the allow-list. Handler moves each session's
 * open, message and read-end events onto one strand, where Impl keeps the map of terminals and
 * hands message text to SubControlRequests. Replies and pushes go back through each terminal's
 * session. Public methods called from other threads either post to the strand or, when they return
 * a value, wait through CallOnStrand. The constructor wires requests, handler, listener and the
 * background runner before Start, and Shutdown ends the background pool.
 */
#include "server/subcontrol.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <set>

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "server/subcontrol_requests.h"
#include "server/subcontrol_state.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/net_address.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "ws/listener.h"
#include "ws/session.h"
#include "ws/strand_call.h"

namespace velquon::server {

namespace asio = boost::asio;

namespace {

// Runs fn and logs any exception under the label instead of letting it propagate. Posted tasks run
// inside the io_context, so an exception escaping a task would leave io_context::run.
template <typename F>
void guarded(const char* where, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logger::Error("副中控服务异常", util::Json{{"where", where}, {"error", e.what()}});
    } catch (...) {
        logger::Error("副中控服务异常", util::Json{{"where", where}});
    }
}

}  // namespace

// The sessions: admission, the registry of terminals and their connections' lifetime, and the
// pushes to them. The requests handle what the terminals send.
struct SubControlServer::Impl : SubControlSessions, std::enable_shared_from_this<SubControlServer::Impl> {
    // Forwards the sessions' events to the server without keeping it alive.
    struct Handler : ws::WsHandler {
        // Once Impl is gone, admission answers 503, an opened or messaging session is closed, and
        // a read end is ignored.
        std::weak_ptr<Impl> server;
        ws::WsAdmission Admit(const std::string& remote) override {
            auto s = server.lock();
            return s ? s->admit(remote) : ws::WsAdmission::Refuse(503, "Service Unavailable");
        }
        void OnUpgradeFailed(const std::string& error) override {
            logger::Error("WebSocket升级失败", util::Json{{"error", error}});
        }
        void OnOpen(const std::shared_ptr<ws::WsSession>& session) override {
            if (auto s = server.lock()) {
                // Registration is posted to the strand like every later event, so it runs before
                // any message task posted afterwards for the same session.
                s->post("register", [s, session] { s->registerClient(session); });
            } else {
                session->Close();
            }
        }
        void OnMessage(const std::shared_ptr<ws::WsSession>& session, std::string text) override {
            auto s = server.lock();
            if (!s) return session->Close();
            // Reading resumes only after the message is handled, so each terminal's messages are
            // handled one at a time, in order. If handling throws, more stays true and reading
            // resumes. A false answer leaves the read loop paused.
            s->post("message", [s, session, text = std::move(text)] {
                bool more = true;
                guarded("message", [&] { more = s->handleMessage(session.get(), text); });
                if (more) session->ResumeReading();
            });
        }
        void OnReadEnd(const std::shared_ptr<ws::WsSession>& session, const ws::WsReadEnd& end) override {
            // The read end is the only path that removes a terminal's entry.
            if (auto s = server.lock())
                s->post("unregister", [s, session, end] { s->onReadEnd(session, end); });
        }
    };

    asio::io_context& io;
    config::Store& config_;
    config::LightModel& light_;
    // Every task that touches terminals runs on this strand.
    ws::IoStrand strand;
    std::shared_ptr<Handler> handler;
    std::unique_ptr<ws::WsListener> listener;

    // Read from any thread by admission, registration and every push; written only by SetEnabled.
    std::atomic<bool> enabled{false};

    mutable util::SharedMutex allowedMu;
    // Entries are stored as given and normalised only when compared. Readers hold the shared lock
    // and SetAllowedIPs and the other setters take the writer lock.
    std::set<std::string> allowed GUARDED_BY(allowedMu);

    // The hook of the sessions; copied out before it is called.
    mutable util::Mutex seamMu;
    ClientHook onDisconnect GUARDED_BY(seamMu);

    // Set once before anything runs.
    std::shared_ptr<SubControlRequests> requests;

    // Strand only: every open connection until its read loop has ended.
    std::map<ws::WsSession*, Terminal> terminals;
    // Its size, for callers off the strand: a PC's online and offline notices are not even posted
    // while no terminal is connected (every PC of a cafe registers at opening time).
    std::atomic<std::size_t> terminalCount{0};

    Impl(asio::io_context& io, config::Store& config, config::LightModel& light)
        : io(io), config_(config), light_(light), strand(asio::make_strand(io)) {}

    template <typename F>
    void post(const char* where, F fn) {
        // Each task is wrapped in guarded, so a throwing push or registration is logged with its
        // label and the strand goes on.
        asio::post(strand, [where, fn = std::move(fn)]() mutable { guarded(where, fn); });
    }

    template <typename T>
    T seam(T Impl::*member) const EXCLUDES(seamMu) {
        // The member is copied under the lock and the copy is returned, so the caller invokes the
        // hook with seamMu released.
        util::MutexLock lock(seamMu);
        return this->*member;
    }

    // Connections.

    ws::WsAdmission admit(const std::string& remote) EXCLUDES(allowedMu) {
        // The switch is checked before the list, so a disabled service refuses every address,
        // listed or not.
        if (!enabled.load()) return ws::WsAdmission::Refuse(403, "Sub-control service disabled");
        if (!isIPAllowed(remote)) return ws::WsAdmission::Refuse(403, "IP not allowed");
        return ws::WsAdmission::Admit();
    }

    bool isIPAllowed(const std::string& ip) const EXCLUDES(allowedMu) {
        util::ReaderLock lock(allowedMu);
        if (allowed.empty()) return true;
        for (const auto& a : allowed) {
            if (util::NormalizeAddress(a) == ip) return true;
        }
        return false;
    }

    void registerClient(const std::shared_ptr<ws::WsSession>& session) {
        Terminal t;
        t.session = session;
        t.ip = session->RemoteAddress();
        t.connectedAt = util::UnixSeconds(util::WallNow());
        // The terminal is still recorded even when refused here, so its read end finds it and
        // removes it. With inSet false, disconnectAll, forLoggedIn and the connection count all
        // skip it.
        if (!enabled.load()) {
            // Switched off while the upgrade was under way.
            t.inSet = false;
            session->Close();
        }
        // The key is the raw session pointer. The entry holds the shared_ptr, so the session lives
        // at least as long as its entry.
        terminals[session.get()] = t;
        // The atomic count is stored after every insert and erase, so callers off the strand see
        // the map's size.
        terminalCount.store(terminals.size());
        logger::Info("副中控客户端连接", util::Json{{"ip", t.ip}});
    }

    void onReadEnd(const std::shared_ptr<ws::WsSession>& session, const ws::WsReadEnd& end) {
        // 1001 (going away) and 1006 (abnormal closure) are the standard WebSocket codes of an
        // ordinary departure, so only other close codes are logged as a read error.
        if (end.closeFrame && end.closeCode != 1001 && end.closeCode != 1006) {
            logger::Warn("副中控读取错误", util::Json{{"error", end.error}});
        }
        unregisterClient(session.get());
    }

    void unregisterClient(ws::WsSession* key) EXCLUDES(seamMu) {
        // The entry is moved out and erased before the session is closed and before the hook runs,
        // so nothing run from here can find the terminal in the map.
        auto it = terminals.find(key);
        if (it == terminals.end()) return;
        Terminal t = std::move(it->second);
        terminals.erase(it);
        terminalCount.store(terminals.size());
        // CloseAfterQueued lets frames already queued go out first. A terminal whose inSet was
        // cleared was already closed by disconnectAll or by registration.
        if (t.inSet) t.session->CloseAfterQueued();
        logger::Info("副中控客户端断开",
                     util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}});
        // Only a terminal that logged in reports a disconnect, matching the connect hook, which
        // requests calls only on a successful login.
        if (t.authenticated) {
            if (auto hook = seam(&Impl::onDisconnect)) hook(t.info());
        }
    }

    void disconnectAll() {
        // Entries are only closed here, not erased; each one is removed when its read loop ends.
        // Clearing inSet makes a repeated call skip terminals already closed.
        for (auto& [key, t] : terminals) {
            if (!t.inSet) continue;
            t.inSet = false;
            t.session->Close();
        }
    }

    template <typename F>
    void forLoggedIn(F&& fn) {
        for (auto& [key, t] : terminals) {
            // A terminal that has not logged in, is being kicked, or was refused a login gets no
            // replies or pushes through this loop.
            if (t.inSet && t.authenticated && !t.closing) fn(t);
        }
    }

    // Messages.

    // Answers whether the connection's next message is to be read.
    bool handleMessage(ws::WsSession* key, const std::string& text) {
        auto it = terminals.find(key);
        // A session with no entry is read on. A terminal already closing stops reading. Otherwise
        // reading continues unless dispatch marked the terminal closing, as a refused login does.
        if (it == terminals.end()) return true;
        if (it->second.closing) return false;
        Terminal& t = it->second;
        requests->dispatchMessage(t, text);
        return !t.closing;
    }

    void DeliverReply(const std::shared_ptr<ws::WsSession>& session, Message reply) override {
        // Called from the log reader's callback, off the strand. The reply is sent only if the
        // terminal is still registered with this very session, and sendToClient also skips a
        // terminal that is closing.
        auto self = shared_from_this();
        post("logs", [self, session, reply] {
            auto it = self->terminals.find(session.get());
            if (it != self->terminals.end() && it->second.session == session) sendToClient(it->second, reply);
        });
    }

    // Pushes.

    void PushWeather(const WeatherInfo& w) override {
        // Called from the background weather task, so the conversion to JSON and the push are
        // moved onto the strand.
        auto self = shared_from_this();
        post("weather", [self, w] { self->pushWeather(util::Json(ToJson(w))); });
    }

    void broadcastFullState() {
        if (!enabled.load()) return;
        std::optional<FullStateInput> in;
        int served = 0;
        // The full state is gathered lazily, at most once per broadcast, and only when a logged-in
        // terminal exists. sendFullState then filters it by each terminal's own permissions.
        forLoggedIn([&](Terminal& t) {
            if (!in) in = requests->gatherFullState();
            SubControlRequests::sendFullState(t, *in);
            served++;
        });
        if (served > 0) logger::Info("已广播状态更新到副中控客户端", util::Json{{"clientCount", served}});
    }

    void pushWeather(const util::Json& weather) {
        if (!enabled.load()) return;
        // Encoded once, the same shared string is queued for every terminal. sendToClient closes a
        // terminal whose queue overflows; it does not drop the frame.
        Message m = encode(util::Json{{"type", "weather_update"}, {"weather", weather}});
        int served = 0;
        forLoggedIn([&](Terminal& t) {
            sendToClient(t, m);
            served++;
        });
        if (served > 0) logger::Info("已广播天气更新到副中控客户端", util::Json{{"clientCount", served}});
    }

    // Pushes filtered per terminal by a room of each kind (either may be empty).
    template <typename Pred>
    void pushTo(const util::Json& message, Pred permitted) {
        if (!enabled.load()) return;
        // One encoded message and one GroupSource serve the whole loop. A terminal without
        // permissions gets every message. push drops the frame for a full queue instead of closing
        // the connection.
        Message m = encode(message);
        GroupSource groups;
        forLoggedIn([&](Terminal& t) {
            if (t.permissions && !permitted(t, groups)) return;
            push(t, m);
        });
    }
};

struct SubControlServer::Background {
    // The requests' background tasks (the weather getter) run on this pool, outside the strand.
    util::ThreadPool pool{1, "subcontrol-weather"};
};

SubControlServer::SubControlServer(asio::io_context& io, device::Manager& devices, config::Store& config,
                                   config::LightModel& light, uint16_t port, SubControlOptions options)
    : impl_(std::make_shared<Impl>(io, config, light)), background_(std::make_unique<Background>()) {
    // requests gets Impl as a weak SubControlSessions, so its background callbacks stop once Impl
    // is gone.
    impl_->requests = std::make_shared<SubControlRequests>(devices, config, light, options, impl_);
    impl_->handler = std::make_shared<Impl::Handler>();
    impl_->handler->server = impl_;
    impl_->listener = std::make_unique<ws::WsListener>(io, port, "/ws", options, impl_->handler);
    // The runner captures the pool by raw pointer. Shutdown therefore clears the runner before it
    // shuts the pool down.
    util::ThreadPool* pool = &background_->pool;
    impl_->requests->SetBackground(
        [pool](std::function<void()> task) { return pool->Post(std::move(task)); });
}

// Shutdown runs here as well, whether or not it was called before.
SubControlServer::~SubControlServer() { Shutdown(); }

void SubControlServer::Shutdown() {
    Stop();
    // Cleared first, so refreshWeather finds no runner and posts nothing into a pool that is
    // shutting down.
    impl_->requests->SetBackground(nullptr);
    background_->pool.Shutdown();
}

void SubControlServer::SetWSClient(LinkStatus isConnected) {
    impl_->requests->SetWSClient(std::move(isConnected));
}

void SubControlServer::SetCallbacks(ClientHook onConnect, ClientHook onDisconnect) {
    // onConnect lives in requests, which calls it at login. onDisconnect stays here under seamMu
    // because unregisterClient calls it.
    impl_->requests->SetOnConnect(std::move(onConnect));
    util::MutexLock lock(impl_->seamMu);
    impl_->onDisconnect = std::move(onDisconnect);
}

void SubControlServer::SetControlRequestHandler(ControlRequestHandler handler) {
    impl_->requests->SetControlRequestHandler(std::move(handler));
}

void SubControlServer::SetControlRoomRequestHandler(ControlRoomRequestHandler handler) {
    impl_->requests->SetControlRoomRequestHandler(std::move(handler));
}

void SubControlServer::SetWeatherGetter(WeatherGetter getter) {
    impl_->requests->SetWeatherGetter(std::move(getter));
}

void SubControlServer::SetClientSource(ClientSource source) {
    impl_->requests->SetClientSource(std::move(source));
}

void SubControlServer::SetScannerSource(ScannerSource source) {
    impl_->requests->SetScannerSource(std::move(source));
}

util::Status SubControlServer::Start() {
    // The status is returned either way. A failure is also logged, and the port is logged only on
    // success.
    util::Status s = impl_->listener->Start();
    if (!s) {
        logger::Error("副中控服务器错误", util::Json{{"error", s.message()}});
        return s;
    }
    logger::Info("副中控WebSocket服务器启动", util::Json{{"port", impl_->listener->Port()}});
    return s;
}

void SubControlServer::Stop() {
    auto impl = impl_;
    // Disconnects on the strand and waits for it. When CallOnStrand gives no result, the
    // disconnect is posted instead and runs when the strand next runs. In that case the listener
    // may stop first.
    if (!ws::CallOnStrand(impl->io, impl->strand, [impl] {
            impl->disconnectAll();
            return true;
        })) {
        asio::post(impl->strand, [impl] { impl->disconnectAll(); });
    }
    impl_->listener->Stop();
}

std::shared_ptr<ws::WsHandler> SubControlServer::SessionHandler() const { return impl_->handler; }

uint16_t SubControlServer::Port() const { return impl_->listener->Port(); }

void SubControlServer::SetEnabled(bool on) {
    // The flag is stored before the disconnect is posted, so admissions and registrations from
    // then on see it off. Switching on leaves existing connections as they are.
    impl_->enabled.store(on);
    logger::Info(on ? "副中控服务已启用" : "副中控服务已禁用");
    if (!on) {
        auto impl = impl_;
        impl->post("disable", [impl] { impl->disconnectAll(); });
    }
}

bool SubControlServer::IsEnabled() const { return impl_->enabled.load(); }

void SubControlServer::SetAllowedIPs(const std::vector<std::string>& ips) {
    {
        util::WriterLock lock(impl_->allowedMu);
        // Duplicates collapse in the set, but the log counts the input: {"a","a"} logs 2 and
        // stores 1.
        impl_->allowed = std::set<std::string>(ips.begin(), ips.end());
    }
    logger::Info("副中控IP白名单已更新", util::Json{{"count", ips.size()}});
}

void SubControlServer::AddAllowedIP(const std::string& ip) {
    util::WriterLock lock(impl_->allowedMu);
    // Stored raw; admission normalises it when comparing.
    impl_->allowed.insert(ip);
}

void SubControlServer::RemoveAllowedIP(const std::string& ip) {
    util::WriterLock lock(impl_->allowedMu);
    // Erases only the exact string as it was stored, not other spellings that normalise to the
    // same address.
    impl_->allowed.erase(ip);
}

std::vector<std::string> SubControlServer::GetAllowedIPs() const {
    util::ReaderLock lock(impl_->allowedMu);
    // Returned in the set's lexicographic order, not in insertion order.
    return std::vector<std::string>(impl_->allowed.begin(), impl_->allowed.end());
}

std::vector<SubClientInfo> SubControlServer::GetConnectedClients() const {
    auto impl = impl_;
    // Waits on the strand. Only logged-in, non-closing terminals are listed, and the list is empty
    // when CallOnStrand gives no result.
    auto out = ws::CallOnStrand(impl->io, impl->strand, [impl] {
        std::vector<SubClientInfo> list;
        impl->forLoggedIn([&](Terminal& t) { list.push_back(t.info()); });
        return list;
    });
    return out ? std::move(*out) : std::vector<SubClientInfo>{};
}

std::size_t SubControlServer::GetConnectedCount() const {
    auto impl = impl_;
    auto out = ws::CallOnStrand(impl->io, impl->strand, [impl] {
        std::size_t n = 0;
        // Counts every terminal still in the set, including those not yet logged in and those
        // being kicked.
        for (const auto& [key, t] : impl->terminals) n += t.inSet ? 1 : 0;
        return n;
    });
    return out.value_or(0);
}

bool SubControlServer::KickClient(const std::string& ip) {
    auto impl = impl_;
    auto out = ws::CallOnStrand(impl->io, impl->strand, [impl, ip] {
        // Only the first match is closed. Setting closing stops its reading and its replies, and
        // its entry is removed at read end.
        for (auto& [key, t] : impl->terminals) {
            if (!t.inSet || t.closing || t.ip != ip) continue;
            t.closing = true;
            t.session->Close();
            logger::Info("副中控客户端被踢出", util::Json{{"name", t.name}, {"ip", t.ip}});
            return true;
        }
        return false;
    });
    return out.value_or(false);
}

void SubControlServer::KickClientByAccountIDWithReason(const std::string& accountId,
                                                       const std::string& reason) {
    auto impl = impl_;
    impl->post("kick", [impl, accountId, reason] {
        Message notice;
        // The notice is encoded once for all matching terminals. An empty reason leaves it null,
        // so each terminal is closed without a frame.
        if (!reason.empty()) notice = encode(util::Json{{"type", "kicked"}, {"reason", reason}});
        // Every non-closing terminal of the account is kicked, logged in or not.
        for (auto& [key, t] : impl->terminals) {
            if (!t.inSet || t.closing || t.accountID != accountId) continue;
            t.closing = true;
            if (notice) {
                t.session->SendLast(notice);
            } else {
                t.session->Close();
            }
            logger::Info(
                "副中控客户端被踢出",
                util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}, {"reason", reason}});
        }
    });
}

void SubControlServer::RefreshClientByAccountID(const std::string& accountId,
                                                const subcontrol::Permissions& permissions) {
    auto impl = impl_;
    impl->post("refresh", [impl, accountId, permissions] {
        std::optional<FullStateInput> in;
        // Only logged-in terminals of the account get the new permissions. The full state is
        // gathered once, on the first match, and filtered by each terminal's new permissions in
        // sendFullState.
        impl->forLoggedIn([&](Terminal& t) {
            if (t.accountID != accountId) return;
            t.permissions = permissions;
            if (!in) in = impl->requests->gatherFullState();
            SubControlRequests::sendFullState(t, *in);
            logger::Info("副中控客户端权限已更新",
                         util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}});
        });
    });
}

void SubControlServer::NotifyAccountUpdate(const std::string& accountId, const std::string& displayName) {
    auto impl = impl_;
    impl->post("account", [impl, accountId, displayName] {
        impl->forLoggedIn([&](Terminal& t) {
            if (t.accountID != accountId) return;
            // The new name is also what operatorOf puts into later control commands and their log
            // entries.
            t.name = displayName;
            sendToClient(t, util::Json{{"type", "account_updated"}, {"displayName", displayName}});
            logger::Info("副中控客户端账户信息已更新",
                         util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}});
        });
    });
}

void SubControlServer::BroadcastFullState() {
    auto impl = impl_;
    // Posted and not awaited; the enabled check happens on the strand, in broadcastFullState.
    impl->post("full_state", [impl] { impl->broadcastFullState(); });
}

void SubControlServer::BroadcastGroupsUpdate() { BroadcastFullState(); }

void SubControlServer::BroadcastStateUpdate(const util::Json& state) {
    // A terminal that connects after this check gets the states in its full state at login.
    if (impl_->terminalCount.load() == 0) return;
    // The room is looked up on the calling thread. A switch entity is looked up among the light
    // rooms and any other entity among the AC rooms; an unknown or missing entity leaves both
    // empty, and the message goes to everyone.
    const std::string entityId = util::GetString(state, "entity_id").value_or("");
    std::string acRoom;
    std::string lightRoom;
    if (device::IsSwitchEntity(entityId)) {
        lightRoom = impl_->light_.FindLightRoomByEntityID(entityId);
    } else if (!entityId.empty()) {
        acRoom = impl_->config_.FindRoomByEntityID(entityId);
    }
    util::Json message{{"type", "state_update"}, {"data", state}};
    auto impl = impl_;
    impl->post("state_update", [impl, message = std::move(message), acRoom, lightRoom] {
        // For example, an AC entity in room "101" sets acRoom to "101". A terminal whose AC
        // permission set does not permit "101" gets nothing, while a terminal without permissions
        // passes in pushTo before this predicate runs.
        impl->pushTo(message, [&](const Terminal& t, GroupSource& groups) {
            if (!acRoom.empty() && !buildRoomPermissionSet(t.perms(), RoomKind::AC, groups).Permits(acRoom))
                return false;
            if (!lightRoom.empty() &&
                !buildRoomPermissionSet(t.perms(), RoomKind::Light, groups).Permits(lightRoom))
                return false;
            return true;
        });
    });
}

void SubControlServer::BroadcastLogAdded(const std::string& time, const std::string& deviceType,
                                         const std::string& roomNo, const std::string& op,
                                         const std::string& action) {
    util::Json message{{"type", "log_added"},
                       {"log",
                        {{"time", time},
                         {"deviceType", deviceType},
                         {"roomNo", roomNo},
                         {"operator", op},
                         {"action", action}}}};
    auto impl = impl_;
    impl->post("log_added", [impl, message = std::move(message)] {
        // Log entries go to every logged-in terminal whatever their room.
        impl->pushTo(message, [](const Terminal&, GroupSource&) { return true; });
    });
}

void SubControlServer::BroadcastWSStatus(bool connected) {
    auto impl = impl_;
    impl->post("ws_status", [impl, connected] {
        impl->pushTo(util::Json{{"type", "ws_status"}, {"connected", connected}},
                     [](const Terminal&, GroupSource&) { return true; });
    });
}

void SubControlServer::BroadcastClientOnline(const std::string& clientId, const std::string& seatNo,
                                             const std::string& computerName, const std::string& roomNo,
                                             const std::string& ip) {
    auto impl = impl_;
    // Checked on the calling thread before the message is built, so nothing is posted while no
    // terminal is connected.
    if (impl->terminalCount.load() == 0) return;
    auto message = clientMessage("client_online", clientId, seatNo, computerName, roomNo, ip);
    impl->post("client_online", [impl, message = std::move(message), roomNo] {
        impl->pushTo(message, [&](const Terminal& t, GroupSource& groups) {
            // Only the AC room filters. A PC without one is announced to every logged-in terminal.
            return roomNo.empty() || buildRoomPermissionSet(t.perms(), RoomKind::AC, groups).Permits(roomNo);
        });
    });
}

void SubControlServer::BroadcastClientOffline(const std::string& clientId, const std::string& seatNo,
                                              const std::string& computerName, const std::string& roomNo,
                                              const std::string& ip) {
    auto impl = impl_;
    if (impl->terminalCount.load() == 0) return;
    auto message = clientMessage("client_offline", clientId, seatNo, computerName, roomNo, ip);
    impl->post("client_offline", [impl, message = std::move(message), roomNo] {
        impl->pushTo(message, [&](const Terminal& t, GroupSource& groups) {
            return roomNo.empty() || buildRoomPermissionSet(t.perms(), RoomKind::AC, groups).Permits(roomNo);
        });
    });
}

void SubControlServer::BroadcastIPOnlineStatus(const std::string& kind, const std::string& computerName,
                                               const std::string& ip, const std::string& acRoomNo,
                                               const std::string& lightRoomNo) {
    util::Json message{{"type", "ip_scanner_status"},
                       {"data",
                        {{"type", kind},
                         {"computerName", computerName},
                         {"ip", ip},
                         {"acRoomNo", acRoomNo},
                         {"lightRoomNo", lightRoomNo}}}};
    auto impl = impl_;
    impl->post("ip_scanner_status", [impl, message = std::move(message), acRoomNo, lightRoomNo] {
        impl->pushTo(message, [&](const Terminal& t, GroupSource& groups) {
            // Either room the terminal may see is enough. An address with neither room goes to
            // everyone.
            if (acRoomNo.empty() && lightRoomNo.empty()) return true;
            if (!acRoomNo.empty() &&
                buildRoomPermissionSet(t.perms(), RoomKind::AC, groups).Permits(acRoomNo))
                return true;
            return !lightRoomNo.empty() &&
                   buildRoomPermissionSet(t.perms(), RoomKind::Light, groups).Permits(lightRoomNo);
        });
    });
}

void SubControlServer::BroadcastWeatherUpdate() {
    auto impl = impl_;
    // Checked before the getter runs, so a disabled service starts no background fetch.
    if (!impl->enabled.load()) return;
    if (impl->requests->HasWeatherGetter()) {
        // Passing true runs the getter even if a fetch is under way, and pushes its answer even
        // when it has not changed.
        impl->requests->refreshWeather(true);
    } else {
        // Without a getter, terminals are sent a null weather.
        impl->post("weather", [impl] { impl->pushWeather(util::Json(nullptr)); });
    }
}

}  // namespace velquon::server
