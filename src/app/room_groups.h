#pragma once

#include <cstdint>
#include <string>

#include "app/layout_types.h"
#include "app/types.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::server {
class SubControlServer;
}

namespace velquon::app {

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

    // "group_" and Unix nanoseconds, never repeating for this component.
    std::string newRoomGroupID() EXCLUDES(idMu_);

private:
    server::SubControlServer* const subServer_;
    util::Mutex idMu_;
    int64_t lastId_ GUARDED_BY(idMu_) = 0;
};

}  // namespace velquon::app
