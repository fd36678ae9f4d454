/*
 * Drives the room layout, room rules, room groups and operation-log calls of a started app through
 * the LayoutAppTest fixture, and checks every place one call lands: the shared config, the
 * bindings in the local database, the scanner's mappings, backend messages (sent), what each
 * simulated client PC is told (told) and full states pushed to the page (nextFullState). Tests
 * keep one order: startApp, then setCafe to seed rooms, then bind or pc, then connect to bring the
 * backend link up and openTerminal before reading pushes. Without connect the layout calls answer
 * kLinkDown.
 */
#include <thread>

#include "app/operation_logs.h"
#include "app/room_groups.h"
#include "app/room_layout.h"
#include "app/room_rules.h"
#include "config/user_data.h"
#include "layout_fixture.h"
#include "storage/operation_logs.h"
#include "util/clock.h"

namespace velquon::app::testing {
namespace {

using Actions = std::vector<std::vector<std::string>>;
using StringMap = std::map<std::string, std::string>;
using RoomList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Adds helpers that seed the café layout and take snapshots of the config, so each test can
// compare whole structures.
class LayoutTest : public LayoutAppTest {
protected:
    // 101 (machines 1 and 2, unit climate.a), 102 (machine 3, climate.b) and a second room 101 (machine 9).
    void setCafe() {
        // Room number 101 is given twice on purpose. The second room (machine 9, no units) shows
        // that layout calls change only the first room with a number, while the map entries of
        // every room with that number follow.
        app->config().UpdateRooms({room("101", {"1", "2"}, {{"climate.a", "A"}}),
                                   room("102", {"3"}, {{"climate.b", "B"}}), room("101", {"9"})});
    }

    // The rooms' numbers with their machine lists, in order.
    RoomList rooms() {
        // Pairs keep config order, so comparisons also catch reordering and the duplicate 101.
        RoomList out;
        for (const auto& r : app->config().Get()->Rooms) out.emplace_back(r.RoomNo, r.Machines);
        return out;
    }
    // Both maps are returned by value, so a snapshot taken before a call keeps its contents while
    // the config changes.
    StringMap machineMap() { return app->config().Get()->MachineToRoom; }
    StringMap deviceMap() { return app->config().Get()->DeviceToRoom; }

    // Turns on the minimum-online check, sets a 22:00 to 06:00 disable period and a four-hour auto
    // shutdown. Only the three arguments vary, and later tests compare against this exact set of
    // fields.
    static config::RoomSetting rule(int64_t minOnline, int disabled, int remoteLock = 0) {
        config::RoomSetting s;
        s.MinOnlineCount = minOnline;
        s.MinOnlineEnabled = 1;
        s.DisableStartTime = "22:00";
        s.DisableEndTime = "06:00";
        s.DisablePeriodEnabled = 1;
        s.Disabled = disabled;
        s.RemoteControlDisabled = remoteLock;
        s.AutoShutdownHours = 4;
        return s;
    }
};

// Without connect the link is down. Each of the three layout calls answers kLinkDown, the rooms,
// both maps and the PC binding stay as they were, and the refused rename still writes its single
// log line.
TEST_F(LayoutTest, LinkDownRefusesLayoutChangesBeforeChangingAnything) {
    startApp();
    setCafe();
    bind("PC-A", "127.0.0.21", "101");
    const RoomList before = rooms();
    const StringMap machinesBefore = machineMap(), devicesBefore = deviceMap();
    EXPECT_EQ(ToJson(app->roomLayout().UpdateRoomNo({"101", "105"})), kLinkDown);
    EXPECT_EQ(ToJson(app->roomLayout().UpdateMachines({"101", {"7"}})), kLinkDown);
    EXPECT_EQ(ToJson(app->roomLayout().AddMachineToRoom({"101", "8"})), kLinkDown);
    EXPECT_EQ(rooms(), before);
    EXPECT_EQ(machineMap(), machinesBefore);
    EXPECT_EQ(deviceMap(), devicesBefore);
    EXPECT_EQ(config::GetComputerNameToRoom(), (StringMap{{"PC-A", "101"}}));
    EXPECT_EQ(logs.CountMessage("更新房间号"), 1u);
}

TEST_F(LayoutTest, UpdateRoomNoRenamesTheRoomMapsAndBindingsAndTheScannerFollows) {
    startApp();
    setCafe();
    bind("PC-A", "127.0.0.21", "101");
    // The fourth argument binds the light room only, so PC-B shows up in the light bindings and
    // not in the ac ones.
    bind("PC-B", "127.0.0.22", "", "101");
    bind("PC-C", "127.0.0.23", "102");
    // A rule under the old number shows that rules are not carried over to the new number.
    app->config().SetRoomSetting("101", rule(2, 1));
    // The scanner learns the bindings before the rename, so its lookups by IP below prove that the
    // rename refreshed it.
    ASSERT_TRUE(app->scanner()->ReloadMappings().ok());
    connect();
    openTerminal();

    EXPECT_EQ(ToJson(app->roomLayout().UpdateRoomNo({"101", "105"})), (Json{{"success", true}}));
    // Only the first room of the number is renamed; every map entry of the number is.
    EXPECT_EQ(rooms(), (RoomList{{"105", {"1", "2"}}, {"102", {"3"}}, {"101", {"9"}}}));
    EXPECT_EQ(deviceMap(), (StringMap{{"climate.a", "105"}, {"climate.b", "102"}}));
    // Machine 9 now maps to 105, while its room in Rooms still reads 101.
    EXPECT_EQ(machineMap(), (StringMap{{"1", "105"}, {"2", "105"}, {"3", "102"}, {"9", "105"}}));
    // The rules stay under the old number.
    EXPECT_EQ(app->config().GetAllRoomSettings().count("101"), 1u);
    EXPECT_EQ(app->config().GetAllRoomSettings().count("105"), 0u);
    EXPECT_EQ(config::GetComputerNameToRoom(), (StringMap{{"PC-A", "105"}, {"PC-C", "102"}}));
    EXPECT_EQ(config::GetLightComputerNameToRoom(), (StringMap{{"PC-B", "105"}}));
    EXPECT_EQ(app->scanner()->GetAcRoomByIP("127.0.0.21"), "105");
    EXPECT_EQ(app->scanner()->GetLightRoomByIP("127.0.0.22"), "105");
    EXPECT_TRUE(app->scanner()->HasRoomIPs("105"));
    EXPECT_EQ(sent("update_room_no"), (std::vector<Json>{{{"old_room_no", "101"}, {"new_room_no", "105"}}}));
    EXPECT_EQ(nextFullState()["deviceToRoom"]["climate.a"], "105");
    EXPECT_EQ(logs.Data("本地计算机绑定房间号已更新"),
              (std::vector<Json>{{{"oldRoomNo", "101"}, {"newRoomNo", "105"}}}));

    // A number that no room has still renames map entries and bindings of both kinds.
    app->config().Update([](config::Config& c) { c.MachineToRoom["50"] = "900"; });
    bind("PC-D", "127.0.0.24", "900", "900");
    EXPECT_TRUE(app->roomLayout().UpdateRoomNo({"900", "901"}).Success);
    EXPECT_EQ(app->config().Get()->MachineToRoom.at("50"), "901");
    EXPECT_EQ(config::GetComputerNameToRoom()["PC-D"], "901");
    EXPECT_EQ(config::GetLightComputerNameToRoom()["PC-D"], "901");
    // Each successful rename sends its own message, so two are recorded.
    EXPECT_EQ(sent("update_room_no").size(), 2u);
}

// Closing storage makes the binding rename fail with the database error. The rename still
// succeeds, the config changes, the scanner refresh failure is logged once and the backend message
// still goes out.
TEST_F(LayoutTest, UpdateRoomNoGoesOnWhenTheBindingsCannotBeRenamed) {
    startApp();
    setCafe();
    connect();
    storage::Close();
    EXPECT_TRUE(app->roomLayout().UpdateRoomNo({"101", "105"}).Success);
    EXPECT_EQ(app->config().Get()->Rooms[0].RoomNo, "105");
    EXPECT_EQ(logs.Data("更新计算机绑定房间号失败"),
              (std::vector<Json>{{{"error", "local database not initialized"}}}));
    EXPECT_EQ(logs.CountMessage("刷新scanner映射失败"), 1u);
    EXPECT_EQ(sent("update_room_no").size(), 1u);
}

TEST_F(LayoutTest, UpdateMachinesMovesMachinesAndTellsTheirPCs) {
    startApp();
    setCafe();
    // Each pc call registers one simulated client PC for that machine. told() later returns one
    // action list per PC, in this order.
    pc("1");
    pc("2");
    pc("3");
    pc("4");
    connect();
    openTerminal();

    // 2 stays, 1 leaves, 3 moves over from 102 and 4 is new.
    EXPECT_TRUE(app->roomLayout().UpdateMachines({"101", {"2", "3", "4"}}).Success);
    // Only the first 101 is replaced and 102 keeps machine 3, so the machine sits in two rooms
    // while the map sends it to 101.
    EXPECT_EQ(rooms(), (RoomList{{"101", {"2", "3", "4"}}, {"102", {"3"}}, {"101", {"9"}}}));
    // Machine 9 pointed at the number too, so it leaves the map.
    EXPECT_EQ(machineMap(), (StringMap{{"2", "101"}, {"3", "101"}, {"4", "101"}}));
    // Machine 2 stayed, yet it is told added again: each machine in the new list is told added,
    // and the dropped machine 1 is told removed.
    EXPECT_EQ(told(), (Actions{{"removed"}, {"added"}, {"added"}, {"added"}}));
    EXPECT_EQ(sent("update_machines"),
              (std::vector<Json>{{{"room_no", "101"}, {"machines", {"2", "3", "4"}}}}));
    EXPECT_TRUE(nextFullState().is_object());

    // An empty list empties the room; its former PCs are told they were removed and nobody is added.
    EXPECT_TRUE(app->roomLayout().UpdateMachines({"101", {}}).Success);
    // Emptying reaches only the first 101, and the map loses all three entries that pointed at
    // 101.
    EXPECT_EQ(rooms()[0].second, std::vector<std::string>{});
    EXPECT_EQ(machineMap(), StringMap{});
    // told() drains its lists, so PC 1, already told earlier, hears nothing now.
    EXPECT_EQ(told(), (Actions{{}, {"removed"}, {"removed"}, {"removed"}}));
    // An empty list goes out as an empty JSON array, not as null.
    EXPECT_EQ(sent("update_machines")[1], (Json{{"room_no", "101"}, {"machines", Json::array()}}));
    EXPECT_TRUE(nextFullState().is_object());
}

TEST_F(LayoutTest, AddMachineToRoomAppendsOnceAndAlwaysNotifies) {
    startApp();
    setCafe();
    pc("2");
    pc("5");
    connect();
    openTerminal();

    // Adding 5 appends it. Adding 2, already in the list, leaves the list as it was but still
    // answers success.
    EXPECT_TRUE(app->roomLayout().AddMachineToRoom({"101", "5"}).Success);
    EXPECT_TRUE(app->roomLayout().AddMachineToRoom({"101", "2"}).Success);
    EXPECT_EQ(rooms()[0].second, (std::vector<std::string>{"1", "2", "5"}));
    EXPECT_EQ(app->config().Get()->MachineToRoom.at("5"), "101");
    // Both calls tell their machine's PC it was added, the repeated one included.
    EXPECT_EQ(told(), (Actions{{"added"}, {"added"}}));
    // One full state is pushed per call, and both are drained before the next step.
    nextFullState();
    nextFullState();

    // A number no room has: the map still takes the machine and the message carries no list.
    EXPECT_TRUE(app->roomLayout().AddMachineToRoom({"777", "6"}).Success);
    EXPECT_EQ(app->config().Get()->MachineToRoom.at("6"), "777");
    // Every call sends the room's list as it stands afterwards, the repeat too. For a number no
    // room has, machines is null.
    EXPECT_EQ(sent("update_machines"), (std::vector<Json>{{{"room_no", "101"}, {"machines", {"1", "2", "5"}}},
                                                          {{"room_no", "101"}, {"machines", {"1", "2", "5"}}},
                                                          {{"room_no", "777"}, {"machines", nullptr}}}));
    // One note is written per call. The third names machine 6 and carries a machine map that
    // already holds it.
    auto notes = logs.Data("准备通知客户端重新注册");
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[2]["machineNo"], "6");
    EXPECT_EQ(notes[2]["machineToRoom"]["6"], "777");
    EXPECT_EQ(logs.CountMessage("刷新scanner映射失败"), 0u);
}

// Before connect, the setting is applied to the config only: the call succeeds, nothing reaches
// the database and nothing is sent.
TEST_F(LayoutTest, SaveRoomSettingAppliesLocallyAndSendsOnlyWhenTheLinkIsUp) {
    startApp();
    setCafe();
    pc("1", "PC-ONE");  // registered in 101 through its machine
    pc("3");            // in 102

    EXPECT_EQ(ToJson(app->roomRules().SaveRoomSetting({"101", rule(3, 1, 1)})), (Json{{"success", true}}));
    // Compared through ToJson, so every field, the remote lock included, must match.
    EXPECT_EQ(Json(config::ToJson(app->config().GetRoomSetting("101"))), Json(config::ToJson(rule(3, 1, 1))));
    EXPECT_TRUE(app->config().IsRoomDisabled("101"));
    // The PC of the room is told under its seat and its computer name; nothing is stored.
    EXPECT_EQ(told(), (Actions{{"added"}, {}}));
    // clientCount is 1 because only machine 1's PC sits in room 101. PC 3, in 102, hears nothing.
    EXPECT_EQ(logs.Data("通知房间客户端重新注册"),
              (std::vector<Json>{{{"roomNo", "101"}, {"clientCount", 1}}}));
    EXPECT_EQ(app->roomRules().GetAllRoomSettingsFromDB(), Json::object());
    // The log line carries the room and six fields, without remoteControlDisabled and
    // autoShutdownHours.
    EXPECT_EQ(logs.Data("保存房间设置")[0], (Json{{"roomNo", "101"},
                                                  {"minOnlineCount", 3},
                                                  {"minOnlineEnabled", 1},
                                                  {"disableStartTime", "22:00"},
                                                  {"disableEndTime", "06:00"},
                                                  {"disablePeriodEnabled", 1},
                                                  {"disabled", 1}}));

    connect();
    EXPECT_TRUE(app->roomRules().SaveRoomSetting({"102", rule(2, 0)}).Success);
    // With the link up, the message carries all eight fields in snake case, next to the room
    // number.
    EXPECT_EQ(sent("update_room_settings"), (std::vector<Json>{{{"room_no", "102"},
                                                                {"min_online_count", 2},
                                                                {"min_online_enabled", 1},
                                                                {"disable_start_time", "22:00"},
                                                                {"disable_end_time", "06:00"},
                                                                {"disable_period_enabled", 1},
                                                                {"disabled", 0},
                                                                {"remote_control_disabled", 0},
                                                                {"auto_shutdown_hours", 4}}}));
    EXPECT_EQ(told(), (Actions{{}, {"added"}}));

    // A room without registered PCs tells nobody and logs nothing about it.
    EXPECT_TRUE(app->roomRules().SaveRoomSetting({"999", rule(1, 0)}).Success);
    // There are still two notices, for 101 and 102, so room 999 added none.
    EXPECT_EQ(logs.CountMessage("通知房间客户端重新注册"), 2u);
}

// SaveRoomSettingToDB writes the row and then applies it. The stored camel-case row and
// GetAllRoomSettings agree and the room's PC is told. Although the link is up, nothing is sent and
// the save log line is not written.
TEST_F(LayoutTest, SaveRoomSettingToDBStoresThenApplies) {
    startApp();
    setCafe();
    pc("1");
    connect();
    EXPECT_TRUE(app->roomRules().SaveRoomSettingToDB({"101", rule(2, 1, 1)}).Success);
    const Json stored{{"minOnlineCount", 2},         {"minOnlineEnabled", 1},
                      {"disableStartTime", "22:00"}, {"disableEndTime", "06:00"},
                      {"disablePeriodEnabled", 1},   {"disabled", 1},
                      {"remoteControlDisabled", 1},  {"autoShutdownHours", 4}};
    EXPECT_EQ(app->roomRules().GetAllRoomSettingsFromDB(), (Json{{"101", stored}}));
    EXPECT_EQ(app->roomRules().GetAllRoomSettings()["101"], stored);
    EXPECT_EQ(told(), (Actions{{"added"}}));
    EXPECT_TRUE(sent("update_room_settings").empty());
    EXPECT_EQ(logs.CountMessage("保存房间设置"), 0u);
}

// Without a user, the write fails with the database's own error text. Neither the applied settings
// nor the database gain the room, so a failed store applies nothing.
TEST_F(LayoutTest, SaveRoomSettingToDBFailureChangesNothing) {
    startApp(false);  // no user: the per-user tables do not exist
    setCafe();
    auto r = app->roomRules().SaveRoomSettingToDB({"101", rule(2, 1)});
    EXPECT_FALSE(r.Success);
    EXPECT_NE(r.Error.find("no such table"), std::string::npos) << r.Error;
    EXPECT_EQ(app->roomRules().GetAllRoomSettings(), Json::object());
    EXPECT_EQ(app->roomRules().GetAllRoomSettingsFromDB(), Json::object());
}

// Numbers from the page are cut toward zero (2.9 becomes 2, -1.5 becomes -1). A number where text
// belongs gives an empty string, a boolean where a flag belongs gives 0, and an absent field gives
// 0.
TEST_F(LayoutTest, RoomSettingArgumentsFromThePage) {
    auto p = SaveRoomSettingParamsFromJson(*util::ParseJson(
        R"({"roomNo":"101","minOnlineCount":2.9,"minOnlineEnabled":1,"disableStartTime":"22:00",
            "disableEndTime":5,"disablePeriodEnabled":4294967297,"disabled":true,"autoShutdownHours":-1.5})"));
    EXPECT_EQ(p.RoomNo, "101");
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1, so it is clamped to 2147483647
    // instead.
    EXPECT_EQ(Json(config::ToJson(p.Setting)), (Json{{"minOnlineCount", 2},
                                                     {"minOnlineEnabled", 1},
                                                     {"disableStartTime", "22:00"},
                                                     {"disableEndTime", ""},
                                                     // too large for a flag: off, never wrapped to 1
                                                     {"disablePeriodEnabled", 2147483647},
                                                     {"disabled", 0},
                                                     {"remoteControlDisabled", 0},
                                                     {"autoShutdownHours", -1}}));
}

// The groups are created as B, A, C but come back as A, B, C. Their ids are read back here and
// reused for membership, rename and delete.
TEST_F(LayoutTest, GroupsInOrderWithTheirRoomsAndPushes) {
    startApp();
    openTerminal();
    EXPECT_TRUE(app->roomGroups().CreateRoomGroup({"B", "ac"}).Success);
    EXPECT_TRUE(app->roomGroups().CreateRoomGroup({"A", "ac"}).Success);
    EXPECT_TRUE(app->roomGroups().CreateRoomGroup({"C", "light"}).Success);
    // Each create pushes one full state, and all are drained before the next checks.
    for (int i = 0; i < 3; ++i) nextFullState();

    Json all = app->roomGroups().GetRoomGroups();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["name"], "A");
    EXPECT_EQ(all[1]["name"], "B");
    EXPECT_EQ(all[2]["name"], "C");
    EXPECT_EQ(all[0]["rooms"], Json::array());
    const std::string a = all[0]["id"], b = all[1]["id"], c = all[2]["id"];
    EXPECT_EQ(logs.Data("创建分组成功")[1], (Json{{"id", a}, {"name", "A"}, {"type", "ac"}}));

    // Room 101 joins b and a as ac and c as light, and 102 joins a.
    EXPECT_TRUE(app->roomGroups().SetRoomGroups({"101", {b, a}, "ac"}).Success);
    EXPECT_TRUE(app->roomGroups().SetRoomGroups({"101", {c}, "light"}).Success);
    EXPECT_TRUE(app->roomGroups().SetRoomGroups({"102", {a}, "ac"}).Success);
    // The three set calls push three full states. Only the last is checked, and it holds both ac
    // groups.
    auto full = nextFullState();
    nextFullState();
    full = nextFullState();
    EXPECT_EQ(full["acGroups"].size(), 2u);

    Json ac = app->roomGroups().GetRoomGroupsByType("ac");
    ASSERT_EQ(ac.size(), 2u);
    // Group a comes first by name and holds rooms 101 and 102, while group b holds only 101.
    EXPECT_EQ(ac[0]["id"], a);
    EXPECT_EQ(ac[0]["rooms"].size(), 2u);
    EXPECT_EQ(ac[1]["rooms"], Json::array({"101"}));
    EXPECT_EQ(
        app->roomGroups().GetRoomGroupsByType("light"),
        Json::array({Json{{"id", c}, {"name", "C"}, {"type", "light"}, {"rooms", Json::array({"101"})}}}));
    EXPECT_EQ(app->roomGroups().GetRoomGroupsByType("none"), Json::array());

    // Memberships of the other kind stay when a room's groups of one kind are replaced.
    EXPECT_TRUE(app->roomGroups().SetRoomGroups({"101", {}, "ac"}).Success);
    EXPECT_EQ(app->roomGroups().GetRoomGroupsByType("light")[0]["rooms"], Json::array({"101"}));
    EXPECT_EQ(app->roomGroups().GetRoomGroupsByType("ac")[0]["rooms"], Json::array({"102"}));
    nextFullState();

    // Renaming keeps type and rooms; an unknown id is refused and pushes nothing.
    EXPECT_TRUE(app->roomGroups().UpdateRoomGroup({a, "Z"}).Success);
    EXPECT_EQ(ToJson(app->roomGroups().UpdateRoomGroup({"group_1", "Q"})),
              (Json{{"success", false}, {"error", "分组不存在"}}));
    ac = app->roomGroups().GetRoomGroupsByType("ac");
    // Renamed to Z, group a now sorts after B and sits at index 1.
    EXPECT_EQ(ac[1], (Json{{"id", a}, {"name", "Z"}, {"type", "ac"}, {"rooms", Json::array({"102"})}}));
    EXPECT_EQ(logs.Data("更新分组成功"), (std::vector<Json>{{{"id", a}, {"name", "Z"}}}));
    nextFullState();

    EXPECT_TRUE(app->roomGroups().DeleteRoomGroup(a).Success);
    EXPECT_TRUE(app->roomGroups().DeleteRoomGroup("group_unknown").Success);
    EXPECT_EQ(app->roomGroups().GetRoomGroups().size(), 2u);
    // Both deletes push a full state, the unknown one too. The refused rename pushed none, so no
    // further full state arrives within 200 ms.
    nextFullState();
    nextFullState();
    EXPECT_FALSE(terminal->WaitFor("full_state", 200ms));
}

// Without the per-user tables, create, delete and set fail with the database's text. The calls run
// in the listed order, because a braced list is evaluated left to right.
TEST_F(LayoutTest, GroupFailuresAnswerTheDatabaseError) {
    startApp(false);
    struct Case {
        const char* name;
        SaveResult result;
    } cases[] = {
        {"create", app->roomGroups().CreateRoomGroup({"A", "ac"})},
        {"delete", app->roomGroups().DeleteRoomGroup("group_1")},
        {"set", app->roomGroups().SetRoomGroups({"101", {"group_1"}, "ac"})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result.Success) << c.name;
        EXPECT_NE(c.result.Error.find("no such table"), std::string::npos)
            << c.name << ": " << c.result.Error;
    }
    // The groups cannot be read, so the id is not found.
    EXPECT_EQ(app->roomGroups().UpdateRoomGroup({"group_1", "B"}).Error, "分组不存在");
    // Reads answer an empty array instead of an error, and no create is logged as successful.
    EXPECT_EQ(app->roomGroups().GetRoomGroups(), Json::array());
    EXPECT_EQ(logs.CountMessage("创建分组成功"), 0u);
}

// Ids are group_ followed by a nanosecond count. With the clock frozen, the second id is the first
// plus one.
TEST_F(LayoutTest, GroupIdsStayUniqueWithinOneClockTick) {
    util::ScopedManualClock clock;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(util::WallNow().time_since_epoch()).count();
    startApp();
    EXPECT_TRUE(app->roomGroups().CreateRoomGroup({"A", "ac"}).Success);
    EXPECT_TRUE(app->roomGroups().CreateRoomGroup({"B", "ac"}).Success);
    Json groups = app->roomGroups().GetRoomGroups();
    ASSERT_EQ(groups.size(), 2u);
    const std::string first = groups[0]["id"], second = groups[1]["id"];
    ASSERT_EQ(first.rfind("group_", 0), 0u);
    const int64_t n1 = std::stoll(first.substr(6)), n2 = std::stoll(second.substr(6));
    EXPECT_GE(n1, now);
    EXPECT_EQ(n2, n1 + 1);

    // From many threads at once, still no two alike.
    std::vector<std::string> ids(400);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread fills its own slice, t*100 to t*100+99, so the shared vector is written
        // without a lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) ids[t * 100 + i] = app->roomGroups().newRoomGroupID();
        });
    }
    for (auto& t : threads) t.join();
    // Sorting puts equal ids next to each other, so adjacent_find finds any duplicate.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

    // Once the clock moves past them, ids follow the clock again.
    clock->Advance(std::chrono::seconds(1));
    // 402 ids came from the frozen tick, counting up from at least now. One second later the clock
    // is ahead of all of them, so the next id is exactly now + 1,000,000,000.
    EXPECT_EQ(app->roomGroups().newRoomGroupID(), "group_" + std::to_string(now + 1'000'000'000));
}

// Writes n entries for one room, all with the same time and with actions numbered from 0. An
// ASSERT here ends only this helper, not the test.
class LogsTest : public LayoutAppTest {
protected:
    static void add(const std::string& roomNo, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(
                storage::AddOperationLog("01-01 00:00:00", "空调", roomNo, "中控端", std::to_string(i)).ok());
        }
    }
};

// There are 563 entries in all, with R1 oldest and R3 newest. A limit of zero or less gives 200
// overall and 50 per room, and a room query looks only at the newest 500 entries.
TEST_F(LogsTest, LimitsAndTheRoomWindow) {
    startApp();
    add("R1", 3);  // oldest
    add("R2", 500);
    add("R3", 60);
    // The newest 500 entries hold all 60 of R3 and 440 of R2. So R2 with limit 1000 gives 440 and
    // R1 gives 0, while a limit of 5000 returns all 563.
    struct Case {
        Json result;
        std::size_t size;
    } cases[] = {
        {app->operationLogs().GetOperationLogs({0}), 200},
        {app->operationLogs().GetOperationLogs({-5}), 200},
        {app->operationLogs().GetOperationLogs({7}), 7},
        {app->operationLogs().GetOperationLogs({5000}), 563},
        {app->operationLogs().GetRoomLogs({"R3", 0}), 50},
        {app->operationLogs().GetRoomLogs({"R3", -1}), 50},
        {app->operationLogs().GetRoomLogs({"R3", 10}), 10},
        {app->operationLogs().GetRoomLogs({"R3", 100}), 60},
        // R1's entries lie behind the newest 500.
        {app->operationLogs().GetRoomLogs({"R1", 100}), 0},
        {app->operationLogs().GetRoomLogs({"R2", 1000}), 440},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(cases[i].result.is_array()) << i;
        EXPECT_EQ(cases[i].result.size(), cases[i].size) << i;
    }
    // Limit 1 gives R3's newest entry, action 59, so entries come newest first.
    EXPECT_EQ(app->operationLogs().GetRoomLogs({"R3", 1})[0], (Json{{"time", "01-01 00:00:00"},
                                                                    {"deviceType", "空调"},
                                                                    {"roomNo", "R3"},
                                                                    {"operator", "中控端"},
                                                                    {"action", "59"}}));
}

// Once storage closes, clearing answers the database error and logs its failure once, while
// reading still answers an empty array.
TEST_F(LogsTest, ClearAnswersTheDatabaseFailure) {
    startApp();
    add("R1", 2);
    EXPECT_EQ(ToJson(app->operationLogs().ClearOperationLogs()), (Json{{"success", true}}));
    EXPECT_EQ(app->operationLogs().GetOperationLogs({0}), Json::array());
    storage::Close();
    EXPECT_EQ(ToJson(app->operationLogs().ClearOperationLogs()),
              (Json{{"success", false}, {"error", "local database not initialized"}}));
    EXPECT_EQ(logs.CountMessage("清空操作日志失败"), 1u);
    EXPECT_EQ(app->operationLogs().GetOperationLogs({0}), Json::array());
}

// Invoke calls an operation by name with the page's argument array: objects with camel-case keys,
// or a bare string for the type. Room L1, absent from the config, is still accepted, and a number
// where DeleteRoomGroup expects its id throws PageOperationError.
TEST_F(LayoutTest, BoundOperationsReadThePageArguments) {
    startApp();
    setCafe();
    connect();
    EXPECT_EQ(Invoke(*app, "UpdateRoomNo", Json::array({Json{{"oldRoomNo", "102"}, {"newRoomNo", "202"}}})),
              (Json{{"success", true}}));
    EXPECT_EQ(app->config().Get()->Rooms[1].RoomNo, "202");
    EXPECT_EQ(Invoke(*app, "CreateRoomGroup", Json::array({Json{{"name", "G"}, {"type", "light"}}})),
              (Json{{"success", true}}));
    Json groups = Invoke(*app, "GetRoomGroupsByType", Json::array({"light"}));
    ASSERT_EQ(groups.size(), 1u);
    Json args = Json::array(
        {Json{{"roomNo", "L1"}, {"groupIds", Json::array({groups[0]["id"]})}, {"type", "light"}}});
    EXPECT_EQ(Invoke(*app, "SetRoomGroups", args), (Json{{"success", true}}));
    EXPECT_EQ(Invoke(*app, "GetRoomGroups", Json::array())[0]["rooms"], Json::array({"L1"}));
    EXPECT_EQ(Invoke(*app, "GetOperationLogs", Json::array({Json{{"limit", 200}}})), Json::array());
    EXPECT_THROW(Invoke(*app, "DeleteRoomGroup", Json::array({5})), PageOperationError);
}

}  // namespace
}  // namespace velquon::app::testing
