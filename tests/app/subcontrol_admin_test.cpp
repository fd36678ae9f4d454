/*
 * Drives the sub-control administration of a started application: the stored switch and allow
 * list, the accounts and their permissions, and the terminals logged in over the sub-control
 * server. Those terminals are simulated here as TerminalSimulator clients on the server's port.
 * Terminal commands are also sent through terminalCommands, and the tests check what reaches the
 * backend and the operation log.
 */
#include "app/subcontrol_admin.h"

#include "app/backend_session.h"
#include "app/subcontrol_commands.h"
#include "app_fixture.h"
#include "full_link.h"
#include "peers/terminal_sim.h"
#include "server/subcontrol.h"
#include "storage/shared_tables.h"

namespace velquon::app::testing {
namespace {

class SubControlAdminTest : public AppTest {
protected:
    uint16_t port() { return app->subControlServer().Port(); }
    // Started and logged in, with room 101 holding the unit climate.a.
    void connectWithRoom101() {
        start();
        // With answers off, the backend only records requests, so the tests read the sent control
        // messages back from it.
        backend.SetAnswerRequests(false);
        ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
        config::Room r;
        r.RoomNo = "101";
        r.Devices = {{"climate.a", "A"}};
        app->config().UpdateRooms({r});
    }
    // Every account gets the password secret1, which login uses. The returned account id is what
    // the update, permission and delete calls take.
    std::string createAccount(const std::string& name) {
        auto r = app->subControlAdmin().CreateSubControlAccount(
            Json{{"username", name}, {"password", "secret1"}, {"displayName", name}});
        EXPECT_EQ(r["success"], true) << r;
        return r["account"]["id"].get<std::string>();
    }
    // A failed connect or login is reported as a test failure without stopping the test, and the
    // simulator is returned either way.
    std::unique_ptr<peers::TerminalSimulator> login(const std::string& name) {
        auto t = std::make_unique<peers::TerminalSimulator>();
        EXPECT_TRUE(t->Connect(port()).ok());
        auto r = t->Login(name, "secret1");
        EXPECT_TRUE(r) << name;
        return t;
    }
};

TEST_F(SubControlAdminTest, NothingStoredMeansOnAndOpen) {
    start();
    EXPECT_EQ(
        app->subControlAdmin().GetSubControlConfig(),
        (Json{{"enabled", true}, {"port", 7002}, {"allowedIPs", Json::array()}, {"connectedCount", 0}}));
    EXPECT_TRUE(logs.Has({"副中控配置已加载"}));
}

// The switch and allow-list changes are made with user 5 selected. They must still read back after
// the application and storage are closed and started again.
TEST_F(SubControlAdminTest, SwitchAndAllowListSurviveARestartBeforeLogin) {
    start();
    ASSERT_TRUE(storage::SetCurrentUser("5"));
    EXPECT_TRUE(app->subControlAdmin().SetSubControlEnabled(false).Success);
    EXPECT_TRUE(app->subControlAdmin().AddSubControlIP("  10.0.0.8 ").Success);
    EXPECT_EQ(ToJson(app->subControlAdmin().AddSubControlIP("  ")),
              (Json{{"success", false}, {"error", "IP不能为空"}}));
    app.reset();
    storage::Close();

    start();
    auto cfg = app->subControlAdmin().GetSubControlConfig();
    EXPECT_EQ(cfg["enabled"], false);
    EXPECT_EQ(cfg["allowedIPs"], Json::array({"10.0.0.8"}));
    // A restart selects no user until the next login.
    EXPECT_EQ(storage::GetCurrentUser(), "");
    ASSERT_TRUE(storage::SetCurrentUser("5"));
    EXPECT_TRUE(app->subControlAdmin().RemoveSubControlIP("10.0.0.8").Success);
    EXPECT_EQ(app->subControlAdmin().GetSubControlConfig()["allowedIPs"], Json::array());
}

// A stored value that is JSON but an object, not an array, is read as an empty allow list instead
// of failing the start.
TEST_F(SubControlAdminTest, AStoredListThatIsNotAListIsIgnored) {
    ASSERT_TRUE(storage::Init(dir.path().string()));
    ASSERT_TRUE(storage::SaveGlobalSetting("subcontrol_allowed_ips", "{\"a\":1}"));
    storage::Close();
    start();
    EXPECT_EQ(app->subControlAdmin().GetSubControlConfig()["allowedIPs"], Json::array());
}

// A permission change resends the full state and a password change kicks only that account's
// terminals. Disabling an account kicks it with its own reason, and bob's terminal stays open
// until then.
TEST_F(SubControlAdminTest, AccountChangesReachLoggedInTerminals) {
    start();
    std::string alice = createAccount("alice");
    std::string bob = createAccount("bob");
    auto a1 = login("alice");
    auto b1 = login("bob");
    ASSERT_TRUE(a1 && b1);
    EXPECT_EQ(app->subControlAdmin().GetSubControlClients().size(), 2u);

    EXPECT_TRUE(app->subControlAdmin()
                    .UpdateSubControlAccount(Json{{"id", alice}, {"displayName", "A"}, {"enabled", true}})
                    .Success);
    EXPECT_TRUE(a1->WaitFor("account_updated"));

    EXPECT_TRUE(app->subControlAdmin()
                    .SetSubControlAccountPermissions(Json{{"accountId", alice}, {"acRooms", {"101"}}})
                    .Success);
    EXPECT_TRUE(a1->WaitFor("full_state"));
    EXPECT_EQ(app->subControlAdmin().GetSubControlAccount(alice)["permissions"]["acRooms"],
              Json::array({"101"}));

    EXPECT_TRUE(app->subControlAdmin()
                    .UpdateSubControlAccountPassword(Json{{"id", alice}, {"newPassword", "secret2"}})
                    .Success);
    auto kicked = a1->WaitFor("kicked");
    ASSERT_TRUE(kicked);
    EXPECT_EQ(kicked->json["reason"], "密码已修改，请重新登录");
    EXPECT_TRUE(a1->WaitClosed());
    EXPECT_FALSE(b1->IsClosed());

    EXPECT_TRUE(app->subControlAdmin()
                    .UpdateSubControlAccount(Json{{"id", bob}, {"displayName", "B"}, {"enabled", false}})
                    .Success);
    kicked = b1->WaitFor("kicked");
    ASSERT_TRUE(kicked);
    EXPECT_EQ(kicked->json["reason"], "账户已被禁用");

    EXPECT_TRUE(app->subControlAdmin().DeleteSubControlAccount(bob).Success);
    // After bob is deleted only alice's account remains, and a lookup of the deleted id answers
    // success false. Deleting an unknown id fails.
    EXPECT_EQ(app->subControlAdmin().ListSubControlAccounts().size(), 1u);
    EXPECT_EQ(app->subControlAdmin().GetSubControlAccount(bob)["success"], false);
    EXPECT_FALSE(app->subControlAdmin().DeleteSubControlAccount("nope").Success);
}

// Both terminals connect from 127.0.0.1. An address with no client is refused, each kick by that
// address succeeds, and both terminals end closed.
TEST_F(SubControlAdminTest, KickByAddress) {
    start();
    createAccount("carol");
    auto t1 = login("carol");
    auto t2 = login("carol");
    EXPECT_EQ(ToJson(app->subControlAdmin().KickSubControlClient("10.9.9.9")),
              (Json{{"success", false}, {"error", "未找到该客户端"}}));
    EXPECT_TRUE(app->subControlAdmin().KickSubControlClient("127.0.0.1").Success);
    EXPECT_TRUE(app->subControlAdmin().KickSubControlClient("127.0.0.1").Success);
    EXPECT_TRUE(t1->WaitClosed());
    EXPECT_TRUE(t2->WaitClosed());
}

TEST_F(SubControlAdminTest, TerminalCommandsTakeTheApplicationsRoad) {
    ASSERT_NO_FATAL_FAILURE(connectWithRoom101());
    // A room command returns a code and a message, where 0 with "command sent" means it went out.
    // A device command returns a success flag and an error text.
    EXPECT_EQ(app->terminalCommands().handleSubControlRoomRequest("101", "power", "on", "副中控(t)"),
              (std::pair<int64_t, std::string>{0, "command sent"}));
    EXPECT_EQ(app->terminalCommands().handleSubControlRequest("climate.a", "set_temperature",
                                                              Json{{"temperature", 24}}, "副中控(t)"),
              (std::pair<bool, std::string>{true, ""}));
    EXPECT_EQ(app->terminalCommands()
                  .handleSubControlRequest("climate.a", "set_temperature", std::nullopt, "副中控(t)")
                  .first,
              true);
    EXPECT_EQ(app->terminalCommands()
                  .handleSubControlRequest("climate.zz", "turn_on", std::nullopt, "副中控(t)")
                  .first,
              true);
    // The room command and the three device commands give four control messages. The third,
    // set_temperature with no arguments, carries no params member.
    ASSERT_TRUE(backend.WaitForType("control", 4));
    auto sent = backend.MessagesOfType("control");
    EXPECT_FALSE(sent[2].Json()["data"].contains("params"));
    // Only two of the four commands are written to the operation log, each under the operator name
    // passed in.
    auto entries = oplog::GetAll(10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Action, "设定温度 24°C");
    EXPECT_EQ(entries[0].Operator, "副中控(t)");
    EXPECT_EQ(entries[1].Action, "开机");

    app->backendSession().BackendLogout();
    EXPECT_EQ(app->terminalCommands().handleSubControlRequest("climate.a", "turn_on", std::nullopt, "x"),
              (std::pair<bool, std::string>{false, "后端未连接"}));
}

TEST_F(SubControlAdminTest, ATerminalCommandTheLinkRefusesIsNotReportedAsSent) {
    ASSERT_NO_FATAL_FAILURE(connectWithRoom101());
    // With the link's queue full, sends are refused, and both the climate command and the switch
    // command report that refusal instead of success.
    ASSERT_TRUE(FillTheLinkQueue(backend, app->link()));
    app->light().CheckLightExternalControl("switch.a", "off");  // the switch was last seen off

    const std::pair<bool, std::string> refused{false, "后端未连接"};
    EXPECT_EQ(
        app->terminalCommands().handleSubControlRequest("climate.a", "turn_on", std::nullopt, "副中控(t)"),
        refused);
    EXPECT_EQ(
        app->terminalCommands().handleSubControlRequest("switch.a", "turn_on", std::nullopt, "副中控(t)"),
        refused);
    // A refused command writes no operation-log entry and leaves no pending switch-on, which the
    // external-control check below relies on.
    EXPECT_TRUE(oplog::GetAll(10).empty());
    // No switch-on is expected, so a report of "on" is a change made elsewhere.
    EXPECT_TRUE(app->light().CheckLightExternalControl("switch.a", "on").External);
}

}  // namespace
}  // namespace velquon::app::testing
