/*
 * Declares the user-data types, their JSON forms and the accessors over the storage layer for room
 * groups, secondary centrals, known computers, per-type computer-to-room bindings, app settings
 * and room order. Room lookups by computer name go through the stored bindings first and then to
 * the Store or LightModel. Bindings, groups and room order are each split by a type text, "ac" or
 * "light".
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/light.h"
#include "util/json.h"
#include "util/result.h"

namespace velquon::config {

// A named set of room numbers of one type.
struct RoomGroup {
    std::string ID;
    std::string Name;
    std::string Type;  // "ac" or "light"
    std::vector<std::string> Rooms;
};

struct SecondaryCentralConfig {
    std::string ID;
    std::string Name;
    bool Enabled = false;
    std::string IP;
    int64_t Port = 0;
};

// A computer that has reported itself, with its address and the last time it was seen.
struct KnownComputer {
    std::string ComputerName;
    std::string IP;
    int64_t LastSeen = 0;  // Unix milliseconds
};

util::OrderedJson ToJson(const RoomGroup& g);
util::OrderedJson ToJson(const SecondaryCentralConfig& c);
util::OrderedJson ToJson(const KnownComputer& k);

// The logout reset: rooms, maps, rules and settings back to the defaults, and the light data too.
// Cafe name, display text, support contacts and switch states stay.
void ClearUserData(Store& config, LightModel& light);

// Rooms found through the computer's stored binding (read before any configuration lock).
RoomPtr FindRoomByComputerName(Store& config, const std::string& computerName);
LightRoomPtr FindLightRoomByComputerName(LightModel& light, const std::string& computerName);

// Readers give empty results when storage cannot be read; writers pass the storage status through.
std::vector<RoomGroup> GetRoomGroups();
std::vector<RoomGroup> GetRoomGroupsByType(const std::string& type);
util::Status CreateRoomGroup(const RoomGroup& g);
util::Status UpdateRoomGroup(const RoomGroup& g);
util::Status DeleteRoomGroup(const std::string& groupId);
util::Status SetRoomGroups(const std::string& roomNo, const std::vector<std::string>& groupIds,
                           const std::string& type);
// Empty when no group has this id.
std::vector<std::string> GetRoomsByGroupID(const std::string& groupId);

std::vector<SecondaryCentralConfig> GetSecondaryCentrals();
util::Status SetSecondaryCentrals(const std::vector<SecondaryCentralConfig>& list);
util::Status AddSecondaryCentral(const SecondaryCentralConfig& c);
util::Status UpdateSecondaryCentral(const SecondaryCentralConfig& c);
util::Status DeleteSecondaryCentral(const std::string& id);

// Empty computer names are ignored. This call does not report whether the record was saved.
void AddKnownComputer(const std::string& computerName, const std::string& ip);
util::Status AddImportedComputer(const std::string& computerName, const std::string& ip);
std::vector<KnownComputer> GetKnownComputers();
std::optional<KnownComputer> GetKnownComputerByName(const std::string& computerName);
util::Status RemoveKnownComputer(const std::string& computerName);

// Copies of the "ac" and "light" binding maps, from computer name to room number.
std::map<std::string, std::string> GetComputerNameToRoom();
std::map<std::string, std::string> GetLightComputerNameToRoom();
// The light bindings without a copy (empty when they cannot be read).
std::shared_ptr<const std::map<std::string, std::string>> LightComputerBindings();
util::Status SetComputerNameToRoom(const std::string& computerName, const std::string& roomNo);
util::Status SetLightComputerNameToRoom(const std::string& computerName, const std::string& roomNo);
util::Status UpdateComputerNameToRoom(const std::map<std::string, std::string>& m);
util::Status UpdateLightComputerNameToRoom(const std::map<std::string, std::string>& m);
// Moves every binding of the old room number to the new one.
util::Status UpdateComputerBindingsRoomNo(const std::string& oldRoomNo, const std::string& newRoomNo);

// Each answers the number of computers removed, or the storage error.
util::Result<int64_t> ClearAllComputers();
util::Result<int64_t> ClearUnboundComputers();
util::Result<int64_t> ClearUnboundComputersByType(const std::string& type);
util::Result<int64_t> CleanupDuplicateIPs();

// Settings stored as text; each getter has its own fallback when the value is missing.
util::Status SetWeatherCity(const std::string& code, const std::string& name);
std::string GetWeatherCity();
std::string GetWeatherCityName();
int64_t GetClientsTotal();
int64_t GetLightClientsTotal();
util::Status SetClientsTotal(int64_t n);
util::Status SetLightClientsTotal(int64_t n);
int64_t GetCardColumns();
util::Status SetCardColumns(int64_t n);
bool GetDarkMode();
util::Status SetDarkMode(bool on);
bool GetAutoLock();
util::Status SetAutoLock(bool on);

// Room order per page type; the unqualified forms use "ac".
std::vector<std::string> GetRoomOrderByType(const std::string& pageType);
std::vector<std::string> GetRoomOrder();
util::Status SaveRoomOrderByType(const std::string& pageType, const std::vector<std::string>& rooms);
util::Status SaveRoomOrder(const std::vector<std::string>& rooms);

}  // namespace velquon::config
