#include <latch>
#include <map>
#include <thread>

#include "acceptance/acceptance_fixture.h"
#include "peers/cafe_fixture.h"
#include "peers/client_pc_sim.h"
#include "peers/terminal_sim.h"

namespace velquon::acceptance {
namespace {

// The lines the host writes when it takes a report for a change made at a unit or a wall panel.
constexpr const char* kUnitReversal = "[central] 检测到外部控制，准备回滚";
constexpr const char* kLightReversal = "[central] 灯光检测到外部控制，准备回滚";
// The switch whose wall panel is disabled: its outside changes are switched back.
constexpr const char* kGuardedSwitch = "switch.l3_right";

bool isUnit(const std::string& entityId) { return entityId.rfind("climate.", 0) == 0; }

// The fixture cafe as a living cafe with the outside-change rollback on: its units answer each command
// at once, and an answer the host takes for a change made at the unit itself is reversed.
class OwnCommandsTest : public AcceptanceTest {
protected:
    OwnCommandsTest() { livingUnits = true; }

    void startCafe(const std::vector<std::string>& flags = {}) {
        std::vector<std::string> all = {"--test-scan-interval-ms", "200"};
        all.insert(all.end(), flags.begin(), flags.end());
        startHost(all);
        login();
        Json config = peers::DefaultCafe().config;
        config["acSettings"]["antiExternalControlEnabled"] = 1;
        // The test runs the patrols itself; a room that comes online is switched on at once.
        config["acSettings"]["patrolEnabled"] = 0;
        config["acSettings"]["autoAcDelay"] = "0";
        backendPush(Json{{"type", "config"}, {"data", config}});
        ASSERT_TRUE(page->WaitEvent("server-config-updated", testing::kWaitBound, [](const Json& d) {
            return d["data"]["acSettings"]["antiExternalControlEnabled"] == 1;
        }));
        Json lights = peers::DefaultCafe().lightSettings;
        lights["off_delay_minutes"] = 0;
        backendPush(Json{{"type", "light_settings"}, {"data", lights}});
        ASSERT_TRUE(page->WaitEvent("light-settings-updated", testing::kWaitBound,
                                    [](const Json& d) { return d["off_delay_minutes"] == 0; }));
        // Each unit's first report with the rollback on is the state it is kept in.
        for (const auto& e : peers::DefaultCafe().devices) {
            const std::string id = e["entity_id"];
            if (!isUnit(id)) continue;
            backendPush(stateUpdate(e));
            extraAnswers_[id]++;
        }
        settle();
    }

    // Every command the backend took has been answered and the answer has reached the page, so the
    // host has judged it (a reversal is logged before the page hears of the report). A command counts
    // only once the backend has it: the helpers that give one wait for that (see sent()).
    void settle() {
        std::map<std::string, int> owed, answered;
        const bool done = testing::WaitUntil([&] {
            owed = extraAnswers_;
            for (const char* type : {"control", "light_control"}) {
                for (const auto& d : backendReceived(type)) owed[d.value("entity_id", "")]++;
            }
            answered.clear();
            for (const auto& e : page->Events("state-update")) answered[e["data"].value("entity_id", "")]++;
            for (const auto& [id, n] : owed) {
                if (answered[id] != n) return false;
            }
            return true;
        });
        ASSERT_TRUE(done) << Json(owed) << " answered " << Json(answered);
    }

    // The reports of the entity that reached the page.
    std::size_t answers(const std::string& entityId) const {
        std::size_t n = 0;
        for (const auto& e : page->Events("state-update")) n += e["data"].value("entity_id", "") == entityId;
        return n;
    }
    void waitAnswers(const std::string& entityId, std::size_t n) {
        ASSERT_TRUE(testing::WaitUntil([&] { return answers(entityId) >= n; })) << entityId;
    }
    std::size_t controlsLike(const Json& data) {
        std::size_t n = 0;
        for (const auto& d : backendReceived("control")) n += d == data;
        return n;
    }

    std::size_t unitReversals() const {
        const std::string log = hostLog();
        return occurrences(log, kUnitReversal);
    }
    std::size_t lightReversals() const { return occurrences(hostLog(), kLightReversal); }
    std::size_t commandsSent() {
        return backendReceived("control").size() + backendReceived("light_control").size();
    }

    // Waits until the backend has received more messages of the type than it had before the
    // command: the host answers as soon as the link took the message, so a change at the unit given
    // right after could otherwise reach the backend first and be carried out before the command.
    void sent(const char* type, std::size_t before) {
        ASSERT_TRUE(testing::WaitUntil([&] { return backendReceived(type).size() > before; })) << type;
    }
    void controlRoom(const std::string& roomNo, const std::string& action, const Json& value) {
        const std::size_t before = backendReceived("control").size();
        auto r = page->Call("ControlRoom",
                            Json::array({{{"roomNo", roomNo}, {"action", action}, {"value", value}}}));
        ASSERT_TRUE(r);
        ASSERT_EQ((*r)["result"]["code"], 0) << *r;
        sent("control", before);
    }
    void controlLight(const std::string& entityId, const std::string& action) {
        const std::size_t before = backendReceived("light_control").size();
        auto r = page->Call("ControlLight", Json::array({entityId, action}));
        ASSERT_TRUE(r);
        ASSERT_EQ((*r)["result"]["success"], true) << *r;
        sent("light_control", before);
    }
    // A terminal logged in with an account that may command every room.
    void connectTerminal() {
        ASSERT_EQ(createDeskAccount()["success"], true);
        ASSERT_TRUE(desk.Connect(kSubWsPort).ok());
        auto auth = desk.Login("desk1", "secret1");
        ASSERT_TRUE(auth && (*auth)["success"] == true);
    }
    void terminalRoom(const std::string& roomNo, const std::string& action, const Json& value) {
        const std::size_t before = backendReceived("control").size();
        ASSERT_TRUE(desk.Send({{"cmd", "control_room"},
                               {"roomNo", roomNo},
                               {"action", action},
                               {"value", value},
                               {"requestId", "r"}}));
        auto result = desk.WaitFor("control_room_result");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->json["success"], true) << result->json;
        sent("control", before);
    }
    void terminalEntity(const std::string& entityId, const std::string& action) {
        ASSERT_TRUE(
            desk.Send({{"cmd", "control"}, {"entityId", entityId}, {"action", action}, {"requestId", "e"}}));
        auto result = desk.WaitFor("control_result");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->json["success"], true) << result->json;
    }
    // A PC of room 301 (machine 21) and one of light room L3 (machine 11).
    void connectPcs() {
        ASSERT_EQ(unitPc.Connect(kClientWsPort), 101);
        ASSERT_EQ(unitPc.Register("pc-21", "21", "PC-021", "127.0.0.121")["roomNo"], "301");
        ASSERT_EQ(lightPc.Connect(kClientWsPort), 101);
        ASSERT_EQ(lightPc.Register("pc-11", "11", "PC-011", "127.0.0.111")["lightEnabled"], true);
    }
    void pcRequest(peers::ClientPcSim& pc, Json request) {
        request["requestId"] = "q" + std::to_string(++requests_);
        Json answer = pc.Request(request);
        ASSERT_EQ(answer["result"], 0) << request << " " << answer;
    }

    peers::TerminalSimulator desk;
    peers::ClientPcSim unitPc;
    peers::ClientPcSim lightPc;

    // A change at the unit itself, reported as the unit's remote would have it.
    void remote(const Json& change) {
        remoteChange(change);
        extraAnswers_[change["entity_id"]]++;
    }
    // A command the unit carries out without a report.
    void unanswered(const std::string& entityId) { extraAnswers_[entityId]--; }

private:
    // Reports beyond the one each command gets, by entity.
    std::map<std::string, int> extraAnswers_;
    int requests_ = 0;
};

// Each command's sender is held after the link has taken the message, long enough for the unit's
// answer to be judged before the sender's next step: a command recorded only after it went out
// would meet its own answer as an outside change every time.
TEST_F(OwnCommandsTest, NoEntryPointsOwnAnswerIsTakenForAChangeAtTheUnit) {
    startCafe({"--test-hold-after-send-ms", "150"});
    connectTerminal();
    connectPcs();
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool even = round % 2 == 0;

        controlRoom("101", "temp", even ? 20 : 26);
        controlLight(kGuardedSwitch, even ? "turn_off" : "turn_on");
        settle();
        terminalRoom("102", "temp", even ? 21 : 25);
        terminalEntity(kGuardedSwitch, even ? "turn_on" : "turn_off");
        settle();
        for (const Json& request : {
                 Json{{"cmd", "AC_POWER_REQ"}, {"power", "on"}},
                 Json{{"cmd", "AC_ADJUST_REQ"}, {"direction", even ? "up" : "down"}, {"step", 1}},
                 Json{{"cmd", "AC_MODE_REQ"}, {"mode", even ? "dry" : "cool"}},
                 Json{{"cmd", "AC_FAN_REQ"}, {"fanSpeed", even ? "low" : "high"}},
                 Json{{"cmd", "AC_POWER_REQ"}, {"power", "off"}},
             }) {
            pcRequest(unitPc, request);
            settle();
        }
        pcRequest(lightPc,
                  {{"cmd", "LIGHT_CONTROL_REQ"}, {"entityId", kGuardedSwitch}, {"action", "turn_on"}});
        settle();

        // Every room's PCs are away: the patrols switch the units and the lights off.
        auto patrol = page->Call("PatrolRooms", Json::array({{{"checkRunningState", false}}}));
        ASSERT_TRUE(patrol && (*patrol)["result"]["success"] == true) << (patrol ? *patrol : Json());
        auto lightPatrol = page->Call("PatrolLightRooms");
        ASSERT_TRUE(lightPatrol && (*lightPatrol)["result"]["success"] == true);
        settle();

        // PC-011 comes and goes: light room L3 is switched on and off, room 201's unit on.
        const auto passed = [&](std::initializer_list<const char*> texts) {
            return testing::WaitUntil([&] {
                const std::string log = hostLog();
                std::size_t n = 0;
                for (const char* text : texts) n += occurrences(log, text);
                return n > static_cast<std::size_t>(round);
            });
        };
        setAddress("127.0.0.111", true);
        ASSERT_TRUE(passed({R"(自动开灯命令已发送 {"autoOnSwitches":["left","middle","right"],"roomNo":"L3")",
                            R"(所有灯光已开启，无需发送开灯命令 {"roomNo":"L3")"}));
        ASSERT_TRUE(passed({R"(自动开空调命令已发送 {"entityId")", "空调已经开启且模式匹配，跳过自动开机"}));
        settle();
        setAddress("127.0.0.111", false);
        ASSERT_TRUE(passed({R"(自动关灯命令已发送 {"autoOffSwitches")"}));
        settle();
    }
    EXPECT_GE(commandsSent(), 60u);
    EXPECT_EQ(unitReversals(), 0u);
    EXPECT_EQ(lightReversals(), 0u);
}

// A page command and the opposite command of a PC or a terminal, given at the same moment on one
// switch or one unit, round after round: the unit ends where the command carried out last put it, and
// neither answer is taken for an outside change.
TEST_F(OwnCommandsTest, CommandsGivenAtOnceFromTwoPlacesAreNeitherReversed) {
    startCafe();
    connectTerminal();
    connectPcs();
    constexpr int kRounds = 250;
    for (int round = 0; round < kRounds; round++) {
        const bool even = round % 2 == 0;
        const std::size_t before = answers(kGuardedSwitch);
        std::latch start(2);
        std::thread pc([&] {
            start.arrive_and_wait();
            pcRequest(lightPc, {{"cmd", "LIGHT_CONTROL_REQ"},
                                {"entityId", kGuardedSwitch},
                                {"action", even ? "turn_off" : "turn_on"}});
        });
        start.arrive_and_wait();
        controlLight(kGuardedSwitch, even ? "turn_on" : "turn_off");
        pc.join();
        waitAnswers(kGuardedSwitch, before + 2);
    }
    for (int round = 0; round < kRounds; round++) {
        const bool even = round % 2 == 0;
        const std::size_t before = answers("climate.room_101");
        std::latch start(2);
        std::thread terminal([&] {
            start.arrive_and_wait();
            terminalRoom("101", "temp", even ? 26 : 20);
        });
        start.arrive_and_wait();
        controlRoom("101", "temp", even ? 20 : 26);
        terminal.join();
        waitAnswers("climate.room_101", before + 2);
    }
    settle();
    EXPECT_EQ(lightReversals(), 0u);
    EXPECT_EQ(unitReversals(), 0u);
}

// What the cafe set stays set: a change at the unit's own remote or at a disabled wall panel is
// reversed to what the last command set, after a command has been answered and while one still waits.
TEST_F(OwnCommandsTest, AChangeAtTheUnitItselfIsStillReversed) {
    startCafe();
    const Json back20{
        {"entity_id", "climate.room_101"}, {"action", "set_temperature"}, {"params", {{"temperature", 20}}}};
    controlRoom("101", "temp", 20);
    settle();
    remote({{"entity_id", "climate.room_101"}, {"temperature", 28}});
    ASSERT_TRUE(testing::WaitUntil([&] { return controlsLike(back20) == 2; }));
    settle();
    EXPECT_EQ(unitReversals(), 1u);

    // A text temperature goes out without one: the unit does not answer, and the command waits with
    // the unit's state as its expectation. Past the two seconds a contrary report is given, it is an
    // outside change all the same.
    controlRoom("101", "setTemp", "26");
    unanswered("climate.room_101");
    ASSERT_TRUE(waitBackend("control", [](const Json& d) {
        return d == Json{{"entity_id", "climate.room_101"},
                         {"action", "set_temperature"},
                         {"params", Json::object()}};
    }));
    std::this_thread::sleep_for(2100ms);
    remote({{"entity_id", "climate.room_101"}, {"temperature", 27}});
    ASSERT_TRUE(testing::WaitUntil([&] { return controlsLike(back20) == 3; }));
    settle();
    EXPECT_EQ(unitReversals(), 2u);

    controlLight(kGuardedSwitch, "turn_off");
    settle();
    remote({{"entity_id", kGuardedSwitch}, {"state", "on"}});
    ASSERT_TRUE(testing::WaitUntil([&] { return backendReceived("light_control").size() == 2; }));
    EXPECT_EQ(backendReceived("light_control").back(),
              (Json{{"entity_id", kGuardedSwitch}, {"action", "turn_off"}}));
    settle();
    EXPECT_EQ(lightReversals(), 1u);
}

}  // namespace
}  // namespace velquon::acceptance
