/*
 * Runs one terminal through a whole session against the host. The management page creates an
 * account and limits it to air-conditioning room 101 and light room L1. The terminal finds the
 * host by UDP discovery, connects to the WebSocket port named in the reply, logs in and receives a
 * full state trimmed to those rooms. It then sends one permitted and one refused room command
 * while the backend pushes reports for a permitted and a forbidden room, and the test checks what
 * reaches the backend and the terminal. Finally the terminal closes, which the page sees as a
 * disconnect.
 */
#include <set>

#include "acceptance/acceptance_fixture.h"
#include "peers/cafe_fixture.h"
#include "peers/terminal_sim.h"

namespace velquon::acceptance {
namespace {

// Collects the roomNo of each room object in order. A room without one yields an empty string, so
// a malformed entry shows up in the comparison instead of being skipped.
std::vector<std::string> roomNumbers(const Json& rooms) {
    std::vector<std::string> out;
    for (const auto& r : rooms) out.push_back(r.value("roomNo", ""));
    return out;
}

TEST_F(AcceptanceTest, ATerminalDiscoversLogsInCommandsARoomAndSeesOnlyWhatItMay) {
    startHost();
    login();
    const Json created = createDeskAccount();
    ASSERT_EQ(created["success"], true);
    const std::string id = created["account"]["id"];
    // The group lists are empty, so only the two rooms named here grant access; the full-state and
    // refusal checks below depend on that.
    auto permitted =
        page->Call("SetSubControlAccountPermissions", Json::array({{{"accountId", id},
                                                                    {"acRooms", {"101"}},
                                                                    {"lightRooms", {"L1"}},
                                                                    {"acGroups", Json::array()},
                                                                    {"lightGroups", Json::array()}}}));
    ASSERT_TRUE(permitted);
    ASSERT_EQ((*permitted)["result"]["success"], true) << *permitted;

    auto found = peers::DiscoverSubControl(kSubUdpPort, testing::kWaitBound);
    ASSERT_TRUE(found) << "no discovery reply on UDP " << kSubUdpPort;
    EXPECT_EQ(found->body.value("wsPort", 0), kSubWsPort);
    EXPECT_EQ(found->body.value("version", ""), "1.0");

    peers::TerminalSimulator desk;
    // Connects to the port the discovery reply announced rather than the known constant, so the
    // reply's wsPort is what gets exercised. A missing field gives 0 and the connection fails.
    ASSERT_TRUE(desk.Connect(static_cast<uint16_t>(found->body.value("wsPort", 0))).ok());
    auto auth = desk.Login("desk1", "secret1");
    ASSERT_TRUE(auth);
    EXPECT_EQ((*auth)["success"], true) << *auth;
    EXPECT_EQ((*auth)["accountId"], id);
    EXPECT_EQ((*auth)["displayName"], "前台");
    auto full = desk.WaitFor("full_state");
    ASSERT_TRUE(full);
    const Json& state = full->json;
    EXPECT_EQ(roomNumbers(state["rooms"]), std::vector<std::string>{"101"});
    EXPECT_EQ(roomNumbers(state["lightRooms"]), std::vector<std::string>{"L1"});
    EXPECT_EQ(state["wsConnected"], true);
    EXPECT_EQ(state["acSettings"]["clientMaxTemp"], 28) << state["acSettings"];
    auto connected = page->WaitEvent("subcontrol-client-connect", testing::kWaitBound);
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["ip"], "127.0.0.1");

    // A room it may command goes to the backend; another is refused before anything is sent.
    ASSERT_TRUE(desk.Send({{"cmd", "control_room"},
                           {"roomNo", "101"},
                           {"action", "power"},
                           {"value", "on"},
                           {"requestId", "r1"}}));
    auto result = desk.WaitFor("control_room_result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->json["success"], true) << result->json;
    // Power on for the permitted room reaches the backend as set_hvac_mode with cool and 24
    // degrees, not as a turn_on action.
    EXPECT_TRUE(waitBackend("control", [](const Json& d) {
        return d == Json{{"entity_id", "climate.room_101"},
                         {"action", "set_hvac_mode"},
                         {"params", {{"hvac_mode", "cool"}, {"temperature", 24}}}};
    }));
    ASSERT_TRUE(desk.Send({{"cmd", "control_room"},
                           {"roomNo", "102"},
                           {"action", "power"},
                           {"value", "on"},
                           {"requestId", "r2"}}));
    result = desk.WaitFor("control_room_result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->json["success"], false) << result->json;
    // A log entry for the power-on is pushed to the terminal, with the terminal and its account's
    // display name as operator.
    auto logEntry = desk.WaitFor("log_added");
    ASSERT_TRUE(logEntry);
    EXPECT_EQ(logEntry->json["log"]["operator"], "副中控(前台)") << logEntry->json;
    EXPECT_EQ(logEntry->json["log"]["action"], "开机");

    // A report of a room it may not see never reaches it; its own room's does.
    backendPush(Json{{"type", "state_update"},
                     {"data", peers::ClimateEntity("climate.room_102", "102空调", "cool", 26, "低风")}});
    backendPush(Json{{"type", "state_update"},
                     {"data", peers::ClimateEntity("climate.room_101", "101空调", "cool", 24, "自动")}});
    // The report for 102 is pushed before the one for 101. So when the first state_update the
    // terminal sees is room 101, and only one has arrived, the 102 report was filtered out rather
    // than still on its way.
    auto update = desk.WaitFor("state_update");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->json["data"]["entity_id"], "climate.room_101");
    EXPECT_EQ(desk.MessagesOfType("state_update").size(), 1u);
    for (const auto& m : desk.MessagesOfType("state_update")) {
        EXPECT_NE(m.json["data"]["entity_id"], "climate.room_102");
    }
    EXPECT_EQ(backendReceived("control").size(), 1u);  // the refused command sent nothing

    // A normal close with code 1000 ends the session, and the page reports the disconnect with the
    // terminal's address.
    ASSERT_TRUE(desk.SendClose(1000));
    auto gone = page->WaitEvent("subcontrol-client-disconnect", testing::kWaitBound);
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["ip"], "127.0.0.1");
}

}  // namespace
}  // namespace velquon::acceptance
