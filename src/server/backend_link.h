#pragma once

#include <string>

#include "device/manager.h"
#include "util/json.h"

namespace velquon::server {

// What the client-PC server needs of the backend link: whether it is up, and the two commands a PC
// may give. The application adapts its link to it; every call may come from any thread.
class BackendLink {
public:
    virtual ~BackendLink() = default;
    // True while a connection is up, also before the backend has accepted the token.
    virtual bool IsConnected() const = 0;
    // A PC's command for an air-conditioning unit, with what the unit should report next; false when
    // the link did not take it, and then nothing of it stays recorded.
    virtual bool Control(const std::string& entityId, const device::ExpectedState& expected,
                         const std::string& action, util::Json params) = 0;
    // A PC's command for a light switch, "turn_on" or "turn_off"; false as for Control.
    virtual bool Light(const std::string& entityId, const std::string& action) = 0;
};

}  // namespace velquon::server
