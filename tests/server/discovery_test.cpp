/*
 * Tests the UDP discovery responder: how ServerID is derived from the cafe name, and how a
 * DiscoveryServer answers JSON discovery datagrams with the configured name, its id and a
 * WebSocket port. Each fixture test initialises the config store and a one-thread io runner, then
 * binds a server to port 0 so the OS picks a free one. It talks to the server through a UdpProbe
 * socket while LogCapture records the log lines. The tests cover which payloads get an answer, how
 * the per-source limiter cuts a flood, Start/Stop idempotence, and survival after senders close.
 */
#include "server/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "peers/udp_probe.h"
#include "support/log_capture.h"
#include "util/io_runner.h"

namespace velquon::server {
namespace {

using namespace std::chrono_literals;

// An empty name maps to an empty id, which the later reply("", "") expectations rely on.
TEST(ServerID, FromTheCafeName) {
    struct Case {
        std::string name;
        std::string id;
    } cases[] = {
        {"abc", "900150983cd24fb0"}, {"", ""}, {"星空网咖", ServerID("星空网咖")},  // stable across calls
    };
    for (const auto& c : cases) EXPECT_EQ(ServerID(c.name), c.id) << c.name;
    EXPECT_EQ(ServerID("星空网咖").size(), 16u);
    // A trailing space changes the id, so the name is hashed as given and not trimmed.
    EXPECT_NE(ServerID("abc "), ServerID("abc"));
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.Init();
        io.Start();
    }
    void TearDown() override { io.Stop(); }
    // Builds the exact expected bytes, so the tests also pin key order and the absence of
    // whitespace. The default of 7002 is what a server built without an explicit WebSocket port
    // advertises.
    static std::string reply(const std::string& name, const std::string& id, int wsPort = 7002) {
        return "{\"magic\":\"VELQUON_DISCOVER\",\"version\":\"1.0\",\"netbarName\":\"" + name +
               "\",\"wsPort\":" + std::to_string(wsPort) + ",\"serverId\":\"" + id + "\"}";
    }
    static constexpr const char* kRequest = R"({"magic":"VELQUON_DISCOVER","version":"1.0"})";

    config::Store config;
    velquon::testing::LogCapture logs;
    util::IoRunner io{1};  // one thread: datagrams are handled in arrival order
    peers::UdpProbe probe;
};

TEST_F(DiscoveryTest, AnswersWithTheCafeNameAndItsIdentifier) {
    // Port() reports the port actually bound, and the start log line must carry it.
    DiscoveryServer server(io.Context(), config, 0);
    ASSERT_TRUE(server.Start().ok());
    EXPECT_EQ(logs.Matching({"[SUCCESS]", "UDP发现服务已启动", std::to_string(server.Port())}).size(), 1u);

    ASSERT_TRUE(probe.SendTo(server.Port(), kRequest));
    EXPECT_EQ(probe.Receive(), reply("", ""));

    // Update takes effect without a restart, because the name is read when each request is
    // answered.
    config.Update([](config::Config& c) { c.NetbarName = "abc"; });
    ASSERT_TRUE(probe.SendTo(server.Port(), kRequest));
    EXPECT_EQ(probe.Receive(), reply("abc", "900150983cd24fb0"));

    // The response log identifies the requester as address:port of the probe socket.
    std::string remote = "127.0.0.1:" + std::to_string(probe.Port());
    EXPECT_EQ(logs.WaitFor({"[INFO]", "响应发现请求", remote, "\"netbarName\":\"abc\""}, 1), 1u);
}

TEST_F(DiscoveryTest, AdvertisesTheConfiguredWebSocketPort) {
    DiscoveryServer server(io.Context(), config, 0, 17002);
    ASSERT_TRUE(server.Start().ok());
    ASSERT_TRUE(probe.SendTo(server.Port(), kRequest));
    EXPECT_EQ(probe.Receive(), reply("", "", 17002));
}

// Many datagrams from one socket at once: limits that let every one through.
DatagramLimiter::Options roomyDiscoveryLimits() {
    // Only the burst sizes are raised and the rates keep their defaults. The 28 datagrams that
    // RequestVariants sends (two per case) fit in the burst without relying on refill.
    DatagramLimiter::Options o;
    o.perSourceBurst = o.totalBurst = 1000;
    return o;
}

TEST_F(DiscoveryTest, RequestVariants) {
    config.Update([](config::Config& c) { c.NetbarName = "abc"; });
    DiscoveryServer server(io.Context(), config, 0, kSubControlWSPort, roomyDiscoveryLimits());
    ASSERT_TRUE(server.Start().ok());
    // Any version string, a missing version or extra keys are accepted. Rejected: a magic
    // differing in case, a non-string version, a non-object body, broken or empty JSON, and
    // anything padded past 1100 bytes even when it is valid JSON. Nesting 63 arrays deep passes,
    // while 64 does not.
    struct Case {
        std::string payload;
        bool answered;
    } cases[] = {
        {R"({"magic":"VELQUON_DISCOVER","version":"9.9-beta"})", true},
        {R"({"magic":"VELQUON_DISCOVER"})", true},
        {R"({"magic":"VELQUON_DISCOVER","version":"","cmd":1})", true},
        {R"({"magic":"velquon_discover","version":"1.0"})", false},
        {R"({"type":"DISCOVER"})", false},
        {R"({"magic":"VELQUON_DISCOVER","version":1})", false},
        {R"({"magic":["VELQUON_DISCOVER"]})", false},
        {R"({"magic":"VELQUON_DISCOVER )", false},
        {R"("VELQUON_DISCOVER")", false},
        {"", false},
        {R"({"magic":"VELQUON_DISCOVER","pad":")" + std::string(1100, 'x') + "\"}", false},
        {std::string(kRequest) + std::string(1100, ' '), false},
        // Nested past the limit: not JSON to us.
        {R"({"magic":"VELQUON_DISCOVER","x":)" + std::string(64, '[') + std::string(64, ']') + "}", false},
        {R"({"magic":"VELQUON_DISCOVER","x":)" + std::string(63, '[') + std::string(63, ']') + "}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 50));
        // Clearing per case makes the counts below refer only to this iteration.
        logs.Clear();
        ASSERT_TRUE(probe.SendTo(server.Port(), c.payload));
        if (c.answered) {
            EXPECT_EQ(probe.Receive(), reply("abc", "900150983cd24fb0"));
        }
        // A proper request after it shows the variant was handled and left no other answer.
        ASSERT_TRUE(probe.SendTo(server.Port(), kRequest));
        EXPECT_EQ(probe.Receive(), reply("abc", "900150983cd24fb0"));
        // The short wait proves no extra reply is queued behind the expected one.
        EXPECT_EQ(probe.Receive(50ms), std::nullopt);
        // Answered variants produce two response lines and rejected ones produce one, from the
        // follow-up request.
        EXPECT_EQ(logs.WaitFor({"响应发现请求"}, c.answered ? 2 : 1), c.answered ? 2u : 1u);
        EXPECT_EQ(logs.Lines().size(), c.answered ? 2u : 1u);  // a dropped datagram leaves no line
    }
}

// A flood from one source gets its burst answered and no more; what was dropped is one line at
// the end of the interval.
TEST_F(DiscoveryTest, AFloodIsCutToTheBurstAndReportedOnce) {
    DatagramLimiter::Options limits;
    limits.perSourceBurst = 3;
    // The rate refills almost nothing during the test. Of 100 datagrams, exactly 3 are answered
    // and 100 − 3 = 97 are dropped.
    limits.perSourceRate = 0.01;
    limits.reportInterval = 300ms;
    DiscoveryServer server(io.Context(), config, 0, kSubControlWSPort, limits);
    ASSERT_TRUE(server.Start().ok());
    for (int i = 0; i < 100; i++) ASSERT_TRUE(probe.SendTo(server.Port(), kRequest));
    // The drop report is awaited first, then replies are drained until 200ms pass in silence.
    ASSERT_EQ(logs.WaitFor({"[WARN]", "UDP请求过多，已丢弃", "\"dropped\":97"}, 1), 1u)
        << ::testing::PrintToString(logs.Lines());
    int answers = 0;
    while (probe.Receive(200ms)) answers++;
    EXPECT_EQ(answers, 3);
    EXPECT_EQ(logs.Count("响应发现请求"), 3u);
}

TEST_F(DiscoveryTest, StartStopLifecycle) {
    DiscoveryServer server(io.Context(), config, 0);
    // Stop before any Start is a no-op and logs nothing.
    server.Stop();
    EXPECT_EQ(logs.Count("UDP发现服务已停止"), 0u);

    ASSERT_TRUE(server.Start().ok());
    uint16_t port = server.Port();
    ASSERT_TRUE(server.Start().ok());
    EXPECT_EQ(server.Port(), port);
    EXPECT_EQ(logs.Count("UDP发现服务已启动"), 1u);

    // A second server on the taken port must fail, stay stopped and log one error naming the port.
    DiscoveryServer other(io.Context(), config, port);
    EXPECT_FALSE(other.Start().ok());
    EXPECT_FALSE(other.IsRunning());
    EXPECT_EQ(logs.Matching({"[ERROR]", "UDP发现服务启动失败", "\"port\":" + std::to_string(port)}).size(),
              1u);

    server.Stop();
    server.Stop();
    EXPECT_EQ(logs.Count("UDP发现服务已停止"), 1u);
    // After Stop the old port no longer answers.
    ASSERT_TRUE(probe.SendTo(port, kRequest));
    EXPECT_EQ(probe.Receive(50ms), std::nullopt);

    // The other server can bind the freed port, which shows Stop released the socket.
    ASSERT_TRUE(other.Start().ok());
    ASSERT_TRUE(probe.SendTo(port, kRequest));
    EXPECT_EQ(probe.Receive(), reply("", ""));
    other.Stop();

    // Port() is read again because the restart binds port 0 afresh.
    ASSERT_TRUE(server.Start().ok());
    ASSERT_TRUE(probe.SendTo(server.Port(), kRequest));
    EXPECT_EQ(probe.Receive(), reply("", ""));
}

TEST_F(DiscoveryTest, SenderThatWentAwayDoesNotStopTheService) {
    DiscoveryServer server(io.Context(), config, 0);
    ASSERT_TRUE(server.Start().ok());
    for (int i = 0; i < 5; i++) {
        // Each probe is destroyed at the end of its iteration, so the replies head to closed
        // ports. The test checks that this does not end the server's receive loop.
        peers::UdpProbe gone;
        ASSERT_TRUE(gone.SendTo(server.Port(), kRequest));
    }
    ASSERT_TRUE(probe.SendTo(server.Port(), kRequest));
    EXPECT_EQ(probe.Receive(), reply("", ""));
    EXPECT_TRUE(server.IsRunning());
}

}  // namespace
}  // namespace velquon::server
