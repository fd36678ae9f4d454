#pragma once

#include <string>
#include <vector>

#include "app/types.h"
#include "config/light.h"
#include "util/json.h"

namespace velquon::backend {
class Client;
}
namespace velquon::server {
class WSServer;
}

namespace velquon::app {

// The light relay's settings and rooms: the backend keeps them, so most changes are requests to
// it; the answers arrive as pushes.
class LightSetup {
public:
    LightSetup(config::LightModel& light, backend::Client& link, server::WSServer& wsServer);
    LightSetup(const LightSetup&) = delete;
    LightSetup& operator=(const LightSetup&) = delete;

    SaveResult SaveLightSettings(const util::Json& settings);
    SaveResult GetLightSettings();
    SaveResult GetLightRooms();
    SaveResult UpdateLightRoomNo(const std::string& oldRoomNo, const std::string& newRoomNo);
    SaveResult UpdateLightMachines(const std::string& room, const std::vector<std::string>& machines);
    util::Json GetLightRoomsList();

private:
    config::LightModel& light_;
    backend::Client* const link_;
    server::WSServer* const wsServer_;
};

}  // namespace velquon::app
