/*
 * Checks config::LightModel, which keeps light rooms, the machine-to-room map, light settings and
 * per-switch states. UpdateLightRooms reads a pushed JSON array leniently, skipping or defaulting
 * malformed parts, and returns the machines whose room changed. Readers get shared snapshots that
 * later writes never alter. Device states, machine lists and expected states are changed through
 * their own calls, and CheckLightExternalControl weighs a reported switch state against pending
 * expectations and the last known state. clearLightData at logout resets settings and rooms but
 * keeps switch states and expectations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "config/light.h"
#include "support/json_text.h"
#include "util/clock.h"

namespace velquon::config {
namespace {

using Strings = std::vector<std::string>;
using Map = std::map<std::string, std::string>;

using velquon::testing::JsonText;

Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
}

class LightRoomsTest : public ::testing::Test {
protected:
    LightModel light;
};

TEST_F(LightRoomsTest, RoomFieldsAndFallbacks) {
    // Traced: ids 3.9 and -2.7 become 3 and -2; the non-object entries 1, "x", null and [] are
    // skipped; a roomNo that is empty or not a text is taken from a non-empty room_name, else
    // L001; room_name never fills the name, a roomName that is not a text gives an empty one, and
    // only a boolean true makes a room online, so L2's "5" id and 1 online count for nothing.
    light.UpdateLightRooms(JsonText(R"([
        {"roomNo":"L1","id":3.9,"roomName":"A","isOnline":true},
        1, "x", null, [],
        {"roomNo":"","room_name":"B2"},
        {"roomNo":7,"room_name":"B3"},
        {"room_name":""},
        {"roomNo":"L2","id":"5","roomName":5,"isOnline":1},
        {"id":-2.7}
    ])"));
    struct Want {
        const char* roomNo;
        int64_t id;
        const char* name;
        bool online;
    } want[] = {
        {"L1", 3, "A", true},   {"B2", 0, "", false}, {"B3", 0, "", false},
        {"L001", 0, "", false}, {"L2", 0, "", false}, {"L001", -2, "", false},
    };
    const auto rooms = *light.GetLightRooms();
    ASSERT_EQ(rooms.size(), std::size(want));
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        EXPECT_EQ(rooms[i].RoomNo, want[i].roomNo) << i;
        EXPECT_EQ(rooms[i].ID, want[i].id) << i;
        EXPECT_EQ(rooms[i].RoomName, want[i].name) << i;
        EXPECT_EQ(rooms[i].IsOnline, want[i].online) << i;
    }
    // Rooms sharing the fallback number: look-ups by number find the first.
    EXPECT_EQ(light.FindLightRoomByRoomNo("L001")->ID, 0);
}

TEST_F(LightRoomsTest, DevicesMachinesAndLastKnownStates) {
    // Traced: only text machines stay, so 2 and null are dropped; a non-text entity_id gives way
    // to entityId; a device_name or deviceName text wins over name, and a non-text device_name
    // gives way to deviceName; a state that is not a text is empty; the bare 5 adds no device,
    // while a device without any id is kept with an empty one.
    light.UpdateLightRooms(JsonText(R"([{"roomNo":"L1","machines":["1",2,"3",null],"devices":[
        {"entity_id":"switch.a","device_name":"A","state":"on"},
        {"entityId":"switch.b","name":"B","state":""},
        {"entity_id":"switch.c","deviceName":"C","name":"ignored","state":"off"},
        5,
        {"name":"nameless"},
        {"entity_id":5,"entityId":"switch.d","device_name":7,"deviceName":"D","state":1}
    ]}])"));
    auto room = light.FindLightRoomByRoomNo("L1");
    ASSERT_TRUE(room);
    EXPECT_EQ(room->Machines, (Strings{"1", "3"}));
    EXPECT_EQ(*light.GetLightMachineToRoom(), (Map{{"1", "L1"}, {"3", "L1"}}));
    struct Want {
        const char* entity;
        const char* name;
        const char* state;
    } want[] = {
        {"switch.a", "A", "on"}, {"switch.b", "B", ""}, {"switch.c", "C", "off"},
        {"", "nameless", ""},    {"switch.d", "D", ""},
    };
    ASSERT_EQ(room->Devices.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(room->Devices[i].EntityID, want[i].entity) << i;
        EXPECT_EQ(room->Devices[i].DeviceName, want[i].name) << i;
        EXPECT_EQ(room->Devices[i].State, want[i].state) << i;
    }
    // The push also sets each switch's last known state, so on and off come back as pushed.
    EXPECT_EQ(light.GetLightLastKnownState("switch.a"), "on");
    EXPECT_EQ(light.GetLightLastKnownState("switch.c"), "off");
    EXPECT_EQ(light.GetLightLastKnownState("switch.b"), "");
    EXPECT_EQ(light.GetLightLastKnownState("switch.d"), "");
}

// Each step is pushed in turn; a machine counts as changed when it is added, removed or moves
// room, and the last empty push removes all three.
TEST_F(LightRoomsTest, ChangedMachines) {
    struct Step {
        const char* push;
        Strings changed;
        Map map;
    } steps[] = {
        {R"([{"roomNo":"L1","machines":["12","30"]},{"roomNo":"L2","machines":["20"]}])",
         {"12", "20", "30"},
         {{"12", "L1"}, {"20", "L2"}, {"30", "L1"}}},
        {R"([{"roomNo":"L1","machines":[]},{"roomNo":"L2","machines":["12","20","40"]}])",
         {"12", "30", "40"},
         {{"12", "L2"}, {"20", "L2"}, {"40", "L2"}}},
        {R"([{"roomNo":"L1","machines":[]},{"roomNo":"L2","machines":["12","20","40"]}])",
         {},
         {{"12", "L2"}, {"20", "L2"}, {"40", "L2"}}},
        // A machine listed twice goes to the later room.
        {R"([{"roomNo":"L2","machines":["12","20"]},{"roomNo":"L3","machines":["20","40"]}])",
         {"20", "40"},
         {{"12", "L2"}, {"20", "L3"}, {"40", "L3"}}},
        {"[]", {"12", "20", "40"}, {}},
    };
    for (const auto& s : steps) {
        // Sorted before comparing; second step traced: 12 moves from L1 to L2, 30 disappears, 40
        // is new and 20 stays in L2, giving 12, 30 and 40.
        EXPECT_EQ(sorted(light.UpdateLightRooms(JsonText(s.push))), s.changed) << s.push;
        EXPECT_EQ(*light.GetLightMachineToRoom(), s.map) << s.push;
    }
}

TEST_F(LightRoomsTest, LookUps) {
    light.UpdateLightRooms(JsonText(R"([
        {"roomNo":"X1","roomName":"L2","machines":["1"],"devices":[
            {"entity_id":"switch.a","state":"On"},{"entity_id":"switch.b","state":"on "}]},
        {"roomNo":"L2","roomName":"Y","machines":["2"],"devices":[{"entity_id":"switch.c","state":"on"}]},
        {"roomNo":"X1","roomName":"Z","machines":["3"],"devices":[{"entity_id":"switch.a","state":"off"}]}
    ])"));
    // Name before number, first room in list order.
    EXPECT_EQ(light.GetLightRoomMachines("L2"), (Strings{"1"}));
    EXPECT_EQ(light.GetLightRoomMachines("Y"), (Strings{"2"}));
    EXPECT_EQ(light.GetLightRoomMachines("X1"), (Strings{"1"}));
    EXPECT_TRUE(light.GetLightRoomMachines("none").empty());

    EXPECT_EQ(light.FindLightRoomByMachine("2")->RoomNo, "L2");
    EXPECT_EQ(light.FindLightRoomByMachine("3")->Machines,
              (Strings{"1"}));  // through the number to the first X1
    EXPECT_FALSE(light.FindLightRoomByMachine("9"));
    EXPECT_FALSE(light.FindLightRoomByRoomNo("X9"));
    EXPECT_EQ(light.FindLightRoomByEntityID("switch.a"), "X1");
    EXPECT_EQ(light.FindLightRoomByEntityID("switch.c"), "L2");
    EXPECT_EQ(light.FindLightRoomByEntityID("switch.q"), "");
    // Only the first X1's devices are listed.
    EXPECT_EQ(light.GetLightRoomEntityIDs("X1"), (Strings{"switch.a", "switch.b"}));
    EXPECT_TRUE(light.GetLightRoomEntityIDs("X9").empty());

    // Only the exact text "on" counts.
    EXPECT_FALSE(light.IsLightRoomHasLightOn("X1"));
    EXPECT_TRUE(light.IsLightRoomHasLightOn("L2"));
    EXPECT_FALSE(light.IsLightRoomHasLightOn("X9"));
    light.UpdateLightDeviceState("switch.a", "on");  // the first device with the id
    EXPECT_TRUE(light.IsLightRoomHasLightOn("X1"));
    EXPECT_EQ((*light.GetLightRooms())[2].Devices[0].State, "off");
    // An unknown id changes nothing.
    light.UpdateLightDeviceState("switch.q", "on");
    light.UpdateLightDeviceState("switch.c", "off");
    EXPECT_FALSE(light.IsLightRoomHasLightOn("L2"));
}

// Writers build on the snapshot they read: without serialising them, two at once lose one update.
TEST_F(LightRoomsTest, ConcurrentWritersLoseNoUpdate) {
    constexpr int kThreads = 8;
    constexpr int kSwitches = 3;
    constexpr int kRounds = 200;
    auto entity = [](int t, int i) { return "switch.t" + std::to_string(t) + "_" + std::to_string(i); };
    util::Json rooms = util::Json::array();
    for (int t = 0; t < kThreads; ++t) {
        util::Json devices = util::Json::array();
        for (int i = 0; i < kSwitches; ++i)
            devices.push_back({{"entity_id", entity(t, i)}, {"state", "off"}});
        rooms.push_back({{"roomNo", "R" + std::to_string(t)}, {"devices", devices}});
    }
    light.UpdateLightRooms(rooms);
    // Taken before the threads start, to check at the end that no write reached it.
    const LightRoomsPtr before = light.GetLightRooms();
    const uint64_t layoutBefore = light.LightLayoutVersion();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string roomNo = "R" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kSwitches; ++i) {
                    // Each thread writes only its own switches, so a wrong final state can only
                    // come from another thread's write.
                    light.UpdateLightDeviceState(entity(t, i), round % 2 ? "off" : "on");
                }
                // Rounds 0, 20, … 180: ten machine-list replacements per thread.
                if (round % 20 == 0) light.UpdateLightRoomMachines(roomNo, {"m" + std::to_string(t)});
            }
            // A distinct final text per switch shows whether the very last write survived.
            for (int i = 0; i < kSwitches; ++i)
                light.UpdateLightDeviceState(entity(t, i), "last" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) {
        const auto room = light.FindLightRoomByRoomNo("R" + std::to_string(t));
        ASSERT_TRUE(room);
        for (int i = 0; i < kSwitches; ++i)
            EXPECT_EQ(room->Devices[i].State, "last" + std::to_string(i)) << entity(t, i);
        EXPECT_EQ(room->Machines, (Strings{"m" + std::to_string(t)})) << t;
        EXPECT_EQ(light.GetLightMachineToRoom()->at("m" + std::to_string(t)), "R" + std::to_string(t));
    }
    // 8 threads times 10 machine-list replacements add 80 to the layout version; the state writes
    // add nothing.
    EXPECT_EQ(light.LightLayoutVersion(), layoutBefore + kThreads * (kRounds / 20));
    // A snapshot once taken never changes.
    for (const auto& r : *before) {
        for (const auto& d : r.Devices) EXPECT_EQ(d.State, "off") << d.EntityID;
        EXPECT_TRUE(r.Machines.empty());
    }
}

TEST_F(LightRoomsTest, UpdateRoomMachines) {
    light.UpdateLightRooms(JsonText(R"([
        {"roomNo":"L1","roomName":"Hall","machines":["1","2"]},
        {"roomNo":"L2","machines":["5"]},
        {"roomNo":"L3","machines":["5"]}
    ])"));
    // Replacing L1's list drops machine 1 from the map and adds 3; machine 5 stays with L3, the
    // later of its two rooms.
    light.UpdateLightRoomMachines("L1", {"2", "3"});
    EXPECT_EQ(*light.GetLightMachineToRoom(), (Map{{"2", "L1"}, {"3", "L1"}, {"5", "L3"}}));
    EXPECT_EQ(light.GetLightRoomMachines("L1"), (Strings{"2", "3"}));

    // Machine 5 belongs to L3 in the map, so clearing L2's list leaves it there.
    light.UpdateLightRoomMachines("L2", {});
    EXPECT_EQ(*light.GetLightMachineToRoom(), (Map{{"2", "L1"}, {"3", "L1"}, {"5", "L3"}}));
    EXPECT_TRUE(light.GetLightRoomMachines("L2").empty());

    // By name; the other room keeps listing a machine that the map moves.
    light.UpdateLightRoomMachines("Hall", {"3", "7"});
    light.UpdateLightRoomMachines("L3", {"3"});
    // L1's new list drops 2 and adds 7; L3's new list takes 3 from L1 and drops 5.
    EXPECT_EQ(*light.GetLightMachineToRoom(), (Map{{"3", "L3"}, {"7", "L1"}}));
    EXPECT_EQ(light.GetLightRoomMachines("L1"), (Strings{"3", "7"}));

    // An unknown room or name changes nothing.
    light.UpdateLightRoomMachines("nowhere", {"9"});
    EXPECT_EQ(*light.GetLightMachineToRoom(), (Map{{"3", "L3"}, {"7", "L1"}}));
}

// Rules the steps trace: a report equal to a pending expectation consumes one and becomes the last
// known state; one matching none while others wait is neither external nor stored; an expectation
// lapses once its full lifetime has passed, at once for 0 or less; with nothing pending, a report
// different from the last known state is external and returns that state without replacing it,
// except that unavailable is simply stored, and a first report for an unknown switch is stored.
TEST_F(LightRoomsTest, ExternalControlOverTime) {
    util::ScopedManualClock clock;
    enum Op { Expect, Known, Check };
    struct Step {
        int advance;
        Op op;
        const char* entity;
        const char* state;
        int64_t seconds;
        bool external;
        const char* returned;
        const char* lastAfter;
    } steps[] = {
        {0, Known, "switch.a", "off", 0, false, "", "off"},
        {0, Expect, "switch.a", "on", 30, false, "", "off"},
        {5, Check, "switch.a", "off", 0, false, "", "off"},  // pending, not met: stays
        {5, Check, "switch.a", "on", 0, false, "", "on"},    // met: consumed
        {0, Check, "switch.a", "off", 0, true, "on", "on"},  // no expectation, differs from last known
        {0, Check, "switch.a", "on", 0, false, "", "on"},
        {0, Expect, "switch.a", "off", 30, false, "", "on"},
        {29, Check, "switch.a", "unavailable", 0, false, "", "on"},  // still pending
        {1, Check, "switch.a", "on", 0, false, "", "on"},    // at the expiry: expired, removed, stored
        {0, Check, "switch.a", "off", 0, true, "on", "on"},  // so nothing is pending any more
        // Two commands under way at once: each report is the answer of one of them.
        {0, Expect, "switch.a", "off", 30, false, "", "on"},
        {0, Expect, "switch.a", "on", 30, false, "", "on"},
        {0, Check, "switch.a", "unavailable", 0, false, "", "on"},  // neither: both still wait
        {0, Check, "switch.a", "off", 0, false, "", "off"},
        {0, Check, "switch.a", "on", 0, false, "", "on"},
        {0, Check, "switch.a", "off", 0, true, "on", "on"},  // both were answered
        {0, Expect, "switch.a", "off", 5, false, "", "on"},
        {3, Expect, "switch.a", "off", 30, false, "", "on"},
        {3, Check, "switch.a", "unavailable", 0, false, "", "on"},  // the first expired, the second waits
        {0, Check, "switch.a", "off", 0, false, "", "off"},
        {0, Check, "switch.a", "on", 0, true, "off", "off"},
        {0, Known, "switch.a", "on", 0, false, "", "on"},
        {0, Expect, "switch.a", "off", 0, false, "", "on"},  // no lifetime: already expired
        {0, Check, "switch.a", "on", 0, false, "", "on"},
        {0, Check, "switch.a", "off", 0, true, "on", "on"},
        {0, Check, "switch.b", "off", 0, false, "", "off"},  // nothing known: the report is stored
        {0, Expect, "switch.b", "on", std::numeric_limits<int64_t>::max(), false, "", "off"},
        {1000000, Check, "switch.b", "off", 0, false, "", "off"},
        {0, Check, "switch.b", "on", 0, false, "", "on"},
        {0, Expect, "switch.b", "off", -5, false, "", "on"},
        {0, Check, "switch.b", "unavailable", 0, false, "", "unavailable"},
    };
    int i = 0;
    for (const auto& s : steps) {
        clock->Advance(std::chrono::seconds(s.advance));
        switch (s.op) {
            case Expect:
                // Lifetime in seconds; the step with the largest int64 lifetime expects it still
                // pending a million seconds later.
                light.SetLightExpectedState(s.entity, s.state, s.seconds);
                break;
            case Known:
                light.SetLightLastKnownState(s.entity, s.state);
                break;
            case Check: {
                // LastKnown carries the stored state only when the report is external; it is empty
                // otherwise.
                auto r = light.CheckLightExternalControl(s.entity, s.state);
                EXPECT_EQ(r.External, s.external) << "step " << i;
                EXPECT_EQ(r.LastKnown, s.returned) << "step " << i;
                break;
            }
        }
        // Checked after every step, including Expect and Known ones.
        EXPECT_EQ(light.GetLightLastKnownState(s.entity), s.lastAfter) << "step " << i;
        ++i;
    }
}

TEST_F(LightRoomsTest, LogoutResetKeepsSwitchStates) {
    util::ScopedManualClock clock;
    light.UpdateLightSettings(
        JsonText(R"({"enabled":true,"off_delay_minutes":3,"switch_names":{"col1":{"single":"x"}},
                                 "col2":{"disablePhysicalPanelSwitches":["left"]}})"));
    light.UpdateLightRooms(
        JsonText(R"([{"roomNo":"L1","machines":["1"],"devices":[{"entity_id":"switch.a","state":"on"}]}])"));
    light.SetLightExpectedState("switch.a", "off", 30);

    // Settings and rooms go back to their defaults, discarding the pushed values such as the
    // 3-minute delay and col2's panel switches.
    light.clearLightData();
    EXPECT_FALSE(light.IsLightSettingsReady());
    EXPECT_TRUE(light.GetLightRooms()->empty());
    EXPECT_TRUE(light.GetLightMachineToRoom()->empty());
    const LightSettings s = *light.GetLightSettings();
    EXPECT_FALSE(s.Enabled);
    EXPECT_TRUE(s.AutoOnWhenBoot);
    EXPECT_EQ(s.OffDelayMinutes, 10);
    EXPECT_EQ(s.PatrolInterval, 0);
    EXPECT_EQ(s.SwitchNames[1][0], "灯光");
    EXPECT_EQ(s.Cols[2].AutoOnSwitches, (Strings{"left", "right"}));
    EXPECT_TRUE(s.Cols[2].DisablePhysicalPanelSwitches.empty());
    EXPECT_EQ(s.Cols[6].VisibleSwitches, (Strings{"first", "second", "third", "fourth", "fifth", "sixth"}));

    // Switch states survive the reset.
    EXPECT_EQ(light.GetLightLastKnownState("switch.a"), "on");
    EXPECT_FALSE(
        light.CheckLightExternalControl("switch.a", "off").External);  // the expectation still stands
    // The consumed expectation stored off as the last known state.
    EXPECT_EQ(light.GetLightLastKnownState("switch.a"), "off");
    // After the reset, an empty settings object is accepted and UpdateLightSettings returns true.
    EXPECT_TRUE(light.UpdateLightSettings(JsonText("{}")));
}

}  // namespace
}  // namespace velquon::config
