/*
 * Checks how the backend client applies config, devices, light_settings and light_rooms pushes to
 * the stored configuration and light model, and which ClientNotifier calls each one makes. Every
 * test gets a database in a temporary directory and a client logged in with token "tok" against a
 * backend set not to answer requests, so all configuration comes from the test's own pushes. SetUp
 * waits until get_light_rooms has been sent, so pushes arrive after the login requests. Each push
 * goes through PushAndSettle, so checks right after it see the handling finished.
 */
#include "config/light.h"
#include "config/user_data.h"
#include "link_fixture.h"
#include "storage/database.h"
#include "support/db_fixture.h"

namespace velquon::backend::testing {
namespace {

// Notifier calls arrive on io threads while the test thread reads them, hence the mutex; each call
// is kept as a short tag, with the machine list written as JSON text after machines:.
class RecordingNotifier : public ClientNotifier {
public:
    void NotifyAllClientsToReregister() override { add("all"); }
    void PushLightSettingsToClients() override { add("light"); }
    void NotifyMachinesAdded(const std::vector<std::string>& m) override {
        add("machines:" + util::ValueText(Json(m)));
    }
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
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

class PushesTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        ASSERT_TRUE(storage::Init(dir.path().string()));
        backend.SetAnswerRequests(false);
        MakeClient();
        // Set before Connect, so pushes handled right after login already reach it.
        client->SetClientNotifier(notifier);
        ASSERT_TRUE(client->Connect("tok").ok());
        ASSERT_TRUE(backend.WaitForType("get_light_rooms"));
    }
    // LinkTest::TearDown destroys the client first, so storage closes only after the client is
    // gone.
    void TearDown() override {
        LinkTest::TearDown();
        storage::Close();
    }
    void pushConfig(const Json& data) { PushAndSettle(Json{{"type", "config"}, {"data", data}}); }

    velquon::testing::TempDir dir;
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
};

TEST_F(PushesTest, FixtureConfigurationIsApplied) {
    Json data = backend.Fixture().config;
    pushConfig(data);
    const config::ConfigPtr snapshot = config.Get();
    const config::Config& c = *snapshot;
    EXPECT_EQ(c.Rooms.size(), data["rooms"].size());
    EXPECT_FALSE(c.MachineToRoom.empty());
    EXPECT_FALSE(c.DeviceToRoom.empty());
    EXPECT_FALSE(config::GetComputerNameToRoom().empty());
    EXPECT_FALSE(config::GetKnownComputers().empty());
    EXPECT_FALSE(config.GetSupportContacts().empty());
    // One config push asks every PC to register again, exactly once.
    EXPECT_EQ(notifier->Calls(), std::vector<std::string>{"all"});
    EXPECT_EQ(events.Named("config").size(), 1u);
}

TEST_F(PushesTest, RoomsMachinesAndRules) {
    config::RoomSetting local;
    local.RemoteControlDisabled = 1;
    local.DisablePeriodEnabled = 1;
    local.DisableStartTime = "01:00";
    config.SetRoomSetting("101", local);
    // Traced: clientMinTemp 20.9 is kept as 20, the device with a numeric name keeps an empty one,
    // the bare 7 adds no device, and of machineToRoom only the pair 101 to 101 survives while the
    // pair with the number 3 is dropped.
    pushConfig(*util::ParseJson(R"({
        "acSettings": {"clientMinTemp": 20.9, "clientMaxTemp": 28, "clientDisplayText": ""},
        "rooms": [{"roomNo": "101", "roomName": "A", "machines": [101, "102", 103.0, true, 104.5],
                   "devices": [{"entity_id": "climate.a", "device_name": 5}, 7],
                   "remoteControlDisabled": 0, "disabled": 1}, "junk"],
        "machineToRoom": {"101": "101", "bad": 3}})"));
    auto room = config.FindRoomByNo("101");
    ASSERT_TRUE(room);
    EXPECT_EQ(room->MinTemp, 20);
    EXPECT_EQ(room->MaxTemp, 28);
    EXPECT_EQ(room->DefaultTemp, 25);
    EXPECT_EQ(room->Devices.size(), 1u);
    EXPECT_EQ(room->Devices[0].DeviceName, "");
    // The machine list is rebuilt from the map afterwards.
    EXPECT_EQ(room->Machines, std::vector<std::string>{"101"});
    EXPECT_EQ(config.Get()->MachineToRoom.size(), 1u);
    auto rule = config.GetRoomSetting("101");
    EXPECT_EQ(rule.RemoteControlDisabled, 1);
    EXPECT_EQ(rule.Disabled, 1);
    EXPECT_EQ(rule.DisablePeriodEnabled, 0);
    EXPECT_EQ(rule.DisableStartTime, "");
    // Without deviceToRoom the map that the rooms built stays, with a warning.
    EXPECT_EQ(config.FindRoomByEntityID("climate.a"), "101");
    // The warning's data gives the missing key's type as null.
    EXPECT_EQ(logs.Data("deviceToRoom解析失败或为空").at(0), (Json{{"rawType", nullptr}}));
}

TEST_F(PushesTest, MachinesAsPushed) {
    pushConfig(
        *util::ParseJson(R"({"rooms": [{"roomNo": "1", "machines": [101, "102", 103.0, true, 104.5]}]})"));
    // Numbers become whole-number texts and other kinds are skipped; the missing machineToRoom then
    // empties the map and every room's list.
    EXPECT_EQ(logs.Data("房间配置已更新").at(0)["totalMachines"], 4);
    EXPECT_TRUE(config.Get()->MachineToRoom.empty());
    EXPECT_TRUE(config.FindRoomByNo("1")->Machines.empty());
}

TEST_F(PushesTest, AcSettingsKeepWhatThePushLeavesOut) {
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
    // Unlike Store::UpdateAcSettings, which keeps the old text when given an empty one, an empty
    // clientDisplayText in a push clears it.
    EXPECT_EQ(now->ClientDisplayText, "");
}

TEST_F(PushesTest, BindingsReplaceTheStoredOnesAndKeepKnownAddresses) {
    config::AddKnownComputer("PC-1", "10.0.0.1");
    config::AddKnownComputer("PC-4", "10.0.0.4");
    ASSERT_TRUE(config::SetComputerNameToRoom("PC-OLD", "9"));
    pushConfig(
        *util::ParseJson(R"({"computerNameToRoom": {"PC-1": "101", "PC-2": "102", "PC-3": "", "PC-4": "104"},
                                   "computerNameIps": {"PC-2": "10.0.0.2", "PC-4": ""}})"));
    auto b = config::GetComputerNameToRoom();
    // PC-OLD is gone because the push replaces the stored bindings, and PC-3, bound to an empty
    // room, is left out.
    EXPECT_EQ(b, (std::map<std::string, std::string>{{"PC-1", "101"}, {"PC-2", "102"}, {"PC-4", "104"}}));
    EXPECT_EQ(config::GetKnownComputerByName("PC-1")->IP, "10.0.0.1");
    EXPECT_EQ(config::GetKnownComputerByName("PC-2")->IP, "10.0.0.2");
    // PC-1 has no address in the push and PC-4 an empty one, so both keep the known address; PC-2
    // gains its pushed one.
    EXPECT_EQ(config::GetKnownComputerByName("PC-4")->IP, "10.0.0.4");

    // A config without computerNameToRoom clears every binding, yet known computers stay.
    pushConfig(Json::object());
    EXPECT_TRUE(config::GetComputerNameToRoom().empty());
    EXPECT_TRUE(config::GetKnownComputerByName("PC-1"));
}

TEST_F(PushesTest, TemporaryConfigurationFromDevicesUntilAConfigArrives) {
    Json list = Json::array({Json{{"entity_id", "climate.x"}, {"name", "3F-05"}},
                             Json{{"entity_id", "climate.y"}, {"name", "大厅"}}, "junk",
                             Json{{"entity_id", "climate.z"}, {"name", "VIP 1005"}}});
    // Before any config, these names give temporary rooms R003, R002 and R1005 in list order, and
    // "junk" adds none.
    PushAndSettle(Json{{"type", "devices"}, {"data", list}});
    const config::ConfigPtr snapshot = config.Get();
    const config::Config& c = *snapshot;
    ASSERT_EQ(c.Rooms.size(), 3u);
    EXPECT_EQ(c.Rooms[0].RoomNo, "R003");
    EXPECT_EQ(c.Rooms[1].RoomNo, "R002");
    EXPECT_EQ(c.Rooms[2].RoomNo, "R1005");
    EXPECT_EQ(c.DeviceToRoom.at("climate.y"), "R002");

    // Once a config with rooms has arrived, a devices push no longer replaces the rooms, but the
    // device list still holds three entries.
    pushConfig(*util::ParseJson(R"({"rooms": [{"roomNo": "1"}], "deviceToRoom": {}})"));
    PushAndSettle(Json{{"type", "devices"}, {"data", list}});
    EXPECT_EQ(config.Get()->Rooms.size(), 1u);
    EXPECT_EQ(devices.Count(), 3u);
}

TEST_F(PushesTest, LightSettingsAndRoomsTellTheClientPCs) {
    auto cafe = backend.Fixture();
    // The first settings after login make every PC register; identical ones later push nothing.
    Json plain{{"enabled", true}, {"off_delay_minutes", 5}};
    PushAndSettle(Json{{"type", "light_settings"}, {"data", plain}});
    PushAndSettle(Json{{"type", "light_settings"}, {"data", plain}});
    EXPECT_EQ(notifier->Calls(), std::vector<std::string>{"all"});
    plain["enabled"] = false;
    PushAndSettle(Json{{"type", "light_settings"}, {"data", plain}});
    EXPECT_EQ(notifier->Calls(), (std::vector<std::string>{"all", "light"}));
    // Settings with names or column objects are always pushed.
    PushAndSettle(Json{{"type", "light_settings"}, {"data", cafe.lightSettings}});
    EXPECT_EQ(notifier->Calls().back(), "light");

    notifier->Clear();
    // The first room push reports its machines with one machines: call.
    PushAndSettle(Json{{"type", "light_rooms"}, {"data", cafe.lightRooms}});
    ASSERT_EQ(notifier->Calls().size(), 1u);
    EXPECT_EQ(notifier->Calls()[0].rfind("machines:", 0), 0u);
    PushAndSettle(Json{{"type", "light_rooms"}, {"data", cafe.lightRooms}});
    // The same rooms again move no machine, so no call follows, though the handler still sees the
    // push.
    EXPECT_EQ(notifier->Calls().size(), 1u);
    EXPECT_EQ(events.Named("lightRooms").size(), 2u);
}

}  // namespace
}  // namespace velquon::backend::testing
