#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/subcontrol_fixture.h"
#include "support/log_capture.h"
#include "util/clock.h"

namespace velquon::server::testing {
namespace {

std::string message(std::size_t size) {
    const std::string head = R"({"cmd":"get_state","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string nested(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; i++) s += "{\"a\":";
    s += "{}";
    for (std::size_t i = 0; i < depth; i++) s += "}";
    return s;
}

TEST_F(SubControlServerTest, MessagesAreCappedTighterBeforeLogin) {
    account("alice");
    struct Case {
        const char* name;
        bool loggedIn;
        std::size_t size;
        bool fits;
    } cases[] = {
        {"a login's worth before login", false, 4096, true},
        {"more before login", false, 4097, false},
        {"an unfinished mebibyte before login", false, 1 << 20, false},
        {"a mebibyte after login", true, 1 << 20, true},
        {"more after login", true, (1 << 20) + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = c.loggedIn ? login("alice") : connect();
        // The controller may close before the whole message is out.
        const bool sent = t->SendText(message(c.size));
        if (c.fits) {
            ASSERT_TRUE(sent);
            EXPECT_TRUE(t->WaitFor(c.loggedIn ? "full_state" : "error").has_value());
            EXPECT_FALSE(t->IsClosed());
        } else {
            EXPECT_TRUE(t->WaitClosed());
        }
    }
}

TEST_F(SubControlServerTest, AConnectionThatDoesNotLogInIsClosed) {
    SubControlOptions options;
    // Wide enough that a loaded machine still logs in in time.
    options.loginTimeout = 2s;
    startServer(options);
    account("alice");
    auto idle = connect();
    auto talking = connect();
    auto member = login("alice");
    // Messages other than a successful login do not keep a connection.
    WaitUntil([&] {
        if (talking->IsClosed()) return true;
        talking->Send({{"cmd", "get_state"}});
        std::this_thread::sleep_for(50ms);
        return false;
    });
    EXPECT_TRUE(idle->WaitClosed());
    EXPECT_TRUE(talking->WaitClosed());
    // One connected after the member is closed only once the member's own time would be up too.
    auto later = connect();
    EXPECT_TRUE(later->WaitClosed());
    syncPushes({member.get()});
    EXPECT_FALSE(member->IsClosed());
}

TEST_F(SubControlServerTest, AFailedLoginClosesAndNothingMoreIsRead) {
    SubControlOptions options;
    options.failedLoginClose = 300ms;
    options.failedLoginLimit = 1000;
    startServer(options);
    account("alice");
    auto t = connect();
    // Guesses, each followed by the right password, keep coming until the connection closes: only
    // the first is answered, and its close stands however many follow (each 20 ms, well inside
    // the pause, so a close that they moved would never come while they do).
    int guesses = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (t->IsClosed()) return true;
        t->Send({{"cmd", "auth"}, {"username", "alice"}, {"password", "guess" + std::to_string(guesses++)}});
        t->Send({{"cmd", "auth"}, {"username", "alice"}, {"password", "secret1"}});
        std::this_thread::sleep_for(20ms);
        return false;
    }));
    EXPECT_EQ(t->MessagesOfType("auth_result").size(), 1u);
    EXPECT_EQ(hooks_.connectCount(), 0u);
}

TEST_F(SubControlServerTest, RepeatedFailedLoginsLockTheAddressOut) {
    SubControlOptions options;
    options.failedLoginClose = 10ms;
    startServer(options);
    account("alice");
    util::ScopedManualClock clock;

    auto attempt = [&](const std::string& password) {
        auto t = connect();
        auto reply = t->Login("alice", password);
        if (!reply) return std::string("no answer");
        return util::GetBool(*reply, "success").value_or(false)
                   ? std::string("ok")
                   : util::GetString(*reply, "error").value_or("");
    };
    struct Step {
        std::chrono::seconds advance;
        std::string password;
        std::string answer;
    } steps[] = {
        {0s, "w1", "密码错误"},
        {0s, "w2", "密码错误"},
        {0s, "w3", "密码错误"},
        {0s, "w4", "密码错误"},
        {0s, "secret1", "ok"},  // fewer than five keep it open
        {0s, "w5", "密码错误"},
        {0s, "secret1", "登录失败"},  // the fifth within a minute locks
        {299s, "secret1", "登录失败"},
        {1s, "secret1", "ok"},  // for five minutes
        // Failures spread wider than the window never add up to five.
        {0s, "w6", "密码错误"},
        {0s, "w7", "密码错误"},
        {61s, "w8", "密码错误"},
        {0s, "w9", "密码错误"},
        {0s, "w10", "密码错误"},
        {0s, "secret1", "ok"},
    };
    velquon::testing::LogCapture logs;
    for (std::size_t i = 0; i < std::size(steps); i++) {
        clock->Advance(steps[i].advance);
        EXPECT_EQ(attempt(steps[i].password), steps[i].answer) << "step " << i;
    }
    EXPECT_TRUE(logs.Has({"副中控登录被拒绝：失败次数过多", "127.0.0.1"}));
}

TEST_F(SubControlServerTest, DeeplyNestedCommandsAreBadJson) {
    account("alice");
    auto t = login("alice");
    velquon::testing::LogCapture logs;
    const std::string deep = nested(100000);
    ASSERT_TRUE(
        t->SendText(R"({"cmd":"control","entityId":"climate.a","action":"x","params":)" + deep + "}"));
    ASSERT_TRUE(t->SendText(R"({"cmd":"control_room","roomNo":"101","action":"x","value":)" + deep + "}"));
    ASSERT_TRUE(t->Send({{"cmd", "get_logs"}}));
    ASSERT_TRUE(t->WaitFor("logs").has_value());
    EXPECT_EQ(logs.Count("副中控消息解析失败"), 2u);
    EXPECT_TRUE(t->MessagesOfType("control_result").empty());
    EXPECT_TRUE(t->MessagesOfType("control_room_result").empty());
}

// A plain TCP connection from a chosen loopback address; the HTTP request is never sent.
struct RawConnection {
    int fd = -1;
    RawConnection(const char* from, uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    // Whether the controller closed it within the wait.
    bool closedWithin(std::chrono::milliseconds wait) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST_F(SubControlServerTest, ConnectionsAreCappedInAllAndPerAddress) {
    SubControlOptions options;
    options.maxConnections = 4;
    options.maxConnectionsPerAddress = 2;
    startServer(options);
    const uint16_t port = server_->Port();

    struct Case {
        const char* from;
        bool admitted;
    } cases[] = {
        {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false},  // per address
        {"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", false},  // in all
    };
    std::vector<std::unique_ptr<RawConnection>> open;
    for (const auto& c : cases) {
        auto conn = std::make_unique<RawConnection>(c.from, port);
        ASSERT_GE(conn->fd, 0) << c.from;
        // A refused connection is closed at once; an admitted one waits for its request.
        EXPECT_EQ(conn->closedWithin(c.admitted ? 200ms : velquon::testing::kWaitBound), !c.admitted)
            << c.from;
        open.push_back(std::move(conn));
    }
    // A place given back is free again.
    open.erase(open.begin());
    std::unique_ptr<TerminalSimulator> t;
    EXPECT_TRUE(WaitUntil([&] {
        t = std::make_unique<TerminalSimulator>();
        return t->Connect(port).ok();
    }));
}

}  // namespace
}  // namespace velquon::server::testing
