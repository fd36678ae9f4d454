/*
 * Drives the room automation end to end. Each test calls the presence handlers on the application
 * directly, or through the scanner over the fake pinger. It then checks the control and
 * light_control messages the fake backend received, the captured log lines and their data, the
 * operation log, expected device states, room tasks and shutdown countdowns. Table tests share one
 * application across their cases, so each case first clears the oplog, received frames, marker
 * count and captured log. Before reading sent messages a test calls waitTasks and then flush, so
 * room tasks have ended and every earlier send has reached the backend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/auto_switching.h"
#include "app/automation_fixture.h"
#include "app/countdowns.h"
#include "util/clock.h"

namespace velquon::app {
namespace {

using namespace std::chrono_literals;
using testing::AutomationTest;
using testing::Broadcast;
using testing::LogRow;
using testing::WaitUntil;
using util::Json;

// A bare number counts minutes, like the "min" suffix, so "3" and "3min" both give 180, and -1
// means off. The table also pins that "30s" gives 30 while "15s" gives 900, that "1.5min" keeps
// only its leading whole number, and that signs and leading spaces are read. At the edge,
// 153722867280912930 × 60 = 9223372036854775800 is just under the int64 maximum
// 9223372036854775807, while one more minute passes it, so that text gives -1.
TEST(DelayParser, Table) {
    struct Case {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"", -1},
        {"disabled", -1},
        {"Disabled", -1},
        {"0", 0},
        {"immediate", 0},
        {"30s", 30},
        {"1min", 60},
        {"2min", 120},
        {"3", 180},
        {"3min", 180},
        {"5", 300},
        {"5min", 300},
        {"10min", 600},
        {"7", 420},
        {"15s", 900},
        {"-2", -120},
        {"  4", 240},
        {"+1", 60},
        {"1.5min", 60},
        {"abc", -1},
        {"min5", -1},
        {"-", -1},
        {"153722867280912930", 153722867280912930 * 60},
        // Values whose seconds do not fit, and values that do not fit at all, mean "off".
        {"153722867280912931", -1},
        {"-153722867280912931", -1},
        {"99999999999999999999999", -1},
    };
    // The text is printed in quotes so empty and space-led cases are readable in a failure.
    for (const auto& c : cases) EXPECT_EQ(parseDelayToSeconds(c.text), c.seconds) << '"' << c.text << '"';
}

// Each column gets its own lists, so the lists returned show which column a switch count selects.
TEST(SwitchPositions, ColumnBySwitchCount) {
    config::LightSettings s;
    s.AutoOnSwitches = {"own-on"};
    s.AutoOffSwitches = {"own-off"};
    // Column n holds "on<n>" and "off<n>", filling columns 1 to kSwitchLayouts.
    for (std::size_t n = 1; n <= config::kSwitchLayouts; n++) {
        s.Cols[n].AutoOnSwitches = {"on" + std::to_string(n)};
        s.Cols[n].AutoOffSwitches = {"off" + std::to_string(n)};
    }
    s.Cols[4].AutoOnSwitches.clear();  // a present column with an empty list gives the empty list
    // Counts 0, 7 and 40 expect column 6's lists, and count 4 expects its cleared on-list rather
    // than any fallback. The settings' own "own-on" and "own-off" lists are returned for no count
    // in the table.
    struct Case {
        std::size_t count;
        std::vector<std::string> on, off;
    } cases[] = {
        {0, {"on6"}, {"off6"}}, {1, {"on1"}, {"off1"}}, {2, {"on2"}, {"off2"}},
        {3, {"on3"}, {"off3"}}, {4, {}, {"off4"}},      {5, {"on5"}, {"off5"}},
        {6, {"on6"}, {"off6"}}, {7, {"on6"}, {"off6"}}, {40, {"on6"}, {"off6"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getAutoOnSwitchesForLight(s, c.count), c.on) << c.count;
        EXPECT_EQ(getAutoOffSwitchesForLight(s, c.count), c.off) << c.count;
    }
}

// Expected data of a control message: entity, action and a params object.
Json controlData(const std::string& entity, const std::string& action, Json params) {
    return Json{{"entity_id", entity}, {"action", action}, {"params", std::move(params)}};
}

// Expected data of a light_control message, which carries no params.
Json lightData(const std::string& entity, const std::string& action) {
    return Json{{"entity_id", entity}, {"action", action}};
}

// PC1 is online in room 101, but PC2 in room 102 is never marked online, so the 102 case finds its
// room empty once the delay ends.
TEST_F(AutomationTest, AutomaticSwitchOn) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "101");
    addComputer("PC2", "10.0.0.2", "102");
    markOnline("10.0.0.1");

    // Shared by every case that ends with the unit switched to cool.
    const Json hvacCool = controlData("climate.r101", "set_hvac_mode", {{"hvac_mode", "cool"}});
    // Traced from the cases: temp 0 is sent as 25, a negative temp such as -4 is sent as given,
    // mode "auto" sends only the mode, and an empty mode sends cool and 25. Nothing is sent when
    // the recorded hvac_mode already matches the target, or the state matches when no hvac_mode is
    // recorded. State heat with hvac_mode cool against target heat still sends. Unparsable, empty
    // and negative delays are never planned.
    struct Case {
        std::string delay, mode;
        int64_t temp;
        std::string unitState, unitMode;  // no registry record when the state is empty
        std::string room;
        bool planned;
        std::vector<Json> sends;
        std::string line;  // a log line the case must write
    } cases[] = {
        {"0",
         "cool",
         0,
         "",
         "",
         "101",
         true,
         {hvacCool, controlData("climate.r101", "set_temperature", {{"temperature", 25}})},
         "自动开空调命令已发送"},
        {"immediate",
         "auto",
         26,
         "",
         "",
         "101",
         true,
         {controlData("climate.r101", "set_hvac_mode", {{"hvac_mode", "auto"}})},
         "自动开空调命令已发送"},
        {"3",
         "heat",
         -4,
         "",
         "",
         "101",
         true,
         {controlData("climate.r101", "set_hvac_mode", {{"hvac_mode", "heat"}}),
          controlData("climate.r101", "set_temperature", {{"temperature", -4}})},
         "自动开空调命令已发送"},
        {"0",
         "",
         0,
         "",
         "",
         "101",
         true,
         {hvacCool, controlData("climate.r101", "set_temperature", {{"temperature", 25}})},
         ""},
        // Already running in the target mode: nothing is sent.
        {"0", "cool", 25, "cool", "cool", "101", true, {}, "空调已经开启且模式匹配，跳过自动开机"},
        {"0", "cool", 25, "cool", "", "101", true, {}, "空调已经开启且模式匹配，跳过自动开机"},
        {"0",
         "cool",
         25,
         "unavailable",
         "cool",
         "101",
         true,
         {hvacCool, controlData("climate.r101", "set_temperature", {{"temperature", 25}})},
         "空调当前状态"},
        {"0",
         "cool",
         25,
         "off",
         "",
         "101",
         true,
         {hvacCool, controlData("climate.r101", "set_temperature", {{"temperature", 25}})},
         "空调当前状态"},
        {"0",
         "heat",
         25,
         "heat",
         "cool",
         "101",
         true,
         {controlData("climate.r101", "set_hvac_mode", {{"hvac_mode", "heat"}}),
          controlData("climate.r101", "set_temperature", {{"temperature", 25}})},
         "空调当前状态"},
        // The room emptied during the delay.
        {"3", "cool", 25, "", "", "102", true, {}, "延迟后房间无在线IP，取消开空调"},
        {"disabled", "cool", 25, "", "", "101", false, {}, ""},
        {"", "cool", 25, "", "", "101", false, {}, ""},
        {"abc", "cool", 25, "", "", "101", false, {}, ""},
        {"-5", "cool", 25, "", "", "101", false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("delay " + c.delay + " mode " + c.mode + " unit " + c.unitState);
        // The registry, expected states and log are reset so one case's unit record or expectation
        // cannot leak into the next.
        app->deviceRegistry().Clear();
        app->deviceRegistry().ClearExpectedStates();
        ASSERT_TRUE(oplog::Clear().ok());
        backend.ClearFrames();
        markers = 0;
        log.Clear();
        setAc([&](config::AcSettings& s) {
            s.AutoAcDelay = c.delay;
            s.AutoAcMode = c.mode;
            s.AutoAcTemp = c.temp;
        });
        // setUnit always records temperature 24, which the skip case reads back below.
        if (!c.unitState.empty()) setUnit("climate.r101", c.unitState, c.unitMode);

        app->presence().handleIPOnlineAC(c.room, "10.0.0.1");
        // Tasks must end before flush, or a send made after the marker would be missed by sent().
        waitTasks();
        flush();
        EXPECT_EQ(log.CountMessage("IP上线，准备自动开空调"), c.planned ? 1u : 0u);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Contains(c.line)) << c.line;
        }
        EXPECT_EQ(sent(), c.sends);
        // Whether it sent or gave up, the task has removed itself from the room's slot.
        EXPECT_FALSE(app->roomTasks().hasRoomTask(c.room, "ac"));
        std::vector<LogRow> rows;
        // An operation-log row is written only when commands went out.
        if (!c.sends.empty()) rows.push_back({"空调", c.room, "IP上线", "自动开机"});
        EXPECT_EQ(oplogRows(), rows);

        // A switch-on records the target mode as both state and hvac_mode, held as expected for 30
        // seconds.
        auto expected = app->deviceRegistry().GetExpectedState("climate.r101");
        if (!c.sends.empty()) {
            ASSERT_TRUE(expected);
            EXPECT_EQ(expected->HvacMode, c.sends[0]["params"]["hvac_mode"]);
            EXPECT_EQ(expected->State, expected->HvacMode);
            EXPECT_EQ(expected->ExpireAt - expected->SetAt, 30s);
        } else {
            EXPECT_FALSE(expected);
        }
        // A skip leaves the unit's last-known state exactly as setUnit recorded it.
        if (c.line == "空调已经开启且模式匹配，跳过自动开机") {
            auto known = app->deviceRegistry().GetLastKnownState("climate.r101");
            ASSERT_TRUE(known);
            EXPECT_EQ(known->State, "cool");
            EXPECT_EQ(known->HvacMode, "cool");
            EXPECT_EQ(known->Temperature, 24);
        }
    }
}

// Delay "7" is planned as 420 seconds, and a zero temp is logged and sent as 25, both in the
// planning line and the sent line.
TEST_F(AutomationTest, PlannedSwitchOnLogsItsTarget) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "101");
    markOnline("10.0.0.1");
    setAc([](config::AcSettings& s) {
        s.AutoAcDelay = "7";
        s.AutoAcMode = "dry";
        s.AutoAcTemp = 0;
    });
    app->presence().handleIPOnlineAC("101", "10.0.0.1");
    waitTasks();
    auto data = log.Data("IP上线，准备自动开空调");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(
        data[0],
        (Json{{"ip", "10.0.0.1"}, {"roomNo", "101"}, {"delaySeconds", 420}, {"mode", "dry"}, {"temp", 25}}));
    EXPECT_EQ(log.Data("自动开空调命令已发送")[0],
              (Json{{"roomNo", "101"}, {"entityId", "climate.r101"}, {"mode", "dry"}, {"temp", 25}}));
}

// PC1 is never marked online, so room 101 counts as empty in every case. An idle time of 0 or -4
// is logged as 1. With the companion enabled, turn_off goes out three times, each logged with its
// 1-based index.
TEST_F(AutomationTest, IdleShutdown) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "101");
    struct Case {
        bool companion;
        int64_t idle;
        std::size_t turnOffs;
    } cases[] = {{false, 0, 1}, {true, -4, 3}, {false, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.companion ? "companion" : "single");
        ASSERT_TRUE(oplog::Clear().ok());
        backend.ClearFrames();
        markers = 0;
        log.Clear();
        setAc([&](config::AcSettings& s) {
            s.AutoShutdownEnabled = 1;
            s.IdleTimeBeforeShutdown = c.idle;
            s.IrRepeaterEnabled = c.companion ? 1 : 0;
        });
        // The planning line is written by the handler itself, before the task runs, so it is
        // checked before waitTasks.
        app->presence().handleIPOfflineAC("101", "10.0.0.1");
        EXPECT_EQ(log.Data("IP下线且房间无其他在线设备，准备自动关空调"),
                  (std::vector<Json>{{{"ip", "10.0.0.1"},
                                      {"roomNo", "101"},
                                      {"idleTimeBeforeShutdown", c.idle > 0 ? c.idle : 1},
                                      {"irRepeaterEnabled", c.companion}}}));
        waitTasks();
        flush();
        EXPECT_EQ(sent(),
                  std::vector<Json>(c.turnOffs, controlData("climate.r101", "turn_off", Json::object())));
        EXPECT_EQ(oplogRows(), (std::vector<LogRow>{{"空调", "101", "IP下线", "自动关机"}}));
        if (c.companion) {
            auto sends = log.Data("空调伴侣模式：关机指令已发送");
            ASSERT_EQ(sends.size(), 3u);
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(sends[i], (Json{{"roomNo", "101"},
                                          {"entityId", "climate.r101"},
                                          {"sendIndex", i + 1},
                                          {"total", 3}}));
            }
        } else {
            EXPECT_EQ(log.CountMessage("自动关空调命令已发送"), 1u);
        }
        // A switch-off is expected as off in both fields, for 15 seconds rather than the
        // switch-on's 30.
        auto expected = app->deviceRegistry().GetExpectedState("climate.r101");
        ASSERT_TRUE(expected);
        EXPECT_EQ(expected->State, "off");
        EXPECT_EQ(expected->HvacMode, "off");
        EXPECT_EQ(expected->ExpireAt - expected->SetAt, 15s);
        // Once the task has ended, its room no longer appears among the countdowns.
        EXPECT_TRUE(app->countdowns().GetRoomShutdownCountdowns().empty());
        EXPECT_FALSE(app->roomTasks().hasRoomTask("101", "ac"));
    }
}

// The idle time is 60 minutes at 30 ms each, so the task waits 1800 ms and is still registered
// when checked right after the handler.
TEST_F(AutomationTest, IdleShutdownNotPlannedOrGivenUp) {
    start();
    addComputer("PC1", "10.0.0.1", "101");
    addComputer("PC2", "10.0.0.2", "101");
    setAc([](config::AcSettings& s) {
        s.AutoShutdownEnabled = 1;
        s.IdleTimeBeforeShutdown = 60;  // long enough to be seen pending on a busy machine
    });
    // With the link down the task ends at its sending step without a word.
    app->presence().handleIPOfflineAC("101", "10.0.0.1");
    EXPECT_TRUE(app->roomTasks().hasRoomTask("101", "ac"));
    waitTasks();
    EXPECT_FALSE(log.Contains("自动关空调命令已发送"));
    EXPECT_FALSE(app->roomTasks().hasRoomTask("101", "ac"));

    // With PC2 online in the same room, the handler counts one other address and plans nothing.
    connect();
    markOnline("10.0.0.2");
    app->presence().handleIPOfflineAC("101", "10.0.0.1");
    EXPECT_EQ(log.Data("房间还有其他在线IP，不需要关空调"),
              (std::vector<Json>{{{"roomNo", "101"}, {"offlineIP", "10.0.0.1"}, {"roomOnlineCount", 1}}}));
    EXPECT_FALSE(app->roomTasks().hasRoomTask("101", "ac"));

    // With shutdown disabled no task is started, even for a room with no online address.
    setAc([](config::AcSettings& s) { s.AutoShutdownEnabled = 0; });
    app->presence().handleIPOfflineAC("102", "10.0.0.3");
    EXPECT_FALSE(app->roomTasks().hasRoomTask("102", "ac"));
    flush();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(oplogRows().empty());
}

// Each case ends with exactly one turn_off and no automatic-shutdown row in the operation log,
// because the sequence stops after its first send.
TEST_F(AutomationTest, CompanionSendsStopWhenTheRoomFillsUp) {
    auto timings = testing::shortTimings();
    // Long enough that the PC is back before the next send, even on a busy machine.
    timings.companionGap = 2s;
    struct Case {
        std::string delay;
        std::string line;
    } cases[] = {
        // The next send's re-check finds the room occupied.
        {"disabled", "房间有新IP上线，停止发送关机指令"},
        // The PC coming back plans a switch-on, which cancels the pause.
        {"30s", "空调伴侣模式任务被取消"},
    };
    start(timings);
    connect();
    addComputer("PC1", "10.0.0.1", "101");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        // markOnline leaves a record that stays online, so each case needs a fresh scanner for the
        // address to count as offline again.
        restart(timings);  // a fresh scanner: the address has no record yet
        ASSERT_TRUE(oplog::Clear().ok());
        log.Clear();
        setAc([&](config::AcSettings& s) {
            s.AutoShutdownEnabled = 1;
            s.IdleTimeBeforeShutdown = 1;
            s.IrRepeaterEnabled = 1;
            s.AutoAcDelay = c.delay;
        });
        pinger.SetAnswers("10.0.0.1", false);
        app->presence().handleIPOfflineAC("101", "10.0.0.1");
        // The PC returns only after the first of the three sends.
        ASSERT_EQ(log.WaitFor({"空调伴侣模式：关机指令已发送"}, 1), 1u);
        markOnline("10.0.0.1");
        // The general online handler is given only the address.
        app->presence().handleIPOnline("", "10.0.0.1");
        waitTasks();
        flush();
        std::size_t turnOffs = 0;
        // Only turn_off messages are counted: in the "30s" case the planned switch-on also sends
        // its mode and temperature after 30 ms.
        for (const auto& m : sent()) turnOffs += m["action"] == "turn_off";
        EXPECT_EQ(turnOffs, 1u);
        EXPECT_EQ(log.CountMessage("空调伴侣模式：关机指令已发送"), 1u);
        ASSERT_EQ(log.Data(c.line).size(), 1u);
        if (c.delay == "disabled") {
            // sentCount is the number of sends made before the re-check stopped the sequence.
            EXPECT_EQ(log.Data(c.line)[0], (Json{{"roomNo", "101"}, {"sentCount", 1}}));
        }
        auto rows = oplogRows();
        EXPECT_TRUE(
            std::none_of(rows.begin(), rows.end(), [](const LogRow& r) { return r.action == "自动关机"; }));
        EXPECT_TRUE(app->countdowns().GetRoomShutdownCountdowns().empty());
    }
}

TEST_F(AutomationTest, PcComingBackCancelsThePendingShutdown) {
    auto timings = testing::shortTimings();
    // One idle minute then lasts 30 s, so the countdown starts near 30 and at least 25 remain when
    // read.
    timings.minute = 30s;  // far beyond the test: only the cancellation can end the task
    start(timings);
    connect();
    addComputer("PC1", "10.0.0.1", "101");
    setAc([](config::AcSettings& s) {
        s.AutoShutdownEnabled = 1;
        s.IdleTimeBeforeShutdown = 1;
        s.AutoAcDelay = "0";
    });
    app->presence().handleIPOfflineAC("101", "10.0.0.1");
    auto countdowns = app->countdowns().GetRoomShutdownCountdowns();
    ASSERT_EQ(countdowns.size(), 1u);
    EXPECT_EQ(countdowns[0].RoomNo, "101");
    EXPECT_GE(countdowns[0].RemainingSeconds, 25);

    markOnline("10.0.0.1");
    app->presence().handleIPOnline("", "10.0.0.1");
    waitTasks();
    EXPECT_TRUE(app->countdowns().GetRoomShutdownCountdowns().empty());
    // The switch-on took the room's ac slot, cancelling the shutdown task and logging it as an ac
    // task.
    EXPECT_TRUE(log.Has({"取消房间旧任务", R"("taskType":"ac")"}));
    flush();
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["action"], "set_hvac_mode");
    EXPECT_EQ(messages[1]["action"], "set_temperature");
}

// With switch-on disabled, nothing replaces the shutdown task, so it stays listed until it wakes
// after 2 s, sees the address online and gives up without sending.
TEST_F(AutomationTest, PendingShutdownGivesUpInAnOccupiedRoom) {
    auto timings = testing::shortTimings();
    // Long enough that the PC is back before the task's time is up, even on a busy machine.
    timings.minute = 2s;
    start(timings);
    connect();
    addComputer("PC1", "10.0.0.1", "101");
    setAc([](config::AcSettings& s) {
        s.AutoShutdownEnabled = 1;
        s.IdleTimeBeforeShutdown = 1;
        s.AutoAcDelay = "disabled";
    });
    app->presence().handleIPOfflineAC("101", "10.0.0.1");
    markOnline("10.0.0.1");
    app->presence().handleIPOnline("", "10.0.0.1");
    EXPECT_EQ(app->countdowns().GetRoomShutdownCountdowns().size(), 1u);
    waitTasks();
    EXPECT_EQ(log.Data("空闲时间后房间有新IP在线，取消关空调"), (std::vector<Json>{{{"roomNo", "101"}}}));
    flush();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(app->countdowns().GetRoomShutdownCountdowns().empty());
}

// In the cafe, L3's switches are on, off and off. Position names pick switches, an already-on
// switch is skipped, and a pending light-off is cancelled only when a switch-on is planned: in the
// first two cases, not in the empty, unmatched or disabled ones.
TEST_F(AutomationTest, LightsOnByPosition) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "", "L3");
    struct Case {
        std::string settings;
        std::string room;
        std::vector<std::string> turnedOn;
        std::string line;
        bool cancelsLightOff;
    } cases[] = {
        {R"({"enabled":true,"auto_on_when_boot":true,"col3":{"autoOnSwitches":["left","middle"]}})",
         "L3",
         {"switch.l3b"},
         "灯光已开启，跳过自动开灯",
         true},
        {R"({"enabled":true,"auto_on_when_boot":true,"col3":{"autoOnSwitches":["left"]}})",
         "L3",
         {},
         "所有灯光已开启，无需发送开灯命令",
         true},
        {R"({"enabled":true,"auto_on_when_boot":true,"col3":{"autoOnSwitches":[]}})",
         "L3",
         {},
         "自动开灯开关配置为空，跳过自动开灯",
         false},
        {R"({"enabled":true,"auto_on_when_boot":true,"col3":{"autoOnSwitches":["first"]}})",
         "L3",
         {},
         "没有符合 autoOnSwitches 配置的灯光设备",
         false},
        {R"({"enabled":false,"auto_on_when_boot":true,"col3":{"autoOnSwitches":["middle"]}})",
         "L3",
         {},
         "",
         false},
        {R"({"enabled":true,"auto_on_when_boot":false,"col3":{"autoOnSwitches":["middle"]}})",
         "L3",
         {},
         "",
         false},
        // Seven switches take the six-switch column's list, matched against the three-switch layout:
        // switches past the third are never chosen by position.
        {R"({"enabled":true,"auto_on_when_boot":true,"col3":{"autoOnSwitches":["middle"]},
             "col6":{"autoOnSwitches":["left","right","sixth"]}})",
         "L7",
         {"switch.l7a", "switch.l7c"},
         "自动开灯命令已发送",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(oplog::Clear().ok());
        backend.ClearFrames();
        markers = 0;
        log.Clear();
        setLight(c.settings);
        // A hand-started light task plays the pending light-off, and its ctx shows whether the
        // handler cancelled it.
        auto pendingOff = app->roomTasks().startRoomTask(c.room, "light");
        app->presence().handleIPOnlineLight(c.room, "10.0.0.1");
        // Checked before waitTasks: the cancel happens inside the handler.
        EXPECT_EQ(pendingOff.ctx->Cancelled(), c.cancelsLightOff);
        waitTasks();
        // The hand-started task is removed if still present, so the next case starts with an empty
        // light slot.
        app->roomTasks().cancelRoomTask(c.room, "light");
        flush();
        std::vector<Json> expected;
        for (const auto& id : c.turnedOn) expected.push_back(lightData(id, "turn_on"));
        EXPECT_EQ(sent("light_control"), expected);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.Contains(c.line)) << c.line;
        }
        std::vector<LogRow> rows;
        if (!c.turnedOn.empty()) rows.push_back({"灯光", c.room, "IP上线", "自动开灯"});
        EXPECT_EQ(oplogRows(), rows);
    }
    // Only the L7 case reaches the sent line. L7's switches carry no state, so none is skipped and
    // two of the three listed names match.
    EXPECT_EQ(log.Data("自动开灯命令已发送"),
              (std::vector<Json>{{{"roomNo", "L7"},
                                  {"sentCount", 2},
                                  {"skippedCount", 0},
                                  {"autoOnSwitches", {"left", "right", "sixth"}}}}));
}

// With the link down, a planned switch-on still takes the room's light slot and cancels the
// pending off, then sends nothing.
TEST_F(AutomationTest, LightsOnWithTheLinkDownStillCancelsTheLightOff) {
    start();
    setLight(R"({"enabled":true,"auto_on_when_boot":true,"col3":{"autoOnSwitches":["middle"]}})");
    auto pendingOff = app->roomTasks().startRoomTask("L3", "light");
    app->presence().handleIPOnlineLight("L3", "10.0.0.1");
    EXPECT_TRUE(pendingOff.ctx->Cancelled());
    waitTasks();
    EXPECT_FALSE(log.Contains("自动开灯命令已发送"));
}

TEST_F(AutomationTest, LightsOffAfterTheDelay) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "", "L3");
    addComputer("PC2", "10.0.0.2", "", "L1");
    // PC2 is online in L1, so the L1 case finds another online address and plans nothing.
    markOnline("10.0.0.2");
    struct Case {
        std::string settings;
        std::string room;
        std::vector<std::string> turnedOff;
        std::string line;
    } cases[] = {
        // A switch that is already off gets the command too.
        {R"({"enabled":true,"off_delay_minutes":1,"col3":{"autoOffSwitches":["left","right"]}})",
         "L3",
         {"switch.l3a", "switch.l3c"},
         "自动关灯命令已发送"},
        {R"({"enabled":true,"off_delay_minutes":0,"col3":{"autoOffSwitches":["middle"]}})",
         "L3",
         {"switch.l3b"},
         "自动关灯命令已发送"},
        {R"({"enabled":false,"off_delay_minutes":0})", "L3", {}, "灯光设置未启用，跳过自动关灯"},
        {R"({"enabled":true,"off_delay_minutes":-1})", "L3", {}, "自动关灯未启用"},
        {R"({"enabled":true,"off_delay_minutes":0,"col3":{"autoOffSwitches":[]}})",
         "L3",
         {},
         "自动关灯开关配置为空，跳过自动关灯"},
        {R"({"enabled":true,"off_delay_minutes":0,"col3":{"autoOffSwitches":["fifth"]}})",
         "L3",
         {},
         "没有符合 autoOffSwitches 配置的灯光设备"},
        {R"({"enabled":true,"off_delay_minutes":0,"col1":{"autoOffSwitches":["single"]}})",
         "L1",
         {},
         "房间还有其他在线IP，不需要关灯"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_TRUE(oplog::Clear().ok());
        backend.ClearFrames();
        markers = 0;
        log.Clear();
        setLight(c.settings);
        app->presence().handleIPOfflineLight(c.room, "10.0.0.1");
        waitTasks();
        flush();
        std::vector<Json> expected;
        for (const auto& id : c.turnedOff) expected.push_back(lightData(id, "turn_off"));
        EXPECT_EQ(sent("light_control"), expected);
        EXPECT_TRUE(log.Contains(c.line)) << c.line;
        // The planning line appears only when commands go out, so the disabled, empty-list,
        // no-match and occupied-room cases are all decided before planning.
        EXPECT_EQ(log.CountMessage("IP下线且房间无其他在线设备，准备自动关灯"),
                  c.turnedOff.empty() ? 0u : 1u);
        std::vector<LogRow> rows;
        if (!c.turnedOff.empty()) rows.push_back({"灯光", c.room, "IP下线", "自动关灯"});
        EXPECT_EQ(oplogRows(), rows);
        EXPECT_FALSE(app->roomTasks().hasRoomTask(c.room, "light"));
    }
}

// The disabled check writes its line synchronously, without starting a task.
TEST_F(AutomationTest, LightsOffLogValues) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "", "L3");
    setLight(R"({"enabled":false,"off_delay_minutes":2})");
    app->presence().handleIPOfflineLight("L3", "10.0.0.1");
    EXPECT_EQ(log.Data("灯光设置未启用，跳过自动关灯"),
              (std::vector<Json>{{{"roomNo", "L3"}, {"settings", false}, {"enabled", false}}}));
    setLight(R"({"enabled":true,"off_delay_minutes":0,"col3":{"autoOffSwitches":["left"]}})");
    app->presence().handleIPOfflineLight("L3", "10.0.0.1");
    waitTasks();
    EXPECT_EQ(
        log.Data("IP下线且房间无其他在线设备，准备自动关灯"),
        (std::vector<Json>{
            {{"ip", "10.0.0.1"}, {"roomNo", "L3"}, {"delayMinutes", 0}, {"autoOffSwitches", {"left"}}}}));
    // entityCount is the number of switches matched by the listed positions, here one.
    EXPECT_EQ(log.Data("自动关灯命令已发送"),
              (std::vector<Json>{{{"roomNo", "L3"}, {"entityCount", 1}, {"autoOffSwitches", {"left"}}}}));
}

TEST_F(AutomationTest, SomeoneReturningCancelsTheLightsOff) {
    auto timings = testing::shortTimings();
    // One delay minute lasts 5 s, so the light-off task is still pending when PC1 returns. The
    // planned switch-on replaces it, and only l3b's turn_on goes out.
    timings.minute = 5s;
    start(timings);
    connect();
    addComputer("PC1", "10.0.0.1", "", "L3");
    setLight(R"({"enabled":true,"auto_on_when_boot":true,"off_delay_minutes":1,
                 "col3":{"autoOnSwitches":["middle"],"autoOffSwitches":["left","middle","right"]}})");
    app->presence().handleIPOfflineLight("L3", "10.0.0.1");
    ASSERT_TRUE(app->roomTasks().hasRoomTask("L3", "light"));
    markOnline("10.0.0.1");
    app->presence().handleIPOnline("", "10.0.0.1");
    waitTasks();
    flush();
    EXPECT_EQ(sent("light_control"), (std::vector<Json>{lightData("switch.l3b", "turn_on")}));
}

// With automatic switching on off, nothing replaces the light-off task when the PC returns. After
// 2 s the task re-checks the room, finds the address online and sends nothing.
TEST_F(AutomationTest, LightsOffTaskRechecksTheRoom) {
    auto timings = testing::shortTimings();
    // Long enough that the PC is back before the task's time is up, even on a busy machine.
    timings.minute = 2s;
    start(timings);
    connect();
    addComputer("PC1", "10.0.0.1", "", "L3");
    // Without automatic switching on, a returning PC leaves the light-off task pending.
    setLight(R"({"enabled":true,"auto_on_when_boot":false,"off_delay_minutes":1})");
    app->presence().handleIPOfflineLight("L3", "10.0.0.1");
    markOnline("10.0.0.1");
    app->presence().handleIPOnline("", "10.0.0.1");
    EXPECT_TRUE(app->roomTasks().hasRoomTask("L3", "light"));
    waitTasks();
    EXPECT_EQ(log.Data("延迟后房间有新IP在线，取消关灯"), (std::vector<Json>{{{"roomNo", "L3"}}}));
    flush();
    EXPECT_TRUE(sent("light_control").empty());
}

TEST_F(AutomationTest, PresenceCallbacksThroughTheScanner) {
    start();
    connect();
    setAc([](config::AcSettings& s) {
        s.AutoAcDelay = "0";
        s.AutoShutdownEnabled = 1;
        s.IdleTimeBeforeShutdown = 1;
    });
    setLight(R"({"enabled":true,"auto_on_when_boot":true,"off_delay_minutes":0,
                 "col3":{"autoOnSwitches":["middle"],"autoOffSwitches":["middle"]}})");
    addComputer("PC1", "10.0.0.1", "101", "L3");
    addComputer("PC9", "10.0.0.9", "");
    // PC9 has no bindings, so it produces events and broadcasts with empty rooms but no commands.
    pinger.SetAnswering({"10.0.0.1", "10.0.0.9"});
    // The scanner then polls every 20 ms, the interval start() gives it, and calls the presence
    // callbacks itself.
    app->presence().initIPScanner();
    EXPECT_TRUE(log.Contains("IP扫描器已启动"));
    EXPECT_TRUE(log.Contains("IP扫描器已初始化"));

    // Two online events, the switch-on's mode and temperature for 101, and one turn_on for L3's
    // middle switch.
    ASSERT_TRUE(WaitUntil([&] { return shell->Payloads("ip-scanner-status").size() == 2; }));
    ASSERT_TRUE(backend.WaitForType("control", 2));
    ASSERT_TRUE(backend.WaitForType("light_control", 1));
    auto events = shell->Payloads("ip-scanner-status");
    // The scan order of the two addresses is not fixed, so events are compared as a set and
    // broadcasts after sorting by address.
    std::set<Json> eventSet(events.begin(), events.end());
    EXPECT_EQ(eventSet, (std::set<Json>{{{"type", "online"},
                                         {"computerName", "PC1"},
                                         {"roomNo", "101"},
                                         {"acRoomNo", "101"},
                                         {"lightRoomNo", "L3"},
                                         {"ip", "10.0.0.1"}},
                                        {{"type", "online"},
                                         {"computerName", "PC9"},
                                         {"roomNo", ""},
                                         {"acRoomNo", ""},
                                         {"lightRoomNo", ""},
                                         {"ip", "10.0.0.9"}}}));
    auto b = broadcastsSoFar();
    std::sort(b.begin(), b.end(), [](const Broadcast& x, const Broadcast& y) { return x.ip < y.ip; });
    EXPECT_EQ(b, (std::vector<Broadcast>{{"online", "PC1", "10.0.0.1", "101", "L3"},
                                         {"online", "PC9", "10.0.0.9", "", ""}}));
    EXPECT_EQ(log.Data("设备上线").size(), 4u);  // the scanner's own line and ours, per address

    // Air conditioning first, then lights.
    auto lines = log.Lines();
    // Index of the first captured line containing the text, or the line count when none does.
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("IP上线，准备自动开空调"), at("IP上线，准备自动开灯"));
    EXPECT_EQ(log.CountMessage("IP上线，准备自动开空调"), 1u);

    // Both addresses stop answering. The next passes report them offline, and after one 30 ms idle
    // minute room 101's unit is turned off and L3's middle switch with it.
    pinger.SetAnswering({});
    ASSERT_TRUE(WaitUntil([&] { return shell->Payloads("ip-scanner-status").size() == 4; }));
    ASSERT_TRUE(backend.WaitForType("control", 3));
    ASSERT_TRUE(backend.WaitForType("light_control", 2));
    waitTasks();
    flush();
    EXPECT_EQ(sent().back(), controlData("climate.r101", "turn_off", Json::object()));
    EXPECT_EQ(sent("light_control"),
              (std::vector<Json>{lightData("switch.l3b", "turn_on"), lightData("switch.l3b", "turn_off")}));
    std::size_t offline = 0;
    for (const auto& e : shell->Payloads("ip-scanner-status")) offline += e["type"] == "offline";
    EXPECT_EQ(offline, 2u);
    // Two online and two offline broadcasts.
    EXPECT_EQ(broadcastsSoFar().size(), 4u);
    // Only PC1 is bound to an air-conditioning room, so one shutdown is planned.
    EXPECT_EQ(log.CountMessage("IP下线且房间无其他在线设备，准备自动关空调"), 1u);
}

TEST_F(AutomationTest, DuringShutdownTasksAreBornCancelled) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "101", "L3");
    markOnline("10.0.0.1");
    setAc([](config::AcSettings& s) {
        s.AutoAcDelay = "0";
        s.AutoShutdownEnabled = 1;
    });
    setLight(R"({"enabled":true,"auto_on_when_boot":true,"off_delay_minutes":0,
                 "col3":{"autoOnSwitches":["middle"]}})");
    // With the application's context already cancelled, every handler below creates its task
    // cancelled. No command, countdown, room task or operation-log row results.
    app->appContext()->Cancel();
    app->presence().handleIPOnlineAC("101", "10.0.0.1");
    app->presence().handleIPOfflineAC("102", "10.0.0.2");
    app->presence().handleIPOfflineLight("L1", "10.0.0.2");
    app->presence().handleIPOnlineLight("L3", "10.0.0.1");
    waitTasks();
    flush();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(sent("light_control").empty());
    EXPECT_TRUE(app->countdowns().GetRoomShutdownCountdowns().empty());
    for (const char* room : {"101", "102"}) EXPECT_FALSE(app->roomTasks().hasRoomTask(room, "ac"));
    EXPECT_FALSE(app->roomTasks().hasRoomTask("L1", "light"));
    EXPECT_FALSE(app->roomTasks().hasRoomTask("L3", "light"));
    EXPECT_TRUE(oplogRows().empty());
}

// The presence lights-on is a counted room task: a shutdown that begins while it is still pending
// waits for it (without hanging), and it sends nothing once the shutdown has begun.
TEST_F(AutomationTest, ShutdownWhileTheLightsOnIsPendingSendsNothing) {
    start();
    connect();
    addComputer("PC1", "10.0.0.1", "", "L3");
    setLight(R"({"enabled":true,"auto_on_when_boot":true,"col3":{"autoOnSwitches":["middle","right"]}})");
    // Every network thread held, so the task stays pending until the shutdown has begun.
    std::promise<void> release;
    // A shared future lets both posted handlers block on the same release.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 2; i++) {
        // Each handler occupies a network thread until released.
        boost::asio::post(app->net().Context(), [&holding, released] {
            holding++;
            released.wait();
        });
    }
    // Only after both threads are held is the lights-on task posted, so it cannot run yet.
    ASSERT_TRUE(WaitUntil([&] { return holding.load() == 2; }));
    app->presence().handleIPOnlineLight("L3", "10.0.0.1");
    EXPECT_EQ(app->pendingTasks().Count(), 1);
    EXPECT_TRUE(app->roomTasks().hasRoomTask("L3", "light"));

    // shutdown blocks until background tasks finish, so it runs on its own thread.
    auto shutdown = std::async(std::launch::async, [&] { app->shutdown(); });
    // The release waits for the cancel, so the task first runs with the shutdown already begun.
    ASSERT_TRUE(WaitUntil([&] { return app->appContext()->Cancelled(); }));
    release.set_value();
    // Returns only after the held task has ended, logging completion once.
    shutdown.get();
    EXPECT_EQ(log.CountMessage("所有后台任务已完成"), 1u);
    EXPECT_EQ(app->pendingTasks().Count(), 0);
    EXPECT_FALSE(app->roomTasks().hasRoomTask("L3", "light"));
    EXPECT_TRUE(backend.MessagesOfType("light_control").empty());
    EXPECT_FALSE(log.Contains("自动开灯命令已发送"));
    EXPECT_TRUE(oplogRows().empty());
}

TEST_F(AutomationTest, TurnOnLightRoom) {
    start();
    setLight(R"({"enabled":false})");
    app->presence().turnOnLightRoom("L3");
    // The link check comes first, before the room is looked up.
    EXPECT_TRUE(log.Contains("开灯失败：后端未连接"));
    connect();
    app->presence().turnOnLightRoom("L9");
    EXPECT_EQ(log.Data("开灯失败：未找到灯光房间设备"), (std::vector<Json>{{{"roomNo", "L9"}}}));
    // Every switch, whatever the settings and the last-known states say.
    app->presence().turnOnLightRoom("L3");
    flush();
    EXPECT_EQ(sent("light_control"),
              (std::vector<Json>{lightData("switch.l3a", "turn_on"), lightData("switch.l3b", "turn_on"),
                                 lightData("switch.l3c", "turn_on")}));
    // The row's operator is the binding operator, not the online one.
    EXPECT_EQ(oplogRows(), (std::vector<LogRow>{{"灯光", "L3", "绑定", "开灯"}}));
    EXPECT_EQ(log.Data("绑定开灯命令已发送"), (std::vector<Json>{{{"roomNo", "L3"}, {"entityCount", 3}}}));
}

TEST_F(AutomationTest, IdleShutdownCountdown) {
    util::ScopedManualClock clock;
    // Default timings keep the 30-minute wait real while the manual clock drives the countdown
    // reading.
    AutomationTimings timings;  // the real idle time: the task stays pending through the test
    start(timings);
    addComputer("PC1", "10.0.0.1", "101");
    setAc([](config::AcSettings& s) {
        s.AutoShutdownEnabled = 1;
        s.IdleTimeBeforeShutdown = 30;
    });
    EXPECT_TRUE(app->countdowns().GetRoomShutdownCountdowns().empty());
    app->presence().handleIPOfflineAC("101", "10.0.0.1");
    // 30 minutes of idle time give 1800 seconds remaining at the start.
    EXPECT_EQ(ToJson(app->countdowns().GetRoomShutdownCountdowns()),
              (Json::array({{{"roomNo", "101"}, {"remainingSeconds", 1800}}})));
    clock->Advance(10500ms);
    // 1800 − 10.5 = 1789.5, shown as 1789: the fraction is dropped.
    EXPECT_EQ(app->countdowns().GetRoomShutdownCountdowns().at(0).RemainingSeconds, 1789);
    // Past the deadline but before the task has ended: not listed.
    clock->Advance(30min);
    // The deadline has passed on the manual clock, so the room is no longer listed, though its
    // task is still registered and counted.
    EXPECT_TRUE(app->countdowns().GetRoomShutdownCountdowns().empty());
    EXPECT_TRUE(app->roomTasks().hasRoomTask("101", "ac"));
    EXPECT_EQ(app->pendingTasks().Count(), 1);
}

TEST_F(AutomationTest, AServerConfigurationReloadsTheApplicationsScanner) {
    start();
    connect();
    // PC9 is known by address but bound to no room, so the scanner maps no IP to room 102 yet.
    ASSERT_TRUE(storage::SaveKnownComputer({"PC9", "10.0.0.9", 0, false}).ok());
    scanner->Start();
    EXPECT_FALSE(scanner->HasRoomIPs("102"));
    // A config message from the server maps PC9 to room 102. The application reloads its scanner's
    // mappings in response, so room 102 then has an address.
    ASSERT_TRUE(
        backend.Push(util::Json{{"type", "config"}, {"data", {{"computerNameToRoom", {{"PC9", "102"}}}}}}));
    EXPECT_EQ(log.WaitFor({"同步服务器配置后刷新scanner映射"}, 1), 1u);
    EXPECT_TRUE(scanner->HasRoomIPs("102"));
}

}  // namespace
}  // namespace velquon::app
