#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "acceptance/acceptance_fixture.h"
#include "peers/terminal_sim.h"

namespace velquon::acceptance {
namespace {

// One login attempt from a connection of its own, from the source address: the auth_result.
Json loginFrom(const std::string& source, const std::string& password) {
    peers::TerminalSimulator t;
    t.SetSourceAddress(source);
    if (!t.Connect(kSubWsPort).ok()) return Json{{"connect", "failed"}};
    return t.Login("desk1", password).value_or(Json{{"auth_result", "none"}});
}

// Guesses spread over many addresses, each too few to lock its address out, lock the account:
// only the first few learn that their password was wrong, one warning says so for each lock, and
// the right password from an address that never failed works again once the lock has passed.
TEST_F(AcceptanceTest, PasswordGuessesFromManyAddressesLockTheAccount) {
    startHost({"--test-account-lockout-ms", "4000"});
    ASSERT_EQ(createDeskAccount()["success"], true);
    setAddress("127.0.2.0", true, 24);

    std::map<std::string, int> answers;
    for (int address = 1; address <= 60; address++) {
        for (int guess = 0; guess < 3; guess++) {
            Json r = loginFrom("127.0.2." + std::to_string(address), "guess" + std::to_string(guess));
            ASSERT_EQ(r.value("success", true), false) << r;
            answers[r.value("error", r.dump())]++;
        }
    }
    const std::size_t locks = occurrences(hostLog(), "副中控账户密码错误次数过多");
    EXPECT_GE(locks, 1u);
    EXPECT_EQ(answers["密码错误"], static_cast<int>(10 * locks));
    EXPECT_LE(answers["密码错误"], 30);
    EXPECT_EQ(answers["密码错误"] + answers["登录失败"], 180) << ::testing::PrintToString(answers);

    // While locked even the right password is refused, without a word on whether it was right;
    // a guess just before shows the lock is on (or puts it on again).
    int address = 100;
    for (int i = 0; i < 12; i++) {
        if (loginFrom("127.0.2." + std::to_string(address++), "guess").value("error", "") == "登录失败")
            break;
    }
    Json right = loginFrom("127.0.2." + std::to_string(address++), "secret1");
    EXPECT_EQ(right.value("error", ""), "登录失败") << right;

    EXPECT_TRUE(testing::WaitUntil([&] {
        Json r = loginFrom("127.0.2." + std::to_string(address++), "secret1");
        if (r.value("success", false)) return true;
        std::this_thread::sleep_for(500ms);
        return false;
    }));
}

// A UDP socket on a loopback address of its own, as a forged source would be.
struct Source {
    explicit Source(const std::string& address) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &from.sin_addr);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    }
    ~Source() {
        if (fd >= 0) ::close(fd);
    }
    void send(uint16_t port, const std::string& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::size_t drain() const {
        std::size_t n = 0;
        char buf[2048];
        while (::recv(fd, buf, sizeof buf, 0) > 0) n++;
        return n;
    }
    int fd = -1;
    bool ok = false;
};

// Ten thousand datagrams from 250 sources at each discovery port, requests and junk: the answers
// stay within each source's share and the total's, and the log gets a line per answer or junk
// datagram let in and one per interval for all the rest, not a line each.
TEST_F(AcceptanceTest, ADiscoveryFloodGetsBoundedAnswersAndABoundedLog) {
    startHost();
    setAddress("127.0.3.0", true, 24);
    std::vector<std::unique_ptr<Source>> sources;
    for (int i = 1; i <= 250; i++) {
        sources.push_back(std::make_unique<Source>("127.0.3." + std::to_string(i)));
        ASSERT_TRUE(sources.back()->ok) << i;
    }
    struct Flood {
        uint16_t port;
        std::string payload;
        bool answered;
        const char* perDatagramLine;
    };
    const std::vector<Flood> floods = {
        {kClientUdpPort, R"({"type":"DISCOVER"})", true, "收到UDP广播发现请求"},
        {kSubUdpPort, R"({"magic":"VELQUON_DISCOVER","version":"1.0"})", true, "响应发现请求"},
        {kClientUdpPort, "junk junk", false, "UDP消息解析失败"},
    };
    const std::size_t logBefore = hostLog().size();
    const std::size_t reportsBefore = occurrences(hostLog(), "UDP请求过多，已丢弃");
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.payload);
        const std::size_t linesBefore = occurrences(hostLog(), f.perDatagramLine);
        std::map<std::size_t, std::size_t> answers;
        for (int round = 0; round < 40; round++) {
            for (std::size_t s = 0; s < sources.size(); s++) {
                sources[s]->send(f.port, f.payload);
                if (s % 50 == 0) answers[s] += sources[s]->drain();
            }
        }
        // The last answers on their way.
        std::this_thread::sleep_for(500ms);
        std::size_t total = 0;
        for (std::size_t s = 0; s < sources.size(); s++) {
            answers[s] += sources[s]->drain();
            total += answers[s];
        }
        // The total's burst and rate, the sources' own when they are fewer.
        const double bound = 100 + 50 * elapsed();
        if (f.answered) {
            EXPECT_GT(total, 0u);
            EXPECT_LE(static_cast<double>(total), bound);
            for (const auto& [s, n] : answers) EXPECT_LE(static_cast<double>(n), 8 + 2 * elapsed()) << s;
        } else {
            EXPECT_EQ(total, 0u);
        }
        EXPECT_LE(static_cast<double>(occurrences(hostLog(), f.perDatagramLine) - linesBefore), bound);
    }
    // What was dropped is reported once an interval has passed, a line for each port.
    for (uint16_t port : {kClientUdpPort, kSubUdpPort}) {
        const std::string report = "UDP请求过多，已丢弃 {\"dropped\":";
        const std::string portText = "\"port\":" + std::to_string(port) + ",";
        EXPECT_TRUE(testing::WaitUntil(
            [&] {
                const std::string log = hostLog();
                for (auto at = log.find(report, logBefore); at != std::string::npos;
                     at = log.find(report, at + 1)) {
                    if (log.substr(at, log.find('\n', at) - at).find(portText) != std::string::npos)
                        return true;
                }
                return false;
            },
            30s))
            << port;
    }
    EXPECT_LE(static_cast<double>(occurrences(hostLog(), "UDP请求过多，已丢弃") - reportsBefore),
              2 * (2 + elapsed() / 10));
    // At most two lines of some 200 bytes for each datagram let in, for each of the three floods;
    // thirty thousand lines would be several megabytes.
    EXPECT_LT(static_cast<double>(hostLog().size() - logBefore), 3 * (100 + 50 * elapsed()) * 2 * 200);
}

}  // namespace
}  // namespace velquon::acceptance
