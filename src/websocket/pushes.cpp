/*
 * Handles the server's pushed messages: each handler takes the message's "data" as an object or
 * array, logs and drops the message when that is missing or of the wrong kind, and passes it to
 * the callback that handler() returns, doing nothing when none is set. A devices update also gets
 * the current rooms and device and machine room maps from the config. An update-available answer
 * is rebuilt into the fields a version push carries, so onVersionPush sees one shape from both.
 */
#include "config/config.h"
#include "logger/logger.h"
#include "websocket/client_impl.h"

namespace velquon::websocket {

using Json = util::Json;

void Client::Impl::handleDevices(const Json& msg) {
    logger::Info("收到 devices 消息");
    const Json* data = util::GetArray(msg, "data");
    if (!data) {
        logger::Warn("devices 消息数据为空或格式错误");
        return;
    }
    auto h = handler(&Handlers::onDevicesUpdate);
    if (!h) return;
    config::Config c = config::Get();
    Json rooms = Json::array();
    // Each room goes through config::ToJson so the callback gets them as JSON beside the two maps.
    for (const auto& r : c.Rooms) rooms.push_back(Json(config::ToJson(r)));
    h(*data,
      Json{
          {"rooms", std::move(rooms)}, {"deviceToRoom", c.DeviceToRoom}, {"machineToRoom", c.MachineToRoom}});
}

void Client::Impl::handleConfig(const Json& msg) {
    Json keys = Json::array();
    for (const auto& [k, v] : msg.items()) keys.push_back(k);
    logger::Info("handleConfig 被调用", Json{{"messageKeys", std::move(keys)}});
    const Json* data = util::GetObject(msg, "data");
    if (!data) {
        logger::Warn("handleConfig: data 解析失败");
        return;
    }
    {
        // The flag is set before the callback runs, so it already reads true while onConfigUpdate
        // runs.
        std::unique_lock lock(mu);
        hasServerConfig = true;
    }
    if (auto h = handler(&Handlers::onConfigUpdate)) h(*data);
}

void Client::Impl::handleLightSettings(const Json& msg) {
    const Json* data = util::GetObject(msg, "data");
    if (!data) {
        logger::Warn("灯光设置数据为空");
        return;
    }
    if (auto h = handler(&Handlers::onLightSettingsUpdate)) h(*data);
}

void Client::Impl::handleLightRooms(const Json& msg) {
    const Json* data = util::GetArray(msg, "data");
    if (!data) {
        logger::Warn("灯光房间数据为空");
        return;
    }
    if (auto h = handler(&Handlers::onLightRoomsUpdate)) h(*data);
}

void Client::Impl::handleVersionPush(const Json& msg) {
    const Json* data = util::GetObject(msg, "data");
    if (!data) {
        logger::Warn("版本推送数据为空");
        return;
    }
    // Forced when force_update is boolean true or the number 1: {"force_update":1} gives true,
    // {"force_update":0} or no field gives false.
    bool force =
        util::GetBool(*data, "force_update").value_or(false) || util::GetNumber(*data, "force_update") == 1.0;
    logger::Info("收到版本更新推送",
                 Json{{"version", util::GetString(*data, "version").value_or("")}, {"forceUpdate", force}});
    if (auto h = handler(&Handlers::onVersionPush)) h(*data);
}

void Client::Impl::handleUpdateAvailable(const Json& msg) {
    // A missing code counts as 0, meaning no newer version; data is then not read.
    if (util::GetNumber(msg, "code").value_or(0) == 0) {
        logger::Info("已是最新版本");
        return;
    }
    const Json* data = util::GetObject(msg, "data");
    if (!data) {
        logger::Warn("版本检查响应数据为空");
        return;
    }
    std::string version = util::GetString(*data, "version").value_or("");
    int64_t versionCode = util::GetInt(*data, "versionCode").value_or(0);
    bool force = util::GetBool(*data, "forceUpdate").value_or(false);
    logger::Info("检查到新版本",
                 Json{{"version", version}, {"versionCode", versionCode}, {"forceUpdate", force}});
    if (auto h = handler(&Handlers::onVersionPush)) {
        // The check answer's camelCase fields are renamed to the push's snake_case ones; a missing
        // field becomes an empty string or 0.
        h(Json{{"version", version},
               {"version_code", versionCode},
               {"download_url", util::GetString(*data, "downloadUrl").value_or("")},
               {"changelog", util::GetString(*data, "changelog").value_or("")},
               {"force_update", force},
               {"file_size", util::GetInt(*data, "fileSize").value_or(0)},
               {"file_hash", util::GetString(*data, "fileHash").value_or("")}});
    }
}

}  // namespace velquon::websocket
