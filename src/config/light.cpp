/*
 * Keeps the lighting settings, the light rooms and the machine-to-room map as immutable snapshots,
 * plus a mutable per-switch record of expected and last-known states guarded by its own mutex.
 * Every snapshot change goes through changeModel, which copies the current snapshot under
 * writeMu_, edits the copy and swaps it in; readers copy the pointer and hand out aliasing
 * pointers that keep the whole snapshot alive. JSON settings and room lists are parsed into the
 * snapshot, accepting snake_case and camelCase keys. Switch positions are resolved through
 * SwitchLayouts by switch count. Expected states let CheckLightExternalControl tell a command's
 * answer from a change made elsewhere.
 */
#include "config/light.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <type_traits>

#include "util/clock.h"
#include "util/thread_annotations.h"

namespace velquon::config {

// The read-mostly part of the light model; a published one never changes.
struct LightSnapshot {
    LightSettings settings;
    // Set by every settings update and cleared by clearLightData.
    bool ready = false;
    std::vector<LightRoom> rooms;
    // Machine number to RoomNo, built by parseRoom; when a machine is listed in two rooms, the
    // later room wins.
    std::map<std::string, std::string> machineToRoom;
    // Moves whenever the rooms or their machines change, so that what was worked out from them
    // (which light room a PC is in) can tell it is stale.
    uint64_t layoutVersion = 0;
    // The same for the settings (what is worked out from them: the texts the PCs are sent).
    uint64_t settingsVersion = 0;
};

// Starts with an empty snapshot: not ready, no rooms, both versions 0.
LightModel::LightModel() : model_(std::make_shared<LightSnapshot>()) {}

// Only the pointer copy is under the lock; the caller's copy keeps that snapshot alive after the
// lock is released.
LightModel::SnapshotPtr LightModel::currentModel() const {
    util::ReaderLock lock(modelMu_);
    return model_;
}

// Callers hold writeMu_, so the swap publishes a copy made from the snapshot it replaces.
void LightModel::publishModel(SnapshotPtr next) {
    util::WriterLock lock(modelMu_);
    model_ = std::move(next);
}

// Runs fn on a copy of the current model and publishes the result; answers what fn answers.
// fn may take switchMu_ (never the other way round).
template <typename F>
auto LightModel::changeModel(F&& fn) {
    // Serialises whole copy-edit-publish sequences; without it two writers copying the same
    // snapshot would each publish, and the first change would be lost.
    util::MutexLock write(writeMu_);
    auto next = std::make_shared<LightSnapshot>(*currentModel());
    // Chooses at compile time whether fn's answer is passed back to the caller.
    if constexpr (std::is_void_v<decltype(fn(*next))>) {
        fn(*next);
        publishModel(std::move(next));
    } else {
        auto result = fn(*next);
        publishModel(std::move(next));
        return result;
    }
}

namespace {

using util::Json;

// Callers pass either a result of sizeForCount or a size from a loop over 1..kSwitchLayouts.
const std::vector<std::string>& keysOfSize(std::size_t size) { return SwitchLayouts()[size].Keys; }

// The layout a room of n switches uses: 1, 2, 4, 5 and 6 have their own, every other count that of 3.
std::size_t sizeForCount(std::size_t n) {
    // For example 0, 3 and 7 switches all map to 3.
    if (n == 1 || n == 2 || n == 4 || n == 5 || n == 6) return n;
    return 3;
}

// A position past the end of the names (a table filled by hand) has the empty name.
const std::string& nameAt(const SwitchNames& n, std::size_t size, std::size_t i) {
    static const std::string none;
    const auto& names = n[size];
    return i < names.size() ? names[i] : none;
}

// For example 4 gives "col4", the key used in settings JSON and names JSON alike.
std::string colKey(std::size_t size) { return "col" + std::to_string(size); }

// Non-string elements are dropped: ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> textElements(const Json& list) {
    std::vector<std::string> out;
    for (const auto& el : list) {
        if (el.is_string()) out.push_back(el.get<std::string>());
    }
    return out;
}

// A boolean, or a number that is true only when exactly 1.
std::optional<bool> flagValue(const Json& obj, std::string_view key) {
    if (auto b = util::GetBool(obj, key)) return b;
    // A number 1 gives true, while 0 and 2 both give false.
    if (auto n = util::GetNumber(obj, key)) return *n == 1.0;
    return std::nullopt;
}

// The first key's value when it holds an accepted one, else the alternative key's.
template <typename Read>
auto readEither(const Json& obj, std::string_view key, std::string_view alt, Read read) {
    // The alternative key is read only when the first gives nothing; an empty alt means there is
    // none.
    auto v = read(obj, key);
    if (!v && !alt.empty()) v = read(obj, alt);
    return v;
}

std::optional<bool> readFlag(const Json& obj, std::string_view key, std::string_view alt = {}) {
    return readEither(obj, key, alt, flagValue);
}

std::optional<int64_t> readInt(const Json& obj, std::string_view key, std::string_view alt = {}) {
    auto n = readEither(obj, key, alt, util::GetNumber);
    if (!n) return std::nullopt;
    return util::ToInt64(*n);
}

const Json* readArray(const Json& obj, std::string_view key, std::string_view alt = {}) {
    return readEither(obj, key, alt, util::GetArray);
}

const Json* readObject(const Json& obj, std::string_view key, std::string_view alt) {
    return readEither(obj, key, alt, util::GetObject);
}

// Only colN objects that are present are touched. Each row is resized to its layout's key count,
// and only non-empty texts overwrite, so {"left":"A","right":""} under col2 sets the first name
// and keeps the second.
void applyNames(SwitchNames& names, const Json& obj) {
    for (std::size_t size = 1; size <= kSwitchLayouts; ++size) {
        const Json* col = util::GetObject(obj, colKey(size));
        if (!col) continue;
        const auto& keys = keysOfSize(size);
        auto& row = names[size];
        row.resize(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto text = util::GetString(*col, keys[i]);
            if (text && !text->empty()) row[i] = *text;
        }
    }
}

// Unlike the top-level lists, every list here is replaced, and a missing key yields an empty list.
ColSettings parseCol(const Json& obj) {
    auto list = [&](std::string_view key) {
        const Json* a = util::GetArray(obj, key);
        return a ? textElements(*a) : std::vector<std::string>{};
    };
    return ColSettings{list("autoOnSwitches"), list("autoOffSwitches"), list("visibleSwitches"),
                       list("controllableSwitches"), list("disablePhysicalPanelSwitches")};
}

// The first room holding the switch, with the switch's index.
const LightRoom* findSwitch(const LightSnapshot& m, const std::string& entityId, std::size_t& index) {
    // A linear scan where the first match wins; index is written only when a room is returned.
    for (const auto& r : m.rooms) {
        for (std::size_t i = 0; i < r.Devices.size(); ++i) {
            if (r.Devices[i].EntityID == entityId) {
                index = i;
                return &r;
            }
        }
    }
    return nullptr;
}

const LightRoom* findRoom(const LightSnapshot& m, const std::string& roomNo) {
    for (const auto& r : m.rooms) {
        if (r.RoomNo == roomNo) return &r;
    }
    return nullptr;
}

// A template so the same search serves const snapshots and the mutable copy inside changeModel;
// the return pointer follows the constness. The first room whose name or number equals the text
// wins.
template <typename Model>
auto findByNameOrNo(Model& m, const std::string& text) -> decltype(&m.rooms.front()) {
    for (auto& r : m.rooms) {
        if (r.RoomName == text || r.RoomNo == text) return &r;
    }
    return nullptr;
}

// Machines are written into machineMap under this room's number, and device states that carry both
// an entity id and a state are collected into lastKnown.
LightRoom parseRoom(const Json& obj, std::map<std::string, std::string>& machineMap,
                    std::map<std::string, std::string>& lastKnown) {
    LightRoom r;
    if (auto id = util::GetNumber(obj, "id")) r.ID = util::ToInt64(*id);
    auto roomNo = util::GetString(obj, "roomNo");
    auto roomName = util::GetString(obj, "room_name");
    // The number falls back to "room_name" (a different key from the "roomName" read below), then
    // to a fixed number.
    if (roomNo && !roomNo->empty()) {
        r.RoomNo = *roomNo;
    } else if (roomName && !roomName->empty()) {
        r.RoomNo = *roomName;
    } else {
        // Rooms with neither key all share this number, and findRoom only ever finds the first.
        r.RoomNo = "L001";
    }
    r.RoomName = util::GetString(obj, "roomName").value_or("");
    r.IsOnline = util::GetBool(obj, "isOnline").value_or(false);
    if (const Json* machines = util::GetArray(obj, "machines")) {
        for (auto& m : textElements(*machines)) {
            machineMap[m] = r.RoomNo;
            r.Machines.push_back(std::move(m));
        }
    }
    if (const Json* devices = util::GetArray(obj, "devices")) {
        for (const auto& el : *devices) {
            if (!el.is_object()) continue;
            LightDevice d;
            // The first key present as a string wins even when it is empty, so an empty
            // "entity_id" hides "entityId".
            auto pick = [&](std::initializer_list<std::string_view> keys) -> std::string {
                for (auto k : keys) {
                    if (auto s = util::GetString(el, k)) return *s;
                }
                return "";
            };
            d.EntityID = pick({"entity_id", "entityId"});
            d.DeviceName = pick({"device_name", "deviceName", "name"});
            d.State = pick({"state"});
            if (!d.EntityID.empty() && !d.State.empty()) lastKnown[d.EntityID] = d.State;
            r.Devices.push_back(std::move(d));
        }
    }
    return r;
}

// For example, 30 gives now plus 30 seconds.
std::chrono::steady_clock::time_point expiryAfter(int64_t seconds) {
    using std::chrono::steady_clock;
    const auto now = util::SteadyNow();
    // A non-positive lifetime is already over; a huge one saturates at the clock's end.
    if (seconds <= 0) return now;
    // The headroom is measured first, so the addition below cannot overflow the time point.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
    if (seconds >= room.count()) return steady_clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

// Answers whether the texts sent to the PCs need refreshing. settingsVersion moves on every call
// even when nothing changes, so cached texts are rebuilt anyway.
bool applySettings(LightSnapshot& m, const Json& data) {
    m.settingsVersion++;
    const bool wasReady = m.ready;
    m.ready = true;
    LightSettings& s = m.settings;
    const bool oldEnabled = s.Enabled;
    const auto oldVisible = s.VisibleSwitches;
    const auto oldControllable = s.ControllableSwitches;

    if (auto v = readFlag(data, "enabled")) s.Enabled = *v;
    if (auto v = readFlag(data, "auto_on_when_boot", "autoOnWhenBoot")) s.AutoOnWhenBoot = *v;
    // This key has no camelCase alternative, and an empty list keeps the old one, as with
    // auto_off_switches.
    if (const Json* a = readArray(data, "auto_on_switches")) {
        auto list = textElements(*a);
        if (!list.empty()) s.AutoOnSwitches = std::move(list);
    }
    if (auto v = readInt(data, "off_delay_minutes", "offDelayMinutes")) s.OffDelayMinutes = *v;
    if (const Json* a = readArray(data, "auto_off_switches")) {
        auto list = textElements(*a);
        if (!list.empty()) s.AutoOffSwitches = std::move(list);
    }
    // Visible and controllable lists are replaced even when the new list is empty.
    if (const Json* a = readArray(data, "visible_switches", "visibleSwitches"))
        s.VisibleSwitches = textElements(*a);
    if (const Json* a = readArray(data, "controllable_switches", "controllableSwitches")) {
        s.ControllableSwitches = textElements(*a);
    }
    if (auto v = readFlag(data, "patrol_enabled", "patrolEnabled")) s.PatrolEnabled = *v;
    if (auto v = readInt(data, "patrol_interval", "patrolInterval")) s.PatrolInterval = *v;
    const Json* names = readObject(data, "switch_names", "switchNames");
    if (names) applyNames(s.SwitchNames, *names);
    // A colN key holding anything but null counts, even a non-object that is not parsed.
    bool colPresent = false;
    for (std::size_t size = 1; size <= kSwitchLayouts; ++size) {
        const std::string key = colKey(size);
        if (const Json* col = util::GetObject(data, key)) s.Cols[size] = parseCol(*col);
        const Json* any = util::GetMember(data, key);
        if (any && !any->is_null()) colPresent = true;
    }

    // For example, a second update that only changes patrol_interval returns false; the first
    // update always returns true.
    if (!wasReady || names || colPresent) return true;
    return s.Enabled != oldEnabled || s.VisibleSwitches != oldVisible ||
           s.ControllableSwitches != oldControllable;
}

}  // namespace

// Position keys and default names per switch count, built once; function-local static
// initialisation runs once even with concurrent callers.
const BySwitchCount<SwitchLayout>& SwitchLayouts() {
    static const BySwitchCount<SwitchLayout> layouts{{{
        {{"single"}, {"灯光"}},
        {{"left", "right"}, {"照明", "门牌"}},
        {{"left", "middle", "right"}, {"照明", "氛围", "门牌"}},
        {{"first", "second", "third", "fourth"}, {"主灯", "射灯", "氛围", "门牌"}},
        {{"first", "second", "third", "fourth", "fifth"}, {"主灯", "射灯", "氛围", "装饰", "门牌"}},
        {{"first", "second", "third", "fourth", "fifth", "sixth"},
         {"主灯", "射灯", "氛围", "装饰", "辅灯", "门牌"}},
    }}};
    return layouts;
}

SwitchNames defaultSwitchNames() {
    SwitchNames n;
    for (std::size_t size = 1; size <= kSwitchLayouts; ++size) n[size] = SwitchLayouts()[size].DefaultNames;
    return n;
}

// Every key is auto-on, auto-off, visible and controllable, and no physical panel is disabled.
// count indexes the table directly, not through sizeForCount.
ColSettings defaultColSettings(std::size_t count) {
    const auto& keys = keysOfSize(count);
    return ColSettings{keys, keys, keys, keys, {}};
}

BySwitchCount<ColSettings> defaultColSettings() {
    BySwitchCount<ColSettings> cols;
    for (std::size_t size = 1; size <= kSwitchLayouts; ++size) cols[size] = defaultColSettings(size);
    return cols;
}

// Writes the same keys parseCol reads, so the output parses back unchanged.
util::OrderedJson ToJson(const ColSettings& c) {
    util::OrderedJson j;
    j["autoOnSwitches"] = c.AutoOnSwitches;
    j["autoOffSwitches"] = c.AutoOffSwitches;
    j["visibleSwitches"] = c.VisibleSwitches;
    j["controllableSwitches"] = c.ControllableSwitches;
    j["disablePhysicalPanelSwitches"] = c.DisablePhysicalPanelSwitches;
    return j;
}

// Every layout and every key is written, with missing names as empty strings.
util::OrderedJson ToJson(const SwitchNames& n) {
    util::OrderedJson j;
    for (std::size_t size = 1; size <= kSwitchLayouts; ++size) {
        util::OrderedJson col = util::OrderedJson::object();
        const auto& keys = keysOfSize(size);
        for (std::size_t i = 0; i < keys.size(); ++i) col[keys[i]] = nameAt(n, size, i);
        j[colKey(size)] = std::move(col);
    }
    return j;
}

// The colN objects sit at top level, where applySettings looks for them.
util::OrderedJson ToJson(const LightSettings& s) {
    util::OrderedJson j;
    j["enabled"] = s.Enabled;
    j["auto_on_when_boot"] = s.AutoOnWhenBoot;
    j["auto_on_switches"] = s.AutoOnSwitches;
    j["off_delay_minutes"] = s.OffDelayMinutes;
    j["auto_off_switches"] = s.AutoOffSwitches;
    j["visible_switches"] = s.VisibleSwitches;
    j["controllable_switches"] = s.ControllableSwitches;
    j["patrol_enabled"] = s.PatrolEnabled;
    j["patrol_interval"] = s.PatrolInterval;
    j["switch_names"] = ToJson(s.SwitchNames);
    for (std::size_t size = 1; size <= kSwitchLayouts; ++size) {
        j[colKey(size)] = ToJson(s.Cols[size]);
    }
    return j;
}

util::OrderedJson ToJson(const LightDevice& d) {
    util::OrderedJson j;
    j["entity_id"] = d.EntityID;
    j["device_name"] = d.DeviceName;
    j["state"] = d.State;
    return j;
}

util::OrderedJson ToJson(const LightRoom& r) {
    util::OrderedJson j;
    j["id"] = r.ID;
    j["roomNo"] = r.RoomNo;
    j["roomName"] = r.RoomName;
    j["machines"] = r.Machines;
    util::OrderedJson devices = util::OrderedJson::array();
    for (const auto& d : r.Devices) devices.push_back(ToJson(d));
    j["devices"] = std::move(devices);
    j["isOnline"] = r.IsOnline;
    return j;
}

bool LightModel::UpdateLightSettings(const Json& data) {
    return changeModel([&](LightSnapshot& m) { return applySettings(m, data); });
}

bool LightModel::IsLightSettingsReady() const { return currentModel()->ready; }

// An aliasing pointer: it points at the settings but owns the whole snapshot.
LightSettingsPtr LightModel::GetLightSettings() const {
    auto m = currentModel();
    return LightSettingsPtr(m, &m->settings);
}

// Version and settings come from one snapshot, so they always agree.
LightSettingsPtr LightModel::GetLightSettings(uint64_t& version) const {
    auto m = currentModel();
    version = m->settingsVersion;
    return LightSettingsPtr(m, &m->settings);
}

uint64_t LightModel::LightSettingsVersion() const { return currentModel()->settingsVersion; }

// Versions keep counting instead of resetting, so data derived before the clear still reads as
// stale.
void LightModel::clearLightData() {
    changeModel([](LightSnapshot& m) {
        m = LightSnapshot{{}, false, {}, {}, m.layoutVersion + 1, m.settingsVersion + 1};
    });
}
// Positions past the layout clamp to its last key: with 7 switches the layout is 3, so the seventh
// switch (index 6) takes the third name.
std::string LightModel::GetLightSwitchName(const std::string& entityId) const {
    const auto m = currentModel();
    std::size_t i = 0;
    const LightRoom* r = findSwitch(*m, entityId, i);
    if (!r) return "";
    const std::size_t size = sizeForCount(r->Devices.size());
    return nameAt(m->settings.SwitchNames, size, std::min(i, keysOfSize(size).size() - 1));
}

// The second value tells whether the switch was found in a light room at all.
PanelDisabled LightModel::IsLightPhysicalPanelDisabled(const std::string& entityId) const {
    const auto m = currentModel();
    std::size_t i = 0;
    const LightRoom* r = findSwitch(*m, entityId, i);
    if (!r) return {false, false};
    const std::size_t size = sizeForCount(r->Devices.size());
    const auto& keys = keysOfSize(size);
    const std::string& key = keys[std::min(i, keys.size() - 1)];
    const auto& panel = m->settings.Cols[size].DisablePhysicalPanelSwitches;
    return {std::find(panel.begin(), panel.end(), key) != panel.end(), true};
}

// For example, index 5 with 4 switches uses the four-key layout and clamps to index 3, giving
// "fourth".
std::string SwitchPositionKey(std::size_t index, std::size_t count) {
    const auto& keys = keysOfSize(sizeForCount(count));
    return keys[std::min(index, keys.size() - 1)];
}

// An out-of-range size falls to the last layout, whereas ColSettingsForCount falls to layout 3.
const ColSettings& ColSettingsOfSize(const LightSettings& settings, std::size_t size) {
    return settings.Cols[size >= 1 && size <= kSwitchLayouts ? size : kSwitchLayouts];
}

const ColSettings& ColSettingsForCount(const LightSettings& settings, std::size_t count) {
    return settings.Cols[sizeForCount(count)];
}

// An empty positions list selects every switch in the room.
std::vector<std::string> LightModel::GetLightRoomEntityIDsFiltered(
    const std::string& roomNo, const std::vector<std::string>& positions) const {
    const auto m = currentModel();
    const LightRoom* r = findRoom(*m, roomNo);
    if (!r) return {};
    std::vector<std::string> out;
    const auto& keys = keysOfSize(sizeForCount(r->Devices.size()));
    for (std::size_t i = 0; i < r->Devices.size(); ++i) {
        // Switches past the end of the layout's keys are never selected by position.
        bool selected = positions.empty() || (i < keys.size() && std::find(positions.begin(), positions.end(),
                                                                           keys[i]) != positions.end());
        if (selected) out.push_back(r->Devices[i].EntityID);
    }
    return out;
}

// Replaces all rooms and answers which machines were added, moved or removed. A non-array list
// leaves no rooms. Example: old {PC1:A, PC2:B}, new {PC1:A, PC2:C, PC3:A} gives PC2 and PC3.
std::vector<std::string> LightModel::UpdateLightRooms(const Json& list) {
    std::map<std::string, std::string> reported;
    std::vector<std::string> changed = changeModel([&](LightSnapshot& m) {
        m.layoutVersion++;
        // A moved-from map has unspecified contents, hence the explicit reset below.
        const auto oldMap = std::move(m.machineToRoom);
        m.rooms.clear();
        m.machineToRoom = {};
        if (list.is_array()) {
            for (const auto& el : list) {
                if (!el.is_object()) continue;
                m.rooms.push_back(parseRoom(el, m.machineToRoom, reported));
            }
        }
        std::vector<std::string> out;
        for (const auto& [machine, room] : m.machineToRoom) {
            auto it = oldMap.find(machine);
            if (it == oldMap.end() || it->second != room) out.push_back(machine);
        }
        for (const auto& [machine, room] : oldMap) {
            if (!m.machineToRoom.count(machine)) out.push_back(machine);
        }
        // Taken while writeMu_ is held, so states from the new room list reach lastKnown before
        // any later snapshot change.
        util::MutexLock lock(switchMu_);
        for (auto& [entity, state] : reported) switches_.lastKnown[entity] = std::move(state);
        return out;
    });
    return changed;
}

uint64_t LightModel::LightLayoutVersion() const { return currentModel()->layoutVersion; }

LightRoomsPtr LightModel::GetLightRooms() const {
    auto m = currentModel();
    return LightRoomsPtr(m, &m->rooms);
}

MachineToRoomPtr LightModel::GetLightMachineToRoom() const {
    auto m = currentModel();
    return MachineToRoomPtr(m, &m->machineToRoom);
}

MachineToRoomPtr LightModel::GetLightMachineToRoom(uint64_t& layoutVersion) const {
    auto m = currentModel();
    layoutVersion = m->layoutVersion;
    return MachineToRoomPtr(m, &m->machineToRoom);
}

// A machine whose mapped room is not in the list gives null.
LightRoomPtr LightModel::FindLightRoomByMachine(const std::string& machineNo) const {
    auto m = currentModel();
    auto it = m->machineToRoom.find(machineNo);
    if (it == m->machineToRoom.end()) return nullptr;
    const LightRoom* r = findRoom(*m, it->second);
    return r ? LightRoomPtr(m, r) : nullptr;
}

LightRoomPtr LightModel::FindLightRoomByRoomNo(const std::string& roomNo) const {
    auto m = currentModel();
    const LightRoom* r = findRoom(*m, roomNo);
    return r ? LightRoomPtr(m, r) : nullptr;
}

std::string LightModel::FindLightRoomByEntityID(const std::string& entityId) const {
    const auto m = currentModel();
    std::size_t i = 0;
    const LightRoom* r = findSwitch(*m, entityId, i);
    return r ? r->RoomNo : "";
}

std::vector<std::string> LightModel::GetLightRoomEntityIDs(const std::string& roomNo) const {
    const auto m = currentModel();
    const LightRoom* r = findRoom(*m, roomNo);
    std::vector<std::string> out;
    if (r) {
        for (const auto& d : r->Devices) out.push_back(d.EntityID);
    }
    return out;
}

std::vector<std::string> LightModel::GetLightRoomMachines(const std::string& roomNameOrNo) const {
    const auto m = currentModel();
    const LightRoom* r = findByNameOrNo(*m, roomNameOrNo);
    return r ? r->Machines : std::vector<std::string>{};
}

// layoutVersion moves even when no room matches. New machines are taken from whichever room the
// map gave them, but that room's own Machines list is left as it was.
void LightModel::UpdateLightRoomMachines(const std::string& roomNameOrNo,
                                         const std::vector<std::string>& machines) {
    changeModel([&](LightSnapshot& m) {
        m.layoutVersion++;
        LightRoom* r = findByNameOrNo(m, roomNameOrNo);
        if (!r) return;
        auto& map = m.machineToRoom;
        // A machine the map gives to another room stays with that room.
        for (const auto& machine : r->Machines) {
            auto it = map.find(machine);
            if (it != map.end() && it->second == r->RoomNo) map.erase(it);
        }
        r->Machines = machines;
        for (const auto& machine : machines) map[machine] = r->RoomNo;
    });
}

// Takes writeMu_ directly instead of changeModel so that an unchanged state returns without
// copying the snapshot.
void LightModel::UpdateLightDeviceState(const std::string& entityId, const std::string& state) {
    util::MutexLock write(writeMu_);
    const auto m = currentModel();
    // Most reports are of switches in no light room, or repeat the state: nothing to publish.
    std::size_t i = 0;
    const LightRoom* r = findSwitch(*m, entityId, i);
    if (!r || r->Devices[i].State == state) return;
    auto next = std::make_shared<LightSnapshot>(*m);
    // r points into the old snapshot, and the copy has the same layout, so its offset indexes the
    // copy.
    next->rooms[static_cast<std::size_t>(r - m->rooms.data())].Devices[i].State = state;
    publishModel(std::move(next));
}

// Only the exact state "on" counts.
bool LightModel::IsLightRoomHasLightOn(const std::string& roomNo) const {
    const auto m = currentModel();
    const LightRoom* r = findRoom(*m, roomNo);
    if (!r) return false;
    return std::any_of(r->Devices.begin(), r->Devices.end(),
                       [](const LightDevice& d) { return d.State == "on"; });
}

// Each switch keeps at most kMaxPendingLightCommands expectations, dropping the oldest first. The
// returned id lets the caller withdraw just this one. The expiry is computed before locking.
uint64_t LightModel::SetLightExpectedState(const std::string& entityId, const std::string& state,
                                           int64_t seconds) {
    const auto expireAt = expiryAfter(seconds);
    util::MutexLock lock(switchMu_);
    auto& list = switches_.expected[entityId];
    if (list.size() >= kMaxPendingLightCommands) list.erase(list.begin());
    const uint64_t id = switches_.nextExpectationId++;
    list.push_back(LightExpectedState{state, expireAt, id});
    return id;
}

// An unknown id changes nothing. An emptied list is erased, so the switch counts as having no
// pending commands.
void LightModel::WithdrawLightExpectedState(const std::string& entityId, uint64_t id) {
    util::MutexLock lock(switchMu_);
    auto it = switches_.expected.find(entityId);
    if (it == switches_.expected.end()) return;
    auto& list = it->second;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const LightExpectedState& e) { return e.Id == id; }),
        list.end());
    if (list.empty()) switches_.expected.erase(it);
}

void LightModel::ClearLightExpectedStates() {
    util::MutexLock lock(switchMu_);
    switches_.expected.clear();
}

std::size_t LightModel::PendingLightCommands(const std::string& entityId) const {
    util::MutexLock lock(switchMu_);
    auto it = switches_.expected.find(entityId);
    return it == switches_.expected.end() ? 0 : it->second.size();
}

void LightModel::SetLightLastKnownState(const std::string& entityId, const std::string& state) {
    util::MutexLock lock(switchMu_);
    switches_.lastKnown[entityId] = state;
}

std::string LightModel::GetLightLastKnownState(const std::string& entityId) const {
    util::MutexLock lock(switchMu_);
    auto it = switches_.lastKnown.find(entityId);
    return it == switches_.lastKnown.end() ? "" : it->second;
}

// Example: last known "off", pending "on", report "on" gives a match, last known becomes "on",
// nothing is flagged. A report of "off" while "on" still waits changes nothing. Once every
// expectation has expired the report is recorded unflagged. With no expectations, the first report
// is recorded and a later differing one is flagged with the previous state.
LightExternalCheck LightModel::CheckLightExternalControl(const std::string& entityId,
                                                         const std::string& reported) {
    // Read before locking to keep the locked section short; expiry is judged against this instant.
    const auto now = util::SteadyNow();
    util::MutexLock lock(switchMu_);
    if (auto exp = switches_.expected.find(entityId); exp != switches_.expected.end()) {
        auto& list = exp->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const LightExpectedState& e) { return now >= e.ExpireAt; }),
                   list.end());
        const auto waiting = list.size();
        // A report that any pending command would produce is that command's answer.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const LightExpectedState& e) { return e.State == reported; }),
                   list.end());
        const bool met = list.size() < waiting;
        if (list.empty()) switches_.expected.erase(exp);
        // Expectations that still wait keep the report from being judged; once none is left the
        // report is the state.
        if (met || waiting == 0) switches_.lastKnown[entityId] = reported;
        return {};
    }
    auto last = switches_.lastKnown.find(entityId);
    if (last == switches_.lastKnown.end()) {
        switches_.lastKnown[entityId] = reported;
        return {};
    }
    if (last->second != reported) return {true, last->second};
    return {};
}

}  // namespace velquon::config
