// What peers that need no login (client PCs) and a backend that sends too much can make the
// controller hold: bounded, and given back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "acceptance/acceptance_fixture.h"
#include "peers/client_pc_sim.h"
#include "server/ws_server.h"
#include "storage/shared_tables.h"
#include "support/connect_from.h"
#include "support/sanitizers.h"
#include "ws/frames.h"

namespace velquon::acceptance {
namespace {

std::string maskedFrame(uint8_t first, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(first));
    const std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    }
    // A zero mask key leaves the payload as it is.
    out.append(4, '\0');
    return out + payload;
}

// The frames a server sends on a connection, after its upgrade answer.
class ServerFrames {
public:
    struct Frame {
        uint8_t opcode = 0;
        std::string payload;
    };

    explicit ServerFrames(int fd) : fd_(fd) {}

    // The next frame; none when the connection ends or the deadline passes first.
    std::optional<Frame> Next(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto f = parse()) return f;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    std::optional<Frame> parse() {
        if (at_ == std::string::npos) {
            const auto end = in_.find("\r\n\r\n");
            if (end == std::string::npos) return std::nullopt;
            at_ = end + 4;
        }
        if (at_ + 2 > in_.size()) return std::nullopt;
        std::size_t len = static_cast<unsigned char>(in_[at_ + 1]) & 0x7F;
        std::size_t head = 2;
        if (len == 126) {
            if (at_ + 4 > in_.size()) return std::nullopt;
            len = (static_cast<std::size_t>(static_cast<unsigned char>(in_[at_ + 2])) << 8) |
                  static_cast<unsigned char>(in_[at_ + 3]);
            head = 4;
        }
        if (at_ + head + len > in_.size()) return std::nullopt;
        Frame f{static_cast<uint8_t>(in_[at_] & 0x0F), in_.substr(at_ + head, len)};
        at_ += head + len;
        return f;
    }

    int fd_;
    std::string in_;
    std::size_t at_ = std::string::npos;
};

// {"cmd":"HEARTBEAT","pad":"xx…"} of exactly the size.
std::string paddedHeartbeat(std::size_t size) {
    std::string text = R"({"cmd":"HEARTBEAT","pad":")";
    text += std::string(size - text.size() - 2, 'x') + "\"}";
    return text;
}

// Registering needs nothing, so the small bound before a registration is passed by registering
// first. Many registered PCs that each hold the first 60 KB part of a message: once their parts
// pass the budget all of them share, each further one is cut (close 1013, one warning each),
// those within it are served as ever, and the controller's memory stays bounded.
TEST_F(AcceptanceTest, RegisteredPcsHoldingUnfinishedMessagesAreCutPastTheirSharedBudget) {
    constexpr int kAddresses = 128;
    constexpr int kPerAddress = 16;
    constexpr std::size_t kPart = 60000;
    const std::size_t budget = server::WSServerOptions().unfinishedMessageBytes;
    ASSERT_GT(budget, 0u);
    ASSERT_LT(budget / kPart, static_cast<std::size_t>(kAddresses * kPerAddress));
    startHost();
    setAddress("127.2.0.1", true, 22);
    const long before = hostResidentKiB();
    ASSERT_GT(before, 0);

    const std::string message = paddedHeartbeat(kPart + 10);
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::vector<int> fds;
    for (int a = 0; a < kAddresses; a++) {
        const std::string source = "127.2.0." + std::to_string(1 + a);
        for (int i = 0; i < kPerAddress; i++) {
            const int fd = testing::ConnectFrom(source, kClientWsPort);
            ASSERT_GE(fd, 0) << source;
            fds.push_back(fd);
            const std::string id = "held-" + std::to_string(fds.size());
            // The registration, the first part of a message, and a ping that is answered once
            // that part has been taken in.
            const std::string bytes =
                upgrade +
                maskedFrame(
                    0x81, util::Dump(Json{{"cmd", "CLIENT_REGISTER"}, {"clientId", id}, {"machineNo", id}})) +
                maskedFrame(0x01, message.substr(0, kPart)) + maskedFrame(0x89, "");
            // A connection cut at the part's head may refuse the rest.
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<ServerFrames> frames;
    for (int fd : fds) frames.emplace_back(fd);
    std::vector<std::size_t> kept;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < fds.size(); i++) {
        std::optional<ServerFrames::Frame> f;
        do {
            f = frames[i].Next(deadline);
        } while (f && f->opcode != 0xA && f->opcode != 0x8);
        if (!f) {
            ADD_FAILURE() << "neither a pong nor a close frame";
        } else if (f->opcode == 0xA) {
            kept.push_back(i);
        } else {
            EXPECT_EQ(f->payload.substr(0, 2), std::string("\x03\xf5", 2));
            cut++;
        }
    }
    EXPECT_EQ(kept.size() + cut, fds.size());
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LE(kept.size(), budget / kPart);
    const long grown = hostResidentKiB() - before;
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return occurrences(hostLog(), "WebSocket未完成消息超出总字节上限") == cut; }));

    // The PCs within the budget end their messages and are answered; then the budget is free again.
    const std::string rest = maskedFrame(0x80, message.substr(kPart));
    for (std::size_t i : kept) {
        ASSERT_EQ(::send(fds[i], rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    }
    for (std::size_t i : kept) {
        std::optional<ServerFrames::Frame> f;
        do {
            f = frames[i].Next(std::chrono::steady_clock::now() + testing::kWaitBound);
        } while (f && f->payload.find("HEARTBEAT_ACK") == std::string::npos);
        ASSERT_TRUE(f) << "no answer to a message within the budget";
    }
    for (int fd : fds) ::close(fd);
    peers::ClientPcSim pc;
    ASSERT_EQ(pc.Connect(kClientWsPort), 101);
    ASSERT_EQ(pc.Request(Json{{"cmd", "CLIENT_REGISTER"}, {"clientId", "later"}, {"machineNo", "later"}})
                  .value("cmd", ""),
              "CLIENT_REGISTER_ACK");
    ASSERT_TRUE(pc.SendText(paddedHeartbeat(65536)));
    EXPECT_FALSE(pc.WaitForCmd("HEARTBEAT_ACK", 1, testing::kWaitBound).is_null());
    if (!velquon::testing::kSanitized) {
        EXPECT_LT(grown, 64 * 1024) << "KiB";
    }
}

// Registrations need no login either: new computers beyond the cap take the places of the unbound
// ones seen longest ago, one warning each, and every bound or imported computer stays.
TEST_F(AcceptanceTest, KnownComputersStayAtTheirCapKeepingTheBoundOnes) {
    constexpr int kNew = 20;
    const auto cap = static_cast<int64_t>(storage::kMaxKnownComputers);
    startHost();
    stopHost();
    {
        testing::RawDb db(dbFile());
        db.Exec(
            "INSERT INTO known_computers (computer_name, ip, last_seen, imported) VALUES "
            "('BOUND-AC', '10.8.0.1', 1, 0), ('BOUND-LIGHT', '10.8.0.2', 2, 0), ('IMPORTED', '10.8.0.3', 3, "
            "1)");
        db.Exec(
            "INSERT INTO known_computers (computer_name, ip, last_seen, imported) "
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
            std::to_string(cap - 3) +
            ") SELECT 'OLD-' || i, '10.9.' || (i / 250) || '.' || (1 + i % 250), 100 + i, 0 FROM n");
        db.Exec(
            "INSERT INTO computer_bindings (computer_name, binding_type, room_no) VALUES "
            "('BOUND-AC', 'ac', '101'), ('BOUND-LIGHT', 'light', 'L1')");
        ASSERT_EQ(db.Int("SELECT COUNT(*) FROM known_computers"), cap);
    }
    startHost();
    for (int i = 0; i < kNew; i++) {
        peers::ClientPcSim pc;
        ASSERT_EQ(pc.Connect(kClientWsPort), 101);
        const std::string id = "NEW-" + std::to_string(i);
        ASSERT_EQ(pc.Request(Json{{"cmd", "CLIENT_REGISTER"},
                                  {"clientId", id},
                                  {"machineNo", id},
                                  {"computerName", id},
                                  {"ip", "10.6.0." + std::to_string(1 + i)}})
                      .value("cmd", ""),
                  "CLIENT_REGISTER_ACK");
    }
    ASSERT_TRUE(waitHostLog("\"computerName\":\"NEW-" + std::to_string(kNew - 1) + "\",\"limit\""));
    testing::RawDb db(dbFile());
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM known_computers"), cap);
    for (const char* kept : {"BOUND-AC", "BOUND-LIGHT", "IMPORTED"}) {
        EXPECT_EQ(
            db.Int(std::string("SELECT COUNT(*) FROM known_computers WHERE computer_name = '") + kept + "'"),
            1)
            << kept;
    }
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM known_computers WHERE computer_name LIKE 'NEW-%'"), kNew);
    // The oldest unbound ones went, in order.
    EXPECT_EQ(db.Int("SELECT MIN(last_seen) FROM known_computers WHERE computer_name LIKE 'OLD-%'"),
              100 + kNew);
    EXPECT_EQ(occurrences(hostLog(), "已知计算机已达上限，移除最久未见的未绑定计算机"),
              static_cast<std::size_t>(kNew));
}

// A backend that sends large messages: once each is handled, what it took goes back to the system.
TEST_F(AcceptanceTest, LargeBackendMessagesAreGivenBackOnceHandled) {
    constexpr int kMessages = 3;
    startHost();
    login();
    const long before = hostResidentKiB();
    ASSERT_GT(before, 0);
    // Many small values, each an allocation of its own when the message is parsed.
    std::string text = R"({"type":"noise","data":[)";
    while (text.size() < (31u << 20)) text += R"("xxxxxxxxxxxx",)";
    text += R"("end"]})";
    for (int i = 0; i < kMessages; i++) backendPushText(text);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return occurrences(hostLog(), "\"type\":\"noise\"") == static_cast<std::size_t>(kMessages); },
        60s));
    if (velquon::testing::kSanitized) return;
    long now = 0;
    EXPECT_TRUE(testing::WaitUntil([&] {
        now = hostResidentKiB();
        return now - before < 16 * 1024;
    })) << "resident "
        << now << " KiB, " << before << " KiB before";
}

}  // namespace
}  // namespace velquon::acceptance
