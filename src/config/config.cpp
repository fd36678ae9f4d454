#include "config/config.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/light.h"
#include "config/user_data.h"
#include "util/clock.h"

namespace velquon::config {

namespace {

std::shared_mutex g_mu;
std::unique_ptr<Config> g_cfg;

std::shared_mutex g_contactsMu;
std::vector<SupportContact> g_contacts;

Config& ensureLocked() {
    if (!g_cfg) g_cfg = std::make_unique<Config>(DefaultConfig());
    return *g_cfg;
}

}  // namespace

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

Config Init() {
    std::unique_lock lock(g_mu);
    g_cfg = std::make_unique<Config>(DefaultConfig());
    return *g_cfg;
}

Config Get() {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return DefaultConfig();
    return *g_cfg;
}

bool Exists() {
    std::shared_lock lock(g_mu);
    return g_cfg != nullptr;
}

void Update(const std::function<void(Config&)>& fn) {
    std::unique_lock lock(g_mu);
    fn(ensureLocked());
}

void UpdateRooms(std::vector<Room> rooms) {
    std::unique_lock lock(g_mu);
    Config& c = ensureLocked();
    c.Rooms = std::move(rooms);
    std::map<std::string, std::string> machines;
    std::map<std::string, std::string> devices;
    for (const auto& r : c.Rooms) {
        for (const auto& m : r.Machines) machines[m] = r.RoomNo;
        for (const auto& d : r.Devices) {
            if (!d.EntityID.empty()) devices[d.EntityID] = r.RoomNo;
        }
    }
    if (!machines.empty()) c.MachineToRoom = std::move(machines);
    if (!devices.empty()) c.DeviceToRoom = std::move(devices);
}

void UpdateDeviceToRoom(std::map<std::string, std::string> m) {
    std::unique_lock lock(g_mu);
    ensureLocked().DeviceToRoom = std::move(m);
}

void UpdateMachineToRoom(std::map<std::string, std::string> m) {
    std::unique_lock lock(g_mu);
    ensureLocked().MachineToRoom = std::move(m);
}

void SyncRoomMachinesFromMapping() {
    std::unique_lock lock(g_mu);
    if (!g_cfg) return;
    std::map<std::string, std::vector<std::string>> byRoom;
    for (const auto& [machine, room] : g_cfg->MachineToRoom) byRoom[room].push_back(machine);
    for (auto& r : g_cfg->Rooms) {
        auto it = byRoom.find(r.RoomNo);
        r.Machines = it != byRoom.end() ? it->second : std::vector<std::string>{};
    }
}

void UpdateAcSettings(const AcSettings& s) {
    std::unique_lock lock(g_mu);
    Config& c = ensureLocked();
    c.AcSettings = s;
    if (!s.ClientDisplayText.empty()) c.ClientDisplayText = s.ClientDisplayText;
}

std::optional<Room> FindRoomByMachine(const std::string& machineNo) {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return std::nullopt;
    auto it = g_cfg->MachineToRoom.find(machineNo);
    if (it == g_cfg->MachineToRoom.end()) return std::nullopt;
    for (const auto& r : g_cfg->Rooms) {
        if (r.RoomNo == it->second) return r;
    }
    return std::nullopt;
}

std::string FindEntityIDByRoom(const std::string& roomNo) {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return "";
    // Deterministic choice: the room's own device order first, then the smallest mapped id.
    for (const auto& r : g_cfg->Rooms) {
        if (r.RoomNo != roomNo) continue;
        for (const auto& d : r.Devices) {
            auto it = g_cfg->DeviceToRoom.find(d.EntityID);
            if (it != g_cfg->DeviceToRoom.end() && it->second == roomNo) return d.EntityID;
        }
    }
    for (const auto& [entity, room] : g_cfg->DeviceToRoom) {
        if (room == roomNo) return entity;
    }
    return "";
}

std::string FindRoomByEntityID(const std::string& entityId) {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return "";
    auto it = g_cfg->DeviceToRoom.find(entityId);
    return it == g_cfg->DeviceToRoom.end() ? "" : it->second;
}

bool IsValidEntityID(const std::string& entityId) {
    std::shared_lock lock(g_mu);
    return g_cfg && g_cfg->DeviceToRoom.count(entityId) > 0;
}

std::optional<Room> FindRoomByNo(const std::string& roomNo) {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return std::nullopt;
    for (const auto& r : g_cfg->Rooms) {
        if (r.RoomNo == roomNo) return r;
    }
    return std::nullopt;
}

bool InTimeWindow(int enabled, const std::string& start, const std::string& end, const std::string& now) {
    if (enabled != 1 || start.empty() || end.empty()) return false;
    if (start <= end) return start <= now && now < end;
    return now >= start || now < end;
}

bool IsInNoPatrolPeriod() {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return false;
    const auto& s = g_cfg->AcSettings;
    return InTimeWindow(s.NoPatrolEnabled, s.NoPatrolStartTime, s.NoPatrolEndTime,
                        util::GetClock().LocalHHMM());
}

RoomSetting GetRoomSetting(const std::string& roomNo) {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return {};
    auto it = g_cfg->RoomSettings.find(roomNo);
    return it == g_cfg->RoomSettings.end() ? RoomSetting{} : it->second;
}

void SetRoomSetting(const std::string& roomNo, const RoomSetting& s) {
    Update([&](Config& c) { c.RoomSettings[roomNo] = s; });
}

std::map<std::string, RoomSetting> GetAllRoomSettings() {
    std::shared_lock lock(g_mu);
    if (!g_cfg) return {};
    return g_cfg->RoomSettings;
}

bool IsRoomInDisablePeriod(const std::string& roomNo) {
    RoomSetting s = GetRoomSetting(roomNo);
    return InTimeWindow(s.DisablePeriodEnabled, s.DisableStartTime, s.DisableEndTime,
                        util::GetClock().LocalHHMM());
}

bool IsRoomDisabled(const std::string& roomNo) { return GetRoomSetting(roomNo).Disabled == 1; }

int64_t GetRoomMinOnlineCount(const std::string& roomNo) {
    RoomSetting s = GetRoomSetting(roomNo);
    return s.MinOnlineEnabled == 1 ? s.MinOnlineCount : 0;
}

int64_t GetRoomAutoShutdownHours(const std::string& roomNo) {
    return GetRoomSetting(roomNo).AutoShutdownHours;
}

std::vector<SupportContact> GetSupportContacts() {
    std::shared_lock lock(g_contactsMu);
    return g_contacts;
}

void SetSupportContacts(std::vector<SupportContact> contacts) {
    std::unique_lock lock(g_contactsMu);
    g_contacts = std::move(contacts);
}

void ClearUserData() {
    std::unique_lock lock(g_mu);
    if (!g_cfg) return;
    g_cfg->Rooms.clear();
    g_cfg->DeviceToRoom.clear();
    g_cfg->MachineToRoom.clear();
    g_cfg->RoomSettings.clear();
    g_cfg->AcSettings = ::velquon::config::AcSettings{};
    // Configuration lock first, then the light lock.
    clearLightData();
}

void ResetForTest() {
    {
        std::unique_lock lock(g_mu);
        g_cfg.reset();
    }
    std::unique_lock lock(g_contactsMu);
    g_contacts.clear();
}

}  // namespace velquon::config
