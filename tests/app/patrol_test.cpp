/*
 * Tests the patrols that turn off air-conditioning and light units in idle rooms, on top of an
 * automation fixture with a fake backend, a pinger whose answering addresses the test chooses, a
 * scanner and often a manual clock. Each test binds computers to rooms, waits until the scanner
 * has seen the answering addresses, then runs an automatic patrol (doPatrol, doLightPatrol) or a
 * manual one (PatrolRooms, PatrolLightRooms). It then compares operation-log rows, sent turn_off
 * commands and structured log data. Loop tests start, stop and restart the timer loops and count
 * their start, stop and tick log lines. Cases inside one test call resetRecords between them, so
 * earlier rows and frames are not counted again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/automation_fixture.h"
#include "app/countdowns.h"
#include "app/page_operations.h"
#include "app/patrols.h"
#include "util/clock.h"

namespace velquon::app {
namespace {

using namespace std::chrono_literals;
using testing::LogRow;
using testing::WaitUntil;
using util::Json;

// Adds helpers to AutomationTest for building rooms, waiting on the scanner, rebuilding the
// application and reading back what a patrol wrote or sent.
class PatrolTest : public testing::AutomationTest {
protected:
    // Air-conditioning rooms with one unit each, named climate.<room>.
    void setRooms(const std::vector<std::string>& numbers) {
        std::vector<config::Room> rooms;
        for (const auto& no : numbers) {
            config::Room r;
            r.RoomNo = no;
            // The single device pairs entity climate.<no> with the room number, which is how
            // turnedOff() entities map back to rooms in the expectations.
            r.Devices = {{"climate." + no, no}};
            rooms.push_back(r);
        }
        // All rooms go to the configuration in one call, after the whole list is built.
        app->config().UpdateRooms(rooms);
    }

    // Waits until the running scanner has seen each room's expected number of answering addresses.
    void waitOnline(const std::map<std::string, int>& ac, const std::map<std::string, bool>& light = {}) {
        // isRoomOnline gives a count, so a room expected at 0 waits until none of its addresses
        // answer, not only until some change is seen.
        ASSERT_TRUE(WaitUntil([&] {
            for (const auto& [room, n] : ac) {
                if (app->patrols().isRoomOnline(room) != n) return false;
            }
            // Light rooms are checked as a yes/no answer rather than a count.
            for (const auto& [room, on] : light) {
                if (app->patrols().isLightRoomOnline(room) != on) return false;
            }
            return true;
        }));
    }

    // A new application that never had a configuration.
    void startWithoutConfiguration(AutomationTimings timings = testing::shortTimings()) {
        // The scanner is dropped before the application it watches; start then builds both again.
        scanner.reset();
        app.reset();
        // With withCafe cleared, start leaves the configuration unset, which the no-settings cases
        // rely on.
        withCafe = false;
        start(timings);
    }

    void resetRecords() {
        // Clears every record a case is judged by, so one case's rows, frames and log entries are
        // not counted in the next.
        ASSERT_TRUE(oplog::Clear().ok());
        backend.ClearFrames();
        markers = 0;
        log.Clear();
    }

    // Operation-log rows in the order they were written.
    static std::vector<LogRow> rowsInOrder() {
        auto rows = oplogRows();
        // oplogRows lists the newest row first; reversing it gives the order of writing.
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

    std::vector<std::string> turnedOff() const {
        std::vector<std::string> out;
        // Keeps the entity of each sent message whose action is turn_off, in sending order; every
        // other action is dropped.
        for (const auto& m : sent()) {
            if (m["action"] == "turn_off") out.push_back(m["entity_id"].get<std::string>());
        }
        return out;
    }
};

// Runs one automatic patrol over twelve rooms, each set up to meet one rule or none, once without
// and once with the running-state check, and expects the rows and turn_off commands in room order.
TEST_F(PatrolTest, AutomaticRulesInOrder) {
    util::ScopedManualClock clock;
    clock->SetLocalHHMM("12:00");
    start();
    connect();

    struct Room {
        std::string no;
        int online, offline;  // answering and silent bound addresses
        std::string unit;     // the unit's reported state; empty: no registry record
        bool disablePeriod;
        int minOnlineEnabled;
        int64_t minOnline;
        int64_t hours;
        // Set only for rooms whose unit is taken as started 3 or 2 hours before the patrol.
        std::optional<std::chrono::hours> startedAgo;
        // What the patrol does without and with patrolCheckRunningState: operator and action, or nothing.
        std::optional<std::pair<std::string, std::string>> plain, checking;
    };
    using Off = std::pair<std::string, std::string>;
    // Worked cases: c has 2 answering addresses against an enabled minimum of 3, so it is shut for
    // being below the count; l asks for 5 but its minimum is switched off, so nothing happens; k
    // has run 2 of its 3 hours and stays on; f has run the full 3 hours and is shut by the timed
    // rule; d is off, so only the plain pass closes it.
    const std::vector<Room> rooms = {
        {"a",
         1,
         0,
         "cool",
         true,
         0,
         0,
         0,
         {},
         Off{"巡检禁用时段", "强制关机"},
         Off{"巡检禁用时段", "强制关机"}},
        {"b", 0, 1, "off", true, 0, 0, 0, {}, {}, {}},
        {"c",
         2,
         1,
         "cool",
         false,
         1,
         3,
         0,
         {},
         Off{"巡检低于人数", "自动关机"},
         Off{"巡检低于人数", "自动关机"}},
        {"d", 2, 0, "off", false, 1, 3, 0, {}, Off{"巡检低于人数", "自动关机"}, {}},
        {"e", 0, 1, "cool", false, 1, 0, 0, {}, Off{"巡检自动", "关机"}, Off{"巡检自动", "关机"}},
        {"f", 1, 0, "cool", false, 0, 0, 3, 3h, Off{"巡检定时", "运行3小时自动关机"},
         Off{"巡检定时", "运行3小时自动关机"}},
        // An off unit is past rule 3 and falls to the empty-room rule.
        {"g", 0, 1, "off", false, 0, 0, 3, 3h, Off{"巡检自动", "关机"}, {}},
        {"h", 0, 0, "cool", true, 0, 0, 0, {}, {}, {}},
        {"i", 0, 1, "", false, 0, 0, 0, {}, Off{"巡检自动", "关机"}, Off{"巡检自动", "关机"}},
        {"j", 1, 0, "cool", false, 0, 0, 0, {}, {}, {}},
        {"k", 1, 0, "cool", false, 0, 0, 3, 2h, {}, {}},
        {"l", 1, 0, "cool", false, 0, 5, 0, {}, {}, {}},
    };
    std::vector<std::string> numbers;
    std::set<std::string> answering;
    std::map<std::string, int> onlineByRoom;
    for (std::size_t r = 0; r < rooms.size(); r++) {
        const auto& room = rooms[r];
        numbers.push_back(room.no);
        for (int n = 0; n < room.online + room.offline; n++) {
            std::string ip = "10.1." + std::to_string(r) + "." + std::to_string(n + 1);
            addComputer(room.no + "-" + std::to_string(n), ip, room.no);
            if (n < room.online) answering.insert(ip);
        }
        onlineByRoom[room.no] = room.online;
        config::RoomSetting rule;
        rule.DisablePeriodEnabled = room.disablePeriod ? 1 : 0;
        // The window 00:00 to 23:59 covers the patrol times of both passes: the clock starts at
        // 12:00 and moves 3 hours per pass, so patrols run at 15:00 and 18:00.
        rule.DisableStartTime = "00:00";
        rule.DisableEndTime = "23:59";
        rule.MinOnlineEnabled = room.minOnlineEnabled;
        rule.MinOnlineCount = room.minOnline;
        rule.AutoShutdownHours = room.hours;
        app->config().SetRoomSetting(room.no, rule);
    }
    setRooms(numbers);
    pinger.SetAnswering(answering);
    // The scanner starts only after the answering set is in place, and the wait below holds the
    // patrol back until every room's count matches.
    scanner->Start();
    waitOnline(onlineByRoom);

    for (bool checking : {false, true}) {
        SCOPED_TRACE(checking ? "checking the running state" : "plain");
        resetRecords();
        setAc([&](config::AcSettings& s) {
            s.AutoShutdownEnabled = 1;
            s.PatrolEnabled = 1;
            s.PatrolCheckRunningState = checking ? 1 : 0;
        });
        // Clearing the registry drops unit states and the expected states left by the previous
        // pass's turn_offs; room i then has no record at all.
        app->deviceRegistry().Clear();
        app->deviceRegistry().ClearExpectedStates();
        for (const auto& room : rooms) {
            app->acStartTimes().clearAcStartTime(room.no);
            // An empty unit string means no registry record is written for that room.
            if (!room.unit.empty()) setUnit("climate." + room.no, room.unit);
        }
        for (const auto& room : rooms) {
            // Start times are set in two steps around a 1-hour advance, so after the final 2 hours
            // f and g have run 3 hours (180 minutes) and k has run 2.
            if (room.startedAgo == 3h) app->acStartTimes().setAcStartTime(room.no);
        }
        clock->Advance(1h);
        for (const auto& room : rooms) {
            if (room.startedAgo == 2h) app->acStartTimes().setAcStartTime(room.no);
        }
        clock->Advance(2h);

        app->patrols().doPatrol();
        // flush is needed before reading sent(), so the commands the patrol queued are seen.
        flush();
        std::vector<LogRow> rows;
        std::vector<std::string> entities;
        for (const auto& room : rooms) {
            const auto& expect = checking ? room.checking : room.plain;
            if (!expect) continue;
            rows.push_back({"空调", room.no, expect->first, expect->second});
            entities.push_back("climate." + room.no);
            // Every room the patrol shuts also loses its recorded start time.
            EXPECT_FALSE(app->acStartTimes().getAcStartTime(room.no)) << room.no;
        }
        EXPECT_EQ(rowsInOrder(), rows);
        EXPECT_EQ(turnedOff(), entities);
        // Room a was shut in its disable window; its expected state is off and lasts 15 seconds
        // from when it was set.
        auto expected = app->deviceRegistry().GetExpectedState("climate.a");
        ASSERT_TRUE(expected);
        EXPECT_EQ(expected->State, "off");
        EXPECT_EQ(expected->ExpireAt - expected->SetAt, 15s);
    }
    // resetRecords cleared the log at the start of the second pass, so only the checking pass is
    // seen here and f appears once with 180 running minutes.
    EXPECT_EQ(log.Data("空调运行时长超过设定，自动关机"), (std::vector<Json>{{{"roomNo", "f"},
                                                                              {"entityId", "climate.f"},
                                                                              {"runningMinutes", 180},
                                                                              {"autoShutdownHours", 3}}}));
    EXPECT_EQ(log.Data("房间在线人数低于阈值，自动关机")[0],
              (Json{{"roomNo", "c"}, {"entityId", "climate.c"}, {"onlineCount", 2}, {"minOnlineCount", 3}}));
    // In the checking pass only e and i fall to the empty-room rule (g is off and skipped), so
    // there are two entries and the second is i, reported as unknown for lack of a record.
    auto idle = log.Data("巡检发现空闲房间，自动关闭空调");
    ASSERT_EQ(idle.size(), 2u);
    EXPECT_EQ(idle[1], (Json{{"roomNo", "i"}, {"entityId", "climate.i"}, {"deviceState", "unknown"}}));
}

// Checks the reasons an automatic air-conditioning patrol stops early and writes nothing else.
TEST_F(PatrolTest, AutomaticRunSkips) {
    util::ScopedManualClock clock;
    // 01:00 falls inside the night window that the second case switches on.
    clock->SetLocalHHMM("01:00");
    withCafe = false;
    start();
    {
        SCOPED_TRACE("no settings");
        log.Clear();
        app->patrols().doPatrol();
        // With no settings the skip line is written once and carries no data.
        EXPECT_EQ(log.Data("巡检跳过: AcSettings为nil"), (std::vector<Json>{nullptr}));
    }
    app->config().Init();
    setCafe();
    setRooms({"101"});
    addComputer("PC1", "10.0.0.1", "101");
    setUnit("climate.101", "cool");
    // From here one room, 101, has one bound computer and a running unit.
    scanner->Start();

    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string line;
        Json data;
    } cases[] = {
        {"switched off",
         [&] {
             setAc([](config::AcSettings& s) {
                 s.AutoShutdownEnabled = 0;
                 s.PatrolEnabled = 1;
             });
         },
         "巡检跳过: 未启用", Json{{"autoShutdownEnabled", 0}, {"patrolEnabled", 1}}},
        {"night window",
         [&] {
             setAc([](config::AcSettings& s) {
                 s.AutoShutdownEnabled = 1;
                 s.PatrolEnabled = 1;
                 s.NoPatrolEnabled = 1;
             });
         },
         "当前在夜间不巡逻时段，跳过巡检", nullptr},
    };
    // Each case expects exactly one entry with its message, carrying that case's data.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        c.prepare();
        app->patrols().doPatrol();
        EXPECT_EQ(log.Data(c.line), (std::vector<Json>{c.data}));
    }

    // With the link down an enabled run writes nothing beyond its first line.
    setAc([](config::AcSettings& s) { s.NoPatrolEnabled = 0; });
    log.Clear();
    app->patrols().doPatrol();
    // With no connection only the first line is written and no operation-log row appears.
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(oplogRows().empty());

    // The manual run ignores the night window.
    connect();
    setAc([](config::AcSettings& s) { s.NoPatrolEnabled = 1; });
    setUnit("climate.101", "cool");
    app->patrols().doPatrol();
    flush();
    // The automatic run still stops at the night window, so nothing is sent.
    EXPECT_TRUE(sent().empty());
    // The manual run goes ahead in the same window and shuts room 101.
    EXPECT_EQ(app->patrols().PatrolRooms({false}).ClosedRooms, (std::vector<std::string>{"101"}));
}

// Checks the result and message of each manual air-conditioning patrol for combinations of
// answering computers and the running-state check.
TEST_F(PatrolTest, ManualRunMessages) {
    util::ScopedManualClock clock;
    clock->SetLocalHHMM("12:00");
    start();
    setRooms({"101", "102", "103"});
    addComputer("PC1", "10.0.0.1", "101");
    addComputer("PC2", "10.0.0.2", "102");
    scanner->Start();

    // Before connecting, the manual run fails with null room lists instead of empty ones.
    EXPECT_EQ(ToJson(app->patrols().PatrolRooms({true})), (Json{{"success", false},
                                                                {"closedRooms", nullptr},
                                                                {"skippedRooms", nullptr},
                                                                {"message", "WebSocket未连接"}}));
    connect();

    // Room 103 has no bound computer in any case, so each case also expects its no-IP skip entry
    // once.
    struct Case {
        bool pc1, pc2, checkRunning;
        std::vector<std::string> closed, skipped;
        std::string message;
    } cases[] = {
        {true, true, false, {}, {}, "巡逻完成，没有需要关闭的空调"},
        {true, false, true, {}, {"102"}, "巡逻完成，1 个房间已是关机状态"},
        {false, false, true, {"101"}, {"102"}, "巡逻完成，已关闭 1 个空调，1 个已是关机状态"},
        {false, true, false, {"101"}, {}, "巡逻完成，已关闭 1 个空闲房间的空调"},
        {false, false, false, {"101", "102"}, {}, "巡逻完成，已关闭 2 个空闲房间的空调"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        resetRecords();
        std::set<std::string> answering;
        if (c.pc1) answering.insert("10.0.0.1");
        if (c.pc2) answering.insert("10.0.0.2");
        pinger.SetAnswering(answering);
        // The flags convert to 1 or 0 answering addresses for the count comparison.
        waitOnline({{"101", c.pc1}, {"102", c.pc2}});
        // Units are set again each case because the previous case's turn_off commands may have
        // changed their states.
        setUnit("climate.101", "cool");
        setUnit("climate.102", "off");
        setUnit("climate.103", "cool");

        auto result = app->patrols().PatrolRooms({c.checkRunning});
        EXPECT_EQ(ToJson(result), (Json{{"success", true},
                                        {"closedRooms", c.closed},
                                        {"skippedRooms", c.skipped},
                                        {"message", c.message}}));
        flush();
        std::vector<LogRow> rows;
        std::vector<std::string> entities;
        for (const auto& room : c.closed) {
            rows.push_back({"空调", room, "手动巡逻", "关机"});
            entities.push_back("climate." + room);
        }
        EXPECT_EQ(rowsInOrder(), rows);
        EXPECT_EQ(turnedOff(), entities);
        EXPECT_EQ(log.Data("手动巡逻跳过房间(无IP配置)"), (std::vector<Json>{{{"roomNo", "103"}}}));
    }

    // The disable period needs no bound address; an off unit in it is counted nowhere.
    resetRecords();
    pinger.SetAnswering({"10.0.0.1", "10.0.0.2"});
    waitOnline({{"101", 1}, {"102", 1}});
    config::RoomSetting rule;
    rule.DisablePeriodEnabled = 1;
    rule.DisableStartTime = "10:00";
    rule.DisableEndTime = "14:00";
    app->config().SetRoomSetting("103", rule);
    app->config().SetRoomSetting("102", rule);
    setUnit("climate.102", "off");
    setUnit("climate.103", "cool");
    // 101 answers and has no window, 102 is off inside its window and 103 is cool inside it, so
    // only 103 is closed under the disable-period operator.
    auto result = app->patrols().PatrolRooms({false});
    EXPECT_EQ(result.ClosedRooms, (std::vector<std::string>{"103"}));
    EXPECT_EQ(result.SkippedRooms, std::vector<std::string>{});
    EXPECT_EQ(oplogRows(), (std::vector<LogRow>{{"空调", "103", "手动巡逻禁用时段", "强制关机"}}));
}

// Checks automatic and manual light patrols over five light rooms, only one of whose computers
// answers.
TEST_F(PatrolTest, LightPatrols) {
    start();
    // L3 has no bound computer, L4 has only off switches, and L5 has three switches of which only
    // the first is on.
    setLightRooms(R"([
        {"roomNo":"L1","roomName":"One","devices":[{"entity_id":"switch.l1","state":"on"}]},
        {"roomNo":"L2","roomName":"Two","devices":[{"entity_id":"switch.l2a","state":"on"},
                                                  {"entity_id":"switch.l2b","state":"off"}]},
        {"roomNo":"L3","roomName":"Three","devices":[{"entity_id":"switch.l3","state":"on"}]},
        {"roomNo":"L4","roomName":"Four","devices":[{"entity_id":"switch.l4","state":"off"}]},
        {"roomNo":"L5","roomName":"Five","devices":[{"entity_id":"switch.l5a","state":"on"},
            {"entity_id":"switch.l5b","state":"off"},{"entity_id":"switch.l5c","state":"off"}]}])");
    addComputer("PC1", "10.0.0.1", "", "L1");
    addComputer("PC2", "10.0.0.2", "", "L2");
    addComputer("PC4", "10.0.0.4", "", "L4");
    addComputer("PC5", "10.0.0.5", "", "L5");
    pinger.SetAnswering({"10.0.0.2"});
    scanner->Start();
    // L1 and L5 must read as offline and L2 as online before any patrol runs.
    waitOnline({}, {{"L1", false}, {"L2", true}, {"L5", false}});

    // With col3 naming two switches, the three-switch room L5 gets commands for its first two
    // entities only, l5b included though it already reports off.
    setLight(R"({"enabled":true,"patrol_enabled":true,"col3":{"autoOffSwitches":["left","middle"]}})");
    EXPECT_EQ(ToJson(app->patrols().PatrolLightRooms()),
              (Json{{"success", false}, {"closedRooms", nullptr}, {"message", "WebSocket未连接"}}));
    log.Clear();
    app->patrols().doLightPatrol();
    // Without a connection the automatic light run writes only its first line.
    EXPECT_EQ(log.Lines().size(), 1u);
    connect();

    const std::vector<Json> offs = {Json{{"entity_id", "switch.l1"}, {"action", "turn_off"}},
                                    Json{{"entity_id", "switch.l5a"}, {"action", "turn_off"}},
                                    Json{{"entity_id", "switch.l5b"}, {"action", "turn_off"}}};
    app->patrols().doLightPatrol();
    flush();
    EXPECT_EQ(sent("light_control"), offs);
    EXPECT_EQ(rowsInOrder(),
              (std::vector<LogRow>{{"灯光", "L1", "灯光巡逻", "关灯"}, {"灯光", "L5", "灯光巡逻", "关灯"}}));
    EXPECT_EQ(log.Data("灯光巡逻完成"), (std::vector<Json>{{{"closedRooms", 2}}}));
    // The third room checked, L3, is reported as having no light addresses.
    EXPECT_EQ(log.Data("灯光巡逻检查房间")[2], (Json{{"roomNo", "L3"}, {"hasLightIPs", false}}));
    EXPECT_EQ(log.Data("灯光巡逻房间状态")[1],
              (Json{{"roomNo", "L2"}, {"hasOnline", true}, {"hasLightOn", true}}));
    // The last debug entry is L5's, showing two of its three devices picked from the two col3
    // names.
    EXPECT_EQ(log.Data("灯光巡逻调试").back(), (Json{{"roomNo", "L5"},
                                                     {"roomDevices", 3},
                                                     {"autoOffSwitches", {"left", "middle"}},
                                                     {"entityIDCount", 2},
                                                     {"entityIDs", {"switch.l5a", "switch.l5b"}}}));
    auto expected = app->light().CheckLightExternalControl("switch.l5b", "on");
    EXPECT_FALSE(expected.External);  // "off" is expected for a while, so a contrary report is tolerated

    // The manual run ignores the patrol switch.
    resetRecords();
    setLight(R"({"patrol_enabled":false})");
    app->patrols().doLightPatrol();
    // The automatic run stops at the disabled patrol switch, while the manual run below still
    // closes L1 and L5.
    EXPECT_TRUE(log.Contains("灯光巡逻未启用"));
    EXPECT_EQ(ToJson(app->patrols().PatrolLightRooms()),
              (Json{{"success", true},
                    {"closedRooms", {"L1", "L5"}},
                    {"message", "巡逻完成，已关闭 2 个空闲房间的灯光"}}));
    flush();
    // The same three commands are sent again, so col3 still takes effect after the partial
    // setting.
    EXPECT_EQ(sent("light_control"), offs);
    EXPECT_EQ(rowsInOrder(), (std::vector<LogRow>{{"灯光", "L1", "手动灯光巡逻", "关灯"},
                                                  {"灯光", "L5", "手动灯光巡逻", "关灯"}}));
    EXPECT_EQ(log.Data("手动灯光巡逻房间状态")[1],
              (Json{{"roomNo", "L2"}, {"isOnline", true}, {"hasLightOn", true}}));
    // One send message per entity: l1, l5a and l5b.
    EXPECT_EQ(log.CountMessage("手动巡逻发送关灯命令"), 3u);
    EXPECT_EQ(log.CountMessage("灯光巡逻完成"), 0u);

    // Everyone is back: nothing to close.
    pinger.SetAnswering({"10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5"});
    waitOnline({}, {{"L1", true}, {"L5", true}});
    // With nothing to close the list is an empty array, unlike the null list of a failed run or of
    // no light rooms.
    EXPECT_EQ(ToJson(app->patrols().PatrolLightRooms()), (Json{{"success", true},
                                                               {"closedRooms", Json::array()},
                                                               {"message", "巡逻完成，没有需要关闭的灯光"}}));

    setLight(R"({"enabled":false})");
    EXPECT_EQ(ToJson(app->patrols().PatrolLightRooms()),
              (Json{{"success", false}, {"closedRooms", nullptr}, {"message", "灯光控制未启用"}}));
    app->patrols().doLightPatrol();
    EXPECT_TRUE(log.Contains("灯光控制未启用，跳过巡逻"));
    setLight(R"({"enabled":true})");
    setLightRooms("[]");
    EXPECT_EQ(ToJson(app->patrols().PatrolLightRooms()),
              (Json{{"success", true}, {"closedRooms", nullptr}, {"message", "没有灯光房间"}}));
}

// Starts both timer loops, lets each tick at least three times, then checks that a stop ends each
// loop once and no tick follows.
TEST_F(PatrolTest, LoopsRunUntilStopped) {
    start();
    setAc([](config::AcSettings& s) {
        s.AutoShutdownEnabled = 1;
        s.PatrolEnabled = 1;
    });
    setLight(R"({"enabled":true,"patrol_enabled":true})");
    app->patrols().startPatrol();
    app->patrols().startLightPatrol();
    EXPECT_EQ(log.CountMessage("巡检定时器已启动"), 1u);
    EXPECT_EQ(log.CountMessage("灯光巡逻定时器已启动"), 1u);
    // Three ticks of each at least: a slow look may find more.
    EXPECT_GE(log.WaitFor({"定时巡检触发"}, 3), 3u);
    EXPECT_GE(log.WaitFor({"灯光巡逻触发"}, 3), 3u);

    app->patrols().stopPatrol();
    app->patrols().stopLightPatrol();
    EXPECT_EQ(log.WaitFor({"巡检定时器已停止"}, 1), 1u);
    EXPECT_EQ(log.WaitFor({"灯光巡逻定时器已停止"}, 1), 1u);
    EXPECT_EQ(log.CountMessage("巡检定时器已停止"), 1u);
    EXPECT_EQ(log.CountMessage("灯光巡逻定时器已停止"), 1u);
    auto status = app->patrols().GetPatrolStatus();
    EXPECT_EQ(status.AcNextPatrolSeconds, 0);
    EXPECT_EQ(status.LightNextPatrolSeconds, 0);
    std::size_t ac = log.CountMessage("定时巡检触发");
    std::size_t light = log.CountMessage("灯光巡逻触发");
    // Waits past several tick intervals of the short timings; the unchanged counts show no loop is
    // still ticking.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(log.CountMessage("定时巡检触发"), ac);
    EXPECT_EQ(log.CountMessage("灯光巡逻触发"), light);
    // A second stop finds nothing to close.
    app->patrols().stopPatrol();
    EXPECT_EQ(log.CountMessage("巡检定时器已停止"), 1u);
}

// With the default first waits a tick would take 30 or 60 seconds, so a stop line arriving within
// the wait bound shows the stop wakes a loop still in its first wait.
TEST_F(PatrolTest, StopDuringTheFirstWaitEndsTheLoopAtOnce) {
    start(AutomationTimings{});  // first waits of 30 and 60 seconds
    app->patrols().startPatrol();
    app->patrols().startLightPatrol();
    app->patrols().stopPatrol();
    app->patrols().stopLightPatrol();
    EXPECT_EQ(log.WaitFor({"巡检定时器已停止"}, 1), 1u);
    EXPECT_EQ(log.WaitFor({"灯光巡逻定时器已停止"}, 1), 1u);
    EXPECT_EQ(log.CountMessage("定时巡检触发"), 0u);
    EXPECT_EQ(log.CountMessage("灯光巡逻触发"), 0u);
}

// Checks that a loop stopped while its patrol is blocked does not publish a next run time once the
// patrol returns.
TEST_F(PatrolTest, AStoppedLoopNeverWritesItsNextRunTime) {
    auto timings = testing::shortTimings();
    timings.minute = 1min;
    start(timings);
    setAc([](config::AcSettings& s) {
        s.AutoShutdownEnabled = 1;
        s.PatrolEnabled = 1;
        // With minute set to 1 minute, an interval of 5 would show 300 seconds if the loop wrote
        // it.
        s.PatrolInterval = 5;
    });
    // Hold the configuration so the loop's run waits inside the patrol.
    std::promise<void> locked, release;
    // The holder keeps the configuration inside Update until release is set, so a patrol that
    // reads the configuration blocks there.
    std::thread holder([&] {
        app->config().Update([&](config::Config&) {
            locked.set_value();
            release.get_future().wait();
        });
    });
    // Waiting for locked first ensures the loop's first tick finds the configuration held.
    locked.get_future().wait();
    app->patrols().startPatrol();
    ASSERT_EQ(log.WaitFor({"定时巡检触发"}, 1), 1u);
    app->patrols().stopPatrol();
    release.set_value();
    holder.join();
    ASSERT_EQ(log.WaitFor({"巡检定时器已停止"}, 1), 1u);
    auto status = app->patrols().GetPatrolStatus();
    EXPECT_TRUE(status.AcEnabled);
    // AcEnabled stays true from the settings, yet the next run reads 0 because the stopped loop
    // wrote nothing after its patrol came back.
    EXPECT_EQ(status.AcNextPatrolSeconds, 0);
}

// Four threads each make 100 random calls from seven start, stop and restart operations, then the
// test checks that exactly one loop of each kind is left running and that it stops.
TEST_F(PatrolTest, InterleavedRestartsLeaveOneLoopOfEachKind) {
    auto timings = testing::shortTimings();
    timings.acPatrolFirstWait = 2ms;
    timings.lightPatrolFirstWait = 2ms;
    timings.minute = 5ms;
    start(timings);
    std::vector<std::function<void()>> ops = {
        [&] { app->patrols().startPatrol(); },
        [&] { app->patrols().stopPatrol(); },
        [&] { app->patrols().restartAcPatrol(); },
        [&] { app->patrols().startLightPatrol(); },
        [&] { app->patrols().stopLightPatrol(); },
        [&] { app->patrols().restartLightPatrol(); },
        [&] { Invoke(*app, "RestartLightPatrol", Json::array()); },
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            // Each thread is seeded with its index, so the sequence of calls is the same on every
            // run.
            std::mt19937 rng(t);
            for (int i = 0; i < 100; i++) ops[rng() % ops.size()]();
        });
    }
    for (auto& t : threads) t.join();
    // A final start of each kind leaves one loop of each running whatever the random calls left
    // behind.
    app->patrols().startPatrol();
    app->patrols().startLightPatrol();

    // Every loop logs its start once and its end once, so the difference is the number running.
    auto running = [&](const char* started, const char* stopped) {
        return static_cast<long>(log.CountMessage(started)) - static_cast<long>(log.CountMessage(stopped));
    };
    EXPECT_TRUE(WaitUntil([&] {
        return running("巡检定时器已启动", "巡检定时器已停止") == 1 &&
               running("灯光巡逻定时器已启动", "灯光巡逻定时器已停止") == 1;
    }));
    // The loop goes on ticking (a slow look may find more than three new ticks).
    std::size_t ticks = log.CountMessage("定时巡检触发");
    EXPECT_GE(log.WaitFor({"定时巡检触发"}, ticks + 3), ticks + 3);

    app->patrols().stopPatrol();
    app->patrols().stopLightPatrol();
    EXPECT_TRUE(WaitUntil([&] {
        return running("巡检定时器已启动", "巡检定时器已停止") == 0 &&
               running("灯光巡逻定时器已启动", "灯光巡逻定时器已停止") == 0;
    }));
}

// Checks how configured intervals turn into next-run seconds, with minute set to 1 minute.
TEST_F(PatrolTest, IntervalsFromTheSettings) {
    util::ScopedManualClock clock;  // frozen: a next-run time reads as its whole interval
    auto timings = testing::shortTimings();
    timings.minute = 1min;
    start(timings);
    struct Case {
        std::optional<int64_t> acMinutes;  // none: no configuration at all
        int64_t lightMinutes;
        int64_t acSeconds, lightSeconds;
    } cases[] = {{0, 0, 60, 900}, {-3, 2, 60, 120}, {5, -1, 300, 900}, {std::nullopt, 1, 0, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.acMinutes ? std::to_string(*c.acMinutes) : "no settings");
        log.Clear();
        if (c.acMinutes) {
            setAc([&](config::AcSettings& s) {
                s.AutoShutdownEnabled = 1;
                s.PatrolEnabled = 1;
                s.PatrolInterval = *c.acMinutes;
            });
        } else {
            // The application is rebuilt with the same timings and no configuration, and light
            // settings are written to the new one.
            startWithoutConfiguration(timings);
        }
        setLight(R"({"patrol_enabled":true,"patrol_interval":)" + std::to_string(c.lightMinutes) + "}");
        app->patrols().startPatrol();
        app->patrols().startLightPatrol();
        ASSERT_EQ(log.WaitFor({"定时巡检触发"}, 1), 1u);
        ASSERT_EQ(log.WaitFor({"灯光巡逻触发"}, 1), 1u);
        // The next-run times are read once each loop has ticked, so they reflect the interval in
        // use after a tick rather than the first wait.
        EXPECT_TRUE(WaitUntil([&] {
            auto s = app->patrols().GetPatrolStatus();
            return s.AcNextPatrolSeconds == c.acSeconds && s.LightNextPatrolSeconds == c.lightSeconds;
        }));
        app->patrols().stopPatrol();
        app->patrols().stopLightPatrol();
    }
}

// Checks the status report with the default first waits of 30 and 60 seconds and a frozen clock.
TEST_F(PatrolTest, Status) {
    util::ScopedManualClock clock;
    start(AutomationTimings{});
    EXPECT_EQ(ToJson(app->patrols().GetPatrolStatus()), (Json{{"acEnabled", false},
                                                              {"acNextPatrolSeconds", 0},
                                                              {"lightEnabled", false},
                                                              {"lightNextPatrolSeconds", 0}}));
    setLight(R"({"enabled":false,"patrol_enabled":true})");
    app->patrols().startPatrol();
    app->patrols().startLightPatrol();
    struct Case {
        int autoShutdown, patrol;
        bool enabled;
    } cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, false}, {2, 1, false}};
    for (const auto& c : cases) {
        setAc([&](config::AcSettings& s) {
            s.AutoShutdownEnabled = c.autoShutdown;
            s.PatrolEnabled = c.patrol;
        });
        auto status = app->patrols().GetPatrolStatus();
        EXPECT_EQ(status.AcEnabled, c.enabled);
        EXPECT_EQ(status.AcNextPatrolSeconds, c.enabled ? 30 : 0);
        // The lights' own switch does not enter the status.
        EXPECT_TRUE(status.LightEnabled);
        EXPECT_EQ(status.LightNextPatrolSeconds, 60);
    }
    setAc([](config::AcSettings& s) {
        s.AutoShutdownEnabled = 1;
        s.PatrolEnabled = 1;
    });
    clock->Advance(10500ms);
    // The wait is cut to whole seconds: 30 - 10.5 leaves 19.5, read as 19, and 60 - 10.5 leaves
    // 49.5, read as 49.
    EXPECT_EQ(app->patrols().GetPatrolStatus().AcNextPatrolSeconds, 19);
    EXPECT_EQ(app->patrols().GetPatrolStatus().LightNextPatrolSeconds, 49);
    clock->Advance(100s);
    // Once the next-run time has passed the report gives 0, not a negative number.
    EXPECT_EQ(app->patrols().GetPatrolStatus().AcNextPatrolSeconds, 0);
    EXPECT_EQ(app->patrols().GetPatrolStatus().LightNextPatrolSeconds, 0);

    app->patrols().restartAcPatrol();
    // A restart begins a new 30-second first wait.
    EXPECT_EQ(app->patrols().GetPatrolStatus().AcNextPatrolSeconds, 30);
    setLight(R"({"patrol_enabled":false})");
    // Turning the light patrol switch off brings its next run to 0 at once.
    EXPECT_EQ(app->patrols().GetPatrolStatus().LightNextPatrolSeconds, 0);
    app->patrols().stopPatrol();
    EXPECT_EQ(app->patrols().GetPatrolStatus().AcNextPatrolSeconds, 0);
    startWithoutConfiguration();
    EXPECT_FALSE(app->patrols().GetPatrolStatus().AcEnabled);
}

// Checks the per-room countdowns of the timed shutdown rule against a manual clock.
TEST_F(PatrolTest, TimedShutdownCountdowns) {
    util::ScopedManualClock clock;
    start();
    EXPECT_EQ(ToJson(app->countdowns().GetRoomTimedShutdownCountdowns()), Json::array());
    // 102 has a limit of 0 hours, so it never gets a countdown.
    const std::vector<std::pair<std::string, int>> limits = {{"101", 2}, {"102", 0}, {"103", 1}};
    for (const auto& [room, hours] : limits) {
        config::RoomSetting rule;
        rule.AutoShutdownHours = hours;
        app->config().SetRoomSetting(room, rule);
        app->acStartTimes().setAcStartTime(room);
    }
    clock->Advance(1h);
    // Room 103 is exactly at its limit: no time is left.
    EXPECT_EQ(ToJson(app->countdowns().GetRoomTimedShutdownCountdowns()),
              (Json::array({{{"roomNo", "101"}, {"remainingSeconds", 3600}, {"totalSeconds", 7200}}})));
    clock->Advance(500ms);
    // 3600 - 0.5 leaves 3599.5 seconds, which reads as 3599.
    EXPECT_EQ(app->countdowns().GetRoomTimedShutdownCountdowns().at(0).RemainingSeconds, 3599);
    app->acStartTimes().clearAcStartTime("101");
    // Without a recorded start time the room drops out of the list.
    EXPECT_TRUE(app->countdowns().GetRoomTimedShutdownCountdowns().empty());
}

}  // namespace
}  // namespace velquon::app
