/*
 * Checks CheckName's trimming and per-kind character limits, and CharCount's counting of UTF-8
 * characters rather than bytes. The table test gives each NameKind raw strings and expects either
 * the trimmed value or a specific error message. StoredNamesTest then starts the app with room 101
 * and a live link. It follows names through the account, room-number, group, switch-name and
 * display-text operations, checking that long ones are refused and accepted ones are stored or
 * sent trimmed.
 */
#include "app/names.h"

#include "app/light_setup.h"
#include "app/room_groups.h"
#include "app/room_layout.h"
#include "app/settings.h"
#include "app/subcontrol_admin.h"
#include "config/user_data.h"
#include "layout_fixture.h"

namespace velquon::app::testing {
namespace {

TEST(NamesTest, TrimmedAndHeldToTheirLengths) {
    const std::string han = "包";  // three bytes, one character
    struct Case {
        NameKind kind;
        std::string raw;
        std::string stored;  // empty with an error
        std::string error;
    } cases[] = {
        {NameKind::RoomNo, " 101 ", "101", ""},
        {NameKind::RoomNo, "  \t ", "", "房间号不能为空"},
        {NameKind::RoomNo, std::string(20 * 1, 'x'), std::string(20, 'x'), ""},
        {NameKind::RoomNo,
         [&] {
             // Twenty copies of han make 60 bytes but 20 characters, exactly the RoomNo limit, so
             // this passes; the 21-copy case below is refused.
             std::string s;
             for (int i = 0; i < 20; i++) s += han;
             return s;
         }(),
         "", ""},
        {NameKind::RoomNo,
         [&] {
             std::string s;
             for (int i = 0; i < 21; i++) s += han;
             return s;
         }(),
         "", "房间号最多20个字符"},
        {NameKind::GroupName, "   ", "", "分组名称不能为空"},
        {NameKind::GroupName, std::string(21, 'g'), "", "分组名称最多20个字符"},
        {NameKind::Username, " t1 ", "t1", ""},
        {NameKind::Username, std::string(33, 'u'), "", "用户名最多32个字符"},
        {NameKind::DisplayName, "   ", "", ""},
        {NameKind::DisplayName, std::string(1000, 'd'), "", "显示名称最多32个字符"},
        {NameKind::SwitchName, " 主灯 ", "主灯", ""},
        {NameKind::SwitchName, std::string(11, 's'), "", "开关名称最多10个字符"},
        {NameKind::DisplayText, std::string(21, 't'), "", "客户端显示文字最多20个字符"},
    };
    // A blank DisplayName is in the success group, so whitespace alone is accepted for it, though
    // RoomNo and GroupName refuse it.
    for (const auto& c : cases) {
        auto r = CheckName(c.kind, c.raw);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.raw << ": " << r.message();
            // Cases with no stored value, such as the 20-character han name and the blank display
            // name, are checked for success only.
            if (!c.stored.empty()) {
                EXPECT_EQ(*r, c.stored);
            }
        } else {
            EXPECT_FALSE(r.ok()) << c.raw;
            EXPECT_EQ(r.message(), c.error) << c.raw;
        }
    }
}

TEST(NamesTest, CountsCharactersNotBytes) {
    EXPECT_EQ(CharCount(""), 0u);
    EXPECT_EQ(CharCount("abc"), 3u);
    EXPECT_EQ(CharCount("包间101"), 5u);
    // A four-byte UTF-8 sequence counts as one character.
    EXPECT_EQ(CharCount("\xf0\x9f\x92\xa1"), 1u);
    // A stray byte counts as one.
    EXPECT_EQ(CharCount("a\xff"), 2u);
}

class StoredNamesTest : public LayoutAppTest {};

// The test connects after adding room 101 so the relays can send, and sent() then shows the values
// that reached the backend.
TEST_F(StoredNamesTest, EveryNameTheOperationsStoreOrPassOnIsTrimmedAndBounded) {
    startApp();
    app->config().UpdateRooms({room("101", {"1"}, {{"climate.a", "A"}})});
    connect();
    const std::string tooLong(1000, 'x');

    // Sub-control accounts: a blank user name is none, a long display name is refused.
    EXPECT_EQ(
        app->subControlAdmin().CreateSubControlAccount(Json{{"username", "   "}, {"password", "secret1"}}),
        (Json{{"success", false}, {"error", "用户名不能为空"}}));
    // The blank username above trims to empty and gets the empty-name error. Here the username is
    // fine, but the 1000-character display name is refused.
    EXPECT_EQ(app->subControlAdmin().CreateSubControlAccount(
                  Json{{"username", "front"}, {"password", "secret1"}, {"displayName", tooLong}}),
              (Json{{"success", false}, {"error", "显示名称最多32个字符"}}));
    // Both username and display name are stored trimmed.
    auto created = app->subControlAdmin().CreateSubControlAccount(
        Json{{"username", "  front "}, {"password", "secret1"}, {"displayName", " 前台 "}});
    ASSERT_EQ(created["success"], true) << created;
    EXPECT_EQ(created["account"]["username"], "front");
    EXPECT_EQ(created["account"]["displayName"], "前台");
    std::string id = created["account"]["id"];
    // Updates check the display name the same way as creation.
    EXPECT_EQ(ToJson(app->subControlAdmin().UpdateSubControlAccount(
                  Json{{"id", id}, {"displayName", tooLong}, {"enabled", true}})),
              (Json{{"success", false}, {"error", "显示名称最多32个字符"}}));
    EXPECT_TRUE(app->subControlAdmin()
                    .UpdateSubControlAccount(Json{{"id", id}, {"displayName", " 收银 "}, {"enabled", true}})
                    .Success);
    EXPECT_EQ(app->subControlAdmin().ListSubControlAccounts()[0]["displayName"], "收银");

    // Room numbers of both kinds go to the backend trimmed, and a long one not at all.
    EXPECT_EQ(ToJson(app->roomLayout().UpdateRoomNo({"101", tooLong})),
              (Json{{"success", false}, {"error", "房间号最多20个字符"}}));
    EXPECT_EQ(ToJson(app->lightSetup().UpdateLightRoomNo("L1", tooLong)),
              (Json{{"success", false}, {"error", "房间号最多20个字符"}}));
    EXPECT_TRUE(app->roomLayout().UpdateRoomNo({"101", " 105 "}).Success);
    EXPECT_TRUE(app->lightSetup().UpdateLightRoomNo("L1", " L9 ").Success);
    EXPECT_EQ(sent("update_room_no"), (std::vector<Json>{{{"old_room_no", "101"}, {"new_room_no", "105"}}}));
    EXPECT_EQ(sent("update_light_room_no"),
              (std::vector<Json>{{{"old_room_no", "L1"}, {"new_room_no", "L9"}}}));

    // Groups.
    EXPECT_EQ(ToJson(app->roomGroups().CreateRoomGroup({tooLong, "ac"})),
              (Json{{"success", false}, {"error", "分组名称最多20个字符"}}));
    EXPECT_EQ(ToJson(app->roomGroups().CreateRoomGroup({"  ", "ac"})),
              (Json{{"success", false}, {"error", "分组名称不能为空"}}));
    // The group name is stored trimmed.
    ASSERT_TRUE(app->roomGroups().CreateRoomGroup({" 大厅 ", "ac"}).Success);
    auto groups = config::GetRoomGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].Name, "大厅");
    EXPECT_EQ(ToJson(app->roomGroups().UpdateRoomGroup({groups[0].ID, tooLong})),
              (Json{{"success", false}, {"error", "分组名称最多20个字符"}}));
    // A refused rename leaves the stored group name unchanged.
    EXPECT_EQ(config::GetRoomGroups()[0].Name, "大厅");

    // Switch names, in either spelling of the map's key; a long one refuses the whole map.
    EXPECT_EQ(
        ToJson(app->lightSetup().SaveLightSettings(Json{{"switchNames", {{"col1", {{"single", tooLong}}}}}})),
        (Json{{"success", false}, {"error", "开关名称最多10个字符"}}));
    // The snake_case key switch_names is checked like switchNames. Values are trimmed, and an
    // empty switch name is accepted and sent unchanged.
    EXPECT_TRUE(app->lightSetup()
                    .SaveLightSettings(Json{
                        {"enabled", 1}, {"switch_names", {{"col2", {{"left", " 顶灯 "}, {"right", ""}}}}}})
                    .Success);
    EXPECT_EQ(sent("update_light_settings"),
              (std::vector<Json>{
                  {{"enabled", 1}, {"switch_names", {{"col2", {{"left", "顶灯"}, {"right", ""}}}}}}}));

    // The client display text.
    EXPECT_EQ(ToJson(app->settings().SaveBasicSettings(Json{{"clientDisplayText", tooLong}})),
              (Json{{"success", false}, {"error", "客户端显示文字最多20个字符"}}));
    EXPECT_TRUE(app->settings().SaveBasicSettings(Json{{"clientDisplayText", " 欢迎 "}}).Success);
    // The display text is stored trimmed in the config.
    EXPECT_EQ(app->config().Get()->ClientDisplayText, "欢迎");
}

}  // namespace
}  // namespace velquon::app::testing
