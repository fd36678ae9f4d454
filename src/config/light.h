#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace velquon::config {

// Position lists for rooms of one switch count.
struct ColSettings {
    std::vector<std::string> AutoOnSwitches;
    std::vector<std::string> AutoOffSwitches;
    std::vector<std::string> VisibleSwitches;
    std::vector<std::string> ControllableSwitches;
    std::vector<std::string> DisablePhysicalPanelSwitches;
};

// Rooms of 1 to kSwitchLayouts switches each have their own layout; see ColSettingsForCount for the rest.
inline constexpr std::size_t kSwitchLayouts = 6;

// One entry per layout, indexed by the layout's switch count (1 to kSwitchLayouts).
template <typename T>
struct BySwitchCount {
    std::array<T, kSwitchLayouts> Rows{};

    T& operator[](std::size_t count) { return Rows[count - 1]; }
    const T& operator[](std::size_t count) const { return Rows[count - 1]; }
    bool operator==(const BySwitchCount&) const = default;
};

// A layout's position keys in position order (the member names under its "colN" key) and the
// display names its positions have until the backend names them.
struct SwitchLayout {
    std::vector<std::string> Keys;
    std::vector<std::string> DefaultNames;
};
const BySwitchCount<SwitchLayout>& SwitchLayouts();

// Display names of the switch positions: per layout, one name per position key.
using SwitchNames = BySwitchCount<std::vector<std::string>>;

// Each call builds fresh lists.
SwitchNames defaultSwitchNames();
ColSettings defaultColSettings(std::size_t count);
BySwitchCount<ColSettings> defaultColSettings();

struct LightSettings {
    bool Enabled = false;
    bool AutoOnWhenBoot = true;
    std::vector<std::string> AutoOnSwitches{"left", "middle", "right"};
    int64_t OffDelayMinutes = 10;
    std::vector<std::string> AutoOffSwitches{"left", "middle", "right"};
    std::vector<std::string> VisibleSwitches{"left", "middle", "right"};
    std::vector<std::string> ControllableSwitches{"left", "middle", "right"};
    bool PatrolEnabled = false;
    int64_t PatrolInterval = 0;
    ::velquon::config::SwitchNames SwitchNames = defaultSwitchNames();
    BySwitchCount<ColSettings> Cols = defaultColSettings();
};

struct LightDevice {
    std::string EntityID;
    std::string DeviceName;
    std::string State;
};

// A light room as the backend pushes it; device order gives each switch its position.
struct LightRoom {
    int64_t ID = 0;
    std::string RoomNo;
    std::string RoomName;
    std::vector<std::string> Machines;
    std::vector<LightDevice> Devices;
    bool IsOnline = false;
};

struct LightExpectedState {
    std::string State;
    std::chrono::steady_clock::time_point ExpireAt{};
    uint64_t Id = 0;
};

// Commands of several senders may be under way on one switch at once; each keeps its own
// expectation until its report comes or its window ends. The oldest gives way when more are pending.
inline constexpr std::size_t kMaxPendingLightCommands = 8;

struct PanelDisabled {
    bool Disabled = false;
    bool Found = false;  // some light room holds the switch
};

struct LightExternalCheck {
    bool External = false;
    std::string LastKnown;  // the state to switch back to; set only when External
};

// The light model is published as immutable snapshots; these point into one and keep it alive.
using LightSettingsPtr = std::shared_ptr<const LightSettings>;
using LightRoomsPtr = std::shared_ptr<const std::vector<LightRoom>>;
using LightRoomPtr = std::shared_ptr<const LightRoom>;
using MachineToRoomPtr = std::shared_ptr<const std::map<std::string, std::string>>;

// JSON forms under the pushed keys, fields in their declared order.
util::OrderedJson ToJson(const ColSettings& c);
util::OrderedJson ToJson(const SwitchNames& n);
util::OrderedJson ToJson(const LightSettings& s);
util::OrderedJson ToJson(const LightDevice& d);
util::OrderedJson ToJson(const LightRoom& r);

// Applies a pushed settings object on top of the current settings and marks them ready.
// Answers whether client PCs must be sent the new settings.
bool UpdateLightSettings(const util::Json& data);
bool IsLightSettingsReady();
LightSettingsPtr GetLightSettings();
// The same with the version it belongs to; the version changes with every update or reset.
LightSettingsPtr GetLightSettings(uint64_t& version);
uint64_t LightSettingsVersion();
// Logout reset: default settings, not ready, no light rooms, empty machine map.
// Expected and last-known switch states stay. Called with the configuration lock held.
void clearLightData();

// Empty text when no light room holds the switch.
std::string GetLightSwitchName(const std::string& entityId);
PanelDisabled IsLightPhysicalPanelDisabled(const std::string& entityId);
// An empty key list selects every switch of the room.
std::vector<std::string> GetLightRoomEntityIDsFiltered(const std::string& roomNo,
                                                       const std::vector<std::string>& positions);
// The position key of the switch at `index` in a room of `count` switches (past the end of the
// room's layout, its last key), and the column settings that layout uses, as the panel test takes them.
std::string SwitchPositionKey(std::size_t index, std::size_t count);
const ColSettings& ColSettingsForCount(const LightSettings& settings, std::size_t count);
// The column settings of a size 1 to 5, those of 6 for any other size.
const ColSettings& ColSettingsOfSize(const LightSettings& settings, std::size_t size);

// Replaces the light rooms from a pushed list; answers the machines whose light room changed.
std::vector<std::string> UpdateLightRooms(const util::Json& list);
// Changes whenever the light rooms or their machines change.
uint64_t LightLayoutVersion();
LightRoomsPtr GetLightRooms();
MachineToRoomPtr GetLightMachineToRoom();
// The same with the layout version it belongs to.
MachineToRoomPtr GetLightMachineToRoom(uint64_t& layoutVersion);
// Null when no light room matches.
LightRoomPtr FindLightRoomByMachine(const std::string& machineNo);
LightRoomPtr FindLightRoomByRoomNo(const std::string& roomNo);
std::string FindLightRoomByEntityID(const std::string& entityId);
std::vector<std::string> GetLightRoomEntityIDs(const std::string& roomNo);
// The room is the first whose name, or else number, equals the text.
std::vector<std::string> GetLightRoomMachines(const std::string& roomNameOrNo);
void UpdateLightRoomMachines(const std::string& roomNameOrNo, const std::vector<std::string>& machines);
void UpdateLightDeviceState(const std::string& entityId, const std::string& state);
bool IsLightRoomHasLightOn(const std::string& roomNo);

// Adds the state a command about to be sent should produce to the switch's pending commands;
// answers the identity WithdrawLightExpectedState takes.
uint64_t SetLightExpectedState(const std::string& entityId, const std::string& state, int64_t seconds);
void WithdrawLightExpectedState(const std::string& entityId, uint64_t id);
// Forgets every pending expectation; the last-known states stay.
void ClearLightExpectedStates();
std::size_t PendingLightCommands(const std::string& entityId);
void SetLightLastKnownState(const std::string& entityId, const std::string& state);
std::string GetLightLastKnownState(const std::string& entityId);
// Whether a reported switch state is an outside change (see the expected and last-known states).
LightExternalCheck CheckLightExternalControl(const std::string& entityId, const std::string& reported);

// Back to the program-start state, switch states included (tests only).
void ResetLightForTest();

}  // namespace velquon::config
