/*
 * Checks how each pushed backend message, picked by its "type", changes the stored configuration,
 * the computer bindings, the device registry, the client notifications, the recorded events and
 * the logs. RecordingNotifier turns each ClientNotifier call into a short tag, so a test can
 * compare the whole call sequence. BackendPushesTest installs one of these notifiers after the
 * base fixture is set up, and pushConfig wraps data in a config message. Every test feeds messages
 * through push() and then inspects config, the config:: free functions, devices, events and logs.
 */
#include "app/backend_pushes.h"

#include "config/light.h"
#include "config/user_data.h"
#include "pushes_fixture.h"

namespace velquon::app::testing {
namespace {

// Each override appends a tag: "all", "light", or "machines:" followed by the JSON text of the
// machine list. This lets a test check the order of calls and the prefix of the machine
// notification.
class RecordingNotifier : public ClientNotifier {
public:
    void NotifyAllClientsToReregister() override { add("all"); }
    void PushLightSettingsToClients() override { add("light"); }
    void NotifyMachinesAdded(const std::vector<std::string>& m) override {
        add("machines:" + util::ValueText(Json(m)));
    }
    // Returns a copy taken under the lock, so the caller's vector stays unchanged while later
    // notifications are added.
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

private:
    void add(std::string c) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(c));
    }
    // Mutable so that the const Calls() can still lock it; it guards calls_ for Calls, Clear and
    // add alike.
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

class BackendPushesTest : public PushesTest {
protected:
    // The base fixture must be prepared first. Only then is the notifier handed to pushes, so
    // every push made in the test body is recorded.
    void SetUp() override {
        PushesTest::SetUp();
        pushes.SetClientNotifier(notifier);
    }
    // Builds the {"type": "config", "data": ...} envelope that push routes to the configuration
    // handler.
    void pushConfig(const Json& data) { push(Json{{"type", "config"}, {"data", data}}); }

    // A new notifier per fixture instance, so each test starts with an empty call list.
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

// Applying the full cafe configuration fills the rooms, both maps, the computer bindings, the
// known computers and the support contacts. It must also cause exactly one "all" notification and
// one "config" event.
TEST_F(BackendPushesTest, FixtureConfigurationIsApplied) {
    Json data = peers::DefaultCafe().config;
    pushConfig(data);
    const config::ConfigPtr snapshot = config.Get();
    const config::Config& c = *snapshot;
    EXPECT_EQ(c.Rooms.size(), data["rooms"].size());
    EXPECT_FALSE(c.MachineToRoom.empty());
    EXPECT_FALSE(c.DeviceToRoom.empty());
    EXPECT_FALSE(config::GetComputerNameToRoom().empty());
    EXPECT_FALSE(config::GetKnownComputers().empty());
    EXPECT_FALSE(config.GetSupportContacts().empty());
    EXPECT_EQ(notifier->Calls(), std::vector<std::string>{"all"});
    EXPECT_EQ(events.Named("config").size(), 1u);
}

// Sets a stored room rule, then pushes deliberately messy data. Invalid machines, devices and map
// entries are dropped, and the numbers are cut down to whole values.
TEST_F(BackendPushesTest, RoomsMachinesAndRules) {
    config::RoomSetting local;
    local.RemoteControlDisabled = 1;
    local.DisablePeriodEnabled = 1;
    local.DisableStartTime = "01:00";
    config.SetRoomSetting("101", local);
    pushConfig(*util::ParseJson(R"({
        "acSettings": {"clientMinTemp": 20.9, "clientMaxTemp": 28, "clientDisplayText": ""},
        "rooms": [{"roomNo": "101", "roomName": "A", "machines": [101, "102", 103.0, true, 104.5],
                   "devices": [{"entity_id": "climate.a", "device_name": 5}, 7],
                   "remoteControlDisabled": 0, "disabled": 1}, "junk"],
        "machineToRoom": {"101": "101", "bad": 3}})"));
    auto room = config.FindRoomByNo("101");
    ASSERT_TRUE(room);
    // A pushed clientMinTemp of 20.9 becomes 20, so it is truncated rather than rounded.
    // DefaultTemp falls back to 25 because the push gives none.
    EXPECT_EQ(room->MinTemp, 20);
    EXPECT_EQ(room->MaxTemp, 28);
    EXPECT_EQ(room->DefaultTemp, 25);
    // The bare 7 is dropped and only the object device stays. Its numeric device_name 5 becomes an
    // empty name.
    EXPECT_EQ(room->Devices.size(), 1u);
    EXPECT_EQ(room->Devices[0].DeviceName, "");
    // The machine list is rebuilt from the map afterwards.
    EXPECT_EQ(room->Machines, std::vector<std::string>{"101"});
    // The "bad": 3 entry is skipped, leaving only "101" → "101".
    EXPECT_EQ(config.Get()->MachineToRoom.size(), 1u);
    // The stored RemoteControlDisabled of 1 survives the pushed 0, and Disabled takes the pushed
    // 1. The disable-period fields fall back to 0 and an empty start time.
    auto rule = config.GetRoomSetting("101");
    EXPECT_EQ(rule.RemoteControlDisabled, 1);
    EXPECT_EQ(rule.Disabled, 1);
    EXPECT_EQ(rule.DisablePeriodEnabled, 0);
    EXPECT_EQ(rule.DisableStartTime, "");
    // Without deviceToRoom the map that the rooms built stays, with a warning.
    EXPECT_EQ(config.FindRoomByEntityID("climate.a"), "101");
    // The warning records rawType as null because the key is absent, not because it has a wrong
    // type.
    EXPECT_EQ(logs.Data("deviceToRoom解析失败或为空").at(0), (Json{{"rawType", nullptr}}));
}

TEST_F(BackendPushesTest, MachinesAsPushed) {
    pushConfig(
        *util::ParseJson(R"({"rooms": [{"roomNo": "1", "machines": [101, "102", 103.0, true, 104.5]}]})"));
    // Numbers become whole-number texts and other kinds are skipped; the missing machineToRoom then
    // empties the map and every room's list.
    EXPECT_EQ(logs.Data("房间配置已更新").at(0)["totalMachines"], 4);
    EXPECT_TRUE(config.Get()->MachineToRoom.empty());
    EXPECT_TRUE(config.FindRoomByNo("1")->Machines.empty());
}

// Only the keys present in acSettings overwrite stored values. An empty clientDisplayText is
// present, so it still replaces "old".
TEST_F(BackendPushesTest, AcSettingsKeepWhatThePushLeavesOut) {
    config::AcSettings s;
    s.NoPatrolEnabled = 1;
    s.NoPatrolStartTime = "23:00";
    config.UpdateAcSettings(s);
    config.Update([](config::Config& c) { c.ClientDisplayText = "old"; });
    pushConfig(*util::ParseJson(R"({"acSettings": {"patrolEnabled": 1, "clientDisplayText": ""}})"));
    auto now = config.Get();
    EXPECT_EQ(now->AcSettings.NoPatrolEnabled, 1);
    EXPECT_EQ(now->AcSettings.NoPatrolStartTime, "23:00");
    EXPECT_EQ(now->AcSettings.PatrolEnabled, 1);
    EXPECT_EQ(now->ClientDisplayText, "");
}

// The pushed computerNameToRoom replaces the stored map: PC-OLD disappears and PC-3 with an empty
// room is not stored. An empty address in computerNameIps keeps the known one, so PC-4 stays at
// 10.0.0.4.
TEST_F(BackendPushesTest, BindingsReplaceTheStoredOnesAndKeepKnownAddresses) {
    config::AddKnownComputer("PC-1", "10.0.0.1");
    config::AddKnownComputer("PC-4", "10.0.0.4");
    ASSERT_TRUE(config::SetComputerNameToRoom("PC-OLD", "9"));
    pushConfig(
        *util::ParseJson(R"({"computerNameToRoom": {"PC-1": "101", "PC-2": "102", "PC-3": "", "PC-4": "104"},
                                   "computerNameIps": {"PC-2": "10.0.0.2", "PC-4": ""}})"));
    auto b = config::GetComputerNameToRoom();
    EXPECT_EQ(b, (std::map<std::string, std::string>{{"PC-1", "101"}, {"PC-2", "102"}, {"PC-4", "104"}}));
    EXPECT_EQ(config::GetKnownComputerByName("PC-1")->IP, "10.0.0.1");
    EXPECT_EQ(config::GetKnownComputerByName("PC-2")->IP, "10.0.0.2");
    EXPECT_EQ(config::GetKnownComputerByName("PC-4")->IP, "10.0.0.4");

    // An empty config object empties the bindings, but known computers and their addresses remain.
    pushConfig(Json::object());
    EXPECT_TRUE(config::GetComputerNameToRoom().empty());
    EXPECT_TRUE(config::GetKnownComputerByName("PC-1"));
}

// With no configuration yet, a device list makes up one room per valid device, in list order, and
// "junk" is skipped. The expected numbers are R003, R002 and R1005.
TEST_F(BackendPushesTest, TemporaryConfigurationFromDevicesUntilAConfigArrives) {
    Json list = Json::array({Json{{"entity_id", "climate.x"}, {"name", "3F-05"}},
                             Json{{"entity_id", "climate.y"}, {"name", "大厅"}}, "junk",
                             Json{{"entity_id", "climate.z"}, {"name", "VIP 1005"}}});
    push(Json{{"type", "devices"}, {"data", list}});
    const config::ConfigPtr snapshot = config.Get();
    const config::Config& c = *snapshot;
    ASSERT_EQ(c.Rooms.size(), 3u);
    EXPECT_EQ(c.Rooms[0].RoomNo, "R003");
    EXPECT_EQ(c.Rooms[1].RoomNo, "R002");
    EXPECT_EQ(c.Rooms[2].RoomNo, "R1005");
    EXPECT_EQ(c.DeviceToRoom.at("climate.y"), "R002");

    // Once a real configuration has arrived, the same device list only fills the registry: it
    // still counts 3 devices while the rooms stay at 1.
    pushConfig(*util::ParseJson(R"({"rooms": [{"roomNo": "1"}], "deviceToRoom": {}})"));
    push(Json{{"type", "devices"}, {"data", list}});
    EXPECT_EQ(config.Get()->Rooms.size(), 1u);
    EXPECT_EQ(devices.Count(), 3u);
}

// Light settings and light rooms notify the client PCs only when something changed. The
// "lightRooms" event, however, fires on every push.
TEST_F(BackendPushesTest, LightSettingsAndRoomsTellTheClientPCs) {
    auto cafe = peers::DefaultCafe();
    // The first settings after login make every PC register; identical ones later push nothing.
    Json plain{{"enabled", true}, {"off_delay_minutes", 5}};
    push(Json{{"type", "light_settings"}, {"data", plain}});
    push(Json{{"type", "light_settings"}, {"data", plain}});
    EXPECT_EQ(notifier->Calls(), std::vector<std::string>{"all"});
    plain["enabled"] = false;
    push(Json{{"type", "light_settings"}, {"data", plain}});
    EXPECT_EQ(notifier->Calls(), (std::vector<std::string>{"all", "light"}));
    // Settings with names or column objects are always pushed.
    push(Json{{"type", "light_settings"}, {"data", cafe.lightSettings}});
    EXPECT_EQ(notifier->Calls().back(), "light");

    notifier->Clear();
    push(Json{{"type", "light_rooms"}, {"data", cafe.lightRooms}});
    ASSERT_EQ(notifier->Calls().size(), 1u);
    EXPECT_EQ(notifier->Calls()[0].rfind("machines:", 0), 0u);
    // An identical light room list adds no further notification, yet the event count below still
    // reaches 2.
    push(Json{{"type", "light_rooms"}, {"data", cafe.lightRooms}});
    EXPECT_EQ(notifier->Calls().size(), 1u);
    EXPECT_EQ(events.Named("lightRooms").size(), 2u);
}

// Table-driven: each message must cause either exactly one event with the given name and value, or
// no event at all. Malformed data only logs.
TEST_F(BackendPushesTest, PushesReachTheirHandlers) {
    const Json entity = peers::ClimateEntity("climate.room_101", "101空调", "heat", 26, "高风");
    const Json lightRoomList = peers::DefaultCafe().lightRooms;
    const Json offer = {{"version", "1.1.68"},  {"version_code", 10168}, {"download_url", "http://h/x.exe"},
                        {"changelog", "fixes"}, {"force_update", 1},     {"file_size", 1024},
                        {"file_hash", "abc"}};
    // event is nullptr when the message must reach no handler; value is the exact payload the
    // event must carry.
    struct Case {
        Json msg;
        const char* event;  // nullptr: no handler call
        Json value;
    };
    // In the last update_available case, camelCase keys become snake_case, and a versionCode of
    // 10168.9 becomes 10168.
    const Case cases[] = {
        {{{"type", "state_update"}, {"data", entity}}, "state", entity},
        {{{"type", "state_update"}, {"data", "x"}}, nullptr, nullptr},
        {{{"type", "config"}, {"data", {{"rooms", Json::array()}}}}, "config", {{"rooms", Json::array()}}},
        {{{"type", "config"}, {"data", Json::array()}}, nullptr, nullptr},
        {{{"type", "light_settings"}, {"data", {{"enabled", true}}}}, "lightSettings", {{"enabled", true}}},
        {{{"type", "light_settings"}}, nullptr, nullptr},
        {{{"type", "light_rooms"}, {"data", lightRoomList}}, "lightRooms", lightRoomList},
        {{{"type", "light_rooms"}, {"data", Json::object()}}, nullptr, nullptr},
        {{{"type", "devices"}, {"data", Json::object()}}, nullptr, nullptr},
        {{{"type", "ac_settings_updated"}, {"msg", "已保存"}}, "acSaved", {{"ok", true}, {"msg", "已保存"}}},
        {{{"type", "ac_settings_updated"}}, "acSaved", {{"ok", true}, {"msg", ""}}},
        {{{"type", "version_push"}, {"data", offer}}, "version", offer},
        {{{"type", "version_push"}, {"data", "1.1.68"}}, nullptr, nullptr},
        {{{"type", "update_available"}, {"code", 0}, {"data", offer}}, nullptr, nullptr},
        {{{"type", "update_available"}, {"data", offer}}, nullptr, nullptr},
        {{{"type", "update_available"}, {"code", 1}}, nullptr, nullptr},
        {{{"type", "update_available"},
          {"code", 1},
          {"data",
           {{"version", "1.1.68"},
            {"versionCode", 10168.9},
            {"downloadUrl", "http://h/x.exe"},
            {"changelog", "fixes"},
            {"forceUpdate", 1},
            {"fileSize", 2048},
            {"fileHash", "def"}}}},
         "versionCheck",
         {{"version", "1.1.68"},
          {"version_code", 10168},
          {"download_url", "http://h/x.exe"},
          {"changelog", "fixes"},
          {"force_update", false},
          {"file_size", 2048},
          {"file_hash", "def"}}},
    };
    // Events are cleared per case so that only the current message's events are compared. Logs are
    // not cleared, so the log checks after the loop count across all cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(util::Dump(c.msg));
        events.Clear();
        push(c.msg);
        auto all = events.All();
        if (!c.event) {
            EXPECT_TRUE(all.empty());
            continue;
        }
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].name, c.event);
        EXPECT_EQ(all[0].value, c.value);
    }
    EXPECT_EQ(logs.Data("收到版本更新推送").at(0), (Json{{"version", "1.1.68"}, {"forceUpdate", true}}));
    EXPECT_EQ(logs.CountMessage("已是最新版本"), 2u);
    EXPECT_EQ(logs.CountMessage("devices 消息数据为空或格式错误"), 1u);
    EXPECT_EQ(logs.CountMessage("handleConfig: data 解析失败"), 1u);

    // handleKicked is called directly rather than through push. Its event value is the reason text
    // itself.
    pushes.handleKicked("账号在其他设备登录");
    EXPECT_EQ(events.All().back().name, "kicked");
    EXPECT_EQ(events.All().back().value, "账号在其他设备登录");
}

// The devices event carries the raw list together with maps built from the current configuration:
// the rooms, deviceToRoom and machineToRoom.
TEST_F(BackendPushesTest, DevicesHandlerGetsListAndMaps) {
    // Once a configuration was applied, a device list only refreshes the registry.
    push(Json{{"type", "config"}, {"data", Json::object()}});
    config.UpdateRooms(
        {config::Room{.RoomNo = "101", .Devices = {{"climate.room_101", "101空调"}}, .Machines = {"1"}}});
    Json list = peers::DefaultCafe().devices;
    push(Json{{"type", "devices"}, {"data", list}});
    auto got = events.Named("devices");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value["list"], list);
    const Json& maps = got[0].value["maps"];
    EXPECT_EQ(maps["deviceToRoom"], (Json{{"climate.room_101", "101"}}));
    EXPECT_EQ(maps["machineToRoom"], (Json{{"1", "101"}}));
    ASSERT_EQ(maps["rooms"].size(), 1u);
    EXPECT_EQ(maps["rooms"][0]["roomNo"], "101");
    EXPECT_EQ(devices.Count(), list.size());
}

// A logout empties the registry and forgets the configuration: the next device list makes up rooms
// again.
TEST_F(BackendPushesTest, DisconnectClearsTheRegistryAndTheServerConfiguration) {
    const Json list = Json::array({Json{{"entity_id", "climate.x"}, {"name", "3F-05"}}});
    pushConfig(*util::ParseJson(R"({"rooms": [{"roomNo": "1"}], "deviceToRoom": {}})"));
    push(Json{{"type", "devices"}, {"data", list}});
    ASSERT_EQ(config.Get()->Rooms.at(0).RoomNo, "1");
    ASSERT_EQ(devices.Count(), 1u);

    // After the disconnect, the same list again makes a temporary room with the same number as in
    // the earlier device test.
    pushes.handleDisconnect();
    EXPECT_EQ(devices.Count(), 0u);
    push(Json{{"type", "devices"}, {"data", list}});
    ASSERT_EQ(config.Get()->Rooms.size(), 1u);
    EXPECT_EQ(config.Get()->Rooms[0].RoomNo, "R003");
}

// A config_update of type support_contacts_refresh replaces the stored contacts only when
// data.supportContacts is an array. Non-object entries are skipped, and missing or wrong fields
// become 0 or empty.
TEST_F(BackendPushesTest, SupportContactsRefresh) {
    config.SetSupportContacts({{.ID = 9, .Name = "旧"}});
    // The data key is left out entirely for null, so the case of a missing data field is covered
    // too.
    auto refresh = [](Json data) {
        Json m = {{"type", "config_update"}, {"update_type", "support_contacts_refresh"}};
        if (!data.is_null()) m["data"] = std::move(data);
        return m;
    };
    // Without a list the stored contacts stay.
    for (Json data : {Json(nullptr), Json("x"), Json{{"supportContacts", "x"}}, Json::object()}) {
        push(refresh(data));
    }
    ASSERT_EQ(config.GetSupportContacts().size(), 1u);
    EXPECT_TRUE(events.All().empty());

    // id 2.9 becomes 2, the bare 5 is skipped, and {"name": 3} turns into a contact with id 0 and
    // all texts empty. That gives 2 contacts.
    push(refresh({{"supportContacts",
                   {{{"id", 2.9}, {"region", "华东"}, {"name", "张工"}, {"wechat", "zg"}, {"phone", "138"}},
                    5,
                    {{"name", 3}}}}}));
    auto contacts = config.GetSupportContacts();
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0].ID, 2);
    EXPECT_EQ(contacts[0].Phone, "138");
    EXPECT_EQ(contacts[1].ID, 0);
    EXPECT_EQ(contacts[1].Name, "");
    auto told = events.Named("config");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].value,
              (Json{{"type", "support_contacts_update"},
                    {"supportContacts",
                     {{{"id", 2}, {"region", "华东"}, {"name", "张工"}, {"wechat", "zg"}, {"phone", "138"}},
                      {{"id", 0}, {"region", ""}, {"name", ""}, {"wechat", ""}, {"phone", ""}}}}}));
    EXPECT_EQ(logs.Data("技术支持联系人已更新").back(), (Json{{"count", 2}}));

    // An empty array clears the contacts and is still announced with an empty list.
    push(refresh({{"supportContacts", Json::array()}}));
    EXPECT_TRUE(config.GetSupportContacts().empty());
    EXPECT_EQ(events.Named("config").back().value["supportContacts"], Json::array());
}

}  // namespace
}  // namespace velquon::app::testing
