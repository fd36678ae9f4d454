/*
 * Declares the argument structs of the room layout, rule, group and log operations. It also
 * declares the FromJson readers in layout_types.cpp that fill these structs from the page's
 * argument objects. Each reader builds a complete struct from one object, so callers get defaults
 * in place of missing members.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/json.h"

namespace velquon::app {

// Arguments of the room layout, rule, group and log operations, read from the page's objects
// (members of the wrong type read as empty).
struct UpdateRoomNoParams {
    std::string OldRoomNo;
    std::string NewRoomNo;
};

struct UpdateMachinesParams {
    std::string RoomNo;
    // The room's machine list in the order the page sent it; empty when the member is absent.
    std::vector<std::string> Machines;
};

struct AddMachineParams {
    std::string RoomNo;
    std::string MachineNo;
};

// Also the argument of SaveRoomSettingToDB.
struct SaveRoomSettingParams {
    std::string RoomNo;
    // The counts and hours are read as integers, the enabled and disabled members as flags clamped
    // into int, and the disable period's start and end as text.
    config::RoomSetting Setting;
};

struct CreateRoomGroupParams {
    std::string Name;
    std::string Type;
};

struct UpdateRoomGroupParams {
    std::string ID;
    std::string Name;
};

struct SetRoomGroupsParams {
    std::string RoomNo;
    // Empty when groupIds is missing or is not a list of strings.
    std::vector<std::string> GroupIDs;
    std::string Type;
};

struct GetLogsParams {
    // Stays 0 when the page sends no numeric limit.
    int64_t Limit = 0;
};

struct GetRoomLogsParams {
    std::string RoomNo;
    // Stays 0 when the page sends no numeric limit; RoomNo is empty when absent.
    int64_t Limit = 0;
};

UpdateRoomNoParams UpdateRoomNoParamsFromJson(const util::Json& j);
UpdateMachinesParams UpdateMachinesParamsFromJson(const util::Json& j);
AddMachineParams AddMachineParamsFromJson(const util::Json& j);
SaveRoomSettingParams SaveRoomSettingParamsFromJson(const util::Json& j);
CreateRoomGroupParams CreateRoomGroupParamsFromJson(const util::Json& j);
UpdateRoomGroupParams UpdateRoomGroupParamsFromJson(const util::Json& j);
SetRoomGroupsParams SetRoomGroupsParamsFromJson(const util::Json& j);
GetLogsParams GetLogsParamsFromJson(const util::Json& j);
GetRoomLogsParams GetRoomLogsParamsFromJson(const util::Json& j);

}  // namespace velquon::app
