#pragma once

#include <string>

#include "app/layout_types.h"
#include "app/types.h"
#include "util/json.h"

namespace velquon::server {
class SubControlServer;
}

namespace velquon::app {

// "group_" and Unix nanoseconds, never repeating within the process.
std::string newRoomGroupID();

// The named groups rooms are sorted into, per page type; every change is told to the sub-control
// terminals.
class RoomGroups {
public:
    explicit RoomGroups(server::SubControlServer& subServer);
    RoomGroups(const RoomGroups&) = delete;
    RoomGroups& operator=(const RoomGroups&) = delete;

    util::Json GetRoomGroups();
    util::Json GetRoomGroupsByType(const std::string& type);
    SaveResult CreateRoomGroup(const CreateRoomGroupParams& params);
    SaveResult UpdateRoomGroup(const UpdateRoomGroupParams& params);
    SaveResult DeleteRoomGroup(const std::string& id);
    SaveResult SetRoomGroups(const SetRoomGroupsParams& params);

private:
    server::SubControlServer* const subServer_;
};

}  // namespace velquon::app
