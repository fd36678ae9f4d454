/*
 * Starts and stops the whole app under the AppTest fixture, with a simulated backend, a
 * RecordingShell standing in for page and window, and captured logs. Startup finishes even when
 * the database or a port cannot be had, closing hides the window until ForceQuit, and shutdown
 * waits for pending tasks only up to its bound. Backend state updates are followed to page events,
 * kept start times, log lines and pushes to registered client PCs. A destroyed app leaves no
 * process-wide hook behind for the next start.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "app/backend_session.h"
#include "app_fixture.h"
#include "client/manager.h"
#include "logger/logger.h"
#include "peers/client_pc_sim.h"
#include "server/udp_server.h"
#include "server/ws_server.h"

namespace velquon::app::testing {
namespace {

TEST_F(AppTest, StartupWithoutADatabaseStillCompletes) {
    // A file where the data folder is expected makes database setup fail. Startup still completes,
    // later user selection reports the database missing, and the tray starts once.
    std::ofstream(dir.path() / "data") << "not a folder";
    start();
    EXPECT_TRUE(logs.Has({"初始化本地数据库失败"}));
    EXPECT_TRUE(logs.Has({"程序启动完成，等待前端检查登录状态"}));
    auto s = storage::SetCurrentUser("1");
    EXPECT_EQ(s.message(), "local database not initialized");
    EXPECT_EQ(shell->CallCount("startTray"), 1);
}

TEST_F(AppTest, StartupWithATakenPortLogsAndGoesOn) {
    boost::asio::io_context io;
    // Binding port 0 takes a free port from the system. Both sockets stay open through the loop,
    // so each case finds its port taken.
    boost::asio::ip::udp::socket udp(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    boost::asio::ip::tcp::acceptor tcp(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
    struct Case {
        const char* taken;
        const char* line;
    };
    for (const Case& c :
         {Case{"client udp", "UDP服务器启动失败"}, Case{"client ws", "WebSocket服务器启动失败"}}) {
        SCOPED_TRACE(c.taken);
        const bool udpTaken = std::string(c.taken) == "client udp";
        auto o = options();
        if (udpTaken) {
            o.clientUdpPort = udp.local_endpoint().port();
        } else {
            o.clientWsPort = tcp.local_endpoint().port();
        }
        logs.Clear();
        start(o);
        EXPECT_TRUE(logs.Has({"[ERROR]", c.line}));
        EXPECT_TRUE(logs.Has({"程序启动完成，等待前端检查登录状态"}));
        // Only the service whose port is taken is missing.
        EXPECT_EQ(app->udpServer().IsRunning(), !udpTaken);
        EXPECT_EQ(app->wsServer().IsRunning(), udpTaken);
        // Destroying the app between cases frees its servers before the next start.
        app.reset();
    }
}

TEST_F(AppTest, CloseHidesUntilForceQuit) {
    start();
    // beforeClose answers true to keep the window and hides it instead. After ForceQuit it answers
    // false and the close goes ahead.
    EXPECT_TRUE(app->beforeClose());
    EXPECT_EQ(shell->CallCount("hide"), 1);
    EXPECT_TRUE(logs.Has({"用户尝试关闭窗口，最小化到托盘"}));
    app->ForceQuit();
    app->ForceQuit();
    EXPECT_EQ(shell->CallCount("endTray"), 1);
    // A second ForceQuit quits again but ends the tray only once.
    EXPECT_EQ(shell->CallCount("quit"), 2);
    EXPECT_FALSE(app->beforeClose());
}

TEST_F(AppTest, ShutdownWaitsAtMostItsBoundForATaskThatIgnoresCancellation) {
    auto o = options();
    o.shutdownWait = 200ms;
    start(o);
    // Add without Done leaves a task pending forever. Shutdown gives up after the 200 ms bound,
    // well under 3 s, logs the timeout and still stops the UDP server, and Done afterwards only
    // rebalances the count.
    app->pendingTasks().Add();  // a task that never ends
    auto t0 = std::chrono::steady_clock::now();
    app->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(logs.Has({"等待后台任务超时，强制关闭"}));
    EXPECT_FALSE(app->udpServer().IsRunning());
    app->pendingTasks().Done();
}

TEST_F(AppTest, StateFunctionFillsModeAndTracksStartTimes) {
    // The backend is told not to answer, yet the connect reports success. Waiting for its auth
    // message makes sure the link is open before state updates are pushed.
    backend.SetAnswerRequests(false);
    start();
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
    ASSERT_TRUE(backend.WaitForType("auth"));
    app->config().UpdateDeviceToRoom({{"climate.a", "101"}});
    auto push = [&](const std::string& state, Json attrs) {
        backend.Push(Json{{"type", "state_update"},
                          {"data", {{"entity_id", "climate.a"}, {"state", state}, {"attributes", attrs}}}});
    };
    // The page hears of a report before its start time is kept, so wait for the time itself.
    auto startTimeIs = [&](bool present) {
        return velquon::testing::WaitUntil(
            [&] { return app->acStartTimes().getAcStartTime("101").has_value() == present; });
    };
    push("cool", Json::object());
    ASSERT_TRUE(shell->WaitForEvent("state-update"));
    // A report without hvac_mode reaches the page with the state copied into it.
    EXPECT_EQ(shell->Events("state-update")[0].payload["data"]["attributes"]["hvac_mode"], "cool");
    ASSERT_TRUE(startTimeIs(true));
    push("cool", {{"hvac_mode", "cool"}});
    push("unavailable", Json::object());
    push("off", Json::object());
    // Four page events arrive in all. The off report clears the start time, while the second cool
    // and the unavailable report left it alone.
    ASSERT_TRUE(shell->WaitForEvent("state-update", 4));
    ASSERT_TRUE(startTimeIs(false));
    // Neither the second "cool" nor "unavailable" moved the first start time.
    EXPECT_EQ(logs.Matching({"记录空调开启时间"}).size(), 1u);
}

// The lines every state update writes are built from text: each must read exactly as its JSON form
// would, for texts the log escapes or cuts and for members that are not texts.
TEST_F(AppTest, StateUpdateLinesReadAsTheirJsonForm) {
    backend.SetAnswerRequests(false);
    start();
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
    ASSERT_TRUE(backend.WaitForType("auth"));
    // These ids must be escaped or cut by the log: markup, U+2028, a text over 300 bytes ending in
    // a two-byte character, a quote, a backslash and a control byte, and non-Latin text. Each maps
    // to a room number that also needs escaping.
    const std::string odd[] = {"climate.a",  "<b>&amp;", "a\u2028b", std::string(300, 'x') + "\xc3\xa9",
                               "q\"\\\x01/", "回路"};
    std::map<std::string, std::string> rooms;
    for (const auto& id : odd) rooms[id] = id == "climate.a" ? "101" : "<" + id.substr(0, 3) + ">";
    app->config().UpdateDeviceToRoom(rooms);
    std::vector<Json> ids;
    for (const auto& id : odd) ids.emplace_back(id);
    // Non-text ids are pushed as well: a number, null and an object.
    for (const Json& other : {Json(5), Json(nullptr), Json{{"a", "<"}}}) ids.push_back(other);
    for (const Json& id : ids) {
        backend.Push(
            Json{{"type", "state_update"},
                 {"data", {{"entity_id", id}, {"state", "cool"}, {"attributes", {{"hvac_mode", "<&>"}}}}}});
    }
    backend.Push(Json{{"type", "state_update"}, {"data", {{"state", "cool"}}}});
    backend.PushText(R"({"type":"<state_update>"})");
    ASSERT_EQ(logs.WaitFor({"[central] 收到WebSocket消息 {\"type\":\"\\u003c"}, 1), 1u);

    // Returns, for each line with the given message, the data text after the message and one
    // space, without trailing newlines.
    auto dataOf = [&](const std::string& msg) {
        std::vector<std::string> out;
        const std::string head = "[central] " + msg + " ";
        for (std::string line : logs.Lines()) {
            auto at = line.find(head);
            if (at == std::string::npos) continue;
            while (!line.empty() && line.back() == '\n') line.pop_back();
            out.push_back(line.substr(at + head.size()));
        }
        return out;
    };
    std::vector<std::string> called, looked, modes, received;
    for (const Json& id : ids) {
        // Expected texts come from the logger's own FormatData, so each line must equal the JSON
        // form exactly. Only text ids reach the room lookup and mode lines.
        called.push_back(logger::FormatData(Json{{"entity_id", id}, {"deviceToRoomSize", rooms.size()}}));
        if (!id.is_string()) continue;
        looked.push_back(
            logger::FormatData(Json{{"entityID", id}, {"roomNo", rooms[id.get<std::string>()]}}));
        modes.push_back(logger::FormatData(Json{{"hvac_mode", "<&>"}}));
    }
    called.push_back(logger::FormatData(Json{{"entity_id", nullptr}, {"deviceToRoomSize", rooms.size()}}));
    // One state_update receipt is expected per pushed id, plus one for the report without
    // entity_id, then the odd type. Only the tail is compared, since earlier messages were logged
    // before these.
    for (std::size_t i = 0; i <= ids.size(); i++)
        received.push_back(logger::FormatData(Json{{"type", "state_update"}}));
    received.push_back(logger::FormatData(Json{{"type", "<state_update>"}}));

    EXPECT_EQ(dataOf("状态更新回调被调用"), called);
    EXPECT_EQ(dataOf("查找房间号"), looked);
    EXPECT_EQ(dataOf("hvacMode 从 attrs 获取"), modes);
    auto got = dataOf("收到WebSocket消息");
    ASSERT_GE(got.size(), received.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(received.size()), got.end()),
              received);
}

TEST_F(AppTest, NothingProcessWideReachesADestroyedApplicationAndTheNextStartsClean) {
    start();
    ASSERT_TRUE(storage::SetCurrentUser("9").ok());
    peers::ClientPcSim pc;
    ASSERT_EQ(pc.Connect(app->wsServer().Port()), 101);
    ASSERT_FALSE(pc.Register("pc-1", "1", "PC-001", "10.0.0.1").is_null());
    ASSERT_EQ(app->clientRegistry().GetAll().size(), 1u);
    app.reset();
    // Destroying the app reports the registered PC offline to its shell.
    EXPECT_EQ(shell->Payloads("client-offline"), (std::vector<Json>{Json{{"clientId", "pc-1"}}}));

    // Each of these used to call the destroyed application.
    auto old = shell;
    // Both calls run after the app is gone and must reach no shell. The old shell keeps its single
    // client-online event and gets no oplog-added.
    oplog::Add("101", "中控端", "开机");
    oplog::Shutdown();
    EXPECT_EQ(old->Events("client-online").size(), 1u);
    EXPECT_TRUE(old->Events("oplog-added").empty());

    shell = std::make_shared<RecordingShell>();
    start();
    // The new start has no current user, although user 9 was set before, and oplog now reaches the
    // new shell.
    EXPECT_EQ(storage::GetCurrentUser(), "");
    oplog::Add("101", "中控端", "关机");
    ASSERT_TRUE(shell->WaitForEvent("oplog-added"));
    EXPECT_EQ(shell->Events("oplog-added")[0].payload["action"], "关机");
}

TEST_F(AppTest, StateReportsArePushedToTheRoomsPCs) {
    start();
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
    ASSERT_TRUE(shell->WaitForEvent("light-rooms-updated"));
    ASSERT_TRUE(shell->WaitForEvent("server-config-updated"));
    peers::ClientPcSim pc;  // machine 1: room 101, light room L1
    ASSERT_EQ(pc.Connect(app->wsServer().Port()), 101);
    // Waiting first for the light rooms and the server config lets the registration of machine 1
    // answer room 101.
    ASSERT_EQ(pc.Register("pc-1", "1", "", "10.0.0.1").value("roomNo", ""), "101");
    pc.ClearMessages();

    backend.Push(
        Json{{"type", "state_update"}, {"data", {{"entity_id", "switch.nowhere"}, {"state", "on"}}}});
    backend.Push(
        Json{{"type", "state_update"}, {"data", {{"entity_id", "switch.l1_main"}, {"state", "off"}}}});
    backend.Push(
        Json{{"type", "state_update"}, {"data", {{"entity_id", "climate.room_101"}, {"state", "heat"}}}});
    Json ac = pc.WaitForCmd("AC_STATUS_PUSH");
    ASSERT_FALSE(ac.is_null());
    EXPECT_EQ(ac["roomNo"], "101");
    EXPECT_EQ(ac["mode"], "heat");
    // Exactly one light push arrives, for L1's switch. switch.nowhere belongs to no light room and
    // reaches no PC.
    EXPECT_EQ(pc.Received("LIGHT_STATUS_PUSH"), (std::vector<Json>{Json{{"cmd", "LIGHT_STATUS_PUSH"},
                                                                        {"entityId", "switch.l1_main"},
                                                                        {"lightRoomNo", "L1"},
                                                                        {"state", "off"}}}));
    // The switch no light room holds still reached the page.
    ASSERT_TRUE(shell->WaitForEvent("state-update", 3));
    EXPECT_EQ(shell->Events("state-update")[0].payload["data"]["entity_id"], "switch.nowhere");
}

TEST_F(AppTest, EventsReachThePage) {
    start();
    ASSERT_TRUE(app->backendSession().ConnectWithToken({"tok", Json::object()}).Success);
    ASSERT_TRUE(shell->WaitForEvent("websocket-status"));
    EXPECT_EQ(shell->Events("websocket-status")[0].payload, (Json{{"connected", true}}));
    ASSERT_TRUE(shell->WaitForEvent("devices-updated"));
    auto devices = shell->Events("devices-updated")[0].payload;
    EXPECT_EQ(devices["type"], "devices");
    EXPECT_TRUE(devices["config"].contains("machineToRoom"));
    ASSERT_TRUE(shell->WaitForEvent("light-rooms-updated"));
    // A kicked message from the backend becomes account-kicked with the same text.
    backend.Push(Json{{"type", "kicked"}, {"msg", "账号在别处登录"}});
    ASSERT_TRUE(shell->WaitForEvent("account-kicked"));
    EXPECT_EQ(shell->Events("account-kicked")[0].payload, (Json{{"msg", "账号在别处登录"}}));
}

}  // namespace
}  // namespace velquon::app::testing
