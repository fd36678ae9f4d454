#pragma once

// Accessors of the current user's tables. Each reads the user's table prefix once at its start.

#include <map>
#include <string>
#include <vector>

#include "storage/types.h"
#include "util/result.h"

namespace velquon::storage {

// Room groups, ordered by name, each with its rooms.
util::Result<std::vector<RoomGroupRecord>> ListRoomGroups();
util::Result<std::vector<RoomGroupRecord>> ListRoomGroupsByType(const std::string& type);
util::Status CreateRoomGroup(const RoomGroupRecord& group);
// Writes the name only.
util::Status UpdateRoomGroup(const RoomGroupRecord& group);
// Deletes the group and its room links together.
util::Status DeleteRoomGroup(const std::string& groupID);
// Replaces the groups of one type that the room belongs to.
util::Status SetRoomGroups(const std::string& roomNo, const std::vector<std::string>& groupIDs,
                           const std::string& type);

util::Result<std::vector<std::string>> GetRoomOrder(const std::string& pageType);
util::Status SaveRoomOrder(const std::string& pageType, const std::vector<std::string>& roomNos);

util::Result<std::map<std::string, RoomSettingRecord>> GetAllRoomSettings();
util::Status SaveRoomSetting(const RoomSettingRecord& setting);

util::Result<std::map<std::string, std::string>> GetRoomModeCache();
util::Status SaveRoomModeCache(const std::string& roomNo, const std::string& mode);
util::Status SaveAllRoomModeCache(const std::map<std::string, std::string>& modes);

util::Result<std::vector<KnownDeviceRecord>> GetKnownDevices();
util::Status SaveKnownDevices(const std::vector<KnownDeviceRecord>& devices);

// An absent key answers an empty value and no error.
util::Result<std::string> GetUISetting(const std::string& key);
util::Status SaveUISetting(const std::string& key, const std::string& value);
util::Result<std::map<std::string, std::string>> GetAllUISettings();

util::Result<std::string> GetAppSetting(const std::string& key);
util::Status SaveAppSetting(const std::string& key, const std::string& value);

// Ordered by name.
util::Result<std::vector<SecondaryCentralRecord>> ListSecondaryCentrals();
util::Status SaveSecondaryCentral(const SecondaryCentralRecord& central);
util::Status DeleteSecondaryCentral(const std::string& id);
util::Status SaveAllSecondaryCentrals(const std::vector<SecondaryCentralRecord>& centrals);

}  // namespace velquon::storage
