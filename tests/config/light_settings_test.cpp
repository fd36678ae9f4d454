/*
 * Tests how LightModel takes in pushed light-settings JSON and what it reports back. The first
 * push always returns true and marks the settings ready. Later pushes return true only when
 * "enabled", a column object, the switch names or the visible or controllable lists change. Each
 * key is read under a snake_case name, sometimes with a camelCase fallback, and wrong-kind values
 * are ignored or turned into defaults. SwitchLayoutTest loads rooms of one to seven switches and
 * then names, and checks name lookup, position filtering and the panel-disable lookup. The last
 * test fixes the JSON shapes and key order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/light.h"
#include "support/json_text.h"

namespace velquon::config {
namespace {

using velquon::testing::JsonText;

// Dumps one key of the current settings as JSON text, so cases can compare it against literal
// strings. It dereferences GetLightSettings, so the model must have had at least one push first.
std::string field(LightModel& light, const char* key) {
    return util::Dump(ToJson(*light.GetLightSettings())[key]);
}

class LightSettingsTest : public ::testing::Test {
protected:
    // Starts with no settings; each TEST_F gets its own model.
    LightModel light;
};

// "{}" leaves every field equal to LightSettings{}, yet the first push still answers true, and
// readiness flips only after it.
TEST_F(LightSettingsTest, FirstPushAnswersTrueAndChangesNothing) {
    EXPECT_FALSE(light.IsLightSettingsReady());
    EXPECT_TRUE(light.UpdateLightSettings(JsonText("{}")));
    EXPECT_TRUE(light.IsLightSettingsReady());
    EXPECT_EQ(util::Dump(ToJson(*light.GetLightSettings())), util::Dump(ToJson(LightSettings{})));
}

TEST_F(LightSettingsTest, AnswerOfLaterPushes) {
    struct Case {
        const char* name;
        const char* push;
        bool answer;
    } cases[] = {
        {"unchanged", "{}", false},
        {"off delay only", R"({"off_delay_minutes":5})", false},
        {"other fields only",
         R"({"patrol_enabled":true,"patrol_interval":5,"auto_on_when_boot":false,
             "auto_on_switches":["left"],"auto_off_switches":["right"]})",
         false},
        {"enabled changed", R"({"enabled":true})", true},
        {"enabled as number 1", R"({"enabled":1})", true},
        {"enabled unchanged", R"({"enabled":false})", false},
        {"column object", R"({"col3":{}})", true},
        {"column of another kind", R"({"col6":5})", true},
        {"column null", R"({"col3":null})", false},
        {"names object", R"({"switch_names":{}})", true},
        {"names under the alternate key", R"({"switchNames":{}})", true},
        {"names not an object", R"({"switch_names":"x"})", false},
        {"visible same", R"({"visible_switches":["left","middle","right"]})", false},
        {"visible reordered", R"({"visible_switches":["right","middle","left"]})", true},
        {"visible emptied", R"({"visible_switches":[]})", true},
        {"controllable shorter", R"({"controllableSwitches":["left","middle"]})", true},
    };
    // Each case builds a fresh model primed with "{}", so the answer compares the case's push
    // against defaults and not against earlier cases. The cases show that off delay, patrol and
    // auto on/off changes never count. A null column or non-object names are ignored, but a
    // non-null column of any kind counts. The visible-list comparison depends on order, so a
    // reordered default list counts.
    for (const auto& c : cases) {
        LightModel fresh;
        fresh.UpdateLightSettings(JsonText("{}"));
        EXPECT_EQ(fresh.UpdateLightSettings(JsonText(c.push)), c.answer) << c.name;
    }
}

// "enabled" becomes true only for true or a number equal to 1 (1 or 1.0). The values 2, 1.5, 0 and
// the string "true" give false, and null keeps the previous value. For auto_on_when_boot the snake
// key wins when it holds a usable value (1 beats camel false); otherwise autoOnWhenBoot is read.
// off_delay_minutes truncates toward zero (7.9 gives 7, -2.5 gives -2), saturates 1e30 to the
// int64 maximum, and keeps its value when absent.
TEST_F(LightSettingsTest, KeysAndValueKinds) {
    struct Case {
        const char* before;
        const char* push;
        const char* key;
        const char* want;
    } cases[] = {
        {"{}", R"({"enabled":1})", "enabled", "true"},
        {"{}", R"({"enabled":1.0})", "enabled", "true"},
        {R"({"enabled":true})", R"({"enabled":2})", "enabled", "false"},
        {R"({"enabled":true})", R"({"enabled":1.5})", "enabled", "false"},
        {R"({"enabled":true})", R"({"enabled":0})", "enabled", "false"},
        {"{}", R"({"enabled":"true"})", "enabled", "false"},
        {R"({"enabled":true})", R"({"enabled":null})", "enabled", "true"},

        {"{}", R"({"autoOnWhenBoot":0})", "auto_on_when_boot", "false"},
        {"{}", R"({"auto_on_when_boot":null,"autoOnWhenBoot":false})", "auto_on_when_boot", "false"},
        {"{}", R"({"auto_on_when_boot":"no","autoOnWhenBoot":0})", "auto_on_when_boot", "false"},
        {R"({"auto_on_when_boot":false})", R"({"auto_on_when_boot":1,"autoOnWhenBoot":false})",
         "auto_on_when_boot", "true"},

        {"{}", R"({"off_delay_minutes":7.9})", "off_delay_minutes", "7"},
        {"{}", R"({"off_delay_minutes":-2.5})", "off_delay_minutes", "-2"},
        {"{}", R"({"off_delay_minutes":"9","offDelayMinutes":5})", "off_delay_minutes", "5"},
        {"{}", R"({"off_delay_minutes":3,"offDelayMinutes":5})", "off_delay_minutes", "3"},
        {"{}", R"({"off_delay_minutes":1e30})", "off_delay_minutes", "9223372036854775807"},
        {R"({"off_delay_minutes":3})", R"({"enabled":true})", "off_delay_minutes", "3"},

        {"{}", R"({"auto_on_switches":[]})", "auto_on_switches", R"(["left","middle","right"])"},
        {"{}", R"({"auto_on_switches":[1,null]})", "auto_on_switches", R"(["left","middle","right"])"},
        {"{}", R"({"auto_on_switches":["first",3,"second"]})", "auto_on_switches", R"(["first","second"])"},
        {"{}", R"({"autoOnSwitches":["first"]})", "auto_on_switches", R"(["left","middle","right"])"},
        {"{}", R"({"auto_off_switches":[]})", "auto_off_switches", R"(["left","middle","right"])"},
        {"{}", R"({"auto_off_switches":["right"]})", "auto_off_switches", R"(["right"])"},

        {"{}", R"({"visible_switches":[]})", "visible_switches", "[]"},
        {"{}", R"({"visible_switches":[1,"left"]})", "visible_switches", R"(["left"])"},
        {"{}", R"({"visibleSwitches":["first"]})", "visible_switches", R"(["first"])"},
        {"{}", R"({"visible_switches":"x","visibleSwitches":["first"]})", "visible_switches", R"(["first"])"},
        {"{}", R"({"visible_switches":[],"visibleSwitches":["first"]})", "visible_switches", "[]"},
        {"{}", R"({"controllableSwitches":[]})", "controllable_switches", "[]"},

        {"{}", R"({"patrolEnabled":1})", "patrol_enabled", "true"},
        {"{}", R"({"patrol_interval":30.5})", "patrol_interval", "30"},
        {"{}", R"({"patrol_interval":null,"patrolInterval":-1})", "patrol_interval", "-1"},
    };
    // For lists, non-strings are dropped. An auto-on or auto-off list left empty falls back to
    // left, middle, right, and top-level autoOnSwitches is not read. visible_switches may stay
    // empty, and visibleSwitches is used only when the snake key is not an array.
    for (const auto& c : cases) {
        LightModel fresh;
        fresh.UpdateLightSettings(JsonText(c.before));
        // The second push applies on top of "before", which is how null and absent keys are shown
        // to keep earlier values.
        fresh.UpdateLightSettings(JsonText(c.push));
        EXPECT_EQ(field(fresh, c.key), c.want) << c.before << " then " << c.push;
    }
}

// Names merge per position. Empty texts and non-string values keep the default, non-object columns
// are skipped, and unknown positions ("fifth" for col4) or columns (col7) are dropped.
TEST_F(LightSettingsTest, SwitchNamesOverwriteOnlyNonEmptyPositionTexts) {
    light.UpdateLightSettings(JsonText(R"({"switch_names":{
        "col2":{"left":"","right":"R2"},
        "col3":"bad",
        "col4":{"first":7,"second":"S4","fifth":"x"},
        "col7":{"left":"z"}}})"));
    // Indexed by switch count and then position, so n[2][1] is the right-hand name of the
    // two-switch layout.
    auto n = light.GetLightSettings()->SwitchNames;
    EXPECT_EQ(n[2][0], "照明");
    EXPECT_EQ(n[2][1], "R2");
    EXPECT_EQ(util::Dump(ToJson(n)["col3"]), util::Dump(ToJson(defaultSwitchNames())["col3"]));
    EXPECT_EQ(util::Dump(ToJson(n)["col4"]),
              R"({"first":"主灯","second":"S4","third":"氛围","fourth":"门牌"})");

    // A later push applies on top; the alternate key serves when the first is not an object.
    light.UpdateLightSettings(
        JsonText(R"({"switch_names":5,"switchNames":{"col2":{"left":"L2"},"col1":{"single":"one"}}})"));
    // The second push layers on the first. col2 "right" stays "R2" from before, and switchNames is
    // read because switch_names is 5.
    n = light.GetLightSettings()->SwitchNames;
    EXPECT_EQ(n[2][0], "L2");
    EXPECT_EQ(n[2][1], "R2");
    EXPECT_EQ(n[1][0], "one");
}

// A colN object replaces that size's ColSettings whole: fields it lacks become empty lists, not
// defaults. A wrong-kind list inside (col5) comes out empty too. A non-object value (col3) is
// ignored, leaving defaultColSettings(3).
TEST_F(LightSettingsTest, ColumnObjectsReplaceASizeWhole) {
    light.UpdateLightSettings(JsonText(R"({"col4":{"visibleSwitches":["first",2,"third"]},
                                 "col5":{"autoOnSwitches":"x"},
                                 "col3":"not an object"})"));
    const LightSettings s = *light.GetLightSettings();
    EXPECT_EQ(util::Dump(ToJson(s.Cols[4])),
              R"({"autoOnSwitches":[],"autoOffSwitches":[],"visibleSwitches":["first","third"],)"
              R"("controllableSwitches":[],"disablePhysicalPanelSwitches":[]})");
    EXPECT_EQ(util::Dump(ToJson(s.Cols[5])), util::Dump(ToJson(ColSettings{})));
    EXPECT_EQ(util::Dump(ToJson(s.Cols[3])), util::Dump(ToJson(defaultColSettings(3))));
    EXPECT_EQ(s.Cols[3].AutoOnSwitches, (std::vector<std::string>{"left", "middle", "right"}));
    EXPECT_TRUE(s.Cols[3].DisablePhysicalPanelSwitches.empty());
}

// Rooms of 1 to 7 switches: room "R<n>" with switches "switch.<n>_<i>".
class SwitchLayoutTest : public LightSettingsTest {
protected:
    // Rooms must be loaded before the lookups below can resolve entities. Names are pushed for
    // col1 to col6 only, leaving seven-switch rooms with no column of their own.
    void SetUp() override {
        LightSettingsTest::SetUp();
        util::Json rooms = util::Json::array();
        for (int n = 1; n <= 7; ++n) {
            util::Json devices = util::Json::array();
            for (int i = 0; i < n; ++i) devices.push_back({{"entity_id", id(n, i)}, {"state", "off"}});
            rooms.push_back({{"roomNo", "R" + std::to_string(n)}, {"devices", devices}});
        }
        light.UpdateLightRooms(rooms);
        light.UpdateLightSettings(JsonText(R"({"switch_names":{
            "col1":{"single":"1s"},
            "col2":{"left":"2l","right":"2r"},
            "col3":{"left":"3l","middle":"3m","right":"3r"},
            "col4":{"first":"4a","second":"4b","third":"4c","fourth":"4d"},
            "col5":{"first":"5a","second":"5b","third":"5c","fourth":"5d","fifth":"5e"},
            "col6":{"first":"6a","second":"6b","third":"6c","fourth":"6d","fifth":"6e","sixth":"6f"}}})"));
    }
    // Builds the entity id of switch i in the room with n switches, e.g. id(4, 3) is "switch.4_3".
    static std::string id(int n, int i) { return "switch." + std::to_string(n) + "_" + std::to_string(i); }
};

// A switch's name comes from the column matching its room's switch count, by device index. Seven
// switches use the three-switch names, with indexes 2 to 6 all named "3r", yet the filter "right"
// selects only index 2. Filters keep device order ({"fifth","first"} gives 0 then 4) and ignore
// position names from other layouts. An empty filter returns every switch.
TEST_F(SwitchLayoutTest, NamesAndPositionsByCount) {
    struct Case {
        int n;
        std::vector<std::string> names;
        std::vector<std::string> filter;
        std::vector<int> selected;
    } cases[] = {
        {1, {"1s"}, {"single"}, {0}},
        {2, {"2l", "2r"}, {"right"}, {1}},
        {3, {"3l", "3m", "3r"}, {"left", "right"}, {0, 2}},
        {4, {"4a", "4b", "4c", "4d"}, {"fourth", "left"}, {3}},
        {5, {"5a", "5b", "5c", "5d", "5e"}, {"fifth", "first"}, {0, 4}},
        {6, {"6a", "6b", "6c", "6d", "6e", "6f"}, {"sixth", "middle"}, {5}},
        {7, {"3l", "3m", "3r", "3r", "3r", "3r", "3r"}, {"left", "middle", "right"}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names, all, want;
        for (int i = 0; i < c.n; ++i) {
            names.push_back(light.GetLightSwitchName(id(c.n, i)));
            all.push_back(id(c.n, i));
        }
        for (int i : c.selected) want.push_back(id(c.n, i));
        EXPECT_EQ(names, c.names) << c.n << " switches";
        EXPECT_EQ(light.GetLightRoomEntityIDsFiltered("R" + std::to_string(c.n), c.filter), want)
            << c.n << " switches";
        EXPECT_EQ(light.GetLightRoomEntityIDsFiltered("R" + std::to_string(c.n), {}), all)
            << c.n << " switches";
    }
    EXPECT_EQ(light.GetLightSwitchName("switch.none"), "");
    EXPECT_TRUE(light.GetLightRoomEntityIDsFiltered("R9", {}).empty());
}

// Each column's disable list is matched against the room's own layout. A col6 entry of "right"
// matches no six-switch position, so index 5 stays enabled. In a seven-switch room, col3's "right"
// entry disables index 6 but not index 1. Five-switch rooms have no list, and an unknown entity
// reports Found false.
TEST_F(SwitchLayoutTest, PanelTest) {
    light.UpdateLightSettings(JsonText(R"({
        "col2":{"disablePhysicalPanelSwitches":["right"]},
        "col3":{"disablePhysicalPanelSwitches":["right"]},
        "col4":{"disablePhysicalPanelSwitches":["fourth"]},
        "col6":{"disablePhysicalPanelSwitches":["right"]}})"));
    struct Case {
        std::string entity;
        bool disabled;
        bool found;
    } cases[] = {
        {id(2, 1), true, true},  {id(2, 0), false, true},       {id(1, 0), false, true},
        {id(3, 2), true, true},  {id(3, 1), false, true},       {id(7, 6), true, true},
        {id(7, 1), false, true}, {id(4, 3), true, true},        {id(5, 3), false, true},
        {id(6, 5), false, true}, {"switch.none", false, false},
    };
    for (const auto& c : cases) {
        auto p = light.IsLightPhysicalPanelDisabled(c.entity);
        EXPECT_EQ(p.Disabled, c.disabled) << c.entity;
        EXPECT_EQ(p.Found, c.found) << c.entity;
    }
}

// Pins the JSON shapes: default names per column and LightRoom with empty arrays and isOnline
// false. Device entries use entity_id, device_name and state.
TEST(LightJson, Forms) {
    EXPECT_EQ(util::Dump(ToJson(defaultSwitchNames())["col3"]),
              R"({"left":"照明","middle":"氛围","right":"门牌"})");
    EXPECT_EQ(
        util::Dump(ToJson(defaultSwitchNames())["col6"]),
        R"({"first":"主灯","second":"射灯","third":"氛围","fourth":"装饰","fifth":"辅灯","sixth":"门牌"})");
    LightRoom r;
    r.ID = 4;
    r.RoomNo = "L1";
    EXPECT_EQ(util::Dump(ToJson(r)),
              R"({"id":4,"roomNo":"L1","roomName":"","machines":[],"devices":[],"isOnline":false})");
    r.Devices.push_back({"switch.a", "A", "on"});
    EXPECT_EQ(util::Dump(ToJson(r)["devices"]),
              R"([{"entity_id":"switch.a","device_name":"A","state":"on"}])");
    auto s = ToJson(LightSettings{});
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this check relies on the JSON object keeping the
    // order in which ToJson inserts keys, with col1 to col6 last.
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "enabled", "auto_on_when_boot", "auto_on_switches", "off_delay_minutes",
                        "auto_off_switches", "visible_switches", "controllable_switches", "patrol_enabled",
                        "patrol_interval", "switch_names", "col1", "col2", "col3", "col4", "col5", "col6"}));
}

}  // namespace
}  // namespace velquon::config
