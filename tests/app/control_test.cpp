/*
 * Tests how the application turns room and light commands into backend messages and local records.
 * ControlRoom checks, in order, the room's device mapping, the backend link, the action name and
 * the AC heat-mode setting. It then sends a "control" message for the room's entity and records an
 * operation-log entry, an expected device state and the AC start time. ControlLight sends
 * "light_control" messages, cancels a room's running light task on turn_on, and logs only switches
 * that belong to a light room. Each test builds a fresh App whose fake backend answers no
 * requests, and must call connect() before commands that should go out.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/action_text.h"
#include "app/app.h"
#include "app/room_control.h"
#include "backend/client.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "full_link.h"
#include "oplog/oplog.h"
#include "peers/fake_backend.h"
#include "support/db_fixture.h"
#include "util/clock.h"

namespace velquon::app {
namespace {

using namespace std::chrono_literals;
using util::Json;

class ControlTest : public velquon::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        app = std::make_unique<App>();
        app->config().Init();
        config::Room r;
        r.RoomNo = "101";
        r.Devices = {{"climate.r101", "A"}};
        config::Room empty;
        empty.RoomNo = "999";
        // Room 101 maps to climate.r101, and room 999 has no devices, so it is the room used for
        // the "not mapped" refusal.
        app->config().UpdateRooms({r, empty});
        // The fixture's own rooms stand; the backend's pushes are not wanted here.
        backend.SetAnswerRequests(false);
        backend.Start();
    }
    // The app is reset before the backend stops and the operation log shuts down, so it is gone
    // before the things it used are torn down.
    void TearDown() override {
        app.reset();
        backend.Stop();
        oplog::Shutdown();
        DbTest::TearDown();
    }
    // Clearing the frames after authentication makes later counts in controls() start at zero, so
    // the n-th control of a test is the n-th message seen.
    void connect() {
        ASSERT_TRUE(app->link().Connect(backend.WsUrl(), "tok"));
        ASSERT_TRUE(backend.WaitForType("auth"));
        backend.ClearFrames();
    }
    // The data of every control message the backend received, in order.
    std::vector<Json> controls(std::size_t n, const std::string& type = "control") {
        // This waits until at least n messages of the type have arrived, then returns all of them,
        // not only the first n.
        EXPECT_TRUE(backend.WaitForType(type, n)) << type;
        std::vector<Json> out;
        for (const auto& f : backend.MessagesOfType(type)) out.push_back(f.Json()["data"]);
        return out;
    }
    std::vector<oplog::LogEntry> logs() { return oplog::GetAll(100); }

    peers::FakeBackend backend;
    std::unique_ptr<App> app;
};

// Every command targets room 101, and the last field stays empty. The type is the third field,
// which ActionTableToMessages shows standing in for the action when the action is empty.
ControlParams cmd(std::string action, Json value, std::string type = "") {
    return ControlParams{"101", std::move(action), std::move(type), std::move(value), ""};
}

// Room 999 is refused while the link is still down, which proves the mapping check runs before the
// link check.
TEST_F(ControlTest, RefusalsInOrder) {
    // The mapping is looked up before the link.
    EXPECT_EQ(ToJson(app->roomControl().ControlRoom(ControlParams{"999", "power", "", "on", ""})),
              (Json{{"code", -1}, {"msg", "room not mapped to device"}}));
    EXPECT_EQ(app->roomControl().ControlRoom(cmd("power", "on")).Msg, "backend disconnected");
    connect();
    // An empty action is refused with the empty name after the colon, and the name match is
    // case-sensitive, since "Power" is unknown.
    auto r = app->roomControl().ControlRoom(cmd("", nullptr));
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Msg, "unknown action: ");
    EXPECT_EQ(app->roomControl().ControlRoom(cmd("Power", "on")).Msg, "unknown action: Power");

    config::AcSettings s;
    s.HeatModeDisabled = 1;
    s.AutoAcMode = "heat";
    app->config().UpdateAcSettings(s);
    // With heat disabled, only the explicit heat mode is refused, with code -3.
    EXPECT_EQ(ToJson(app->roomControl().ControlRoom(cmd("mode", "heat"))),
              (Json{{"code", -3}, {"msg", "不支持制热模式"}}));
    // Other modes, and a power-on whose automatic mode is heat, still go out.
    EXPECT_EQ(app->roomControl().ControlRoom(cmd("set_hvac_mode", "dry")).Code, 0);
    EXPECT_EQ(app->roomControl().ControlRoom(cmd("power", "on")).Code, 0);
    // Only two messages arrive because the refused heat command sent nothing. The power-on, the
    // second message, carries the automatic mode heat with temperature 25.
    auto sent = controls(2);
    EXPECT_EQ(sent[1]["params"], (Json{{"hvac_mode", "heat"}, {"temperature", 25}}));
    // Refusals write no log entry, so only the two commands that were sent are logged.
    EXPECT_EQ(logs().size(), 2u);
}

TEST_F(ControlTest, ActionTableToMessages) {
    connect();
    config::AcSettings s;
    s.AutoAcMode = "";
    // Neither setting passes through. The power-on cases below still send cool with temperature
    // 25.
    s.AutoAcTemp = -3;
    app->config().UpdateAcSettings(s);
    struct Case {
        ControlParams params;
        Json data;
        std::string logText;
    } cases[] = {
        {cmd("power", "on"),
         {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "cool"}, {"temperature", 25}}}},
         "开机"},
        {cmd("", "on", "power"),
         {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "cool"}, {"temperature", 25}}}},
         "开机"},
        {cmd("power", "ON"), {{"action", "turn_off"}, {"params", Json::object()}}, "关机"},
        {cmd("power", true), {{"action", "turn_off"}, {"params", Json::object()}}, "关机"},
        {cmd("power", 1), {{"action", "turn_off"}, {"params", Json::object()}}, "关机"},
        {cmd("mode", "fan_only"),
         {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "fan_only"}}}},
         "送风"},
        {cmd("set_hvac_mode", 3), {{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", 3}}}}, "模式3"},
        {cmd("temp", 26.9),
         {{"action", "set_temperature"}, {"params", {{"temperature", 26}}}},
         "设温度26.9℃"},
        {cmd("setTemp", "26"), {{"action", "set_temperature"}, {"params", Json::object()}}, "设温度26℃"},
        {cmd("set_temperature", 1e300),
         {{"action", "set_temperature"}, {"params", {{"temperature", INT64_MAX}}}},
         "设温度1e+300℃"},
        {cmd("fan", "低风"), {{"action", "set_fan_mode"}, {"params", {{"fan_mode", "低风"}}}}, "风速低速"},
        {cmd("set_fan_mode", "turbo"),
         {{"action", "set_fan_mode"}, {"params", {{"fan_mode", "turbo"}}}},
         "风速turbo"},
    };
    // n counts the messages sent so far, so controls(n) waits for this case's message, and
    // sent.back() is that message.
    std::size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(ToJson(app->roomControl().ControlRoom(c.params)),
                  (Json{{"code", 0}, {"msg", "command sent"}}));
        n++;
        auto sent = controls(n);
        Json expected = c.data;
        // The entity comes from room 101's device mapping, not from the command.
        expected["entity_id"] = "climate.r101";
        EXPECT_EQ(sent.back(), expected) << c.logText;
        auto entries = logs();
        ASSERT_FALSE(entries.empty());
        // The log is read newest first, as the ordering in ControlLight confirms, so front() is
        // this case's entry.
        EXPECT_EQ(entries.front().Action, c.logText);
        EXPECT_EQ(entries.front().Operator, "中控端");
        EXPECT_EQ(entries.front().DeviceType, "空调");
    }
}

TEST_F(ControlTest, ExpectedStatesAndStartTimes) {
    connect();
    app->deviceRegistry().UpdateFromData(
        app->config(),
        *util::ParseJson(
            R"({"entity_id":"climate.r101","state":"cool","attributes":{"temperature":24,"fan_mode":"高"}})"));
    // The mode and fan of the expected state come from the last reported state, with the fan "高"
    // normalised to "high". The temperature is the commanded 26.7 truncated to 26, and the last
    // known state takes it too. A temperature command sets no start time.
    ASSERT_EQ(app->roomControl().ControlRoom(cmd("temp", 26.7)).Code, 0);
    auto e = app->deviceRegistry().GetExpectedState("climate.r101");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Temperature, 26);
    EXPECT_EQ(e->HvacMode, "cool");
    EXPECT_EQ(e->FanMode, "high");
    EXPECT_EQ(app->deviceRegistry().GetLastKnownState("climate.r101")->Temperature, 26);
    EXPECT_FALSE(app->acStartTimes().getAcStartTime("101"));

    util::ScopedManualClock clock;
    ASSERT_EQ(app->roomControl().ControlRoom(cmd("power", "on")).Code, 0);
    auto first = app->acStartTimes().getAcStartTime("101");
    ASSERT_TRUE(first);
    clock->Advance(5min);
    // A second power-on moves the start time to its own moment rather than keeping the first one,
    // so the difference equals the 5 minutes the manual clock advanced.
    ASSERT_EQ(app->roomControl().ControlRoom(cmd("power", "on")).Code, 0);
    EXPECT_EQ(*app->acStartTimes().getAcStartTime("101") - *first, 5min);

    // Power-off clears the start time and expects a fully off state that expires 10 seconds after
    // it was set.
    ASSERT_EQ(app->roomControl().ControlRoom(cmd("power", "off")).Code, 0);
    EXPECT_FALSE(app->acStartTimes().getAcStartTime("101"));
    e = app->deviceRegistry().GetExpectedState("climate.r101");
    EXPECT_EQ(e->State, "off");
    EXPECT_EQ(e->HvacMode, "off");
    EXPECT_EQ(e->Temperature, 0);
    EXPECT_EQ(e->FanMode, "");
    EXPECT_EQ(e->ExpireAt - e->SetAt, 10s);
}

TEST_F(ControlTest, UnknownEntityFanCommandRecordsOnlyTheFan) {
    connect();
    // With no state report for the entity, only the fan is recorded ("低" becomes "low"), and the
    // mode and state stay empty.
    ASSERT_EQ(app->roomControl().ControlRoom(cmd("fan", "低")).Code, 0);
    auto e = app->deviceRegistry().GetExpectedState("climate.r101");
    EXPECT_EQ(e->FanMode, "low");
    EXPECT_EQ(e->HvacMode, "");
    EXPECT_EQ(e->State, "");
}

TEST_F(ControlTest, ARefusedSendRecordsNothing) {
    app->light().UpdateLightRooms(*util::ParseJson(
        R"([{"id":1,"roomNo":"L1","roomName":"L1","devices":[{"entity_id":"switch.a","device_name":"A","state":"off"}]}])"));
    app->deviceRegistry().SetLastKnownState("climate.r101", {24, "cool", "auto", "cool"});
    connect();
    // Once the link's queue stays full, a send is refused, and ControlRoom reports that refusal as
    // "backend disconnected".
    ASSERT_TRUE(testing::FillTheLinkQueue(backend, app->link()));
    auto r = app->roomControl().ControlRoom(cmd("power", "on"));
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Msg, "backend disconnected");
    EXPECT_FALSE(app->acStartTimes().getAcStartTime("101"));
    EXPECT_TRUE(logs().empty());
    // A refused command leaves no start time, log entry or expected state.
    EXPECT_FALSE(app->deviceRegistry().GetExpectedState("climate.r101"));
    // The state the unit is kept in is the one before the command.
    EXPECT_EQ(app->deviceRegistry().GetLastKnownState("climate.r101")->Temperature, 24);

    // A refused light command leaves no pending command and does not cancel the room's running
    // light task.
    auto lightOff = app->roomTasks().startRoomTask("L1", "light");
    EXPECT_FALSE(app->roomControl().ControlLight("switch.a", "turn_on").Success);
    EXPECT_EQ(app->light().PendingLightCommands("switch.a"), 0u);
    EXPECT_FALSE(lightOff.ctx->Cancelled());
    EXPECT_TRUE(logs().empty());
}

TEST_F(ControlTest, ControlLight) {
    ASSERT_TRUE(app->light().UpdateLightSettings(*util::ParseJson(R"({"enabled":true})")));
    app->light().UpdateLightRooms(*util::ParseJson(
        R"([{"id":1,"roomNo":"L1","roomName":"L1","devices":[{"entity_id":"switch.a","device_name":"A","state":"off"}]}])"));
    // With the link down, light control answers with success false and the "not connected" error,
    // not a code.
    EXPECT_EQ(ToJson(app->roomControl().ControlLight("switch.a", "turn_on")),
              (Json{{"success", false}, {"error", "后端服务未连接"}}));
    connect();

    auto task = app->roomTasks().startRoomTask("L1", "light");
    // A turn_on cancels the running light task of the switch's room and removes it.
    EXPECT_EQ(ToJson(app->roomControl().ControlLight("switch.a", "turn_on")), (Json{{"success", true}}));
    EXPECT_TRUE(task.ctx->Cancelled());
    EXPECT_FALSE(app->roomTasks().hasRoomTask("L1", "light"));

    auto task2 = app->roomTasks().startRoomTask("L1", "light");
    EXPECT_TRUE(app->roomControl().ControlLight("switch.a", "toggle").Success);
    // A toggle leaves the room's light task running.
    EXPECT_FALSE(task2.ctx->Cancelled());
    auto sent = controls(2, "light_control");
    EXPECT_EQ(sent[1], (Json{{"entity_id", "switch.a"}, {"action", "toggle"}}));
    // "on" and then "off" are expected: each report answers one of them, and then nothing waits.
    EXPECT_FALSE(app->light().CheckLightExternalControl("switch.a", "on").External);
    EXPECT_FALSE(app->light().CheckLightExternalControl("switch.a", "off").External);
    EXPECT_TRUE(app->light().CheckLightExternalControl("switch.a", "on").External);

    // The newest entry comes first. The toggle, which follows the turn_on, is logged as the light
    // turning off.
    auto entries = logs();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].DeviceType, "灯光");
    EXPECT_EQ(entries[0].RoomNo, "L1");
    EXPECT_NE(entries[0].Action.find("灯关闭"), std::string::npos);
    EXPECT_NE(entries[1].Action.find("灯开启"), std::string::npos);

    // A switch outside every light room is sent but not logged.
    EXPECT_TRUE(app->roomControl().ControlLight("switch.zz", "turn_off").Success);
    EXPECT_EQ(logs().size(), 2u);
}

TEST_F(ControlTest, RoomTaskIdentity) {
    // Starting a second task of the same room and kind cancels the first one.
    auto a = app->roomTasks().startRoomTask("5", "ac");
    auto b = app->roomTasks().startRoomTask("5", "ac");
    EXPECT_TRUE(a.ctx->Cancelled());
    EXPECT_FALSE(b.ctx->Cancelled());
    // A cleanup that carries the stale task's id leaves the current task registered.
    app->roomTasks().cleanupRoomTask("5", "ac", a.id);
    EXPECT_TRUE(app->roomTasks().hasRoomTask("5", "ac"));
    app->roomTasks().cancelRoomTask("5", "ac");
    EXPECT_TRUE(b.ctx->Cancelled());
    EXPECT_FALSE(app->roomTasks().hasRoomTask("5", "ac"));
    // Cancelling or cleaning up a task that is no longer registered is accepted without effect on
    // the tests that follow.
    app->roomTasks().cancelRoomTask("5", "ac");
    app->roomTasks().cleanupRoomTask("5", "ac", b.id);
    // Other kinds and rooms are separate.
    auto c = app->roomTasks().startRoomTask("5", "light");
    auto d = app->roomTasks().startRoomTask("6", "light");
    EXPECT_FALSE(c.ctx->Cancelled());
    EXPECT_FALSE(d.ctx->Cancelled());
    // After the application context is cancelled, new tasks are born cancelled.
    app->appContext()->Cancel();
    EXPECT_TRUE(c.ctx->Cancelled());
    EXPECT_TRUE(app->roomTasks().startRoomTask("7", "ac").ctx->Cancelled());
}

TEST(ActionText, Table) {
    struct Case {
        const char* action;
        Json value;
        const char* text;
    } cases[] = {
        {"set_hvac_mode", "cool", "制冷"},
        {"set_hvac_mode", "heat", "制热"},
        {"set_hvac_mode", "dry", "除湿"},
        {"set_hvac_mode", "auto", "自动"},
        {"set_hvac_mode", "heat_cool", "模式heat_cool"},
        {"set_hvac_mode", true, "模式true"},
        {"set_temperature", 26, "设温度26℃"},
        {"set_temperature", 26.5, "设温度26.5℃"},
        {"set_fan_mode", "middle", "风速中速"},
        {"set_fan_mode", "高风", "风速高速"},
        {"set_fan_mode", "自动", "风速自动"},
        {"turn_off", nullptr, "turn_off"},
    };
    // Known modes and fan words map to fixed texts, and other values are appended after "模式" or
    // "风速". Temperatures keep their decimals and gain "℃", and an unknown action comes back as its
    // own name.
    for (const auto& c : cases) EXPECT_EQ(getActionText(c.action, c.value), c.text) << c.action;
}

}  // namespace
}  // namespace velquon::app
