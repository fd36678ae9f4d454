/*
 * Reads and writes user-level settings, room groups, secondary centrals, known computers and
 * computer-to-room bindings by converting between the config types and the storage records and
 * calling the storage layer. Most list readers turn a failed read into an empty result, so a
 * storage error looks the same as having no records. Bindings are kept per type, "ac" or "light",
 * and the room finders look a computer's room number up in those bindings before asking the Store
 * or LightModel for the room itself. Scalar settings live in the app-setting table as text and are
 * parsed with a fallback on read.
 */
#include "config/user_data.h"

#include <algorithm>

#include "storage/shared_tables.h"
#include "storage/user_tables.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::config {

namespace {

// Field-for-field conversions between the config types and the storage records, in the same field
// order on both sides.
RoomGroup fromRecord(const storage::RoomGroupRecord& r) { return RoomGroup{r.ID, r.Name, r.Type, r.Rooms}; }

storage::RoomGroupRecord toRecord(const RoomGroup& g) {
    return storage::RoomGroupRecord{g.ID, g.Name, g.Type, g.Rooms};
}

SecondaryCentralConfig fromRecord(const storage::SecondaryCentralRecord& r) {
    return SecondaryCentralConfig{r.ID, r.Name, r.Enabled, r.IP, r.Port};
}

storage::SecondaryCentralRecord toRecord(const SecondaryCentralConfig& c) {
    return storage::SecondaryCentralRecord{c.ID, c.Name, c.Enabled, c.IP, c.Port};
}

// The conversion runs one way only; known computers are written through storage calls that take
// their fields directly.
KnownComputer fromRecord(const storage::KnownComputerRecord& r) {
    return KnownComputer{r.ComputerName, r.IP, r.LastSeen};
}

// Returns the stored binding map of one type, or a single shared empty map when the read fails or
// yields a null pointer, so callers can dereference the result without checking it.
std::shared_ptr<const std::map<std::string, std::string>> bindingsOf(const std::string& type) {
    static const auto none = std::make_shared<const std::map<std::string, std::string>>();
    auto r = storage::ComputerBindings(type);
    return r && r.value() ? r.value() : none;
}

// Empty text when the computer has no binding of this type or the bindings cannot be read.
std::string boundRoom(const std::string& computerName, const std::string& type) {
    auto bindings = bindingsOf(type);
    auto it = bindings->find(computerName);
    return it == bindings->end() ? "" : it->second;
}

// Unlike bindingsOf, returns the map by value, so the caller owns its own copy.
std::map<std::string, std::string> bindingsOrEmpty(const std::string& type) {
    auto r = storage::ListComputerBindings(type);
    return r ? std::move(r.value()) : std::map<std::string, std::string>{};
}

// A setting that cannot be read comes back as empty text.
std::string appSetting(const std::string& key) {
    auto r = storage::GetAppSetting(key);
    return r ? r.value() : std::string();
}

// Uses the fallback whenever the leading-integer parse of the stored text gives no value, whether
// the setting is missing or holds non-numeric text.
int64_t appSettingInt(const std::string& key, int64_t fallback) {
    auto v = util::ParseLeadingInt(appSetting(key));
    return v ? *v : fallback;
}

int64_t nowMillis() { return util::UnixMillis(util::WallNow()); }

}  // namespace

// An empty room list is written as an explicit empty JSON array.
util::OrderedJson ToJson(const RoomGroup& g) {
    util::OrderedJson j;
    j["id"] = g.ID;
    j["name"] = g.Name;
    j["type"] = g.Type;
    j["rooms"] = g.Rooms;
    if (g.Rooms.empty()) j["rooms"] = util::OrderedJson::array();
    return j;
}

util::OrderedJson ToJson(const SecondaryCentralConfig& c) {
    util::OrderedJson j;
    j["id"] = c.ID;
    j["name"] = c.Name;
    j["enabled"] = c.Enabled;
    j["ip"] = c.IP;
    j["port"] = c.Port;
    return j;
}

util::OrderedJson ToJson(const KnownComputer& k) {
    util::OrderedJson j;
    j["computerName"] = k.ComputerName;
    j["ip"] = k.IP;
    j["lastSeen"] = k.LastSeen;
    return j;
}

// Uses the "ac" bindings; a computer with no binding gives null without consulting the Store.
RoomPtr FindRoomByComputerName(Store& config, const std::string& computerName) {
    std::string room = boundRoom(computerName, "ac");
    if (room.empty()) return nullptr;
    return config.FindRoomByNo(room);
}

// Uses the "light" bindings, and returns null at once for an empty computer name, before the
// bindings are read.
LightRoomPtr FindLightRoomByComputerName(LightModel& light, const std::string& computerName) {
    if (computerName.empty()) return nullptr;
    std::string room = boundRoom(computerName, "light");
    if (room.empty()) return nullptr;
    return light.FindLightRoomByRoomNo(room);
}

// A failed read gives an empty list, the same as when no groups are stored.
std::vector<RoomGroup> GetRoomGroups() {
    std::vector<RoomGroup> out;
    if (auto r = storage::ListRoomGroups()) {
        for (const auto& g : r.value()) out.push_back(fromRecord(g));
    }
    return out;
}

std::vector<RoomGroup> GetRoomGroupsByType(const std::string& type) {
    std::vector<RoomGroup> out;
    if (auto r = storage::ListRoomGroupsByType(type)) {
        for (const auto& g : r.value()) out.push_back(fromRecord(g));
    }
    return out;
}

util::Status CreateRoomGroup(const RoomGroup& g) { return storage::CreateRoomGroup(toRecord(g)); }
util::Status UpdateRoomGroup(const RoomGroup& g) { return storage::UpdateRoomGroup(toRecord(g)); }
util::Status DeleteRoomGroup(const std::string& groupId) { return storage::DeleteRoomGroup(groupId); }

util::Status SetRoomGroups(const std::string& roomNo, const std::vector<std::string>& groupIds,
                           const std::string& type) {
    return storage::SetRoomGroups(roomNo, groupIds, type);
}

// Loads every group and scans them linearly; an unknown id or a failed read both give an empty
// list.
std::vector<std::string> GetRoomsByGroupID(const std::string& groupId) {
    for (const auto& g : GetRoomGroups()) {
        if (g.ID == groupId) return g.Rooms;
    }
    return {};
}

std::vector<SecondaryCentralConfig> GetSecondaryCentrals() {
    std::vector<SecondaryCentralConfig> out;
    if (auto r = storage::ListSecondaryCentrals()) {
        for (const auto& c : r.value()) out.push_back(fromRecord(c));
    }
    return out;
}

// Replaces the whole stored set with the given list in one storage call.
util::Status SetSecondaryCentrals(const std::vector<SecondaryCentralConfig>& list) {
    std::vector<storage::SecondaryCentralRecord> records;
    for (const auto& c : list) records.push_back(toRecord(c));
    return storage::SaveAllSecondaryCentrals(records);
}

// Adding and updating go through the same save call, so which one happens depends on the storage
// layer and the record's ID.
util::Status AddSecondaryCentral(const SecondaryCentralConfig& c) {
    return storage::SaveSecondaryCentral(toRecord(c));
}
util::Status UpdateSecondaryCentral(const SecondaryCentralConfig& c) {
    return storage::SaveSecondaryCentral(toRecord(c));
}
util::Status DeleteSecondaryCentral(const std::string& id) { return storage::DeleteSecondaryCentral(id); }

// An empty name is ignored. The save is deferred and returns no status, so a failure is not
// visible here; the last-seen time is the current wall clock in Unix milliseconds.
void AddKnownComputer(const std::string& computerName, const std::string& ip) {
    if (computerName.empty()) return;
    storage::SaveKnownComputerLater(storage::KnownComputerRecord{computerName, ip, nowMillis(), false});
}

// For an empty name this returns a default-constructed status and stores nothing.
util::Status AddImportedComputer(const std::string& computerName, const std::string& ip) {
    if (computerName.empty()) return {};
    return storage::SaveImportedComputer(computerName, ip, nowMillis());
}

std::vector<KnownComputer> GetKnownComputers() {
    std::vector<KnownComputer> out;
    if (auto r = storage::ListKnownComputers()) {
        for (const auto& k : r.value()) out.push_back(fromRecord(k));
    }
    return out;
}

std::optional<KnownComputer> GetKnownComputerByName(const std::string& computerName) {
    auto r = storage::GetKnownComputer(computerName);
    if (!r) return std::nullopt;
    return fromRecord(r.value());
}

// Removes the computer together with its room bindings.
util::Status RemoveKnownComputer(const std::string& computerName) {
    return storage::DeleteKnownComputerWithBindings(computerName);
}

std::map<std::string, std::string> GetComputerNameToRoom() { return bindingsOrEmpty("ac"); }
std::map<std::string, std::string> GetLightComputerNameToRoom() { return bindingsOrEmpty("light"); }
std::shared_ptr<const std::map<std::string, std::string>> LightComputerBindings() {
    return bindingsOf("light");
}

util::Status SetComputerNameToRoom(const std::string& computerName, const std::string& roomNo) {
    return storage::SaveComputerBinding(computerName, "ac", roomNo);
}

util::Status SetLightComputerNameToRoom(const std::string& computerName, const std::string& roomNo) {
    return storage::SaveComputerBinding(computerName, "light", roomNo);
}

util::Status UpdateComputerNameToRoom(const std::map<std::string, std::string>& m) {
    return storage::SaveAllComputerBindings("ac", m);
}

util::Status UpdateLightComputerNameToRoom(const std::map<std::string, std::string>& m) {
    return storage::SaveAllComputerBindings("light", m);
}

util::Status UpdateComputerBindingsRoomNo(const std::string& oldRoomNo, const std::string& newRoomNo) {
    return storage::RenameBindingsRoomNo(oldRoomNo, newRoomNo);
}

util::Result<int64_t> ClearAllComputers() { return storage::DeleteAllKnownComputers(); }
util::Result<int64_t> ClearUnboundComputers() { return storage::DeleteUnboundComputers(); }
util::Result<int64_t> ClearUnboundComputersByType(const std::string& type) {
    return storage::DeleteUnboundComputersByType(type);
}
util::Result<int64_t> CleanupDuplicateIPs() { return storage::CleanupDuplicateIPs(); }

// The code is saved first; if that fails the name is left untouched, while a failure saving the
// name leaves the new code already stored.
util::Status SetWeatherCity(const std::string& code, const std::string& name) {
    if (auto s = storage::SaveAppSetting("weatherCityCode", code); !s) return s;
    return storage::SaveAppSetting("weatherCityName", name);
}

std::string GetWeatherCity() { return appSetting("weatherCityCode"); }
std::string GetWeatherCityName() { return appSetting("weatherCityName"); }

int64_t GetClientsTotal() { return appSettingInt("clientsTotal", 0); }
int64_t GetLightClientsTotal() { return appSettingInt("lightClientsTotal", 0); }

util::Status SetClientsTotal(int64_t n) {
    return storage::SaveAppSetting("clientsTotal", util::FormatNumber(n));
}
util::Status SetLightClientsTotal(int64_t n) {
    return storage::SaveAppSetting("lightClientsTotal", util::FormatNumber(n));
}

// Reads the stored count with 6 as the fallback and clamps it to 6..20, so a stored 3 reads as 6
// and a stored 25 as 20. SetCardColumns stores the value unclamped, so the clamp applies only on
// reading.
int64_t GetCardColumns() {
    int64_t n = appSettingInt("cardColumns", 6);
    return std::clamp<int64_t>(n, 6, 20);
}

util::Status SetCardColumns(int64_t n) {
    return storage::SaveAppSetting("cardColumns", util::FormatNumber(n));
}

// True only when the stored text is exactly "true"; an unset value reads as false.
bool GetDarkMode() { return appSetting("darkMode") == "true"; }
util::Status SetDarkMode(bool on) { return storage::SaveAppSetting("darkMode", on ? "true" : "false"); }

// Unlike GetDarkMode, an unset or unreadable value reads as true; only text other than "true"
// turns it off.
bool GetAutoLock() {
    std::string v = appSetting("autoLock");
    return v.empty() || v == "true";
}
util::Status SetAutoLock(bool on) { return storage::SaveAppSetting("autoLock", on ? "true" : "false"); }

// An unknown page type or a failed read gives an empty order.
std::vector<std::string> GetRoomOrderByType(const std::string& pageType) {
    auto r = storage::GetRoomOrder(pageType);
    return r ? r.value() : std::vector<std::string>{};
}

// The unqualified room order is the "ac" page's order.
std::vector<std::string> GetRoomOrder() { return GetRoomOrderByType("ac"); }

util::Status SaveRoomOrderByType(const std::string& pageType, const std::vector<std::string>& rooms) {
    return storage::SaveRoomOrder(pageType, rooms);
}

util::Status SaveRoomOrder(const std::vector<std::string>& rooms) { return SaveRoomOrderByType("ac", rooms); }

}  // namespace velquon::config
