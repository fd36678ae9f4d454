/*
 * Runs the login session with the backend for the page's operations. BackendLogin posts the
 * account and password over HTTP and turns the answer into a success or failure object.
 * ConnectWithToken binds the session to an account key, selects that user's tables, loads the
 * stored room settings into the configuration, opens the link under the token, and then restarts
 * the scanner's mappings and both patrols. A logout, or a connect under a different account, ends
 * the session's pending room tasks and expected states through endSession. sessionMu_ guards only
 * the current account key, and every other step runs outside it.
 */
#include "app/backend_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/app.h"
#include "app/page_operations.h"
#include "app/patrols.h"
#include "app/room_tasks.h"
#include "app/version.h"
#include "app/web_answers.h"
#include "backend/client.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "scanner/scanner.h"
#include "server/ws_server.h"
#include "storage/database.h"
#include "storage/user_tables.h"
#include "util/http.h"
#include "util/text.h"

namespace velquon::app {

namespace {

// A failure answer always carries success false, and an empty message leaves out the "message" key
// entirely.
util::Json loginFailure(const std::string& message) {
    util::Json r{{"success", false}};
    if (!message.empty()) r["message"] = message;
    return r;
}

// The user's table selection: the id cut to an integer when it is a usable number, else the name.
std::optional<std::string> userKey(const util::Json& userInfo) {
    if (auto id = util::GetNumber(userInfo, "id")) {
        // A double holds ±2^63 exactly, and these strict bounds keep ToInt64 within int64 range:
        // an id of 1e19, infinity or NaN fails the check and falls through to the username.
        if (std::isfinite(*id) && *id > -9223372036854775808.0 && *id < 9223372036854775808.0) {
            return util::FormatNumber(util::ToInt64(*id));
        }
    }
    // An empty username counts as no key, so such an account selects no user tables.
    if (auto name = util::GetString(userInfo, "username"); name && !name->empty()) return *name;
    return std::nullopt;
}

}  // namespace

BackendSession::BackendSession(config::Store& config, config::LightModel& light, device::Manager& devices,
                               SessionOptions options, backend::Client& link, server::WSServer& wsServer,
                               RoomTasks& roomTasks, Patrols& patrols, ScannerSource scanner)
    : config_(config),
      light_(light),
      devices_(devices),
      options_(std::move(options)),
      link_(&link),
      wsServer_(&wsServer),
      roomTasks_(roomTasks),
      patrols_(&patrols),
      scanner_(std::move(scanner)) {}

util::Json BackendSession::BackendLogin(const LoginParams& params) {
    const std::string base = options_.backendHttpBase;
    logger::Info("前端登录请求", util::Json{{"username", params.Username}, {"apiUrl", base}});

    util::HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/user/login";
    req.headers["Content-Type"] = "application/json";
    // The request body carries the account, the client's own version and the password.
    req.body = util::Dump(util::Json{
        {"account", params.Username}, {"client_version", kVersion}, {"password", params.Password}});
    req.timeout = options_.loginTimeout;
    auto res = util::Fetch(req);
    // A failed fetch means no answer arrived at all; an answer that is not a JSON object is
    // reported separately below.
    if (!res) {
        logger::Error("登录请求失败", util::Json{{"error", res.message()}});
        return loginFailure("网络连接失败，请检查后端服务");
    }
    auto body = DecodeAnswerObject(res->body);
    if (!body) {
        logger::Error("解析登录响应失败", util::Json{{"error", body.message()}});
        return loginFailure("服务器响应格式错误");
    }
    LoginAnswer answer = ReadLoginAnswer(*body);
    if (answer.accepted) {
        // The nickname becomes the configuration's NetbarName only on an accepted login.
        if (answer.nickname) {
            config_.Update([&](config::Config& c) { c.NetbarName = *answer.nickname; });
        }
        logger::Success("登录成功", util::Json{{"username", params.Username}});
        util::Json r{{"success", true}, {"user", std::move(answer.user)}};
        // A token is added only when the answer had a non-empty one.
        if (!answer.token.empty()) r["token"] = answer.token;
        return r;
    }
    logger::Error("登录失败", util::Json{{"msg", answer.message}});
    return loginFailure(answer.message);
}

namespace {

// Stored flags are 64-bit: a value past int saturates instead of wrapping around to another one.
int clampToInt(int64_t v) {
    // For example, a stored flag of 3000000000 becomes 2147483647, so it stays non-zero instead of
    // wrapping to a negative value.
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

void BackendSession::loadRoomSettingsToConfig() {
    auto rows = storage::GetAllRoomSettings();
    // A storage failure returns before clients are told to reregister, so they are told only after
    // a successful load.
    if (!rows) {
        logger::Error("加载房间设置失败", util::Json{{"error", rows.message()}});
        return;
    }
    for (const auto& [roomNo, r] : rows.value()) {
        config::RoomSetting s;
        s.MinOnlineCount = r.MinOnlineCount;
        s.MinOnlineEnabled = clampToInt(r.MinOnlineEnabled);
        s.DisableStartTime = r.DisableStartTime;
        s.DisableEndTime = r.DisableEndTime;
        s.DisablePeriodEnabled = clampToInt(r.DisablePeriodEnabled);
        s.Disabled = clampToInt(r.Disabled);
        s.RemoteControlDisabled = clampToInt(r.RemoteControlDisabled);
        s.AutoShutdownHours = r.AutoShutdownHours;
        config_.SetRoomSetting(roomNo, s);
    }
    logger::Info("已加载房间设置到内存", util::Json{{"count", rows->size()}});
    // This runs once, after every stored room's setting is in the configuration.
    wsServer_->NotifyAllClientsToReregister();
}

void BackendSession::endSession() {
    // The count of cancelled room tasks is only logged; the expected states of both devices and
    // lights are dropped alongside it.
    const std::size_t cancelled = roomTasks_.endSession();
    devices_.ClearExpectedStates();
    light_.ClearLightExpectedStates();
    logger::Info("已取消本次登录的房间任务", util::Json{{"count", cancelled}});
}

SaveResult BackendSession::ConnectWithToken(const ConnectParams& params) {
    logger::Info("使用保存的token连接WebSocket");
    const std::optional<std::string> key = userKey(params.UserInfo);
    if (key) {
        bool otherAccount = false;
        {
            // Comparing and replacing the key under one lock lets exactly one caller see the
            // change of account. The first connect after a logout sees no previous key, so nothing
            // is ended twice.
            util::MutexLock lock(sessionMu_);
            otherAccount = sessionUser_ && *sessionUser_ != *key;
            sessionUser_ = *key;
        }
        // What the previous account left pending would act on this account's rooms.
        if (otherAccount) endSession();
    }
    if (auto nick = util::GetString(params.UserInfo, "nickname"); nick && !nick->empty()) {
        config_.Update([&](config::Config& c) { c.NetbarName = *nick; });
    }
    // A failure here is only logged, and the connect goes on with whatever tables were selected
    // before.
    if (key) {
        if (auto s = storage::SetCurrentUser(*key); !s) {
            logger::Error("设置当前用户失败", util::Json{{"error", s.message()}});
        }
    }
    // Room settings are loaded before the link connects, so they are in the configuration even if
    // the connect fails.
    loadRoomSettingsToConfig();

    std::string url = "ws://" + options_.backendHost + ":" + std::to_string(options_.backendWsPort);
    // When the connect fails, the scanner and the patrols are left untouched.
    if (auto s = link_->Connect(url, params.Token); !s) return SaveResult::Fail(s.message());

    // The source may answer no scanner, and then this whole step is skipped.
    if (auto sc = scanner_()) {
        if (!sc->IsRunning()) {
            sc->Start();
            logger::Success("登录后启动IP扫描器");
        }
        if (auto s = sc->ReloadMappings(); !s) {
            logger::Error("加载IP映射失败", util::Json{{"error", s.message()}});
        } else {
            logger::Success("已加载IP映射");
        }
    }
    // Both patrols are stopped and then started again on each successful connect.
    patrols_->stopPatrol();
    patrols_->stopLightPatrol();
    patrols_->startPatrol();
    patrols_->startLightPatrol();
    return SaveResult::Ok();
}

SaveResult BackendSession::BackendLogout() {
    logger::Info("前端退出登录请求");
    // Clearing the key after the disconnect means the next ConnectWithToken sees no previous
    // account and does not end the session again. The scanner is left running.
    link_->Disconnect();
    {
        util::MutexLock lock(sessionMu_);
        sessionUser_.reset();
    }
    endSession();
    patrols_->stopPatrol();
    patrols_->stopLightPatrol();
    logger::Success("退出登录成功");
    return SaveResult::Ok();
}

// Only the link and the names and room maps are dropped; the session's account, room tasks and
// patrols stay as they are.
SaveResult BackendSession::DisconnectWebsocket() {
    logger::Info("断开WebSocket连接");
    link_->Disconnect();
    config_.Update([](config::Config& c) {
        c.NetbarName.clear();
        c.Rooms.clear();
        c.DeviceToRoom.clear();
        c.MachineToRoom.clear();
    });
    return SaveResult::Ok();
}

util::Json BackendSession::GetWebsocketStatus() {
    bool up = link_->IsConnected();
    // connecting is always false, and readyState is 1 while connected and -1 otherwise.
    return util::Json{{"connected", up}, {"connecting", false}, {"readyState", up ? 1 : -1}};
}

namespace {

// A missing or non-string field becomes an empty string.
LoginParams loginParams(const util::Json& o) {
    return LoginParams{util::GetString(o, "username").value_or(""),
                       util::GetString(o, "password").value_or("")};
}

ConnectParams connectParams(const util::Json& o) {
    ConnectParams p;
    p.Token = util::GetString(o, "token").value_or("");
    // A userInfo that is not an object leaves the default empty object.
    if (const util::Json* u = util::GetObject(o, "userInfo")) p.UserInfo = *u;
    return p;
}

}  // namespace

void addSessionOperations(PageOperationTable& t) {
    // Only the two calls that reach the backend are wrapped in NetworkOperation; the other three
    // are plain entries.
    t["BackendLogin"] = NetworkOperation([](App& a, const util::Json& args) {
        return a.backendSession().BackendLogin(loginParams(ArgObject(args, 0)));
    });
    t["ConnectWithToken"] = NetworkOperation([](App& a, const util::Json& args) {
        return ToJson(a.backendSession().ConnectWithToken(connectParams(ArgObject(args, 0))));
    });
    t["BackendLogout"] = [](App& a, const util::Json&) { return ToJson(a.backendSession().BackendLogout()); };
    t["DisconnectWebsocket"] = [](App& a, const util::Json&) {
        return ToJson(a.backendSession().DisconnectWebsocket());
    };
    t["GetWebsocketStatus"] = [](App& a, const util::Json&) {
        return a.backendSession().GetWebsocketStatus();
    };
}

}  // namespace velquon::app
