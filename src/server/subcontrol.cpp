#include "server/subcontrol.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "server/failed_logins.h"
#include "server/subcontrol_state.h"
#include "storage/shared_tables.h"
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

constexpr const char* kNoPermission = "没有该房间的控制权限";
constexpr const char* kMissingParams = "缺少必要参数";
constexpr const char* kLinkDown = "后端未连接";

using Message = std::shared_ptr<const std::string>;

Message encode(const util::Json& j) { return std::make_shared<const std::string>(util::Dump(j)); }
Message encode(const util::OrderedJson& j) { return std::make_shared<const std::string>(util::Dump(j)); }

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

// One connection, as the server's strand sees it.
struct Terminal {
    std::shared_ptr<ws::WsSession> session;
    std::string ip;
    int64_t connectedAt = 0;
    bool inSet = true;     // still in the terminal set (disconnectAll takes it out early)
    bool closing = false;  // kicked: nothing more is handled or sent
    bool authenticated = false;
    std::string name;
    std::string accountID;
    std::string accountName;
    std::optional<subcontrol::Permissions> permissions;

    const subcontrol::Permissions* perms() const { return permissions ? &*permissions : nullptr; }

    SubClientInfo info() const { return SubClientInfo{name, ip, connectedAt, accountID, accountName}; }
};

}  // namespace

util::OrderedJson ToJson(const SubClientInfo& c) {
    util::OrderedJson j = util::OrderedJson::object();
    j["name"] = c.Name;
    j["ip"] = c.IP;
    j["connectedAt"] = c.ConnectedAt;
    if (!c.AccountID.empty()) j["accountId"] = c.AccountID;
    if (!c.AccountName.empty()) j["accountName"] = c.AccountName;
    return j;
}

struct SubControlServer::Impl : std::enable_shared_from_this<SubControlServer::Impl> {
    // Forwards the sessions' events to the server without keeping it alive.
    struct Handler : ws::WsHandler {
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
                s->post("register", [s, session] { s->registerClient(session); });
            } else {
                session->Close();
            }
        }
        void OnMessage(const std::shared_ptr<ws::WsSession>& session, std::string text) override {
            auto s = server.lock();
            if (!s) return session->Close();
            s->post("message", [s, session, text = std::move(text)] {
                bool more = true;
                guarded("message", [&] { more = s->handleMessage(session.get(), text); });
                if (more) session->ResumeReading();
            });
        }
        void OnReadEnd(const std::shared_ptr<ws::WsSession>& session, const ws::WsReadEnd& end) override {
            if (auto s = server.lock())
                s->post("unregister", [s, session, end] { s->onReadEnd(session, end); });
        }
    };

    asio::io_context& io;
    device::Manager& devices_;
    config::Store& config_;
    config::LightModel& light_;
    ws::IoStrand strand;
    SubControlOptions options;
    std::shared_ptr<Handler> handler;
    std::unique_ptr<ws::WsListener> listener;

    std::atomic<bool> enabled{false};

    mutable util::SharedMutex allowedMu;
    std::set<std::string> allowed GUARDED_BY(allowedMu);

    // Seams and hooks; copied out before they are called.
    mutable util::Mutex seamMu;
    LinkStatus linkConnected GUARDED_BY(seamMu);
    ClientHook onConnect GUARDED_BY(seamMu);
    ClientHook onDisconnect GUARDED_BY(seamMu);
    ControlRequestHandler controlHandler GUARDED_BY(seamMu);
    ControlRoomRequestHandler controlRoomHandler GUARDED_BY(seamMu);
    WeatherGetter weatherGetter GUARDED_BY(seamMu);
    ClientSource clientSource GUARDED_BY(seamMu);
    ScannerSource scannerSource GUARDED_BY(seamMu);
    std::function<bool(std::function<void()>)> runInBackground GUARDED_BY(seamMu);

    mutable util::Mutex weatherMu;
    std::optional<WeatherInfo> lastWeather GUARDED_BY(weatherMu);
    bool weatherRefreshing GUARDED_BY(weatherMu) = false;

    // Strand only: every open connection until its read loop has ended.
    std::map<ws::WsSession*, Terminal> terminals;
    // Its size, for callers off the strand: a PC's online and offline notices are not even posted
    // while no terminal is connected (every PC of a cafe registers at opening time).
    std::atomic<std::size_t> terminalCount{0};

    // Strand only: recent failed logins by address, and wrong passwords by account.
    FailedLogins failedLogins;
    FailedLogins wrongPasswords;

    Impl(asio::io_context& io, device::Manager& devices, config::Store& config, config::LightModel& light,
         SubControlOptions opts)
        : io(io),
          devices_(devices),
          config_(config),
          light_(light),
          strand(asio::make_strand(io)),
          options(opts),
          failedLogins(FailedLogins::Options{opts.failedLoginLimit, opts.failedLoginWindow,
                                             opts.failedLoginLockout, opts.failedLoginTableCapacity}),
          wrongPasswords(FailedLogins::Options{opts.accountFailureLimit, opts.accountFailureWindow,
                                               opts.accountLockout, opts.failedLoginTableCapacity,
                                               opts.accountMaxLockout}) {}

    template <typename F>
    void post(const char* where, F fn) {
        asio::post(strand, [where, fn = std::move(fn)]() mutable { guarded(where, fn); });
    }

    template <typename T>
    T seam(T Impl::*member) const {
        util::MutexLock lock(seamMu);
        return this->*member;
    }

    // Connections.

    ws::WsAdmission admit(const std::string& remote) {
        if (!enabled.load()) return ws::WsAdmission::Refuse(403, "Sub-control service disabled");
        if (!isIPAllowed(remote)) return ws::WsAdmission::Refuse(403, "IP not allowed");
        return ws::WsAdmission::Admit();
    }

    bool isIPAllowed(const std::string& ip) const {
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
        if (!enabled.load()) {
            // Switched off while the upgrade was under way.
            t.inSet = false;
            session->Close();
        }
        terminals[session.get()] = t;
        terminalCount.store(terminals.size());
        logger::Info("副中控客户端连接", util::Json{{"ip", t.ip}});
    }

    void onReadEnd(const std::shared_ptr<ws::WsSession>& session, const ws::WsReadEnd& end) {
        if (end.closeFrame && end.closeCode != 1001 && end.closeCode != 1006) {
            logger::Warn("副中控读取错误", util::Json{{"error", end.error}});
        }
        unregisterClient(session.get());
    }

    void unregisterClient(ws::WsSession* key) {
        auto it = terminals.find(key);
        if (it == terminals.end()) return;
        Terminal t = std::move(it->second);
        terminals.erase(it);
        terminalCount.store(terminals.size());
        if (t.inSet) t.session->CloseAfterQueued();
        logger::Info("副中控客户端断开",
                     util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}});
        if (t.authenticated) {
            if (auto hook = seam(&Impl::onDisconnect)) hook(t.info());
        }
    }

    void disconnectAll() {
        for (auto& [key, t] : terminals) {
            if (!t.inSet) continue;
            t.inSet = false;
            t.session->Close();
        }
    }

    template <typename F>
    void forLoggedIn(F&& fn) {
        for (auto& [key, t] : terminals) {
            if (t.inSet && t.authenticated && !t.closing) fn(t);
        }
    }

    // Replies, full states, weather and account pushes: a full queue closes the connection.
    void sendToClient(Terminal& t, const Message& m) {
        if (t.closing) return;
        t.session->Send(m, ws::WsSession::Overflow::Close);
    }
    template <typename J>
    void sendToClient(Terminal& t, const J& j) {
        sendToClient(t, encode(j));
    }
    // Other pushes: a full queue skips the message.
    void push(Terminal& t, const Message& m) { t.session->Send(m, ws::WsSession::Overflow::Drop); }

    // Messages.

    // Answers whether the connection's next message is to be read.
    bool handleMessage(ws::WsSession* key, const std::string& text) {
        auto it = terminals.find(key);
        if (it == terminals.end()) return true;
        if (it->second.closing) return false;
        Terminal& t = it->second;
        dispatchMessage(t, text);
        return !t.closing;
    }

    void dispatchMessage(Terminal& t, const std::string& text) {
        std::size_t offset = 0;
        auto parsed = util::ParseJson(text, offset);
        if (!parsed || !parsed->is_object()) {
            std::string error =
                parsed ? "not a JSON object" : "invalid JSON at offset " + std::to_string(offset);
            logger::Warn("副中控消息解析失败", util::Json{{"error", error}});
            return;
        }
        const util::Json& msg = *parsed;
        const std::string cmd = util::GetString(msg, "cmd").value_or("");
        if (cmd == "auth") return handleAuth(t, msg);
        if (!t.authenticated) {
            return sendToClient(t, util::Json{{"type", "error"}, {"message", "未认证，请先登录"}});
        }
        if (cmd == "get_state") return sendFullState(t, gatherFullState());
        if (cmd == "get_logs") return handleGetLogs(t, msg);
        if (cmd == "control") return handleControl(t, msg);
        if (cmd == "control_room") return handleControlRoom(t, msg);
        logger::Warn("未知的副中控命令", util::Json{{"cmd", cmd}});
    }

    void recordFailedLogin(const std::string& ip, std::chrono::steady_clock::time_point now) {
        if (failedLogins.Record(ip, now)) {
            logger::Warn("副中控登录失败次数过多，暂时拒绝该地址", util::Json{{"ip", ip}});
        }
    }

    void recordWrongPassword(const std::string& username, std::chrono::steady_clock::time_point now) {
        if (wrongPasswords.Record(username, now)) {
            logger::Warn(
                "副中控账户密码错误次数过多，暂时锁定该账户",
                util::Json{{"username", username},
                           {"lockout", util::FormatDuration(wrongPasswords.LockoutOf(username, now))}});
        }
    }

    void handleAuth(Terminal& t, const util::Json& msg) {
        const std::string username = util::GetString(msg, "username").value_or("");
        const std::string password = util::GetString(msg, "password").value_or("");
        const auto now = util::SteadyNow();
        auto refuse = [&](const std::string& text) {
            sendToClient(t, util::Json{{"type", "auth_result"}, {"success", false}, {"error", text}});
            // Nothing more is read from this connection: each guess costs a connection.
            t.closing = true;
            t.session->CloseAfter(options.failedLoginClose);
        };
        if (failedLogins.LockedOut(t.ip, now)) {
            logger::Warn("副中控登录被拒绝：失败次数过多", util::Json{{"username", username}, {"ip", t.ip}});
            return refuse("登录失败");
        }
        // Guesses spread over many addresses: the password is not even checked, so the answer
        // tells nothing, and the lock was logged once when it began.
        if (wrongPasswords.LockedOut(username, now)) return refuse("登录失败");
        auto login = subcontrol::ValidateLogin(username, password, t.ip);
        if (!login.ok()) {
            const util::Error& e = login.error();
            std::string text = "登录失败";
            for (const auto* known : {&subcontrol::ErrAccountNotFound, &subcontrol::ErrWrongPassword,
                                      &subcontrol::ErrAccountDisabled}) {
                if (subcontrol::IsError(e, *known)) text = known->message;
            }
            recordFailedLogin(t.ip, now);
            if (subcontrol::IsError(e, subcontrol::ErrWrongPassword)) recordWrongPassword(username, now);
            return refuse(text);
        }
        t.session->LoggedIn();
        const subcontrol::Account& account = login->account;
        t.authenticated = true;
        t.accountID = account.ID;
        t.accountName = account.Username;
        t.name = account.DisplayName.empty() ? account.Username : account.DisplayName;
        t.permissions = login->permissions;

        util::OrderedJson reply = util::OrderedJson::object();
        reply["accountId"] = t.accountID;
        reply["displayName"] = t.name;
        reply["permissions"] = storage::ToJson(*t.permissions);
        reply["success"] = true;
        reply["type"] = "auth_result";
        sendToClient(t, reply);
        sendFullState(t, gatherFullState());
        if (auto hook = seam(&Impl::onConnect)) hook(t.info());
        logger::Info("副中控认证成功",
                     util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}});
    }

    static std::string operatorOf(const Terminal& t) { return "副中控(" + t.name + ")"; }

    // The log is read on its own writer, after the entries this terminal's earlier commands added;
    // the strand does not wait for the database.
    void handleGetLogs(Terminal& t, const util::Json& msg) {
        int64_t limit = 100;
        if (auto n = util::GetNumber(msg, "limit")) limit = util::ToInt64(*n);
        std::weak_ptr<Impl> weak = shared_from_this();
        std::shared_ptr<ws::WsSession> session = t.session;
        oplog::GetAllAsync(limit, [weak, session](std::vector<oplog::LogEntry> entries) {
            auto self = weak.lock();
            if (!self) return;
            util::Json data = util::Json::array();
            for (const auto& e : entries) {
                data.push_back({{"time", e.Time},
                                {"deviceType", e.DeviceType},
                                {"roomNo", e.RoomNo},
                                {"operator", e.Operator},
                                {"action", e.Action}});
            }
            Message reply = encode(util::Json{{"type", "logs"}, {"data", std::move(data)}});
            self->post("logs", [self, session, reply] {
                auto it = self->terminals.find(session.get());
                if (it != self->terminals.end() && it->second.session == session)
                    self->sendToClient(it->second, reply);
            });
        });
    }

    bool linkUp() const {
        auto link = seam(&Impl::linkConnected);
        return link && link();
    }

    // Whether a restricted account may command a room of the kind; an entity of no room is
    // refused to a restricted account.
    static bool permits(const Terminal& t, RoomKind kind, const std::string& roomNo) {
        if (!t.permissions) return true;
        GroupSource groups;
        RoomPermissionSet set = buildRoomPermissionSet(t.perms(), kind, groups);
        if (!set.restricted) return true;
        return !roomNo.empty() && set.rooms.count(roomNo) > 0;
    }

    void handleControl(Terminal& t, const util::Json& msg) {
        const std::string entityId = util::GetString(msg, "entityId").value_or("");
        const std::string action = util::GetString(msg, "action").value_or("");
        const std::string requestId = util::GetString(msg, "requestId").value_or("");
        std::optional<util::Json> params;
        if (const util::Json* p = util::GetObject(msg, "params")) params = *p;

        auto reply = [&](bool success, const std::string& text) {
            sendToClient(t, util::Json{{"type", "control_result"},
                                       {"requestId", requestId},
                                       {"success", success},
                                       {"msg", text}});
        };
        if (entityId.empty() || action.empty()) return reply(false, kMissingParams);
        const bool light = device::IsSwitchEntity(entityId);
        const std::string roomNo =
            light ? light_.FindLightRoomByEntityID(entityId) : config_.FindRoomByEntityID(entityId);
        if (!permits(t, light ? RoomKind::Light : RoomKind::AC, roomNo)) return reply(false, kNoPermission);
        if (!linkUp()) return reply(false, kLinkDown);
        auto handler = seam(&Impl::controlHandler);
        if (!handler) return reply(false, "控制功能未配置");
        auto [ok, text] = handler(entityId, action, params, operatorOf(t));
        reply(ok, text);
    }

    void handleControlRoom(Terminal& t, const util::Json& msg) {
        const std::string roomNo = util::GetString(msg, "roomNo").value_or("");
        const std::string action = util::GetString(msg, "action").value_or("");
        const std::string requestId = util::GetString(msg, "requestId").value_or("");
        const util::Json* value = util::GetMember(msg, "value");

        auto refuse = [&](const std::string& text) {
            sendToClient(t, util::Json{{"type", "control_room_result"},
                                       {"requestId", requestId},
                                       {"success", false},
                                       {"msg", text}});
        };
        if (roomNo.empty() || action.empty()) return refuse(kMissingParams);
        if (!permits(t, RoomKind::AC, roomNo)) return refuse(kNoPermission);
        if (!linkUp()) return refuse(kLinkDown);
        auto handler = seam(&Impl::controlRoomHandler);
        if (!handler) return refuse("房间控制功能未配置");
        auto [code, text] = handler(roomNo, action, value ? *value : util::Json(nullptr), operatorOf(t));
        sendToClient(t, util::Json{{"type", "control_room_result"},
                                   {"requestId", requestId},
                                   {"success", code == 0},
                                   {"code", code},
                                   {"msg", text}});
    }

    // Full state.

    FullStateInput gatherFullState() {
        FullStateInput in;
        in.config = *config_.Get();
        in.lightRooms = *light_.GetLightRooms();
        in.lightSettings = *light_.GetLightSettings();
        auto& registry = devices_;
        for (const auto& [entityId, roomNo] : in.config.DeviceToRoom) {
            if (auto d = registry.Get(entityId)) in.devices[entityId] = std::move(*d);
        }
        for (const auto& r : in.config.Rooms) {
            for (const auto& d : r.Devices) {
                if (in.devices.count(d.EntityID)) continue;
                if (auto dev = registry.Get(d.EntityID)) in.devices[d.EntityID] = std::move(*dev);
            }
        }
        if (auto source = seam(&Impl::clientSource)) in.clients = source();
        if (auto source = seam(&Impl::scannerSource)) in.online = source();
        in.groups = GroupSource().Get();
        if (auto b = storage::ListComputerBindings("ac"); b.ok()) in.acBindings = std::move(*b);
        if (auto b = storage::ListComputerBindings("light"); b.ok()) in.lightBindings = std::move(*b);
        in.wsConnected = linkUp();
        in.weatherInstalled = static_cast<bool>(seam(&Impl::weatherGetter));
        if (in.weatherInstalled) {
            {
                util::MutexLock lock(weatherMu);
                if (lastWeather) in.weather = *lastWeather;
            }
            refreshWeather(false);
        }
        return in;
    }

    void sendFullState(Terminal& t, const FullStateInput& in) {
        logger::Info("发送全量状态给副中控", util::Json{{"clientName", t.name},
                                                        {"clientIP", t.ip},
                                                        {"roomsCount", in.config.Rooms.size()},
                                                        {"hasPerms", t.permissions.has_value()}});
        sendToClient(t, BuildFullState(in, t.perms()));
    }

    void broadcastFullState() {
        if (!enabled.load()) return;
        std::optional<FullStateInput> in;
        int served = 0;
        forLoggedIn([&](Terminal& t) {
            if (!in) in = gatherFullState();
            sendFullState(t, *in);
            served++;
        });
        if (served > 0) logger::Info("已广播状态更新到副中控客户端", util::Json{{"clientCount", served}});
    }

    // Weather: the last answer is served at once; the getter runs in the background.

    void refreshWeather(bool pushAlways) {
        auto getter = seam(&Impl::weatherGetter);
        auto run = seam(&Impl::runInBackground);
        if (!getter || !run) return;
        {
            util::MutexLock lock(weatherMu);
            if (weatherRefreshing && !pushAlways) return;
            weatherRefreshing = true;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        bool posted = run([weak, getter, pushAlways] {
            WeatherInfo w;
            try {
                w = getter();
            } catch (const std::exception& e) {
                logger::Error("获取天气失败", util::Json{{"error", e.what()}});
            } catch (...) {
                logger::Error("获取天气失败");
            }
            auto self = weak.lock();
            if (!self) return;
            bool changed = false;
            bool known = !(w.City.empty() && w.Temp.empty() && w.Text.empty());
            {
                util::MutexLock lock(self->weatherMu);
                self->weatherRefreshing = false;
                if (known && (!self->lastWeather || *self->lastWeather != w)) {
                    self->lastWeather = w;
                    changed = true;
                }
            }
            if (changed || pushAlways) {
                self->post("weather", [self, w] { self->pushWeather(util::Json(ToJson(w))); });
            }
        });
        if (!posted) {
            util::MutexLock lock(weatherMu);
            weatherRefreshing = false;
        }
    }

    void pushWeather(const util::Json& weather) {
        if (!enabled.load()) return;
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
        Message m = encode(message);
        GroupSource groups;
        forLoggedIn([&](Terminal& t) {
            if (t.permissions && !permitted(t, groups)) return;
            push(t, m);
        });
    }
};

struct SubControlServer::Background {
    util::ThreadPool pool{1, "subcontrol-weather"};
};

SubControlServer::SubControlServer(asio::io_context& io, device::Manager& devices, config::Store& config,
                                   config::LightModel& light, uint16_t port, SubControlOptions options)
    : impl_(std::make_shared<Impl>(io, devices, config, light, options)),
      background_(std::make_unique<Background>()) {
    impl_->handler = std::make_shared<Impl::Handler>();
    impl_->handler->server = impl_;
    impl_->listener = std::make_unique<ws::WsListener>(io, port, "/ws", options, impl_->handler);
    util::ThreadPool* pool = &background_->pool;
    impl_->runInBackground = [pool](std::function<void()> task) { return pool->Post(std::move(task)); };
}

SubControlServer::~SubControlServer() { Shutdown(); }

void SubControlServer::Shutdown() {
    Stop();
    {
        util::MutexLock lock(impl_->seamMu);
        impl_->runInBackground = nullptr;
    }
    background_->pool.Shutdown();
}

void SubControlServer::SetWSClient(LinkStatus isConnected) {
    util::MutexLock lock(impl_->seamMu);
    impl_->linkConnected = std::move(isConnected);
}

void SubControlServer::SetCallbacks(ClientHook onConnect, ClientHook onDisconnect) {
    util::MutexLock lock(impl_->seamMu);
    impl_->onConnect = std::move(onConnect);
    impl_->onDisconnect = std::move(onDisconnect);
}

void SubControlServer::SetControlRequestHandler(ControlRequestHandler handler) {
    util::MutexLock lock(impl_->seamMu);
    impl_->controlHandler = std::move(handler);
}

void SubControlServer::SetControlRoomRequestHandler(ControlRoomRequestHandler handler) {
    util::MutexLock lock(impl_->seamMu);
    impl_->controlRoomHandler = std::move(handler);
}

void SubControlServer::SetWeatherGetter(WeatherGetter getter) {
    util::MutexLock lock(impl_->seamMu);
    impl_->weatherGetter = std::move(getter);
}

void SubControlServer::SetClientSource(ClientSource source) {
    util::MutexLock lock(impl_->seamMu);
    impl_->clientSource = std::move(source);
}

void SubControlServer::SetScannerSource(ScannerSource source) {
    util::MutexLock lock(impl_->seamMu);
    impl_->scannerSource = std::move(source);
}

util::Status SubControlServer::Start() {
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
        impl_->allowed = std::set<std::string>(ips.begin(), ips.end());
    }
    logger::Info("副中控IP白名单已更新", util::Json{{"count", ips.size()}});
}

void SubControlServer::AddAllowedIP(const std::string& ip) {
    util::WriterLock lock(impl_->allowedMu);
    impl_->allowed.insert(ip);
}

void SubControlServer::RemoveAllowedIP(const std::string& ip) {
    util::WriterLock lock(impl_->allowedMu);
    impl_->allowed.erase(ip);
}

std::vector<std::string> SubControlServer::GetAllowedIPs() const {
    util::ReaderLock lock(impl_->allowedMu);
    return std::vector<std::string>(impl_->allowed.begin(), impl_->allowed.end());
}

std::vector<SubClientInfo> SubControlServer::GetConnectedClients() const {
    auto impl = impl_;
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
        for (const auto& [key, t] : impl->terminals) n += t.inSet ? 1 : 0;
        return n;
    });
    return out.value_or(0);
}

bool SubControlServer::KickClient(const std::string& ip) {
    auto impl = impl_;
    auto out = ws::CallOnStrand(impl->io, impl->strand, [impl, ip] {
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
        if (!reason.empty()) notice = encode(util::Json{{"type", "kicked"}, {"reason", reason}});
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
        impl->forLoggedIn([&](Terminal& t) {
            if (t.accountID != accountId) return;
            t.permissions = permissions;
            if (!in) in = impl->gatherFullState();
            impl->sendFullState(t, *in);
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
            t.name = displayName;
            impl->sendToClient(t, util::Json{{"type", "account_updated"}, {"displayName", displayName}});
            logger::Info("副中控客户端账户信息已更新",
                         util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}});
        });
    });
}

void SubControlServer::BroadcastFullState() {
    auto impl = impl_;
    impl->post("full_state", [impl] { impl->broadcastFullState(); });
}

void SubControlServer::BroadcastGroupsUpdate() { BroadcastFullState(); }

void SubControlServer::BroadcastStateUpdate(const util::Json& state) {
    // A terminal that connects after this check gets the states in its full state at login.
    if (impl_->terminalCount.load() == 0) return;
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

namespace {

util::Json clientMessage(const char* type, const std::string& clientId, const std::string& seatNo,
                         const std::string& computerName, const std::string& roomNo, const std::string& ip) {
    return util::Json{{"type", type},
                      {"data",
                       {{"clientId", clientId},
                        {"seatNo", seatNo},
                        {"computerName", computerName},
                        {"roomNo", roomNo},
                        {"ip", ip}}}};
}

}  // namespace

void SubControlServer::BroadcastClientOnline(const std::string& clientId, const std::string& seatNo,
                                             const std::string& computerName, const std::string& roomNo,
                                             const std::string& ip) {
    auto impl = impl_;
    if (impl->terminalCount.load() == 0) return;
    auto message = clientMessage("client_online", clientId, seatNo, computerName, roomNo, ip);
    impl->post("client_online", [impl, message = std::move(message), roomNo] {
        impl->pushTo(message, [&](const Terminal& t, GroupSource& groups) {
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
    if (!impl->enabled.load()) return;
    if (impl->seam(&Impl::weatherGetter)) {
        impl->refreshWeather(true);
    } else {
        impl->post("weather", [impl] { impl->pushWeather(util::Json(nullptr)); });
    }
}

}  // namespace velquon::server
