#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/client_pc_sim.h"
#include "support/proc_stats.h"
#include "support/sanitizers.h"
#include "support/wait.h"
#include "util/io_runner.h"
#include "ws/listener.h"

namespace velquon::ws {
namespace {

using namespace std::chrono_literals;

struct QuietHandler : WsHandler {
    WsAdmission Admit(const std::string&) override { return WsAdmission::Admit(); }
    void OnUpgradeFailed(const std::string&) override {}
    void OnOpen(const std::shared_ptr<WsSession>&) override { opened++; }
    void OnMessage(const std::shared_ptr<WsSession>& s, std::string) override { s->ResumeReading(); }
    void OnReadEnd(const std::shared_ptr<WsSession>&, const WsReadEnd&) override { ended++; }
    std::atomic<std::size_t> opened{0};
    std::atomic<std::size_t> ended{0};
};

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::_Exit(1);
}

// Runs in a child of its own: lowers the descriptor limit, uses up every descriptor while a
// connection waits to be accepted, and checks that the listener neither spins nor stops
// accepting once descriptors are free again.
void descriptorShortageChild() {
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
    util::IoRunner io(1);
    io.Start();
    WsOptions options;
    options.acceptPause = 100ms;
    WsListener listener(io.Context(), 0, "/ws", options, std::make_shared<QuietHandler>());
    if (!listener.Start()) fail("start");

    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
    if (errno != EMFILE) fail("descriptors not used up");

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.Port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect");

    const double before = cpuSeconds();
    std::this_thread::sleep_for(1s);
    // An accept loop that retries at once burns about a whole second here.
    if (cpuSeconds() - before > 0.3) fail("accept loop spins while descriptors are short");

    for (int fd : hogs) ::close(fd);
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        fail("send");
    pollfd p{client, POLLIN, 0};
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(velquon::testing::kWaitBound);
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) fail("no answer after descriptors were freed");
    char buf[64] = {};
    ssize_t n = ::recv(client, buf, sizeof buf - 1, 0);
    if (n <= 0 || std::string(buf).rfind("HTTP/1.1 101", 0) != 0) fail("not upgraded");
    ::close(client);
    listener.Stop();
    io.Stop();
    std::_Exit(0);
}

TEST(ListenerLimits, OutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    // The sanitizers' runtime opens descriptors of its own (UBSan's type check probes memory through
    // a pipe) and reports a false error once the child has used them all up.
    if (velquon::testing::kSanitized)
        GTEST_SKIP() << "needs every descriptor, which the sanitizer runtime does not leave it";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(descriptorShortageChild(), ::testing::ExitedWithCode(0), "");
}

// The process's resident memory in KiB.
long residentKiB() { return velquon::testing::ResidentKiB(::getpid()); }

// Runs in a child of its own, so that no other test's memory is measured: many connections each
// hold an unfinished message; once they have all closed, the memory they held goes back to the
// system instead of staying with the process.
void closedConnectionsChild() {
    constexpr std::size_t kConnections = 1024;
    constexpr long kHeldKiB = 56;  // of each unfinished message, read straight into it
    util::IoRunner io(2);
    io.Start();
    WsOptions options;
    options.maxConnectionsPerAddress = kConnections;
    options.maxConnections = kConnections;
    options.trimAfterClosing = kConnections / 2;
    auto handler = std::make_shared<QuietHandler>();
    WsListener listener(io.Context(), 0, "/ws", options, handler);
    if (!listener.Start()) fail("start");

    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A masked text frame announcing 60000 bytes, of which the first 56 KiB come.
    std::string frame = {
        static_cast<char>(0x81), static_cast<char>(0x80 | 126), static_cast<char>(0xea), 0x60, 0, 0, 0, 0};
    frame += std::string(kHeldKiB * 1024, 'x');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.Port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

    const long before = residentKiB();
    std::vector<int> clients;
    for (std::size_t i = 0; i < kConnections; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect");
        const std::string bytes = request + frame;
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            fail("send");
        clients.push_back(fd);
    }
    // A connection closed before the listener has upgraded it never opens, so it never ends either.
    if (!velquon::testing::WaitUntil([&] { return handler->opened.load() == kConnections; }))
        fail("not every connection opened");
    // What the unfinished messages hold shows.
    const long held = static_cast<long>(kConnections) * kHeldKiB;
    if (!velquon::testing::WaitUntil([&] { return residentKiB() - before > held * 3 / 4; }, 20s))
        fail("the unfinished messages were never held");
    for (int fd : clients) ::close(fd);
    if (!velquon::testing::WaitUntil([&] { return handler->ended.load() == kConnections; }, 20s))
        fail("not every connection ended");
    if (!velquon::testing::WaitUntil([&] { return residentKiB() - before < held / 2; })) {
        std::fprintf(stderr, "resident %ld KiB above the start after the connections closed\n",
                     residentKiB() - before);
        std::_Exit(1);
    }
    listener.Stop();
    io.Stop();
    std::_Exit(0);
}

TEST(ListenerLimits, MemoryOfManyClosedConnectionsGoesBackToTheSystem) {
    if (velquon::testing::kSanitized)
        GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(closedConnectionsChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velquon::ws
