/*
 * Tests the terminal simulator's UDP discovery against a loopback socket bound to a port the
 * kernel picks. In the first test a thread answers the first datagram with a JSON reply; the test
 * checks the exact request text sent and that the reply body, source address and port come back.
 * The second test binds a socket that never answers, so discovery gives up after its 100ms timeout
 * and returns no value. Each test closes its socket only after the discovery call has returned.
 */
#include "peers/terminal_sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace velquon::peers {
namespace {

// The discover step against a stand-in responder that answers the first datagram it gets.
TEST(TerminalSimulatorDiscovery, SendsTheRequestAndReadsTheReply) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port left at zero lets the kernel choose one, which getsockname then reads back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin_port);

    std::string received;
    std::thread responder([&] {
        char buf[1024];
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        // Blocks until one datagram arrives; on error received stays empty and the checks below
        // fail.
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return;
        received.assign(buf, static_cast<std::size_t>(n));
        const std::string reply =
            R"({"magic":"VELQUON_DISCOVER","version":"1.0","netbarName":"abc","wsPort":7002})";
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    });
    auto reply = DiscoverSubControl(port, velquon::testing::kWaitBound);
    // Joined before closing fd because the responder thread still uses the socket.
    responder.join();
    ::close(fd);

    EXPECT_EQ(received, R"({"magic":"VELQUON_DISCOVER","version":"1.0"})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->fromAddress, "127.0.0.1");
    EXPECT_EQ(reply->fromPort, port);
    EXPECT_EQ(reply->body["wsPort"], 7002);
}

TEST(TerminalSimulatorDiscovery, SilenceIsNoReply) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_FALSE(DiscoverSubControl(ntohs(addr.sin_port), std::chrono::milliseconds(100)).has_value());
    ::close(fd);
}

}  // namespace
}  // namespace velquon::peers
