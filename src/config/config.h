#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::config {

struct DeviceInfo {
    std::string EntityID;
    std::string DeviceName;
};

// An air-conditioning room.
struct Room {
    std::string RoomNo;
    std::string RoomName;
    std::string ShopName;
    int64_t MinTemp = 0;
    int64_t MaxTemp = 0;
    int64_t DefaultTemp = 0;
    std::string Mode;
    std::string Fan;
    bool AllowClientControl = false;
    std::vector<DeviceInfo> Devices;
    std::vector<std::string> Machines;
};

// A room's rules; flags are 1 for on.
struct RoomSetting {
    int64_t MinOnlineCount = 0;
    int MinOnlineEnabled = 0;
    std::string DisableStartTime;
    std::string DisableEndTime;
    int DisablePeriodEnabled = 0;
    int Disabled = 0;
    int RemoteControlDisabled = 0;
    int64_t AutoShutdownHours = 0;
};

// Cafe-wide air-conditioning settings; flags are 1 for on.
struct AcSettings {
    int64_t ClientMinTemp = 18;
    int64_t ClientMaxTemp = 30;
    std::string AutoAcDelay = "disabled";
    std::string AutoAcMode = "cool";
    int64_t AutoAcTemp = 25;
    int AutoShutdownEnabled = 0;
    int PatrolEnabled = 0;
    int PatrolCheckRunningState = 0;
    int64_t PatrolInterval = 15;
    int64_t IdleTimeBeforeShutdown = 30;
    std::string ClientDisplayText;
    int NoPatrolEnabled = 0;
    std::string NoPatrolStartTime = "00:00";
    std::string NoPatrolEndTime = "08:00";
    int HeatModeDisabled = 0;
    int FanOnlyDisabled = 0;
    int AutoModeDisabled = 0;
    int DryModeDisabled = 0;
    int CoolModeDisabled = 0;
    int RemoteControlDisabled = 0;
    int AntiExternalControlEnabled = 0;
    int IrRepeaterEnabled = 0;
};

struct SupportContact {
    int64_t ID = 0;
    std::string Region;
    std::string Name;
    std::string Wechat;
    std::string Phone;
};

struct Config {
    std::string NetbarName;
    std::string ClientDisplayText;
    std::vector<Room> Rooms;
    std::map<std::string, std::string> DeviceToRoom;
    std::map<std::string, std::string> MachineToRoom;
    std::map<std::string, RoomSetting> RoomSettings;
    ::velquon::config::AcSettings AcSettings;
};

// The configuration is published as immutable snapshots: readers hold a pointer, writers build a
// new record and swap it in, so no reader ever sees a change half made.
using ConfigPtr = std::shared_ptr<const Config>;
// A room inside a snapshot; it keeps its snapshot alive.
using RoomPtr = std::shared_ptr<const Room>;

// JSON forms, fields in their declared order.
util::OrderedJson ToJson(const DeviceInfo& d);
util::OrderedJson ToJson(const Room& r);
util::OrderedJson ToJson(const RoomSetting& s);
util::OrderedJson ToJson(const AcSettings& s);
util::OrderedJson ToJson(const SupportContact& c);

Config DefaultConfig();

// HH:MM window test: counts only when enabled == 1 and both ends are set; texts compared bytewise,
// start inclusive, end exclusive, crossing midnight when start > end.
bool InTimeWindow(int enabled, const std::string& start, const std::string& end, const std::string& now);
// Whether a room's settings already read put it in its disable period now.
bool IsInDisablePeriod(const RoomSetting& s);

class LightModel;

// The configuration and the support contacts.
class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Replaces the configuration with the defaults and returns it.
    ConfigPtr Init() EXCLUDES(mu_);
    // The current snapshot; later changes do not reach it. Before Init: the defaults.
    ConfigPtr Get() const EXCLUDES(mu_);
    // Whether Init (or a creating update) has made a configuration.
    bool Exists() const EXCLUDES(mu_);
    // Runs fn on a copy of the current record under the exclusive lock (the defaults when missing)
    // and publishes the result. fn must not call back into the configuration.
    void Update(const std::function<void(Config&)>& fn) EXCLUDES(mu_);

    void UpdateRooms(std::vector<Room> rooms) EXCLUDES(mu_);
    void UpdateDeviceToRoom(std::map<std::string, std::string> m) EXCLUDES(mu_);
    void UpdateMachineToRoom(std::map<std::string, std::string> m) EXCLUDES(mu_);
    void SyncRoomMachinesFromMapping() EXCLUDES(mu_);
    void UpdateAcSettings(const AcSettings& s) EXCLUDES(mu_);

    RoomPtr FindRoomByMachine(const std::string& machineNo) const EXCLUDES(mu_);
    std::string FindEntityIDByRoom(const std::string& roomNo) const EXCLUDES(mu_);
    std::string FindRoomByEntityID(const std::string& entityId) const EXCLUDES(mu_);
    bool IsValidEntityID(const std::string& entityId) const EXCLUDES(mu_);
    RoomPtr FindRoomByNo(const std::string& roomNo) const EXCLUDES(mu_);
    bool IsInNoPatrolPeriod() const EXCLUDES(mu_);

    RoomSetting GetRoomSetting(const std::string& roomNo) const EXCLUDES(mu_);
    void SetRoomSetting(const std::string& roomNo, const RoomSetting& s) EXCLUDES(mu_);
    std::map<std::string, RoomSetting> GetAllRoomSettings() const EXCLUDES(mu_);
    bool IsRoomInDisablePeriod(const std::string& roomNo) const EXCLUDES(mu_);
    bool IsRoomDisabled(const std::string& roomNo) const EXCLUDES(mu_);
    int64_t GetRoomMinOnlineCount(const std::string& roomNo) const EXCLUDES(mu_);
    int64_t GetRoomAutoShutdownHours(const std::string& roomNo) const EXCLUDES(mu_);

    std::vector<SupportContact> GetSupportContacts() const EXCLUDES(contactsMu_);
    void SetSupportContacts(std::vector<SupportContact> contacts) EXCLUDES(contactsMu_);

private:
    // Clears the rooms and the light data under the configuration lock (config/user_data.h).
    friend void ClearUserData(Store& config, LightModel& light);

    ConfigPtr current() const EXCLUDES(mu_);
    template <typename F>
    void changeLocked(F&& fn) REQUIRES(mu_);
    template <typename F>
    void change(F&& fn) EXCLUDES(mu_);

    // Guards the pointer only: readers copy it under the shared lock, writers swap it under the
    // exclusive one. The records it points to never change.
    mutable util::SharedMutex mu_;
    ConfigPtr cfg_ GUARDED_BY(mu_);

    mutable util::SharedMutex contactsMu_;
    std::vector<SupportContact> contacts_ GUARDED_BY(contactsMu_);
};

}  // namespace velquon::config
