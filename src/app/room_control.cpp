/*
 * Turns page requests into backend commands. ControlRoom maps a room to its air-conditioning
 * entity and translates the requested action into a service name and parameters. It then predicts
 * the state the unit should report next, queues the command through Commands, and updates the
 * start-time record and the operation log. ControlLight sends a switch command, cancels the light
 * room's pending light task when switching on, and logs the action. Both return failure without
 * sending when the backend link is down. addControlOperations registers both under their page
 * operation names.
 */
#include "app/room_control.h"

#include "app/ac_start_times.h"
#include "app/action_text.h"
#include "app/app.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "app/room_tasks.h"
#include "backend/client.h"
#include "backend/commands.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"

namespace velquon::app {

namespace {

// Operator written to the log when a request names none.
constexpr const char* kPageOperator = "中控端";

// True only for a JSON string equal to text; a number or null never matches.
bool isText(const util::Json& v, const char* text) { return v.is_string() && v.get<std::string>() == text; }

}  // namespace

RoomControl::RoomControl(config::Store& config, config::LightModel& light, device::Manager& devices,
                         backend::Client& link, backend::Commands& commands, AcStartTimes& acStartTimes,
                         RoomTasks& roomTasks)
    : config_(config),
      light_(light),
      devices_(devices),
      link_(&link),
      commands_(&commands),
      acStartTimes_(acStartTimes),
      roomTasks_(roomTasks) {}

ControlResult RoomControl::ControlRoom(const ControlParams& p) {
    logger::Info("收到控制请求", util::Json{{"params", ToJson(p)}});

    // An empty entity ID means the room has no mapped unit, so nothing is sent.
    std::string entityId = config_.FindEntityIDByRoom(p.RoomNo);
    if (entityId.empty()) {
        logger::Error("未找到设备映射", util::Json{{"roomNo", p.RoomNo}});
        return {-1, "room not mapped to device"};
    }
    if (!link_->IsConnected()) {
        logger::Error("WebSocket未连接");
        return {-1, "backend disconnected"};
    }

    // Action wins over Type when both are set; e.g. Action empty and Type "fan" selects the fan
    // branch.
    const std::string key = p.Action.empty() ? p.Type : p.Action;
    const config::AcSettings settings = config_.Get()->AcSettings;
    std::string wsAction;
    util::Json params = util::Json::object();
    bool powerOn = false;
    if (key == "power") {
        if (isText(p.Value, "on")) {
            powerOn = true;
            wsAction = "set_hvac_mode";
            // Power-on sets mode and temperature in one command. With no configured AutoAcMode it
            // uses cool, and a configured temperature of 0 or less falls back to 25.
            params["hvac_mode"] = settings.AutoAcMode.empty() ? "cool" : settings.AutoAcMode;
            params["temperature"] = settings.AutoAcTemp > 0 ? settings.AutoAcTemp : int64_t{25};
        } else {
            wsAction = "turn_off";
        }
    } else if (key == "mode" || key == "set_hvac_mode") {
        wsAction = "set_hvac_mode";
        params["hvac_mode"] = p.Value;
        // Refused only when the value is exactly the string heat and the setting equals 1; code -3
        // sets this apart from mapping and link failures.
        if (isText(p.Value, "heat") && settings.HeatModeDisabled == 1) {
            logger::Warn("尝试设置制热模式，但已禁用", util::Json{{"roomNo", p.RoomNo}});
            return {-3, "不支持制热模式"};
        }
    } else if (key == "temp" || key == "setTemp" || key == "set_temperature") {
        wsAction = "set_temperature";
        // A non-numeric value leaves temperature out of params, and the command still goes out
        // with empty parameters.
        if (auto v = util::AsNumber(p.Value)) params["temperature"] = util::ToInt64(*v);
    } else if (key == "fan" || key == "set_fan_mode") {
        wsAction = "set_fan_mode";
        params["fan_mode"] = p.Value;
    } else {
        return {-1, "unknown action: " + key};
    }

    // What the unit should report next, from its current record.
    device::ExpectedState expected;
    // Starts from the unit's last record so fields the command does not touch keep their present
    // values; an unknown unit leaves the defaults. An empty HvacMode falls back to the unit's
    // state.
    if (auto d = devices_.Get(entityId)) {
        expected.Temperature = d->Attributes.Temperature;
        expected.HvacMode = d->Attributes.HvacMode.empty() ? d->State : d->Attributes.HvacMode;
        expected.FanMode = device::TranslateFanMode(d->Attributes.FanMode);
        expected.State = d->State;
    }
    // Reads back only integer values. The mode branch sets no temperature, so there
    // expected.Temperature keeps the record's value.
    auto sentInt = [&](const char* name) -> std::optional<int64_t> {
        auto it = params.find(name);
        if (it == params.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int64_t>();
    };
    // A switched-off unit is expected to report off for both state and mode, temperature 0 and no
    // fan mode.
    if (wsAction == "turn_off") {
        expected.State = "off";
        expected.HvacMode = "off";
        expected.Temperature = 0;
        expected.FanMode.clear();
    } else if (wsAction == "set_fan_mode") {
        if (auto f = util::GetString(params, "fan_mode")) expected.FanMode = device::TranslateFanMode(*f);
    } else if (wsAction == "set_hvac_mode") {
        // The mode goes into both HvacMode and State; a non-string value leaves both unchanged.
        if (auto m = util::GetString(params, "hvac_mode")) {
            expected.HvacMode = *m;
            expected.State = *m;
        }
        if (auto t = sentInt("temperature")) expected.Temperature = static_cast<double>(*t);
    } else if (wsAction == "set_temperature") {
        if (auto t = sentInt("temperature")) expected.Temperature = static_cast<double>(*t);
    }

    // Start times and the log are touched only after this succeeds, so a refused command records
    // no action.
    if (!commands_->Control(backend::CommandOrigin::Page, entityId, expected, {wsAction, params})) {
        // Nothing was queued: report the link as down; the command took its record back.
        return {-1, "backend disconnected"};
    }

    logger::Info(
        "中控端控制操作",
        util::Json{{"entityId", entityId}, {"actionType", key}, {"wsAction", wsAction}, {"value", p.Value}});

    std::string actionText;
    // Only power changes the start-time record. on sets it, and any other value, such as off or a
    // non-string, clears it.
    if (key == "power") {
        if (powerOn) {
            acStartTimes_.setAcStartTime(p.RoomNo);
            actionText = "开机";
        } else {
            acStartTimes_.clearAcStartTime(p.RoomNo);
            actionText = "关机";
        }
    } else {
        actionText = getActionText(wsAction, p.Value);
    }
    // Written with the page operator when the request names none.
    oplog::Add(p.RoomNo, p.Operator.empty() ? kPageOperator : p.Operator, actionText);
    return {0, "command sent"};
}

SaveResult RoomControl::ControlLight(const std::string& entityId, const std::string& action) {
    logger::Info("控制灯光", util::Json{{"entityId", entityId}, {"action", action}});
    if (!link_->IsConnected()) return SaveResult::Fail(kLinkDown);

    // Looked up before sending. An empty result means the switch belongs to no light room, so no
    // task is cancelled and no log entry is written, but the command is still sent.
    std::string lightRoom = light_.FindLightRoomByEntityID(entityId);
    const bool on = action == "turn_on";
    if (!commands_->Light(backend::CommandOrigin::Page, entityId, action)) {
        return SaveResult::Fail(kLinkDown);
    }
    // Only turn_on cancels the room's pending light task; any other action leaves it in place.
    if (on && !lightRoom.empty()) roomTasks_.cancelRoomTask(lightRoom, "light");

    if (!lightRoom.empty()) {
        std::string name = light_.GetLightSwitchName(entityId);
        // A switch with no configured name is logged under the generic light label.
        if (name.empty()) name = "灯光";
        oplog::AddLight(lightRoom, kPageOperator, name + (on ? "灯开启" : "灯关闭"));
    }
    logger::Success("灯光控制指令已发送");
    return SaveResult::Ok();
}

// ControlRoom takes an object at argument index 0. ControlLight takes two strings: entity ID, then
// action.
void addControlOperations(PageOperationTable& t) {
    t["ControlRoom"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomControl().ControlRoom(ControlParamsFromJson(ArgObject(args, 0))));
    };
    t["ControlLight"] = [](App& a, const util::Json& args) {
        return ToJson(a.roomControl().ControlLight(ArgString(args, 0), ArgString(args, 1)));
    };
}

}  // namespace velquon::app
