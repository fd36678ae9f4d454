#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/client_interface.h"
#include "device/manager.h"
#include "util/json.h"

namespace velquon::config {
class LightModel;
class Store;
}  // namespace velquon::config

namespace velquon::backend {

// Who gives a command; each records what the unit should report next in its own way.
enum class CommandOrigin {
    Page,      // the page's room and light commands, and a terminal's room command
    Terminal,  // a terminal's command for one entity
    ClientPc,  // a client PC's requests
    SwitchOn,  // the automatic switch-on of a room that came online
    Presence,  // the automatic switch-off of a room that was left, and the lights on and off
    Patrol,    // both patrols
    Rollback,  // the reversal of a change made at the unit itself
};

// How one origin records its commands.
struct CommandRecording {
    int64_t acSeconds;     // window of a unit's expectation; 0: the origin records none
    bool acBaseline;       // the expectation is also the accepted state from the start
    int64_t lightSeconds;  // window of a switch's expectation
};

const CommandRecording& RecordingOf(CommandOrigin origin);

// One `control` message of a command; a command without params sends none.
struct ControlStep {
    std::string action;
    std::optional<util::Json> params = util::Json::object();
};

// The one road of every command to a unit or a switch. What the unit should report next (and, where
// the origin says so, the accepted state) is recorded before the message goes out, so the unit's
// answer, which the link handles on its own thread, always finds it; a command the link does not
// take takes its record back, so it leaves nothing behind.
class Commands {
public:
    Commands(ClientInterface& link, device::Manager& devices, config::LightModel& light)
        : link_(link), devices_(devices), light_(light) {}

    // Answers whether the link took the message.
    bool Control(CommandOrigin origin, const std::string& entityId, const device::ExpectedState& expected,
                 ControlStep step);
    // Several messages under one expectation, in order; answers how many the link took. The record
    // stays when there is nothing to send.
    std::size_t Control(CommandOrigin origin, const std::string& entityId,
                        const device::ExpectedState& expected, const std::vector<ControlStep>& steps);
    // A later message of a command whose first message carried the record.
    bool FollowUp(const std::string& entityId, ControlStep step);

    // The switch should report "on" after "turn_on" and "off" after any other action.
    bool Light(CommandOrigin origin, const std::string& entityId, const std::string& action);
    bool Light(CommandOrigin origin, const std::string& entityId, const std::string& action,
               const std::string& expected);

private:
    ClientInterface& link_;
    device::Manager& devices_;
    config::LightModel& light_;
};

}  // namespace velquon::backend
