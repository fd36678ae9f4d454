/*
 * Handles what terminals send, on the server's strand. dispatchMessage parses each message as JSON
 * and routes it by "cmd"; only "auth" is accepted before login. Login passes through two lockout
 * tables, one per address and one per username, before the password is checked. Control commands
 * check room permissions, the backend link and an installed handler, in that order, before calling
 * the handler. The full state is assembled from configuration, device states, the seams and the
 * cached weather. Log reads and weather fetches run off the strand and answer through the weak
 * SubControlSessions.
 */
#include "server/subcontrol_requests.h"

#include <utility>
#include <vector>

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "storage/shared_tables.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::server {

namespace {

constexpr const char* kNoPermission = "没有该房间的控制权限";
constexpr const char* kMissingParams = "缺少必要参数";
constexpr const char* kLinkDown = "后端未连接";

}  // namespace

// Serialised once into a shared immutable string, so one broadcast shares the bytes among every
// terminal's queue.
Message encode(const util::Json& j) { return std::make_shared<const std::string>(util::Dump(j)); }
Message encode(const util::OrderedJson& j) { return std::make_shared<const std::string>(util::Dump(j)); }

void sendToClient(Terminal& t, const Message& m) {
    // Replies and full states are skipped for a closing terminal. An overflowing queue closes the
    // connection instead of losing the frame.
    if (t.closing) return;
    t.session->Send(m, ws::WsSession::Overflow::Close);
}

// Pushes drop the frame on overflow and keep the connection. There is no closing check here
// because pushTo's loop already skips closing terminals.
void push(Terminal& t, const Message& m) { t.session->Send(m, ws::WsSession::Overflow::Drop); }

SubControlRequests::SubControlRequests(device::Manager& devices, config::Store& config,
                                       config::LightModel& light, const SubControlOptions& opts,
                                       std::weak_ptr<SubControlSessions> sessions)
    : devices_(devices),
      config_(config),
      light_(light),
      options(opts),
      sessions(std::move(sessions)),
      failedLogins(FailedLogins::Options{opts.failedLoginLimit, opts.failedLoginWindow,
                                         opts.failedLoginLockout, opts.failedLoginTableCapacity}),
      wrongPasswords(FailedLogins::Options{opts.accountFailureLimit, opts.accountFailureWindow,
                                           opts.accountLockout, opts.failedLoginTableCapacity,
                                           opts.accountMaxLockout}) {}

void SubControlRequests::SetWSClient(LinkStatus isConnected) {
    setSeam(&SubControlRequests::linkConnected, std::move(isConnected));
}

void SubControlRequests::SetOnConnect(ClientHook hook) {
    setSeam(&SubControlRequests::onConnect, std::move(hook));
}

void SubControlRequests::SetControlRequestHandler(ControlRequestHandler handler) {
    setSeam(&SubControlRequests::controlHandler, std::move(handler));
}

void SubControlRequests::SetControlRoomRequestHandler(ControlRoomRequestHandler handler) {
    setSeam(&SubControlRequests::controlRoomHandler, std::move(handler));
}

void SubControlRequests::SetWeatherGetter(WeatherGetter getter) {
    setSeam(&SubControlRequests::weatherGetter, std::move(getter));
}

void SubControlRequests::SetClientSource(ClientSource source) {
    setSeam(&SubControlRequests::clientSource, std::move(source));
}

void SubControlRequests::SetScannerSource(ScannerSource source) {
    setSeam(&SubControlRequests::scannerSource, std::move(source));
}

void SubControlRequests::SetBackground(Background run) {
    // Shutdown passes nullptr here, after which refreshWeather does nothing.
    setSeam(&SubControlRequests::runInBackground, std::move(run));
}

bool SubControlRequests::HasWeatherGetter() const {
    return static_cast<bool>(seam(&SubControlRequests::weatherGetter));
}

void SubControlRequests::dispatchMessage(Terminal& t, const std::string& text) {
    std::size_t offset = 0;
    auto parsed = util::ParseJson(text, offset);
    // Bad input gets no reply, only a warning. The parser's offset gives the position for text
    // that is not JSON.
    if (!parsed || !parsed->is_object()) {
        std::string error = parsed ? "not a JSON object" : "invalid JSON at offset " + std::to_string(offset);
        logger::Warn("副中控消息解析失败", util::Json{{"error", error}});
        return;
    }
    const util::Json& msg = *parsed;
    const std::string cmd = util::GetString(msg, "cmd").value_or("");
    // Routed before the login check so an unauthenticated terminal can log in. A repeated auth on
    // a logged-in terminal goes through the whole login again.
    if (cmd == "auth") return handleAuth(t, msg);
    if (!t.authenticated) {
        return sendToClient(t, util::Json{{"type", "error"}, {"message", "未认证，请先登录"}});
    }
    if (cmd == "get_state") return sendFullState(t, gatherFullState());
    if (cmd == "get_logs") return handleGetLogs(t, msg);
    if (cmd == "control") return handleControl(t, msg);
    if (cmd == "control_room") return handleControlRoom(t, msg);
    // An unknown or missing cmd from a logged-in terminal gets no reply.
    logger::Warn("未知的副中控命令", util::Json{{"cmd", cmd}});
}

void SubControlRequests::recordFailedLogin(const std::string& ip, std::chrono::steady_clock::time_point now) {
    // Warns only when Record answers true, not on every failure.
    if (failedLogins.Record(ip, now)) {
        logger::Warn("副中控登录失败次数过多，暂时拒绝该地址", util::Json{{"ip", ip}});
    }
}

void SubControlRequests::recordWrongPassword(const std::string& username,
                                             std::chrono::steady_clock::time_point now) {
    if (wrongPasswords.Record(username, now)) {
        logger::Warn("副中控账户密码错误次数过多，暂时锁定该账户",
                     util::Json{{"username", username},
                                {"lockout", util::FormatDuration(wrongPasswords.LockoutOf(username, now))}});
    }
}

void SubControlRequests::handleAuth(Terminal& t, const util::Json& msg) {
    const std::string username = util::GetString(msg, "username").value_or("");
    const std::string password = util::GetString(msg, "password").value_or("");
    const auto now = util::SteadyNow();
    // Every refusal sends the result, stops reading and closes after failedLoginClose.
    auto refuse = [&](const std::string& text) {
        sendToClient(t, util::Json{{"type", "auth_result"}, {"success", false}, {"error", text}});
        // Nothing more is read from this connection: each guess costs a connection.
        t.closing = true;
        t.session->CloseAfter(options.failedLoginClose);
    };
    // The address lock is checked first, so a locked address is refused before its username is
    // even looked at.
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
        // Only these three errors reach the terminal with their own message; any other failure is
        // answered with the generic text.
        for (const auto* known : {&subcontrol::ErrAccountNotFound, &subcontrol::ErrWrongPassword,
                                  &subcontrol::ErrAccountDisabled}) {
            if (subcontrol::IsError(e, *known)) text = known->message;
        }
        // Every failure counts against the address. Only a wrong password counts against the
        // username, so unknown or disabled accounts never lock a username.
        recordFailedLogin(t.ip, now);
        if (subcontrol::IsError(e, subcontrol::ErrWrongPassword)) recordWrongPassword(username, now);
        return refuse(text);
    }
    t.session->LoggedIn();
    const subcontrol::Account& account = login->account;
    // The terminal is marked authenticated before the replies go out. The full state, pushes and
    // the connect hook all see it as logged in with its permissions.
    t.authenticated = true;
    t.accountID = account.ID;
    t.accountName = account.Username;
    // An account with an empty display name is shown by its username.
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
    if (auto hook = seam(&SubControlRequests::onConnect)) hook(t.info());
    logger::Info("副中控认证成功", util::Json{{"name", t.name}, {"ip", t.ip}, {"accountId", t.accountID}});
}

// For a terminal named "Front", the operator is "副中控(Front)".
std::string SubControlRequests::operatorOf(const Terminal& t) { return "副中控(" + t.name + ")"; }

// The log is read on its own writer, after the entries this terminal's earlier commands added;
// the strand does not wait for the database.
void SubControlRequests::handleGetLogs(Terminal& t, const util::Json& msg) {
    // Without a numeric "limit", 100 entries are asked for. A number is converted with ToInt64 and
    // is not otherwise bounded here.
    int64_t limit = 100;
    if (auto n = util::GetNumber(msg, "limit")) limit = util::ToInt64(*n);
    std::weak_ptr<SubControlSessions> weak = sessions;
    std::shared_ptr<ws::WsSession> session = t.session;
    // The callback keeps only a weak reference to the sessions and a strong one to the session.
    // DeliverReply moves the reply back onto the strand.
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
        self->DeliverReply(session, reply);
    });
}

bool SubControlRequests::linkUp() const {
    // No seam counts as disconnected.
    auto link = seam(&SubControlRequests::linkConnected);
    return link && link();
}

// Whether a restricted account may command a room of the kind; an entity of no room is
// refused to a restricted account.
bool SubControlRequests::permits(const Terminal& t, RoomKind kind, const std::string& roomNo) {
    // For example, a restricted AC set of {"101"} permits "101" and refuses "102" and "". A
    // terminal without permissions, or a set that is not restricted, permits every room.
    if (!t.permissions) return true;
    GroupSource groups;
    RoomPermissionSet set = buildRoomPermissionSet(t.perms(), kind, groups);
    if (!set.restricted) return true;
    return !roomNo.empty() && set.rooms.count(roomNo) > 0;
}

void SubControlRequests::handleControl(Terminal& t, const util::Json& msg) {
    const std::string entityId = util::GetString(msg, "entityId").value_or("");
    const std::string action = util::GetString(msg, "action").value_or("");
    const std::string requestId = util::GetString(msg, "requestId").value_or("");
    std::optional<util::Json> params;
    // params is kept only when it is an object; any other type counts as none.
    if (const util::Json* p = util::GetObject(msg, "params")) params = *p;

    auto reply = [&](bool success, const std::string& text) {
        sendToClient(
            t,
            util::Json{
                {"type", "control_result"}, {"requestId", requestId}, {"success", success}, {"msg", text}});
    };
    // Every reply echoes requestId, or an empty one when it is missing.
    if (entityId.empty() || action.empty()) return reply(false, kMissingParams);
    const bool light = device::IsSwitchEntity(entityId);
    const std::string roomNo =
        light ? light_.FindLightRoomByEntityID(entityId) : config_.FindRoomByEntityID(entityId);
    if (!permits(t, light ? RoomKind::Light : RoomKind::AC, roomNo)) return reply(false, kNoPermission);
    // The checks run in a fixed order: arguments, then permission, then link, then handler. A
    // refused room is therefore reported as such even while the backend is down.
    if (!linkUp()) return reply(false, kLinkDown);
    auto handler = seam(&SubControlRequests::controlHandler);
    if (!handler) return reply(false, "控制功能未配置");
    auto [ok, text] = handler(entityId, action, params, operatorOf(t));
    reply(ok, text);
}

void SubControlRequests::handleControlRoom(Terminal& t, const util::Json& msg) {
    const std::string roomNo = util::GetString(msg, "roomNo").value_or("");
    const std::string action = util::GetString(msg, "action").value_or("");
    const std::string requestId = util::GetString(msg, "requestId").value_or("");
    // value may be any JSON type and is passed as null when absent.
    const util::Json* value = util::GetMember(msg, "value");

    auto refuse = [&](const std::string& text) {
        sendToClient(t, util::Json{{"type", "control_room_result"},
                                   {"requestId", requestId},
                                   {"success", false},
                                   {"msg", text}});
    };
    if (roomNo.empty() || action.empty()) return refuse(kMissingParams);
    // Room commands are always checked against AC rooms.
    if (!permits(t, RoomKind::AC, roomNo)) return refuse(kNoPermission);
    if (!linkUp()) return refuse(kLinkDown);
    auto handler = seam(&SubControlRequests::controlRoomHandler);
    if (!handler) return refuse("房间控制功能未配置");
    auto [code, text] = handler(roomNo, action, value ? *value : util::Json(nullptr), operatorOf(t));
    sendToClient(t, util::Json{{"type", "control_room_result"},
                               {"requestId", requestId},
                               {"success", code == 0},
                               {"code", code},
                               {"msg", text}});
}

FullStateInput SubControlRequests::gatherFullState() {
    FullStateInput in;
    in.config = *config_.Get();
    in.lightRooms = *light_.GetLightRooms();
    in.lightSettings = *light_.GetLightSettings();
    auto& registry = devices_;
    // Devices mapped to rooms are taken first, then room devices not already present. Entities the
    // manager does not know are left out.
    for (const auto& [entityId, roomNo] : in.config.DeviceToRoom) {
        if (auto d = registry.Get(entityId)) in.devices[entityId] = std::move(*d);
    }
    for (const auto& r : in.config.Rooms) {
        for (const auto& d : r.Devices) {
            if (in.devices.count(d.EntityID)) continue;
            if (auto dev = registry.Get(d.EntityID)) in.devices[d.EntityID] = std::move(*dev);
        }
    }
    if (auto source = seam(&SubControlRequests::clientSource)) in.clients = source();
    if (auto source = seam(&SubControlRequests::scannerSource)) in.online = source();
    in.groups = GroupSource().Get();
    // A failed binding list leaves that list empty instead of failing the whole state.
    if (auto b = storage::ListComputerBindings("ac"); b.ok()) in.acBindings = std::move(*b);
    if (auto b = storage::ListComputerBindings("light"); b.ok()) in.lightBindings = std::move(*b);
    in.wsConnected = linkUp();
    in.weatherInstalled = static_cast<bool>(seam(&SubControlRequests::weatherGetter));
    if (in.weatherInstalled) {
        {
            util::MutexLock lock(weatherMu);
            // The cached answer is served at once; a non-forced refresh then starts only if none
            // is under way.
            if (lastWeather) in.weather = *lastWeather;
        }
        refreshWeather(false);
    }
    return in;
}

void SubControlRequests::sendFullState(Terminal& t, const FullStateInput& in) {
    logger::Info("发送全量状态给副中控", util::Json{{"clientName", t.name},
                                                    {"clientIP", t.ip},
                                                    {"roomsCount", in.config.Rooms.size()},
                                                    {"hasPerms", t.permissions.has_value()}});
    // The state is filtered by this terminal's permissions, so one gathered input can serve
    // terminals with different rights.
    sendToClient(t, BuildFullState(in, t.perms()));
}

// Weather: the last answer is served at once; the getter runs in the background.

void SubControlRequests::refreshWeather(bool pushAlways) {
    auto getter = seam(&SubControlRequests::weatherGetter);
    auto run = seam(&SubControlRequests::runInBackground);
    if (!getter || !run) return;
    {
        util::MutexLock lock(weatherMu);
        // A forced refresh starts a new fetch even while another is running; an unforced one does
        // not.
        if (weatherRefreshing && !pushAlways) return;
        weatherRefreshing = true;
    }
    std::weak_ptr<SubControlRequests> weak = weak_from_this();
    bool posted = run([weak, getter, pushAlways] {
        WeatherInfo w;
        // A throwing getter is logged and leaves w empty. Empty weather is never cached and is
        // pushed only when the refresh was forced.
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
            // The cache changes only for a non-empty answer that differs from it, so an unforced
            // refresh with the same weather pushes nothing.
            if (known && (!self->lastWeather || *self->lastWeather != w)) {
                self->lastWeather = w;
                changed = true;
            }
        }
        if (changed || pushAlways) {
            if (auto to = self->sessions.lock()) to->PushWeather(w);
        }
    });
    // If the runner refused the task, the flag is cleared so a later refresh can try again.
    if (!posted) {
        util::MutexLock lock(weatherMu);
        weatherRefreshing = false;
    }
}

}  // namespace velquon::server
