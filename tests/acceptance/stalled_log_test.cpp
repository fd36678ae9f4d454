#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "acceptance/acceptance_fixture.h"
#include "peers/client_pc_sim.h"
#include "peers/terminal_sim.h"

namespace velquon::acceptance {
namespace {

// The host's standard output is a pipe of one page, full before the host starts, that nobody reads
// (a stalled service manager, a terminal paused with Ctrl-S).
class StalledLogTest : public AcceptanceTest {
protected:
    void SetUp() override {
        AcceptanceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
        ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
        const int flags = ::fcntl(pipe_[1], F_GETFL);
        ::fcntl(pipe_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string fill(4096, '.');
        while (::write(pipe_[1], fill.data(), fill.size()) > 0) filled_ += fill.size();
        ::fcntl(pipe_[1], F_SETFL, flags);
        hostStdout = pipe_[1];
    }
    void TearDown() override {
        // Read, so that a host stuck in a write can end.
        std::thread drain([fd = pipe_[0]] {
            char buf[65536];
            for (int idle = 0; fd >= 0 && idle < 50;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    idle++;
                } else if (::read(fd, buf, sizeof buf) <= 0) {
                    break;
                }
            }
        });
        AcceptanceTest::TearDown();
        drain.join();
        for (int& fd : pipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // The reader comes back: what the host wrote, read until the text arrives.
    std::string readUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kWaitBound;
        char buf[65536];
        while (read_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe_[0], POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(pipe_[0], buf, sizeof buf);
            if (n <= 0) continue;
            std::size_t skip = std::min(filled_, static_cast<std::size_t>(n));
            filled_ -= skip;
            read_.append(buf + skip, static_cast<std::size_t>(n) - skip);
        }
        return read_;
    }

    int pipe_[2] = {-1, -1};
    std::size_t filled_ = 0;
    std::string read_;
};

TEST_F(StalledLogTest, ServicesAnswerWhileNobodyReadsTheLog) {
    startHost();
    login();

    // Client PCs come and go, and each registration is logged, past anything a queue holds.
    const int kPcs = 200;
    for (int i = 0; i < kPcs; i++) {
        peers::ClientPcSim pc;
        ASSERT_EQ(pc.Connect(kClientWsPort), 101) << i;
        const std::string n = std::to_string(i + 1);
        Json ack = pc.Register("stall-" + n, n, "PC-" + n, "127.0.0.1");
        ASSERT_EQ(ack.value("cmd", ""), "CLIENT_REGISTER_ACK") << i << ": " << ack;
        pc.SendClose(1000);
        pc.WaitClosed(testing::kWaitBound);
    }
    ASSERT_TRUE(peers::ClientPcSim::Discover(kClientUdpPort)) << "no discovery reply";

    // A terminal logs in and is answered.
    ASSERT_EQ(createDeskAccount()["success"], true);
    peers::TerminalSimulator desk;
    ASSERT_TRUE(desk.Connect(kSubWsPort).ok());
    auto auth = desk.Login("desk1", "secret1");
    ASSERT_TRUE(auth);
    EXPECT_EQ((*auth)["success"], true) << *auth;
    ASSERT_TRUE(desk.WaitFor("full_state"));

    // Once the log is read again, what the queue held comes out whole and in order, and the
    // lines go on after it.
    peers::ClientPcSim late;
    ASSERT_EQ(late.Connect(kClientWsPort), 101);
    ASSERT_EQ(late.Register("late-1", "99", "PC-099", "127.0.0.1").value("cmd", ""), "CLIENT_REGISTER_ACK");
    const std::string text = readUntil("\"clientId\":\"late-1\"");
    std::vector<std::string> online;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        ASSERT_NE(end, std::string::npos) << "a partial line";
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        EXPECT_NE(line.find(" [central] "), std::string::npos) << line;
        EXPECT_EQ(line.find("已丢弃日志"), std::string::npos) << "this much fits the queue";
        const std::string mark = "客户端上线事件 {\"clientId\":\"";
        if (auto at = line.find(mark); at != std::string::npos) {
            const auto id = at + mark.size();
            online.push_back(line.substr(id, line.find('"', id) - id));
        }
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kPcs; i++) expected.push_back("stall-" + std::to_string(i + 1));
    expected.push_back("late-1");
    EXPECT_EQ(online, expected);
}

}  // namespace
}  // namespace velquon::acceptance
