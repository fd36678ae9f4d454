/*
 * Drives the host through its page from login to being kicked: `startHost` and `login` must come
 * first, since every check reads page events or backend records that the login produced. It then
 * checks the cafe data the login delivered, sends a room command and a light command and follows
 * each to the backend and the operation log, binds a PC and reads the binding back from the
 * database and from the page. Last, it pushes backend messages and checks the event each one
 * raises on the page.
 */
#include <set>

#include "acceptance/acceptance_fixture.h"
#include "peers/cafe_fixture.h"

namespace velquon::acceptance {
namespace {

TEST_F(AcceptanceTest, ThePageLogsInControlsBindsAndHearsOfEachChange) {
    startHost();
    login();
    // The login raised the link's events with the cafe in them.
    auto devices = page->Events("devices-updated");
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices[0]["type"], "devices");
    bool unitListed = false;
    for (const auto& d : devices[0]["data"]) {
        // Keeps the mode check of the last entry for this unit, so `unitListed` stays false if the
        // unit is absent or its mode is not cool.
        if (d["entity_id"] == "climate.room_101") unitListed = d["attributes"]["hvac_mode"] == "cool";
    }
    EXPECT_TRUE(unitListed) << devices[0]["data"];
    for (const char* key : {"rooms", "deviceToRoom", "machineToRoom"}) {
        EXPECT_TRUE(devices[0]["config"].contains(key)) << key;
    }
    EXPECT_EQ(page->Events("server-config-updated")[0]["data"]["acSettings"]["clientMaxTemp"], 28);
    EXPECT_EQ(page->Events("light-settings-updated")[0]["enabled"], true);
    EXPECT_EQ(page->Events("light-rooms-updated")[0].size(), 3u);

    auto control =
        page->Call("ControlRoom", Json::array({{{"roomNo", "102"}, {"action", "power"}, {"value", "on"}}}));
    ASSERT_TRUE(control);
    EXPECT_EQ((*control)["result"]["code"], 0) << *control;
    // Powering room 102 on goes out as `set_hvac_mode` with cool and 24; the whole object is
    // compared, so an extra or missing field fails the check.
    EXPECT_TRUE(waitBackend("control", [](const Json& d) {
        return d == Json{{"entity_id", "climate.room_102"},
                         {"action", "set_hvac_mode"},
                         {"params", {{"hvac_mode", "cool"}, {"temperature", 24}}}};
    }));
    auto light = page->Call("ControlLight", Json::array({"switch.l2_left", "turn_on"}));
    ASSERT_TRUE(light);
    EXPECT_EQ((*light)["result"]["success"], true) << *light;
    EXPECT_TRUE(waitBackend("light_control", [](const Json& d) {
        return d == Json{{"entity_id", "switch.l2_left"}, {"action", "turn_on"}};
    }));
    // Each command must leave an operation log entry credited to the central desk whose action
    // contains the word; the order of the two entries is not checked.
    for (const char* action : {"开机", "灯开启"}) {
        EXPECT_TRUE(page->WaitEvent("oplog-added", testing::kWaitBound, [&](const Json& d) {
            return d["operator"] == "中控端" &&
                   d["action"].get<std::string>().find(action) != std::string::npos;
        })) << action;
    }

    auto bound = page->Call("BindComputerToRoom", Json::array({"PC-099", "102"}));
    ASSERT_TRUE(bound);
    EXPECT_EQ((*bound)["result"]["success"], true) << *bound;
    // Reads the database file directly, so the binding is checked as stored and not only as the
    // host reports it.
    testing::RawDb db(dbFile());
    EXPECT_EQ(db.Text("SELECT room_no FROM computer_bindings WHERE computer_name = 'PC-099' AND "
                      "binding_type = 'ac'"),
              "102");
    auto bindings = page->Call("GetComputerNameBindings");
    ASSERT_TRUE(bindings);
    EXPECT_EQ((*bindings)["result"]["PC-099"], "102") << *bindings;

    // A report from the backend reaches the page with its mode filled from the state.
    backendPush(Json{
        {"type", "state_update"},
        {"data", {{"entity_id", "climate.room_102"}, {"state", "cool"}, {"attributes", Json::object()}}}});
    // Filtering by entity keeps any earlier `state-update` for another unit from being taken.
    auto state = page->WaitEvent("state-update", testing::kWaitBound,
                                 [](const Json& d) { return d["data"]["entity_id"] == "climate.room_102"; });
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["data"]["attributes"]["hvac_mode"], "cool");

    backendPush(Json{{"type", "version_push"},
                     {"data",
                      {{"version", "1.1.68"},
                       {"version_code", 10168},
                       {"download_url", ""},
                       {"changelog", "修复"},
                       {"force_update", false},
                       {"file_size", 10},
                       {"file_hash", "ab"}}}});
    auto offer = page->WaitEvent("version-push", testing::kWaitBound);
    ASSERT_TRUE(offer);
    // The offer pairs the host's own version with the pushed `version_code`.
    EXPECT_EQ((*offer)["current_version"], "1.1.67");
    EXPECT_EQ((*offer)["version_code"], 10168);

    // Logged in elsewhere: the page hears of it and of the link going down.
    backendPush(Json{{"type", "kicked"}, {"msg", "账号在别处登录"}});
    auto kicked = page->WaitEvent("account-kicked", testing::kWaitBound);
    ASSERT_TRUE(kicked);
    EXPECT_EQ(*kicked, (Json{{"msg", "账号在别处登录"}}));
    // Being kicked also drops the backend link, which the page sees as `connected` false.
    EXPECT_TRUE(page->WaitEvent("websocket-status", testing::kWaitBound,
                                [](const Json& d) { return d["connected"] == false; }));
}

}  // namespace
}  // namespace velquon::acceptance
