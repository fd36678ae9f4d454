/*
 * TerminalCommands turns terminal requests into backend commands and operation-log entries.
 * handleSubControlRequest first checks the backend link. A switch entity is sent through
 * commands_->Light and any other entity through Control, and the request is then logged under the
 * room the entity belongs to. handleSubControlRoomRequest hands a room command to the room-control
 * hook given at construction. Both record the operator name they receive.
 */
#include "app/subcontrol_commands.h"

#include "backend/client.h"
#include "backend/commands.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "util/text.h"

namespace velquon::app {

TerminalCommands::TerminalCommands(config::Store& config, config::LightModel& light, backend::Client* link,
                                   backend::Commands* commands, ControlRoomHook controlRoom)
    : config_(config),
      light_(light),
      link_(link),
      commands_(commands),
      controlRoom_(std::move(controlRoom)) {}

// Returns {true, ""} once the command is accepted. It returns false with a message when the link
// is down or when the command is refused.
std::pair<bool, std::string> TerminalCommands::handleSubControlRequest(
    const std::string& entityId, const std::string& action, const std::optional<util::Json>& params,
    const std::string& op) {
    if (!link_->IsConnected()) return {false, "后端未连接"};
    // Switch entities take the light route with a plain on/off log line. Every other entity gets a
    // log text chosen by action.
    const bool isLight = device::IsSwitchEntity(entityId);
    if (isLight) {
        const bool on = action == "turn_on";
        // A message the link refuses (full queue) did not happen: nothing is expected or logged.
        if (!commands_->Light(backend::CommandOrigin::Terminal, entityId, action)) {
            return {false, "后端未连接"};
        }
        // The log entry is written only when the light model knows the entity's room. An entity
        // with no room is still sent but leaves no log entry.
        std::string lightRoom = light_.FindLightRoomByEntityID(entityId);
        if (!lightRoom.empty()) {
            std::string name = light_.GetLightSwitchName(entityId);
            if (name.empty()) name = "灯光";
            oplog::AddLight(lightRoom, op, name + (on ? "灯开启" : "灯关闭"));
        }
    } else {
        if (!commands_->Control(backend::CommandOrigin::Terminal, entityId, {}, {action, params})) {
            return {false, "后端未连接"};
        }
        std::string roomNo = config_.FindRoomByEntityID(entityId);
        if (!roomNo.empty()) {
            std::string text;
            // Yields null when params is absent or lacks the key. A set_* action without its key
            // therefore leaves text empty and is not logged.
            auto param = [&](const char* key) -> const util::Json* {
                return params ? util::GetMember(*params, key) : nullptr;
            };
            if (action == "turn_on") {
                text = "开机";
            } else if (action == "turn_off") {
                text = "关机";
            } else if (action == "set_fan_mode") {
                if (auto v = param("fan_mode")) text = "切换风速 " + util::ValueText(*v);
            } else if (action == "set_hvac_mode") {
                if (auto v = param("hvac_mode")) text = "切换模式 " + util::ValueText(*v);
            } else if (action == "set_temperature") {
                if (auto v = param("temperature")) text = "设定温度 " + util::ValueText(*v) + "°C";
            } else {
                // Any other action is logged as the action name plus the params text, or an empty
                // object's text when there are none.
                text = action + ": " + util::ValueText(params ? *params : util::Json::object());
            }
            if (!text.empty()) oplog::Add(roomNo, op, text);
        }
    }
    logger::Info("副中控控制请求已转发", util::Json{{"entityID", entityId},
                                                    {"action", action},
                                                    {"params", params ? *params : util::Json()},
                                                    {"operator", op},
                                                    {"isLight", isLight}});
    return {true, ""};
}

std::pair<int64_t, std::string> TerminalCommands::handleSubControlRoomRequest(const std::string& roomNo,
                                                                              const std::string& action,
                                                                              const util::Json& value,
                                                                              const std::string& op) {
    // Type is left empty, and the hook's code and message are returned unchanged.
    auto r = controlRoom_(ControlParams{roomNo, action, "", value, op});
    return {r.Code, r.Msg};
}

}  // namespace velquon::app
