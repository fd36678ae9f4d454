#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "peers/bridge_client.h"
#include "peers/fake_backend.h"
#include "support/db_fixture.h"

extern char** environ;

namespace velquon {
namespace {

using namespace std::chrono_literals;
using util::Json;

uint16_t freePort() {
    // A port that was free a moment ago: the host needs a number the test knows before it starts.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

class TestHost : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("VELQUON_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        exe = std::string(bin) + "/velquon-testhost";
        backend.Start();
        bridgePort = freePort();
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        backend.Stop();
    }
    void launch() {
        std::vector<std::string> args = {exe,
                                         "--dir",
                                         dir.path().string(),
                                         "--backend",
                                         "127.0.0.1:" + std::to_string(backend.WsPort()),
                                         "--backend-http",
                                         "127.0.0.1:" + std::to_string(backend.HttpPort()),
                                         "--client-udp-port",
                                         "0",
                                         "--client-ws-port",
                                         "0",
                                         "--sub-ws-port",
                                         "0",
                                         "--sub-udp-port",
                                         "0",
                                         "--bridge-port",
                                         std::to_string(bridgePort),
                                         "--bridge-token",
                                         "secret-token"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = (dir.path() / "host.log").string();
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // The bridge accepting connections means start-up is complete.
    int connect(peers::BridgeClient& c, const std::string& token = "secret-token") {
        int status = 0;
        for (int i = 0; i < 200 && status == 0; i++) {
            status = c.Connect(bridgePort, token);
            if (status == 0) std::this_thread::sleep_for(50ms);
        }
        return status;
    }

    testing::TempDir dir;
    peers::FakeBackend backend;
    std::string exe;
    uint16_t bridgePort = 0;
    pid_t pid = -1;
};

TEST_F(TestHost, LoginAndConnectOverTheBridge) {
    launch();
    peers::BridgeClient page;
    ASSERT_EQ(connect(page), 101);

    auto login =
        page.Call("BackendLogin", Json::array({{{"username", "cafe01"}, {"password", "cafe01-pass"}}}));
    ASSERT_TRUE(login);
    ASSERT_EQ((*login)["result"]["success"], true) << *login;
    Json user = (*login)["result"]["user"];
    std::string token = (*login)["result"]["token"];

    auto connected = page.Call("ConnectWithToken", Json::array({{{"token", token}, {"userInfo", user}}}));
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["result"], (Json{{"success", true}}));
    EXPECT_TRUE(page.WaitEvent("websocket-status", 10s, [](const Json& d) {
        return d == Json{{"connected", true}};
    }));
    EXPECT_TRUE(page.WaitEvent("devices-updated", 10s));

    auto unknown = page.Call("NoSuchOperation");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->contains("error"));
    auto badArgs = page.Call("ControlLight", Json::array({1, 2}));
    ASSERT_TRUE(badArgs);
    EXPECT_TRUE(badArgs->contains("error"));

    // The page's quit ends the host with status 0.
    page.Call("ForceQuit", Json::array(), 2s);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TestHost, WrongTokenIsRefusedAndSigtermEndsCleanly) {
    launch();
    peers::BridgeClient good;
    ASSERT_EQ(connect(good), 101);
    peers::BridgeClient bad;
    EXPECT_EQ(bad.Connect(bridgePort, "nope"), 403);
    peers::BridgeClient none;
    EXPECT_EQ(none.Connect(bridgePort, ""), 403);

    ::kill(pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TestHost, ChangingOperationsRefuseMissingOrWrongArguments) {
    launch();
    peers::BridgeClient page;
    ASSERT_EQ(connect(page), 101);
    auto call = [&](const std::string& method, Json args) {
        auto reply = page.Call(method, std::move(args));
        return reply ? *reply : Json();
    };
    const Json configBefore = call("GetConfig", Json::array())["result"];
    auto created = call("CreateSubControlAccount",
                        Json::array({{{"username", "desk"}, {"password", "secret1"}, {"displayName", ""}}}));
    const std::string id = created["result"]["account"]["id"];
    ASSERT_TRUE(call("SetSubControlAccountPermissions",
                     Json::array({{{"accountId", id}, {"acRooms", {"101"}}}}))["result"]["success"]);

    struct Case {
        const char* name;
        const char* method;
        Json args;
        bool argumentError;  // else a refusal in the result
    } cases[] = {
        {"room numbers as numbers", "UpdateRoomNo", Json::array({{{"oldRoomNo", 101}, {"newRoomNo", 201}}}),
         true},
        {"no argument at all", "UpdateRoomNo", Json::array(), true},
        {"an empty new number", "UpdateRoomNo", Json::array({{{"oldRoomNo", "101"}, {"newRoomNo", ""}}}),
         false},
        {"settings missing", "SaveAcSettings", Json::array(), true},
        {"settings null", "SaveAcSettings", Json::array({nullptr}), true},
        {"settings not a map", "SaveAcSettings", Json::array({"x"}), true},
        {"a room number as a number", "SetSubControlAccountPermissions",
         Json::array({{{"accountId", id}, {"acRooms", {101}}}}), false},
        {"a room list as text", "SetSubControlAccountPermissions",
         Json::array({{{"accountId", id}, {"lightRooms", "L1"}}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = call(c.method, c.args);
        if (c.argumentError) {
            EXPECT_TRUE(reply.contains("error")) << reply;
            EXPECT_FALSE(reply.contains("result")) << reply;
        } else {
            EXPECT_EQ(reply["result"]["success"], false) << reply;
            EXPECT_FALSE(reply["result"].value("error", "").empty()) << reply;
        }
    }
    // Nothing was changed: the account still sees only its room, the settings are as they were.
    auto account = call("GetSubControlAccount", Json::array({id}));
    EXPECT_EQ(account["result"]["permissions"]["acRooms"], (Json{"101"}));
    EXPECT_EQ(account["result"]["permissions"]["lightRooms"], Json::array());
    EXPECT_EQ(call("GetConfig", Json::array())["result"], configBefore);
}

}  // namespace
}  // namespace velquon
