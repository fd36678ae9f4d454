#include "link_fixture.h"

namespace velquon::backend::testing {
namespace {

class DispatchTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        backend.SetAnswerRequests(false);
        MakeClient();
        ASSERT_TRUE(client->Connect("tok-1").ok());
        ASSERT_TRUE(backend.WaitForType("get_light_rooms"));
        backend.ClearFrames();
        events.Clear();
    }
};

const std::vector<std::string> kAllFour = {"get_devices", "get_config", "get_light_settings",
                                           "get_light_rooms"};

TEST_F(DispatchTest, RequestsSentForNotices) {
    struct Case {
        Json msg;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {{{"type", "config_updated"}}, {"get_config"}},
        {{{"type", "light_settings_updated"}}, {"get_light_settings"}},
        {{{"type", "config_update"}, {"update_type", "room_refresh"}}, {"get_devices", "get_config"}},
        {{{"type", "config_update"}, {"update_type", "devices_refresh"}}, {"get_devices", "get_config"}},
        {{{"type", "config_update"}, {"update_type", "config_refresh"}}, {"get_config"}},
        {{{"type", "config_update"}, {"update_type", "ac_settings_refresh"}}, {"get_config"}},
        {{{"type", "config_update"}, {"update_type", "light_rooms_refresh"}}, {"get_light_rooms"}},
        {{{"type", "config_update"}, {"update_type", "light_settings_refresh"}}, {"get_light_settings"}},
        {{{"type", "config_update"}, {"update_type", "something_new"}}, kAllFour},
        {{{"type", "config_update"}}, kAllFour},
        {{{"type", "config_update"}, {"update_type", 3}}, kAllFour},
        {{{"type", "auth_ok"}}, kAllFour},
        {{{"type", "control_received"}, {"data", {{"entity_id", "climate.room_101"}}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::Dump(c.msg));
        backend.ClearFrames();
        PushAndSettle(c.msg);
        EXPECT_EQ(SentTypes(), c.sent);
    }
    EXPECT_EQ(
        logs.Data("未知配置更新类型，全部刷新"),
        (std::vector<Json>{{{"updateType", "something_new"}}, {{"updateType", ""}}, {{"updateType", ""}}}));
    EXPECT_EQ(logs.Data("控制指令已接收"), (std::vector<Json>{{{"entityId", "climate.room_101"}}}));
    EXPECT_TRUE(events.All().empty());
}

TEST_F(DispatchTest, PingIsAnsweredWithTimestamp) {
    auto before = util::UnixSeconds(std::chrono::system_clock::now());
    PushAndSettle(Json{{"type", "ping"}});
    ASSERT_TRUE(backend.WaitForType("pong", 2));
    auto after = util::UnixSeconds(std::chrono::system_clock::now());
    auto pongs = backend.MessagesOfType("pong");
    ASSERT_EQ(pongs.size(), 2u);
    Json j = pongs[0].Json();
    ASSERT_TRUE(j["timestamp"].is_number_integer());
    EXPECT_GE(j["timestamp"].get<int64_t>(), before);
    EXPECT_LE(j["timestamp"].get<int64_t>(), after);
    EXPECT_EQ(j.size(), 2u);
}

TEST_F(DispatchTest, PushesReachTheirHandlers) {
    const Json entity = peers::ClimateEntity("climate.room_101", "101空调", "heat", 26, "高风");
    const Json lightRoomList = backend.Fixture().lightRooms;
    const Json offer = {{"version", "1.1.68"},  {"version_code", 10168}, {"download_url", "http://h/x.exe"},
                        {"changelog", "fixes"}, {"force_update", 1},     {"file_size", 1024},
                        {"file_hash", "abc"}};
    struct Case {
        Json msg;
        const char* event;  // nullptr: no handler call
        Json value;
    };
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
        {{{"type", "ac_settings_updated"}, {"msg", 7}}, "acSaved", {{"ok", true}, {"msg", ""}}},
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
    for (const auto& c : cases) {
        SCOPED_TRACE(util::Dump(c.msg));
        events.Clear();
        PushAndSettle(c.msg);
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
}

TEST_F(DispatchTest, DevicesHandlerGetsListAndMaps) {
    // Once a configuration was applied, a device list only refreshes the registry.
    PushAndSettle(Json{{"type", "config"}, {"data", Json::object()}});
    config.UpdateRooms(
        {config::Room{.RoomNo = "101", .Devices = {{"climate.room_101", "101空调"}}, .Machines = {"1"}}});
    Json list = backend.Fixture().devices;
    PushAndSettle(Json{{"type", "devices"}, {"data", list}});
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

TEST_F(DispatchTest, SupportContactsRefresh) {
    config.SetSupportContacts({{.ID = 9, .Name = "旧"}});
    auto refresh = [](Json data) {
        Json m = {{"type", "config_update"}, {"update_type", "support_contacts_refresh"}};
        if (!data.is_null()) m["data"] = std::move(data);
        return m;
    };
    // Without a list the stored contacts stay.
    for (Json data : {Json(nullptr), Json("x"), Json{{"supportContacts", "x"}}, Json::object()}) {
        PushAndSettle(refresh(data));
    }
    ASSERT_EQ(config.GetSupportContacts().size(), 1u);
    EXPECT_TRUE(events.All().empty());

    PushAndSettle(
        refresh({{"supportContacts",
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

    PushAndSettle(refresh({{"supportContacts", Json::array()}}));
    EXPECT_TRUE(config.GetSupportContacts().empty());
    EXPECT_EQ(events.Named("config").back().value["supportContacts"], Json::array());
}

TEST_F(DispatchTest, MalformedFramesDoNoHarm) {
    const std::string texts[] = {
        "not json",
        "[1,2]",
        "\"text\"",
        "null",
        "{}",
        R"({"type":5})",
        R"({"type":"error","msg":{"a":1}})",
        R"({"type":"error"})",
        R"({"type":"control_received","data":5})",
        R"({"type":"kicked_not","msg":"x"})",
        R"({"type":"pong","timestamp":"x"})",
        // Text frames that are not UTF-8 fail to decode; the link stays up.
        "{\"type\":\"config_updated\",\"x\":\"\xff\"}",
        "{\"type\":\"config_updated\",\"x\":\"\xed\xa0\x80\"}",
        "{\"type\":\"config_updated\",\"x\":\"" + std::string(70000, 'a') + "\xc3\"}",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.substr(0, 64));
        PushTextAndSettle(t);
    }
    EXPECT_EQ(logs.CountMessage("WebSocket消息解析错误"), 6u);
    EXPECT_TRUE(backend.MessagesOfType("get_config").empty());
    EXPECT_EQ(logs.CountMessage("WebSocket读取错误"), 0u);
    EXPECT_EQ(backend.Connections(), 1);
    EXPECT_FALSE(logs.Contains("not json"));
    EXPECT_EQ(logs.Data("后端错误"), (std::vector<Json>{{{"msg", ""}}, {{"msg", ""}}}));
    EXPECT_EQ(logs.CountMessage("控制指令已接收"), 0u);
    auto types = logs.Data("收到WebSocket消息");
    EXPECT_GE(std::count(types.begin(), types.end(), Json{{"type", ""}}), 3);
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(events.All().empty());

    // Binary frames carry messages too.
    PushTextAndSettle(util::Dump(Json{{"type", "config_updated"}}), true);
    EXPECT_EQ(backend.MessagesOfType("get_config").size(), 1u);
}

}  // namespace
}  // namespace velquon::backend::testing
