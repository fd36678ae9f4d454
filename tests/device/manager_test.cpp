/*
 * Checks how device::Manager merges backend entity JSON into its registry and how it decides
 * whether a reported climate state is an outside change. Time-dependent cases run on
 * util::ScopedManualClock, so the one-second, two-second and expiry windows are stepped exactly
 * with Advance. The change tests build state in order within each test: first a last-known
 * baseline, then expectations or recorded commands with a timeout, then reports checked against
 * them. The fixture maps only climate.a to a room, which decides which entities the config-aware
 * update accepts.
 */
#include "device/manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "util/clock.h"

namespace velquon::device {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.Init();
        // climate.a is the only entity with a room, so UpdateFromData(config, …) has something to
        // accept.
        config.UpdateDeviceToRoom({{"climate.a", "101"}});
    }
    config::Store config;
    Manager m;
};

TEST_F(ManagerTest, FilterAndMerge) {
    auto e = *util::ParseJson(R"({"entity_id":"climate.b","state":"cool"})");
    m.UpdateFromData(config, e);
    // climate.b has no room, so the config-aware path leaves it out, while the filter variant
    // called with true takes it.
    EXPECT_FALSE(m.Get("climate.b"));
    m.UpdateFromDataWithFilter(e, true);
    EXPECT_EQ(m.Get("climate.b")->State, "cool");

    m.UpdateFromData(
        config,
        *util::ParseJson(
            R"({"entity_id":"climate.a","name":"A","state":"cool","attributes":{"temperature":24,"hvac_mode":"cool",
            "fan_mode":"低风","hvac_modes":["cool",1,"heat"],"fan_modes":["低风","高"]}})"));
    // A number for state or hvac_mode does not overwrite the earlier strings, but a numeric
    // temperature does, so 24 becomes 26.5.
    m.UpdateFromData(
        config,
        *util::ParseJson(
            R"({"entity_id":"climate.a","state":5,"attributes":{"temperature":26.5,"hvac_mode":3}})"));
    auto d = *m.Get("climate.a");
    EXPECT_EQ(d.Name, "A");
    EXPECT_EQ(d.State, "cool");
    EXPECT_EQ(d.Attributes.Temperature, 26.5);
    EXPECT_EQ(d.Attributes.HvacMode, "cool");
    // The current fan mode is stored translated, while the fan_modes list keeps the raw names.
    EXPECT_EQ(d.Attributes.FanMode, "low");
    // Non-string entries are dropped from hvac_modes, so cool, 1, heat becomes cool, heat.
    EXPECT_EQ(d.Attributes.HvacModes, (std::vector<std::string>{"cool", "heat"}));
    EXPECT_EQ(d.Attributes.FanModes, (std::vector<std::string>{"低风", "高"}));

    m.UpdateFromData(config,
                     *util::ParseJson(R"({"entity_id":"climate.a","attributes":{"hvac_modes":[1]}})"));
    // A list with no string entries replaces the old list with an empty one rather than being
    // ignored.
    EXPECT_TRUE(m.Get("climate.a")->Attributes.HvacModes.empty());
    m.UpdateFromData(config, *util::ParseJson(R"({"entity_id":7})"));
    // An entity_id that is not a string is ignored, leaving only climate.a and climate.b.
    EXPECT_EQ(m.Count(), 2u);
}

TEST(TranslateFanMode, Table) {
    std::pair<const char*, const char*> cases[] = {
        {"自动", "auto"}, {"8", "auto"},      {"低", "low"},     {"低速", "low"},   {"中风", "medium"},
        {"middle", "medium"}, {"高速", "high"}, {"静音", "silent"}, {"最大", "full"}, {"关闭", "off"},
        {"0", "off"},    {"turbo", "turbo"}, {"", ""},
    };
    // Numeric codes map too ("8" to auto, "0" to off), an unknown name such as turbo passes
    // through unchanged, and empty stays empty.
    for (auto [in, out] : cases) EXPECT_EQ(TranslateFanMode(in), out) << in;
}

TEST(IsSwitchEntity, DomainBeforeTheFirstDot) {
    std::pair<const char*, bool> cases[] = {
        {"switch.hall", true},  {"switch.", true},           {"switch", false},    {"switches.hall", false},
        {"Switch.hall", false}, {"climate.switch.x", false}, {" switch.x", false}, {"", false},
    };
    // Only an exact, case-sensitive "switch" before the first dot counts, with no trimming.
    for (auto [id, want] : cases) EXPECT_EQ(IsSwitchEntity(id), want) << '"' << id << '"';
}

TEST_F(ManagerTest, ExternalChangeOverTime) {
    util::ScopedManualClock clock;
    // No baseline: never an outside change.
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "cool", "cool", "low", 24).changed);

    m.SetLastKnownState("climate.a", {24, "cool", "low", "cool"});
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "cool", "cool", "low", 24).changed);
    auto c = m.CheckExternalChange("climate.a", "heat", "heat", "low", 24);
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.baseline->HvacMode, "cool");

    // Only the temperature is expected; the empty strings leave those fields open.
    m.SetExpectedState("climate.a", {26, "", "", ""}, 10);
    clock->Advance(1s);
    // One second in, a report of 24 against an expected 26 is still tolerated.
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "cool", "cool", "low", 24).changed);
    EXPECT_TRUE(m.GetExpectedState("climate.a"));
    clock->Advance(2s);
    // Three seconds in, the same report counts as an outside change against the baseline, yet the
    // expectation stays.
    c = m.CheckExternalChange("climate.a", "cool", "cool", "low", 24);
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.baseline->Temperature, 24);
    EXPECT_TRUE(m.GetExpectedState("climate.a"));

    // A matching report confirms the command and becomes the baseline.
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "cool", "cool", "high", 26).changed);
    EXPECT_FALSE(m.GetExpectedState("climate.a"));
    EXPECT_EQ(m.GetLastKnownState("climate.a")->Temperature, 26);
    EXPECT_EQ(m.GetLastKnownState("climate.a")->FanMode, "high");

    // Expired expectation: judged against the baseline alone, and removed.
    m.SetExpectedState("climate.a", {20, "", "", ""}, 0);
    clock->Advance(10s);
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "cool", "cool", "high", 26).changed);
    EXPECT_FALSE(m.GetExpectedState("climate.a"));
}

TEST_F(ManagerTest, CommandsUnderWayTogetherEachKeepTheirExpectation) {
    util::ScopedManualClock clock;
    auto check = [&](double temperature) {
        return m.CheckExternalChange("climate.a", "cool", "cool", "auto", temperature);
    };
    m.SetLastKnownState("climate.a", {24, "cool", "auto", "cool"});
    // Two senders at once: their answers may come in either order.
    m.RecordCommand("climate.a", {20, "cool", "auto", "cool"}, 10, true);
    m.RecordCommand("climate.a", {26, "cool", "auto", "cool"}, 10, true);
    EXPECT_EQ(m.PendingCommands("climate.a"), 2u);
    // 26 answers the second command and 20 the first, the reverse of the order sent, and each
    // report removes only its own entry.
    EXPECT_FALSE(check(26).changed);
    EXPECT_EQ(m.PendingCommands("climate.a"), 1u);
    EXPECT_FALSE(check(20).changed);
    EXPECT_EQ(m.PendingCommands("climate.a"), 0u);
    EXPECT_EQ(m.GetLastKnownState("climate.a")->Temperature, 20);
    // Nothing pending: another report is an outside change, judged against the last answer.
    auto c = check(26);
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.baseline->Temperature, 20);

    // A report no pending command would produce is tolerated while any of them is in its first two
    // seconds, and is an outside change once none is.
    m.RecordCommand("climate.a", {22, "", "", ""}, 10, false);
    clock->Advance(1500ms);
    m.RecordCommand("climate.a", {23, "", "", ""}, 10, false);
    clock->Advance(1s);
    // The 22 command is now 2.5 s old and the 23 command 1 s old; the younger one keeps the
    // unmatched 28 tolerated.
    EXPECT_FALSE(check(28).changed);
    clock->Advance(1500ms);
    // Now they are 4 s and 2.5 s old. Neither is in its first two seconds, so 28 is a change
    // against baseline 20, and both stay pending.
    c = check(28);
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.baseline->Temperature, 20);
    EXPECT_EQ(m.PendingCommands("climate.a"), 2u);
    // One report may answer several of them.
    m.RecordCommand("climate.a", {23, "cool", "", ""}, 10, false);
    // Pending drops from 3 to 1, because both 23 commands match the report; the 22 command
    // remains.
    EXPECT_FALSE(check(23).changed);
    EXPECT_EQ(m.PendingCommands("climate.a"), 1u);
    // Expired ones go at the next check, which then has only the baseline.
    clock->Advance(10s);
    // Ten seconds later every remaining command has expired, so 28 is judged against the baseline
    // alone.
    EXPECT_TRUE(check(28).changed);
    EXPECT_EQ(m.PendingCommands("climate.a"), 0u);

    // The list is bounded: the oldest gives way.
    for (std::size_t i = 0; i < kMaxPendingCommands + 2; i++) {
        m.RecordCommand("climate.a", {static_cast<double>(30 + i), "", "", ""}, 10, false);
    }
    EXPECT_EQ(m.PendingCommands("climate.a"), kMaxPendingCommands);
    EXPECT_EQ(m.GetExpectedState("climate.a")->Temperature,
              static_cast<double>(30 + kMaxPendingCommands + 1));
    m.ClearExpectedStates();
    EXPECT_EQ(m.PendingCommands("climate.a"), 0u);
    // The baseline of 23 was set by the report that answered the 23 commands, and clearing
    // expectations leaves it in place.
    EXPECT_EQ(m.GetLastKnownState("climate.a")->Temperature, 23);
}

TEST(Manager, AWithdrawnCommandLeavesNothingBehind) {
    // Each case withdraws the second of two commands after its meanwhile step and names the
    // baseline that should remain.
    struct Case {
        const char* what;
        std::optional<LastKnownState> before;
        bool asBaseline;
        std::function<void(Manager&)> meanwhile;
        std::optional<double> baselineAfter;  // temperature; none: no baseline
    } cases[] = {
        {"no baseline before", std::nullopt, true, [](Manager&) {}, std::nullopt},
        {"a baseline before", LastKnownState{24, "cool", "", "cool"}, true, [](Manager&) {}, 24},
        {"the accepted state replaced since", LastKnownState{24, "cool", "", "cool"}, true,
         [](Manager& m) {
             m.SetLastKnownState("climate.a", {25, "cool", "", "cool"});
         },
         25},
        {"a later command's baseline", LastKnownState{24, "cool", "", "cool"}, true,
         [](Manager& m) {
             m.RecordCommand("climate.a", {27, "cool", "", "cool"}, 10, true);
         },
         27},
        {"an expectation alone", LastKnownState{24, "cool", "", "cool"}, false, [](Manager&) {}, 24},
    };
    for (const auto& c : cases) {
        Manager m;
        // climate.x is an unrelated entity whose baseline must survive withdrawals aimed at
        // climate.a.
        m.SetLastKnownState("climate.x", {1, "", "", ""});
        if (c.before) m.SetLastKnownState("climate.a", *c.before);
        // This earlier 21 command keeps an expectation alive, so GetExpectedState is never empty
        // after the withdrawal.
        m.RecordCommand("climate.a", {21, "heat", "", "heat"}, 10, false);
        auto record = m.RecordCommand("climate.a", {20, "cool", "", "cool"}, 10, c.asBaseline);
        c.meanwhile(m);
        const std::size_t pending = m.PendingCommands("climate.a");
        m.WithdrawCommand("climate.a", record);
        EXPECT_EQ(m.PendingCommands("climate.a"), pending - 1) << c.what;
        EXPECT_NE(m.GetExpectedState("climate.a")->Temperature, 20) << c.what;
        auto b = m.GetLastKnownState("climate.a");
        // With no baseline before, the baseline the command set goes with it; with one before,
        // that one returns. A baseline set after the command, by SetLastKnownState or a later
        // command, stays.
        EXPECT_EQ(b.has_value(), c.baselineAfter.has_value()) << c.what;
        if (b && c.baselineAfter) {
            EXPECT_EQ(b->Temperature, *c.baselineAfter) << c.what;
        }
        // Withdrawing twice, or on another entity, changes nothing.
        m.WithdrawCommand("climate.a", record);
        m.WithdrawCommand("climate.x", record);
        EXPECT_EQ(m.PendingCommands("climate.a"), pending - 1) << c.what;
        EXPECT_EQ(m.GetLastKnownState("climate.x")->Temperature, 1) << c.what;
    }
}

TEST_F(ManagerTest, EmptyBaselineFieldsNeverDiffer) {
    m.SetLastKnownState("climate.a", {0, "cool", "", ""});
    // A zero temperature and empty strings in the baseline are not compared, so the test expects
    // no change although the report's other values differ.
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "off", "cool", "high", 30).changed);
}

TEST_F(ManagerTest, ClearKeepsStates) {
    m.UpdateFromDataWithFilter(*util::ParseJson(R"({"entity_id":"x"})"), true);
    m.SetLastKnownState("x", {1, "", "", ""});
    m.Clear();
    EXPECT_EQ(m.Count(), 0u);
    // Clear empties the entity registry but keeps the last-known states.
    EXPECT_TRUE(m.GetLastKnownState("x"));
}

}  // namespace
}  // namespace velquon::device
