/*
 * Builds the AC_STATUS_PUSH message for a room from a device state report and broadcasts it to
 * that room's WebSocket clients. A simpler light status push goes to the matching light room. Each
 * value is read first from the report's attributes and then overridden by the same key at the
 * report's top level, with fixed fallbacks when neither has it. The room's control permission, its
 * disable period and the stored client temperature range are folded in from the config store.
 */
#include "app/status_pushes.h"

#include "app/app.h"
#include "config/config.h"
#include "logger/logger.h"
#include "server/ws_server.h"

namespace velquon::app {

util::Json buildAcStatusPush(config::Store& config, const std::string& roomNo, const util::Json& device) {
    const util::Json* attrs = util::GetObject(device, "attributes");
    std::string state = util::GetString(device, "state").value_or("");
    logger::Info("解析设备数据", util::Json{{"attrs", attrs ? *attrs : util::Json()}, {"state", state}});

    // The top level wins: attributes temperature 24 and top-level temperature 22 give 22. When
    // neither has the key, the fallback applies, 25 for the current temperature and 26 for the set
    // one.
    auto number = [&](const char* key, double fallback) {
        double v = fallback;
        if (attrs) {
            if (auto n = util::GetNumber(*attrs, key)) v = *n;
        }
        if (auto n = util::GetNumber(device, key)) v = *n;
        return v;
    };
    double currentTemp = number("current_temperature", 25.0);
    double setTemp = number("temperature", 26.0);

    std::string mode = "off";
    if (attrs) {
        if (auto m = util::GetString(*attrs, "hvac_mode"); m && !m->empty()) {
            mode = *m;
            thread_local std::string data;
            logger::InfoPrepared("hvacMode 从 attrs 获取", logger::Fields(data).Text("hvac_mode", *m).Done());
        }
    }
    if (auto m = util::GetString(device, "hvac_mode"); m && !m->empty()) {
        mode = *m;
        logger::Info("hvacMode 从 deviceData 获取");
    }
    static const char* kModes[] = {"cool", "heat", "auto", "dry", "fan_only", "heat_cool", "off"};
    // Only when no mode was found is the state used, and only if it names a known mode: state
    // "heat" with no hvac_mode gives mode "heat", while an unknown state leaves "off".
    if (mode == "off" || mode.empty()) {
        for (const char* m : kModes) {
            if (state == m) {
                mode = state;
                logger::Info("hvacMode 从 state 获取");
                break;
            }
        }
    }

    std::string fanSpeed = "auto";
    if (attrs) {
        if (auto f = util::GetString(*attrs, "fan_mode")) fanSpeed = *f;
    }
    if (auto f = util::GetString(device, "fan_mode")) fanSpeed = *f;

    const bool online = state != "unavailable";
    // Any state other than "off" or "unavailable", empty text included, counts as powered on. Off
    // power forces the mode to off even when hvac_mode said "cool".
    const std::string power = (state == "off" || state == "unavailable") ? "off" : "on";
    if (power == "off") mode = "off";

    bool allow = true;
    // A disable period overrides the room's own setting. A room missing from the config allows
    // control unless it is in a disable period.
    if (auto room = config.FindRoomByNo(roomNo)) allow = room->AllowClientControl;
    if (config.IsRoomInDisablePeriod(roomNo)) allow = false;

    int64_t minTemp = 16, maxTemp = 30;
    if (config.Exists()) {
        auto s = config.Get()->AcSettings;
        minTemp = s.ClientMinTemp;
        maxTemp = s.ClientMaxTemp;
    }

    util::Json push{{"cmd", "AC_STATUS_PUSH"},
                    {"roomNo", roomNo},
                    {"online", online},
                    {"currentTemp", util::Number(currentTemp)},
                    {"setTemp", util::Number(setTemp)},
                    {"mode", mode},
                    {"fanSpeed", fanSpeed},
                    {"power", power},
                    {"minTemp", minTemp},
                    {"maxTemp", maxTemp},
                    {"allowClientControl", allow}};
    return push;
}

void App::broadcastStatusToRoom(const std::string& roomNo, const util::Json& device) {
    logger::Info("broadcastStatusToRoom 被调用", util::Json{{"roomNo", roomNo}, {"deviceData", device}});
    util::Json push = buildAcStatusPush(config_, roomNo, device);
    logger::Info("广播状态推送", util::Json{{"statusPush", push}});
    wsServer_->BroadcastToRoom(roomNo, push);
}

void App::broadcastLightStatusToRoom(const std::string& lightRoomNo, const util::Json& device) {
    util::Json push{{"cmd", "LIGHT_STATUS_PUSH"},
                    {"lightRoomNo", lightRoomNo},
                    {"entityId", util::GetString(device, "entity_id").value_or("")},
                    {"state", util::GetString(device, "state").value_or("")}};
    logger::Info("广播灯光状态推送", util::Json{{"lightStatusPush", push}});
    wsServer_->BroadcastToLightRoom(lightRoomNo, push);
}

}  // namespace velquon::app
