/*
 * Holds the configuration as an immutable shared snapshot that is replaced whole on every change.
 * Readers copy the pointer under the shared lock and then read without it; writers copy the
 * snapshot, change the copy and publish it under the exclusive lock. Besides lookups of rooms,
 * machines and devices, the code checks time windows for patrol and disable periods, converts
 * config types to JSON, and keeps the support contacts under a separate lock. Before Init, Get
 * falls back to a shared default snapshot, while most lookups return empty, null or false.
 */
#include "config/config.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/light.h"
#include "config/user_data.h"
#include "util/clock.h"
#include "util/thread_annotations.h"

namespace velquon::config {

namespace {

const ConfigPtr& defaults() {
    // Built once, on first use, as a function-local static.
    static const ConfigPtr d = std::make_shared<const Config>(DefaultConfig());
    return d;
}

RoomPtr roomIn(const ConfigPtr& c, const std::string& roomNo) {
    for (const auto& r : c->Rooms) {
        // Aliasing pointer: it owns the whole snapshot but points at one room, so the room stays
        // valid after a newer snapshot is published. With duplicate room numbers, the first one
        // wins.
        if (r.RoomNo == roomNo) return RoomPtr(c, &r);
    }
    return nullptr;
}

}  // namespace

ConfigPtr Store::current() const {
    util::ReaderLock lock(mu_);
    return cfg_;
}

// Under the exclusive lock: a copy of the current record (the defaults when missing) for fn to
// change, then published whole.
template <typename F>
void Store::changeLocked(F&& fn) {
    // With no snapshot yet, the defaults are the base, so a change also creates the first
    // snapshot.
    auto next = std::make_shared<Config>(cfg_ ? *cfg_ : DefaultConfig());
    fn(*next);
    // Readers that still hold the old pointer keep seeing the old snapshot unchanged.
    cfg_ = std::move(next);
}

template <typename F>
void Store::change(F&& fn) {
    util::WriterLock lock(mu_);
    changeLocked(std::forward<F>(fn));
}

util::OrderedJson ToJson(const DeviceInfo& d) {
    util::OrderedJson j;
    j["entity_id"] = d.EntityID;
    j["device_name"] = d.DeviceName;
    return j;
}

util::OrderedJson ToJson(const Room& r) {
    util::OrderedJson j;
    j["roomNo"] = r.RoomNo;
    j["roomName"] = r.RoomName;
    // Optional members (shopName, devices, machines) are left out when they are empty.
    if (!r.ShopName.empty()) j["shopName"] = r.ShopName;
    j["minTemp"] = r.MinTemp;
    j["maxTemp"] = r.MaxTemp;
    j["defaultTemp"] = r.DefaultTemp;
    j["mode"] = r.Mode;
    j["fan"] = r.Fan;
    j["allowClientControl"] = r.AllowClientControl;
    if (!r.Devices.empty()) {
        util::OrderedJson list = util::OrderedJson::array();
        for (const auto& d : r.Devices) list.push_back(ToJson(d));
        j["devices"] = std::move(list);
    }
    if (!r.Machines.empty()) j["machines"] = r.Machines;
    return j;
}

util::OrderedJson ToJson(const RoomSetting& s) {
    util::OrderedJson j;
    j["minOnlineCount"] = s.MinOnlineCount;
    j["minOnlineEnabled"] = s.MinOnlineEnabled;
    j["disableStartTime"] = s.DisableStartTime;
    j["disableEndTime"] = s.DisableEndTime;
    j["disablePeriodEnabled"] = s.DisablePeriodEnabled;
    j["disabled"] = s.Disabled;
    j["remoteControlDisabled"] = s.RemoteControlDisabled;
    j["autoShutdownHours"] = s.AutoShutdownHours;
    return j;
}

util::OrderedJson ToJson(const AcSettings& s) {
    util::OrderedJson j;
    j["clientMinTemp"] = s.ClientMinTemp;
    j["clientMaxTemp"] = s.ClientMaxTemp;
    j["autoAcDelay"] = s.AutoAcDelay;
    j["autoAcMode"] = s.AutoAcMode;
    j["autoAcTemp"] = s.AutoAcTemp;
    j["autoShutdownEnabled"] = s.AutoShutdownEnabled;
    j["patrolEnabled"] = s.PatrolEnabled;
    j["patrolCheckRunningState"] = s.PatrolCheckRunningState;
    j["patrolInterval"] = s.PatrolInterval;
    j["idleTimeBeforeShutdown"] = s.IdleTimeBeforeShutdown;
    j["clientDisplayText"] = s.ClientDisplayText;
    j["noPatrolEnabled"] = s.NoPatrolEnabled;
    j["noPatrolStartTime"] = s.NoPatrolStartTime;
    j["noPatrolEndTime"] = s.NoPatrolEndTime;
    j["heatModeDisabled"] = s.HeatModeDisabled;
    j["fanOnlyDisabled"] = s.FanOnlyDisabled;
    j["autoModeDisabled"] = s.AutoModeDisabled;
    j["dryModeDisabled"] = s.DryModeDisabled;
    j["coolModeDisabled"] = s.CoolModeDisabled;
    j["remoteControlDisabled"] = s.RemoteControlDisabled;
    j["antiExternalControlEnabled"] = s.AntiExternalControlEnabled;
    j["irRepeaterEnabled"] = s.IrRepeaterEnabled;
    return j;
}

util::OrderedJson ToJson(const SupportContact& c) {
    util::OrderedJson j;
    j["id"] = c.ID;
    j["region"] = c.Region;
    j["name"] = c.Name;
    j["wechat"] = c.Wechat;
    j["phone"] = c.Phone;
    return j;
}

Config DefaultConfig() { return Config{}; }

// Replaces any existing configuration with the defaults.
ConfigPtr Store::Init() {
    auto fresh = std::make_shared<const Config>(DefaultConfig());
    util::WriterLock lock(mu_);
    cfg_ = fresh;
    return fresh;
}

ConfigPtr Store::Get() const {
    ConfigPtr c = current();
    // Never null: it falls back to the shared defaults.
    return c ? c : defaults();
}

bool Store::Exists() const { return current() != nullptr; }

void Store::Update(const std::function<void(Config&)>& fn) { change(fn); }

void Store::UpdateRooms(std::vector<Room> rooms) {
    change([&](Config& c) {
        c.Rooms = std::move(rooms);
        std::map<std::string, std::string> machines;
        std::map<std::string, std::string> devices;
        for (const auto& r : c.Rooms) {
            // A machine listed in two rooms maps to the later room, because each assignment
            // overwrites the one before.
            for (const auto& m : r.Machines) machines[m] = r.RoomNo;
            for (const auto& d : r.Devices) {
                // Devices with an empty entity id are not mapped.
                if (!d.EntityID.empty()) devices[d.EntityID] = r.RoomNo;
            }
        }
        // A map that comes out empty keeps the old mapping instead of clearing it. For example,
        // rooms that list devices but no machines leave MachineToRoom as it was.
        if (!machines.empty()) c.MachineToRoom = std::move(machines);
        if (!devices.empty()) c.DeviceToRoom = std::move(devices);
    });
}

void Store::UpdateDeviceToRoom(std::map<std::string, std::string> m) {
    change([&](Config& c) { c.DeviceToRoom = std::move(m); });
}

void Store::UpdateMachineToRoom(std::map<std::string, std::string> m) {
    change([&](Config& c) { c.MachineToRoom = std::move(m); });
}

void Store::SyncRoomMachinesFromMapping() {
    util::WriterLock lock(mu_);
    // Unlike change, this does nothing while there is no snapshot.
    if (!cfg_) return;
    changeLocked([](Config& c) {
        std::map<std::string, std::vector<std::string>> byRoom;
        // Machines are gathered in key order, so each room's list comes out sorted. Mappings to
        // unknown room numbers are dropped.
        for (const auto& [machine, room] : c.MachineToRoom) byRoom[room].push_back(machine);
        for (auto& r : c.Rooms) {
            auto it = byRoom.find(r.RoomNo);
            // Rooms with no mapped machines get an empty list.
            r.Machines = it != byRoom.end() ? it->second : std::vector<std::string>{};
        }
    });
}

void Store::UpdateAcSettings(const AcSettings& s) {
    change([&](Config& c) {
        c.AcSettings = s;
        // An empty display text leaves the top-level text as it was.
        if (!s.ClientDisplayText.empty()) c.ClientDisplayText = s.ClientDisplayText;
    });
}

RoomPtr Store::FindRoomByMachine(const std::string& machineNo) const {
    ConfigPtr c = current();
    if (!c) return nullptr;
    auto it = c->MachineToRoom.find(machineNo);
    if (it == c->MachineToRoom.end()) return nullptr;
    // A machine mapped to a room number that is not in Rooms gives null.
    return roomIn(c, it->second);
}

std::string Store::FindEntityIDByRoom(const std::string& roomNo) const {
    ConfigPtr c = current();
    if (!c) return "";
    // Deterministic choice: the room's own device order first, then the smallest mapped id.
    for (const auto& r : c->Rooms) {
        if (r.RoomNo != roomNo) continue;
        for (const auto& d : r.Devices) {
            auto it = c->DeviceToRoom.find(d.EntityID);
            // A device listed under the room counts only if DeviceToRoom also maps it to this
            // room.
            if (it != c->DeviceToRoom.end() && it->second == roomNo) return d.EntityID;
        }
    }
    // The fallback scans the ordered map, so the match it returns is the smallest entity id.
    for (const auto& [entity, room] : c->DeviceToRoom) {
        if (room == roomNo) return entity;
    }
    return "";
}

std::string Store::FindRoomByEntityID(const std::string& entityId) const {
    ConfigPtr c = current();
    if (!c) return "";
    auto it = c->DeviceToRoom.find(entityId);
    return it == c->DeviceToRoom.end() ? "" : it->second;
}

bool Store::IsValidEntityID(const std::string& entityId) const {
    ConfigPtr c = current();
    return c && c->DeviceToRoom.count(entityId) > 0;
}

RoomPtr Store::FindRoomByNo(const std::string& roomNo) const {
    ConfigPtr c = current();
    if (!c) return nullptr;
    return roomIn(c, roomNo);
}

// Compares strings lexicographically, so start, end and now must share one fixed-width format. The
// start is inclusive and the end exclusive. If start is after end, the window wraps past midnight:
// for 22:00–06:00, 23:30 is inside and 06:00 is not. If start equals end, the window is always
// empty. Only an enabled value of 1 counts.
bool InTimeWindow(int enabled, const std::string& start, const std::string& end, const std::string& now) {
    if (enabled != 1 || start.empty() || end.empty()) return false;
    if (start <= end) return start <= now && now < end;
    return now >= start || now < end;
}

bool Store::IsInNoPatrolPeriod() const {
    ConfigPtr c = current();
    if (!c) return false;
    const auto& s = c->AcSettings;
    return InTimeWindow(s.NoPatrolEnabled, s.NoPatrolStartTime, s.NoPatrolEndTime,
                        util::GetClock().LocalHHMM());
}

RoomSetting Store::GetRoomSetting(const std::string& roomNo) const {
    ConfigPtr c = current();
    // A missing snapshot or room gives a default-constructed setting.
    if (!c) return {};
    auto it = c->RoomSettings.find(roomNo);
    return it == c->RoomSettings.end() ? RoomSetting{} : it->second;
}

void Store::SetRoomSetting(const std::string& roomNo, const RoomSetting& s) {
    // Goes through Update, so it creates a snapshot when none exists.
    Update([&](Config& c) { c.RoomSettings[roomNo] = s; });
}

std::map<std::string, RoomSetting> Store::GetAllRoomSettings() const {
    ConfigPtr c = current();
    if (!c) return {};
    return c->RoomSettings;
}

bool IsInDisablePeriod(const RoomSetting& s) {
    // The local time is worked out only for a window that can count.
    if (s.DisablePeriodEnabled != 1 || s.DisableStartTime.empty() || s.DisableEndTime.empty()) return false;
    return InTimeWindow(s.DisablePeriodEnabled, s.DisableStartTime, s.DisableEndTime,
                        util::GetClock().LocalHHMM());
}

bool Store::IsRoomInDisablePeriod(const std::string& roomNo) const {
    ConfigPtr c = current();
    if (!c) return false;
    auto it = c->RoomSettings.find(roomNo);
    return it != c->RoomSettings.end() && IsInDisablePeriod(it->second);
}

// Only the value 1 counts as disabled.
bool Store::IsRoomDisabled(const std::string& roomNo) const { return GetRoomSetting(roomNo).Disabled == 1; }

int64_t Store::GetRoomMinOnlineCount(const std::string& roomNo) const {
    RoomSetting s = GetRoomSetting(roomNo);
    // The count applies only when MinOnlineEnabled is 1; otherwise the minimum is 0.
    return s.MinOnlineEnabled == 1 ? s.MinOnlineCount : 0;
}

int64_t Store::GetRoomAutoShutdownHours(const std::string& roomNo) const {
    return GetRoomSetting(roomNo).AutoShutdownHours;
}

std::vector<SupportContact> Store::GetSupportContacts() const {
    // Contacts are not part of the snapshot, so Init and ClearUserData leave them as they are.
    util::ReaderLock lock(contactsMu_);
    return contacts_;
}

void Store::SetSupportContacts(std::vector<SupportContact> contacts) {
    util::WriterLock lock(contactsMu_);
    contacts_ = std::move(contacts);
}

void ClearUserData(Store& config, LightModel& light) {
    util::WriterLock lock(config.mu_);
    // With no snapshot it returns before the light data is cleared as well.
    if (!config.cfg_) return;
    config.changeLocked([](Config& c) {
        c.Rooms.clear();
        c.DeviceToRoom.clear();
        c.MachineToRoom.clear();
        c.RoomSettings.clear();
        // Top-level fields such as ClientDisplayText are kept; only the AC settings are reset to
        // their defaults.
        c.AcSettings = ::velquon::config::AcSettings{};
    });
    // Configuration lock first, then the light lock.
    light.clearLightData();
}

}  // namespace velquon::config
