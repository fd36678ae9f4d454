/*
 * Tests the backend session: the HTTP login call and the many forms its answer can take,
 * connecting with a token, choosing the current storage user, restarting the patrol loops, and
 * what logout and disconnect end or keep. Each test calls start() on the AppTest fixture,
 * optionally with changed options, and then drives app->backendSession(). The fake backend routes
 * HTTP answers, records the requests and WebSocket frames, and can be stopped. Log lines captured
 * in `logs` show when timers start and stop.
 */
#include <functional>

#include "app/backend_session.h"
#include "app_fixture.h"
#include "storage/user_tables.h"
#include "util/clock.h"

namespace velquon::app::testing {
namespace {

using peers::HttpRequest;
using peers::HttpResponse;

// Adds two helpers for scripting the fake backend's login answer.
class SessionTest : public AppTest {
protected:
    // The route returns the same response for every later login until it is replaced. This lets
    // table-driven tests swap the answer on each pass.
    void answerLogin(HttpResponse res) {
        backend.Http().Route("POST", "/api/user/login", [res](const HttpRequest&) { return res; });
    }
    // The status defaults to 200, so only failure cases need to name one.
    static HttpResponse body(const std::string& text, int status = 200) {
        HttpResponse r;
        r.status = status;
        r.body = text;
        return r;
    }
};

// Uses the fake backend's default login answer for account cafe01.
TEST_F(SessionTest, LoginSendsTheAccountAndAnswersTheUser) {
    start();
    auto r = app->backendSession().BackendLogin({"cafe01", "cafe01-pass"});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["token"], "token-cafe01-7f3a");
    EXPECT_EQ(r["user"].size(), 5u);
    EXPECT_EQ(r["user"]["id"], 1001);
    EXPECT_FALSE(r.contains("message"));
    // The last recorded request is the login just made, and its JSON body is compared field by
    // field.
    auto requests = backend.Http().Requests();
    ASSERT_FALSE(requests.empty());
    auto sent = *util::ParseJson(requests.back().body);
    // The body carries the account, the client version and the password, and nothing else.
    EXPECT_EQ(sent, (Json{{"account", "cafe01"}, {"client_version", "1.1.67"}, {"password", "cafe01-pass"}}));
    EXPECT_EQ(requests.back().headers["content-type"], "application/json");
    // A successful login copies the user's nickname into the configuration as the venue name.
    EXPECT_EQ(app->config().Get()->NetbarName, util::GetString(r["user"], "nickname"));
    // The password never reaches the log.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("cafe01-pass"), std::string::npos);
}

// A code counts as success when it is the number 1, including 1.0, but not the string "1". The
// user object always has all five keys, with null for any missing one. A token appears only when
// the answer has one. A failure carries `msg` as its message, even with status 500, and has no
// message when `msg` is absent. A body that is not a JSON object gets the fixed format-error
// message.
TEST_F(SessionTest, LoginAnswerForms) {
    start();
    struct Case {
        HttpResponse res;
        Json expected;
    } cases[] = {
        {body(R"({"code":1.0,"msg":"ok","data":{"userinfo":{"token":"t","nickname":""}}})"),
         {{"success", true},
          {"token", "t"},
          {"user",
           {{"id", nullptr},
            {"username", nullptr},
            {"nickname", ""},
            {"mobile", nullptr},
            {"avatar", nullptr}}}}},
        {body(R"({"code":1})"),
         {{"success", true},
          {"user",
           {{"id", nullptr},
            {"username", nullptr},
            {"nickname", nullptr},
            {"mobile", nullptr},
            {"avatar", nullptr}}}}},
        {body(R"({"code":"1","msg":"no"})"), {{"success", false}, {"message", "no"}}},
        {body(R"({"code":0,"msg":"账号或密码错误"})", 500),
         {{"success", false}, {"message", "账号或密码错误"}}},
        {body(R"({"code":0})"), {{"success", false}}},
        {body("<html>"), {{"success", false}, {"message", "服务器响应格式错误"}}},
        {body("[1]"), {{"success", false}, {"message", "服务器响应格式错误"}}},
    };
    // Each pass replaces the route and logs in again, so the cases do not depend on one another.
    for (const auto& c : cases) {
        answerLogin(c.res);
        EXPECT_EQ(app->backendSession().BackendLogin({"u", "p"}), c.expected) << c.res.body;
    }
    // None of these answers leaves a venue name behind.
    EXPECT_EQ(app->config().Get()->NetbarName, "");
}

// A timeout and an unreachable backend both give the same network-failure answer.
TEST_F(SessionTest, LoginNetworkFailureAndTimeOut) {
    auto o = options();
    // With a 200 ms limit, the 2000 ms delay set below is enough to trigger the timeout.
    o.loginTimeout = 200ms;
    start(o);
    auto slow = body(R"({"code":1})");
    slow.delayMs = 2000;
    answerLogin(slow);
    Json failed{{"success", false}, {"message", "网络连接失败，请检查后端服务"}};
    EXPECT_EQ(app->backendSession().BackendLogin({"u", "p"}), failed);
    // Once the backend is stopped, the second login fails to reach it at all instead of timing
    // out.
    backend.Stop();
    EXPECT_EQ(app->backendSession().BackendLogin({"u", "p"}), failed);
}

// Rules saved under a user before connecting must be loaded for that user when the token's user
// info selects it.
TEST_F(SessionTest, ConnectSelectsTheUserAndLoadsRules) {
    start();
    // The room rule is saved while "12" is the current user, so it belongs to that user.
    ASSERT_TRUE(storage::SetCurrentUser("12"));
    storage::RoomSettingRecord rule;
    rule.RoomNo = "101";
    rule.Disabled = 1;
    ASSERT_TRUE(storage::SaveRoomSetting(rule));

    // An id of 12.7 selects user "12", the same user the rule was saved under. That is why room
    // 101 reads as disabled afterwards.
    auto r = app->backendSession().ConnectWithToken({"tok", Json{{"id", 12.7}, {"nickname", "网咖"}}});
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(storage::GetCurrentUser(), "12");
    EXPECT_TRUE(app->config().IsRoomDisabled("101"));
    EXPECT_EQ(app->config().Get()->NetbarName, "网咖");
    // The auth frame must arrive at least 90 ms after the WebSocket handshake, so auth is not sent
    // the moment the socket opens.
    ASSERT_TRUE(backend.WaitForType("auth"));
    auto auth = backend.MessagesOfType("auth")[0];
    EXPECT_GE(auth.at - backend.Handshakes()[0].at, 90ms);
    EXPECT_EQ(app->backendSession().GetWebsocketStatus(),
              (Json{{"connected", true}, {"connecting", false}, {"readyState", 1}}));
}

// Connecting starts both patrol loops exactly once, and logging out stops both.
TEST_F(SessionTest, ConnectRestartsEachPatrolOnceAndLogoutStopsThem) {
    start();
    // start() has already started the general patrol once. Clearing the log isolates what
    // connecting adds.
    EXPECT_EQ(logs.Matching({"[central] 巡检定时器已启动"}).size(), 1u);
    logs.Clear();
    // An empty user object still connects.
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
    EXPECT_EQ(logs.Matching({"[central] 巡检定时器已启动"}).size(), 1u);
    EXPECT_EQ(logs.Matching({"[central] 灯光巡逻定时器已启动"}).size(), 1u);
    EXPECT_TRUE(logs.Has({"已加载IP映射"}));
    // The replaced loops report their end from their own timers.
    EXPECT_EQ(logs.WaitFor({"[central] 巡检定时器已停止"}, 1), 1u);
    EXPECT_EQ(logs.WaitFor({"[central] 灯光巡逻定时器已停止"}, 1), 1u);
    logs.Clear();
    // Logout stops both loops. The stop messages are awaited because the loops log them from their
    // own timers.
    app->backendSession().BackendLogout();
    EXPECT_EQ(logs.WaitFor({"[central] 巡检定时器已停止"}, 1), 1u);
    EXPECT_EQ(logs.WaitFor({"[central] 灯光巡逻定时器已停止"}, 1), 1u);
    // Logout must not start any timer again.
    EXPECT_EQ(logs.Count("定时器已启动"), 0u);
}

// A numeric id is used as the user name, as in the first case with 7. In the case with both an id
// "8" string and a username, the username is chosen. A number too large to convert, like 1e300, is
// not used and the username is taken instead. An empty username or no user info keeps the previous
// user, "huge".
TEST_F(SessionTest, UserSelectionRules) {
    start();
    struct Case {
        Json userInfo;
        std::string user;
    } cases[] = {
        {{{"id", 7}}, "7"},
        {{{"id", "8"}, {"username", "bob"}}, "bob"},
        {{{"id", 1e300}, {"username", "huge"}}, "huge"},
        {{{"username", ""}}, "huge"},
        {Json::object(), "huge"},
    };
    // The cases run in order on one app, so the last two rely on the user the third case selected.
    for (const auto& c : cases) {
        app->backendSession().ConnectWithToken({"tok", c.userInfo});
        EXPECT_EQ(storage::GetCurrentUser(), c.user) << c.userInfo;
    }
}

// The backend is stopped before start(), so the first connect has nothing to dial.
TEST_F(SessionTest, UnreachableBackendAnswersTheDialError) {
    auto o = options();
    // A failed dial reports its error text. The status shows readyState -1, neither connected nor
    // connecting.
    backend.Stop();
    start(o);
    auto r = app->backendSession().ConnectWithToken({"tok", Json::object()});
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_EQ(app->backendSession().GetWebsocketStatus(),
              (Json{{"connected", false}, {"connecting", false}, {"readyState", -1}}));
    app->backendSession().BackendLogout();
}

// Logout clears the room list but keeps the venue name. Disconnecting the WebSocket clears the
// name.
TEST_F(SessionTest, LogoutAndDisconnect) {
    start();
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json{{"nickname", "cafe"}}}).Success);
    config::Room room;
    room.RoomNo = "1";
    app->config().UpdateRooms({room});
    // The room set just before logout shows that logout empties the rooms.
    EXPECT_TRUE(ToJson(app->backendSession().BackendLogout())["success"]);
    EXPECT_FALSE(app->link().IsConnected());
    EXPECT_TRUE(app->config().Get()->Rooms.empty());
    EXPECT_EQ(app->config().Get()->NetbarName, "cafe");

    // This connection's user info has no nickname, and the name is still "cafe" until the
    // disconnect clears it.
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
    EXPECT_TRUE(app->backendSession().DisconnectWebsocket().Success);
    EXPECT_EQ(app->config().Get()->NetbarName, "");
}

// A logout, or a login of another account, ends the room tasks of the login before it and forgets the
// expectations of its commands; the accepted states stay. The same account logging in again (the main
// frame's reconnect) ends nothing.
TEST_F(SessionTest, TheEndOfALoginEndsItsRoomTasksAndForgetsItsExpectations) {
    // Each case runs on the same app, in order.
    start();
    struct Case {
        const char* what;
        std::function<void()> next;
        bool ends;
    } cases[] = {
        {"logout", [&] { app->backendSession().BackendLogout(); }, true},
        {"another account",
         [&] {
             app->backendSession().ConnectWithToken({"tok", Json{{"id", 2}}});
         },
         true},
        {"the same account",
         [&] {
             app->backendSession().ConnectWithToken({"tok", Json{{"id", 1}}});
         },
         false},
        {"no account named",
         [&] {
             app->backendSession().ConnectWithToken({"tok", Json::object()});
         },
         false},
    };
    // The same registry object is used across all cases.
    auto& registry = app->deviceRegistry();
    for (const auto& c : cases) {
        // Each pass begins with a logout and a login as account 1, so every case ends the same
        // fresh login whatever the previous case did.
        app->backendSession().BackendLogout();
        ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json{{"id", 1}}}).Success) << c.what;
        // Two AC-side items are set up for room 101: a task and a one-hour shutdown deadline bound
        // to that task's id. A light task is also started, so both kinds of room task are covered.
        RoomTask shutdown = app->roomTasks().startRoomTask("101", "ac");
        app->roomTasks().setShutdownDeadline("101", util::WallNow() + 1h, shutdown.id);
        RoomTask lightOff = app->roomTasks().startRoomTask("L1", "light");
        // Records a command on climate.r101 with temperature 20. This sets an expected state and
        // also the last known state, which survives every case.
        registry.RecordCommand("climate.r101", {20, "cool", "", "cool"}, 10, true);
        app->light().SetLightExpectedState("switch.a", "off", 30);

        // Runs the case's logout or login, then checks which of the items set up above it ended.
        c.next();
        EXPECT_EQ(shutdown.ctx->Cancelled(), c.ends) << c.what;
        EXPECT_EQ(lightOff.ctx->Cancelled(), c.ends) << c.what;
        EXPECT_EQ(app->roomTasks().hasRoomTask("101", "ac"), !c.ends) << c.what;
        EXPECT_EQ(app->roomTasks().shutdownDeadlines().empty(), c.ends) << c.what;
        EXPECT_EQ(app->roomTasks().inSession(shutdown.session), !c.ends) << c.what;
        EXPECT_EQ(registry.GetExpectedState("climate.r101").has_value(), !c.ends) << c.what;
        EXPECT_EQ(app->light().PendingLightCommands("switch.a"), c.ends ? 0u : 1u) << c.what;
        // The accepted state is kept even when the expectations are forgotten.
        ASSERT_TRUE(registry.GetLastKnownState("climate.r101")) << c.what;
        EXPECT_EQ(registry.GetLastKnownState("climate.r101")->Temperature, 20) << c.what;
        // What the next login starts is its own.
        EXPECT_FALSE(app->roomTasks().startRoomTask("102", "ac").ctx->Cancelled()) << c.what;
        // Expected states are cleared by hand, so a case that ends nothing does not carry its
        // expectations into the next pass.
        registry.ClearExpectedStates();
        app->light().ClearLightExpectedStates();
    }
}

}  // namespace
}  // namespace velquon::app::testing
