/*
 * Checks how buildAcStatusPush turns a climate report into an AC_STATUS_PUSH message for a room.
 * The first test runs a table of reports. The second checks the temperature limits and the
 * client-control flag that the config::Store supplies. The store starts uninitialised and is
 * filled only in the second test.
 */
#include <gtest/gtest.h>

#include "app/status_pushes.h"
#include "config/config.h"
#include "util/clock.h"

namespace velquon::app {
namespace {

using util::Json;

class StatusPushTest : public ::testing::Test {
protected:
    config::Store config;
};

TEST_F(StatusPushTest, StateAndAttributeTable) {
    // Each case pairs a report's JSON text with the members its push must carry, and members left
    // out are not checked. For example, state "unknown" with attribute hvac_mode "dry" gives mode
    // "dry" and power "on", while "unknown" alone gives mode "off".
    struct Case {
        const char* report;
        Json expected;  // only the members the case is about
    } cases[] = {
        {R"({"state":"cool"})",
         {{"mode", "cool"},
          {"power", "on"},
          {"currentTemp", 25},
          {"setTemp", 26},
          {"fanSpeed", "auto"},
          {"online", true}}},
        {R"({"state":"off","attributes":{"hvac_mode":"cool"}})", {{"mode", "off"}, {"power", "off"}}},
        {R"({"state":"unavailable"})", {{"online", false}, {"power", "off"}, {"mode", "off"}}},
        {R"({"state":"unknown"})", {{"online", true}, {"power", "on"}, {"mode", "off"}}},
        {R"({"state":"unknown","attributes":{"hvac_mode":"dry"}})", {{"mode", "dry"}, {"power", "on"}}},
        {R"({"state":"on","attributes":{"hvac_mode":"heat"}})", {{"mode", "heat"}, {"power", "on"}}},
        {R"({"state":"cool","attributes":{"fan_mode":"","temperature":24.5,"current_temperature":"x"},"current_temperature":27})",
         {{"fanSpeed", ""}, {"setTemp", 24.5}, {"currentTemp", 27}}},
        {R"({"attributes":{"hvac_mode":""},"hvac_mode":"auto"})", {{"mode", "auto"}, {"power", "on"}}},
        {R"({"state":5})", {{"power", "on"}, {"mode", "off"}}},
    };
    for (const auto& c : cases) {
        // ParseJson's result is dereferenced without a check, so every report in the table has to
        // be valid JSON.
        Json push = buildAcStatusPush(config, "101", *util::ParseJson(c.report));
        EXPECT_EQ(push["cmd"], "AC_STATUS_PUSH");
        EXPECT_EQ(push["roomNo"], "101");
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            EXPECT_EQ(push[it.key()], it.value()) << c.report << " " << it.key();
        }
    }
}

TEST_F(StatusPushTest, LimitsAndClientControl) {
    Json report{{"state", "cool"}};
    // No configuration: the fixed range, and control allowed.
    Json push = buildAcStatusPush(config, "101", report);
    EXPECT_EQ(push["minTemp"], 16);
    EXPECT_EQ(push["maxTemp"], 30);
    EXPECT_EQ(push["allowClientControl"], true);

    // Room 101 allows client control, but its rule disables control from 22:00 to 06:00, a window
    // that runs past midnight. The manual clock at 23:00 falls inside that window and 12:00 does
    // not.
    config.Init();
    config::Room r;
    r.RoomNo = "101";
    r.AllowClientControl = true;
    config.UpdateRooms({r});
    util::ScopedManualClock clock;
    clock->SetLocalHHMM("23:00");
    config::RoomSetting rule;
    rule.DisablePeriodEnabled = 1;
    rule.DisableStartTime = "22:00";
    rule.DisableEndTime = "06:00";
    config.SetRoomSetting("101", rule);
    push = buildAcStatusPush(config, "101", report);
    EXPECT_EQ(push["minTemp"], 18);
    EXPECT_EQ(push["allowClientControl"], false);
    clock->SetLocalHHMM("12:00");
    EXPECT_EQ(buildAcStatusPush(config, "101", report)["allowClientControl"], true);
}

}  // namespace
}  // namespace velquon::app
