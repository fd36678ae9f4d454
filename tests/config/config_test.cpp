/*
 * Checks config::Store: how room lists feed the machine and device maps and the look-ups built on
 * them, how per-room rules and time windows decide, and what a store reads and writes before Init.
 * Get returns a pointer to a snapshot that tests copy or read through. The maps can also be
 * replaced directly, and SyncRoomMachinesFromMapping rebuilds each room's machine list from the
 * machine map.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "util/clock.h"

namespace velquon::config {
namespace {

Room makeRoom(std::string no, std::vector<std::string> machines, std::vector<std::string> entities = {}) {
    Room r;
    r.RoomNo = std::move(no);
    r.Machines = std::move(machines);
    for (auto& e : entities) r.Devices.push_back({e, e + "-name"});
    return r;
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { config.Init(); }
    Store config;
};

TEST_F(ConfigTest, Defaults) {
    Config c = *config.Get();
    EXPECT_TRUE(c.Rooms.empty());
    EXPECT_TRUE(c.DeviceToRoom.empty());
    const AcSettings& s = c.AcSettings;
    EXPECT_EQ(s.ClientMinTemp, 18);
    EXPECT_EQ(s.ClientMaxTemp, 30);
    EXPECT_EQ(s.AutoAcDelay, "disabled");
    EXPECT_EQ(s.AutoAcMode, "cool");
    EXPECT_EQ(s.AutoAcTemp, 25);
    EXPECT_EQ(s.PatrolInterval, 15);
    EXPECT_EQ(s.IdleTimeBeforeShutdown, 30);
    EXPECT_EQ(s.NoPatrolStartTime, "00:00");
    EXPECT_EQ(s.NoPatrolEndTime, "08:00");
    // All six flags default to 0, so their sum is 0.
    EXPECT_EQ(s.AutoShutdownEnabled + s.PatrolEnabled + s.NoPatrolEnabled + s.AntiExternalControlEnabled +
                  s.IrRepeaterEnabled + s.HeatModeDisabled,
              0);
}

TEST_F(ConfigTest, UpdateRoomsRebuildsMapsAndKeepsThemWhenEmpty) {
    config.UpdateRooms(
        {makeRoom("101", {"1", "2"}, {"climate.a"}), makeRoom("102", {"2", ""}, {"climate.b", ""})});
    Config c = *config.Get();
    // Machine 2 is listed by both rooms and maps to 102, the later one; the empty machine text is
    // kept as a key, while the empty entity is dropped.
    EXPECT_EQ(c.MachineToRoom, (std::map<std::string, std::string>{{"1", "101"}, {"2", "102"}, {"", "102"}}));
    EXPECT_EQ(c.DeviceToRoom, (std::map<std::string, std::string>{{"climate.a", "101"}, {"climate.b", "102"}}));
    EXPECT_EQ(config.FindRoomByMachine("2")->RoomNo, "102");

    // A room list with no machines and no devices leaves both maps as they were: 3 and 2 entries.
    config.UpdateRooms({makeRoom("201", {})});
    c = *config.Get();
    ASSERT_EQ(c.Rooms.size(), 1u);
    EXPECT_EQ(c.MachineToRoom.size(), 3u);
    EXPECT_EQ(c.DeviceToRoom.size(), 2u);

    // Any machine replaces the whole machine map, while the device map keeps its 2 entries because
    // no room lists a device.
    config.UpdateRooms({makeRoom("201", {"9"})});
    EXPECT_EQ(config.Get()->MachineToRoom, (std::map<std::string, std::string>{{"9", "201"}}));
    EXPECT_EQ(config.Get()->DeviceToRoom.size(), 2u);
}

TEST_F(ConfigTest, LookUps) {
    config.UpdateRooms(
        {makeRoom("1", {"5"}, {"climate.z", "climate.a"}), makeRoom("1", {}), makeRoom("2", {"6"})});
    config.UpdateMachineToRoom({{"5", "1"}, {"7", "3"}});
    EXPECT_EQ(config.FindRoomByNo("1")->Devices.size(), 2u);
    EXPECT_FALSE(config.FindRoomByNo("9"));
    EXPECT_FALSE(config.FindRoomByMachine("7"));  // mapped to a room that does not exist
    EXPECT_FALSE(config.FindRoomByMachine("8"));
    // The room's own device order decides, not the map's.
    EXPECT_EQ(config.FindEntityIDByRoom("1"), "climate.z");
    EXPECT_EQ(config.FindEntityIDByRoom("2"), "");
    EXPECT_EQ(config.FindRoomByEntityID("climate.a"), "1");
    EXPECT_TRUE(config.IsValidEntityID("climate.a"));
    EXPECT_FALSE(config.IsValidEntityID("climate.q"));

    // An entity mapped to the room but not listed on it is still found.
    config.UpdateDeviceToRoom({{"climate.y", "2"}, {"climate.x", "2"}});
    // Room 2 lists no device, so the map decides; climate.x, which sorts before climate.y, is
    // returned.
    EXPECT_EQ(config.FindEntityIDByRoom("2"), "climate.x");
}

TEST_F(ConfigTest, SyncMachinesFromMapping) {
    config.UpdateRooms({makeRoom("1", {"a"}), makeRoom("2", {"b"})});
    config.UpdateMachineToRoom({{"x", "1"}, {"y", "1"}});
    config.SyncRoomMachinesFromMapping();
    auto rooms = config.Get()->Rooms;
    // Sorted before comparing; room 1 loses a, and room 2, absent from the map, ends empty.
    std::sort(rooms[0].Machines.begin(), rooms[0].Machines.end());
    EXPECT_EQ(rooms[0].Machines, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(rooms[1].Machines.empty());
}

TEST_F(ConfigTest, RoomRules) {
    EXPECT_FALSE(config.IsRoomDisabled("1"));
    EXPECT_EQ(config.GetRoomMinOnlineCount("1"), 0);
    EXPECT_EQ(config.GetRoomAutoShutdownHours("1"), 0);
    EXPECT_FALSE(config.IsRoomInDisablePeriod("1"));
    RoomSetting s;
    s.MinOnlineCount = 3;
    s.Disabled = 2;
    s.AutoShutdownHours = 4;
    config.SetRoomSetting("1", s);
    // The count applies only once MinOnlineEnabled is 1, and only Disabled equal to 1 disables;
    // the shutdown hours need no switch.
    EXPECT_EQ(config.GetRoomMinOnlineCount("1"), 0);
    EXPECT_FALSE(config.IsRoomDisabled("1"));
    EXPECT_EQ(config.GetRoomAutoShutdownHours("1"), 4);
    s.MinOnlineEnabled = 1;
    s.Disabled = 1;
    config.SetRoomSetting("1", s);
    EXPECT_EQ(config.GetRoomMinOnlineCount("1"), 3);
    EXPECT_TRUE(config.IsRoomDisabled("1"));
    EXPECT_EQ(config.GetAllRoomSettings().size(), 1u);
}

TEST(TimeWindow, Table) {
    struct Case {
        int enabled;
        const char* start;
        const char* end;
        const char* now;
        bool in;
    } cases[] = {
        {1, "22:00", "06:00", "23:30", true},  {1, "22:00", "06:00", "05:59", true},
        {1, "22:00", "06:00", "06:00", false}, {1, "22:00", "06:00", "12:00", false},
        {1, "22:00", "06:00", "22:00", true},  {1, "08:00", "08:00", "08:00", false},
        {1, "08:00", "12:00", "08:00", true},  {1, "08:00", "12:00", "12:00", false},
        {1, "", "12:00", "10:00", false},      {1, "08:00", "", "10:00", false},
        {0, "08:00", "12:00", "10:00", false}, {2, "08:00", "12:00", "10:00", false},
    };
    for (const auto& c : cases) {
        // The window includes its start and excludes its end, wraps past midnight when start is
        // later than end, is empty when both are equal, and never holds with an empty bound or
        // enabled other than 1; e.g. 22:00–06:00 holds at 05:59 but not at 06:00.
        EXPECT_EQ(InTimeWindow(c.enabled, c.start, c.end, c.now), c.in) << c.start << "-" << c.end << " " << c.now;
    }
}

TEST_F(ConfigTest, WindowsReadTheClock) {
    util::ScopedManualClock clock;
    clock->SetLocalHHMM("23:30");
    RoomSetting s;
    s.DisablePeriodEnabled = 1;
    s.DisableStartTime = "22:00";
    s.DisableEndTime = "06:00";
    config.SetRoomSetting("1", s);
    EXPECT_TRUE(config.IsRoomInDisablePeriod("1"));
    EXPECT_FALSE(config.IsInNoPatrolPeriod());
    AcSettings a;
    a.NoPatrolEnabled = 1;
    config.UpdateAcSettings(a);
    clock->SetLocalHHMM("07:59");
    // At 07:59 the no-patrol window of the default-built AcSettings holds, while the 22:00–06:00
    // disable period has ended.
    EXPECT_TRUE(config.IsInNoPatrolPeriod());
    EXPECT_FALSE(config.IsRoomInDisablePeriod("1"));
}

TEST_F(ConfigTest, AcSettingsDisplayText) {
    config.Update([](Config& c) { c.ClientDisplayText = "old"; });
    AcSettings a;
    config.UpdateAcSettings(a);
    // An empty display text in AcSettings keeps the stored one; a non-empty one replaces it.
    EXPECT_EQ(config.Get()->ClientDisplayText, "old");
    a.ClientDisplayText = "new";
    config.UpdateAcSettings(a);
    EXPECT_EQ(config.Get()->ClientDisplayText, "new");
}

TEST(ConfigLifecycle, BeforeInit) {
    Store config;
    EXPECT_FALSE(config.Exists());
    EXPECT_FALSE(config.FindRoomByNo("1"));
    EXPECT_FALSE(config.IsInNoPatrolPeriod());
    EXPECT_TRUE(config.GetAllRoomSettings().empty());
    // A write before Init creates the config with defaults, such as ClientMaxTemp 30.
    config.UpdateMachineToRoom({{"1", "1"}});
    EXPECT_TRUE(config.Exists());
    EXPECT_EQ(config.Get()->AcSettings.ClientMaxTemp, 30);
}

TEST(ConfigJson, RoomLeavesOutEmptyOptionalMembers) {
    Room r;
    r.RoomNo = "1";
    // Empty optional members such as shopName, machines and devices are left out entirely.
    EXPECT_EQ(util::Dump(ToJson(r)),
              R"({"roomNo":"1","roomName":"","minTemp":0,"maxTemp":0,"defaultTemp":0,"mode":"","fan":"","allowClientControl":false})");
    r.ShopName = "s";
    r.Machines = {"1"};
    r.Devices = {{"climate.a", "A"}};
    auto j = ToJson(r);
    EXPECT_EQ(j["shopName"], "s");
    EXPECT_EQ(util::Dump(j["devices"]), R"([{"entity_id":"climate.a","device_name":"A"}])");
}

}  // namespace
}  // namespace velquon::config
