/*
 * Exercises how the client link dispatches incoming frames: which requests each notice triggers,
 * how a ping is answered, how pushes reach the handler as named events, and that malformed frames
 * are logged and dropped without closing the link. DispatchTest connects a client to a backend
 * that answers no requests, waits for the startup requests, then clears frames and events so each
 * test sees only what its own pushes cause. Each case pushes a message, lets the client settle and
 * compares the requests sent, the log data and the events recorded.
 */
#include "link_fixture.h"

namespace velquon::backend::testing {
namespace {

class DispatchTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // With requests unanswered, the only frames the backend sees after a push are the ones
        // that push triggered.
        backend.SetAnswerRequests(false);
        MakeClient();
        ASSERT_TRUE(client->Connect("tok-1").ok());
        // get_light_rooms is last in kAllFour's order, so once it arrives the startup requests are
        // all out and clearing the record is safe.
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
    // An unknown, missing or non-string update_type falls back to requesting all four, as auth_ok
    // does; control_received only logs.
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
    // A missing or non-string update_type is logged as an empty updateType, hence the two empty
    // entries after something_new.
    EXPECT_EQ(
        logs.Data("未知配置更新类型，全部刷新"),
        (std::vector<Json>{{{"updateType", "something_new"}}, {{"updateType", ""}}, {{"updateType", ""}}}));
    EXPECT_EQ(logs.Data("控制指令已接收"), (std::vector<Json>{{{"entityId", "climate.room_101"}}}));
    EXPECT_TRUE(events.All().empty());
}

TEST_F(DispatchTest, PingIsAnsweredWithTimestamp) {
    // before and after bracket the push in whole Unix seconds, so any timestamp taken while
    // handling it lies between them.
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
    // Size 2 means the pong holds only its type and timestamp.
    EXPECT_EQ(j.size(), 2u);
}

// The link hands every push on whole, whatever its data; what a push holds is the handler's to judge.
TEST_F(DispatchTest, PushesReachTheirHandlers) {
    const Json entity = peers::ClimateEntity("climate.room_101", "101空调", "heat", 26, "高风");
    struct Case {
        Json msg;
        const char* event;
        Json value;  // null: the message itself
    };
    // Pushes are handed on even when data has the wrong shape or is missing; acSaved alone carries
    // the msg string, empty when msg is absent or not a string.
    const Case cases[] = {
        {{{"type", "state_update"}, {"data", entity}}, "state", nullptr},
        {{{"type", "state_update"}, {"data", "x"}}, "state", nullptr},
        {{{"type", "config"}, {"data", {{"rooms", Json::array()}}}}, "config", nullptr},
        {{{"type", "config"}, {"data", Json::array()}}, "config", nullptr},
        {{{"type", "light_settings"}, {"data", {{"enabled", true}}}}, "lightSettings", nullptr},
        {{{"type", "light_settings"}}, "lightSettings", nullptr},
        {{{"type", "light_rooms"}, {"data", Json::object()}}, "lightRooms", nullptr},
        {{{"type", "devices"}, {"data", Json::object()}}, "devices", nullptr},
        {{{"type", "version_push"}, {"data", "1.1.68"}}, "version", nullptr},
        {{{"type", "update_available"}, {"code", 0}}, "versionCheck", nullptr},
        {{{"type", "config_update"}, {"update_type", "support_contacts_refresh"}},
         "supportContacts",
         nullptr},
        {{{"type", "ac_settings_updated"}, {"msg", "已保存"}}, "acSaved", "已保存"},
        {{{"type", "ac_settings_updated"}}, "acSaved", ""},
        {{{"type", "ac_settings_updated"}, {"msg", 7}}, "acSaved", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::Dump(c.msg));
        events.Clear();
        PushAndSettle(c.msg);
        auto all = events.All();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].name, c.event);
        EXPECT_EQ(all[0].value, c.value.is_null() ? c.msg : c.value);
    }
    // Both config pushes log whatever their data, as do all three ac_settings_updated pushes.
    EXPECT_EQ(logs.CountMessage("收到 config 消息，准备调用 handleConfig"), 2u);
    EXPECT_EQ(logs.CountMessage("后台修改了技术支持联系人"), 1u);
    EXPECT_EQ(logs.CountMessage("空调设置已保存到服务器"), 3u);
}

TEST_F(DispatchTest, WithoutAHandlerPushesAreDropped) {
    // With no push handler, every push type is dropped quietly: no event, no recovered panic, and
    // the link stays up.
    client->SetPushHandler(nullptr);
    for (const char* type : {"state_update", "config", "light_settings", "light_rooms", "devices",
                             "version_push", "update_available", "ac_settings_updated"}) {
        PushAndSettle(Json{{"type", type}, {"data", Json::object()}});
    }
    PushAndSettle(Json{{"type", "config_update"}, {"update_type", "support_contacts_refresh"}});
    EXPECT_TRUE(events.All().empty());
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(logs.CountMessage("readPump panic恢复"), 0u);
    // A kick still closes the link.
    ASSERT_TRUE(backend.Push(Json{{"type", "kicked"}, {"msg", "x"}}));
    ASSERT_TRUE(WaitUntil([&] { return events.Statuses() == std::vector<bool>{false}; }));
    EXPECT_FALSE(client->IsConnected());
    client->Disconnect();
    // Once a kick has closed the link, a later Disconnect emits no disconnect event.
    EXPECT_EQ(events.Named("disconnect").size(), 0u);
}

TEST_F(DispatchTest, MalformedFramesDoNoHarm) {
    // Each frame is not JSON, not an object, lacks a string type or carries wrong-typed fields;
    // none may close the link, send a request or raise an event.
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
    // Six of these frames fail to parse or decode; the rest are read, logged and ignored, those
    // without a string type logged with an empty one.
    EXPECT_EQ(logs.CountMessage("WebSocket消息解析错误"), 6u);
    EXPECT_TRUE(backend.MessagesOfType("get_config").empty());
    EXPECT_EQ(logs.CountMessage("WebSocket读取错误"), 0u);
    EXPECT_EQ(backend.Connections(), 1);
    // The raw text of a bad frame never reaches the log.
    EXPECT_FALSE(logs.Contains("not json"));
    // An error push whose msg is missing or not a string is logged with an empty msg.
    EXPECT_EQ(logs.Data("后端错误"), (std::vector<Json>{{{"msg", ""}}, {{"msg", ""}}}));
    EXPECT_EQ(logs.CountMessage("控制指令已接收"), 0u);
    auto types = logs.Data("收到WebSocket消息");
    EXPECT_GE(std::count(types.begin(), types.end(), Json{{"type", ""}}), 3);
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(events.All().empty());

    // Binary frames carry messages too.
    PushTextAndSettle(util::Dump(Json{{"type", "config_updated"}}), true);
    // One get_config shows the binary frame was dispatched, while the earlier config_updated text
    // frames with bad bytes sent none.
    EXPECT_EQ(backend.MessagesOfType("get_config").size(), 1u);
}

}  // namespace
}  // namespace velquon::backend::testing
