#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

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
// Replaces the configuration with the defaults and returns it.
ConfigPtr Init();
// The current snapshot; later changes do not reach it. Before Init: the defaults.
ConfigPtr Get();
// Whether Init (or a creating update) has made a configuration.
bool Exists();
// Runs fn on a copy of the current record under the exclusive lock (the defaults when missing)
// and publishes the result. fn must not call back into the configuration.
void Update(const std::function<void(Config&)>& fn);

void UpdateRooms(std::vector<Room> rooms);
void UpdateDeviceToRoom(std::map<std::string, std::string> m);
void UpdateMachineToRoom(std::map<std::string, std::string> m);
void SyncRoomMachinesFromMapping();
void UpdateAcSettings(const AcSettings& s);

RoomPtr FindRoomByMachine(const std::string& machineNo);
std::string FindEntityIDByRoom(const std::string& roomNo);
std::string FindRoomByEntityID(const std::string& entityId);
bool IsValidEntityID(const std::string& entityId);
RoomPtr FindRoomByNo(const std::string& roomNo);
bool IsInNoPatrolPeriod();

RoomSetting GetRoomSetting(const std::string& roomNo);
void SetRoomSetting(const std::string& roomNo, const RoomSetting& s);
std::map<std::string, RoomSetting> GetAllRoomSettings();
bool IsRoomInDisablePeriod(const std::string& roomNo);
// The same for a room's settings already read.
bool IsInDisablePeriod(const RoomSetting& s);
bool IsRoomDisabled(const std::string& roomNo);
int64_t GetRoomMinOnlineCount(const std::string& roomNo);
int64_t GetRoomAutoShutdownHours(const std::string& roomNo);

std::vector<SupportContact> GetSupportContacts();
void SetSupportContacts(std::vector<SupportContact> contacts);

// HH:MM window test: counts only when enabled == 1 and both ends are set; texts compared bytewise,
// start inclusive, end exclusive, crossing midnight when start > end.
bool InTimeWindow(int enabled, const std::string& start, const std::string& end, const std::string& now);

// Drops the configuration entirely (tests only).
void ResetForTest();

}  // namespace velquon::config
