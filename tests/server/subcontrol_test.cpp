/*
 * Drives the sub-control WebSocket server end to end: each test opens terminal simulators against
 * server_ over loopback and checks replies, close timing, the connect and disconnect events
 * recorded in hooks_, captured log lines and database rows. The fixture's account() creates
 * accounts that are later logged into with "secret1", login() connects and authenticates, and
 * connect() leaves a terminal unauthenticated. The server runs on its own threads, so counts and
 * hook events are polled with WaitUntil instead of being read right after the call that causes
 * them. Tests that need other timing or queue limits restart the server through startServer with
 * their own SubControlOptions.
 */
#include "server/subcontrol.h"

#include <gtest/gtest.h>

#include "oplog/oplog.h"
#include "server/subcontrol_fixture.h"
#include "util/text.h"

namespace velquon::server::testing {
namespace {

using Strings = std::vector<std::string>;

// The switch gates the handshake: while it is off a new connection gets HTTP 403 with a text body
// instead of the upgrade, and turning it off closes every open terminal, logged in or not.
TEST_F(SubControlServerTest, SwitchRefusesWhileOffAndDropsTerminalsWhenTurnedOff) {
    EXPECT_EQ(server_->Port() != 0, true);
    server_->SetEnabled(false);
    EXPECT_FALSE(server_->IsEnabled());
    TerminalSimulator refused;
    auto r = refused.Connect(server_->Port());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Sub-control service disabled");

    server_->SetEnabled(true);
    account("alice");
    auto in = login("alice");
    auto anonymous = connect();
    // The anonymous socket counts as connected too, so both terminals must be counted before the
    // switch goes off.
    ASSERT_TRUE(WaitUntil([&] { return server_->GetConnectedCount() == 2; }));

    server_->SetEnabled(false);
    EXPECT_TRUE(in->WaitClosed());
    EXPECT_TRUE(anonymous->WaitClosed());
    // Only the logged-in terminal was announced and so only it is reported gone, once.
    ASSERT_TRUE(WaitUntil([&] { return hooks_.disconnectCount() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectedCount() == 0; }));
    // The single disconnect event carries the account of the terminal that logged in.
    EXPECT_EQ(hooks_.disconnects[0].AccountName, "alice");
}

TEST_F(SubControlServerTest, AllowListComparesNormalisedAddresses) {
    struct Case {
        Strings allowed;
        int status;
    };
    const Case cases[] = {
        {{}, 101},
        {{"127.0.0.2"}, 403},
        {{"127.0.0.1"}, 101},         // an IPv4 peer of the dual-stack listener is compared unmapped
        {{"::FFFF:127.0.0.1"}, 101},  // and so is a mapped entry of the list
        {{"10.0.0.1", "127.0.0.1"}, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.allowed));
        server_->SetAllowedIPs(c.allowed);
        TerminalSimulator t;
        EXPECT_EQ(t.Connect(server_->Port()).status, c.status);
    }

    server_->SetAllowedIPs({"10.0.0.1", "10.0.0.1"});
    server_->AddAllowedIP("10.0.0.2");
    server_->RemoveAllowedIP("10.0.0.1");
    server_->RemoveAllowedIP("10.9.9.9");
    EXPECT_EQ(server_->GetAllowedIPs(), Strings{"10.0.0.2"});
}

// Only the WebSocket path is upgraded: any other path gets 404, while a query string after the
// path does not stop the match.
TEST_F(SubControlServerTest, OtherPathsAreNotServed) {
    TerminalSimulator t;
    EXPECT_EQ(t.Connect(server_->Port(), "127.0.0.1", "/other").status, 404);
    TerminalSimulator withQuery;
    EXPECT_TRUE(withQuery.Connect(server_->Port(), "127.0.0.1", "/ws?x=1").ok());
}

// Before login every command, even a well-formed one, is answered with the same error and the
// connection stays open; text that cannot be parsed is logged instead of answered.
TEST_F(SubControlServerTest, NothingButLoginBeforeLogin) {
    velquon::testing::LogCapture logs;
    auto t = connect();
    // The text lacks its closing brace, so it fails to parse; its password must still never reach
    // the log.
    ASSERT_TRUE(t->SendText(R"({"cmd":"auth","username":"x","password":"hunter22" )"));  // cut short
    ASSERT_TRUE(t->SendText("[1,2]"));
    ASSERT_TRUE(t->Send({{"cmd", "get_state"}}));
    ASSERT_TRUE(t->Send({{"nocmd", 1}}));
    ASSERT_TRUE(t->Send({{"cmd", "no_such_thing"}}));
    ASSERT_TRUE(t->Send({{"cmd", 5}}));
    // Six messages went out but only four errors are awaited; the two unanswered ones show up as
    // the parse-failure log line checked below.
    for (int i = 0; i < 4; i++) {
        auto e = t->WaitFor("error");
        ASSERT_TRUE(e.has_value()) << i;
        EXPECT_EQ(e->text, R"({"message":"未认证，请先登录","type":"error"})");
    }
    // A broadcast goes only to logged-in terminals, so this adds no frame here.
    server_->BroadcastWSStatus(true);  // not logged in: no pushes either
    ASSERT_TRUE(t->Send({{"cmd", "get_logs"}}));
    ASSERT_TRUE(t->WaitFor("error").has_value());
    // Four errors plus the get_logs error make five, which proves the ws_status broadcast
    // delivered nothing.
    EXPECT_EQ(t->Messages().size(), 5u);
    EXPECT_FALSE(t->IsClosed());
    EXPECT_TRUE(logs.Has({"副中控消息解析失败"}));
    // Every captured line is checked, so the password of the broken message is not echoed anywhere
    // in the parse-failure report.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("hunter22"), std::string::npos) << line;
}

// A refused login gets an auth_result with the reason, then the server waits at least 100ms before
// closing, and no full_state is ever sent.
TEST_F(SubControlServerTest, RefusedLoginsAnswerThenCloseAfterAPause) {
    const std::string offID = account("off");
    // Disabling "off" lets the table show that a wrong password is reported before the disabled
    // state.
    ASSERT_TRUE(subcontrol::UpdateAccount(offID, "", false).ok());
    account("alice");
    struct Case {
        std::string user, password, error;
        bool closeDatabase = false;
    };
    // The checks run in order: unknown user, then password, then disabled, so "off" with a wrong
    // password gets the password error and only the right password reveals the disabled account.
    const Case cases[] = {
        {"nobody", "secret1", "账户不存在"},    {"alice", "wrong-one", "密码错误"},
        {"off", "wrong-one", "密码错误"},       {"off", "secret1", "账户已禁用"},
        {"alice", "secret1", "登录失败", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.password);
        // With storage closed the account lookup itself fails, which is answered with the generic
        // failure rather than a specific reason.
        if (c.closeDatabase) storage::Close();
        auto t = connect();
        const auto sentAt = peers::SimClock::now();
        auto reply = t->Login(c.user, c.password);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(util::Dump(*reply),
                  R"({"error":")" + c.error + R"(","success":false,"type":"auth_result"})");
        ASSERT_TRUE(t->WaitClosed());
        // Both times come from peers::SimClock, so the difference measures the server's pause
        // between the reply and the close.
        EXPECT_GE(*t->ClosedAt() - sentAt, 100ms);
        EXPECT_TRUE(t->MessagesOfType("full_state").empty());
    }
    // Storage closed by the last case is reopened so the rows can be read.
    ASSERT_TRUE(storage::Init(dir_.path().string()).ok());
    // No refused login, not even alice's right password against the closed database, stamps
    // last_login_at or fires the connect hook.
    EXPECT_EQ(raw().Column("SELECT IFNULL(last_login_at, 'NULL') FROM subcontrol_accounts"),
              (Strings{"NULL", "NULL"}));
    EXPECT_EQ(hooks_.connectCount(), 0u);
}

TEST_F(SubControlServerTest, LoginAnswersThenSendsTheFullState) {
    // The four permission lists are, in order, AC rooms, light rooms, AC groups and light groups,
    // as the expected auth_result below spells out.
    const std::string id = account("bob", "", {{"101"}, {}, {"g1"}, {}});
    auto t = connect();
    auto other = connect();
    auto reply = t->Login("bob", "secret1");
    ASSERT_TRUE(reply.has_value());
    // The display name is empty, so auth_result falls back to the username "bob"; the reply is
    // always the first frame, ahead of full_state.
    EXPECT_EQ(
        t->Messages()[0].text,
        R"({"accountId":")" + id +
            R"(","displayName":"bob","permissions":{"acRooms":["101"],"lightRooms":[],"acGroups":["g1"],)"
            R"("lightGroups":[]},"success":true,"type":"auth_result"})");
    ASSERT_TRUE(t->WaitFor("full_state").has_value());
    EXPECT_EQ(t->Messages()[1].type(), "full_state");

    // The connect hook fires only on a successful login, with the peer address and the connect
    // time.
    ASSERT_TRUE(WaitUntil([&] { return hooks_.connectCount() == 1; }));
    EXPECT_EQ(util::Dump(ToJson(hooks_.connects[0])), R"({"name":"bob","ip":"127.0.0.1","connectedAt":)" +
                                                          std::to_string(hooks_.connects[0].ConnectedAt) +
                                                          R"(,"accountId":")" + id +
                                                          R"(","accountName":"bob"})");
    // The second connection's handshake is answered before the server counts it.
    EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectedCount() == 2; }));
    // The count includes the unauthenticated socket, but the client list holds only logged-in
    // terminals.
    auto clients = server_->GetConnectedClients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].Name, "bob");
    EXPECT_EQ(raw().Text("SELECT last_login_ip FROM subcontrol_accounts WHERE id = '" + id + "'"),
              "127.0.0.1");
    // A client without an account leaves out accountId and accountName entirely instead of writing
    // empty strings.
    EXPECT_EQ(util::Dump(ToJson(SubClientInfo{"", "1.2.3.4", 5, "", ""})),
              R"({"name":"","ip":"1.2.3.4","connectedAt":5})");

    // A second login on the same connection takes the new account; no disconnect in between.
    const std::string carolID = account("carol", "前台");
    // Carol's non-empty display name "前台" is used as given.
    auto again = t->Login("carol", "secret1");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(util::GetString(*again, "displayName"), "前台");
    ASSERT_TRUE(WaitUntil([&] { return hooks_.connectCount() == 2; }));
    EXPECT_EQ(hooks_.connects[1].AccountID, carolID);
    EXPECT_EQ(hooks_.disconnectCount(), 0u);

    // The disconnect event reports the name of the account logged in last, carol's display name.
    t->SendClose(1000);
    ASSERT_TRUE(t->WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return hooks_.disconnectCount() == 1; }));
    EXPECT_EQ(hooks_.disconnects[0].Name, "前台");
}

// Of the three close codes only 1001 ends the connection without the read-error warning; 1000 and
// 4000 are both logged as read errors, and every case logs the disconnect with the account name.
TEST_F(SubControlServerTest, ReadErrorsAreLoggedOnlyForUnexpectedCloseCodes) {
    account("alice");
    struct Case {
        uint16_t code;
        bool warned;
    };
    const Case cases[] = {{1001, false}, {1000, true}, {4000, true}};
    for (const auto& c : cases) {
        velquon::testing::LogCapture logs;
        auto t = login("alice");
        // Hook events add up across iterations, so each case waits for one more than it started
        // with.
        const std::size_t gone = hooks_.disconnectCount();
        t->SendClose(c.code);
        ASSERT_TRUE(t->WaitClosed());
        ASSERT_TRUE(WaitUntil([&] { return hooks_.disconnectCount() == gone + 1; }));
        EXPECT_EQ(logs.Has({"副中控读取错误"}), c.warned) << c.code;
        EXPECT_TRUE(logs.Has({"副中控客户端断开", "alice"}));
    }
    auto dropped = login("alice");
    // Capture starts after the login so only the lines caused by Drop() are checked; they include
    // the disconnect but not the read error.
    velquon::testing::LogCapture logs;
    dropped->Drop();
    ASSERT_TRUE(WaitUntil([&] { return logs.Has({"副中控客户端断开"}); }));
    EXPECT_FALSE(logs.Has({"副中控读取错误"}));
}

TEST_F(SubControlServerTest, GetLogsLimits) {
    // The recursive CTE numbers rows 1 to 250, giving each a created_at equal to i and action "a"
    // followed by i.
    raw().Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
        "INSERT INTO operation_logs (time, device_type, room_no, operator, action, created_at) "
        "SELECT '01-02 03:04:05', '空调', '101', '中控端', 'a' || i, i FROM n");
    account("alice");
    auto t = login("alice");
    struct Case {
        util::Json limit;  // null: no limit key
        std::size_t want;
    };
    // Traced results: integer 5 gives 5, the string "5" and a missing key both give the default
    // 100, 0 and -3 both give 200, 2.9 is cut to 2, and 1e30 returns all 250 rows.
    const Case cases[] = {
        {5, 5}, {"5", 100}, {nullptr, 100}, {0, 200}, {2.9, 2}, {-3, 200}, {1e30, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::Dump(c.limit));
        util::Json cmd{{"cmd", "get_logs"}};
        if (!c.limit.is_null()) cmd["limit"] = c.limit;
        ASSERT_TRUE(t->Send(cmd));
        auto logs = t->WaitFor("logs");
        ASSERT_TRUE(logs.has_value());
        const util::Json& data = logs->json["data"];
        ASSERT_EQ(data.size(), c.want);
        // The first element is always the last inserted row a250, so logs come newest first, with
        // columns renamed to the camelCase keys shown.
        EXPECT_EQ(data[0], (util::Json{{"time", "01-02 03:04:05"},
                                       {"deviceType", "空调"},
                                       {"roomNo", "101"},
                                       {"operator", "中控端"},
                                       {"action", "a250"}}));
    }

    // After clearing, data is sent as an empty array rather than left out.
    ASSERT_TRUE(oplog::Clear().ok());
    ASSERT_TRUE(t->Send({{"cmd", "get_logs"}}));
    auto empty = t->WaitFor("logs");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->text, R"({"data":[],"type":"logs"})");
}

// The rooms and switches the command checks look up.
void configureRooms(config::Store& config, config::LightModel& light) {
    config.Init();
    // Two AC rooms with one unit each and two light rooms with one switch each; ac.nowhere and
    // switch.nowhere belong to no room in the cases that use them.
    config.UpdateRooms(
        {config::Room{"101", "一号", "", 16, 30, 26, "cool", "auto", true, {{"ac.101", "空调1"}}, {}},
         config::Room{"102", "二号", "", 16, 30, 26, "cool", "auto", true, {{"ac.102", "空调2"}}, {}}});
    config.UpdateDeviceToRoom({{"ac.101", "101"}, {"ac.102", "102"}});
    light.UpdateLightRooms(util::Json::parse(R"([
        {"id":1,"roomNo":"L1","roomName":"灯1","machines":[],"devices":[{"entity_id":"switch.l1","device_name":"左"}]},
        {"id":2,"roomNo":"L2","roomName":"灯2","machines":[],"devices":[{"entity_id":"switch.l2","device_name":"右"}]}
    ])"));
}

// One recorded handler call, kept so the test can check after the loop which cases reached the
// handler and with what.
struct EntityCall {
    std::string entityId, action, op;
    std::optional<util::Json> params;
};

// The table follows the order of the checks: required fields, room permission, backend link,
// handler present, then the handler's own answer; a case that fails an earlier check never looks
// at the later ones.
TEST_F(SubControlServerTest, ControlChecksInOrder) {
    configureRooms(config_, light_);
    account("limited", "前台", {{"101"}, {"L1"}, {}, {}});
    account("free", "");
    auto limited = login("limited");
    auto free = login("free");

    // Atomic because the server reads it from its own threads through the callable below while the
    // test changes it.
    std::atomic<bool> linkUp{false};
    std::mutex mu;
    std::vector<EntityCall> calls;
    // The server asks this callable whether the backend link is up.
    server_->SetWSClient([&] { return linkUp.load(); });

    struct Case {
        const char* name;
        TerminalSimulator* terminal;
        bool link, handler;
        util::Json message;
        bool success;
        std::string msg;
    };
    const util::Json params{{"temperature", 24}};
    // "limited" may use only AC room 101 and light room L1, so any entity outside those, even one
    // of no room, is refused; "free" has empty lists and passes permission for any entity; an
    // empty action counts as missing.
    const Case cases[] = {
        {"missing entity", limited.get(), false, false, {{"action", "turn_on"}}, false, "缺少必要参数"},
        {"missing action",
         free.get(),
         true,
         true,
         {{"entityId", "ac.101"}, {"action", ""}},
         false,
         "缺少必要参数"},
        {"switch of a forbidden light room, link down",
         limited.get(),
         false,
         false,
         {{"entityId", "switch.l2"}, {"action", "turn_on"}},
         false,
         "没有该房间的控制权限"},
        {"unit of a forbidden room",
         limited.get(),
         true,
         true,
         {{"entityId", "ac.102"}, {"action", "turn_on"}},
         false,
         "没有该房间的控制权限"},
        {"restricted account, entity of no room",
         limited.get(),
         true,
         true,
         {{"entityId", "ac.nowhere"}, {"action", "turn_on"}},
         false,
         "没有该房间的控制权限"},
        {"restricted account, switch of no room",
         limited.get(),
         true,
         true,
         {{"entityId", "switch.nowhere"}, {"action", "turn_on"}},
         false,
         "没有该房间的控制权限"},
        {"free account, entity of no room, link down",
         free.get(),
         false,
         true,
         {{"entityId", "ac.nowhere"}, {"action", "turn_on"}},
         false,
         "后端未连接"},
        {"permitted, link down",
         limited.get(),
         false,
         true,
         {{"entityId", "ac.101"}, {"action", "turn_on"}},
         false,
         "后端未连接"},
        {"no handler",
         limited.get(),
         true,
         false,
         {{"entityId", "switch.l1"}, {"action", "turn_on"}},
         false,
         "控制功能未配置"},
        {"handled",
         limited.get(),
         true,
         true,
         {{"entityId", "ac.101"}, {"action", "set_temperature"}, {"params", params}},
         true,
         "done ac.101"},
        {"handled, params not an object",
         free.get(),
         true,
         true,
         {{"entityId", "ac.nowhere"}, {"action", "turn_off"}, {"params", "x"}},
         true,
         "done ac.nowhere"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        linkUp = c.link;
        // A null handler leaves control unconfigured, which is only reported after the permission
        // and link checks pass.
        server_->SetControlRequestHandler(
            c.handler ? SubControlServer::ControlRequestHandler(
                            [&](const std::string& e, const std::string& a,
                                const std::optional<util::Json>& p, const std::string& op) {
                                std::lock_guard lock(mu);
                                calls.push_back({e, a, op, p});
                                return std::make_pair(true, "done " + e);
                            })
                      : nullptr);
        util::Json message = c.message;
        message["cmd"] = "control";
        // Each request gets a new id r1, r2 and so on, which must come back unchanged in its
        // result.
        message["requestId"] = "r" + std::to_string(++n);
        ASSERT_TRUE(c.terminal->Send(message));
        auto reply = c.terminal->WaitFor("control_result");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->json, (util::Json{{"type", "control_result"},
                                           {"requestId", "r" + std::to_string(n)},
                                           {"success", c.success},
                                           {"msg", c.msg}}));
    }
    std::lock_guard lock(mu);
    // Only the two handled cases reached the handler; the operator label wraps the display name,
    // or the username when the display name is empty, as "free" shows.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, "副中控(前台)");
    EXPECT_EQ(calls[0].action, "set_temperature");
    EXPECT_EQ(calls[0].params, params);
    EXPECT_EQ(calls[1].op, "副中控(free)");
    // Params that are not an object ("x") are dropped, so the handler sees no params at all.
    EXPECT_FALSE(calls[1].params.has_value());
}

// control_room checks the room first, then the AC room permission, the link and the handler; the
// handler's integer code is echoed in the reply and success is true only when that code is 0.
TEST_F(SubControlServerTest, ControlRoomChecksInOrderAndCarriesTheHandlersCode) {
    configureRooms(config_, light_);
    account("limited", "", {{"101"}, {}, {}, {}});
    account("lightsOnly", "", {{}, {"L1"}, {}, {}});
    auto limited = login("limited");
    auto lightsOnly = login("lightsOnly");

    bool linkUp = false;
    server_->SetWSClient([&] { return linkUp; });
    std::vector<util::Json> values;
    std::vector<std::string> ops;

    struct Case {
        const char* name;
        TerminalSimulator* terminal;
        bool link;
        // The handler's code is only echoed when a handler is installed; -99 marks the cases
        // without one.
        int64_t code;  // -99: no handler
        util::Json message;
        std::string want;
    };
    const Case cases[] = {
        {"missing room",
         limited.get(),
         true,
         0,
         {{"action", "power"}},
         R"({"msg":"缺少必要参数","requestId":"q","success":false,"type":"control_room_result"})"},
        {"forbidden room, link down",
         limited.get(),
         false,
         0,
         {{"roomNo", "102"}, {"action", "power"}},
         R"({"msg":"没有该房间的控制权限","requestId":"q","success":false,"type":"control_room_result"})"},
        {"air conditioning unrestricted for a lights-only account",
         lightsOnly.get(),
         false,
         0,
         {{"roomNo", "102"}, {"action", "power"}},
         R"({"msg":"后端未连接","requestId":"q","success":false,"type":"control_room_result"})"},
        {"no handler",
         limited.get(),
         true,
         -99,
         {{"roomNo", "101"}, {"action", "power"}},
         R"({"msg":"房间控制功能未配置","requestId":"q","success":false,"type":"control_room_result"})"},
        {"handler refuses",
         limited.get(),
         true,
         -3,
         {{"roomNo", "101"}, {"action", "mode"}, {"value", "heat"}},
         R"({"code":-3,"msg":"m","requestId":"q","success":false,"type":"control_room_result"})"},
        {"handler sends",
         limited.get(),
         true,
         0,
         {{"roomNo", "101"}, {"action", "temp"}, {"value", 26.5}},
         R"({"code":0,"msg":"m","requestId":"q","success":true,"type":"control_room_result"})"},
        {"no value",
         limited.get(),
         true,
         0,
         {{"roomNo", "101"}, {"action", "power"}},
         R"({"code":0,"msg":"m","requestId":"q","success":true,"type":"control_room_result"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        linkUp = c.link;
        // Copied so each handler captures its own case's code by value instead of referring to the
        // loop variable.
        const int64_t code = c.code;
        server_->SetControlRoomRequestHandler(
            code == -99 ? nullptr
                        : SubControlServer::ControlRoomRequestHandler(
                              [&values, &ops, code](const std::string&, const std::string&,
                                                    const util::Json& v, const std::string& op) {
                                  values.push_back(v);
                                  ops.push_back(op);
                                  return std::make_pair(code, std::string("m"));
                              }));
        util::Json message = c.message;
        message["cmd"] = "control_room";
        message["requestId"] = "q";
        ASSERT_TRUE(c.terminal->Send(message));
        auto reply = c.terminal->WaitFor("control_room_result");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->text, c.want);
    }
    // Only the last three cases reached the handler; values pass through as given and a missing
    // value arrives as JSON null.
    EXPECT_EQ(values, (std::vector<util::Json>{"heat", 26.5, nullptr}));
    // limited has no display name, so the label falls back to its username.
    EXPECT_EQ(ops[0], "副中控(limited)");
}

// After login an unknown command is logged with its name and gets no reply, and text that cannot
// be parsed gets none either.
TEST_F(SubControlServerTest, UnknownCommandsAfterLoginAreLoggedNotAnswered) {
    account("alice");
    auto t = login("alice");
    velquon::testing::LogCapture logs;
    ASSERT_TRUE(t->Send({{"cmd", "reboot"}}));
    ASSERT_TRUE(t->SendText("not json"));
    ASSERT_TRUE(t->Send({{"cmd", "get_state"}}));
    ASSERT_TRUE(t->WaitFor("full_state").has_value());
    // The first full_state is pushed by the login, the second answers get_state.
    EXPECT_EQ(t->Messages().size(), 3u);  // auth_result, full_state, full_state
    EXPECT_TRUE(logs.Has({"未知的副中控命令", "reboot"}));
}

// With pings every 100ms and a 1s pong deadline, a terminal that stops answering pings is closed
// no sooner than the deadline, while one that keeps answering stays open.
TEST_F(SubControlServerTest, SilentTerminalIsDroppedAfterThePongDeadline) {
    SubControlOptions options;
    // Wide enough that a loaded machine's pongs still come in time.
    options.pongWait = 1s;
    options.pingPeriod = 100ms;
    startServer(options);
    account("alice");
    auto answering = login("alice");
    auto silent = login("alice");
    // A ping that arrives after start is still answered, so the last pong went out after start.
    const auto start = peers::SimClock::now();
    // Waiting for a new ping guarantees that silent's last pong went out after start, so start is
    // a fair lower bound for the deadline.
    const int pings = silent->PingsReceived();
    ASSERT_TRUE(WaitUntil([&] { return silent->PingsReceived() > pings; }));
    silent->SetAnswerPings(false);
    // Data messages do not count as signs of life.
    ASSERT_TRUE(WaitUntil([&] {
        if (silent->IsClosed()) return true;
        // Keeps sending every 50ms until the close, so the deadline runs out while data frames are
        // still arriving.
        silent->Send({{"cmd", "get_logs"}, {"limit", 1}});
        std::this_thread::sleep_for(50ms);
        return false;
    }));
    EXPECT_GE(*silent->ClosedAt() - start, options.pongWait);
    EXPECT_GT(silent->PingsReceived(), 1);
    ASSERT_TRUE(WaitUntil([&] { return hooks_.disconnectCount() == 1; }));

    // Well past a deadline without pongs: more than a deadline's worth of pings since the drop.
    const int seen = answering->PingsReceived();
    ASSERT_TRUE(WaitUntil([&] {
        // 1s divided by 100ms is 10, so more than ten new pings span more than a whole deadline.
        return answering->PingsReceived() > seen + static_cast<int>(options.pongWait / options.pingPeriod);
    }));
    EXPECT_FALSE(answering->IsClosed());
    EXPECT_GT(answering->PingsReceived(), 3);
}

// Kicking by account closes every terminal of that account and sends a kicked frame with the
// reason as the last frame; other accounts stay connected, and an empty reason closes without a
// kicked frame.
TEST_F(SubControlServerTest, KicksByAccountSendTheReasonAsTheLastFrame) {
    const std::string aliceID = account("alice");
    const std::string bobID = account("bob");
    auto a1 = login("alice");
    auto a2 = login("alice");
    auto b = login("bob");

    velquon::testing::LogCapture logs;
    server_->KickClientByAccountIDWithReason(aliceID, "账户已被禁用");
    for (auto* t : {a1.get(), a2.get()}) {
        ASSERT_TRUE(t->WaitClosed());
        auto all = t->Messages();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().text, R"({"reason":"账户已被禁用","type":"kicked"})");
    }
    EXPECT_TRUE(logs.Has({"副中控客户端被踢出", "账户已被禁用", aliceID}));
    // One disconnect event for each of alice's two terminals.
    ASSERT_TRUE(WaitUntil([&] { return hooks_.disconnectCount() == 2; }));

    ASSERT_TRUE(b->Send({{"cmd", "get_state"}}));
    EXPECT_TRUE(b->WaitFor("full_state").has_value());

    server_->KickClientByAccountIDWithReason(bobID, "");
    ASSERT_TRUE(b->WaitClosed());
    EXPECT_TRUE(b->MessagesOfType("kicked").empty());
}

TEST_F(SubControlServerTest, KickClientClosesOneTerminalOfTheAddressPerCall) {
    auto t1 = connect();
    auto t2 = connect();
    ASSERT_TRUE(WaitUntil([&] { return server_->GetConnectedCount() == 2; }));
    EXPECT_FALSE(server_->KickClient("127.0.0.2"));
    EXPECT_TRUE(server_->KickClient("127.0.0.1"));
    EXPECT_TRUE(server_->KickClient("127.0.0.1"));
    EXPECT_FALSE(server_->KickClient("127.0.0.1"));
    EXPECT_TRUE(t1->WaitClosed());
    EXPECT_TRUE(t2->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return server_->GetConnectedCount() == 0; }));
}

// NotifyAccountUpdate sends account_updated to every terminal of the account and stores the new
// display name exactly, even when empty; unlike login, nothing falls back to the username, so the
// operator label becomes empty inside the brackets.
TEST_F(SubControlServerTest, AccountUpdatesRenameWithoutFallback) {
    configureRooms(config_, light_);
    const std::string id = account("alice", "前台");
    auto t = login("alice");
    auto other = login("alice");
    std::string op;
    server_->SetWSClient([] { return true; });
    server_->SetControlRequestHandler(
        [&](const std::string&, const std::string&, const std::optional<util::Json>&, const std::string& o) {
            op = o;
            return std::make_pair(true, std::string());
        });

    server_->NotifyAccountUpdate(id, "");
    for (auto* x : {t.get(), other.get()}) {
        auto m = x->WaitFor("account_updated");
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->text, R"({"displayName":"","type":"account_updated"})");
    }
    auto clients = server_->GetConnectedClients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].Name, "");
    EXPECT_EQ(clients[0].AccountName, "alice");

    ASSERT_TRUE(t->Send({{"cmd", "control"}, {"entityId", "ac.101"}, {"action", "turn_on"}}));
    ASSERT_TRUE(t->WaitFor("control_result").has_value());
    EXPECT_EQ(op, "副中控()");
}

TEST_F(SubControlServerTest, FullQueueSkipsPushesButClosesOnReplies) {
    SubControlOptions options;
    // Each push is 512 KiB, so while the terminal is not reading, the socket backs up and four
    // queued frames fill the queue quickly.
    options.queueCapacity = 4;
    // The paused terminal is closed by its full queue, never by a write that a loaded machine made slow.
    options.writeWait = std::chrono::minutes(10);
    startServer(options);
    account("alice");
    auto t = login("alice");
    const util::Json big{{"entity_id", "sensor.x"}, {"state", std::string(512 * 1024, 'x')}};

    t->PauseReading(true);
    for (int i = 0; i < 40; i++) server_->BroadcastStateUpdate(big);
    // The count is still 1: pushes that found the queue full were skipped and the connection kept.
    ASSERT_TRUE(WaitUntil([&] { return server_->GetConnectedCount() == 1; }));
    t->PauseReading(false);
    // Once a push gets through again the queue has drained.
    ASSERT_TRUE(WaitUntil([&] {
        server_->BroadcastWSStatus(true);
        return t->WaitFor("ws_status", 20ms).has_value();
    }));
    ASSERT_TRUE(t->Send({{"cmd", "get_state"}}));
    ASSERT_TRUE(t->WaitFor("full_state").has_value());  // still connected
    // Fewer than 40 state updates arrived, so some pushes were dropped.
    EXPECT_LT(t->MessagesOfType("state_update").size(), 40u);
    EXPECT_FALSE(t->IsClosed());

    t->PauseReading(true);
    for (int i = 0; i < 40; i++) server_->BroadcastStateUpdate(big);
    // The reply to get_state has to join the queue that the new pushes filled.
    ASSERT_TRUE(t->Send({{"cmd", "get_state"}}));
    // The reply finds the queue full: the connection is closed.
    ASSERT_TRUE(WaitUntil([&] { return server_->GetConnectedCount() == 0; }));
    t->PauseReading(false);
    EXPECT_TRUE(t->WaitClosed());
}

// A second server on the busy port fails to start and logs an error; Stop closes the terminals,
// reports their disconnect, leaves the enabled flag set and releases the port.
TEST_F(SubControlServerTest, StartReportsABusyPortAndStopDisconnects) {
    velquon::testing::LogCapture logs;
    // Built on the port the running server already holds.
    SubControlServer second(io_.Context(), devices_, config_, light_, server_->Port());
    auto s = second.Start();
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(logs.Has({"副中控服务器错误"}));

    account("alice");
    auto t = login("alice");
    const uint16_t port = server_->Port();
    server_->Stop();
    EXPECT_TRUE(t->WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return hooks_.disconnectCount() == 1; }));
    EXPECT_TRUE(server_->IsEnabled());
    TerminalSimulator late;
    // Nothing listens after Stop.
    EXPECT_FALSE(late.Connect(port).ok());

    // Stop released the port, so the second server can bind it now.
    ASSERT_TRUE(second.Start().ok());
}

}  // namespace
}  // namespace velquon::server::testing
