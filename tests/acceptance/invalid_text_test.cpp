#include "acceptance/acceptance_fixture.h"
#include "peers/client_pc_sim.h"
#include "peers/terminal_sim.h"

namespace velquon::acceptance {
namespace {

// A text frame that is not UTF-8 is one message that does not decode, on every connection: the
// connection stays and the next message is handled.
TEST_F(AcceptanceTest, TextFramesThatAreNotUtf8AreDroppedAndTheConnectionsStay) {
    startHost();
    login();

    // The backend link: no read failure, no reconnect, the next push is handled (and only that one:
    // the login's own configuration request may still be on its way to the record).
    auto count = [&](const std::string& text) {
        const std::string log = hostLog();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    const std::size_t configRequests = backendReceived("get_config").size();
    backendPushText("{\"type\":\"config_updated\",\"x\":\"\xff\xfe\"}");
    backendPush({{"type", "config_updated"}});
    EXPECT_TRUE(testing::WaitUntil([&] { return backendReceived("get_config").size() >= configRequests + 1; },
                                   testing::kWaitBound, 20ms));
    ASSERT_TRUE(waitHostLog("收到配置变更通知"));
    {
        const std::string log = hostLog();
        std::size_t notices = 0;
        for (auto at = log.find("收到配置变更通知"); at != std::string::npos;
             at = log.find("收到配置变更通知", at + 1)) {
            ++notices;
        }
        EXPECT_EQ(notices, 1u) << "the frame that is not UTF-8 was taken as a notice";
    }
    EXPECT_TRUE(waitHostLog("WebSocket消息解析错误"));
    // The configuration that answers the notice's request (the login's own came first) asks every
    // PC to register again: a PC that connected before it was applied would get that first.
    EXPECT_TRUE(
        testing::WaitUntil([&] { return count("已更新服务端配置") >= 2; }, testing::kWaitBound, 20ms));

    // A client PC: "bad json", then its registration is answered on the same connection.
    peers::ClientPcSim pc;
    ASSERT_EQ(pc.Connect(kClientWsPort), 101);
    EXPECT_EQ(pc.Exchange("{\"cmd\":\"CLIENT_REGISTER\",\"clientId\":\"\xc3\x28\"}"),
              (Json{{"cmd", "ERROR"}, {"msg", "bad json"}, {"result", -1}}));
    Json ack = pc.Register("acc-1", "1", "PC-001", "127.0.0.101");
    EXPECT_EQ(ack["result"], 0) << ack;
    EXPECT_EQ(ack["roomNo"], "101") << ack;
    EXPECT_TRUE(waitHostLog("解析命令失败"));

    // A terminal: no answer, then its login succeeds on the same connection.
    ASSERT_EQ(createDeskAccount()["success"], true);
    peers::TerminalSimulator desk;
    ASSERT_TRUE(desk.Connect(kSubWsPort).ok());
    ASSERT_TRUE(
        desk.SendText("{\"cmd\":\"auth\",\"username\":\"desk1\xed\xa0\x80\",\"password\":\"secret1\"}"));
    auto auth = desk.Login("desk1", "secret1");
    ASSERT_TRUE(auth);
    EXPECT_EQ((*auth)["success"], true) << *auth;
    EXPECT_EQ(desk.MessagesOfType("auth_result").size(), 1u);
    EXPECT_TRUE(waitHostLog("副中控消息解析失败"));

    EXPECT_EQ(backendReceived("auth").size(), 1u) << "the backend link was dialled again";
    const std::string log = hostLog();
    EXPECT_EQ(log.find("WebSocket读取错误"), std::string::npos);
    EXPECT_EQ(log.find("副中控读取错误"), std::string::npos);
    EXPECT_TRUE(pc.IsOpen());
    EXPECT_FALSE(desk.IsClosed());
}

}  // namespace
}  // namespace velquon::acceptance
