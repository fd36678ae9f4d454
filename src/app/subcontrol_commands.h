#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/types.h"
#include "config/config.h"
#include "config/light.h"
#include "util/json.h"

namespace velquon::backend {
class Client;
class Commands;
}  // namespace velquon::backend

namespace velquon::app {

// The commands the sub-control terminals send, installed as the sub-control server's handlers:
// a device command goes to the backend and into the operation log, a room command is run as the
// page's room control.
class TerminalCommands {
public:
    using ControlRoomHook = std::function<ControlResult(const ControlParams& params)>;

    TerminalCommands(config::Store& config, config::LightModel& light, backend::Client* link,
                     backend::Commands* commands, ControlRoomHook controlRoom);
    TerminalCommands(const TerminalCommands&) = delete;
    TerminalCommands& operator=(const TerminalCommands&) = delete;

    std::pair<bool, std::string> handleSubControlRequest(const std::string& entityId,
                                                         const std::string& action,
                                                         const std::optional<util::Json>& params,
                                                         const std::string& op);
    std::pair<int64_t, std::string> handleSubControlRoomRequest(const std::string& roomNo,
                                                                const std::string& action,
                                                                const util::Json& value,
                                                                const std::string& op);

private:
    config::Store& config_;
    config::LightModel& light_;
    backend::Client* const link_;
    backend::Commands* const commands_;
    const ControlRoomHook controlRoom_;
};

}  // namespace velquon::app
