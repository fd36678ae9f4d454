/*
 * App's handlers for backend events: each forwards the event to the page through emit and, for
 * state and connection changes, to the sub-control server too. A state update is then routed to a
 * light room for switch entities. For other entities it goes to an AC room, where it also starts
 * or clears that room's AC start time.
 */
#include "app/app.h"
#include "app/patrols.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "server/subcontrol.h"
#include "server/ws_server.h"

namespace velquon::app {

namespace {

// A missing attributes.hvac_mode is filled from the state, in the map itself.
void fillHvacMode(util::Json& entity) {
    // Example: {"state":"cool","attributes":{}} gains attributes.hvac_mode "cool"; non-object
    // attributes or a non-string state leave the entity as it was.
    if (!entity.is_object()) return;
    auto attrs = entity.find("attributes");
    auto state = entity.find("state");
    if (attrs == entity.end() || !attrs->is_object() || state == entity.end() || !state->is_string()) return;
    if (!attrs->contains("hvac_mode")) (*attrs)["hvac_mode"] = *state;
}

}  // namespace

void App::onStateUpdate(util::Json entity) {
    // The lines of every state update are written from text, not built as JSON.
    thread_local std::string data;
    logger::InfoPrepared(
        "状态更新回调被调用",
        logger::Fields(data)
            .Formatted("deviceToRoomSize", std::to_string(config_.Get()->DeviceToRoom.size()))
            .Value("entity_id", util::GetMember(entity, "entity_id"))
            .Done());
    // hvac_mode is filled before the page and the sub-control server see the entity, and both see
    // it before entity_id is checked, so an entity without one is still forwarded.
    fillHvacMode(entity);
    emit("state-update", util::Json{{"type", "state_update"}, {"data", entity}});
    subServer_->BroadcastStateUpdate(entity);

    auto id = util::GetString(entity, "entity_id");
    if (!id) {
        logger::Warn("状态更新缺少entity_id");
        return;
    }
    // Switch entities go only to their light room and never touch the AC start times; a switch in
    // no light room is dropped without a log.
    if (device::IsSwitchEntity(*id)) {
        std::string lightRoom = light_.FindLightRoomByEntityID(*id);
        if (lightRoom.empty()) return;
        logger::Info("灯光状态更新", util::Json{{"entityID", *id},
                                                {"lightRoomNo", lightRoom},
                                                {"state", util::GetMember(entity, "state") ? entity["state"]
                                                                                           : util::Json()}});
        broadcastLightStatusToRoom(lightRoom, entity);
        return;
    }
    std::string roomNo = config_.FindRoomByEntityID(*id);
    logger::InfoPrepared("查找房间号", logger::Fields(data).Text("entityID", *id).Text("roomNo", roomNo).Done());
    if (roomNo.empty()) {
        logger::Warn("找不到entity_id对应的房间", util::Json{{"entityID", *id}});
        return;
    }
    broadcastStatusToRoom(roomNo, entity);
    // Example: states "cool" then "heat" set the start time once, at "cool"; "off" clears it;
    // "unavailable" and "unknown" leave it as it was.
    if (auto state = util::GetString(entity, "state")) {
        if (*state == "off") {
            acStartTimes_.clearAcStartTime(roomNo);
        } else if (*state != "unavailable" && *state != "unknown" && !acStartTimes_.getAcStartTime(roomNo)) {
            acStartTimes_.setAcStartTime(roomNo);
        }
    }
}

void App::onDevicesUpdate(const util::Json& devices, const util::Json& maps) {
    // A copy, since the input is const and each array element gets hvac_mode filled.
    util::Json list = devices;
    if (list.is_array()) {
        for (auto& e : list) fillHvacMode(e);
    }
    emit("devices-updated", util::Json{{"type", "devices"}, {"data", list}, {"config", maps}});
}

void App::onConfigUpdate(const util::Json& config) {
    emit("server-config-updated", util::Json{{"type", "config"}, {"data", config}});
}

void App::onConnectionStatus(bool connected) {
    emit("websocket-status", util::Json{{"connected", connected}});
    subServer_->BroadcastWSStatus(connected);
}

void App::onAcSettingsSaved(bool success, const std::string& msg) {
    emit("ac-settings-saved", util::Json{{"success", success}, {"msg", msg}});
}

void App::onLightSettings(const util::Json& settings) {
    emit("light-settings-updated", settings);
    // The WebSocket server hears of it only when _enabledChanged is exactly true; the light patrol
    // restarts on every settings event.
    if (util::GetBool(settings, "_enabledChanged") == true) wsServer_->NotifyLightSettingsChanged();
    patrols_->restartLightPatrol();
}

void App::onLightRooms(const util::Json& rooms) { emit("light-rooms-updated", rooms); }

void App::onKicked(const std::string& msg) { emit("account-kicked", util::Json{{"msg", msg}}); }

void App::onUpdateStatus(updater::UpdateStatus status, double progress,
                         const std::optional<updater::UpdateInfo>& info) {
    util::Json payload{{"status", std::string(updater::ToString(status))},
                       {"progress", util::Number(progress)}};
    // version and changelog are added only when update info is present.
    if (info) {
        payload["version"] = info->version;
        payload["changelog"] = info->changelog;
    }
    emit("update-status", payload);
}

}  // namespace velquon::app
