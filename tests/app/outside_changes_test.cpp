/*
 * Tests how incoming state_update pushes are handled with the anti-external-control option on or
 * off. The code records a last-known baseline, sends commands that reverse changes made outside
 * the app, and switches disabled wall panels back on. StateUpdateTest loads the fixture cafe, maps
 * climate.a to room 101, and clears the link and events so each test sees only its own reports.
 * enableRollback writes the option into AcSettings, and report pushes one state_update.
 */
#include "app/outside_changes.h"

#include "config/light.h"
#include "pushes_fixture.h"
#include "util/clock.h"

namespace velquon::app::testing {
namespace {

using namespace std::chrono_literals;

// State reports as they arrive after a login to the fixture cafe.
class StateUpdateTest : public PushesTest {
protected:
    void SetUp() override {
        PushesTest::SetUp();
        pushCafe();
        // Only climate.a is mapped, so climate.x in a later test counts as outside the map.
        config.UpdateDeviceToRoom({{"climate.a", "101"}});
        // Clearing after pushCafe leaves sent() and events counting only the test's own reports.
        link.Clear();
        events.Clear();
    }
    void enableRollback(bool on = true) {
        config::AcSettings s;
        s.AntiExternalControlEnabled = on ? 1 : 0;
        config.UpdateAcSettings(s);
    }
    void report(const std::string& id, const std::string& state, Json attrs = Json::object()) {
        push(Json{{"type", "state_update"},
                  {"data", {{"entity_id", id}, {"state", state}, {"attributes", attrs}}}});
    }
    std::vector<Json> sent(const std::string& type = "control") { return link.Sent(type); }
    device::Manager& registry() { return devices; }
};

// With the option off, the report still updates the registry and raises one state event, but no
// baseline is kept and nothing is sent.
TEST_F(StateUpdateTest, WithoutTheOptionNothingIsRecordedOrReversed) {
    enableRollback(false);
    report("climate.a", "cool", {{"temperature", 24}});
    EXPECT_FALSE(registry().GetLastKnownState("climate.a"));
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(registry().Get("climate.a"));
    EXPECT_EQ(registry().Get("climate.a")->Attributes.Temperature, 24);
    EXPECT_EQ(events.Named("state").size(), 1u);
}

// The report has no hvac_mode attribute, so the baseline's mode is taken from the state "heat".
TEST_F(StateUpdateTest, FirstReportBecomesTheBaselineAndModeFallsBackToState) {
    enableRollback();
    report("climate.a", "heat", {{"temperature", 24}});
    auto b = registry().GetLastKnownState("climate.a");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->HvacMode, "heat");
    EXPECT_TRUE(sent().empty());
}

// Each case sets a baseline, reports a different state and expects exact commands. A 24.6 baseline
// is sent as temperature 24, "medium" goes out as "中风", and "silent" goes out unchanged.
TEST_F(StateUpdateTest, ReversalTable) {
    enableRollback();
    struct Case {
        device::LastKnownState baseline;
        std::string state;
        Json attrs;
        std::vector<Json> commands;  // action, params
    } cases[] = {
        {{0, "off", "", "off"},
         "cool",
         {{"hvac_mode", "cool"}},
         {{{"action", "turn_off"}, {"params", Json::object()}}}},
        {{24.6, "cool", "low", "cool"},
         "off",
         Json::object(),
         {{{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "cool"}, {"temperature", 24}}}}}},
        {{24, "cool", "medium", "cool"},
         "heat",
         {{"hvac_mode", "heat"}, {"temperature", 24}, {"fan_mode", "high"}},
         {{{"action", "set_hvac_mode"}, {"params", {{"hvac_mode", "cool"}, {"temperature", 24}}}},
          {{"action", "set_fan_mode"}, {"params", {{"fan_mode", "中风"}}}}}},
        {{22, "cool", "silent", "cool"},
         "cool",
         {{"temperature", 26}, {"fan_mode", "auto"}},
         {{{"action", "set_temperature"}, {"params", {{"temperature", 22}}}},
          {{"action", "set_fan_mode"}, {"params", {{"fan_mode", "silent"}}}}}},
    };
    for (const auto& c : cases) {
        // Each case starts with no sent commands and no expectation left over from the previous
        // case.
        link.Clear();
        registry().ClearExpectedStates();
        registry().SetLastKnownState("climate.a", c.baseline);
        report("climate.a", c.state, c.attrs);
        auto got = sent();
        ASSERT_EQ(got.size(), c.commands.size()) << c.state;
        for (std::size_t i = 0; i < got.size(); i++) {
            Json want = c.commands[i];
            want["entity_id"] = "climate.a";
            EXPECT_EQ(got[i], want);
        }
        auto e = registry().GetExpectedState("climate.a");
        ASSERT_TRUE(e);
        // The expectation lasts 15 seconds from when it was set.
        EXPECT_EQ(e->ExpireAt - e->SetAt, 15s);
        // The expectation holds what was sent: a whole temperature.
        EXPECT_EQ(e->Temperature, std::trunc(e->Temperature));
    }
}

TEST_F(StateUpdateTest, TheUnitReportingTheSentTemperatureEndsTheReversal) {
    enableRollback();
    registry().SetLastKnownState("climate.a", {24.6, "cool", "", "cool"});
    report("climate.a", "off");
    ASSERT_EQ(sent().size(), 1u);
    // The unit confirms the integer that was sent; no further reversal follows.
    report("climate.a", "cool", {{"hvac_mode", "cool"}, {"temperature", 24}});
    util::ScopedManualClock clock;
    clock->Advance(20s);
    report("climate.a", "cool", {{"hvac_mode", "cool"}, {"temperature", 24}});
    EXPECT_EQ(sent().size(), 1u);
}

// climate.x has a baseline, so its change is reversed, but because it is unmapped it is never
// added to the registry; one state event is still raised.
TEST_F(StateUpdateTest, AUnitOutsideTheMapIsReversedButNotStored) {
    enableRollback();
    registry().SetLastKnownState("climate.x", {0, "off", "", "off"});
    report("climate.x", "cool");
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_FALSE(registry().Get("climate.x"));
    EXPECT_EQ(events.Named("state").size(), 1u);
}

TEST_F(StateUpdateTest, DisabledWallPanelIsSwitchedBack) {
    auto cafe = peers::DefaultCafe();
    ASSERT_TRUE(light.UpdateLightSettings(cafe.lightSettings));
    light.UpdateLightRooms(cafe.lightRooms);
    // The fixture disables the right-hand panel of three-switch rooms.
    light.SetLightLastKnownState("switch.l3_right", "on");
    report("switch.l3_right", "off");
    auto got = sent("light_control");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"entity_id", "switch.l3_right"}, {"action", "turn_on"}}));
    // After the reversal, the last known state stays "on".
    EXPECT_EQ(light.GetLightLastKnownState("switch.l3_right"), "on");

    // A switch whose panel is allowed never triggers a reversal; each report becomes its state.
    light.SetLightLastKnownState("switch.l3_left", "on");
    report("switch.l3_left", "off");
    EXPECT_EQ(sent("light_control").size(), 1u);
    EXPECT_EQ(light.GetLightLastKnownState("switch.l3_left"), "off");
    EXPECT_EQ(events.Named("state").size(), 2u);
}

// A report whose data is a string, or absent, raises no state event.
TEST_F(StateUpdateTest, ReportsWithoutDataAreDropped) {
    push(Json{{"type", "state_update"}, {"data", "x"}});
    push(Json{{"type", "state_update"}});
    EXPECT_TRUE(events.Named("state").empty());
}

}  // namespace
}  // namespace velquon::app::testing
