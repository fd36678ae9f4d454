/*
 * Checks that Commands records what it expects in the device manager and light model before
 * handing each message to the link, drops that record when the link refuses, and shapes the record
 * by CommandOrigin. NotingLink stands in for the client: on each Send it takes a snapshot of the
 * pending counts for the message's entity, so a test sees the state at send time as well as after
 * the call returns. The fixture wires one Manager and one LightModel into both the link and the
 * Commands under test, so both read and write the same records.
 */
#include "backend/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"

namespace velquon::backend {
namespace {

using util::Json;

// A link that notes, for every message it is handed, what the registry held at that moment.
class NotingLink : public ClientInterface {
public:
    NotingLink(const device::Manager& devices, config::LightModel& light)
        : devices_(devices), light_(light) {}
    bool IsConnected() const override { return true; }
    // Takes the snapshot before deciding whether to accept, so a refused message still shows what
    // Commands had recorded ahead of sending it.
    bool Send(const Json& message) override {
        // Unit and switch messages both carry the id under data.entity_id, so one lookup serves
        // both kinds.
        const std::string id = message["data"].value("entity_id", "");
        seen.push_back({message, devices_.PendingCommands(id), light_.PendingLightCommands(id)});
        // Turns count from the last clear of seen and cycle through accepts: with {false, true},
        // messages 1, 2 and 3 get false, true, false; with {false} every message is refused.
        return accepts.empty() || accepts[(seen.size() - 1) % accepts.size()];
    }
    // One entry per Send call, in order; the two counts are those for the message's entity at that
    // moment.
    struct Seen {
        Json message;
        std::size_t unitPending;
        std::size_t lightPending;
    };
    std::vector<Seen> seen;
    std::vector<bool> accepts;  // by turn; empty: every message is taken

private:
    const device::Manager& devices_;
    config::LightModel& light_;
};

// Members are built in declaration order, so devices and light exist before link and commands take
// references to them; moving those two lines below link or commands would hand out references to
// unbuilt objects.
class CommandsTest : public ::testing::Test {
protected:
    device::Manager& registry() { return devices; }
    device::Manager devices;
    config::LightModel light;
    NotingLink link{devices, light};
    Commands commands{link, devices, light};
};

// Target of the unit cases: temperature 20 against a stored baseline of 24, so a test can tell
// whether the baseline moved.
const device::ExpectedState kCool20{20, "cool", "auto", "cool"};

TEST_F(CommandsTest, EachOriginRecordsItsOwnWayBeforeTheMessageGoesOut) {
    // seconds is the window ExpireAt minus SetAt of the expected state; baseline says whether the
    // last known state is overwritten with the target.
    struct Case {
        CommandOrigin origin;
        int64_t seconds;  // 0: no expectation
        bool baseline;
    } cases[] = {
        {CommandOrigin::Page, 10, true},      {CommandOrigin::Terminal, 0, false},
        {CommandOrigin::ClientPc, 10, false}, {CommandOrigin::SwitchOn, 30, true},
        {CommandOrigin::Presence, 15, true},  {CommandOrigin::Patrol, 15, true},
        {CommandOrigin::Rollback, 15, false},
    };
    // Each pass starts from no expectation, a baseline of 24 and an empty log, so one origin's
    // record can't leak into the next.
    for (const auto& c : cases) {
        registry().ClearExpectedStates();
        registry().SetLastKnownState("climate.a", {24, "cool", "auto", "cool"});
        link.seen.clear();
        ASSERT_TRUE(
            commands.Control(c.origin, "climate.a", kCool20, {"set_temperature", Json{{"temperature", 20}}}));
        ASSERT_EQ(link.seen.size(), 1u);
        EXPECT_EQ(link.seen[0].message, (Json{{"type", "control"},
                                              {"data",
                                               {{"entity_id", "climate.a"},
                                                {"action", "set_temperature"},
                                                {"params", {{"temperature", 20}}}}}}));
        // Pending 1 at send time shows the expectation is written before Send; Terminal, with no
        // window, sends with nothing recorded.
        EXPECT_EQ(link.seen[0].unitPending, c.seconds > 0 ? 1u : 0u) << static_cast<int>(c.origin);
        auto e = registry().GetExpectedState("climate.a");
        ASSERT_EQ(e.has_value(), c.seconds > 0);
        if (e) {
            EXPECT_EQ(e->ExpireAt - e->SetAt, std::chrono::seconds(c.seconds));
        }
        // For Page, SwitchOn, Presence and Patrol the baseline becomes 20; for Terminal, ClientPc
        // and Rollback it stays 24.
        EXPECT_EQ(registry().GetLastKnownState("climate.a")->Temperature, c.baseline ? 20 : 24);

        // Every origin, Terminal included, records a switch expectation before sending.
        ASSERT_TRUE(commands.Light(c.origin, "switch.a", "turn_on"));
        EXPECT_EQ(link.seen.back().lightPending, 1u);
        EXPECT_EQ(
            link.seen.back().message,
            (Json{{"type", "light_control"}, {"data", {{"entity_id", "switch.a"}, {"action", "turn_on"}}}}));
        light.ClearLightExpectedStates();
    }
}

TEST_F(CommandsTest, ACommandTheLinkDoesNotTakeLeavesNothing) {
    registry().SetLastKnownState("climate.a", {24, "cool", "auto", "cool"});
    link.accepts = {false};
    EXPECT_FALSE(commands.Control(CommandOrigin::Page, "climate.a", kCool20,
                                  {"set_temperature", Json{{"temperature", 20}}}));
    // The record existed while Send ran and is gone afterwards, so it is removed only once the
    // link has refused.
    EXPECT_EQ(link.seen.back().unitPending, 1u);
    EXPECT_EQ(registry().PendingCommands("climate.a"), 0u);
    EXPECT_EQ(registry().GetLastKnownState("climate.a")->Temperature, 24);
    EXPECT_FALSE(commands.Light(CommandOrigin::ClientPc, "switch.a", "turn_off"));
    EXPECT_EQ(light.PendingLightCommands("switch.a"), 0u);
    // The switch's state is judged as before: nothing expected, so a report is stored.
    EXPECT_FALSE(light.CheckLightExternalControl("switch.a", "on").External);
    EXPECT_EQ(light.GetLightLastKnownState("switch.a"), "on");
}

TEST_F(CommandsTest, SeveralMessagesShareOneRecord) {
    const std::vector<ControlStep> steps = {{"set_hvac_mode", Json{{"hvac_mode", "cool"}}},
                                            {"set_temperature", Json{{"temperature", 20}}}};
    // With {false, true} the first step is refused and the second taken, so taken is 1 and the
    // record stays; {false} refuses both, so 0 and no record.
    struct Case {
        std::vector<bool> accepts;
        std::size_t taken;
        bool recorded;
    } cases[] = {
        {{true}, 2, true},
        {{false, true}, 1, true},
        {{false}, 0, false},
    };
    for (const auto& c : cases) {
        registry().ClearExpectedStates();
        link.accepts = c.accepts;
        link.seen.clear();
        // Control with several steps returns how many messages the link took; one record covers
        // them all.
        EXPECT_EQ(commands.Control(CommandOrigin::Rollback, "climate.a", kCool20, steps), c.taken);
        EXPECT_EQ(registry().PendingCommands("climate.a"), c.recorded ? 1u : 0u);
    }
    // A reversal that finds nothing to send still expects the state it returns to.
    registry().ClearExpectedStates();
    link.accepts.clear();
    // Rollback with no steps sends nothing yet keeps its record, unlike the refused case above
    // where zero taken meant no record.
    EXPECT_EQ(commands.Control(CommandOrigin::Rollback, "climate.a", kCool20, std::vector<ControlStep>{}),
              0u);
    EXPECT_EQ(registry().PendingCommands("climate.a"), 1u);
    // A later message of a recorded command adds nothing.
    EXPECT_TRUE(commands.FollowUp("climate.a", {"set_temperature", Json{{"temperature", 20}}}));
    EXPECT_EQ(registry().PendingCommands("climate.a"), 1u);
    // A terminal's command without params sends none.
    EXPECT_TRUE(commands.Control(CommandOrigin::Terminal, "climate.a", {}, {"turn_on", std::nullopt}));
    EXPECT_EQ(link.seen.back().message,
              (Json{{"type", "control"}, {"data", {{"entity_id", "climate.a"}, {"action", "turn_on"}}}}));
}

// The stored state starts opposite to the expected one, so a match can't come from the baseline;
// toggle from on is expected to end off.
TEST_F(CommandsTest, TheSwitchIsExpectedWhereTheActionPutsIt) {
    for (const auto& [action, state] : std::vector<std::pair<std::string, std::string>>{
             {"turn_on", "on"}, {"turn_off", "off"}, {"toggle", "off"}}) {
        light.SetLightLastKnownState("switch.a", state == "on" ? "off" : "on");
        ASSERT_TRUE(commands.Light(CommandOrigin::Page, "switch.a", action));
        // A report matching the expectation is not external, is stored as the last known state and
        // consumes the pending record, as the next two checks show.
        EXPECT_FALSE(light.CheckLightExternalControl("switch.a", state).External) << action;
        EXPECT_EQ(light.GetLightLastKnownState("switch.a"), state) << action;
        EXPECT_EQ(light.PendingLightCommands("switch.a"), 0u) << action;
    }
    // A reversal names the state it returns to.
    ASSERT_TRUE(commands.Light(CommandOrigin::Rollback, "switch.a", "turn_off", "unavailable"));
    EXPECT_FALSE(light.CheckLightExternalControl("switch.a", "unavailable").External);
    EXPECT_EQ(light.PendingLightCommands("switch.a"), 0u);
}

}  // namespace
}  // namespace velquon::backend
