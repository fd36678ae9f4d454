/*
 * Tests of the ICMP echo pinger against the real kernel: loopback addresses answer, and malformed
 * ones fail without sending. Many pings in flight, and pings started from callbacks, each get
 * exactly one answer, and a pinger without the raw-socket capability fails every ping and logs
 * once. The namespace tests build a private network namespace with only loopback and switch the
 * kernel's echo replies off. They then check unanswered, unroutable and forged replies, and
 * destruction with pings pending. Callbacks are expected on the IoRunner's thread, which
 * pingAndWait records.
 */
#include "platform/icmp_pinger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/icmp.h"
#include "support/wait.h"
#include "util/io_runner.h"

namespace velquon::platform {
namespace {

using namespace std::chrono_literals;
using velquon::testing::kWaitBound;

// How long the tests' pingers wait for an echo reply that is bound to come: a loaded machine may
// hand one over late, and only a reply that never comes costs the time.
constexpr std::chrono::milliseconds kAnswerTime = 5s;

// Runs fn on a thread of its own and waits for it; namespace and capability changes stay there.
void onOwnThread(const std::function<void()>& fn) { std::thread(fn).join(); }

// The callback's result, and whether it ran on a thread of io.
struct Outcome {
    bool answered = false;
    bool onIoThread = false;
};

// Pings and waits for the answer; fails the test (and answers nullopt) when none comes.
std::optional<Outcome> pingAndWait(Pinger& pinger, const std::string& ip, util::IoRunner& io) {
    // The promise is shared with the callback, so a callback that fires after pingAndWait has
    // given up still has a live promise to set.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    pinger.Ping(ip, [promise, &io](bool answered) { promise->set_value({answered, io.RunsInThisThread()}); });
    if (future.wait_for(kWaitBound) != std::future_status::ready) {
        ADD_FAILURE() << "no answer for " << ip;
        return std::nullopt;
    }
    return future.get();
}

class IcmpPingerTest : public ::testing::Test {
protected:
    void SetUp() override { io_.Start(); }
    void TearDown() override { io_.Stop(); }
    util::IoRunner io_{2};
};

TEST_F(IcmpPingerTest, LoopbackAddressesAnswer) {
    IcmpPinger pinger(io_.Context(), kAnswerTime);
    ASSERT_TRUE(pinger.Usable());
    const char* cases[] = {"127.0.0.1", "127.0.0.2", "127.8.9.10", "127.200.0.254"};
    for (const char* ip : cases) {
        auto outcome = pingAndWait(pinger, ip, io_);
        ASSERT_TRUE(outcome) << ip;
        EXPECT_TRUE(outcome->answered) << ip;
        EXPECT_TRUE(outcome->onIoThread) << ip;
    }
    EXPECT_EQ(pinger.RequestsSent(), std::size(cases));
}

TEST_F(IcmpPingerTest, MalformedAddressesAnswerFalseWithNothingSent) {
    IcmpPinger pinger(io_.Context());
    // Out-of-range octets, too few parts, names, empty input, surrounding spaces, a trailing dot
    // and IPv6 are all refused without a request. The callback must still come later on the
    // IoRunner, not inside Ping.
    const char* cases[] = {"999.1.1.1", "1.2.3",      "localhost",  "",
                           "1.2.3.4 ",  " 127.0.0.1", "127.0.0.1.", "::1"};
    for (const char* ip : cases) {
        auto outcome = pingAndWait(pinger, ip, io_);
        ASSERT_TRUE(outcome) << ip;
        EXPECT_FALSE(outcome->answered) << ip;
        EXPECT_TRUE(outcome->onIoThread) << "answered inside Ping: " << ip;
    }
    EXPECT_EQ(pinger.RequestsSent(), 0u);
}

TEST_F(IcmpPingerTest, ManyPingsInFlightEachAnswerOnce) {
    IcmpPinger pinger(io_.Context(), kAnswerTime);
    constexpr int kThreads = 3;
    constexpr int kPerThread = 100;
    // Each thread keeps this many out at once, about the scanner's fifty in all: a burst of all 300
    // replies can overrun the raw socket's receive buffer while a loaded machine keeps the reader
    // waiting, and the kernel drops what does not fit.
    constexpr int kOutPerThread = 16;
    std::vector<std::atomic<int>> calls(kThreads * kPerThread);
    std::vector<std::atomic<int>> out(kThreads);
    std::atomic<int> answered{0};
    std::atomic<int> done{0};
    std::promise<void> all;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                // Waits while this thread has kOutPerThread pings unanswered; out[t] rises before
                // each Ping and falls in its callback. An ASSERT here ends only this sender
                // thread.
                ASSERT_TRUE(velquon::testing::WaitUntil([&] { return out[t].load() < kOutPerThread; }));
                int n = t * kPerThread + i;
                // Each ping gets a distinct address, all in the loopback range; for example,
                // thread 2's last is 127.0.2.100.
                std::string ip = "127.0." + std::to_string(t) + "." + std::to_string(i + 1);
                out[t]++;
                pinger.Ping(ip, [&, n, t](bool ok) {
                    calls[n]++;
                    if (ok) answered++;
                    out[t]--;
                    // The last of the 300 callbacks, on whichever thread it runs, fulfils the
                    // promise once.
                    if (++done == kThreads * kPerThread) all.set_value();
                });
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_EQ(all.get_future().wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(answered.load(), kThreads * kPerThread);
    for (auto& c : calls) EXPECT_EQ(c.load(), 1);
    EXPECT_EQ(pinger.RequestsSent(), static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST_F(IcmpPingerTest, DonePingsAgain) {
    IcmpPinger pinger(io_.Context(), kAnswerTime);
    std::promise<int> finished;
    // Each callback starts the next ping from within itself, so Ping is called on the IoRunner
    // thread. Starting at 5 it sends six pings, and reports 0 only if all six answered.
    std::function<void(int)> next = [&](int left) {
        pinger.Ping("127.0.0.1", [&, left](bool ok) {
            if (!ok || left == 0) return finished.set_value(left);
            next(left - 1);
        });
    };
    next(5);
    auto f = finished.get_future();
    ASSERT_EQ(f.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
}

TEST_F(IcmpPingerTest, WithoutRawSocketPrivilegeEveryPingIsFalseAndLoggedOnce) {
    std::vector<std::string> lines;
    std::mutex linesMu;
    logger::SetSinkForTest([&](std::string_view line) {
        std::lock_guard lock(linesMu);
        lines.emplace_back(line);
    });
    std::unique_ptr<IcmpPinger> pinger;
    bool dropped = false;
    onOwnThread([&] {
        // Capabilities are per thread: only this thread loses CAP_NET_RAW.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) return;
        data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        if (syscall(SYS_capset, &header, data) != 0) return;
        dropped = true;
        // Built on this thread, so it tries to open its raw socket without the capability; other
        // threads keep theirs.
        pinger = std::make_unique<IcmpPinger>(io_.Context());
    });
    // Without permission to change capabilities the test cannot run, so it is skipped rather than
    // failed.
    if (!dropped) GTEST_SKIP() << "cannot drop CAP_NET_RAW";

    EXPECT_FALSE(pinger->Usable());
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
        auto outcome = pingAndWait(*pinger, ip, io_);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->answered);
        EXPECT_TRUE(outcome->onIoThread);
    }
    EXPECT_EQ(pinger->RequestsSent(), 0u);
    // The pinger is destroyed before the sink is removed, so anything it logs on destruction is
    // counted too; exactly one line may mention ICMP.
    pinger.reset();
    logger::SetSinkForTest(nullptr);
    int mentions = 0;
    for (const auto& line : lines) mentions += line.find("ICMP") != std::string::npos;
    EXPECT_EQ(mentions, 1);
}

// A network namespace of the test's own, with only its own loopback interface; everything made
// inside it (by runInside) stays inside, and nothing reaches the machine's real network.
class OwnNamespace {
public:
    OwnNamespace() {
        onOwnThread([this] {
            // unshare runs on a throwaway thread, so only that thread moves to the new namespace
            // and the test's threads stay where they were.
            if (unshare(CLONE_NEWNET) != 0) return;
            int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            // A new namespace's loopback starts down; its flags are read and written back with
            // IFF_UP set.
            bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
            if (s >= 0) ::close(s);
            // The namespace file is opened while the thread is still inside. The descriptor keeps
            // the namespace alive after the thread ends, and is what setns later joins; it stays
            // -1 if any step failed.
            if (up) fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        });
    }
    ~OwnNamespace() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void runInside(const std::function<void()>& fn) const {
        onOwnThread([&] {
            // Each call enters the namespace on a fresh thread, so sockets that fn creates belong
            // to the namespace while the caller's thread is untouched.
            if (setns(fd_, CLONE_NEWNET) != 0) {
                ADD_FAILURE() << "setns failed";
                return;
            }
            fn();
        });
    }

    // The kernel's own echo answers, for this namespace only.
    void SetEchoAnswers(bool on) const {
        runInside([on] {
            int fd = ::open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // Writing 0 lets the kernel answer echo requests, and 1 makes it ignore them; the
            // setting holds for this namespace only.
            ASSERT_EQ(::write(fd, on ? "0" : "1", 1), 1);
            ::close(fd);
        });
    }

private:
    int fd_ = -1;
};

class IcmpPingerNamespaceTest : public IcmpPingerTest {
protected:
    void SetUp() override {
        IcmpPingerTest::SetUp();
        // Without a namespace the tests cannot run isolated, so they are skipped.
        if (!ns_.ok()) GTEST_SKIP() << "cannot make a network namespace";
    }

    std::unique_ptr<IcmpPinger> pingerInside(std::chrono::milliseconds timeout) {
        std::unique_ptr<IcmpPinger> pinger;
        // Made inside the namespace, so its raw socket sends and receives there even though its
        // callbacks run on io_.
        ns_.runInside([&] { pinger = std::make_unique<IcmpPinger>(io_.Context(), timeout); });
        return pinger;
    }

    OwnNamespace ns_;
};

TEST_F(IcmpPingerNamespaceTest, NoReplyOrNoRouteIsFalse) {
    // One that waits long for the reply that comes, one that waits briefly for those that do not.
    auto answering = pingerInside(kAnswerTime);
    ASSERT_TRUE(answering && answering->Usable());
    auto before = pingAndWait(*answering, "127.0.0.1", io_);
    ASSERT_TRUE(before);
    // Confirms echo answers work before they are switched off, so the false results below come
    // from the missing replies.
    EXPECT_TRUE(before->answered) << "the namespace's loopback should answer";
    auto pinger = pingerInside(200ms);
    ASSERT_TRUE(pinger && pinger->Usable());

    ns_.SetEchoAnswers(false);
    struct Case {
        const char* ip;
        const char* why;
    } cases[] = {
        // Our own request comes back to the raw socket on loopback; it must not count.
        {"127.0.0.1", "nobody replies"},
        {"10.1.2.3", "no route inside the namespace"},
    };
    for (const auto& c : cases) {
        auto outcome = pingAndWait(*pinger, c.ip, io_);
        ASSERT_TRUE(outcome) << c.why;
        EXPECT_FALSE(outcome->answered) << c.why;
    }
    EXPECT_EQ(answering->RequestsSent(), 1u);
    // The counts expect both requests of the short-timeout pinger to be sent, including the one to
    // the unroutable address, and only one from the answering pinger.
    EXPECT_EQ(pinger->RequestsSent(), 2u);
}

TEST_F(IcmpPingerNamespaceTest, DestroyingAnswersPendingPingsFalseOnce) {
    ns_.SetEchoAnswers(false);
    // A 60-second timeout means none of the pings can fail by timing out before reset.
    auto pinger = pingerInside(60s);
    ASSERT_TRUE(pinger && pinger->Usable());
    constexpr int kPings = 20;
    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    std::promise<void> all;
    for (int i = 0; i < kPings; i++) {
        pinger->Ping("127.0.0." + std::to_string(i + 1), [&](bool ok) {
            answered += ok;
            if (++calls == kPings) all.set_value();
        });
    }
    // Waits until every request has been sent, so destruction meets pings that are still pending.
    ASSERT_TRUE(velquon::testing::WaitUntil(
        [&] { return pinger->RequestsSent() >= static_cast<std::uint64_t>(kPings); }));
    pinger.reset();
    ASSERT_EQ(all.get_future().wait_for(kWaitBound), std::future_status::ready);
    EXPECT_EQ(answered.load(), 0);
    // The short sleep gives any second callback time to show up before the count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), kPings);
}

// Replies forged inside the namespace: only one with our identifier and sequence, from the target,
// of type 0 and code 0 with a valid checksum, counts.
TEST_F(IcmpPingerNamespaceTest, OnlyTheMatchingReplyCounts) {
    ns_.SetEchoAnswers(false);
    // The test forges the answers: the time covers its own work too.
    auto pinger = pingerInside(kAnswerTime);
    ASSERT_TRUE(pinger && pinger->Usable());

    int sniffer = -1;
    int forgerFromTarget = -1;
    int forgerFromOther = -1;
    ns_.runInside([&] {
        // A raw ICMP socket in the namespace gets a copy of every ICMP packet there, including the
        // pinger's requests; the 5-second receive timeout keeps nextRequest from blocking forever.
        sniffer = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        timeval tv{5, 0};
        setsockopt(sniffer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        forgerFromTarget = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        forgerFromOther = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000009);  // 127.0.0.9
        ASSERT_EQ(bind(forgerFromOther, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    });
    ASSERT_GE(sniffer, 0);

    // Reads the next echo request the pinger sent.
    auto nextRequest = [&]() -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
        std::uint8_t buf[2048];
        for (;;) {
            ssize_t n = recv(sniffer, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            // Raw sockets deliver the IP header, whose length is the low nibble in 32-bit words;
            // for example, 0x45 gives 20 bytes. Packets that are too short, or whose ICMP type is
            // not 8 (echo request), are skipped, including the forged replies.
            std::size_t ihl = (buf[0] & 0x0F) * 4u;
            if (static_cast<std::size_t>(n) < ihl + 8 || buf[ihl] != 8) continue;
            // Identifier and sequence are the big-endian fields at offsets 4 and 6 of the ICMP
            // header.
            return std::make_pair(static_cast<std::uint16_t>(buf[ihl + 4] << 8 | buf[ihl + 5]),
                                  static_cast<std::uint16_t>(buf[ihl + 6] << 8 | buf[ihl + 7]));
        }
    };
    auto sendReply = [](int fd, std::uint16_t id, std::uint16_t seq, std::uint8_t code, bool breakSum) {
        // Starts from an echo request with the same id and sequence and turns it into type 0 with
        // the given code. The checksum is then recomputed over a zeroed checksum field.
        auto packet = BuildEchoRequest(id, seq, {});
        packet[0] = 0;
        packet[1] = code;
        packet[2] = packet[3] = 0;
        std::uint16_t sum = InternetChecksum(packet);
        // Flipping one bit of the checksum makes an otherwise matching reply invalid.
        if (breakSum) sum ^= 0x0100;
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7F000001);
        ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
    };
    auto startPing = [&] {
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        pinger->Ping("127.0.0.1", [promise](bool ok) { promise->set_value(ok); });
        return future;
    };

    auto first = startPing();
    auto request = nextRequest();
    ASSERT_TRUE(request);
    auto [id, seq] = *request;
    // Five near-miss replies follow: wrong source, wrong identifier, wrong sequence, nonzero code
    // and bad checksum. None may count, so the ping is expected to end false.
    sendReply(forgerFromOther, id, seq, 0, false);  // another source
    sendReply(forgerFromTarget, static_cast<std::uint16_t>(id + 1), seq, 0, false);
    sendReply(forgerFromTarget, id, static_cast<std::uint16_t>(seq + 1), 0, false);
    sendReply(forgerFromTarget, id, seq, 1, false);
    sendReply(forgerFromTarget, id, seq, 0, true);
    ASSERT_EQ(first.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_FALSE(first.get());

    auto second = startPing();
    request = nextRequest();
    ASSERT_TRUE(request);
    // The same pinger then accepts a reply that matches in every field.
    sendReply(forgerFromTarget, request->first, request->second, 0, false);
    ASSERT_EQ(second.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_TRUE(second.get());

    for (int fd : {sniffer, forgerFromTarget, forgerFromOther}) ::close(fd);
}

}  // namespace
}  // namespace velquon::platform
