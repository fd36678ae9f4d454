/*
 * Tests the UDP discovery responder. getLocalIP must pick a host address from a list of
 * interfaces, and UDPServer must answer each exact DISCOVER datagram with a JSON RESPONSE that
 * carries that address, WebSocket port 7001 and the current name from the config store. The
 * fixture initialises the config, runs a one-thread IoRunner and gives the server fixed options. A
 * UdpProbe socket sends requests and reads replies, while LogCapture records the log lines that
 * the tests count or wait for.
 */
#include "server/udp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "peers/udp_probe.h"
#include "support/log_capture.h"
#include "util/io_runner.h"

namespace velquon::server {
namespace {

using namespace std::chrono_literals;

// Fields go in aggregate order: name, up, loopback, addresses. The defaults give an up,
// non-loopback interface, so only the odd interfaces in a case pass flags.
NetInterface iface(std::string name, std::vector<std::string> addrs, bool up = true, bool loopback = false) {
    return NetInterface{std::move(name), up, loopback, std::move(addrs)};
}

TEST(GetLocalIP, PreferenceOrder) {
    struct Case {
        const char* what;
        std::optional<std::vector<NetInterface>> ifaces;
        std::string want;
    } cases[] = {
        {"10.x on the first interface wins over 192.168.x on the second",
         std::vector{iface("eth0", {"10.1.2.3"}), iface("eth1", {"192.168.1.5"})}, "10.1.2.3"},
        {"192.168.x listed first wins",
         std::vector{iface("eth0", {"192.168.0.9", "10.0.0.1"}), iface("eth1", {"10.0.0.2"})}, "192.168.0.9"},
        {"a preferred address beats an earlier 172.16 one",
         std::vector{iface("eth0", {"172.16.0.4"}), iface("eth1", {"fe80::1", "10.4.4.4"})}, "10.4.4.4"},
        {"172.16 as the only one", std::vector{iface("eth0", {"fe80::2", "172.16.5.6"})}, "172.16.5.6"},
        {"first of several other addresses", std::vector{iface("a", {"8.8.4.4"}), iface("b", {"172.20.0.1"})},
         "8.8.4.4"},
        {"down and loopback interfaces are skipped",
         std::vector{iface("lo", {"127.0.0.1", "10.9.9.9"}, true, true), iface("eth0", {"10.0.0.7"}, false),
                     iface("eth1", {"172.16.1.1"})},
         "172.16.1.1"},
        {"loopback addresses on a normal interface are skipped",
         std::vector{iface("eth0", {"127.0.1.1", "::1"}), iface("eth1", {"192.168.3.3"})}, "192.168.3.3"},
        {"prefix is textual: 100.x and 192.169.x are not preferred",
         std::vector{iface("eth0", {"100.64.0.1", "192.169.0.1"}), iface("eth1", {"10.10.10.10"})},
         "10.10.10.10"},
        {"no IPv4 on an interface that is up",
         std::vector{iface("eth0", {"fe80::3"}), iface("lo", {"127.0.0.1"}, true, true)}, "127.0.0.1"},
        {"no interfaces", std::vector<NetInterface>{}, "127.0.0.1"},
        {"listing failed", std::nullopt, "127.0.0.1"},
    };
    // The case's text goes into the failure message, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(getLocalIP(c.ifaces), c.want) << c.what;
}

// This reads the host's real interfaces, so only the shape is checked. The trailing %c makes
// sscanf return 5 if anything follows the fourth number, and an IPv6 or non-numeric answer
// converts fewer than 4 fields, so both fail.
TEST(GetLocalIP, HostAnswerIsDottedIPv4) {
    std::string ip = getLocalIP();
    int a, b, c, d;
    char tail;
    EXPECT_EQ(std::sscanf(ip.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail), 4) << ip;
}

class UDPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.Init();
        io.Start();
    }
    void TearDown() override { io.Stop(); }
    // The tests send many datagrams from one socket at once: limits that let every one through,
    // but for the test of the limits.
    static UDPServerOptions testOptions() {
        UDPServerOptions o;
        o.localIP = [] { return std::string("10.9.8.7"); };
        o.limits.perSourceBurst = o.limits.totalBurst = 1000;
        return o;
    }
    // Port 0 lets the system choose a free port, and Port() reports the bound port once Start
    // succeeds.
    std::unique_ptr<UDPServer> makeServer(uint16_t port = 0) {
        return std::make_unique<UDPServer>(io.Context(), config, port, testOptions());
    }
    // Replies are compared as exact strings, so field order and the absence of spaces are part of
    // what is checked.
    std::string expectedReply(const std::string& name) const {
        return "{\"type\":\"RESPONSE\",\"serverIp\":\"10.9.8.7\",\"wsPort\":7001,\"netbarName\":\"" + name +
               "\"}";
    }

    config::Store config;
    velquon::testing::LogCapture logs;
    util::IoRunner io{1};  // one thread: datagrams are handled in arrival order
    peers::UdpProbe probe;
};

TEST_F(UDPServerTest, AnswersDiscoverToTheSenderWithTheCurrentName) {
    auto server = makeServer();
    ASSERT_TRUE(server->Start().ok());
    ASSERT_NE(server->Port(), 0);
    EXPECT_EQ(logs.Matching({"[SUCCESS]", "UDP广播响应服务启动成功", std::to_string(server->Port())}).size(),
              1u);

    ASSERT_TRUE(probe.SendTo(server->Port(), R"({"type":"DISCOVER"})"));
    EXPECT_EQ(probe.Receive(), expectedReply("Dravoline"));

    // The second request must carry the new name, which shows the name is read for each request
    // and not captured at Start. The extra "version" and "extra" fields do not stop the answer.
    config.Update([](config::Config& c) { c.NetbarName = "星空网咖"; });
    ASSERT_TRUE(probe.SendTo(server->Port(), R"({"type":"DISCOVER","version":3,"extra":{"a":1}})"));
    EXPECT_EQ(probe.Receive(), expectedReply("星空网咖"));

    std::string peer = "127.0.0.1:" + std::to_string(probe.Port());
    EXPECT_EQ(logs.Matching({"[INFO]", "收到UDP广播发现请求", peer}).size(), 2u);
    // The success line can be written after the probe already has its reply, so this waits for it
    // instead of counting it.
    EXPECT_EQ(logs.WaitFor({"[SUCCESS]", "UDP响应发送成功", "\"to\":\"" + peer}, 2), 2u);
}

// Each payload is followed by a good DISCOVER. With one IO thread handling datagrams in order, one
// reply and then 50ms of silence show the bad payload got nothing. parseError marks payloads
// logged as a parse failure. The others parse, but their type is not exactly "DISCOVER": the match
// is case-sensitive, takes no trailing space and needs the "type" key.
TEST_F(UDPServerTest, RequestsThatGetNoAnswer) {
    auto server = makeServer();
    ASSERT_TRUE(server->Start().ok());
    struct Case {
        std::string payload;
        bool parseError;
    } cases[] = {
        {R"({"type":"discover"})", false},
        {R"({"cmd":"DISCOVER"})", false},
        {R"({"type":"DISCOVER "})", false},
        {"not json", true},
        {"", true},
        {R"(["DISCOVER"])", true},
        {R"({"type":5})", true},
        {R"({"type":"DISCOVER")", true},
        {R"({"type":"DISCOVER","pad":")" + std::string(1100, 'x') + "\"}", true},
        // Valid JSON only once cut to the buffer: still too long to answer.
        {R"({"type":"DISCOVER"})" + std::string(1100, ' '), true},
        {R"({"type":"DISCOVER","x":)" + std::string(64, '[') + std::string(64, ']') + "}", true},
    };
    std::string peer = "127.0.0.1:" + std::to_string(probe.Port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 40));
        // Clearing per case makes every count below cover only this case's two datagrams.
        logs.Clear();
        ASSERT_TRUE(probe.SendTo(server->Port(), c.payload));
        ASSERT_TRUE(probe.SendTo(server->Port(), R"({"type":"DISCOVER"})"));
        EXPECT_EQ(probe.Receive(), expectedReply("Dravoline"));
        EXPECT_EQ(probe.Receive(50ms), std::nullopt);
        // Exactly one discovery line comes from the good follow-up, so no rejected payload was
        // taken for a request.
        EXPECT_EQ(logs.Count("收到UDP广播发现请求"), 1u);
        EXPECT_EQ(logs.Matching({"[ERROR]", "UDP消息解析失败", "\"from\":\"" + peer}).size(),
                  c.parseError ? 1u : 0u);
    }
}

// With three threads, datagrams can be handled at once. Each of the 40 requests must still get one
// whole reply, and since all replies are equal their order is not checked.
TEST_F(UDPServerTest, EveryDatagramGetsItsOwnAnswer) {
    util::IoRunner pool(3);
    pool.Start();
    UDPServer server(pool.Context(), config, 0, testOptions());
    ASSERT_TRUE(server.Start().ok());
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; i++) ASSERT_TRUE(probe.SendTo(server.Port(), R"({"type":"DISCOVER"})"));
    for (int i = 0; i < kRequests; i++) ASSERT_EQ(probe.Receive(), expectedReply("Dravoline")) << i;
    server.Stop();
    pool.Stop();
}

// A flood from one source, of requests or of junk, gets the burst answered (or logged) and no
// more; what was dropped is one line at the end of the interval, however many it was.
TEST_F(UDPServerTest, AFloodIsCutToTheBurstAndReportedOnce) {
    struct Case {
        const char* name;
        std::string payload;
        const char* perDatagramLine;
    };
    const std::vector<Case> cases = {
        {"requests", R"({"type":"DISCOVER"})", "收到UDP广播发现请求"},
        {"junk", "not json", "UDP消息解析失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        UDPServerOptions o = testOptions();
        // A burst of 5 with a refill of 0.01 lets 5 of the 100 datagrams through during the test
        // and refuses 95. The report comes at the end of a 300ms interval.
        o.limits.perSourceBurst = 5;
        o.limits.perSourceRate = 0.01;
        o.limits.reportInterval = 300ms;
        UDPServer server(io.Context(), config, 0, o);
        ASSERT_TRUE(server.Start().ok());
        for (int i = 0; i < 100; i++) ASSERT_TRUE(probe.SendTo(server.Port(), c.payload));
        // On failure the whole log is printed to show what was logged instead.
        ASSERT_EQ(logs.WaitFor({"[WARN]", "UDP请求过多，已丢弃", "\"dropped\":95"}, 1), 1u)
            << ::testing::PrintToString(logs.Lines());
        // Junk is also cut to 5 parse-failure lines, so the limit is applied before a datagram is
        // parsed.
        EXPECT_EQ(logs.Count(c.perDatagramLine), 5u);
        EXPECT_EQ(logs.Matching({"UDP请求过多", "\"port\":" + std::to_string(server.Port()),
                                 "\"within\":\"300ms\""})
                      .size(),
                  1u);
        int answers = 0;
        while (probe.Receive(200ms)) answers++;
        // Only the DISCOVER payload earns replies, and only for the 5 datagrams let through.
        EXPECT_EQ(answers, c.payload.find("DISCOVER") != std::string::npos ? 5 : 0);
        // Only the interval that refused anything is reported.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(logs.Count("UDP请求过多"), 1u);
    }
}

// Without testOptions the server uses its default address source, so the reply must carry the
// host's own getLocalIP() answer.
TEST_F(UDPServerTest, ReplyCarriesTheHostAddressByDefault) {
    UDPServer server(io.Context(), config, 0);
    ASSERT_TRUE(server.Start().ok());
    ASSERT_TRUE(probe.SendTo(server.Port(), R"({"type":"DISCOVER"})"));
    auto reply = probe.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "{\"type\":\"RESPONSE\",\"serverIp\":\"" + getLocalIP() +
                          "\",\"wsPort\":7001,\"netbarName\":\"Dravoline\"}");
}

TEST_F(UDPServerTest, StartStopLifecycle) {
    auto server = makeServer();
    EXPECT_FALSE(server->IsRunning());
    server->Stop();  // stopped: nothing to do

    ASSERT_TRUE(server->Start().ok());
    uint16_t port = server->Port();
    // A second Start while running returns ok and keeps the same port, and the success line is
    // logged once.
    ASSERT_TRUE(server->Start().ok());  // running: binds nothing new
    EXPECT_EQ(server->Port(), port);
    EXPECT_EQ(logs.Count("UDP广播响应服务启动成功"), 1u);

    // The port is really taken: a second responder on it fails and stays stopped.
    auto other = makeServer(port);
    auto st = other->Start();
    EXPECT_FALSE(st.ok());
    // The failure message must name the port that could not be bound.
    EXPECT_NE(st.message().find(std::to_string(port)), std::string::npos) << st.message();
    EXPECT_FALSE(other->IsRunning());

    server->Stop();
    server->Stop();
    EXPECT_FALSE(server->IsRunning());
    ASSERT_TRUE(probe.SendTo(port, R"({"type":"DISCOVER"})"));
    // After Stop, a datagram to the old port gets no answer.
    EXPECT_EQ(probe.Receive(50ms), std::nullopt);

    // Once stopped the port is free again, for this responder or another one.
    ASSERT_TRUE(other->Start().ok());
    EXPECT_EQ(other->Port(), port);
    ASSERT_TRUE(probe.SendTo(port, R"({"type":"DISCOVER"})"));
    EXPECT_EQ(probe.Receive(), expectedReply("Dravoline"));
    other->Stop();

    // This server was built with port 0, so a restart may bind a different port, which is why
    // Port() is read again.
    ASSERT_TRUE(server->Start().ok());
    ASSERT_TRUE(probe.SendTo(server->Port(), R"({"type":"DISCOVER"})"));
    EXPECT_EQ(probe.Receive(), expectedReply("Dravoline"));
}

}  // namespace
}  // namespace velquon::server
