#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <thread>

#include "app_fixture.h"
#include "server/udp_server.h"

namespace velquon::app::testing {
namespace {

TEST_F(AppTest, StartupWithoutADatabaseStillCompletes) {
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
    boost::asio::ip::udp::socket taken(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    auto o = options();
    o.clientUdpPort = taken.local_endpoint().port();
    start(o);
    EXPECT_TRUE(logs.Has({"UDP服务器启动失败"}));
    EXPECT_TRUE(logs.Has({"程序启动完成，等待前端检查登录状态"}));
}

TEST_F(AppTest, CloseHidesUntilForceQuit) {
    start();
    EXPECT_TRUE(app->beforeClose());
    EXPECT_EQ(shell->CallCount("hide"), 1);
    EXPECT_TRUE(logs.Has({"用户尝试关闭窗口，最小化到托盘"}));
    app->ForceQuit();
    app->ForceQuit();
    EXPECT_EQ(shell->CallCount("endTray"), 1);
    EXPECT_EQ(shell->CallCount("quit"), 2);
    EXPECT_FALSE(app->beforeClose());
}

TEST_F(AppTest, ShutdownWaitsAtMostItsBoundForATaskThatIgnoresCancellation) {
    auto o = options();
    o.shutdownWait = 200ms;
    start(o);
    app->pendingTasks().Add();  // a task that never ends
    auto t0 = std::chrono::steady_clock::now();
    app->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_TRUE(logs.Has({"等待后台任务超时，强制关闭"}));
    EXPECT_FALSE(app->udpServer().IsRunning());
    app->pendingTasks().Done();
}

TEST_F(AppTest, StateFunctionFillsModeAndTracksStartTimes) {
    backend.SetAnswerRequests(false);
    start();
    ASSERT_TRUE(app->ConnectWithToken({"tok", Json::object()}).Success);
    ASSERT_TRUE(backend.WaitForType("auth"));
    config::UpdateDeviceToRoom({{"climate.a", "101"}});
    auto push = [&](const std::string& state, Json attrs) {
        backend.Push(Json{{"type", "state_update"},
                          {"data", {{"entity_id", "climate.a"}, {"state", state}, {"attributes", attrs}}}});
    };
    // The page hears of a report before its start time is kept, so wait for the time itself.
    auto startTimeIs = [&](bool present) {
        for (int i = 0; i < 500 && app->getAcStartTime("101").has_value() != present; i++) {
            std::this_thread::sleep_for(10ms);
        }
        return app->getAcStartTime("101").has_value() == present;
    };
    push("cool", Json::object());
    ASSERT_TRUE(shell->WaitForEvent("state-update"));
    EXPECT_EQ(shell->Events("state-update")[0].payload["data"]["attributes"]["hvac_mode"], "cool");
    ASSERT_TRUE(startTimeIs(true));
    push("cool", {{"hvac_mode", "cool"}});
    push("unavailable", Json::object());
    push("off", Json::object());
    ASSERT_TRUE(shell->WaitForEvent("state-update", 4));
    ASSERT_TRUE(startTimeIs(false));
    // Neither the second "cool" nor "unavailable" moved the first start time.
    EXPECT_EQ(logs.Matching({"记录空调开启时间"}).size(), 1u);
}

TEST_F(AppTest, EventsReachThePage) {
    start();
    ASSERT_TRUE(app->ConnectWithToken({"tok", Json::object()}).Success);
    ASSERT_TRUE(shell->WaitForEvent("websocket-status"));
    EXPECT_EQ(shell->Events("websocket-status")[0].payload, (Json{{"connected", true}}));
    ASSERT_TRUE(shell->WaitForEvent("devices-updated"));
    auto devices = shell->Events("devices-updated")[0].payload;
    EXPECT_EQ(devices["type"], "devices");
    EXPECT_TRUE(devices["config"].contains("machineToRoom"));
    ASSERT_TRUE(shell->WaitForEvent("light-rooms-updated"));
    backend.Push(Json{{"type", "kicked"}, {"msg", "账号在别处登录"}});
    ASSERT_TRUE(shell->WaitForEvent("account-kicked"));
    EXPECT_EQ(shell->Events("account-kicked")[0].payload, (Json{{"msg", "账号在别处登录"}}));
}

}  // namespace
}  // namespace velquon::app::testing
