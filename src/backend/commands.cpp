/*
 * Turns commands from each origin into `control` and `light_control` messages for the link. Before
 * sending, it records what the unit or switch should report next. RecordingOf picks the windows
 * for each origin from a fixed table indexed by the enum. Control records the unit's expectation
 * in the device manager, sends each step, and withdraws the record only when the link refused
 * every step. Light records the switch's expectation in the light model and withdraws that record
 * by its id when the link refuses the message.
 */
#include "backend/commands.h"

#include <array>

#include "backend/messages.h"
#include "config/light.h"

namespace velquon::backend {

namespace {

// A step whose params were set to nullopt produces a message with no params key at all; the
// default empty object still goes through ControlMessage and yields "params": {}.
util::Json controlMessage(const std::string& entityId, ControlStep step) {
    if (step.params) return ControlMessage(entityId, step.action, std::move(*step.params));
    return util::Json{{"type", "control"},
                      {"data", {{"entity_id", entityId}, {"action", std::move(step.action)}}}};
}

}  // namespace

const CommandRecording& RecordingOf(CommandOrigin origin) {
    // Indexed by the enum's underlying value, so the rows must stay in the declaration order of
    // CommandOrigin; at() throws std::out_of_range for any value past the seventh row.
    static const std::array<CommandRecording, 7> table{{
        {10, true, 30},   // Page
        {0, false, 30},   // Terminal
        {10, false, 30},  // ClientPc
        {30, true, 15},   // SwitchOn
        {15, true, 15},   // Presence
        {15, true, 15},   // Patrol
        {15, false, 30},  // Rollback
    }};
    return table.at(static_cast<std::size_t>(origin));
}

bool Commands::Control(CommandOrigin origin, const std::string& entityId,
                       const device::ExpectedState& expected, ControlStep step) {
    return Control(origin, entityId, expected, std::vector<ControlStep>{std::move(step)}) == 1;
}

std::size_t Commands::Control(CommandOrigin origin, const std::string& entityId,
                              const device::ExpectedState& expected, const std::vector<ControlStep>& steps) {
    const CommandRecording& how = RecordingOf(origin);
    auto& registry = devices_;
    std::optional<device::CommandRecord> record;
    // An origin with acSeconds 0 (Terminal) sends without any record, so nothing is withdrawn for
    // it later.
    if (how.acSeconds > 0) record = registry.RecordCommand(entityId, expected, how.acSeconds, how.acBaseline);
    std::size_t taken = 0;
    for (const auto& step : steps) {
        if (link_.Send(controlMessage(entityId, step))) taken++;
    }
    // Withdrawn only when nothing was taken. If 2 of 3 steps are refused, the record stays for the
    // one that went out; an empty step list keeps it too.
    if (record && !steps.empty() && taken == 0) registry.WithdrawCommand(entityId, *record);
    return taken;
}

bool Commands::FollowUp(const std::string& entityId, ControlStep step) {
    return link_.Send(controlMessage(entityId, std::move(step)));
}

bool Commands::Light(CommandOrigin origin, const std::string& entityId, const std::string& action) {
    return Light(origin, entityId, action, action == "turn_on" ? "on" : "off");
}

bool Commands::Light(CommandOrigin origin, const std::string& entityId, const std::string& action,
                     const std::string& expected) {
    // The returned id is what the withdrawal below names, which ties the withdrawal to this one
    // expectation.
    const uint64_t id = light_.SetLightExpectedState(entityId, expected, RecordingOf(origin).lightSeconds);
    if (link_.Send(LightControlMessage(entityId, action))) return true;
    light_.WithdrawLightExpectedState(entityId, id);
    return false;
}

}  // namespace velquon::backend
