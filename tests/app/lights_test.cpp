/*
 * Exercises the app's light-room relays, device listing, IP scanner status and per-user secondary
 * central storage against a fake backend and a log recorder. LightsTest seeds two light rooms
 * through UpdateLightRooms, and messages() gathers every text frame the backend has received,
 * skipping marker frames. Most tests call startApp, seed rooms, then connect, because the relays
 * only send over a live link. The first test instead checks what they answer before any connect.
 * Assertions read the app's local state, the backend's frames and the structured log lines each
 * operation records.
 */
#include <functional>

#include "app/devices.h"
#include "app/light_setup.h"
#include "app/scanner_status.h"
#include "app/secondary_centrals.h"
#include "config/user_data.h"
#include "layout_fixture.h"

namespace velquon::app::testing {
namespace {

using Actions = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;

// The plain success reply most relays give; ToJson of a SaveResult is compared against it.
const Json kOk{{"success", true}};

class LightsTest : public LayoutAppTest {
protected:
    // L1 "One" with machines 1 and 2, L2 "Two" with machine 5.
    void setLightRooms() {
        // Room L1 carries a devices array while L2 has none, so both shapes of room go through
        // UpdateLightRooms.
        app->light().UpdateLightRooms(*util::ParseJson(R"([
            {"id":1,"roomNo":"L1","roomName":"One","machines":["1","2"],"devices":[{"entity_id":"switch.a","state":"off"}]},
            {"id":2,"roomNo":"L2","roomName":"Two","machines":["5"]}])"));
    }
    // Every message the backend received after the connect, whole.
    std::vector<Json> messages() {
        // Flushing first lets frames still in flight be counted; without it a test could compare
        // against a partial list.
        flush();
        std::vector<Json> out;
        for (const auto& f : backend.Frames()) {
            // Binary frames and marker frames are skipped, leaving only the JSON messages the
            // relays sent.
            if (f.kind != peers::FakeBackend::Frame::Kind::Text || f.Type() == "marker") continue;
            out.push_back(f.Json());
        }
        return out;
    }
};

// No connect is made here, so every relay in the table meets a down link and backend.Connections()
// stays at zero.
TEST_F(LightsTest, RelaysRefuseWhileTheLinkIsDown) {
    startApp();
    struct Case {
        const char* name;
        // Each call is wrapped in a lambda so it runs after setLightRooms, not while the array is
        // being built.
        std::function<SaveResult()> call;
    } cases[] = {
        {"SaveLightSettings",
         [&] {
             return app->lightSetup().SaveLightSettings(Json{{"enabled", 1}});
         }},
        {"GetLightSettings", [&] { return app->lightSetup().GetLightSettings(); }},
        {"GetLightRooms", [&] { return app->lightSetup().GetLightRooms(); }},
        {"UpdateLightRoomNo", [&] { return app->lightSetup().UpdateLightRoomNo("L1", "L9"); }},
        {"UpdateLightMachines", [&] { return app->lightSetup().UpdateLightMachines("L1", {"7"}); }},
        {"RequestDevices", [&] { return app->devices().RequestDevices(); }},
    };
    // Rooms are seeded before the calls so the machine list of L1 can be checked as untouched
    // afterwards.
    setLightRooms();
    // The case name is streamed into the failure message to identify which relay misbehaved.
    for (const auto& c : cases) EXPECT_EQ(ToJson(c.call()), kLinkDown) << c.name;
    // The refused UpdateLightMachines left L1 at its seeded machines 1 and 2.
    EXPECT_EQ(app->light().GetLightRoomMachines("L1"), (Strings{"1", "2"}));
    // SaveLightSettings still logs the settings it was asked to save before finding the link down,
    // but it never logs the sent line.
    EXPECT_EQ(logs.Data("保存灯光设置到服务器"), (std::vector<Json>{{{"enabled", 1}}}));
    EXPECT_EQ(logs.CountMessage("灯光设置已发送到服务器"), 0u);
    // RequestDevices logs both the request and a failure line naming the unconnected WebSocket.
    EXPECT_EQ(logs.CountMessage("主动请求设备列表"), 1u);
    EXPECT_EQ(logs.CountMessage("请求设备列表失败: WebSocket未连接"), 1u);
    EXPECT_EQ(backend.Connections(), 0);
}

// With the link up, each relay answers kOk and sends exactly one message, yet none of them updates
// the app's own light state.
TEST_F(LightsTest, RelaysQueueTheirMessagesAndChangeNothingLocally) {
    startApp();
    setLightRooms();
    connect();
    const Json settings = *util::ParseJson(
        R"({"enabled":1,"offDelayMinutes":5,"switchNames":{"col1":{"single":"灯"}},"col1":{"autoOnSwitches":[]}})");
    EXPECT_EQ(ToJson(app->lightSetup().SaveLightSettings(settings)), kOk);
    EXPECT_EQ(ToJson(app->lightSetup().GetLightSettings()), kOk);
    EXPECT_EQ(ToJson(app->lightSetup().GetLightRooms()), kOk);
    EXPECT_EQ(ToJson(app->lightSetup().UpdateLightRoomNo("L1", "L9")), kOk);
    EXPECT_EQ(ToJson(app->devices().RequestDevices()), kOk);
    // Messages arrive in call order. The settings pass through unchanged as data, while the rename
    // is sent with snake_case keys.
    EXPECT_EQ(messages(), (std::vector<Json>{{{"type", "update_light_settings"}, {"data", settings}},
                                             {{"type", "get_light_settings"}},
                                             {{"type", "get_light_rooms"}},
                                             {{"type", "update_light_room_no"},
                                              {"data", {{"old_room_no", "L1"}, {"new_room_no", "L9"}}}},
                                             {{"type", "get_devices"}}}));
    // The backend's pushes change these, not the relays.
    EXPECT_FALSE(app->light().IsLightSettingsReady());
    // L1 is still found and L9 is not, even though the rename was accepted and sent.
    EXPECT_TRUE(app->light().FindLightRoomByRoomNo("L1"));
    EXPECT_FALSE(app->light().FindLightRoomByRoomNo("L9"));
    EXPECT_EQ(logs.CountMessage("灯光设置已发送到服务器"), 1u);
    // The log entry uses camelCase keys, unlike the snake_case keys in the sent message.
    EXPECT_EQ(logs.Data("更新灯光房间号"), (std::vector<Json>{{{"oldRoomNo", "L1"}, {"newRoomNo", "L9"}}}));
    EXPECT_EQ(logs.CountMessage("灯光房间号更新指令已发送"), 1u);
}

// Four client PCs register with seats 1 to 4, so told() can report per PC which mapping actions it
// received.
TEST_F(LightsTest, UpdateLightMachinesTellsOnlyTheChangedMachines) {
    startApp();
    setLightRooms();
    pc("1");
    pc("2");
    pc("3");
    pc("4");
    connect();

    // By name: 1 leaves, 3 joins, 2 stays.
    EXPECT_EQ(ToJson(app->lightSetup().UpdateLightMachines("One", {"2", "3"})), kOk);
    EXPECT_EQ(app->light().GetLightRoomMachines("L1"), (Strings{"2", "3"}));
    // Machine 1 drops out, 3 joins L1, and machine 5 in L2 is untouched.
    EXPECT_EQ(*app->light().GetLightMachineToRoom(),
              (std::map<std::string, std::string>{{"2", "L1"}, {"3", "L1"}, {"5", "L2"}}));
    // PCs 1 and 3 each get one "added" action, the leaving machine as well as the joining one; PCs
    // 2 and 4 get nothing.
    EXPECT_EQ(told(), (Actions{{"added"}, {}, {"added"}, {}}));
    auto changed = logs.Data("灯光机器号变化，通知客户端重新注册");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["changedMachines"], Json::array({"1", "3"}));

    // By number, the same machines in another order: nobody is told.
    EXPECT_TRUE(app->lightSetup().UpdateLightMachines("L1", {"3", "2"}).Success);
    EXPECT_EQ(app->light().GetLightRoomMachines("L1"), (Strings{"3", "2"}));
    EXPECT_EQ(told(), (Actions{{}, {}, {}, {}}));

    // A room that is not there: sent, nothing changes here, every listed machine counts as changed.
    EXPECT_TRUE(app->lightSetup().UpdateLightMachines("Nowhere", {"4", "1"}).Success);
    EXPECT_EQ(app->light().GetLightMachineToRoom()->count("4"), 0u);
    EXPECT_EQ(told(), (Actions{{"added"}, {}, {}, {"added"}}));

    // All three updates reach the backend with room_name exactly as the caller wrote it, whether
    // name, number or unknown.
    EXPECT_EQ(sent("update_light_machines"),
              (std::vector<Json>{{{"room_name", "One"}, {"machines", {"2", "3"}}},
                                 {{"room_name", "L1"}, {"machines", {"3", "2"}}},
                                 {{"room_name", "Nowhere"}, {"machines", {"4", "1"}}}}));
    // The completion line is logged for all three updates, including the unknown room.
    EXPECT_EQ(logs.CountMessage("灯光机器号更新完成"), 3u);
    EXPECT_EQ(logs.Data("更新灯光房间机器号")[0], (Json{{"roomName", "One"}, {"machines", {"2", "3"}}}));
}

// With no rooms the list is an empty JSON array, not null. After seeding, rooms keep the order
// UpdateLightRooms received, each reduced to roomNo and roomName.
TEST_F(LightsTest, LightRoomsListInTheirOrder) {
    startApp();
    EXPECT_EQ(app->lightSetup().GetLightRoomsList(), Json::array());
    setLightRooms();
    EXPECT_EQ(app->lightSetup().GetLightRoomsList(),
              Json::array({Json{{"roomNo", "L1"}, {"roomName", "One"}},
                           Json{{"roomNo", "L2"}, {"roomName", "Two"}}}));
}

// Two devices are fed to the registry with filtering on, and GetDevices must fill every attribute
// key, even for a device that reported none.
TEST_F(LightsTest, DevicesCarryEveryAttributeKey) {
    startApp();
    EXPECT_EQ(app->devices().GetDevices(), Json::array());
    auto& registry = app->deviceRegistry();
    registry.UpdateFromDataWithFilter(*util::ParseJson(R"({"entity_id":"climate.a","name":"A","state":"cool",
        "attributes":{"temperature":24.5,"current_temperature":26,"hvac_mode":"cool","hvac_modes":["cool","heat"],
        "fan_mode":"低风","fan_modes":["低风","高风"]}})"),
                                      true);
    // switch.b has no name and no attributes, so every key must come back with its default.
    registry.UpdateFromDataWithFilter(Json{{"entity_id", "switch.b"}, {"state", "on"}}, true);

    std::map<std::string, Json> byId;
    // Devices are keyed by entityId so the test does not depend on the order GetDevices returns
    // them.
    for (const auto& d : app->devices().GetDevices()) byId[d["entityId"].get<std::string>()] = d;
    ASSERT_EQ(byId.size(), 2u);
    // fan_mode comes back as "low" while the fan_modes list keeps the reported strings; the other
    // attributes pass through as reported.
    EXPECT_EQ(byId["climate.a"], (Json{{"entityId", "climate.a"},
                                       {"name", "A"},
                                       {"state", "cool"},
                                       {"attributes",
                                        {{"temperature", 24.5},
                                         {"current_temperature", 26},
                                         {"hvac_mode", "cool"},
                                         {"hvac_modes", {"cool", "heat"}},
                                         {"fan_mode", "low"},
                                         {"fan_modes", {"低风", "高风"}}}}}));
    // Missing values default to an empty string, zero or a null list.
    EXPECT_EQ(byId["switch.b"], (Json{{"entityId", "switch.b"},
                                      {"name", ""},
                                      {"state", "on"},
                                      {"attributes",
                                       {{"temperature", 0},
                                        {"current_temperature", 0},
                                        {"hvac_mode", ""},
                                        {"hvac_modes", nullptr},
                                        {"fan_mode", ""},
                                        {"fan_modes", nullptr}}}}));
    // The integer 26 must dump as "26", so it cannot have been turned into a floating value.
    EXPECT_EQ(util::Dump(byId["climate.a"]["attributes"]["current_temperature"]), "26");
}

// Two computers are bound, one to room 101 and one to light room L1. Only the first answers a
// ping, so only it is listed online.
TEST_F(LightsTest, ScannerStatusListsOnlineAddressesWithAnEmptyMac) {
    startApp();
    bind("PC-A", "127.0.0.31", "101");
    bind("PC-B", "127.0.0.32", "", "L1");
    // The reload has to run before the scanner knows the L1 binding checked next.
    EXPECT_EQ(ToJson(app->scannerStatus().ReloadIPMappings()), kOk);
    EXPECT_TRUE(app->scanner()->HasLightRoomIPs("L1"));
    pinger.SetAnswers("127.0.0.31", true);
    ASSERT_TRUE(app->scanner()->CheckAndUpdateIP("127.0.0.31", "PC-A", "101"));
    ASSERT_FALSE(app->scanner()->CheckAndUpdateIP("127.0.0.32", "PC-B", "L1"));

    Json status = app->scannerStatus().GetIPScannerStatus();
    EXPECT_EQ(status["running"], true);
    ASSERT_EQ(status["onlineIPs"].size(), 1u);
    Json rec = status["onlineIPs"][0];
    // LastSeen must be a set time string, and it is erased before the comparison because its value
    // depends on the clock.
    ASSERT_TRUE(rec["LastSeen"].is_string());
    EXPECT_NE(rec["LastSeen"], scanner::kZeroTimeText);
    rec.erase("LastSeen");
    // Record keys are capitalized, and MAC is the empty string.
    EXPECT_EQ(rec, (Json{{"IP", "127.0.0.31"},
                         {"ComputerName", "PC-A"},
                         {"RoomNo", "101"},
                         {"Online", true},
                         {"MAC", ""}}));

    EXPECT_EQ(app->scannerStatus().GetSingleCentralModeStatus(),
              (Json{{"enabled", true}, {"running", true}}));
    // Switching the mode off and then on answers kOk each time and leaves the scanner running.
    for (bool flag : {false, true}) EXPECT_EQ(ToJson(app->scannerStatus().SetSingleCentralMode(flag)), kOk);
    EXPECT_EQ(app->scannerStatus().GetSingleCentralModeStatus()["running"], true);
    // Stopping the scanner directly turns running false in both status calls, while enabled stays
    // true.
    app->scanner()->Stop();
    EXPECT_EQ(app->scannerStatus().GetSingleCentralModeStatus(),
              (Json{{"enabled", true}, {"running", false}}));
    EXPECT_EQ(app->scannerStatus().GetIPScannerStatus()["running"], false);
}

// With storage closed, ReloadIPMappings returns success false with the database error text as a
// reply.
TEST_F(LightsTest, ReloadIPMappingsAnswersTheDatabaseError) {
    startApp();
    storage::Close();
    EXPECT_EQ(ToJson(app->scannerStatus().ReloadIPMappings()),
              (Json{{"success", false}, {"error", "local database not initialized"}}));
}

// Secondary centrals are stored for the current user. a comes before b in the list, although it
// was added second.
TEST_F(LightsTest, SecondaryCentralsStoredPerUser) {
    startApp();
    EXPECT_EQ(app->secondaryCentrals().GetSecondaryCentrals(), Json::array());
    const Json b{{"id", "s1"}, {"name", "B"}, {"enabled", true}, {"ip", "10.0.0.2"}, {"port", 7002}};
    // Port 7003.0 is a floating value; the store returns the integer 7003, so the expectation is
    // adjusted.
    const Json a{{"id", "s2"}, {"name", "A"}, {"enabled", false}, {"ip", "10.0.0.3"}, {"port", 7003.0}};
    EXPECT_EQ(ToJson(app->secondaryCentrals().AddSecondaryCentral(b)), kOk);
    EXPECT_EQ(ToJson(app->secondaryCentrals().AddSecondaryCentral(a)), kOk);
    Json expectedA = a;
    expectedA["port"] = 7003;
    EXPECT_EQ(app->secondaryCentrals().GetSecondaryCentrals(), Json::array({expectedA, b}));
    // The add log records only id, name and ip.
    EXPECT_EQ(logs.Data("添加副中控端")[0], (Json{{"id", "s1"}, {"name", "B"}, {"ip", "10.0.0.2"}}));

    Json renamed = b;
    renamed["name"] = "C";
    EXPECT_EQ(ToJson(app->secondaryCentrals().UpdateSecondaryCentral(renamed)), kOk);
    EXPECT_EQ(app->secondaryCentrals().GetSecondaryCentrals(), Json::array({expectedA, renamed}));
    EXPECT_EQ(ToJson(app->secondaryCentrals().DeleteSecondaryCentral("s2")), kOk);
    // Deleting an id that is not stored still answers kOk.
    EXPECT_EQ(ToJson(app->secondaryCentrals().DeleteSecondaryCentral("unknown")), kOk);
    EXPECT_EQ(app->secondaryCentrals().GetSecondaryCentrals(), Json::array({renamed}));

    // Saving replaces the whole list, so the renamed entry disappears.
    EXPECT_EQ(ToJson(app->secondaryCentrals().SaveSecondaryCentrals(Json::array({a}))), kOk);
    EXPECT_EQ(app->secondaryCentrals().GetSecondaryCentrals(), Json::array({expectedA}));
    EXPECT_EQ(logs.Data("保存副中控端配置")[0], (Json{{"count", 1}}));
    // A repeated id fails the replacement as a whole.
    auto r = app->secondaryCentrals().SaveSecondaryCentrals(Json::array({b, b}));
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_EQ(app->secondaryCentrals().GetSecondaryCentrals(), Json::array({expectedA}));
    EXPECT_EQ(logs.Data("保存副中控端配置失败"), (std::vector<Json>{{{"error", r.Error}}}));
    // Each success line must appear at least once across the test's operations.
    for (const char* line :
         {"副中控端添加成功", "副中控端更新成功", "副中控端删除成功", "副中控端配置保存成功"}) {
        EXPECT_GE(logs.CountMessage(line), 1u) << line;
    }
}

TEST_F(LightsTest, SecondaryCentralFailuresAnswerTheDatabaseError) {
    // With startApp(false), every call below fails with an error containing "no such table", which
    // it both returns and logs.
    startApp(false);
    // Unlike the first test, the results are computed while the array is built, so the four calls
    // run in the listed order before any check.
    struct Case {
        const char* failureLine;
        SaveResult result;
    } cases[] = {
        {"添加副中控端失败", app->secondaryCentrals().AddSecondaryCentral(Json{{"id", "s1"}})},
        {"更新副中控端失败", app->secondaryCentrals().UpdateSecondaryCentral(Json{{"id", "s1"}})},
        {"删除副中控端失败", app->secondaryCentrals().DeleteSecondaryCentral("s1")},
        {"保存副中控端配置失败", app->secondaryCentrals().SaveSecondaryCentrals(Json::array())},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result.Success) << c.failureLine;
        EXPECT_NE(c.result.Error.find("no such table"), std::string::npos) << c.result.Error;
        EXPECT_EQ(logs.Data(c.failureLine), (std::vector<Json>{{{"error", c.result.Error}}}))
            << c.failureLine;
    }
    // Reading the list in this state gives an empty array rather than an error.
    EXPECT_EQ(app->secondaryCentrals().GetSecondaryCentrals(), Json::array());
}

// Invoke passes a JSON array of positional arguments, as a page would, and an argument of the
// wrong type raises PageOperationError.
TEST_F(LightsTest, BoundOperationsReadThePageArguments) {
    startApp();
    setLightRooms();
    connect();
    // The second argument must be an array of machine strings; a plain "5" is refused further
    // down.
    EXPECT_EQ(Invoke(*app, "UpdateLightMachines", Json::array({"L2", Json::array({"5", "6"})})), kOk);
    EXPECT_EQ(app->light().GetLightRoomMachines("L2"), (Strings{"5", "6"}));
    EXPECT_EQ(Invoke(*app, "UpdateLightRoomNo", Json::array({"L2", "L3"})), kOk);
    EXPECT_EQ(Invoke(*app, "SaveSecondaryCentrals", Json::array({Json::array()})), kOk);
    // SaveSecondaryCentrals takes an array, so an object argument is refused.
    EXPECT_THROW(Invoke(*app, "SaveSecondaryCentrals", Json::array({Json::object()})), PageOperationError);
    EXPECT_THROW(Invoke(*app, "UpdateLightMachines", Json::array({"L2", "5"})), PageOperationError);
    // A call with no arguments works too; enabled is true after startApp.
    EXPECT_EQ(Invoke(*app, "GetSingleCentralModeStatus", Json::array())["enabled"], true);
}

}  // namespace
}  // namespace velquon::app::testing
