/*
 * Tests the management page's settings, preferences, remembered login and diagnostics operations,
 * both directly on the app's components and through the Invoke bridge by operation name. The
 * ManagementTest fixture provides the app. Each test calls open() first, and connect() when the
 * backend link must be up; flush() and sent() then give the messages the backend received. pc()
 * gives a simulated client PC, and settle() is called on it before checking which commands it got.
 * Many tests close storage partway through to check how reads fall back and how saves report the
 * error. The last test checks that every page operation name is registered.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/credentials.h"
#include "app/diagnostics.h"
#include "app/management_fixture.h"
#include "app/page_operations.h"
#include "app/preferences.h"
#include "config/user_data.h"
#include "platform/key_file_secret_store.h"
#include "storage/user_tables.h"

namespace velquon::app {
namespace {

using testing::ManagementTest;
using util::Json;

// Collects the keys in the JSON's own order, so a test can check field order as well as content.
std::vector<std::string> keysOf(const util::OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// A failed read returns "<error>", so it cannot be mistaken for an empty stored value.
std::string credential(const std::string& key) {
    auto r = storage::GetGlobalCredential(key);
    return r ? r.value() : "<error>";
}

// Without stored preferences, GetConfig answers the configuration defaults with all thirteen keys
// in a fixed order.
TEST_F(ManagementTest, GetConfigOnAFreshStart) {
    open();
    app->config().Init();
    const Json defaults{{"netbarName", ""},
                        {"rooms", Json::array()},
                        {"machineToRoom", Json::object()},
                        {"deviceToRoom", Json::object()},
                        {"clientDisplayText", ""},
                        {"darkMode", false},
                        {"autoLock", true},
                        {"wsPort", 7001},
                        {"acSettings", Json(config::ToJson(config::AcSettings{}))},
                        {"clientsTotal", 0},
                        {"weatherCityCode", ""},
                        {"weatherCityName", ""},
                        {"supportContacts", Json::array()}};
    // The answer is an ordered JSON, which is why its key order can be checked.
    auto answer = app->settings().GetConfig();
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{
                                  "netbarName", "rooms", "machineToRoom", "deviceToRoom", "clientDisplayText",
                                  "darkMode", "autoLock", "wsPort", "acSettings", "clientsTotal",
                                  "weatherCityCode", "weatherCityName", "supportContacts"}));
    EXPECT_EQ(Json(answer), defaults);
    // Through the bridge the empty containers stay [] and {}.
    EXPECT_EQ(Invoke(*app, "GetConfig", Json::array()), defaults);

    // Unreadable preferences count as absent.
    storage::Close();
    // With storage closed, the preference fields fall back to their defaults instead of failing
    // the call.
    EXPECT_EQ(Json(app->settings().GetConfig()), defaults);
}

// GetConfig merges the configuration, the stored app settings and the weather city into one
// answer.
TEST_F(ManagementTest, GetConfigCarriesTheConfigurationAndThePreferences) {
    open();
    app->config().Update([](config::Config& c) {
        c.NetbarName = "星空网咖";
        c.ClientDisplayText = "欢迎光临";
    });
    // The contact's five fields come back under the keys id, region, name, wechat and phone.
    app->config().SetSupportContacts({{3, "华东", "小王", "wx3", "138"}});
    ASSERT_TRUE(storage::SaveAppSetting("darkMode", "true").ok());
    ASSERT_TRUE(storage::SaveAppSetting("autoLock", "false").ok());
    ASSERT_TRUE(storage::SaveAppSetting("clientsTotal", "42").ok());
    ASSERT_TRUE(config::SetWeatherCity("101020100", "上海").ok());

    // The rooms and the device-to-room map here come from the fixture's configuration, not from
    // this test.
    Json c = app->settings().GetConfig();
    EXPECT_EQ(c["netbarName"], "星空网咖");
    EXPECT_EQ(c["clientDisplayText"], "欢迎光临");
    // The fixture's configuration holds three rooms, and the first is 101.
    EXPECT_EQ(c["rooms"].size(), 3u);
    EXPECT_EQ(c["rooms"][0]["roomNo"], "101");
    EXPECT_EQ(c["deviceToRoom"],
              (Json{{"climate.r101", "101"}, {"climate.r102", "102"}, {"climate.r103", "103"}}));
    EXPECT_EQ(c["darkMode"], true);
    EXPECT_EQ(c["autoLock"], false);
    EXPECT_EQ(c["clientsTotal"], 42);
    EXPECT_EQ(c["weatherCityCode"], "101020100");
    EXPECT_EQ(c["weatherCityName"], "上海");
    EXPECT_EQ(c["supportContacts"],
              Json::array(
                  {{{"id", 3}, {"region", "华东"}, {"name", "小王"}, {"wechat", "wx3"}, {"phone", "138"}}}));
}

// When the link is down, the save fails before changing anything, but the requested settings are
// still logged.
TEST_F(ManagementTest, SaveAcSettingsWithTheLinkDownChangesNothing) {
    open();
    auto& sim = pc("PC1");
    const Json before = Json(config::ToJson(app->config().Get()->AcSettings));

    // The error answer carries only success and error.
    auto r = app->settings().SaveAcSettings(Json{{"clientMinTemp", 20}, {"autoAcMode", "heat"}});
    EXPECT_EQ(ToJson(r), (Json{{"success", false}, {"error", "后端服务未连接"}}));
    EXPECT_EQ(Json(config::ToJson(app->config().Get()->AcSettings)), before);
    EXPECT_EQ(log.CountMessage("重启空调巡逻定时器"), 0u);
    // The log entry holds the page's settings exactly as requested.
    EXPECT_EQ(log.Data("保存空调设置到服务器"),
              (std::vector<Json>{{{"clientMinTemp", 20}, {"autoAcMode", "heat"}}}));
    // settle() runs before the PC's received commands are checked, so an absent update means none
    // was sent.
    settle(sim);
    EXPECT_TRUE(sim.Received("AC_SETTINGS_UPDATE").empty());
}

// The backend receives the page's map unchanged, including unknown keys. The local settings are
// then rebuilt from the same map field by field, keeping only values of a fitting kind.
TEST_F(ManagementTest, SaveAcSettingsSendsTheMapAndRebuildsTheSettingsFromIt) {
    open();
    connect();
    auto& sim = pc("PC1");
    app->config().Update([](config::Config& c) { c.ClientDisplayText = "旧文字"; });
    // No autoAcDelay; kinds that do not fit leave their fields at zero.
    const Json page{{"clientMinTemp", 18.9},          {"clientMaxTemp", 28},
                    {"autoAcMode", "heat"},           {"autoAcTemp", "26"},
                    {"autoShutdownEnabled", 1},       {"patrolEnabled", true},
                    {"patrolCheckRunningState", 1},   {"patrolInterval", 20},
                    {"idleTimeBeforeShutdown", -3.7}, {"clientDisplayText", "新文字"},
                    {"noPatrolEnabled", 1},           {"noPatrolStartTime", 23},
                    {"noPatrolEndTime", "07:00"},     {"heatModeDisabled", 1},
                    {"coolModeDisabled", 0},          {"remoteControlDisabled", 1},
                    {"irRepeaterEnabled", 1e12},      {"extra", "kept for the backend"}};

    // With the link up, the save succeeds, updates the local settings and pushes the change to the
    // PCs.
    auto r = app->settings().SaveAcSettings(page);
    EXPECT_TRUE(r.Success) << r.Error;

    flush();
    // The sent map equals the page map, including "extra".
    EXPECT_EQ(sent("update_ac_settings"), std::vector<Json>{page});

    // The expected local settings, built from the page map one field at a time.
    config::AcSettings want;
    // 18.9 is cut to 18, and -3.7 further down becomes -3, so fractions are truncated toward zero.
    want.ClientMinTemp = 18;
    want.ClientMaxTemp = 28;
    want.AutoAcDelay = "";
    want.AutoAcMode = "heat";
    // The string "26" does not fit a number field, so the field stays 0.
    want.AutoAcTemp = 0;
    want.AutoShutdownEnabled = 1;
    // A JSON boolean true does not fit this integer field, so it stays 0, while 1 elsewhere is
    // kept as 1.
    want.PatrolEnabled = 0;
    want.PatrolCheckRunningState = 1;
    want.PatrolInterval = 20;
    want.IdleTimeBeforeShutdown = -3;
    want.ClientDisplayText = "新文字";
    want.NoPatrolEnabled = 1;
    // The number 23 does not fit this text field, so the field stays empty. The string "07:00" in
    // the end-time field is kept.
    want.NoPatrolStartTime = "";
    want.NoPatrolEndTime = "07:00";
    want.HeatModeDisabled = 1;
    want.RemoteControlDisabled = 0;
    // 1e12 is above the int range and is clamped to INT_MAX.
    want.IrRepeaterEnabled = std::numeric_limits<int>::max();
    EXPECT_EQ(Json(config::ToJson(app->config().Get()->AcSettings)), Json(config::ToJson(want)));
    EXPECT_EQ(app->config().Get()->ClientDisplayText, "新文字");

    // The push to the PC carries the minimum temperature as minTemp, rounded down to 18.
    Json push = sim.WaitForCmd("AC_SETTINGS_UPDATE");
    EXPECT_EQ(push["minTemp"], 18);
    EXPECT_EQ(push["clientDisplayText"], "新文字");
    EXPECT_EQ(push["heatModeDisabled"], 1);
    EXPECT_EQ(log.CountMessage("重启空调巡逻定时器"), 1u);
}

// A text-only save pushes the display text to the PCs and, when the link is up, uploads it to the
// backend. A save whose map has any other key pushes nothing. A value of the wrong kind is
// ignored: 5 as text, "false" as darkMode.
TEST_F(ManagementTest, SaveBasicSettingsPushesOnlyAChangedText) {
    open();
    auto& sim = pc("PC1");
    struct Case {
        bool linkUp;
        Json settings;
        bool pushed;  // to the PCs, and to the backend when the link is up
        std::string text;
    } cases[] = {
        {false, {{"clientDisplayText", "欢迎"}}, true, "欢迎"},
        {false, {{"clientDisplayText", "欢迎"}, {"darkMode", true}}, false, "欢迎"},
        {true, {{"clientDisplayText", "再见"}}, true, "再见"},
        {true, {{"clientDisplayText", "再见"}, {"autoLock", false}}, false, "再见"},
        {true, {{"clientDisplayText", 5}, {"darkMode", "false"}}, false, "再见"},
        {true, Json::object(), false, "再见"},
    };
    // The cases run in order on one app. Once the link is up it stays up, so later cases build on
    // earlier ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        // Connects only on the first case that needs the link. Later cases reuse it.
        if (c.linkUp && !app->link().IsConnected()) connect();
        backend.ClearFrames();
        markers = 0;
        std::size_t pushesBefore = sim.Received("AC_SETTINGS_UPDATE").size();

        // Every case answers success, including the empty map.
        EXPECT_EQ(ToJson(app->settings().SaveBasicSettings(c.settings)), (Json{{"success", true}}));

        // The display text in the configuration and the copy inside the AC settings always change
        // together.
        EXPECT_EQ(app->config().Get()->ClientDisplayText, c.text);
        EXPECT_EQ(app->config().Get()->AcSettings.ClientDisplayText, c.text);
        settle(sim);
        // Counts only the updates this case added, so earlier cases' pushes are not counted again.
        EXPECT_EQ(sim.Received("AC_SETTINGS_UPDATE").size() - pushesBefore, c.pushed ? 1u : 0u);
        if (c.linkUp) {
            flush();
            std::vector<Json> want;
            if (c.pushed) want.push_back(Json{{"clientDisplayText", c.text}});
            // The upload holds only the text, never the other keys.
            EXPECT_EQ(sent("update_ac_settings"), want);
        }
    }
    // darkMode stays true from the second case, because the later string "false" was ignored.
    // autoLock stays false from the fourth case.
    EXPECT_TRUE(config::GetDarkMode());
    EXPECT_FALSE(config::GetAutoLock());
    // One success log per case, six in all. One upload, from the third case, which is the only
    // pushed case with the link up. Two broadcasts, from the first and third cases.
    EXPECT_EQ(log.CountMessage("基础设置保存成功"), std::size(cases));
    EXPECT_EQ(log.CountMessage("已上传显示文字到服务器"), 1u);
    EXPECT_EQ(log.CountMessage("已广播显示文字更新给客户端"), 2u);
}

// Both preferences are read from the same stored text. Columns fall back to 6 when absent,
// unreadable or too small: 3 gives 6 while 7 is kept. They are capped at 20, so 25 gives 20. The
// total keeps any parsed number and uses 0 otherwise. " 7x" still parses as 7.
TEST_F(ManagementTest, CardColumnsAndTotalsReads) {
    open();
    struct Case {
        const char* stored;  // nullptr: nothing stored
        int64_t columns;
        int64_t total;
    } cases[] = {
        {nullptr, 6, 0}, {"3", 6, 3}, {"abc", 6, 0}, {"25", 20, 25}, {"12", 12, 12}, {" 7x", 7, 7},
    };
    // Each case overwrites both keys. The first case stores nothing, so the defaults are read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        if (c.stored) {
            ASSERT_TRUE(storage::SaveAppSetting("cardColumns", c.stored).ok());
            ASSERT_TRUE(storage::SaveAppSetting("lightClientsTotal", c.stored).ok());
        }
        // Reads happen right after each store, so each case sees only its own value.
        EXPECT_EQ(app->preferences().GetCardColumns(), c.columns);
        EXPECT_EQ(app->preferences().GetLightClientsTotal(), c.total);
    }

    // Setting 2 columns stores "2" as is. The read then answers 6, so the range is applied on
    // read, not on write.
    EXPECT_TRUE(app->preferences().SetCardColumns(2).Success);
    EXPECT_EQ(storage::GetAppSetting("cardColumns").value(), "2");
    EXPECT_EQ(app->preferences().GetCardColumns(), 6);
    EXPECT_TRUE(app->preferences().SetLightClientsTotal(30).Success);
    EXPECT_EQ(app->preferences().GetLightClientsTotal(), 30);
    EXPECT_TRUE(app->preferences().SetClientsTotal(15).Success);
    EXPECT_EQ(Json(app->settings().GetConfig())["clientsTotal"], 15);
    EXPECT_EQ(log.Data("设置机器总数"), (std::vector<Json>{Json{{"total", 15}}}));

    // With storage closed, the setters report "local database not initialized" and log their
    // failure, and the getters fall back to 6 and 0.
    storage::Close();
    EXPECT_EQ(ToJson(app->preferences().SetClientsTotal(1)),
              (Json{{"success", false}, {"error", "local database not initialized"}}));
    EXPECT_EQ(log.Data("设置机器总数失败"),
              (std::vector<Json>{Json{{"error", "local database not initialized"}}}));
    EXPECT_FALSE(app->preferences().SetLightClientsTotal(1).Success);
    EXPECT_EQ(log.CountMessage("设置灯光机器总数失败"), 1u);
    EXPECT_EQ(app->preferences().GetCardColumns(), 6);
    EXPECT_EQ(app->preferences().GetLightClientsTotal(), 0);
}

// Each operation goes through the bridge by name, with its arguments as a JSON array.
TEST_F(ManagementTest, PreferencesRoundTripThroughTheBridge) {
    open();
    // The arguments default to an empty array for operations that take none.
    auto call = [&](const std::string& op, Json args = Json::array()) { return Invoke(*app, op, args); };
    const Json ok{{"success", true}};

    // The room order is passed as a single array argument.
    EXPECT_EQ(call("SaveRoomOrder", Json::array({Json::array({"103", "101"})})), ok);
    EXPECT_EQ(call("GetRoomOrder"), Json::array({"103", "101"}));
    // An order saved under a page type is kept apart and does not replace the default order, as
    // the next two reads show.
    EXPECT_EQ(call("SaveRoomOrderByType", Json::array({{{"pageType", "light"}, {"order", {"L3", "L1"}}}})),
              ok);
    EXPECT_EQ(call("GetRoomOrderByType", Json::array({"light"})), Json::array({"L3", "L1"}));
    EXPECT_EQ(call("GetRoomOrder"), Json::array({"103", "101"}));
    EXPECT_EQ(log.Data("房间排序已保存"),
              (std::vector<Json>{{{"count", 2}}, {{"count", 2}, {"pageType", "light"}}}));
    // A repeated room fails as a whole and keeps the saved order.
    Json failed = call("SaveRoomOrder", Json::array({Json::array({"1", "1"})}));
    EXPECT_EQ(failed["success"], false);
    EXPECT_FALSE(failed.value("error", "").empty());
    EXPECT_EQ(log.CountMessage("保存房间排序失败"), 1u);
    EXPECT_EQ(call("GetRoomOrder"), Json::array({"103", "101"}));

    // A UI key that was never saved reads as the empty string.
    EXPECT_EQ(call("GetUISetting", Json::array({"acViewMode"})), "");
    EXPECT_EQ(call("SaveUISetting", Json::array({{{"key", "acViewMode"}, {"value", "list"}}})), ok);
    EXPECT_EQ(call("SaveUISetting", Json::array({{{"key", "operationLocked"}, {"value", "true"}}})), ok);
    EXPECT_EQ(call("GetUISetting", Json::array({"acViewMode"})), "list");
    EXPECT_EQ(call("GetAllUISettings"), (Json{{"acViewMode", "list"}, {"operationLocked", "true"}}));

    // A second save for the same room replaces its mode.
    EXPECT_EQ(call("SaveRoomModeCache", Json::array({{{"roomNo", "101"}, {"mode", "cool"}}})), ok);
    EXPECT_EQ(call("SaveRoomModeCache", Json::array({{{"roomNo", "101"}, {"mode", "heat"}}})), ok);
    EXPECT_EQ(call("GetRoomModeCache"), (Json{{"101", "heat"}}));
    // Saving all modes replaces the whole cache, so room 101 disappears.
    EXPECT_EQ(call("SaveAllRoomModeCache", Json::array({{{"102", "dry"}, {"103", "auto"}}})), ok);
    EXPECT_EQ(call("GetRoomModeCache"), (Json{{"102", "dry"}, {"103", "auto"}}));

    // The read order of known devices is not checked, so each saved device is looked up in the
    // result.
    const Json devices =
        Json::array({{{"entity_id", "climate.b"}, {"device_name", "B"}, {"room_no", "102"}},
                     {{"entity_id", "climate.a"}, {"device_name", "A"}, {"room_no", "101"}}});
    EXPECT_EQ(call("SaveKnownDevices", Json::array({devices})), ok);
    Json got = call("GetKnownDevices");
    ASSERT_EQ(got.size(), 2u);
    for (const auto& d : devices) EXPECT_NE(std::find(got.begin(), got.end(), d), got.end()) << d;
    // Saving an empty list clears every known device.
    EXPECT_EQ(call("SaveKnownDevices", Json::array({Json::array()})), ok);
    EXPECT_EQ(call("GetKnownDevices"), Json::array());

    // On a storage failure the reads answer empty lists and maps, the saves the error.
    storage::Close();
    // With storage closed, reads answer empty containers while the save below returns the error.
    for (const char* op : {"GetRoomOrder", "GetKnownDevices"}) EXPECT_EQ(call(op), Json::array()) << op;
    EXPECT_EQ(call("GetRoomOrderByType", Json::array({"light"})), Json::array());
    for (const char* op : {"GetAllUISettings", "GetRoomModeCache"}) EXPECT_EQ(call(op), Json::object()) << op;
    EXPECT_EQ(call("GetUISetting", Json::array({"acViewMode"})), "");
    EXPECT_EQ(call("SaveUISetting", Json::array({{{"key", "k"}, {"value", "v"}}})),
              (Json{{"success", false}, {"error", "local database not initialized"}}));
}

// Stores the remembered login in global credentials, with the password sealed by the key-file
// secret store.
TEST_F(ManagementTest, RememberedLoginRoundTrip) {
    open();
    EXPECT_EQ(Json(ToJson(app->credentials().GetLoginCredentials())),
              (Json{{"username", ""}, {"password", ""}, {"rememberPassword", false}}));

    // The stored password carries the store's prefix and never contains the plain password.
    EXPECT_TRUE(app->credentials().SaveLoginCredentials({"boss", "p@ss-word", true}).Success);
    const std::string stored = credential("login_password");
    EXPECT_TRUE(stored.starts_with(platform::KeyFileSecretStore::kPrefix)) << stored;
    EXPECT_EQ(stored.find("p@ss-word"), std::string::npos);
    EXPECT_EQ(credential("login_remember"), "true");
    auto got = app->credentials().GetLoginCredentials();
    EXPECT_EQ(Json(ToJson(got)),
              (Json{{"username", "boss"}, {"password", "p@ss-word"}, {"rememberPassword", true}}));

    // Not remembering removes the remembered password.
    EXPECT_TRUE(app->credentials().SaveLoginCredentials({"boss", "", false}).Success);
    EXPECT_EQ(credential("login_password"), "");
    EXPECT_EQ(credential("login_remember"), "false");
    EXPECT_EQ(Json(ToJson(app->credentials().GetLoginCredentials())),
              (Json{{"username", "boss"}, {"password", ""}, {"rememberPassword", false}}));

    // Whatever is stored, only the exact "true" hands out a password.
    ASSERT_TRUE(storage::SaveGlobalCredential("login_password", "plain-old").ok());
    for (const char* remember : {"TRUE", "1", ""}) {
        ASSERT_TRUE(storage::SaveGlobalCredential("login_remember", remember).ok());
        EXPECT_EQ(app->credentials().GetLoginCredentials().Password, "") << remember;
    }
    // A value stored before passwords were protected is answered as stored.
    ASSERT_TRUE(storage::SaveGlobalCredential("login_remember", "true").ok());
    EXPECT_EQ(app->credentials().GetLoginCredentials().Password, "plain-old");

    // Clearing empties all three keys.
    EXPECT_EQ(Invoke(*app, "ClearLoginCredentials", Json::array()), (Json{{"success", true}}));
    for (const char* key : {"login_username", "login_password", "login_remember"})
        EXPECT_EQ(credential(key), "") << key;
    EXPECT_EQ(Invoke(*app, "GetLoginCredentials", Json::array()),
              (Json{{"username", ""}, {"password", ""}, {"rememberPassword", false}}));
    // Clearing still answers success with storage closed.
    storage::Close();
    EXPECT_TRUE(app->credentials().ClearLoginCredentials().Success);
}

// The key folder's permissions are changed to make the secret store fail, first on sealing and
// then on opening.
TEST_F(ManagementTest, AFailingSecretStoreStoresNothingInTheClear) {
    open();
    ASSERT_TRUE(app->credentials().SaveLoginCredentials({"boss", "first-secret", true}).Success);
    // A key folder that others may read is refused by the store.
    ASSERT_EQ(::chmod(secretDir().c_str(), 0755), 0);

    // Saving fails while the folder is open to others.
    auto r = app->credentials().SaveLoginCredentials({"other", "second-secret", true});
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.Error.empty());
    // The earlier username "boss" stays. The password is removed and remember is set to false
    // instead of storing the new secret in plain text.
    EXPECT_EQ(credential("login_username"), "boss");
    EXPECT_EQ(credential("login_password"), "");
    EXPECT_EQ(credential("login_remember"), "false");
    // Neither the old nor the new secret appears in any log line.
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("second-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("first-secret"), std::string::npos) << line;
    }
    EXPECT_EQ(Json(ToJson(app->credentials().GetLoginCredentials())),
              (Json{{"username", "boss"}, {"password", ""}, {"rememberPassword", false}}));

    // A protected value whose key cannot be used is answered as stored, never opened wrongly.
    ASSERT_EQ(::chmod(secretDir().c_str(), 0700), 0);
    // Saving with the folder locked down produces a sealed value that is kept for the check below.
    ASSERT_TRUE(app->credentials().SaveLoginCredentials({"boss", "third-secret", true}).Success);
    const std::string sealed = credential("login_password");
    ASSERT_EQ(::chmod(secretDir().c_str(), 0755), 0);
    // After the folder is opened up again, the sealed text is answered unchanged instead of being
    // decrypted.
    EXPECT_EQ(app->credentials().GetLoginCredentials().Password, sealed);
}

// Tests the online client list and the debug summary built from it and from the configuration.
TEST_F(ManagementTest, OnlineClientsAndDebugInfo) {
    open();
    EXPECT_EQ(app->diagnostics().GetOnlineClients(), Json::array());
    // The client ID and IP checked below are the ones pc() gives this client.
    pc("M7", "PC7");
    Json clients = app->diagnostics().GetOnlineClients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]["clientId"], "id-M7");
    EXPECT_EQ(clients[0]["seatNo"], "M7");
    EXPECT_EQ(clients[0]["computerName"], "PC7");
    EXPECT_EQ(clients[0]["ip"], "10.9.9.9");
    EXPECT_TRUE(clients[0]["connectedAt"].is_number_integer());

    // Adds the mapping of the one machine so the summary's counts can be traced.
    app->config().UpdateMachineToRoom({{"M7", "101"}});
    auto info = app->diagnostics().GetDebugInfo();
    // The summary's four keys come in a fixed order.
    EXPECT_EQ(keysOf(info),
              (std::vector<std::string>{"machineToRoom", "deviceToRoom", "onlineClients", "roomsCount"}));
    EXPECT_EQ(Json(info["machineToRoom"]), (Json{{"M7", "101"}}));
    EXPECT_EQ(info["deviceToRoom"].size(), 3u);
    EXPECT_EQ(Json(info["onlineClients"]), clients);
    EXPECT_EQ(info["roomsCount"], 3);
    EXPECT_EQ(log.Data("获取调试信息"), (std::vector<Json>{{{"machineToRoomCount", 1},
                                                            {"deviceToRoomCount", 3},
                                                            {"onlineClientsCount", 1},
                                                            {"roomsCount", 3}}}));
}

// Needs no app: it only looks up the page operation table.
TEST(ManagementBindings, EveryOperationIsBound) {
    const char* names[] = {"GetConfig",
                           "SaveAcSettings",
                           "SaveBasicSettings",
                           "SetClientsTotal",
                           "GetLightClientsTotal",
                           "SetLightClientsTotal",
                           "GetCardColumns",
                           "SetCardColumns",
                           "GetRoomOrder",
                           "SaveRoomOrder",
                           "GetRoomOrderByType",
                           "SaveRoomOrderByType",
                           "GetUISetting",
                           "GetAllUISettings",
                           "SaveUISetting",
                           "GetRoomModeCache",
                           "SaveRoomModeCache",
                           "SaveAllRoomModeCache",
                           "GetKnownDevices",
                           "SaveKnownDevices",
                           "SaveLoginCredentials",
                           "GetLoginCredentials",
                           "ClearLoginCredentials",
                           "GetOnlineClients",
                           "GetDebugInfo",
                           "GetKnownComputers",
                           "GetKnownComputersForLight",
                           "GetComputerNameBindings",
                           "GetLightComputerNameBindings",
                           "GetBoundComputers",
                           "GetBoundLightComputers",
                           "BindComputerToRoom",
                           "UnbindComputer",
                           "BindLightComputerToRoom",
                           "UnbindLightComputer",
                           "SyncComputerBindings",
                           "SyncLightComputerBindings",
                           "ImportComputers",
                           "RemoveKnownComputer",
                           "ClearAllKnownComputers",
                           "ClearUnboundComputersForAC",
                           "ClearUnboundComputersForLight",
                           "ClearAllComputers",
                           "CleanupDuplicateIPs",
                           "AutoBindMachines",
                           "AutoBindLightMachines"};
    // Each name must be registered exactly once.
    for (const char* n : names) EXPECT_EQ(PageOperations().count(n), 1u) << n;
}

}  // namespace
}  // namespace velquon::app
