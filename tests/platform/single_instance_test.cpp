/*
 * Checks the single-instance guard that holds an abstract Unix socket name. The first Acquire of a
 * name returns First. A later Acquire by the same user connects to the holder, sends the
 * activation token and returns AlreadyRunning, and that makes the holder's Listen callback run.
 * Each test makes its own name with uniqueName. Cases that need a holder or sender of another user
 * fork an OtherUser child that switches to uid kNobody, which needs root and is skipped otherwise.
 * The callback may run on another thread, so activation counts are atomics and are polled with
 * WaitUntil before they are checked.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "support/wait.h"

namespace velquon::platform {
namespace {

using namespace std::chrono_literals;

// Abstract names are shared by everything in the network namespace: each test takes its own.
std::string uniqueName() {
    // The pid keeps concurrent test processes apart, and the random_device value keeps tests
    // within one process apart.
    std::random_device rd;
    return "velquon-test-guard-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// Connects to the guard as another program might and sends bytes, then closes.
void sendRaw(const std::string& name, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed, so sun_path[0] stays NUL and the name goes after it; on Linux that makes an
    // abstract name with no file behind it.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length ends right after the name, with no terminating NUL, so the address is exactly
    // those bytes; a peer must build the same bytes and length to meet it.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The guard stops reading once it has seen too much: a long message may go out only in part.
    if (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a peer that already closed return an error instead of
        // raising SIGPIPE in the test process.
        ASSERT_GT(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    }
    ::close(fd);
}

// Builds the same abstract address as sendRaw and returns its exact length; the forked child uses
// it, where gtest assertions cannot report.
socklen_t address(const std::string& name, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A process of the user `uid` that holds the name (listening, or only bound) until it is ended; or,
// with a token, one that sends it to the name once and ends.
class OtherUser {
public:
    // Listen holds the name so that connects reach it; OnlyBind holds it so that another bind
    // fails, yet any connect is refused; SendToken holds nothing and connects to the existing
    // holder.
    enum class Does { Listen, OnlyBind, SendToken };

    // The pipe lets the parent block until a holding child has bound (and listened, where asked),
    // so the test never races the child; if pipe fails nothing is forked and Ready stays false.
    OtherUser(uid_t uid, const std::string& name, Does does) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // setgid comes before setuid because once root is given up the group can no longer be
            // changed; uid is used as both group and user id, and exit codes 2, 3 and 4 tell which
            // step failed.
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            sockaddr_un addr;
            socklen_t len = address(name, addr);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (does == Does::SendToken) {
                // For SendToken only the connect decides the exit code: a refused connect exits 3,
                // so Knocked returns false.
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
                // The holder may close before the token is out: it judges the connection by its user.
                std::string_view token = SingleInstance::kActivationToken;
                (void)::send(fd, token.data(), token.size(), MSG_NOSIGNAL);
                ::_exit(0);
            }
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
            if (does == Does::Listen && ::listen(fd, 4) != 0) ::_exit(4);
            // One byte on the pipe says the name is held; pause then keeps the socket open until
            // the destructor's SIGKILL.
            char one = 1;
            (void)::write(ready[1], &one, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char got = 0;
        // If the child exits before writing, read returns 0 because every write end is then
        // closed, so Ready is false instead of blocking; a SendToken child is not waited for here,
        // since Knocked reaps it.
        if (does != Does::SendToken) ready_ = ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
    }
    // SIGKILL ends a paused holder and waitpid reaps it; after Knocked pid_ is -1 and nothing is
    // done.
    ~OtherUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }
    // After SendToken: whether it reached the holder.
    bool Knocked() {
        int status = 0;
        // Blocks until the child exits; clearing pid_ keeps the destructor from signalling or
        // waiting on a pid already reaped.
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The uid the OtherUser children take, also used as their gid; the expected error text embeds the
// same number.
constexpr uid_t kNobody = 65534;

TEST(SingleInstance, TheGuardNameHasOneBackslash) {
    EXPECT_EQ(SingleInstance::kGuardName, std::string_view("Global\\Pelmaran_SingleInstance"));
    EXPECT_EQ(SingleInstance::kGuardName.find("\\\\"), std::string_view::npos);
    EXPECT_EQ(SingleInstance::kGuardName.size(), 30u);
}

TEST(SingleInstance, LaterStartFindsTheNameTakenAndActivatesTheFirst) {
    const std::string name = uniqueName();
    SingleInstance first(name);
    ASSERT_EQ(first.Acquire(), SingleInstance::Outcome::First);
    std::atomic<int> activations{0};
    // Listen is set up before any later Acquire, so every activation is counted.
    first.Listen([&] { activations++; });

    SingleInstance second(name);
    // Each later Acquire activates the holder once: the count goes to 1 after second and to 2
    // after third.
    EXPECT_EQ(second.Acquire(), SingleInstance::Outcome::AlreadyRunning);
    EXPECT_TRUE(testing::WaitUntil([&] { return activations == 1; }));
    SingleInstance third(name);
    EXPECT_EQ(third.Acquire(), SingleInstance::Outcome::AlreadyRunning);
    EXPECT_TRUE(testing::WaitUntil([&] { return activations == 2; }));

    // Release gives up the name, so a new guard in the same process becomes First even though
    // second and third still exist.
    first.Release();
    SingleInstance after(name);
    EXPECT_EQ(after.Acquire(), SingleInstance::Outcome::First) << "a released guard frees the name";
}

TEST(SingleInstance, ANameHeldByAnotherUsersProcessIsAnErrorAndGetsNoToken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* holder;
        OtherUser::Does does;
        SingleInstance::Outcome outcome;
    };
    const Case cases[] = {
        {"listening", OtherUser::Does::Listen, SingleInstance::Outcome::HeldByOtherUser},
        // Bound but not listening: nobody can be asked, so nobody is told anything either.
        {"only bound", OtherUser::Does::OnlyBind, SingleInstance::Outcome::NotReached},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        const std::string name = uniqueName();
        // The child owns the name as kNobody; Ready means it has bound (and listened, in the first
        // case) before the guard tries the name.
        OtherUser holder(kNobody, name, c.does);
        ASSERT_TRUE(holder.Ready());
        SingleInstance guard(name);
        EXPECT_EQ(guard.Acquire(), c.outcome);
        if (c.outcome == SingleInstance::Outcome::HeldByOtherUser) {
            // The error names both the holder's uid and the child's pid, so the guard learns who
            // is at the other end of the connection.
            EXPECT_NE(
                guard.Error().find("another user (uid 65534, pid " + std::to_string(holder.Pid()) + ")"),
                std::string::npos)
                << guard.Error();
        } else {
            // A socket that is bound but not listening refuses connect, so the failure comes from
            // the connect step.
            EXPECT_NE(guard.Error().find("connect"), std::string::npos) << guard.Error();
        }
    }
}

TEST(SingleInstance, TheHolderTakesTheTokenOnlyFromItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = uniqueName();
    SingleInstance guard(name);
    ASSERT_EQ(guard.Acquire(), SingleInstance::Outcome::First);
    std::atomic<int> activations{0};
    guard.Listen([&] { activations++; });

    // A kNobody child sends the exact token; Knocked is true only if its connect succeeded, so the
    // token did reach the holder.
    OtherUser knock(kNobody, name, OtherUser::Does::SendToken);
    ASSERT_TRUE(knock.Knocked());
    // Connections are handled one at a time: once the own user's counts, the other's was judged.
    sendRaw(name, std::string(SingleInstance::kActivationToken));
    EXPECT_TRUE(testing::WaitUntil([&] { return activations >= 1; }));
    // The short wait gives a token counted by mistake time to show; exactly one activation means
    // only the own user's token counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, OnlyTheExactTokenActivates) {
    const std::string name = uniqueName();
    SingleInstance guard(name);
    ASSERT_EQ(guard.Acquire(), SingleInstance::Outcome::First);
    std::atomic<int> activations{0};
    guard.Listen([&] { activations++; });

    const std::string token(SingleInstance::kActivationToken);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each case differs from the token in length or content, and each goes on its own connection;
    // the long one is 65536 bytes.
    const Case ignored[] = {
        {"nothing", ""},
        {"a prefix of the token", token.substr(0, token.size() - 1)},
        {"the token and one byte more", token + "x"},
        {"the token twice", token + token},
        {"other bytes of the same length", std::string(token.size(), 'a')},
        {"a long message", std::string(1 << 16, 'z')},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.what);
        sendRaw(name, c.bytes);
    }
    // Connections are handled one at a time, so once this one counts the others were all judged.
    sendRaw(name, token);
    EXPECT_TRUE(testing::WaitUntil([&] { return activations >= 1; }));
    // A further activation from any ignored case would show within this pause and raise the count
    // above one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, ASilentConnectionDoesNotHoldUpTheNextForLong) {
    const std::string name = uniqueName();
    SingleInstance guard(name);
    ASSERT_EQ(guard.Acquire(), SingleInstance::Outcome::First);
    std::atomic<int> activations{0};
    guard.Listen([&] { activations++; });

    // This connection sends nothing and stays open while the second guard knocks.
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    SingleInstance second(name);
    // The second guard's token must reach the holder within WaitUntil's bound while the silent
    // connection is still open, so the holder cannot wait on it indefinitely.
    EXPECT_EQ(second.Acquire(), SingleInstance::Outcome::AlreadyRunning);
    EXPECT_TRUE(testing::WaitUntil([&] { return activations == 1; }));  // the silent one stays open
    ::close(silent);
}

}  // namespace
}  // namespace velquon::platform
