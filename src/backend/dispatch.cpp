/*
 * Decodes each message the backend sends and routes it by its `type` through a fixed table. The
 * link's own messages (ping, pong, authentication results, kick, change notices) are answered on
 * the link itself. Data pushes go unchanged to the push handler and are dropped while none is set.
 * Everything here runs on the dispatch thread, where `dispatching` names the session the message
 * came from, so replies and the close-by-request step act only on that session. A change notice is
 * answered by asking again for the data it names.
 */
#include <unordered_map>

#include "backend/client_impl.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::backend {

using Json = util::Json;

namespace {

Json request(const char* type) { return Json{{"type", type}}; }

// Falls back to the empty string whenever GetString yields no value, so a message without a usable
// type matches no handler.
std::string textOf(const Json& msg, std::string_view key) { return util::GetString(msg, key).value_or(""); }

using Handler = void (*)(Client::Impl&, const Json&);

// Answers on the session that sent the ping, with a pong stamped in Unix seconds of wall time, and
// counts the ping as a sign of life just as a pong is.
void onPing(Client::Impl& link, const Json&) {
    link.reply(Json{{"type", "pong"}, {"timestamp", util::UnixSeconds(util::WallNow())}});
    link.renewSignOfLife();
}

void onPong(Client::Impl& link, const Json&) { link.renewSignOfLife(); }

void onError(Client::Impl&, const Json& msg) { logger::Error("后端错误", Json{{"msg", textOf(msg, "msg")}}); }

void onConfig(Client::Impl& link, const Json& msg) {
    logger::Info("收到 config 消息，准备调用 handleConfig");
    if (auto* h = link.pushes()) h->handleConfig(msg);
}

void onKicked(Client::Impl& link, const Json& msg) {
    std::string text = textOf(msg, "msg");
    logger::Warn("账号被踢出", Json{{"msg", text}});
    // The session is closed and the link reported down before the handler hears of the kick, which
    // is the order handleKicked is promised.
    link.closeSession(link.closeByRequest());
    link.tellStatus(false);
    if (auto* h = link.pushes()) h->handleKicked(text);
}

void onAuthOk(Client::Impl& link, const Json&) {
    logger::Success("WebSocket认证成功");
    {
        util::WriterLock lock(link.mu);
        // Only the session that sent auth_ok becomes authenticated; an auth_ok from a session
        // replaced meanwhile changes nothing.
        if (link.session == link.dispatching) link.authenticated = true;
    }
    // The initial data is fetched as soon as the token is accepted, on the same session; each
    // answer comes back later as a push through the table below.
    for (const char* type : {"get_devices", "get_config", "get_light_settings", "get_light_rooms"}) {
        link.reply(request(type));
    }
}

void onAuthFailed(Client::Impl& link, const Json& msg) {
    logger::Error("WebSocket认证失败", Json{{"msg", textOf(msg, "msg")}});
    // The reader stops at its next turn and the teardown closes the connection.
    link.closeByRequest();
    link.tellStatus(false);
}

void onConfigUpdated(Client::Impl& link, const Json&) {
    logger::Info("收到配置变更通知");
    link.reply(request("get_config"));
}

void onControlReceived(Client::Impl&, const Json& msg) {
    if (const Json* data = util::GetObject(msg, "data")) {
        logger::Info("控制指令已接收", Json{{"entityId", textOf(*data, "entity_id")}});
    }
}

void onAcSettingsUpdated(Client::Impl& link, const Json& msg) {
    logger::Success("空调设置已保存到服务器");
    if (auto* h = link.pushes()) h->handleAcSettingsSaved(textOf(msg, "msg"));
}

void onConfigUpdate(Client::Impl& link, const Json& msg) { link.handleConfigUpdate(msg); }

void onLightSettingsUpdated(Client::Impl& link, const Json&) {
    logger::Success("灯光设置已保存到服务器");
    link.reply(request("get_light_settings"));
}

// One instantiation per PushHandler member, so the table can hold plain function pointers for
// every push that is passed on unchanged.
template <void (PushHandler::*Member)(const Json&)>
void forward(Client::Impl& link, const Json& msg) {
    if (auto* h = link.pushes()) (h->*Member)(msg);
}

const std::unordered_map<std::string, Handler>& dispatchTable() {
    // Built once on first use; initialisation of a function-local static is thread-safe in C++.
    // Types missing from it are logged by handleMessage and otherwise ignored.
    static const std::unordered_map<std::string, Handler> table = {
        {"ping", onPing},
        {"pong", onPong},
        {"error", onError},
        {"config", onConfig},
        {"kicked", onKicked},
        {"auth_ok", onAuthOk},
        {"auth_failed", onAuthFailed},
        {"devices", forward<&PushHandler::handleDevices>},
        {"state_update", forward<&PushHandler::handleStateUpdate>},
        {"light_settings", forward<&PushHandler::handleLightSettings>},
        {"light_rooms", forward<&PushHandler::handleLightRooms>},
        {"version_push", forward<&PushHandler::handleVersionPush>},
        {"update_available", forward<&PushHandler::handleUpdateAvailable>},
        {"config_update", onConfigUpdate},
        {"config_updated", onConfigUpdated},
        {"control_received", onControlReceived},
        {"ac_settings_updated", onAcSettingsUpdated},
        {"light_settings_updated", onLightSettingsUpdated},
    };
    return table;
}

}  // namespace

void Client::Impl::handleMessage(const std::string& bytes) {
    std::size_t offset = 0;
    // On failure, offset holds the position where parsing stopped, and that position is logged.
    std::optional<Json> parsed = util::ParseJson(bytes, offset);
    if (!parsed) {
        logger::Error("WebSocket消息解析错误",
                      Json{{"error", "invalid JSON at offset " + std::to_string(offset)}});
        return;
    }
    // A literal null body is treated as an empty object: it has no type, so it is logged and then
    // matches no handler.
    if (parsed->is_null()) *parsed = Json::object();
    if (!parsed->is_object()) {
        logger::Error("WebSocket消息解析错误", Json{{"error", "message is not a JSON object"}});
        return;
    }
    const Json& msg = *parsed;
    std::string type = textOf(msg, "type");
    // Every backend message logs this line: its text is written directly, not built as JSON.
    thread_local std::string data;
    logger::InfoPrepared("收到WebSocket消息", logger::Fields(data).Text("type", type).Done());
    const auto& table = dispatchTable();
    // Unknown types end here after the log line; no error is sent back.
    if (auto it = table.find(type); it != table.end()) it->second(*this, msg);
}

std::shared_ptr<Session> Client::Impl::closeByRequest() {
    util::WriterLock lock(mu);
    // Answers null and changes nothing when called outside a dispatch or when the dispatching
    // session has been replaced. Otherwise it marks the close as intentional and clears both state
    // flags before any status is reported.
    if (!dispatching || session != dispatching) return nullptr;
    intentionalDisconnect = true;
    connected = false;
    authenticated = false;
    return session;
}

void Client::Impl::handleConfigUpdate(const Json& msg) {
    std::string updateType = textOf(msg, "update_type");
    logger::Info("收到配置更新推送", Json{{"updateType", updateType}});
    // Room and device changes refetch both devices and config, because the config depends on them;
    // each other known kind refetches only its own set.
    if (updateType == "room_refresh" || updateType == "devices_refresh") {
        logger::Info("后台修改了房间/设备配置，重新获取");
        reply(request("get_devices"));
        reply(request("get_config"));
    } else if (updateType == "config_refresh") {
        logger::Success("后台修改了配置，重新获取配置");
        reply(request("get_config"));
    } else if (updateType == "ac_settings_refresh") {
        logger::Info("后台修改了空调设置，重新获取");
        reply(request("get_config"));
    } else if (updateType == "light_rooms_refresh") {
        logger::Info("后台修改了灯光房间，重新获取");
        reply(request("get_light_rooms"));
    } else if (updateType == "light_settings_refresh") {
        logger::Info("后台修改了灯光设置，重新获取");
        reply(request("get_light_settings"));
    } else if (updateType == "support_contacts_refresh") {
        logger::Info("后台修改了技术支持联系人");
        if (auto* h = pushes()) h->handleSupportContactsRefresh(msg);
    } else {
        // Any other update_type, the empty one included, refetches all four sets.
        logger::Warn("未知配置更新类型，全部刷新", Json{{"updateType", updateType}});
        for (const char* type : {"get_devices", "get_config", "get_light_settings", "get_light_rooms"}) {
            reply(request(type));
        }
    }
}

}  // namespace velquon::backend
