#pragma once

#include <functional>

#include "app/layout_types.h"
#include "app/types.h"
#include "config/config.h"

namespace velquon::backend {
class Client;
}
namespace velquon::server {
class SubControlServer;
class WSServer;
}  // namespace velquon::server

namespace velquon::app {

// The rooms and the machines in them: each change is stored, sent to the backend and told to the
// client PCs and the sub-control terminals.
class RoomLayout {
public:
    // reloadScannerMappings reloads the scanner's address maps after the rooms changed.
    RoomLayout(config::Store& config, backend::Client& link, server::SubControlServer& subServer,
               server::WSServer& wsServer, std::function<void()> reloadScannerMappings);
    RoomLayout(const RoomLayout&) = delete;
    RoomLayout& operator=(const RoomLayout&) = delete;

    SaveResult UpdateRoomNo(const UpdateRoomNoParams& params);
    SaveResult UpdateMachines(const UpdateMachinesParams& params);
    SaveResult AddMachineToRoom(const AddMachineParams& params);

private:
    config::Store& config_;
    backend::Client* const link_;
    server::SubControlServer* const subServer_;
    server::WSServer* const wsServer_;
    const std::function<void()> reloadScannerMappings_;
};

}  // namespace velquon::app
