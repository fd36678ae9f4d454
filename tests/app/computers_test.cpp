/*
 * Exercises the computers service through the ManagementTest fixture: listing known computers with
 * their "ac" and "light" bindings, binding and unbinding them, syncing bindings to the backend,
 * importing, and the clearing operations. Calls go either directly through app->computers() or by
 * name through Invoke, which answers JSON. Effects are checked in storage, in the IP-to-room maps
 * of the scanner, in the mapping actions a simulated PC receives, in sent backend messages and in
 * logs. storage::Close() is used to make the database fail, which turns results into empty lists
 * or the "local database not initialized" error.
 */
#include "app/computers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/countdowns.h"
#include "app/management_fixture.h"
#include "app/page_operations.h"
#include "config/user_data.h"

namespace velquon::app {
namespace {

using testing::ManagementTest;
using util::Json;

// Sorts a JSON array of computers by computerName, so comparisons don't depend on the order a call
// returns them in.
Json sortedByName(Json list) {
    std::sort(list.begin(), list.end(),
              [](const Json& a, const Json& b) { return a["computerName"] < b["computerName"]; });
    return list;
}

// Collects the names of all stored known computers, to compare what a clearing operation left
// behind.
std::set<std::string> knownNames() {
    std::set<std::string> out;
    for (const auto& k : config::GetKnownComputers()) out.insert(k.ComputerName);
    return out;
}

// Builds one expected element of a bound-computers list.
Json entry(const std::string& name, const std::string& ip, bool online) {
    return Json{{"computerName", name}, {"ip", ip}, {"online", online}};
}

// Each list entry carries only the binding of its own kind: PC3's light binding shows as an empty
// boundRoom. PC9 is bound but not known, so it appears only in the binding maps. The expected
// order runs from lastSeen 300 down to 100.
TEST_F(ManagementTest, KnownComputersCarryTheirBindingOfEachKind) {
    open();
    known("PC1", "10.0.0.1", 300);
    known("PC2", "", 200);
    known("PC3", "10.0.0.3", 100);
    bind("PC1", "ac", "101");
    bind("PC3", "light", "L3");
    bind("PC9", "ac", "102");

    EXPECT_EQ(
        app->computers().GetKnownComputers(),
        Json::array({{{"computerName", "PC1"}, {"ip", "10.0.0.1"}, {"lastSeen", 300}, {"boundRoom", "101"}},
                     {{"computerName", "PC2"}, {"ip", ""}, {"lastSeen", 200}, {"boundRoom", ""}},
                     {{"computerName", "PC3"}, {"ip", "10.0.0.3"}, {"lastSeen", 100}, {"boundRoom", ""}}}));
    Json light = app->computers().GetKnownComputersForLight();
    ASSERT_EQ(light.size(), 3u);
    EXPECT_EQ(light[0],
              (Json{{"computerName", "PC1"}, {"ip", "10.0.0.1"}, {"lastSeen", 300}, {"boundLightRoom", ""}}));
    EXPECT_EQ(light[2]["boundLightRoom"], "L3");
    EXPECT_EQ(Invoke(*app, "GetComputerNameBindings", Json::array()), (Json{{"PC1", "101"}, {"PC9", "102"}}));
    EXPECT_EQ(Invoke(*app, "GetLightComputerNameBindings", Json::array()), (Json{{"PC3", "L3"}}));

    // With the database closed, the lists answer an empty array and the binding maps an empty
    // object, not an error.
    storage::Close();
    for (const char* op : {"GetKnownComputers", "GetKnownComputersForLight"})
        EXPECT_EQ(Invoke(*app, op, Json::array()), Json::array()) << op;
    for (const char* op : {"GetComputerNameBindings", "GetLightComputerNameBindings"})
        EXPECT_EQ(Invoke(*app, op, Json::array()), Json::object()) << op;
}

// Every bind succeeds, is stored and sends the PC one "added" mapping action. A ping happens only
// when the computer has a known address. Only an answering address hands the computer to the
// online handling.
TEST_F(ManagementTest, BindingTellsThePcAndPingsAKnownAddress) {
    open();
    setAc([](config::AcSettings& s) { s.AutoAcDelay = "5"; });
    runScanner();
    known("PC1", "10.0.0.1");
    known("PC2", "10.0.0.2");
    known("PC3", "");
    pinger.SetAnswers("10.0.0.1", true);
    struct Case {
        std::string name, ip;
        bool answers;
    } cases[] = {
        {"PC1", "10.0.0.1", true},  // answering: the online handling runs
        {"PC2", "10.0.0.2", false},
        {"PC3", "", false},  // known without an address: nothing to ping
        {"PC9", "", false},  // not a known computer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& sim = pc(c.name);
        // Logs and ping counts are reset per case, so each case's counts start from zero.
        log.Clear();
        pinger.ResetCounts();

        EXPECT_EQ(Invoke(*app, "BindComputerToRoom", Json::array({c.name, "101"})),
                  (Json{{"success", true}}));

        EXPECT_EQ(stored("ac")[c.name], "101");
        settle(sim);
        EXPECT_EQ(mappingActions(sim), std::vector<std::string>{"added"});
        EXPECT_EQ(pinger.PingCount(), c.ip.empty() ? 0u : 1u);
        if (!c.ip.empty()) {
            EXPECT_EQ(scanner->GetAcRoomByIP(c.ip), "101");
        }
        std::vector<Json> online;
        if (c.answers) online.push_back(Json{{"computerName", c.name}, {"ip", c.ip}, {"roomNo", "101"}});
        EXPECT_EQ(log.Data("绑定计算机，触发上线处理"), online);
        EXPECT_EQ(log.CountMessage("IP上线，准备自动开空调"), c.answers ? 1u : 0u);
        EXPECT_EQ(log.CountMessage("计算机绑定成功"), 1u);
    }
}

// connect() is needed so that the light_control commands are sent. flush() then delivers the
// queued ones, one turn_on per switch of L3.
TEST_F(ManagementTest, BindingAnAnsweringComputerToALightRoomSwitchesAllItsLightsOn) {
    open();
    connect();
    runScanner();
    known("PC1", "10.0.0.1");
    pinger.SetAnswers("10.0.0.1", true);

    EXPECT_TRUE(app->computers().BindLightComputerToRoom("PC1", "L3").Success);

    flush();
    EXPECT_EQ(sent("light_control"),
              (std::vector<Json>{{{"entity_id", "switch.l3a"}, {"action", "turn_on"}},
                                 {{"entity_id", "switch.l3b"}, {"action", "turn_on"}},
                                 {{"entity_id", "switch.l3c"}, {"action", "turn_on"}}}));
    EXPECT_EQ(log.Data("灯光绑定计算机，检测到在线，直接开灯"),
              (std::vector<Json>{Json{{"computerName", "PC1"}, {"ip", "10.0.0.1"}, {"roomNo", "L3"}}}));
    EXPECT_EQ(log.CountMessage("灯光计算机绑定成功"), 1u);
    EXPECT_EQ(scanner->GetLightRoomByIP("10.0.0.1"), "L3");
}

// With the scanner not running, binding still succeeds but pings nothing and loads no IP map.
TEST_F(ManagementTest, BindingWithTheScannerStoppedAnEmptyRoomOrAFailingDatabase) {
    open();
    auto& sim = pc("PC1");
    known("PC1", "10.0.0.1");
    pinger.SetAnswers("10.0.0.1", true);

    EXPECT_TRUE(app->computers().BindComputerToRoom("PC1", "101").Success);
    EXPECT_TRUE(app->computers().BindLightComputerToRoom("PC1", "L1").Success);
    EXPECT_EQ(pinger.PingCount(), 0u);
    EXPECT_EQ(log.CountMessage("IP映射已加载"), 0u);
    // An empty room removes the binding of that kind.
    EXPECT_TRUE(app->computers().BindComputerToRoom("PC1", "").Success);
    EXPECT_TRUE(stored("ac").empty());
    EXPECT_EQ(stored("light"), (std::map<std::string, std::string>{{"PC1", "L1"}}));
    settle(sim);
    // All three bind calls, the removal included, send the PC an "added" action.
    EXPECT_EQ(mappingActions(sim), (std::vector<std::string>{"added", "added", "added"}));

    // After the database closes, both kinds of bind fail with the storage error and send no
    // further mapping action; the count stays at 3.
    storage::Close();
    const Json failed{{"success", false}, {"error", "local database not initialized"}};
    EXPECT_EQ(ToJson(app->computers().BindComputerToRoom("PC1", "102")), failed);
    EXPECT_EQ(ToJson(app->computers().BindLightComputerToRoom("PC1", "L3")), failed);
    EXPECT_EQ(log.Data("绑定失败"), (std::vector<Json>{Json{{"error", "local database not initialized"}}}));
    EXPECT_EQ(log.CountMessage("灯光绑定失败"), 1u);
    settle(sim);
    EXPECT_EQ(mappingActions(sim).size(), 3u);
}

// Unbinding hands the former room to the offline handling. A shutdown countdown starts only when
// no other online address remains in that room, and AutoShutdownEnabled is set so that it can.
TEST_F(ManagementTest, UnbindingTheLastOnlineComputerSchedulesTheFormerRoomsShutdown) {
    open();
    setAc([](config::AcSettings& s) { s.AutoShutdownEnabled = 1; });
    known("PC1", "10.0.0.1");
    known("PC2", "10.0.0.2");
    bind("PC1", "ac", "101");
    bind("PC2", "ac", "101");
    bind("PC2", "light", "L3");
    pinger.SetAnswering({"10.0.0.1", "10.0.0.2"});
    runScanner();
    markOnline("10.0.0.1");
    markOnline("10.0.0.2");
    auto& sim = pc("PC1");
    auto countdowns = [&] { return ToJson(app->countdowns().GetRoomShutdownCountdowns()); };

    EXPECT_TRUE(app->computers().UnbindComputer("PC1").Success);
    EXPECT_EQ(scanner->GetAcRoomByIP("10.0.0.1"), "");
    EXPECT_EQ(log.Data("解绑计算机，触发下线处理"),
              (std::vector<Json>{Json{{"computerName", "PC1"}, {"ip", "10.0.0.1"}, {"roomNo", "101"}}}));
    EXPECT_EQ(log.CountMessage("房间还有其他在线IP，不需要关空调"), 1u);
    EXPECT_EQ(countdowns(), Json::array());
    settle(sim);
    EXPECT_EQ(mappingActions(sim), std::vector<std::string>{"removed"});

    // PC2 was the last online computer of 101, so exactly one countdown, for room 101, is pending.
    EXPECT_TRUE(app->computers().UnbindComputer("PC2").Success);
    Json pending = countdowns();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["roomNo"], "101");
    // Its light part runs for the light room the address is still bound to.
    EXPECT_EQ(log.Data("灯光下线处理开始"), (std::vector<Json>{Json{{"roomNo", "L3"}, {"ip", "10.0.0.2"}}}));

    // Without a binding there is nothing to hand over to the offline handling.
    log.Clear();
    EXPECT_TRUE(app->computers().UnbindComputer("PC1").Success);
    EXPECT_TRUE(app->computers().UnbindComputer("PC7").Success);
    EXPECT_EQ(log.CountMessage("解绑计算机"), 2u);
    EXPECT_EQ(log.CountMessage("解绑计算机，触发下线处理"), 0u);
    EXPECT_TRUE(stored("ac").empty());
}

// Unbinding a light computer switches lights off only when its room has no other online address.
TEST_F(ManagementTest, UnbindingALightComputerSwitchesOffOnlyAnEmptyRoom) {
    open();
    known("PC1", "10.0.0.1");
    known("PC2", "10.0.0.2");
    bind("PC1", "light", "L3");
    bind("PC2", "light", "L3");
    pinger.SetAnswering({"10.0.0.1", "10.0.0.2"});
    runScanner();
    markOnline("10.0.0.1");
    markOnline("10.0.0.2");
    auto& sim = pc("PC2");

    EXPECT_TRUE(app->computers().UnbindLightComputer("PC1").Success);
    EXPECT_EQ(log.Data("解绑灯光计算机，房间还有其他在线IP，不关灯"),
              (std::vector<Json>{Json{{"computerName", "PC1"}, {"ip", "10.0.0.1"}, {"roomNo", "L3"}}}));
    EXPECT_EQ(log.CountMessage("灯光下线处理开始"), 0u);

    EXPECT_TRUE(app->computers().UnbindLightComputer("PC2").Success);
    EXPECT_EQ(log.Data("解绑灯光计算机，房间无其他在线IP，触发关灯"),
              (std::vector<Json>{Json{{"computerName", "PC2"}, {"ip", "10.0.0.2"}, {"roomNo", "L3"}}}));
    EXPECT_EQ(log.Data("灯光下线处理开始"), (std::vector<Json>{Json{{"roomNo", "L3"}, {"ip", "10.0.0.2"}}}));
    EXPECT_TRUE(stored("light").empty());
    settle(sim);
    EXPECT_EQ(mappingActions(sim), std::vector<std::string>{"removed"});

    // A repeated unbind still succeeds but triggers no second light-off; the log count stays at 1.
    EXPECT_TRUE(app->computers().UnbindLightComputer("PC2").Success);
    EXPECT_EQ(log.CountMessage("解绑灯光计算机，房间无其他在线IP，触发关灯"), 1u);
    storage::Close();
    EXPECT_FALSE(app->computers().UnbindLightComputer("PC2").Success);
    EXPECT_FALSE(app->computers().UnbindComputer("PC2").Success);
}

// A computer that is bound but not known (PC4) is listed with an empty address and offline. PC2 is
// known but offline because it never answered. An unknown room gives an empty array.
TEST_F(ManagementTest, BoundComputersOfARoomWithTheirPresence) {
    open();
    known("PC1", "10.0.0.1");
    known("PC2", "10.0.0.2");
    bind("PC1", "ac", "101");
    bind("PC2", "ac", "101");
    bind("PC4", "ac", "101");
    bind("PC5", "ac", "102");
    bind("PC1", "light", "L1");
    pinger.SetAnswers("10.0.0.1", true);
    runScanner();
    markOnline("10.0.0.1");

    EXPECT_EQ(sortedByName(app->computers().GetBoundComputers("101")),
              Json::array({entry("PC1", "10.0.0.1", true), entry("PC2", "10.0.0.2", false),
                           entry("PC4", "", false)}));
    EXPECT_EQ(Invoke(*app, "GetBoundLightComputers", Json::array({"L1"})),
              Json::array({entry("PC1", "10.0.0.1", true)}));
    EXPECT_EQ(app->computers().GetBoundComputers("999"), Json::array());
    storage::Close();
    EXPECT_EQ(app->computers().GetBoundComputers("101"), Json::array());
}

// Without a connection, both syncs fail and log their warning. Once connected, each sends one
// message holding every binding of its kind, with an empty ip for computers that are not known.
TEST_F(ManagementTest, SyncSendsEveryBindingOfItsKind) {
    open();
    known("PC1", "10.0.0.1");
    bind("PC1", "ac", "101");
    bind("PC9", "ac", "102");
    bind("PC1", "light", "L1");
    struct Kind {
        const char* op;
        const char* type;
        const char* warning;
        Json bindings;
    } kinds[] = {
        {"SyncComputerBindings", "update_computer_bindings", "同步计算机绑定失败: WebSocket未连接",
         Json::array({{{"computerName", "PC1"}, {"roomNo", "101"}, {"ip", "10.0.0.1"}},
                      {{"computerName", "PC9"}, {"roomNo", "102"}, {"ip", ""}}})},
        {"SyncLightComputerBindings", "update_light_computer_bindings",
         "同步灯光计算机绑定失败: WebSocket未连接",
         Json::array({{{"computerName", "PC1"}, {"roomNo", "L1"}, {"ip", "10.0.0.1"}}})},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(Invoke(*app, k.op, Json::array()), (Json{{"success", false}, {"error", "后端服务未连接"}}))
            << k.op;
        EXPECT_EQ(log.CountMessage(k.warning), 1u) << k.op;
    }
    connect();
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.op);
        EXPECT_EQ(Invoke(*app, k.op, Json::array()), (Json{{"success", true}}));
        flush();
        ASSERT_EQ(sent(k.type).size(), 1u);
        EXPECT_EQ(sortedByName(sent(k.type)[0]["bindings"]), k.bindings);
    }
    EXPECT_EQ(log.Data("同步计算机绑定到后端"), (std::vector<Json>{Json{{"count", 2}}}));
    EXPECT_EQ(log.Data("同步灯光计算机绑定到后端"), (std::vector<Json>{Json{{"count", 1}}}));

    // After everything is cleared, a sync still sends a message, with an empty bindings list.
    ASSERT_TRUE(app->computers().ClearAllComputers().Success);
    EXPECT_TRUE(app->computers().SyncComputerBindings().Success);
    flush();
    EXPECT_EQ(sent("update_computer_bindings").back(), (Json{{"bindings", Json::array()}}));
}

// Import saves entries with a name and counts them: 4 in and 3 stored, because the nameless one is
// skipped. It then refreshes the scanner maps.
TEST_F(ManagementTest, ImportCountsTheStoredEntries) {
    open();
    runScanner();
    known("PC3", "10.0.0.3");
    bind("PC1", "ac", "101");
    bind("PC3", "ac", "103");
    ASSERT_TRUE(scanner->ReloadMappings().ok());
    log.Clear();

    Json list = Json::array({{{"computerName", "PC1"}, {"ip", "10.0.0.1"}},
                             {{"computerName", ""}, {"ip", "10.0.0.9"}},
                             {{"computerName", "PC2"}},
                             {{"computerName", "PC3"}, {"ip", ""}}});
    EXPECT_EQ(Invoke(*app, "ImportComputers", Json::array({list})),
              (Json{{"success", true}, {"importedCount", 3}}));

    std::map<std::string, std::string> addresses;
    for (const auto& k : config::GetKnownComputers()) addresses[k.ComputerName] = k.IP;
    EXPECT_EQ(addresses, (std::map<std::string, std::string>{{"PC1", "10.0.0.1"}, {"PC2", ""}, {"PC3", ""}}));
    EXPECT_EQ(scanner->GetAcRoomByIP("10.0.0.1"), "101");
    EXPECT_EQ(scanner->GetAcRoomByIP("10.0.0.3"), "");
    EXPECT_EQ(log.Data("批量导入计算机"), (std::vector<Json>{Json{{"count", 4}}}));
    EXPECT_EQ(log.Data("计算机导入完成"), (std::vector<Json>{Json{{"importedCount", 3}}}));
    EXPECT_EQ(log.CountMessage("扫描器映射已刷新"), 1u);

    log.Clear();
    // An empty import answers zero and reloads no maps.
    EXPECT_EQ(ToJson(app->computers().ImportComputers({})),
              (util::OrderedJson{{"success", true}, {"importedCount", 0}}));
    EXPECT_EQ(log.CountMessage("IP映射已加载"), 0u);

    // With the database closed, the import still answers success with zero imported and refreshes
    // nothing.
    storage::Close();
    EXPECT_EQ(Json(ToJson(app->computers().ImportComputers({ImportComputersInput{"PC5", "10.0.0.5"}}))),
              (Json{{"success", true}, {"importedCount", 0}}));
    EXPECT_EQ(log.CountMessage("扫描器映射已刷新"), 0u);
}

// A: ac 101; B: light L1; C: ac 102 and light L3; D: unbound; E then F share an address; G, H: no
// address.
void plantComputers() {
    // ASSERT in a void helper only returns from the helper; the calling test goes on after a
    // failed plant.
    ASSERT_TRUE(storage::DeleteAllKnownComputers().ok());
    const std::pair<const char*, const char*> computers[] = {
        {"A", "10.0.0.1"}, {"B", "10.0.0.2"}, {"C", "10.0.0.3"}, {"D", "10.0.0.4"},
        {"E", "10.0.0.5"}, {"F", "10.0.0.5"}, {"G", ""},         {"H", ""}};
    for (const auto& [name, ip] : computers) ASSERT_TRUE(storage::SaveImportedComputer(name, ip, 1).ok());
    ASSERT_TRUE(storage::SaveComputerBinding("A", "ac", "101").ok());
    ASSERT_TRUE(storage::SaveComputerBinding("B", "light", "L1").ok());
    ASSERT_TRUE(storage::SaveComputerBinding("C", "ac", "102").ok());
    ASSERT_TRUE(storage::SaveComputerBinding("C", "light", "L3").ok());
}

// Each case plants the same eight computers, runs one operation, and checks the remaining names,
// both binding maps, the opening log and a success log whose count is 8 minus what is left. For
// example, ClearAllKnownComputers leaves A, B and C, so the count is 5.
TEST_F(ManagementTest, ClearingOperations) {
    open();
    runScanner();
    struct Case {
        const char* op;
        const char* opening;
        const char* success;
        std::set<std::string> left;
        std::map<std::string, std::string> acLeft, lightLeft;
    } cases[] = {
        {"ClearAllKnownComputers",
         "清空未绑定的计算机",
         "未绑定的计算机已清空",
         {"A", "B", "C"},
         {{"A", "101"}, {"C", "102"}},
         {{"B", "L1"}, {"C", "L3"}}},
        // B goes although bound to a light room; its light binding stays.
        {"ClearUnboundComputersForAC",
         "清空未绑定到空调房间的计算机",
         "未绑定空调的计算机已清空",
         {"A", "C"},
         {{"A", "101"}, {"C", "102"}},
         {{"B", "L1"}, {"C", "L3"}}},
        {"ClearUnboundComputersForLight",
         "清空未绑定到灯光房间的计算机",
         "未绑定灯光的计算机已清空",
         {"B", "C"},
         {{"A", "101"}, {"C", "102"}},
         {{"B", "L1"}, {"C", "L3"}}},
        {"ClearAllComputers", "清空所有计算机", "所有计算机已清空", {}, {}, {}},
        // The later of E and F stays; G and H share no address.
        {"CleanupDuplicateIPs",
         "清理重复 IP",
         "重复 IP 已清理",
         {"A", "B", "C", "D", "F", "G", "H"},
         {{"A", "101"}, {"C", "102"}},
         {{"B", "L1"}, {"C", "L3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        plantComputers();
        // Matches the eight computers planted by plantComputers.
        const std::size_t before = 8;
        log.Clear();

        EXPECT_EQ(Invoke(*app, c.op, Json::array()), (Json{{"success", true}}));

        EXPECT_EQ(knownNames(), c.left);
        EXPECT_EQ(stored("ac"), c.acLeft);
        EXPECT_EQ(stored("light"), c.lightLeft);
        EXPECT_EQ(log.CountMessage(c.opening), 1u);
        EXPECT_EQ(log.Data(c.success), (std::vector<Json>{Json{{"count", before - c.left.size()}}}));
        // Every case that deletes something reloads the IP maps exactly once.
        EXPECT_EQ(log.CountMessage("IP映射已加载"), 1u);
    }

    // Nothing deleted: only clearing everything reloads the maps.
    log.Clear();
    EXPECT_TRUE(app->computers().CleanupDuplicateIPs().Success);
    EXPECT_EQ(log.CountMessage("IP映射已加载"), 0u);
    ASSERT_TRUE(app->computers().ClearAllComputers().Success);
    EXPECT_TRUE(app->computers().ClearAllComputers().Success);
    EXPECT_TRUE(app->computers().ClearAllKnownComputers().Success);
    EXPECT_EQ(log.Data("所有计算机已清空").back(), (Json{{"count", 0}}));
    EXPECT_EQ(log.CountMessage("IP映射已加载"), 2u);
}

// Every clearing operation and RemoveKnownComputer answers the storage error when the database is
// closed. RemoveKnownComputer has no failure log to check.
TEST_F(ManagementTest, ClearingOperationsAnswerTheDatabaseError) {
    open();
    storage::Close();
    const std::pair<const char*, const char*> cases[] = {
        {"ClearAllKnownComputers", "清空未绑定计算机失败"}, {"ClearUnboundComputersForAC", "清空失败"},
        {"ClearUnboundComputersForLight", "清空失败"},      {"ClearAllComputers", "清空所有计算机失败"},
        {"CleanupDuplicateIPs", "清理重复 IP 失败"},        {"RemoveKnownComputer", ""}};
    for (const auto& [op, failure] : cases) {
        SCOPED_TRACE(op);
        log.Clear();
        EXPECT_EQ(Invoke(*app, op, Json::array({"A"})),
                  (Json{{"success", false}, {"error", "local database not initialized"}}));
        // An empty failure text marks the operation whose log is not checked.
        if (*failure) {
            EXPECT_EQ(log.Data(failure),
                      (std::vector<Json>{Json{{"error", "local database not initialized"}}}));
        }
    }
}

// Removing C deletes it together with both of its bindings and reloads the IP maps once, but sends
// C's PC no mapping action.
TEST_F(ManagementTest, RemovingAKnownComputerTakesItsBindingsAlong) {
    open();
    runScanner();
    plantComputers();
    auto& sim = pc("C");
    log.Clear();

    EXPECT_TRUE(app->computers().RemoveKnownComputer("C").Success);
    EXPECT_EQ(knownNames(), (std::set<std::string>{"A", "B", "D", "E", "F", "G", "H"}));
    EXPECT_EQ(stored("ac"), (std::map<std::string, std::string>{{"A", "101"}}));
    EXPECT_EQ(stored("light"), (std::map<std::string, std::string>{{"B", "L1"}}));
    EXPECT_EQ(log.Data("删除已知计算机"), (std::vector<Json>{Json{{"computerName", "C"}}}));
    EXPECT_EQ(log.CountMessage("IP映射已加载"), 1u);
    settle(sim);
    EXPECT_TRUE(mappingActions(sim).empty());
}

}  // namespace
}  // namespace velquon::app
