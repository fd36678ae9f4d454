/*
 * Builds the cafe fixtures as JSON: a fixed default shop and a generated shop for load cases.
 * Private row structs and tables (air-conditioned rooms, light rooms, computers) are turned by
 * DefaultCafe into the fixture's entity list, light rooms, config maps, light settings and
 * account. ClimateEntity and SwitchEntity shape each entity, and SetLightFigures derives a light
 * room's on/off summary from its switches. LoadCafe starts from DefaultCafe, keeps its account,
 * contacts and most light settings, and swaps in generated rooms and entities with the automatic
 * features turned off.
 */
#include "peers/cafe_fixture.h"

#include <vector>

namespace velquon::peers {

using Json = util::Json;

namespace {

// One climate unit of a room. It becomes both an entry in the room's devices and a full entity in
// the fixture's device list.
struct UnitFixture {
    const char* entityId;
    const char* deviceName;
    const char* state;
    double temperature;
    const char* fanMode;
};

// One air-conditioned room. Its rules object is the base of the room's config entry, and its
// machines are mapped back to roomNo.
struct RoomFixture {
    const char* roomNo;
    const char* roomName;
    std::vector<UnitFixture> units;
    std::vector<std::string> machines;
    Json rules;
};

struct SwitchFixture {
    const char* entityId;
    const char* deviceName;
    const char* state;
};

// One light room. The state of each switch is copied both into the room's devices and into a
// switch entity.
struct LightRoomFixture {
    int id;
    const char* roomNo;
    const char* roomName;
    std::vector<std::string> machines;
    std::vector<SwitchFixture> switches;
    bool isOnline;
};

// A computer's bindings. An empty lightRoom leaves the computer out of the light binding map.
struct ComputerFixture {
    const char* name;
    const char* ip;
    const char* acRoom;
    const char* lightRoom;
};

// Both ends are included: machineRange(3, 5) gives "3", "4", "5", and from > to gives an empty
// list.
std::vector<std::string> machineRange(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) out.push_back(std::to_string(i));
    return out;
}

// The flags are kept as the integers given, and remoteControlDisabled is fixed at 0 in every room.
Json rules(int disabled, int minOnlineCount, int minOnlineEnabled, const char* start, const char* end,
           int periodEnabled, int autoShutdownHours) {
    return Json{{"disabled", disabled},
                {"minOnlineCount", minOnlineCount},
                {"minOnlineEnabled", minOnlineEnabled},
                {"disableStartTime", start},
                {"disableEndTime", end},
                {"disablePeriodEnabled", periodEnabled},
                {"autoShutdownHours", autoShutdownHours},
                {"remoteControlDisabled", 0}};
}

const char* const kShop = "星际网咖";

// Four rooms. 102 has minOnlineEnabled with count 2 and autoShutdownHours 6. 201 has two units and
// the only disable period, 02:00 to 08:00. 301 has a single machine, 21.
std::vector<RoomFixture> acRooms() {
    return {
        {"101",
         "包间101 1-2号",
         {{"climate.room_101", "101空调", "cool", 24, "自动"}},
         machineRange(1, 2),
         rules(0, 1, 0, "", "", 0, 0)},
        {"102",
         "包间102 3_4_5",
         {{"climate.room_102", "102空调", "off", 26, "低风"}},
         machineRange(3, 5),
         rules(0, 2, 1, "", "", 0, 6)},
        {"201",
         "大厅A区 11-16号",
         {{"climate.hall_a_1", "大厅A区空调1", "cool", 25, "中风"},
          {"climate.hall_a_2", "大厅A区空调2", "heat", 22, "高风"}},
         machineRange(11, 16),
         rules(0, 0, 0, "02:00", "08:00", 1, 0)},
        {"301",
         "VIP 301 21号",
         {{"climate.vip_301", "VIP301空调", "off", 25, "自动"}},
         machineRange(21, 21),
         rules(0, 0, 0, "", "", 0, 4)},
    };
}

// L1 to L3 cover one, two and three switches, matching the machine ranges of rooms 101, 102 and
// 201. L3 is the one marked offline.
std::vector<LightRoomFixture> lightRooms() {
    return {
        {1, "L1", "包间101灯光", machineRange(1, 2), {{"switch.l1_main", "包间101 1-2号", "on"}}, true},
        {2,
         "L2",
         "包间102灯光",
         machineRange(3, 5),
         {{"switch.l2_left", "包间102 3_4_5", "off"}, {"switch.l2_right", "包间102门牌", "on"}},
         true},
        {3,
         "L3",
         "大厅A区灯光",
         machineRange(11, 16),
         {{"switch.l3_left", "大厅A区 11-16号", "on"},
          {"switch.l3_middle", "大厅A区氛围", "off"},
          {"switch.l3_right", "大厅A区门牌", "on"}},
         false},
    };
}

// Each computer gets a loopback address whose last byte is 100 plus its number. PC-021 has no
// light room, so it is left out of the light bindings.
std::vector<ComputerFixture> computers() {
    return {
        {"PC-001", "127.0.0.101", "101", "L1"}, {"PC-002", "127.0.0.102", "101", "L1"},
        {"PC-003", "127.0.0.103", "102", "L2"}, {"PC-011", "127.0.0.111", "201", "L3"},
        {"PC-012", "127.0.0.112", "201", "L3"}, {"PC-021", "127.0.0.121", "301", ""},
    };
}

Json acSettings() {
    return Json{{"clientMinTemp", 18},
                {"clientMaxTemp", 28},
                {"autoAcDelay", "5"},
                {"autoAcMode", "cool"},
                {"autoAcTemp", 24},
                {"autoShutdownEnabled", 1},
                {"patrolEnabled", 1},
                {"patrolCheckRunningState", 0},
                {"patrolInterval", 15},
                {"idleTimeBeforeShutdown", 30},
                {"clientDisplayText", "欢迎光临星际网咖"},
                {"noPatrolEnabled", 0},
                {"noPatrolStartTime", "00:00"},
                {"noPatrolEndTime", "08:00"},
                {"heatModeDisabled", 1},
                {"fanOnlyDisabled", 0},
                {"autoModeDisabled", 0},
                {"dryModeDisabled", 0},
                {"coolModeDisabled", 0},
                {"antiExternalControlEnabled", 0},
                {"irRepeaterEnabled", 0}};
}

// The same switch keys are used for auto-on, auto-off, visible and controllable. Only the physical
// panel list differs between columns.
Json colSettings(const std::vector<std::string>& keys, const std::vector<std::string>& panelDisabled) {
    return Json{{"autoOnSwitches", keys},
                {"autoOffSwitches", keys},
                {"visibleSwitches", keys},
                {"controllableSwitches", keys},
                {"disablePhysicalPanelSwitches", panelDisabled}};
}

// There are switch names for layouts of one to six switches. In the three-switch layout, col3, the
// physical panel of "right" is disabled.
Json lightSettings() {
    const std::vector<std::string> three = {"left", "middle", "right"};
    return Json{
        {"enabled", true},
        {"auto_on_when_boot", true},
        {"auto_on_switches", three},
        {"off_delay_minutes", 10},
        {"auto_off_switches", three},
        {"visible_switches", three},
        {"controllable_switches", three},
        {"patrol_enabled", false},
        {"patrol_interval", 15},
        {"switch_names",
         {{"col1", {{"single", "灯光"}}},
          {"col2", {{"left", "照明"}, {"right", "门牌"}}},
          {"col3", {{"left", "照明"}, {"middle", "氛围"}, {"right", "门牌"}}},
          {"col4", {{"first", "主灯"}, {"second", "射灯"}, {"third", "氛围"}, {"fourth", "门牌"}}},
          {"col5",
           {{"first", "主灯"}, {"second", "射灯"}, {"third", "氛围"}, {"fourth", "装饰"}, {"fifth", "门牌"}}},
          {"col6",
           {{"first", "主灯"},
            {"second", "射灯"},
            {"third", "氛围"},
            {"fourth", "装饰"},
            {"fifth", "辅灯"},
            {"sixth", "门牌"}}}}},
        {"col1", colSettings({"single"}, {})},
        {"col2", colSettings({"left", "right"}, {})},
        {"col3", colSettings(three, {"right"})},
        {"col4", colSettings({"first", "second", "third", "fourth"}, {})},
        {"col5", colSettings({"first", "second", "third", "fourth", "fifth"}, {})},
        {"col6", colSettings({"first", "second", "third", "fourth", "fifth", "sixth"}, {})}};
}

Json supportContacts() {
    return Json::array({
        {{"id", 1},
         {"region", "华东"},
         {"name", "张工"},
         {"wechat", "zhang_support"},
         {"phone", "13800000001"}},
        {{"id", 2}, {"region", "华南"}, {"name", "李工"}, {"wechat", "li_support"}, {"phone", "13800000002"}},
    });
}

}  // namespace

// The current temperature is the target plus 2 (24 gives 26), and hvac_mode repeats state, so
// "off" units report an "off" mode.
Json ClimateEntity(const std::string& entityId, const std::string& name, const std::string& state,
                   double temperature, const std::string& fanMode) {
    return Json{{"entity_id", entityId},
                {"name", name},
                {"state", state},
                {"attributes",
                 {{"temperature", util::Number(temperature)},
                  {"current_temperature", util::Number(temperature + 2)},
                  {"hvac_mode", state},
                  {"hvac_modes", {"off", "cool", "heat", "dry", "fan_only", "auto"}},
                  {"fan_mode", fanMode},
                  {"fan_modes", {"自动", "低风", "中风", "高风"}}}}};
}

Json SwitchEntity(const std::string& entityId, const std::string& name, const std::string& state) {
    return Json{{"entity_id", entityId}, {"name", name}, {"state", state}, {"attributes", Json::object()}};
}

// The first switch counts as main and the last as door; any switches between them count as
// ambient. Each figure is true if any of its switches is on.
void SetLightFigures(Json& lightRoom) {
    bool main = false, ambient = false, door = false;
    if (const Json* devices = util::GetArray(lightRoom, "devices")) {
        const std::size_t n = devices->size();
        for (std::size_t i = 0; i < n; i++) {
            const bool on = util::GetString((*devices)[i], "state").value_or("") == "on";
            // Traces: L2 (off, on) gives main false, ambient false, door true. L3 (on, off, on)
            // gives main true, ambient false, door true. A single switch counts only as main, so
            // door stays false.
            bool& figure = i == 0 ? main : (i + 1 == n ? door : ambient);
            figure = figure || on;
        }
    }
    // A room without a devices array still gets lights, with all three false.
    lightRoom["lights"] = Json{{"main", main}, {"ambient", ambient}, {"door", door}};
}

// Builds the default shop. Its entity list holds every climate unit in room order, followed by
// every switch.
CafeFixture DefaultCafe() {
    CafeFixture f;
    f.devices = Json::array();
    Json rooms = Json::array();
    Json deviceToRoom = Json::object();
    Json machineToRoom = Json::object();
    for (const RoomFixture& r : acRooms()) {
        Json devices = Json::array();
        for (const UnitFixture& u : r.units) {
            devices.push_back({{"entity_id", u.entityId}, {"device_name", u.deviceName}});
            deviceToRoom[u.entityId] = r.roomNo;
            f.devices.push_back(ClimateEntity(u.entityId, u.deviceName, u.state, u.temperature, u.fanMode));
        }
        for (const auto& m : r.machines) machineToRoom[m] = r.roomNo;
        // Each room entry starts as a copy of its rules and adds room number, name, shop, device
        // refs and machines on top.
        Json room = r.rules;
        room["roomNo"] = r.roomNo;
        room["roomName"] = r.roomName;
        room["shopName"] = kShop;
        room["devices"] = std::move(devices);
        room["machines"] = r.machines;
        rooms.push_back(std::move(room));
    }

    f.lightRooms = Json::array();
    for (const LightRoomFixture& l : lightRooms()) {
        Json devices = Json::array();
        for (const SwitchFixture& s : l.switches) {
            devices.push_back({{"entity_id", s.entityId}, {"device_name", s.deviceName}, {"state", s.state}});
            f.devices.push_back(SwitchEntity(s.entityId, s.deviceName, s.state));
        }
        f.lightRooms.push_back({{"id", l.id},
                                {"roomNo", l.roomNo},
                                {"roomName", l.roomName},
                                {"machines", l.machines},
                                {"devices", std::move(devices)},
                                {"isOnline", l.isOnline}});
        // Runs on the entry just pushed, so the summary reflects the states copied into its
        // devices.
        SetLightFigures(f.lightRooms.back());
    }

    Json acBindings = Json::object();
    Json lightBindings = Json::object();
    Json ips = Json::object();
    for (const ComputerFixture& c : computers()) {
        acBindings[c.name] = c.acRoom;
        ips[c.name] = c.ip;
        if (*c.lightRoom) lightBindings[c.name] = c.lightRoom;
    }

    f.supportContacts = supportContacts();
    // One address map serves both the air-conditioning and the light computer entries.
    f.config = Json{{"acSettings", acSettings()},
                    {"rooms", std::move(rooms)},
                    {"deviceToRoom", std::move(deviceToRoom)},
                    {"machineToRoom", std::move(machineToRoom)},
                    {"computerNameToRoom", std::move(acBindings)},
                    {"computerNameIps", ips},
                    {"lightComputerNameToRoom", std::move(lightBindings)},
                    {"lightComputerNameIps", ips},
                    {"supportContacts", f.supportContacts}};
    f.lightSettings = lightSettings();

    f.account.username = "cafe01";
    f.account.password = "cafe01-pass";
    f.account.token = "token-cafe01-7f3a";
    f.account.user =
        Json{{"id", 1001},   {"username", "cafe01"},    {"nickname", kShop}, {"mobile", "13900000000"},
             {"avatar", ""}, {"token", f.account.token}};
    return f;
}

std::string LoadRoomNo(int index) { return std::to_string(1001 + index); }
std::string LoadEntityId(int index) { return "climate.load_" + LoadRoomNo(index); }

// Builds a shop with the given number of rooms, each holding the given number of machines. Room
// numbers are 1001 plus the index, and each room has one climate entity, climate.load_<room>.
CafeFixture LoadCafe(int rooms, int machines) {
    CafeFixture f = DefaultCafe();
    f.devices = Json::array();
    Json roomList = Json::array();
    Json deviceToRoom = Json::object();
    Json machineToRoom = Json::object();
    int machine = 1;
    for (int r = 0; r < rooms; r++) {
        const std::string roomNo = LoadRoomNo(r);
        const std::string entity = LoadEntityId(r);
        std::vector<std::string> list;
        // Machine numbers carry on across rooms. With rooms = 2 and machines = 3, room 1001 gets 1
        // to 3 and room 1002 gets 4 to 6.
        for (int m = 0; m < machines; m++, machine++) {
            list.push_back(std::to_string(machine));
            machineToRoom[list.back()] = roomNo;
        }
        deviceToRoom[entity] = roomNo;
        f.devices.push_back(ClimateEntity(entity, roomNo + "空调", "cool", 25, "自动"));
        // Every rule is off. allowClientControl is set only in these generated rooms.
        Json room = rules(0, 0, 0, "", "", 0, 0);
        room["roomNo"] = roomNo;
        room["roomName"] = "区域" + roomNo;
        room["shopName"] = kShop;
        room["devices"] = Json::array({{{"entity_id", entity}, {"device_name", roomNo + "空调"}}});
        room["machines"] = list;
        room["allowClientControl"] = true;
        roomList.push_back(std::move(room));
    }
    // Auto air conditioning, auto shutdown and patrol are turned off. The other default settings
    // are kept.
    Json ac = acSettings();
    ac["autoAcDelay"] = "disabled";
    ac["autoShutdownEnabled"] = 0;
    ac["patrolEnabled"] = 0;
    // No computers are bound, so the generated rooms are reached only through their machine
    // numbers and entities.
    f.config = Json{{"acSettings", std::move(ac)},
                    {"rooms", std::move(roomList)},
                    {"deviceToRoom", std::move(deviceToRoom)},
                    {"machineToRoom", std::move(machineToRoom)},
                    {"computerNameToRoom", Json::object()},
                    {"computerNameIps", Json::object()},
                    {"lightComputerNameToRoom", Json::object()},
                    {"lightComputerNameIps", Json::object()},
                    {"supportContacts", f.supportContacts}};
    // The lights are turned off and no light rooms are listed, but the default switch names and
    // column settings stay in lightSettings.
    f.lightSettings["enabled"] = false;
    f.lightSettings["patrol_enabled"] = false;
    f.lightSettings["auto_on_when_boot"] = false;
    f.lightRooms = Json::array();
    return f;
}

}  // namespace velquon::peers
