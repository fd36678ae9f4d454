#include "device/manager.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "util/clock.h"

namespace velquon::device {
namespace {

using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::Init();
        config::UpdateDeviceToRoom({{"climate.a", "101"}});
    }
    void TearDown() override {
        GetManager().ResetForTest();
        config::ResetForTest();
    }
    Manager m;
};

TEST_F(ManagerTest, FilterAndMerge) {
    auto e = *util::ParseJson(R"({"entity_id":"climate.b","state":"cool"})");
    m.UpdateFromData(e);
    EXPECT_FALSE(m.Get("climate.b"));
    m.UpdateFromDataWithFilter(e, true);
    EXPECT_EQ(m.Get("climate.b")->State, "cool");

    m.UpdateFromData(*util::ParseJson(
        R"({"entity_id":"climate.a","name":"A","state":"cool","attributes":{"temperature":24,"hvac_mode":"cool",
            "fan_mode":"低风","hvac_modes":["cool",1,"heat"],"fan_modes":["低风","高"]}})"));
    m.UpdateFromData(*util::ParseJson(R"({"entity_id":"climate.a","state":5,"attributes":{"temperature":26.5,"hvac_mode":3}})"));
    auto d = *m.Get("climate.a");
    EXPECT_EQ(d.Name, "A");
    EXPECT_EQ(d.State, "cool");
    EXPECT_EQ(d.Attributes.Temperature, 26.5);
    EXPECT_EQ(d.Attributes.HvacMode, "cool");
    EXPECT_EQ(d.Attributes.FanMode, "low");
    EXPECT_EQ(d.Attributes.HvacModes, (std::vector<std::string>{"cool", "heat"}));
    EXPECT_EQ(d.Attributes.FanModes, (std::vector<std::string>{"低风", "高"}));

    m.UpdateFromData(*util::ParseJson(R"({"entity_id":"climate.a","attributes":{"hvac_modes":[1]}})"));
    EXPECT_TRUE(m.Get("climate.a")->Attributes.HvacModes.empty());
    m.UpdateFromData(*util::ParseJson(R"({"entity_id":7})"));
    EXPECT_EQ(m.Count(), 2u);
}

TEST(TranslateFanMode, Table) {
    std::pair<const char*, const char*> cases[] = {
        {"自动", "auto"}, {"8", "auto"},      {"低", "low"},     {"低速", "low"},   {"中风", "medium"},
        {"middle", "medium"}, {"高速", "high"}, {"静音", "silent"}, {"最大", "full"}, {"关闭", "off"},
        {"0", "off"},    {"turbo", "turbo"}, {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(TranslateFanMode(in), out) << in;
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

    m.SetExpectedState("climate.a", {26, "", "", ""}, 10);
    clock->Advance(1s);
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "cool", "cool", "low", 24).changed);
    EXPECT_TRUE(m.GetExpectedState("climate.a"));
    clock->Advance(2s);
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

TEST_F(ManagerTest, EmptyBaselineFieldsNeverDiffer) {
    m.SetLastKnownState("climate.a", {0, "cool", "", ""});
    EXPECT_FALSE(m.CheckExternalChange("climate.a", "off", "cool", "high", 30).changed);
}

TEST_F(ManagerTest, ClearKeepsStates) {
    m.UpdateFromDataWithFilter(*util::ParseJson(R"({"entity_id":"x"})"), true);
    m.SetLastKnownState("x", {1, "", "", ""});
    m.Clear();
    EXPECT_EQ(m.Count(), 0u);
    EXPECT_TRUE(m.GetLastKnownState("x"));
}

}  // namespace
}  // namespace velquon::device
