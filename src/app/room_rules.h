#pragma once

#include <string>

#include "app/layout_types.h"
#include "app/types.h"
#include "client/manager.h"
#include "config/config.h"
#include "util/json.h"

namespace velquon::backend {
class Client;
}
namespace velquon::server {
class WSServer;
}

namespace velquon::app {

// The per-room rules (minimum online count, disabled periods, remote control, idle shutdown):
// kept in memory and in the database, sent to the backend, and made known to the room's PCs.
class RoomRules {
public:
    RoomRules(config::Store& config, client::Manager& clients, backend::Client& link,
              server::WSServer& wsServer);
    RoomRules(const RoomRules&) = delete;
    RoomRules& operator=(const RoomRules&) = delete;

    SaveResult SaveRoomSetting(const SaveRoomSettingParams& params);
    SaveResult SaveRoomSettingToDB(const SaveRoomSettingParams& params);
    util::Json GetAllRoomSettings();
    util::Json GetAllRoomSettingsFromDB();

    // Asks the client PCs registered in the room to register again.
    void notifyRoomClientsToReregister(const std::string& roomNo);

private:
    config::Store& config_;
    client::Manager& clients_;
    backend::Client* const link_;
    server::WSServer* const wsServer_;
};

}  // namespace velquon::app
