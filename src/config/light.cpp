#include "config/light.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "util/clock.h"
#include "util/thread_annotations.h"

namespace velquon::config {

namespace {

using util::Json;

struct LightState {
    LightSettings settings;
    bool ready = false;
    std::vector<LightRoom> rooms;
    std::map<std::string, std::string> machineToRoom;
    // Per switch, oldest first; see kMaxPendingLightCommands.
    std::map<std::string, std::vector<LightExpectedState>> expected;
    uint64_t nextExpectationId = 1;
    std::map<std::string, std::string> lastKnown;
};

util::SharedMutex g_lightMu;
LightState g_light GUARDED_BY(g_lightMu);
// Moves whenever the rooms or their machines change, so that what was worked out from them
// (which light room a PC is in) can tell it is stale.
std::atomic<uint64_t> g_lightLayoutVersion{0};
// The same for the settings (what is worked out from them: the texts the PCs are sent).
std::atomic<uint64_t> g_lightSettingsVersion{0};

const std::vector<std::string>& keysOfSize(int size) {
    static const std::array<std::vector<std::string>, 7> keys{{
        {},
        {"single"},
        {"left", "right"},
        {"left", "middle", "right"},
        {"first", "second", "third", "fourth"},
        {"first", "second", "third", "fourth", "fifth"},
        {"first", "second", "third", "fourth", "fifth", "sixth"},
    }};
    return keys[static_cast<std::size_t>(size)];
}

// The layout a room of n switches uses: 1, 2, 4, 5 and 6 have their own, every other count that of 3.
int sizeForCount(std::size_t n) {
    if (n == 1 || n == 2 || n == 4 || n == 5 || n == 6) return static_cast<int>(n);
    return 3;
}

ColSettings allPositions(int size) {
    const auto& keys = keysOfSize(size);
    return ColSettings{keys, keys, keys, keys, {}};
}

// Pointers to the names of one size, in position order; const-ness follows the argument.
template <typename Names>
auto nameFields(Names& n, int size) -> std::vector<decltype(&n.Col1.Single)> {
    switch (size) {
        case 1:
            return {&n.Col1.Single};
        case 2:
            return {&n.Col2.Left, &n.Col2.Right};
        case 3:
            return {&n.Col3.Left, &n.Col3.Middle, &n.Col3.Right};
        case 4:
            return {&n.Col4.First, &n.Col4.Second, &n.Col4.Third, &n.Col4.Fourth};
        case 5:
            return {&n.Col5.First, &n.Col5.Second, &n.Col5.Third, &n.Col5.Fourth, &n.Col5.Fifth};
        default:
            return {&n.Col6.First,  &n.Col6.Second, &n.Col6.Third,
                    &n.Col6.Fourth, &n.Col6.Fifth,  &n.Col6.Sixth};
    }
}

std::vector<std::string> namesOfSize(const SwitchNames& n, int size) {
    std::vector<std::string> out;
    for (const std::string* f : nameFields(n, size)) out.push_back(*f);
    return out;
}

template <typename Settings>
auto colOfSize(Settings& s, int size) -> decltype((s.Col1)) {
    switch (size) {
        case 1:
            return s.Col1;
        case 2:
            return s.Col2;
        case 3:
            return s.Col3;
        case 4:
            return s.Col4;
        case 5:
            return s.Col5;
        default:
            return s.Col6;
    }
}

std::string colKey(int size) { return "col" + std::to_string(size); }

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
    if (auto n = util::GetNumber(obj, key)) return *n == 1.0;
    return std::nullopt;
}

// The first key's value when it holds an accepted one, else the alternative key's.
template <typename Read>
auto readEither(const Json& obj, std::string_view key, std::string_view alt, Read read) {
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

void applyNames(SwitchNames& names, const Json& obj) {
    for (int size = 1; size <= 6; ++size) {
        const Json* col = util::GetObject(obj, colKey(size));
        if (!col) continue;
        const auto& keys = keysOfSize(size);
        auto fields = nameFields(names, size);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto text = util::GetString(*col, keys[i]);
            if (text && !text->empty()) *fields[i] = *text;
        }
    }
}

ColSettings parseCol(const Json& obj) {
    auto list = [&](std::string_view key) {
        const Json* a = util::GetArray(obj, key);
        return a ? textElements(*a) : std::vector<std::string>{};
    };
    return ColSettings{list("autoOnSwitches"), list("autoOffSwitches"), list("visibleSwitches"),
                       list("controllableSwitches"), list("disablePhysicalPanelSwitches")};
}

// The first room holding the switch, with the switch's index; caller holds the lock.
const LightRoom* findSwitchLocked(const std::string& entityId, std::size_t& index)
    REQUIRES_SHARED(g_lightMu) {
    for (const auto& r : g_light.rooms) {
        for (std::size_t i = 0; i < r.Devices.size(); ++i) {
            if (r.Devices[i].EntityID == entityId) {
                index = i;
                return &r;
            }
        }
    }
    return nullptr;
}

const LightRoom* findRoomLocked(const std::string& roomNo) REQUIRES_SHARED(g_lightMu) {
    for (const auto& r : g_light.rooms) {
        if (r.RoomNo == roomNo) return &r;
    }
    return nullptr;
}

LightRoom* findByNameOrNoLocked(const std::string& text) REQUIRES_SHARED(g_lightMu) {
    for (auto& r : g_light.rooms) {
        if (r.RoomName == text || r.RoomNo == text) return &r;
    }
    return nullptr;
}

LightRoom parseRoom(const Json& obj, std::map<std::string, std::string>& machineMap,
                    std::map<std::string, std::string>& lastKnown) {
    LightRoom r;
    if (auto id = util::GetNumber(obj, "id")) r.ID = util::ToInt64(*id);
    auto roomNo = util::GetString(obj, "roomNo");
    auto roomName = util::GetString(obj, "room_name");
    if (roomNo && !roomNo->empty()) {
        r.RoomNo = *roomNo;
    } else if (roomName && !roomName->empty()) {
        r.RoomNo = *roomName;
    } else {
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

std::chrono::steady_clock::time_point expiryAfter(int64_t seconds) {
    using std::chrono::steady_clock;
    const auto now = util::SteadyNow();
    // A non-positive lifetime is already over; a huge one saturates at the clock's end.
    if (seconds <= 0) return now;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
    if (seconds >= room.count()) return steady_clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

}  // namespace

SwitchNames defaultSwitchNames() {
    SwitchNames n;
    n.Col1 = {"灯光"};
    n.Col2 = {"照明", "门牌"};
    n.Col3 = {"照明", "氛围", "门牌"};
    n.Col4 = {"主灯", "射灯", "氛围", "门牌"};
    n.Col5 = {"主灯", "射灯", "氛围", "装饰", "门牌"};
    n.Col6 = {"主灯", "射灯", "氛围", "装饰", "辅灯", "门牌"};
    return n;
}

ColSettings defaultCol1Settings() { return allPositions(1); }
ColSettings defaultCol2Settings() { return allPositions(2); }
ColSettings defaultCol3Settings() { return allPositions(3); }
ColSettings defaultCol4Settings() { return allPositions(4); }
ColSettings defaultCol5Settings() { return allPositions(5); }
ColSettings defaultCol6Settings() { return allPositions(6); }

util::OrderedJson ToJson(const ColSettings& c) {
    util::OrderedJson j;
    j["autoOnSwitches"] = c.AutoOnSwitches;
    j["autoOffSwitches"] = c.AutoOffSwitches;
    j["visibleSwitches"] = c.VisibleSwitches;
    j["controllableSwitches"] = c.ControllableSwitches;
    j["disablePhysicalPanelSwitches"] = c.DisablePhysicalPanelSwitches;
    return j;
}

util::OrderedJson ToJson(const SwitchNames& n) {
    util::OrderedJson j;
    for (int size = 1; size <= 6; ++size) {
        util::OrderedJson col = util::OrderedJson::object();
        const auto& keys = keysOfSize(size);
        const auto names = namesOfSize(n, size);
        for (std::size_t i = 0; i < keys.size(); ++i) col[keys[i]] = names[i];
        j[colKey(size)] = std::move(col);
    }
    return j;
}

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
    for (int size = 1; size <= 6; ++size) {
        j[colKey(size)] = ToJson(colOfSize(s, size));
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

bool UpdateLightSettings(const Json& data) {
    util::WriterLock lock(g_lightMu);
    g_lightSettingsVersion++;
    const bool wasReady = g_light.ready;
    g_light.ready = true;
    LightSettings& s = g_light.settings;
    const bool oldEnabled = s.Enabled;
    const auto oldVisible = s.VisibleSwitches;
    const auto oldControllable = s.ControllableSwitches;

    if (auto v = readFlag(data, "enabled")) s.Enabled = *v;
    if (auto v = readFlag(data, "auto_on_when_boot", "autoOnWhenBoot")) s.AutoOnWhenBoot = *v;
    if (const Json* a = readArray(data, "auto_on_switches")) {
        auto list = textElements(*a);
        if (!list.empty()) s.AutoOnSwitches = std::move(list);
    }
    if (auto v = readInt(data, "off_delay_minutes", "offDelayMinutes")) s.OffDelayMinutes = *v;
    if (const Json* a = readArray(data, "auto_off_switches")) {
        auto list = textElements(*a);
        if (!list.empty()) s.AutoOffSwitches = std::move(list);
    }
    if (const Json* a = readArray(data, "visible_switches", "visibleSwitches"))
        s.VisibleSwitches = textElements(*a);
    if (const Json* a = readArray(data, "controllable_switches", "controllableSwitches")) {
        s.ControllableSwitches = textElements(*a);
    }
    if (auto v = readFlag(data, "patrol_enabled", "patrolEnabled")) s.PatrolEnabled = *v;
    if (auto v = readInt(data, "patrol_interval", "patrolInterval")) s.PatrolInterval = *v;
    const Json* names = readObject(data, "switch_names", "switchNames");
    if (names) applyNames(s.SwitchNames, *names);
    bool colPresent = false;
    for (int size = 1; size <= 6; ++size) {
        const std::string key = colKey(size);
        if (const Json* col = util::GetObject(data, key)) colOfSize(s, size) = parseCol(*col);
        const Json* any = util::GetMember(data, key);
        if (any && !any->is_null()) colPresent = true;
    }

    if (!wasReady || names || colPresent) return true;
    return s.Enabled != oldEnabled || s.VisibleSwitches != oldVisible ||
           s.ControllableSwitches != oldControllable;
}

bool IsLightSettingsReady() {
    util::ReaderLock lock(g_lightMu);
    return g_light.ready;
}

LightSettings GetLightSettings() {
    util::ReaderLock lock(g_lightMu);
    return g_light.settings;
}

LightSettings GetLightSettings(uint64_t& version) {
    util::ReaderLock lock(g_lightMu);
    version = g_lightSettingsVersion.load();
    return g_light.settings;
}

uint64_t LightSettingsVersion() { return g_lightSettingsVersion.load(); }

void clearLightData() {
    util::WriterLock lock(g_lightMu);
    g_lightLayoutVersion++;
    g_lightSettingsVersion++;
    g_light.settings = LightSettings{};
    g_light.ready = false;
    g_light.rooms.clear();
    g_light.machineToRoom.clear();
}

std::string GetLightSwitchName(const std::string& entityId) {
    util::ReaderLock lock(g_lightMu);
    std::size_t i = 0;
    const LightRoom* r = findSwitchLocked(entityId, i);
    if (!r) return "";
    const auto names = namesOfSize(g_light.settings.SwitchNames, sizeForCount(r->Devices.size()));
    return names[std::min(i, names.size() - 1)];
}

PanelDisabled IsLightPhysicalPanelDisabled(const std::string& entityId) {
    util::ReaderLock lock(g_lightMu);
    std::size_t i = 0;
    const LightRoom* r = findSwitchLocked(entityId, i);
    if (!r) return {false, false};
    const int size = sizeForCount(r->Devices.size());
    const auto& keys = keysOfSize(size);
    const std::string& key = keys[std::min(i, keys.size() - 1)];
    const auto& panel = colOfSize(g_light.settings, size).DisablePhysicalPanelSwitches;
    return {std::find(panel.begin(), panel.end(), key) != panel.end(), true};
}

std::string SwitchPositionKey(std::size_t index, std::size_t count) {
    const auto& keys = keysOfSize(sizeForCount(count));
    return keys[std::min(index, keys.size() - 1)];
}

const ColSettings& ColSettingsOfSize(const LightSettings& settings, std::size_t size) {
    return colOfSize(settings, static_cast<int>(std::min<std::size_t>(size, 6)));
}

const ColSettings& ColSettingsForCount(const LightSettings& settings, std::size_t count) {
    return colOfSize(settings, sizeForCount(count));
}

std::vector<std::string> GetLightRoomEntityIDsFiltered(const std::string& roomNo,
                                                       const std::vector<std::string>& positions) {
    util::ReaderLock lock(g_lightMu);
    const LightRoom* r = findRoomLocked(roomNo);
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

std::vector<std::string> UpdateLightRooms(const Json& list) {
    util::WriterLock lock(g_lightMu);
    g_lightLayoutVersion++;
    const auto oldMap = std::move(g_light.machineToRoom);
    g_light.rooms.clear();
    g_light.machineToRoom = {};
    if (list.is_array()) {
        for (const auto& el : list) {
            if (!el.is_object()) continue;
            g_light.rooms.push_back(parseRoom(el, g_light.machineToRoom, g_light.lastKnown));
        }
    }
    std::vector<std::string> changed;
    for (const auto& [machine, room] : g_light.machineToRoom) {
        auto it = oldMap.find(machine);
        if (it == oldMap.end() || it->second != room) changed.push_back(machine);
    }
    for (const auto& [machine, room] : oldMap) {
        if (!g_light.machineToRoom.count(machine)) changed.push_back(machine);
    }
    return changed;
}

uint64_t LightLayoutVersion() { return g_lightLayoutVersion.load(); }

std::vector<LightRoom> GetLightRooms() {
    util::ReaderLock lock(g_lightMu);
    return g_light.rooms;
}

std::map<std::string, std::string> GetLightMachineToRoom() {
    util::ReaderLock lock(g_lightMu);
    return g_light.machineToRoom;
}

std::map<std::string, std::string> GetLightMachineToRoom(uint64_t& layoutVersion) {
    util::ReaderLock lock(g_lightMu);
    layoutVersion = g_lightLayoutVersion.load();
    return g_light.machineToRoom;
}

std::optional<LightRoom> FindLightRoomByMachine(const std::string& machineNo) {
    util::ReaderLock lock(g_lightMu);
    auto it = g_light.machineToRoom.find(machineNo);
    if (it == g_light.machineToRoom.end()) return std::nullopt;
    const LightRoom* r = findRoomLocked(it->second);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<LightRoom> FindLightRoomByRoomNo(const std::string& roomNo) {
    util::ReaderLock lock(g_lightMu);
    const LightRoom* r = findRoomLocked(roomNo);
    if (!r) return std::nullopt;
    return *r;
}

std::string FindLightRoomByEntityID(const std::string& entityId) {
    util::ReaderLock lock(g_lightMu);
    std::size_t i = 0;
    const LightRoom* r = findSwitchLocked(entityId, i);
    return r ? r->RoomNo : "";
}

std::vector<std::string> GetLightRoomEntityIDs(const std::string& roomNo) {
    util::ReaderLock lock(g_lightMu);
    const LightRoom* r = findRoomLocked(roomNo);
    std::vector<std::string> out;
    if (r) {
        for (const auto& d : r->Devices) out.push_back(d.EntityID);
    }
    return out;
}

std::vector<std::string> GetLightRoomMachines(const std::string& roomNameOrNo) {
    util::ReaderLock lock(g_lightMu);
    const LightRoom* r = findByNameOrNoLocked(roomNameOrNo);
    return r ? r->Machines : std::vector<std::string>{};
}

void UpdateLightRoomMachines(const std::string& roomNameOrNo, const std::vector<std::string>& machines) {
    util::WriterLock lock(g_lightMu);
    g_lightLayoutVersion++;
    LightRoom* r = findByNameOrNoLocked(roomNameOrNo);
    if (!r) return;
    auto& map = g_light.machineToRoom;
    // A machine the map gives to another room stays with that room.
    for (const auto& m : r->Machines) {
        auto it = map.find(m);
        if (it != map.end() && it->second == r->RoomNo) map.erase(it);
    }
    r->Machines = machines;
    for (const auto& m : machines) map[m] = r->RoomNo;
}

void UpdateLightDeviceState(const std::string& entityId, const std::string& state) {
    util::WriterLock lock(g_lightMu);
    for (auto& r : g_light.rooms) {
        for (auto& d : r.Devices) {
            if (d.EntityID == entityId) {
                d.State = state;
                return;
            }
        }
    }
}

bool IsLightRoomHasLightOn(const std::string& roomNo) {
    util::ReaderLock lock(g_lightMu);
    const LightRoom* r = findRoomLocked(roomNo);
    if (!r) return false;
    return std::any_of(r->Devices.begin(), r->Devices.end(),
                       [](const LightDevice& d) { return d.State == "on"; });
}

uint64_t SetLightExpectedState(const std::string& entityId, const std::string& state, int64_t seconds) {
    const auto expireAt = expiryAfter(seconds);
    util::WriterLock lock(g_lightMu);
    auto& list = g_light.expected[entityId];
    if (list.size() >= kMaxPendingLightCommands) list.erase(list.begin());
    const uint64_t id = g_light.nextExpectationId++;
    list.push_back(LightExpectedState{state, expireAt, id});
    return id;
}

void WithdrawLightExpectedState(const std::string& entityId, uint64_t id) {
    util::WriterLock lock(g_lightMu);
    auto it = g_light.expected.find(entityId);
    if (it == g_light.expected.end()) return;
    auto& list = it->second;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const LightExpectedState& e) { return e.Id == id; }),
        list.end());
    if (list.empty()) g_light.expected.erase(it);
}

void ClearLightExpectedStates() {
    util::WriterLock lock(g_lightMu);
    g_light.expected.clear();
}

std::size_t PendingLightCommands(const std::string& entityId) {
    util::ReaderLock lock(g_lightMu);
    auto it = g_light.expected.find(entityId);
    return it == g_light.expected.end() ? 0 : it->second.size();
}

void SetLightLastKnownState(const std::string& entityId, const std::string& state) {
    util::WriterLock lock(g_lightMu);
    g_light.lastKnown[entityId] = state;
}

std::string GetLightLastKnownState(const std::string& entityId) {
    util::ReaderLock lock(g_lightMu);
    auto it = g_light.lastKnown.find(entityId);
    return it == g_light.lastKnown.end() ? "" : it->second;
}

LightExternalCheck CheckLightExternalControl(const std::string& entityId, const std::string& reported) {
    const auto now = util::SteadyNow();
    util::WriterLock lock(g_lightMu);
    if (auto exp = g_light.expected.find(entityId); exp != g_light.expected.end()) {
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
        if (list.empty()) g_light.expected.erase(exp);
        // Expectations that still wait keep the report from being judged; once none is left the
        // report is the state.
        if (met || waiting == 0) g_light.lastKnown[entityId] = reported;
        return {};
    }
    auto last = g_light.lastKnown.find(entityId);
    if (last == g_light.lastKnown.end()) {
        g_light.lastKnown[entityId] = reported;
        return {};
    }
    if (last->second != reported) return {true, last->second};
    return {};
}

void ResetLightForTest() {
    util::WriterLock lock(g_lightMu);
    g_lightLayoutVersion++;
    g_lightSettingsVersion++;
    g_light = LightState{};
}

}  // namespace velquon::config
