/*
 * Turns the page's JSON argument objects into the parameter structs of the room layout, rule,
 * group and log operations. The local readers below fill in defaults rather than failing: text
 * becomes "", numbers become 0, lists become empty, and flags are clamped into int. Room numbers
 * for the rename, machine and room-setting operations go through RequiredText instead. The group
 * and log operations read every member leniently.
 */
#include "app/layout_types.h"

#include <algorithm>
#include <limits>

#include "app/page_operations.h"

namespace velquon::app {

namespace {

// An absent key, or a value GetString does not yield, reads as the empty string.
std::string text(const util::Json& j, const char* key) { return util::GetString(j, key).value_or(""); }

// Reads a number through ToInt64; a missing or non-numeric member gives 0.
int64_t integer(const util::Json& j, const char* key) {
    auto n = util::GetNumber(j, key);
    return n ? util::ToInt64(*n) : 0;
}

// A flag clamped into int, so a huge number never wraps around to 1.
int flag(const util::Json& j, const char* key) {
    // Clamping happens before narrowing. For example, 4294967297 would wrap to 1 with a plain
    // cast, but here it becomes 2147483647, which is still nonzero.
    return static_cast<int>(std::clamp<int64_t>(integer(j, key), std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

// A missing member, or one GetStringList cannot read as a list of strings, gives an empty vector.
std::vector<std::string> texts(const util::Json& j, const char* key) {
    return util::GetStringList(j, key).value_or(std::vector<std::string>{});
}

}  // namespace

UpdateRoomNoParams UpdateRoomNoParamsFromJson(const util::Json& j) {
    // Both room numbers go through RequiredText, not the lenient text reader used for the group
    // operations.
    return UpdateRoomNoParams{RequiredText(j, "oldRoomNo"), RequiredText(j, "newRoomNo")};
}

UpdateMachinesParams UpdateMachinesParamsFromJson(const util::Json& j) {
    return UpdateMachinesParams{RequiredText(j, "roomNo"), texts(j, "machines")};
}

AddMachineParams AddMachineParamsFromJson(const util::Json& j) {
    return AddMachineParams{RequiredText(j, "roomNo"), RequiredText(j, "machineNo")};
}

SaveRoomSettingParams SaveRoomSettingParamsFromJson(const util::Json& j) {
    SaveRoomSettingParams p;
    // Only the room number is read strictly. Every setting member below falls back to its default
    // when absent.
    p.RoomNo = RequiredText(j, "roomNo");
    auto& s = p.Setting;
    // Counts and hours are copied as 64-bit integers without range checks; only the flags are
    // clamped.
    s.MinOnlineCount = integer(j, "minOnlineCount");
    s.MinOnlineEnabled = flag(j, "minOnlineEnabled");
    s.DisableStartTime = text(j, "disableStartTime");
    s.DisableEndTime = text(j, "disableEndTime");
    s.DisablePeriodEnabled = flag(j, "disablePeriodEnabled");
    s.Disabled = flag(j, "disabled");
    s.RemoteControlDisabled = flag(j, "remoteControlDisabled");
    s.AutoShutdownHours = integer(j, "autoShutdownHours");
    return p;
}

CreateRoomGroupParams CreateRoomGroupParamsFromJson(const util::Json& j) {
    // A missing name or type arrives as an empty string; nothing here rejects it.
    return CreateRoomGroupParams{text(j, "name"), text(j, "type")};
}

UpdateRoomGroupParams UpdateRoomGroupParamsFromJson(const util::Json& j) {
    return UpdateRoomGroupParams{text(j, "id"), text(j, "name")};
}

SetRoomGroupsParams SetRoomGroupsParamsFromJson(const util::Json& j) {
    return SetRoomGroupsParams{text(j, "roomNo"), texts(j, "groupIds"), text(j, "type")};
}

// With no numeric limit member, Limit is 0.
GetLogsParams GetLogsParamsFromJson(const util::Json& j) { return GetLogsParams{integer(j, "limit")}; }

GetRoomLogsParams GetRoomLogsParamsFromJson(const util::Json& j) {
    return GetRoomLogsParams{text(j, "roomNo"), integer(j, "limit")};
}

}  // namespace velquon::app
