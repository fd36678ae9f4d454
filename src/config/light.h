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
#include "util/thread_annotations.h"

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

// The position key of the switch at `index` in a room of `count` switches (past the end of the
// room's layout, its last key), and the column settings that layout uses, as the panel test takes them.
std::string SwitchPositionKey(std::size_t index, std::size_t count);
const ColSettings& ColSettingsForCount(const LightSettings& settings, std::size_t count);
// The column settings of a size 1 to 5, those of 6 for any other size.
const ColSettings& ColSettingsOfSize(const LightSettings& settings, std::size_t size);

// The published part of a LightModel (light.cpp).
struct LightSnapshot;

// The light settings and rooms as the backend pushes them, and what is known of each switch's state.
class LightModel {
public:
    LightModel();
    LightModel(const LightModel&) = delete;
    LightModel& operator=(const LightModel&) = delete;

    // Applies a pushed settings object on top of the current settings and marks them ready.
    // Answers whether client PCs must be sent the new settings.
    bool UpdateLightSettings(const util::Json& data) EXCLUDES(writeMu_);
    bool IsLightSettingsReady() const EXCLUDES(modelMu_);
    LightSettingsPtr GetLightSettings() const EXCLUDES(modelMu_);
    // The same with the version it belongs to; the version changes with every update or reset.
    LightSettingsPtr GetLightSettings(uint64_t& version) const EXCLUDES(modelMu_);
    uint64_t LightSettingsVersion() const EXCLUDES(modelMu_);
    // Logout reset: default settings, not ready, no light rooms, empty machine map.
    // Expected and last-known switch states stay. Called with the configuration lock held.
    void clearLightData() EXCLUDES(writeMu_);

    // Empty text when no light room holds the switch.
    std::string GetLightSwitchName(const std::string& entityId) const EXCLUDES(modelMu_);
    PanelDisabled IsLightPhysicalPanelDisabled(const std::string& entityId) const EXCLUDES(modelMu_);
    // An empty key list selects every switch of the room.
    std::vector<std::string> GetLightRoomEntityIDsFiltered(const std::string& roomNo,
                                                           const std::vector<std::string>& positions) const
        EXCLUDES(modelMu_);

    // Replaces the light rooms from a pushed list; answers the machines whose light room changed.
    std::vector<std::string> UpdateLightRooms(const util::Json& list) EXCLUDES(writeMu_);
    // Changes whenever the light rooms or their machines change.
    uint64_t LightLayoutVersion() const EXCLUDES(modelMu_);
    LightRoomsPtr GetLightRooms() const EXCLUDES(modelMu_);
    MachineToRoomPtr GetLightMachineToRoom() const EXCLUDES(modelMu_);
    // The same with the layout version it belongs to.
    MachineToRoomPtr GetLightMachineToRoom(uint64_t& layoutVersion) const EXCLUDES(modelMu_);
    // Null when no light room matches.
    LightRoomPtr FindLightRoomByMachine(const std::string& machineNo) const EXCLUDES(modelMu_);
    LightRoomPtr FindLightRoomByRoomNo(const std::string& roomNo) const EXCLUDES(modelMu_);
    std::string FindLightRoomByEntityID(const std::string& entityId) const EXCLUDES(modelMu_);
    std::vector<std::string> GetLightRoomEntityIDs(const std::string& roomNo) const EXCLUDES(modelMu_);
    // The room is the first whose name, or else number, equals the text.
    std::vector<std::string> GetLightRoomMachines(const std::string& roomNameOrNo) const EXCLUDES(modelMu_);
    void UpdateLightRoomMachines(const std::string& roomNameOrNo, const std::vector<std::string>& machines)
        EXCLUDES(writeMu_);
    void UpdateLightDeviceState(const std::string& entityId, const std::string& state) EXCLUDES(writeMu_);
    bool IsLightRoomHasLightOn(const std::string& roomNo) const EXCLUDES(modelMu_);

    // Adds the state a command about to be sent should produce to the switch's pending commands;
    // answers the identity WithdrawLightExpectedState takes.
    uint64_t SetLightExpectedState(const std::string& entityId, const std::string& state, int64_t seconds)
        EXCLUDES(switchMu_);
    void WithdrawLightExpectedState(const std::string& entityId, uint64_t id) EXCLUDES(switchMu_);
    // Forgets every pending expectation; the last-known states stay.
    void ClearLightExpectedStates() EXCLUDES(switchMu_);
    std::size_t PendingLightCommands(const std::string& entityId) const EXCLUDES(switchMu_);
    void SetLightLastKnownState(const std::string& entityId, const std::string& state) EXCLUDES(switchMu_);
    std::string GetLightLastKnownState(const std::string& entityId) const EXCLUDES(switchMu_);
    // Whether a reported switch state is an outside change (see the expected and last-known states).
    LightExternalCheck CheckLightExternalControl(const std::string& entityId, const std::string& reported)
        EXCLUDES(switchMu_);

private:
    using SnapshotPtr = std::shared_ptr<const LightSnapshot>;

    // Changed on every command and report, so kept in place rather than published.
    struct SwitchStates {
        // Per switch, oldest first; see kMaxPendingLightCommands.
        std::map<std::string, std::vector<LightExpectedState>> expected;
        uint64_t nextExpectationId = 1;
        std::map<std::string, std::string> lastKnown;
    };

    SnapshotPtr currentModel() const EXCLUDES(modelMu_);
    void publishModel(SnapshotPtr next) EXCLUDES(modelMu_);
    template <typename F>
    auto changeModel(F&& fn) EXCLUDES(writeMu_);

    // Writers hold writeMu_ from reading the snapshot they build on until theirs is published, so no
    // update is lost to another built on the same one. modelMu_ guards the pointer only.
    util::Mutex writeMu_;
    mutable util::SharedMutex modelMu_ ACQUIRED_AFTER(writeMu_);
    SnapshotPtr model_ GUARDED_BY(modelMu_);

    mutable util::Mutex switchMu_ ACQUIRED_AFTER(writeMu_);
    SwitchStates switches_ GUARDED_BY(switchMu_);
};

}  // namespace velquon::config
