#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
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
    std::random_device rd;
    return "velquon-test-guard-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// Connects to the guard as another program might and sends bytes, then closes.
void sendRaw(const std::string& name, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The guard stops reading once it has seen too much: a long message may go out only in part.
    if (!bytes.empty()) {
        ASSERT_GT(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    }
    ::close(fd);
}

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
    first.Listen([&] { activations++; });

    SingleInstance second(name);
    EXPECT_EQ(second.Acquire(), SingleInstance::Outcome::AlreadyRunning);
    EXPECT_TRUE(testing::WaitUntil([&] { return activations == 1; }));
    SingleInstance third(name);
    EXPECT_EQ(third.Acquire(), SingleInstance::Outcome::AlreadyRunning);
    EXPECT_TRUE(testing::WaitUntil([&] { return activations == 2; }));

    first.Release();
    SingleInstance after(name);
    EXPECT_EQ(after.Acquire(), SingleInstance::Outcome::First) << "a released guard frees the name";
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
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(activations, 1);
}

TEST(SingleInstance, ASilentConnectionDoesNotHoldUpTheNextForLong) {
    const std::string name = uniqueName();
    SingleInstance guard(name);
    ASSERT_EQ(guard.Acquire(), SingleInstance::Outcome::First);
    std::atomic<int> activations{0};
    guard.Listen([&] { activations++; });

    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    SingleInstance second(name);
    EXPECT_EQ(second.Acquire(), SingleInstance::Outcome::AlreadyRunning);
    EXPECT_TRUE(testing::WaitUntil([&] { return activations == 1; }));  // the silent one stays open
    ::close(silent);
}

}  // namespace
}  // namespace velquon::platform
