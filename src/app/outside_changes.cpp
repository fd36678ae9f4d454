/*
 * Handles the backend's state_update messages. A switch's report goes to the light model; if that
 * light's physical panel is disabled and the light model calls the report external, a Rollback
 * light command restores the remembered state instead of recording the report. For other entities,
 * while AntiExternalControlEnabled is 1, the first report becomes the baseline. A later report
 * that the device manager calls an external change is answered by Rollback commands built from
 * that baseline. Every message with data ends by updating the device manager from it.
 */
#include "app/outside_changes.h"

#include <cmath>

#include "backend/commands.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"

namespace velquon::app {

using Json = util::Json;
using backend::CommandOrigin;
using backend::Commands;
using backend::ControlStep;

namespace {

// Canonical fan speeds back to the names that commands use.
std::string translateFanModeForSend(const std::string& fan) {
    if (fan == "auto") return "自动";
    if (fan == "low") return "低风";
    if (fan == "medium") return "中风";
    if (fan == "high") return "高风";
    // Any other value, an empty one included, is sent as it is.
    return fan;
}

// Temperatures go out as integers; what was sent is what the unit should report.
int64_t sentTemp(double t) { return util::ToInt64(t); }

void rollbackToState(Commands& commands, const std::string& id, const device::LastKnownState& b,
                     const std::string& state, const std::string& mode, double temp, const std::string& fan) {
    // A unit counts as off when either its state or its mode is "off". Baseline off with the
    // report on needs one turn_off; baseline on with the report off needs one set_hvac_mode;
    // otherwise each differing field gets its own step.
    const bool baselineOff = b.State == "off" || b.HvacMode == "off";
    const bool reportOff = state == "off" || mode == "off";
    constexpr auto kOrigin = CommandOrigin::Rollback;

    if (baselineOff && !reportOff) {
        logger::Info("回滚: 恢复关机状态", Json{{"entity_id", id}, {"from", mode}, {"to", "off"}});
        commands.Control(kOrigin, id, device::ExpectedState{0, "off", "", "off"}, {"turn_off"});
        logger::Success("外部控制回滚命令已发送（关机）", Json{{"entity_id", id}});
        return;
    }
    if (!baselineOff && reportOff) {
        int64_t t = sentTemp(b.Temperature);
        logger::Info("回滚: 恢复开机状态", Json{{"entity_id", id},
                                                {"from", "off"},
                                                {"to_mode", b.HvacMode},
                                                {"to_temp", util::Number(b.Temperature)}});
        // Turning on sends the mode and the integer temperature in one step, so the expected state
        // holds that same integer and also expects the mode as the state.
        commands.Control(kOrigin, id,
                         device::ExpectedState{static_cast<double>(t), b.HvacMode, b.FanMode, b.HvacMode},
                         {"set_hvac_mode", Json{{"hvac_mode", b.HvacMode}, {"temperature", t}}});
        logger::Success("外部控制回滚命令已发送（开机）", Json{{"entity_id", id}});
        return;
    }

    std::vector<ControlStep> steps;
    // The mode step also carries the baseline temperature when it is above 0. An empty baseline
    // mode is never restored.
    if (!b.HvacMode.empty() && b.HvacMode != mode) {
        logger::Info("回滚: 恢复模式", Json{{"entity_id", id}, {"from_mode", mode}, {"to_mode", b.HvacMode}});
        Json params{{"hvac_mode", b.HvacMode}};
        if (b.Temperature > 0) params["temperature"] = sentTemp(b.Temperature);
        steps.push_back({"set_hvac_mode", std::move(params)});
    }
    // A baseline temperature of 0 or below is never restored. For example, a baseline of 26
    // against a report of 24 adds set_temperature 26, even if the mode step already carried it.
    if (b.Temperature > 0 && b.Temperature != temp) {
        logger::Info("回滚: 恢复温度", Json{{"entity_id", id},
                                            {"from_temp", util::Number(temp)},
                                            {"to_temp", util::Number(b.Temperature)}});
        steps.push_back({"set_temperature", Json{{"temperature", sentTemp(b.Temperature)}}});
    }
    // The reported fan was put into canonical form, so both sides compare alike; only the sent
    // value is translated.
    if (!b.FanMode.empty() && b.FanMode != fan) {
        std::string to = translateFanModeForSend(b.FanMode);
        logger::Info("回滚: 恢复风速", Json{{"entity_id", id}, {"from_fan", fan}, {"to_fan", to}});
        steps.push_back({"set_fan_mode", Json{{"fan_mode", to}}});
    }
    // The integer that was sent is what the unit should report back. A baseline of 0 or below is
    // expected unchanged.
    double expectedTemp = b.Temperature > 0 ? static_cast<double>(sentTemp(b.Temperature)) : b.Temperature;
    commands.Control(kOrigin, id, device::ExpectedState{expectedTemp, b.HvacMode, b.FanMode, b.State}, steps);
    logger::Success("外部控制回滚命令已发送", Json{{"entity_id", id}});
}

void checkLightAntiExternalControl(config::LightModel& light, Commands& commands, const std::string& id,
                                   const std::string& reported) {
    // Only lights whose panel is found and disabled are checked; every other report simply becomes
    // the remembered state.
    auto panel = light.IsLightPhysicalPanelDisabled(id);
    if (panel.Found && panel.Disabled) {
        auto check = light.CheckLightExternalControl(id, reported);
        if (check.External) {
            logger::Warn("灯光检测到外部控制，准备回滚",
                         Json{{"entity_id", id}, {"new_state", reported}, {"last_state", check.LastKnown}});
            // Any remembered state other than "on" is restored with turn_off.
            std::string action = check.LastKnown == "on" ? "turn_on" : "turn_off";
            commands.Light(CommandOrigin::Rollback, id, action, check.LastKnown);
            logger::Success("灯光外部控制回滚命令已发送", Json{{"entity_id", id}, {"action", action}});
            // Returning skips SetLightLastKnownState, so the remembered state stays the one being
            // restored.
            return;
        }
    }
    light.SetLightLastKnownState(id, reported);
}

}  // namespace

void OutsideChanges::handleStateUpdate(const Json& msg) {
    const Json* data = util::GetObject(msg, "data");
    if (!data) return;

    const std::string id = util::GetString(*data, "entity_id").value_or("");
    const std::string state = util::GetString(*data, "state").value_or("");
    const Json* attrs = util::GetObject(*data, "attributes");
    // A missing attributes object reads as an empty one, so the mode, fan and temperature below
    // fall back to "", "" and 0.
    static const Json kEmpty = Json::object();
    if (!attrs) attrs = &kEmpty;

    // commands_ is used without a check, so it must not be null once messages arrive.
    Commands& commands = *commands_;
    if (device::IsSwitchEntity(id)) {
        light_.UpdateLightDeviceState(id, state);
        checkLightAntiExternalControl(light_, commands, id, state);
    }

    std::string mode = util::GetString(*attrs, "hvac_mode").value_or("");
    // Without hvac_mode the state serves as the mode; for example, state "off" gives mode "off".
    if (mode.empty()) mode = state;
    const std::string fan = device::TranslateFanMode(util::GetString(*attrs, "fan_mode").value_or(""));
    const double temp = util::GetNumber(*attrs, "temperature").value_or(0);

    auto& registry = devices_;
    // The setting must be exactly 1; switches never take this path.
    if (!device::IsSwitchEntity(id) && config_.Get()->AcSettings.AntiExternalControlEnabled == 1) {
        auto baseline = registry.GetLastKnownState(id);
        if (!baseline) {
            // The first report only sets the baseline and never triggers a rollback.
            registry.SetLastKnownState(id, device::LastKnownState{temp, mode, fan, state, {}});
        } else {
            auto change = registry.CheckExternalChange(id, state, mode, fan, temp);
            // A rollback needs both the changed flag and a baseline to restore.
            if (change.changed && change.baseline) {
                const auto& b = *change.baseline;
                logger::Warn("检测到外部控制，准备回滚", Json{{"entity_id", id},
                                                              {"new_state", state},
                                                              {"new_hvac_mode", mode},
                                                              {"new_temp", util::Number(temp)},
                                                              {"prev_state", b.State},
                                                              {"prev_hvac_mode", b.HvacMode},
                                                              {"prev_temp", util::Number(b.Temperature)}});
                rollbackToState(commands, id, b, state, mode, temp, fan);
            }
        }
    }

    // This runs for every message with data, after any rollback has been sent.
    registry.UpdateFromData(config_, *data);
}

}  // namespace velquon::app
