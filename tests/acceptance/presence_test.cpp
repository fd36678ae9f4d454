#include <algorithm>

#include "acceptance/acceptance_fixture.h"
#include "peers/cafe_fixture.h"
#include "peers/terminal_sim.h"

namespace velquon::acceptance {
namespace {

// The operation-log rows (operator, action) of a room, oldest first.
std::vector<std::pair<std::string, std::string>> logRows(const std::filesystem::path& db,
                                                         const std::string& room) {
    testing::RawDb raw(db);
    auto ops = raw.Column("SELECT operator FROM operation_logs WHERE room_no = '" + room + "' ORDER BY id");
    auto actions = raw.Column("SELECT action FROM operation_logs WHERE room_no = '" + room + "' ORDER BY id");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < ops.size() && i < actions.size(); i++) out.emplace_back(ops[i], actions[i]);
    return out;
}

bool waitLogRow(const std::filesystem::path& db, const std::string& room,
                const std::pair<std::string, std::string>& row,
                std::chrono::milliseconds timeout = testing::kWaitBound) {
    return testing::WaitUntil(
        [&] {
            const auto rows = logRows(db, room);
            return std::find(rows.begin(), rows.end(), row) != rows.end();
        },
        timeout, 50ms);
}

// PC-001 (127.0.0.101) is bound to room 101 and light room L1 by the backend's configuration. A minute
// of the settings lasts 60 ms here: the idle time of 30 minutes is 1.8 s, the light-off delay 0.6 s.
TEST_F(AcceptanceTest, APcAnsweringPingsSwitchesItsRoomOnAndItsLeavingSwitchesItOffAfterTheIdleTime) {
    startHost({"--test-minute-ms", "60", "--test-scan-interval-ms", "200"});
    login();
    backendPush(stateUpdate(peers::ClimateEntity("climate.room_101", "101空调", "off", 24, "自动")));
    backendPush(stateUpdate(peers::SwitchEntity("switch.l1_main", "包间101 1-2号", "off")));
    ASSERT_TRUE(page->WaitEvent("state-update", testing::kWaitBound,
                                [](const Json& d) { return d["data"]["entity_id"] == "switch.l1_main"; }));

    setAddress("127.0.0.101", true);
    auto online = page->WaitEvent("ip-scanner-status", testing::kWaitBound,
                                  [](const Json& d) { return d["type"] == "online"; });
    ASSERT_TRUE(online);
    Json seen = *online;
    EXPECT_TRUE(seen["roomNo"].is_string());
    seen.erase("roomNo");
    EXPECT_EQ(seen, (Json{{"type", "online"},
                          {"computerName", "PC-001"},
                          {"acRoomNo", "101"},
                          {"lightRoomNo", "L1"},
                          {"ip", "127.0.0.101"}}));
    EXPECT_TRUE(waitBackend("light_control", [](const Json& d) {
        return d == Json{{"entity_id", "switch.l1_main"}, {"action", "turn_on"}};
    }));
    EXPECT_TRUE(waitBackend("control", [](const Json& d) {
        return d["entity_id"] == "climate.room_101" && d["action"] != "turn_off";
    }));
    EXPECT_TRUE(waitLogRow(dbFile(), "101", {"IP上线", "自动开机"}));
    EXPECT_TRUE(waitLogRow(dbFile(), "L1", {"IP上线", "自动开灯"}));

    // A terminal sees the PC among those found online.
    ASSERT_EQ(createDeskAccount()["success"], true);
    peers::TerminalSimulator desk;
    ASSERT_TRUE(desk.Connect(kSubWsPort).ok());
    ASSERT_TRUE(desk.Login("desk1", "secret1"));
    auto full = desk.WaitFor("full_state");
    ASSERT_TRUE(full);
    EXPECT_EQ(
        full->json["ipOnlineComputers"],
        (Json{{"PC-001",
               {{"ip", "127.0.0.101"}, {"online", true}, {"acRoomNo", "101"}, {"lightRoomNo", "L1"}}}}));

    // The unit and the light report running; then the PC stops answering.
    backendPush(stateUpdate(peers::ClimateEntity("climate.room_101", "101空调", "cool", 24, "自动")));
    backendPush(stateUpdate(peers::SwitchEntity("switch.l1_main", "包间101 1-2号", "on")));
    // Both reports are the host's before the PC leaves: what it switches off follows from them.
    for (const char* entity : {"climate.room_101", "switch.l1_main"}) {
        ASSERT_TRUE(page->WaitEvent("state-update", testing::kWaitBound, [&](const Json& d) {
            return d["data"]["entity_id"] == entity && d["data"]["state"] != "off";
        })) << entity;
    }
    setAddress("127.0.0.101", false);
    auto offline = page->WaitEvent("ip-scanner-status", testing::kWaitBound,
                                   [](const Json& d) { return d["type"] == "offline"; });
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)["ip"], "127.0.0.101");
    auto pushed = desk.WaitFor("ip_scanner_status");
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(waitBackend("light_control", [](const Json& d) {
        return d == Json{{"entity_id", "switch.l1_main"}, {"action", "turn_off"}};
    }));
    EXPECT_TRUE(waitLogRow(dbFile(), "L1", {"IP下线", "自动关灯"}));
    EXPECT_TRUE(waitLogRow(dbFile(), "101", {"IP下线", "自动关机"}));
    EXPECT_TRUE(waitBackend("control", [](const Json& d) {
        return d ==
               Json{{"entity_id", "climate.room_101"}, {"action", "turn_off"}, {"params", Json::object()}};
    }));
}

// A minute lasts 300 ms here: the idle time of 30 minutes is 9 s, the light-off delay 3 s. What the first
// login planned when PC-001 left ends with that login; the same work of the next login (PC-003 of room
// 102 and light room L2 leaving) comes due after the old one would have, and is the sign it is over.
TEST_F(AcceptanceTest, ALogoutEndsTheRoomTasksOfItsSession) {
    startHost({"--test-minute-ms", "300", "--test-scan-interval-ms", "200"});
    login();
    backendPush(stateUpdate(peers::ClimateEntity("climate.room_101", "101空调", "cool", 24, "自动")));
    backendPush(stateUpdate(peers::SwitchEntity("switch.l1_main", "包间101 1-2号", "on")));
    ASSERT_TRUE(page->WaitEvent("state-update", testing::kWaitBound,
                                [](const Json& d) { return d["data"]["entity_id"] == "switch.l1_main"; }));
    auto presence = [&](const std::string& ip, bool online) {
        setAddress(ip, online);
        ASSERT_TRUE(page->WaitEvent("ip-scanner-status", testing::kWaitBound, [&](const Json& d) {
            return d["ip"] == ip && d["type"] == (online ? "online" : "offline");
        })) << ip;
    };
    presence("127.0.0.101", true);
    presence("127.0.0.101", false);
    ASSERT_TRUE(waitHostLog(
        R"(IP下线且房间无其他在线设备，准备自动关空调 {"idleTimeBeforeShutdown":30,"ip":"127.0.0.101")"));
    ASSERT_TRUE(waitHostLog(R"(IP下线且房间无其他在线设备，准备自动关灯 {"autoOffSwitches")"));

    auto out = page->Call("BackendLogout");
    ASSERT_TRUE(out && (*out)["result"]["success"] == true);
    login();

    presence("127.0.0.103", true);
    presence("127.0.0.103", false);
    EXPECT_TRUE(waitLogRow(dbFile(), "L2", {"IP下线", "自动关灯"}));
    EXPECT_TRUE(waitLogRow(dbFile(), "102", {"IP下线", "自动关机"}));

    for (const auto& row : logRows(dbFile(), "L1")) EXPECT_NE(row.second, "自动关灯");
    for (const auto& row : logRows(dbFile(), "101")) EXPECT_NE(row.first, "IP下线");
    for (const auto& d : backendReceived("light_control")) EXPECT_NE(d["entity_id"], "switch.l1_main") << d;
    EXPECT_EQ(hostLog().find(R"(自动关空调命令已发送 {"entityId":"climate.room_101")"), std::string::npos);
    EXPECT_NE(hostLog().find(R"(已取消本次登录的房间任务 {"count":2})"), std::string::npos);
}

}  // namespace
}  // namespace velquon::acceptance
