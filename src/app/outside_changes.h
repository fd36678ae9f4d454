#pragma once

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "util/json.h"

namespace velquon::backend {
class Commands;
}

namespace velquon::app {

// The state reports of units and switches: a report that differs from the accepted state while
// the protection against outside control is on is a change made at the unit itself, and is
// reversed through the commands; every report then becomes the unit's state.
class OutsideChanges {
public:
    OutsideChanges(config::Store& config, config::LightModel& light, device::Manager& devices,
                   backend::Commands* commands)
        : config_(config), light_(light), devices_(devices), commands_(commands) {}
    OutsideChanges(const OutsideChanges&) = delete;
    OutsideChanges& operator=(const OutsideChanges&) = delete;

    // A state_update message as the backend pushed it; one without data is dropped.
    void handleStateUpdate(const util::Json& msg);

private:
    config::Store& config_;
    config::LightModel& light_;
    device::Manager& devices_;
    backend::Commands* const commands_;
};

}  // namespace velquon::app
