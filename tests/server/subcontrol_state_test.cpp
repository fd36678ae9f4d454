/*
 * Checks the full_state snapshot a terminal receives on login and the way an account's permissions
 * filter that snapshot and later pushes. FullStateTest fills the config, light model, device
 * registry, group tables, computer bindings, and client, scanner and WS sources. Each test then
 * logs in accounts and compares fields of the JSON they receive. buildRoomPermissionSet is also
 * tested on its own, along with permission-aware full-state rebroadcasts and the cached weather
 * answer.
 */
#include "server/subcontrol_state.h"

#include <gtest/gtest.h>

#include "server/subcontrol_fixture.h"
#include "storage/shared_tables.h"
#include "storage/user_tables.h"

namespace velquon::server::testing {
namespace {

using Strings = std::vector<std::string>;
using util::Json;

// Gathers an object's keys into a sorted set, so a comparison ignores key order and catches both
// missing and extra keys.
std::set<std::string> keysOf(const Json& obj) {
    std::set<std::string> out;
    for (const auto& [k, v] : obj.items()) out.insert(k);
    return out;
}

// Takes one string field from each element in list order, with "" for an element that lacks it, so
// order and filtering are checked together.
Strings field(const Json& list, const char* key) {
    Strings out;
    for (const auto& el : list) out.push_back(el.value(key, ""));
    return out;
}

// Three air-conditioning rooms, two light rooms, groups of both kinds (one light group holding an
// air-conditioning room's number), bindings, registered and online PCs.
class FullStateTest : public SubControlServerTest {
protected:
    void SetUp() override {
        SubControlServerTest::SetUp();
        // Init comes before Update and UpdateRooms so they act on an initialised store.
        config_.Init();
        config_.Update([](config::Config& c) {
            c.NetbarName = "星河网咖";
            c.AcSettings.ClientMinTemp = 17;
            c.AcSettings.ClientMaxTemp = 29;
        });
        // Room 101 has two units and machines "1","2", room 102 has one unit, and room 103 has
        // none.
        config_.UpdateRooms({
            config::Room{"101",
                         "一号",
                         "店",
                         16,
                         30,
                         26,
                         "cool",
                         "auto",
                         true,
                         {{"ac.101a", "甲"}, {"ac.101b", "乙"}},
                         {"1", "2"}},
            config::Room{"102", "二号", "店", 18, 28, 25, "heat", "high", false, {{"ac.102", "丙"}}, {"3"}},
            config::Room{"103", "三号", "店", 16, 30, 26, "cool", "auto", true, {}, {}},
        });
        // ac.103 is mapped but never added to the registry, which the deviceToRoom size check
        // relies on.
        config_.UpdateDeviceToRoom(
            {{"ac.101a", "101"}, {"ac.101b", "101"}, {"ac.102", "102"}, {"ac.103", "103"}});
        light_.UpdateLightRooms(Json::parse(R"([
            {"id":1,"roomNo":"L1","roomName":"灯一","machines":["1"],"isOnline":true,
             "devices":[{"entity_id":"switch.l1","device_name":"左","state":"on"}]},
            {"id":2,"roomNo":"L2","roomName":"灯二","machines":[],
             "devices":[{"entity_id":"switch.l2","device_name":"右","state":"off"}]},
            {"id":3,"roomNo":"L3","roomName":"灯三","machines":[],"devices":[]}
        ])"));
        light_.UpdateLightSettings(Json{{"enabled", true}, {"offDelayMinutes", 7}});

        auto& registry = devices_;
        // The three states give one case each for isOnline: unavailable and unknown in room 101,
        // off in room 102.
        registry.UpdateFromData(config_, Json{{"entity_id", "ac.101a"}, {"state", "unavailable"}});
        registry.UpdateFromData(config_, Json{{"entity_id", "ac.101b"}, {"state", "unknown"}});
        registry.UpdateFromData(config_, Json{{"entity_id", "ac.102"},
                                              {"state", "off"},
                                              {"attributes", {{"temperature", 25}, {"hvac_mode", "off"}}}});

        for (const auto& [id, name, type] :
             std::vector<std::tuple<std::string, std::string, std::string>>{{"gA", "前区", "ac"},
                                                                            {"gB", "后区", "ac"},
                                                                            {"gL", "灯区", "light"},
                                                                            {"gX", "错类", "light"}}) {
            ASSERT_TRUE(storage::CreateRoomGroup({id, name, type, {}}).ok());
        }
        ASSERT_TRUE(storage::SetRoomGroups("101", {"gA"}, "ac").ok());
        ASSERT_TRUE(storage::SetRoomGroups("102", {"gA"}, "ac").ok());
        ASSERT_TRUE(storage::SetRoomGroups("103", {"gB"}, "ac").ok());
        ASSERT_TRUE(storage::SetRoomGroups("L2", {"gL"}, "light").ok());
        // gX is a light group holding an air-conditioning room number; it tests that group kind,
        // not room number, decides which filter a group feeds.
        ASSERT_TRUE(storage::SetRoomGroups("101", {"gX"}, "light").ok());  // a light group with an ac number
        ASSERT_TRUE(storage::SaveComputerBinding("pc-a", "ac", "101").ok());
        ASSERT_TRUE(storage::SaveComputerBinding("pc-b", "ac", "102").ok());
        ASSERT_TRUE(storage::SaveComputerBinding("pc-a", "light", "L1").ok());
        ASSERT_TRUE(storage::SaveComputerBinding("pc-c", "light", "L2").ok());

        // c3 has no room, so it survives every room filter in FilteringByRoomsAndGroups.
        server_->SetClientSource([] {
            return std::vector<RegisteredPC>{{"c1", "1", "pc-a", "101", "10.0.0.1", 1000},
                                             {"c2", "3", "pc-b", "102", "10.0.0.2", 2000},
                                             {"c3", "9", "pc-z", "", "10.0.0.9", 3000}};
        });
        server_->SetScannerSource([] {
            // The second scanner entry has no computer name, and it is absent from
            // ipOnlineComputers.
            return std::vector<OnlinePC>{{"10.0.0.1", "pc-a", "101", "L1"}, {"10.0.0.5", "", "", ""}};
        });
        server_->SetWSClient([] { return true; });
    }

    // Returns a null Json when no full_state arrived, so the later field checks fail rather than
    // crash.
    Json fullStateOf(const std::string& username) {
        auto t = login(username);
        auto all = t->MessagesOfType("full_state");
        return all.empty() ? Json() : all.front().json;
    }
};

TEST_F(FullStateTest, UnrestrictedAccountSeesEverything) {
    account("all");
    auto t = login("all");
    const auto msg = t->MessagesOfType("full_state").at(0);
    const Json& s = msg.json;
    EXPECT_EQ(keysOf(s),
              (std::set<std::string>{"type", "rooms", "devices", "deviceToRoom", "machineToRoom",
                                     "lightMachineToRoom", "netbarName", "wsConnected", "onlineClients",
                                     "ipOnlineComputers", "acSettings", "lightRooms", "lightSettings",
                                     "acGroups", "lightGroups", "weather"}));
    // The raw text starts with the alphabetically first key, which shows the top-level keys are
    // serialised in ascending order.
    EXPECT_EQ(msg.text.substr(0, 12), R"({"acGroups":)");  // keys in ascending order

    EXPECT_EQ(field(s["rooms"], "roomNo"), (Strings{"101", "102", "103"}));
    EXPECT_EQ(s["rooms"][0], (Json{{"roomNo", "101"},
                                   {"roomName", "一号"},
                                   {"minTemp", 16},
                                   {"maxTemp", 30},
                                   {"defaultTemp", 26},
                                   {"mode", "cool"},
                                   {"fan", "auto"},
                                   {"allowClientControl", true},
                                   {"devices",
                                    {{{"entity_id", "ac.101a"}, {"device_name", "甲"}},
                                     {{"entity_id", "ac.101b"}, {"device_name", "乙"}}}},
                                   {"machines", {"1", "2"}},
                                   {"onlineCount", 1},
                                   {"isOnline", false}}));  // unavailable and unknown do not count
    EXPECT_TRUE(s["rooms"][1]["isOnline"].get<bool>());     // "off" does
    EXPECT_FALSE(s["rooms"][2]["isOnline"].get<bool>());    // no devices at all

    EXPECT_EQ(keysOf(s["devices"]), (std::set<std::string>{"ac.101a", "ac.101b", "ac.102"}));
    EXPECT_EQ(s["devices"]["ac.102"], (Json{{"entity_id", "ac.102"},
                                            {"state", "off"},
                                            {"attributes", {{"temperature", 25}, {"hvac_mode", "off"}}}}));
    // Four entries although the registry holds three: ac.103 comes from the mapping alone.
    EXPECT_EQ(s["deviceToRoom"].size(), 4u);  // also entities the registry does not hold
    EXPECT_EQ(s["machineToRoom"], (Json{{"pc-a", "101"}, {"pc-b", "102"}}));
    EXPECT_EQ(s["lightMachineToRoom"], (Json{{"pc-a", "L1"}, {"pc-c", "L2"}}));
    EXPECT_EQ(s["lightRooms"][0],
              (Json{{"id", 1},
                    {"roomNo", "L1"},
                    {"roomName", "灯一"},
                    {"machines", {"1"}},
                    {"devices", {{{"entity_id", "switch.l1"}, {"device_name", "左"}, {"state", "on"}}}},
                    {"isOnline", true}}));
    EXPECT_EQ(s["lightRooms"][2]["devices"], Json::array());
    EXPECT_EQ(s["lightSettings"],
              (Json{{"enabled", true}, {"autoOnWhenBoot", true}, {"offDelayMinutes", 7}}));
    EXPECT_EQ(field(s["acGroups"], "id"), (Strings{"gA", "gB"}));  // by name
    EXPECT_EQ(s["acGroups"][0],
              (Json{{"id", "gA"}, {"name", "前区"}, {"type", "ac"}, {"rooms", {"101", "102"}}}));
    EXPECT_EQ(field(s["lightGroups"], "id"), (Strings{"gL", "gX"}));
    EXPECT_EQ(field(s["onlineClients"], "clientId"), (Strings{"c1", "c2", "c3"}));
    // Searched in the raw text because inside each client entry the fields keep this declared
    // order, clientId first and connectedAt last, not alphabetical order.
    EXPECT_NE(msg.text.find(R"({"clientId":"c1","seatNo":"1","computerName":"pc-a","roomNo":"101",)"
                            R"("ip":"10.0.0.1","connectedAt":1000})"),
              std::string::npos);
    EXPECT_EQ(
        s["ipOnlineComputers"],
        (Json{{"pc-a", {{"ip", "10.0.0.1"}, {"online", true}, {"acRoomNo", "101"}, {"lightRoomNo", "L1"}}}}));
    EXPECT_EQ(s["acSettings"], (Json{{"clientMinTemp", 17}, {"clientMaxTemp", 29}}));
    EXPECT_EQ(s["netbarName"], "星河网咖");
    EXPECT_EQ(s["wsConnected"], true);
    // No weather getter is set in this test, so weather is null.
    EXPECT_TRUE(s["weather"].is_null());
}

TEST_F(FullStateTest, FilteringByRoomsAndGroups) {
    struct Case {
        const char* name;
        subcontrol::Permissions permissions;
        Strings rooms, acGroups, lightRooms, lightGroups, clients, machines;
    };
    // The four permission fields, as these cases use them, are air-conditioning rooms, light
    // rooms, air-conditioning groups and light groups. An empty kind leaves that kind unfiltered,
    // which is why the light columns stay full in the first five cases.
    const Case cases[] = {
        {"one room",
         {{"101"}, {}, {}, {}},
         {"101"},
         {},
         {"L1", "L2", "L3"},
         {"gL", "gX"},
         {"c1", "c3"},
         {"pc-a"}},
        {"one group",
         {{}, {}, {"gA"}, {}},
         {"101", "102"},
         {"gA"},
         {"L1", "L2", "L3"},
         {"gL", "gX"},
         {"c1", "c2", "c3"},
         {"pc-a", "pc-b"}},
        {"room and group",
         {{"103"}, {}, {"gA"}, {}},
         {"101", "102", "103"},
         {"gA"},
         {"L1", "L2", "L3"},
         {"gL", "gX"},
         {"c1", "c2", "c3"},
         {"pc-a", "pc-b"}},
        {"a light group names no air-conditioning room",
         {{}, {}, {"gX"}, {}},
         {},
         {},
         {"L1", "L2", "L3"},
         {"gL", "gX"},
         {"c3"},
         {}},
        {"unknown group", {{}, {}, {"nope"}, {}}, {}, {}, {"L1", "L2", "L3"}, {"gL", "gX"}, {"c3"}, {}},
        {"light group only",
         {{}, {}, {}, {"gL"}},
         {"101", "102", "103"},
         {"gA", "gB"},
         {"L2"},
         {"gL"},
         {"c1", "c2", "c3"},
         {"pc-a", "pc-b"}},
    };
    // Each case gets a fresh user name because accounts persist in the database across loop turns.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = "u" + std::to_string(++n);
        account(user, "", c.permissions);
        Json s = fullStateOf(user);
        EXPECT_EQ(field(s["rooms"], "roomNo"), c.rooms);
        EXPECT_EQ(field(s["acGroups"], "id"), c.acGroups);
        EXPECT_EQ(field(s["lightRooms"], "roomNo"), c.lightRooms);
        EXPECT_EQ(field(s["lightGroups"], "id"), c.lightGroups);
        EXPECT_EQ(field(s["onlineClients"], "clientId"), c.clients);
        Strings machines;
        for (const auto& [k, v] : s["machineToRoom"].items()) machines.push_back(k);
        EXPECT_EQ(machines, c.machines);
        // Every deviceToRoom entry must map into a permitted room. In the "one room" case only
        // ac.101a and ac.101b may remain.
        for (const auto& [entity, room] : s["deviceToRoom"].items()) {
            EXPECT_NE(std::find(c.rooms.begin(), c.rooms.end(), room.get<std::string>()), c.rooms.end())
                << entity;
        }
        // Every case, even the ones left with no rooms, still sees the pc-a scanner entry.
        EXPECT_EQ(s["ipOnlineComputers"].size(), 1u);  // never filtered
    }
}

TEST(RoomPermissionSet, KindsAndRestriction) {
    const std::vector<storage::RoomGroupRecord> groups{
        {"g1", "a", "ac", {"101", "102"}}, {"g2", "b", "light", {"201"}}, {"g3", "c", "ac", {}}};
    // The source returns this fixed list, so group kinds and members come only from the three
    // records above.
    GroupSource source([&] { return groups; });
    subcontrol::Permissions none;
    subcontrol::Permissions byGroup{{}, {}, {"g1", "g2"}, {}};
    subcontrol::Permissions emptyGroup{{}, {}, {"g3"}, {}};

    // A null pointer and all-empty permissions both leave a kind unrestricted.
    EXPECT_FALSE(buildRoomPermissionSet(nullptr, RoomKind::AC, source).restricted);
    EXPECT_FALSE(buildRoomPermissionSet(&none, RoomKind::Light, source).restricted);
    auto ac = buildRoomPermissionSet(&byGroup, RoomKind::AC, source);
    EXPECT_TRUE(ac.restricted);
    EXPECT_EQ(ac.rooms, (std::set<std::string>{"101", "102"}));
    // g2 is a light group but sits in the air-conditioning group field, so it is ignored and Light
    // stays unrestricted, while g1 restricts AC to 101 and 102.
    EXPECT_FALSE(buildRoomPermissionSet(&byGroup, RoomKind::Light, source).restricted);
    // g3 has no rooms, yet naming it restricts AC to an empty set that permits nothing.
    auto empty = buildRoomPermissionSet(&emptyGroup, RoomKind::AC, source);
    EXPECT_TRUE(empty.restricted);  // restricted though nothing is left
    EXPECT_FALSE(empty.Permits("101"));
}

TEST_F(FullStateTest, PushesReachOnlyPermittedTerminals) {
    account("all");
    // r101 may use air-conditioning room 101 and light room L1 only.
    account("r101", "", {{"101"}, {"L1"}, {}, {}});
    auto all = login("all");
    auto r101 = login("r101");
    // Never logged in, so it must receive no push at all.
    auto anonymous = connect();

    struct Push {
        const char* name;
        std::function<void()> send;
        const char* type;
        bool reachesRestricted;
    };
    // From the cases: pushes about an entity or client with no room reach everyone. A scanner push
    // reaches a terminal when either of its rooms is permitted.
    const Push pushes[] = {
        {"state of a permitted unit",
         [&] {
             server_->BroadcastStateUpdate({{"entity_id", "ac.101a"}, {"state", "cool"}});
         },
         "state_update", true},
        {"state of another room's unit",
         [&] {
             server_->BroadcastStateUpdate({{"entity_id", "ac.102"}, {"state", "cool"}});
         },
         "state_update", false},
        {"state of another light room's switch",
         [&] {
             server_->BroadcastStateUpdate({{"entity_id", "switch.l2"}, {"state", "on"}});
         },
         "state_update", false},
        {"state of a permitted switch",
         [&] {
             server_->BroadcastStateUpdate({{"entity_id", "switch.l1"}, {"state", "on"}});
         },
         "state_update", true},
        {"state of an entity in no room",
         [&] {
             server_->BroadcastStateUpdate({{"entity_id", "ac.nowhere"}, {"state", "on"}});
         },
         "state_update", true},
        {"state without an id",
         [&] {
             server_->BroadcastStateUpdate({{"state", "on"}});
         },
         "state_update", true},
        {"log entry", [&] { server_->BroadcastLogAdded("01-01 00:00:00", "空调", "102", "中控端", "开机"); },
         "log_added", true},
        {"client of a permitted room",
         [&] { server_->BroadcastClientOnline("c1", "1", "pc-a", "101", "10.0.0.1"); }, "client_online",
         true},
        {"client of another room",
         [&] { server_->BroadcastClientOnline("c2", "3", "pc-b", "102", "10.0.0.2"); }, "client_online",
         false},
        {"client without a room", [&] { server_->BroadcastClientOffline("c3", "9", "pc-z", "", "10.0.0.9"); },
         "client_offline", true},
        {"client of another room leaving",
         [&] { server_->BroadcastClientOffline("c2", "3", "pc-b", "102", "x"); }, "client_offline", false},
        {"scanner: forbidden ac room, permitted light room",
         [&] { server_->BroadcastIPOnlineStatus("online", "pc-q", "10.0.0.3", "102", "L1"); },
         "ip_scanner_status", true},
        {"scanner: forbidden rooms of both kinds",
         [&] { server_->BroadcastIPOnlineStatus("offline", "pc-b", "10.0.0.2", "102", "L2"); },
         "ip_scanner_status", false},
        {"scanner: no rooms", [&] { server_->BroadcastIPOnlineStatus("online", "pc-n", "10.0.0.4", "", ""); },
         "ip_scanner_status", true},
    };
    for (const auto& p : pushes) {
        SCOPED_TRACE(p.name);
        // Messages accumulate across pushes, so each case compares counts before and after.
        const std::size_t before = r101->MessagesOfType(p.type).size();
        p.send();
        // After the sentinel, a push that did not reach r101 has been skipped, not delayed, so the
        // count is final.
        syncPushes({all.get(), r101.get()});
        // A zero wait suffices because the sentinel already proves delivery to this terminal.
        auto got = all->WaitFor(p.type, 0ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(r101->MessagesOfType(p.type).size(), before + (p.reachesRestricted ? 1 : 0));
        if (p.reachesRestricted) {
            ASSERT_TRUE(r101->WaitFor(p.type, 0ms).has_value());
        }
    }
    EXPECT_TRUE(anonymous->Messages().empty());

    // The pushed text uses sorted keys, with the payload nested under data or log.
    EXPECT_EQ(all->MessagesOfType("state_update")[0].text,
              R"({"data":{"entity_id":"ac.101a","state":"cool"},"type":"state_update"})");
    EXPECT_EQ(all->MessagesOfType("log_added")[0].text,
              R"({"log":{"action":"开机","deviceType":"空调","operator":"中控端","roomNo":"102",)"
              R"("time":"01-01 00:00:00"},"type":"log_added"})");
    EXPECT_EQ(
        all->MessagesOfType("client_online")[0].text,
        R"({"data":{"clientId":"c1","computerName":"pc-a","ip":"10.0.0.1","roomNo":"101","seatNo":"1"},)"
        R"("type":"client_online"})");
    EXPECT_EQ(all->MessagesOfType("ip_scanner_status")[0].text,
              R"({"data":{"acRoomNo":"102","computerName":"pc-q","ip":"10.0.0.3","lightRoomNo":"L1",)"
              R"("type":"online"},"type":"ip_scanner_status"})");
    // This message is the sentinel pushed by the first syncPushes call.
    EXPECT_EQ(all->MessagesOfType("ws_status")[0].text, R"({"connected":true,"type":"ws_status"})");
}

TEST_F(FullStateTest, BroadcastFullStateAndRefreshUseEachTerminalsPermissions) {
    const std::string r101 = account("r101", "", {{"101"}, {}, {}, {}});
    account("all");
    auto limited = login("r101");
    auto all = login("all");
    auto anonymous = connect();

    // The groups update resends full_state to each logged-in terminal, filtered by that terminal's
    // own permissions; anonymous gets nothing.
    server_->BroadcastGroupsUpdate();
    auto a = limited->WaitFor("full_state");
    auto b = all->WaitFor("full_state");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(field(a->json["rooms"], "roomNo"), Strings{"101"});
    EXPECT_EQ(field(b->json["rooms"], "roomNo"), (Strings{"101", "102", "103"}));

    // Replaces the permissions of this account's connected terminal and sends it a new full_state
    // limited to room 102.
    server_->RefreshClientByAccountID(r101, {{"102"}, {}, {}, {}});
    auto refreshed = limited->WaitFor("full_state");
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(field(refreshed->json["rooms"], "roomNo"), Strings{"102"});
    // The new permissions also govern commands.
    ASSERT_TRUE(limited->Send({{"cmd", "control_room"}, {"roomNo", "101"}, {"action", "power"}}));
    auto reply = limited->WaitFor("control_room_result");
    ASSERT_TRUE(reply.has_value());
    // Room 101 was allowed before the refresh, so this refusal shows commands check the new
    // permissions.
    EXPECT_EQ(reply->json["msg"], "没有该房间的控制权限");
    syncPushes({all.get()});
    // One full_state from login and one from the groups update; the refresh of r101 sent none to
    // this terminal.
    EXPECT_EQ(all->MessagesOfType("full_state").size(), 2u);
    EXPECT_TRUE(anonymous->Messages().empty());
}

TEST_F(FullStateTest, WeatherIsServedFromTheLastAnswerAndRefreshedInTheBackground) {
    account("alice");
    {
        auto t = login("alice");
        server_->BroadcastWeatherUpdate();
        auto w = t->WaitFor("weather_update");
        ASSERT_TRUE(w.has_value());
        // Without a getter, the weather_update push carries null.
        EXPECT_EQ(w->text, R"({"type":"weather_update","weather":null})");
    }

    std::mutex mu;
    WeatherInfo current{"深圳", "25", "晴"};
    std::atomic<int> calls{0};
    server_->SetWeatherGetter([&] {
        calls++;
        std::lock_guard lock(mu);
        return current;
    });
    auto t = login("alice");
    // Login answers from the last stored answer, which has empty fields while the background fetch
    // is still pending.
    EXPECT_EQ(t->MessagesOfType("full_state")[0].json["weather"],
              (Json{{"city", ""}, {"temp", ""}, {"text", ""}}));
    // The background fetch then pushes the fetched answer.
    auto pushed = t->WaitFor("weather_update");
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(pushed->text, R"({"type":"weather_update","weather":{"city":"深圳","temp":"25","text":"晴"}})");

    ASSERT_TRUE(t->Send({{"cmd", "get_state"}}));
    auto again = t->WaitFor("full_state");
    ASSERT_TRUE(again.has_value());
    // get_state now serves the stored answer.
    EXPECT_EQ(again->json["weather"]["city"], "深圳");

    // An explicit broadcast pushes even an unchanged answer; a refresh pushes only a change.
    server_->BroadcastWeatherUpdate();
    // An explicit broadcast sends weather_update even though the answer is unchanged.
    ASSERT_TRUE(t->WaitFor("weather_update").has_value());
    {
        std::lock_guard lock(mu);
        current.Temp = "26";
    }
    // get_state starts a background refresh; the changed temperature makes it push.
    ASSERT_TRUE(t->Send({{"cmd", "get_state"}}));
    auto changed = t->WaitFor("weather_update");
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->json["weather"]["temp"], "26");
    // The getter ran at least three times, once per background refresh seen in this test.
    EXPECT_GE(calls.load(), 3);
}

}  // namespace
}  // namespace velquon::server::testing
