/*
 * Applies the backend's pushed messages to local state: devices, server configuration, light
 * settings and rooms, state updates, version offers and support contacts. Each handler reads the
 * message's "data" member and writes through config::Store, the light model, the device registry
 * or the config user-data functions. It then tells client PCs through the notifier and calls the
 * registered page handler when one is set. mu_ guards hasServerConfig_, the handlers and the
 * notifier. handleConfig sets the flag and handleDisconnect clears it; while it is unset,
 * handleDevices builds temporary rooms from the device list.
 */
#include "app/backend_pushes.h"

#include <cmath>

#include "app/outside_changes.h"
#include "config/config.h"
#include "config/light.h"
#include "config/user_data.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "scanner/scanner.h"
#include "util/text.h"

namespace velquon::app {

using Json = util::Json;

namespace {

// A missing or non-string member gives empty text.
std::string textOf(const Json& obj, const char* key) { return util::GetString(obj, key).value_or(""); }

// Keeps only string-valued members; a missing or non-object member gives an empty map.
std::map<std::string, std::string> textEntries(const Json& obj, const char* key) {
    std::map<std::string, std::string> out;
    if (const Json* m = util::GetObject(obj, key)) {
        for (auto it = m->begin(); it != m->end(); ++it) {
            if (it->is_string()) out[it.key()] = it->get<std::string>();
        }
    }
    return out;
}

// The JSON kind of a member, for the log; null when absent.
Json kindOf(const Json* v) {
    if (!v) return nullptr;
    return v->type_name();
}

// The field is written only when the member is a number; otherwise the earlier value stays, so a
// partial push changes only what it carries.
void readInt(const Json& obj, const char* key, int64_t& field) {
    if (auto v = util::GetNumber(obj, key)) field = util::ToInt64(*v);
}

void readFlag(const Json& obj, const char* key, int& field) {
    if (auto v = util::GetNumber(obj, key)) {
        int64_t n = util::ToInt64(*v);
        // Clamps into the 32-bit range, so 5000000000 becomes 2147483647 and does not wrap.
        field = static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
    }
}

void readText(const Json& obj, const char* key, std::string& field) {
    if (auto v = util::GetString(obj, key)) field = *v;
}

void applyAcSettings(config::Store& config, const Json& a) {
    // Starting from the stored settings keeps every field the push omits; without a stored
    // configuration the defaults are the base.
    config::AcSettings s = config.Exists() ? config.Get()->AcSettings : config::AcSettings{};
    readInt(a, "clientMinTemp", s.ClientMinTemp);
    readInt(a, "clientMaxTemp", s.ClientMaxTemp);
    readText(a, "autoAcDelay", s.AutoAcDelay);
    readText(a, "autoAcMode", s.AutoAcMode);
    readInt(a, "autoAcTemp", s.AutoAcTemp);
    readFlag(a, "autoShutdownEnabled", s.AutoShutdownEnabled);
    readFlag(a, "patrolEnabled", s.PatrolEnabled);
    readFlag(a, "patrolCheckRunningState", s.PatrolCheckRunningState);
    readInt(a, "patrolInterval", s.PatrolInterval);
    readInt(a, "idleTimeBeforeShutdown", s.IdleTimeBeforeShutdown);
    readText(a, "clientDisplayText", s.ClientDisplayText);
    readFlag(a, "noPatrolEnabled", s.NoPatrolEnabled);
    readText(a, "noPatrolStartTime", s.NoPatrolStartTime);
    readText(a, "noPatrolEndTime", s.NoPatrolEndTime);
    readFlag(a, "heatModeDisabled", s.HeatModeDisabled);
    readFlag(a, "fanOnlyDisabled", s.FanOnlyDisabled);
    readFlag(a, "autoModeDisabled", s.AutoModeDisabled);
    readFlag(a, "dryModeDisabled", s.DryModeDisabled);
    readFlag(a, "coolModeDisabled", s.CoolModeDisabled);
    readFlag(a, "antiExternalControlEnabled", s.AntiExternalControlEnabled);
    readFlag(a, "irRepeaterEnabled", s.IrRepeaterEnabled);
    // clientDisplayText is also written to the configuration's top-level field, in its own update
    // before the settings are stored.
    if (auto text = util::GetString(a, "clientDisplayText")) {
        config.Update([&](config::Config& c) { c.ClientDisplayText = *text; });
    }
    config.UpdateAcSettings(s);
    logger::Info("收到空调设置", Json{{"clientMinTemp", s.ClientMinTemp},
                                      {"clientMaxTemp", s.ClientMaxTemp},
                                      {"heatModeDisabled", s.HeatModeDisabled},
                                      {"fanOnlyDisabled", s.FanOnlyDisabled},
                                      {"autoModeDisabled", s.AutoModeDisabled},
                                      {"dryModeDisabled", s.DryModeDisabled},
                                      {"coolModeDisabled", s.CoolModeDisabled}});
}

void applyRooms(config::Store& config, const Json& list) {
    // Without a stored configuration, rooms get the limits 16 to 30; otherwise they inherit the
    // client limits that handleConfig has just applied from acSettings.
    int64_t minTemp = 16, maxTemp = 30;
    if (config.Exists()) {
        auto s = config.Get()->AcSettings;
        minTemp = s.ClientMinTemp;
        maxTemp = s.ClientMaxTemp;
    }
    std::vector<config::Room> rooms;
    std::size_t machines = 0, devices = 0;
    for (const Json& el : list) {
        if (!el.is_object()) continue;
        config::Room r;
        r.MinTemp = minTemp;
        r.MaxTemp = maxTemp;
        // The push carries none of these, so every pushed room starts at 25 degrees, cool mode,
        // auto fan, with client control allowed.
        r.DefaultTemp = 25;
        r.Mode = "cool";
        r.Fan = "auto";
        r.AllowClientControl = true;
        r.RoomNo = textOf(el, "roomNo");
        r.RoomName = textOf(el, "roomName");
        r.ShopName = textOf(el, "shopName");
        if (const Json* ds = util::GetArray(el, "devices")) {
            for (const Json& d : *ds) {
                if (d.is_object()) r.Devices.push_back({textOf(d, "entity_id"), textOf(d, "device_name")});
            }
        }
        if (const Json* ms = util::GetArray(el, "machines")) {
            for (const Json& m : *ms) {
                if (m.is_string()) {
                    r.Machines.push_back(m.get<std::string>());
                } else if (m.is_number()) {
                    // Numeric machine entries are rounded and stored as text, so 12.0 gives "12"
                    // and 3.6 gives "4".
                    r.Machines.push_back(util::FormatNumber(util::ToInt64(std::nearbyint(m.get<double>()))));
                }
            }
        }
        // Rules are stored only for rooms that have a number; rooms without one still join the
        // list and the counts.
        if (!r.RoomNo.empty()) {
            // Rule fields the push omits take the RoomSetting defaults and not the previously
            // stored values; only the remote-control lock is carried over.
            config::RoomSetting rule;
            readInt(el, "minOnlineCount", rule.MinOnlineCount);
            readFlag(el, "minOnlineEnabled", rule.MinOnlineEnabled);
            readText(el, "disableStartTime", rule.DisableStartTime);
            readText(el, "disableEndTime", rule.DisableEndTime);
            readFlag(el, "disablePeriodEnabled", rule.DisablePeriodEnabled);
            readFlag(el, "disabled", rule.Disabled);
            readInt(el, "autoShutdownHours", rule.AutoShutdownHours);
            // The remote-control lock is local.
            rule.RemoteControlDisabled = config.GetRoomSetting(r.RoomNo).RemoteControlDisabled;
            config.SetRoomSetting(r.RoomNo, rule);
        }
        machines += r.Machines.size();
        devices += r.Devices.size();
        rooms.push_back(std::move(r));
    }
    std::size_t count = rooms.size();
    // The whole room list is replaced; non-object elements are dropped.
    config.UpdateRooms(std::move(rooms));
    const config::ConfigPtr snapshot = config.Get();
    const config::Config& c = *snapshot;
    logger::Info("房间配置已更新", Json{{"roomCount", count},
                                        {"totalMachines", machines},
                                        {"totalDevices", devices},
                                        {"machineToRoomSize", c.MachineToRoom.size()},
                                        {"deviceToRoomSize", c.DeviceToRoom.size()}});
}

// Stores the pushed bindings of one kind and records their computers as known. A computer the
// push gives no address, or an empty one, keeps the address already known for it.
void applyBindings(const Json& data, const char* bindingsKey, const char* ipsKey, const std::string& type,
                   const char* logText) {
    auto bindings = textEntries(data, bindingsKey);
    auto ips = textEntries(data, ipsKey);
    // Any type other than "ac" stores light bindings.
    if (type == "ac") {
        config::UpdateComputerNameToRoom(bindings);
    } else {
        config::UpdateLightComputerNameToRoom(bindings);
    }
    for (const auto& [name, room] : bindings) {
        auto ip = ips.find(name);
        if (ip != ips.end() && !ip->second.empty()) {
            config::AddKnownComputer(name, ip->second);
        } else {
            auto known = config::GetKnownComputerByName(name);
            config::AddKnownComputer(name, known ? known->IP : "");
        }
    }
    logger::Info(logText, Json{{"count", bindings.size()}, {"ipCount", ips.size()}});
}

}  // namespace

// Non-object elements are skipped, and a missing id becomes 0.
std::vector<config::SupportContact> ParseSupportContacts(const Json& list) {
    std::vector<config::SupportContact> contacts;
    for (const Json& el : list) {
        if (!el.is_object()) continue;
        config::SupportContact c;
        c.ID = util::GetInt(el, "id").value_or(0);
        c.Region = textOf(el, "region");
        c.Name = textOf(el, "name");
        c.Wechat = textOf(el, "wechat");
        c.Phone = textOf(el, "phone");
        contacts.push_back(std::move(c));
    }
    return contacts;
}

void BackendPushes::generateConfigFromDevices(const Json& list) {
    std::vector<config::Room> rooms;
    std::map<std::string, std::string> deviceToRoom;
    std::size_t position = 0;
    for (const Json& el : list) {
        // position counts every element, including skipped non-objects, so a digitless third
        // element becomes "R003".
        position++;
        if (!el.is_object()) continue;
        std::string id = textOf(el, "entity_id");
        std::string name = textOf(el, "name");
        // An empty name falls back to the entity id.
        if (name.empty()) name = id;
        std::string digits;
        // The first run of digits in the name sets the room number: "Room 7A" gives "R007" and
        // "Hall 1204" gives "R1204".
        auto first = name.find_first_of("0123456789");
        if (first != std::string::npos) {
            auto end = name.find_first_not_of("0123456789", first);
            digits = name.substr(first, end == std::string::npos ? std::string::npos : end - first);
        } else {
            digits = std::to_string(position);
        }
        if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
        config::Room r;
        r.RoomNo = "R" + digits;
        r.RoomName = name;
        r.MinTemp = 16;
        r.MaxTemp = 30;
        r.DefaultTemp = 25;
        r.Mode = "cool";
        r.Fan = "auto";
        r.AllowClientControl = true;
        deviceToRoom[id] = r.RoomNo;
        rooms.push_back(std::move(r));
    }
    // Rooms and the device map are replaced together, so each room's device appears in the map
    // under the same number.
    config_.UpdateRooms(std::move(rooms));
    config_.UpdateDeviceToRoom(std::move(deviceToRoom));
}

void BackendPushes::handleDevices(const Json& msg) {
    logger::Info("收到 devices 消息");
    const Json* data = util::GetArray(msg, "data");
    if (!data) {
        logger::Warn("devices 消息数据为空或格式错误");
        return;
    }
    auto& registry = devices_;
    // Clearing first means devices missing from this push disappear; non-object elements are
    // skipped.
    registry.Clear();
    for (const Json& el : *data) {
        if (el.is_object()) registry.UpdateFromDataWithFilter(el, true);
    }
    bool serverConfig = false;
    {
        // The flag is read once under the reader lock, and that copy decides both the temporary
        // configuration and the log.
        util::ReaderLock lock(mu_);
        serverConfig = hasServerConfig_;
    }
    // Until a server configuration is applied, the device list supplies temporary rooms; after
    // that the server's rooms stand.
    if (!serverConfig) {
        generateConfigFromDevices(*data);
        logger::Info("生成临时配置（等待服务器配置）", Json{{"roomCount", config_.Get()->Rooms.size()}});
    }
    const config::ConfigPtr snapshot = config_.Get();
    const config::Config& c = *snapshot;
    logger::Success("获取设备列表成功", Json{{"deviceCount", registry.Count()},
                                             {"roomCount", c.Rooms.size()},
                                             {"hasServerConfig", serverConfig}});
    auto h = handler(&Handlers::onDevicesUpdate);
    // Without a page handler the update still counts: the registry and the configuration are
    // already written.
    if (!h) return;
    Json rooms = Json::array();
    for (const auto& r : c.Rooms) rooms.push_back(Json(config::ToJson(r)));
    h(*data,
      Json{
          {"rooms", std::move(rooms)}, {"deviceToRoom", c.DeviceToRoom}, {"machineToRoom", c.MachineToRoom}});
}

void BackendPushes::handleConfig(const Json& msg) {
    Json keys = Json::array();
    for (const auto& [k, v] : msg.items()) keys.push_back(k);
    logger::Info("handleConfig 被调用", Json{{"messageKeys", std::move(keys)}});
    const Json* data = util::GetObject(msg, "data");
    if (!data) {
        logger::Warn("handleConfig: data 解析失败");
        return;
    }

    // acSettings is applied before rooms so the new rooms inherit the updated client temperature
    // limits.
    if (const Json* a = util::GetObject(*data, "acSettings")) applyAcSettings(config_, *a);
    if (const Json* rooms = util::GetArray(*data, "rooms")) applyRooms(config_, *rooms);

    // Only an object member replaces the map; otherwise the old mapping stays and the member's
    // JSON kind is logged.
    if (util::GetObject(*data, "deviceToRoom")) {
        auto m = textEntries(*data, "deviceToRoom");
        std::size_t n = m.size();
        config_.UpdateDeviceToRoom(std::move(m));
        logger::Info("更新deviceToRoom映射", Json{{"count", n}});
    } else {
        logger::Warn("deviceToRoom解析失败或为空",
                     Json{{"rawType", kindOf(util::GetMember(*data, "deviceToRoom"))}});
    }

    // machineToRoom is always replaced, and a missing member gives an empty map; the room machine
    // lists are then synced from it.
    config_.UpdateMachineToRoom(textEntries(*data, "machineToRoom"));
    config_.SyncRoomMachinesFromMapping();

    applyBindings(*data, "computerNameToRoom", "computerNameIps", "ac", "从服务器恢复计算机名绑定");
    applyBindings(*data, "lightComputerNameToRoom", "lightComputerNameIps", "light",
                  "从服务器恢复灯光计算机名绑定");

    // The scanner reloads after both binding kinds are stored, so it sees the restored bindings.
    if (auto scanner = scanner_(); scanner && scanner->IsRunning()) {
        scanner->ReloadMappings();
        logger::Info("同步服务器配置后刷新scanner映射");
    }
    // Client PCs register again only once the new bindings are stored, so they find their rooms.
    if (auto n = notifier()) n->NotifyAllClientsToReregister();

    // Support contacts change only when the configuration carries a list.
    if (const Json* list = util::GetArray(*data, "supportContacts")) {
        auto contacts = ParseSupportContacts(*list);
        std::size_t n = contacts.size();
        config_.SetSupportContacts(std::move(contacts));
        logger::Info("收到技术支持联系人", Json{{"count", n}});
    }

    {
        // The flag is set only after everything is stored, so later devices pushes keep the
        // server's rooms.
        util::WriterLock lock(mu_);
        hasServerConfig_ = true;
    }
    const config::ConfigPtr snapshot = config_.Get();
    const config::Config& c = *snapshot;
    logger::Success("已更新服务端配置",
                    Json{{"roomCount", c.Rooms.size()}, {"machineCount", c.MachineToRoom.size()}});
    if (auto h = handler(&Handlers::onConfigUpdate)) h(*data);
}

void BackendPushes::handleLightSettings(const Json& msg) {
    const Json* data = util::GetObject(msg, "data");
    if (!data) {
        logger::Warn("灯光设置数据为空");
        return;
    }
    // Read before the update so the first readiness can be told apart from a later change.
    bool wasReady = light_.IsLightSettingsReady();
    logger::Info("收到灯光设置", Json{{"wasReady", wasReady}});
    bool changed = light_.UpdateLightSettings(*data);
    if (auto n = notifier()) {
        // The first time the settings are ready, all clients re-register; later ones are pushed
        // only when UpdateLightSettings reports a change. Without a notifier, the settings are
        // still stored.
        if (!wasReady) {
            logger::Info("灯光设置首次就绪，通知所有客户端重新注册");
            n->NotifyAllClientsToReregister();
        } else if (changed) {
            logger::Info("灯光设置变化，推送给所有客户端");
            n->PushLightSettingsToClients();
        }
    }
    if (auto h = handler(&Handlers::onLightSettingsUpdate)) h(*data);
}

void BackendPushes::handleLightRooms(const Json& msg) {
    const Json* data = util::GetArray(msg, "data");
    if (!data) {
        logger::Warn("灯光房间数据为空");
        return;
    }
    std::size_t index = 0;
    for (const Json& el : *data) {
        if (el.is_object()) {
            // A missing roomNo falls back to room_name, for the log only.
            std::string roomNo = util::GetString(el, "roomNo").value_or(textOf(el, "room_name"));
            const Json* devices = util::GetArray(el, "devices");
            logger::Info(
                "灯光房间数据详情",
                Json{{"index", index}, {"roomNo", roomNo}, {"deviceCount", devices ? devices->size() : 0}});
        }
        // index counts non-object elements too, so it matches each element's position in the list.
        index++;
    }
    logger::Info("收到灯光房间列表", Json{{"count", data->size()}});
    auto changed = light_.UpdateLightRooms(*data);
    // Only the machines that UpdateLightRooms reports as changed are told to re-register.
    if (!changed.empty()) {
        if (auto n = notifier()) {
            logger::Info("灯光房间变化，通知相关客户端重新注册", Json{{"changedMachines", changed}});
            n->NotifyMachinesAdded(changed);
        }
    }
    if (auto h = handler(&Handlers::onLightRoomsUpdate)) h(*data);
}

void BackendPushes::handleStateUpdate(const Json& msg) {
    // Outside-change tracking sees every state message; the page handler gets only messages whose
    // data is an object.
    outsideChanges_.handleStateUpdate(msg);
    const Json* data = util::GetObject(msg, "data");
    if (!data) return;
    if (auto h = handler(&Handlers::onStateUpdate)) h(*data);
}

void BackendPushes::handleVersionPush(const Json& msg) {
    const Json* data = util::GetObject(msg, "data");
    if (!data) {
        logger::Warn("版本推送数据为空");
        return;
    }
    // Force is accepted either as boolean true or as the number 1.
    bool force =
        util::GetBool(*data, "force_update").value_or(false) || util::GetNumber(*data, "force_update") == 1.0;
    logger::Info("收到版本更新推送",
                 Json{{"version", util::GetString(*data, "version").value_or("")}, {"forceUpdate", force}});
    if (auto h = handler(&Handlers::onVersionPush)) h(*data, OfferSource::Push);
}

void BackendPushes::handleUpdateAvailable(const Json& msg) {
    // A missing or zero code means no newer version, and nothing reaches the handler.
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
        // Fields are renamed to the keys a version push uses, so one handler serves both paths and
        // OfferSource tells them apart.
        h(Json{{"version", version},
               {"version_code", versionCode},
               {"download_url", util::GetString(*data, "downloadUrl").value_or("")},
               {"changelog", util::GetString(*data, "changelog").value_or("")},
               {"force_update", force},
               {"file_size", util::GetInt(*data, "fileSize").value_or(0)},
               {"file_hash", util::GetString(*data, "fileHash").value_or("")}},
          OfferSource::Check);
    }
}

void BackendPushes::handleSupportContactsRefresh(const Json& msg) {
    const Json* data = util::GetObject(msg, "data");
    // A missing data object or list makes the refresh do nothing.
    const Json* list = data ? util::GetArray(*data, "supportContacts") : nullptr;
    if (!list) return;
    auto contacts = ParseSupportContacts(*list);
    // The page's copy is built from the parsed contacts before they are moved into the store.
    Json pushed = Json::array();
    for (const auto& c : contacts) pushed.push_back(Json(config::ToJson(c)));
    std::size_t count = contacts.size();
    config_.SetSupportContacts(std::move(contacts));
    logger::Info("技术支持联系人已更新", Json{{"count", count}});
    if (auto h = handler(&Handlers::onConfigUpdate)) {
        h(Json{{"type", "support_contacts_update"}, {"supportContacts", std::move(pushed)}});
    }
}

void BackendPushes::handleAcSettingsSaved(const std::string& message) {
    if (auto h = handler(&Handlers::onAcSettingsSaved)) h(true, message);
}

void BackendPushes::handleKicked(const std::string& message) {
    if (auto h = handler(&Handlers::onKicked)) h(message);
}

void BackendPushes::handleDisconnect() {
    // Clearing the devices and the flag means the next devices push before a configuration builds
    // temporary rooms again.
    devices_.Clear();
    // A configuration applied while the logout was under way does not survive it.
    util::WriterLock lock(mu_);
    hasServerConfig_ = false;
}

void BackendPushes::SetCallbacks(StateUpdateHandler onStateUpdate, DevicesUpdateHandler onDevicesUpdate,
                                 ConfigUpdateHandler onConfigUpdate,
                                 AcSettingsSavedHandler onAcSettingsSaved) {
    // All four handlers are replaced together, so passing an empty function clears that handler.
    util::WriterLock lock(mu_);
    auto& h = handlers_;
    h.onStateUpdate = std::move(onStateUpdate);
    h.onDevicesUpdate = std::move(onDevicesUpdate);
    h.onConfigUpdate = std::move(onConfigUpdate);
    h.onAcSettingsSaved = std::move(onAcSettingsSaved);
}

void BackendPushes::SetLightSettingsCallback(LightSettingsHandler handler) {
    util::WriterLock lock(mu_);
    handlers_.onLightSettingsUpdate = std::move(handler);
}

void BackendPushes::SetLightRoomsCallback(LightRoomsHandler handler) {
    util::WriterLock lock(mu_);
    handlers_.onLightRoomsUpdate = std::move(handler);
}

void BackendPushes::SetKickedCallback(KickedHandler handler) {
    util::WriterLock lock(mu_);
    handlers_.onKicked = std::move(handler);
}

void BackendPushes::SetVersionPushCallback(VersionPushHandler handler) {
    util::WriterLock lock(mu_);
    handlers_.onVersionPush = std::move(handler);
}

void BackendPushes::SetClientNotifier(std::shared_ptr<ClientNotifier> notifier) {
    util::WriterLock lock(mu_);
    // Replaces any earlier notifier; the handlers reach it through notifier().
    clientNotifier_ = std::move(notifier);
}

}  // namespace velquon::app
