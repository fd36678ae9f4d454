/*
 * Acceptance tests for a client PC's side of the controller: UDP discovery, registration and its
 * ack, room control relayed to the fake backend, status pushes back to the PC, close codes, the
 * message size bound before and after registration, and the memory that many unregistered
 * connections hold. Each test starts the host through AcceptanceTest, logs in where the backend
 * link is needed, and speaks as a PC through ClientPcSim or through raw sockets bound to a source
 * address with ConnectFrom. Results are checked against what the PC receives, the page bridge's
 * events, the backend's received messages and the host log.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "acceptance/acceptance_fixture.h"
#include "peers/cafe_fixture.h"
#include "peers/client_pc_sim.h"
#include "support/connect_from.h"
#include "support/sanitizers.h"

namespace velquon::acceptance {
namespace {

// Collects an object's top-level key names so a test can compare the exact set of fields; a
// missing or an added field both make the comparison fail.
std::set<std::string> keysOf(const Json& j) {
    std::set<std::string> out;
    for (const auto& [k, _] : j.items()) out.insert(k);
    return out;
}

TEST_F(AcceptanceTest, AClientPcDiscoversRegistersControlsItsRoomAndIsKeptCurrent) {
    startHost();
    login();

    // The discovery reply must name the default WebSocket port, 7001, which the PC then connects
    // to.
    auto found = peers::ClientPcSim::Discover(kClientUdpPort);
    ASSERT_TRUE(found) << "no discovery reply on UDP " << kClientUdpPort;
    ASSERT_EQ(found->wsPort, kClientWsPort);

    peers::ClientPcSim pc;
    // 101 is the HTTP status of a successful WebSocket upgrade.
    ASSERT_EQ(pc.Connect(static_cast<uint16_t>(found->wsPort)), 101);
    Json ack = pc.Register("acc-1", "1", "PC-001", "127.0.0.101");
    // An exact key set, so a field dropped from or added to the registration ack fails here, not
    // only a wrong value.
    EXPECT_EQ(keysOf(ack), (std::set<std::string>{"cmd",
                                                  "result",
                                                  "msg",
                                                  "roomNo",
                                                  "roomName",
                                                  "minTemp",
                                                  "maxTemp",
                                                  "currentSetTemp",
                                                  "allowControl",
                                                  "clientDisplayText",
                                                  "heatModeDisabled",
                                                  "fanOnlyDisabled",
                                                  "autoModeDisabled",
                                                  "dryModeDisabled",
                                                  "coolModeDisabled",
                                                  "lightEnabled",
                                                  "lightDevices",
                                                  "switchNames",
                                                  "col1",
                                                  "col2",
                                                  "col3",
                                                  "col4",
                                                  "col5",
                                                  "col6",
                                                  "lightOnlyMode",
                                                  "hideMode",
                                                  "acDisabled"}));
    EXPECT_EQ(ack["result"], 0);
    EXPECT_EQ(ack["msg"], "ok");
    // The expected values are those of the cafe the fake backend serves after login, with PC-001
    // in room 101.
    EXPECT_EQ(ack["roomNo"], "101");
    EXPECT_EQ(ack["roomName"], "欢迎光临星际网咖");
    EXPECT_EQ(ack["minTemp"], 18);
    EXPECT_EQ(ack["maxTemp"], 28);
    EXPECT_EQ(ack["allowControl"], true);
    EXPECT_EQ(ack["heatModeDisabled"], 1);
    EXPECT_EQ(ack["lightEnabled"], true);
    EXPECT_EQ(ack["lightDevices"],
              (Json{{{"device_name", "包间101 1-2号"}, {"entity_id", "switch.l1_main"}, {"state", "on"}}}));
    EXPECT_EQ(ack["switchNames"]["col1"], (Json{{"single", "灯光"}}));
    EXPECT_EQ(ack["col1"]["controllableSwitches"], Json::array({"single"}));
    EXPECT_EQ(ack["acDisabled"], false);
    EXPECT_EQ(ack["lightOnlyMode"], false);
    EXPECT_EQ(ack["hideMode"], false);
    // The page learns of the PC through a client-online event carrying exactly the six fields
    // below.
    auto online = page->WaitEvent("client-online", testing::kWaitBound);
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)["clientId"], "acc-1");
    EXPECT_EQ((*online)["seatNo"], "1");
    EXPECT_EQ((*online)["roomNo"], "101");
    EXPECT_EQ((*online)["ip"], "127.0.0.101");
    EXPECT_EQ((*online)["computerName"], "PC-001");
    EXPECT_TRUE((*online)["connectedAt"].is_number_integer());
    EXPECT_EQ(keysOf(*online),
              (std::set<std::string>{"clientId", "seatNo", "computerName", "roomNo", "ip", "connectedAt"}));

    // The registration's lines reach the log whole and in order, each with its own time.
    ASSERT_TRUE(waitHostLog("客户端上线事件"));
    // The log is read once; `at` moves past each match, so the four lines must appear in this
    // order.
    const std::string log = hostLog();
    std::size_t at = 0;
    for (const std::string& want : {
             // The first and last patterns stop early because what follows them varies (the remote
             // port, the foundByMachine value).
             std::string("[INFO] [central] WebSocket客户端连接 {\"remoteAddr\":\"127.0.0.1:"),
             std::string("[INFO] [central] WebSocket客户端注册 "
                         "{\"computerName\":\"PC-001\",\"foundRoom\":true,\"identifier\":\"1\"}\n"),
             std::string("[INFO] [central] 客户端上线事件 "
                         "{\"clientId\":\"acc-1\",\"roomNo\":\"101\",\"seatNo\":\"1\"}\n"),
             std::string("[INFO] [central] 灰光房间查找 {\"computerName\":\"PC-001\",\"foundByMachine\":"),
         }) {
        const std::size_t found = log.find(want, at);
        ASSERT_NE(found, std::string::npos) << want;
        // A time stamp of 19 characters and a blank opens the line.
        ASSERT_GE(found, 20u);
        // The time stamp takes the 19 characters from found-20 to found-2, so found == 20 means
        // the first line of the log; otherwise found-21 must be the newline that ends the previous
        // line, which proves the line is whole.
        EXPECT_TRUE(found == 20 || log[found - 21] == '\n') << want;
        EXPECT_EQ(log[found - 1], ' ');
        // found-16 is the stamp's fifth character, checked as a '-' to tell a time stamp from
        // other text.
        EXPECT_EQ(log[found - 16], '-');
        at = found + want.size();
    }

    // The unit reports 24: one step up asks the backend for 25.
    Json r = pc.Request({{"cmd", "AC_ADJUST_REQ"}, {"requestId", "a1"}, {"direction", "up"}, {"step", 1}});
    // The backend reported 24, so one step up gives 25 in the answer.
    EXPECT_EQ(r["result"], 0) << r;
    EXPECT_EQ(r["newSetTemp"], 25);
    // The controller forwards the change to the backend as a control message; it must match this
    // object exactly.
    EXPECT_TRUE(waitBackend("control", [](const Json& d) {
        return d == Json{{"entity_id", "climate.room_101"},
                         {"action", "set_temperature"},
                         {"params", {{"temperature", 25}}}};
    }));
    // The change is also logged for the page, attributed to "遥控1号", with the action text below.
    auto logged = page->WaitEvent("oplog-added", testing::kWaitBound,
                                  [](const Json& d) { return d["operator"] == "遥控1号"; });
    ASSERT_TRUE(logged);
    EXPECT_EQ((*logged)["action"], "设温度25℃");

    // The unit's report reaches the PC of its room.
    Json unit = peers::ClimateEntity("climate.room_101", "101空调", "cool", 25, "自动");
    // A current temperature different from the set one (23 vs 25) shows that the push carries
    // both.
    unit["attributes"]["current_temperature"] = 23;
    backendPush(stateUpdate(unit));
    // The push combines the unit's report (23, 25, cool, 自动) with the room's limits 18 and 28 and
    // its control flag.
    Json ac = pc.WaitForCmd("AC_STATUS_PUSH");
    EXPECT_EQ(ac, (Json{{"cmd", "AC_STATUS_PUSH"},
                        {"roomNo", "101"},
                        {"online", true},
                        {"currentTemp", 23},
                        {"setTemp", 25},
                        {"mode", "cool"},
                        {"fanSpeed", "自动"},
                        {"power", "on"},
                        {"minTemp", 18},
                        {"maxTemp", 28},
                        {"allowClientControl", true}}));

    // So does a report of its light room's switch; a switch of another light room does not.
    backendPush(stateUpdate(peers::SwitchEntity("switch.l2_left", "包间102 3_4_5", "on")));
    // The other light room's switch is pushed first, so if it reached this PC it would be the
    // first LIGHT_STATUS_PUSH and fail the comparison, or raise the count checked below to 2.
    backendPush(stateUpdate(peers::SwitchEntity("switch.l1_main", "包间101 1-2号", "off")));
    Json light = pc.WaitForCmd("LIGHT_STATUS_PUSH");
    EXPECT_EQ(light, (Json{{"cmd", "LIGHT_STATUS_PUSH"},
                           {"lightRoomNo", "L1"},
                           {"entityId", "switch.l1_main"},
                           {"state", "off"}}));
    EXPECT_EQ(pc.Received("LIGHT_STATUS_PUSH").size(), 1u);
    // The page still receives the light room's switch report as a state-update.
    EXPECT_TRUE(page->WaitEvent("state-update", testing::kWaitBound,
                                [](const Json& d) { return d["data"]["entity_id"] == "switch.l1_main"; }));

    // A configuration from the backend asks every PC to register again.
    backendPush(Json{{"type", "config"}, {"data", peers::DefaultCafe().config}});
    // The re-registration request arrives as MAPPING_CHANGED with action config_loaded.
    Json again = pc.WaitForCmd("MAPPING_CHANGED");
    EXPECT_EQ(again.value("action", ""), "config_loaded") << again;

    // 1000 is the normal close code; the page then gets client-offline with only the clientId.
    ASSERT_TRUE(pc.SendClose(1000));
    auto offline = page->WaitEvent("client-offline", testing::kWaitBound);
    ASSERT_TRUE(offline);
    EXPECT_EQ(*offline, (Json{{"clientId", "acc-1"}}));
}

// A frame the protocol forbids, a message past the cap or a close frame ends a PC's connection with
// the close code that says why, and the PC is unregistered.
TEST_F(AcceptanceTest, APcsConnectionEndsWithTheCloseCodeOfItsCause) {
    // fin false sends the frame without its final bit; code is what the server's close frame must
    // carry.
    struct Case {
        const char* name;
        uint8_t opcode;
        std::string payload;
        bool fin;
        uint16_t code;  // of the server's close frame
    };
    // 1002 is a protocol error, 1009 a message too big; the close frame carries 0x0fa1, which is
    // 4001, and the server must answer with that same code.
    const std::vector<Case> cases = {
        {"reserved opcode", 0x3, "x", true, 1002},
        {"continuation without a start", 0x0, "x", true, 1002},
        {"fragmented ping", 0x9, "", false, 1002},
        {"past the 1 MiB cap", 0x1, std::string((1 << 20) + 1, ' '), true, 1009},
        {"close frame", 0x8, std::string("\x0f\xa1", 2), true, 4001},
    };
    startHost();
    login();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case registers a distinct PC; for n = 1 that is clientId close-1, seat 1, PC-001,
        // 127.0.0.101.
        const std::string id = "close-" + std::to_string(++n);
        peers::ClientPcSim pc;
        ASSERT_EQ(pc.Connect(kClientWsPort), 101);
        ASSERT_EQ(pc.Register(id, std::to_string(n), "PC-00" + std::to_string(n),
                              "127.0.0.10" + std::to_string(n))["result"],
                  0);
        ASSERT_TRUE(pc.SendFrame(c.opcode, c.payload, c.fin));
        ASSERT_TRUE(pc.WaitClosed(testing::kWaitBound));
        const auto messages = pc.Messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().kind, peers::ClientPcSim::Message::Kind::Close);
        // The close payload starts with the code big-endian, e.g. 1009 = 0x03F1 gives "\x03\xf1".
        const std::string code{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xFF)};
        EXPECT_EQ(messages.back().payload, code);
        // Matching on this case's id keeps an earlier case's offline event from satisfying the
        // wait.
        EXPECT_TRUE(page->WaitEvent("client-offline", testing::kWaitBound,
                                    [&](const Json& d) { return d["clientId"] == id; }));
    }
}

// {"cmd":"HEARTBEAT","pad":"xx…"} of exactly the size.
std::string heartbeatOf(std::size_t size) {
    // The prefix is 26 characters and the closing quote and brace take 2, so size 4096 gives 4068
    // 'x's and 4096 bytes in all; size must be at least 28.
    std::string text = R"({"cmd":"HEARTBEAT","pad":")";
    text += std::string(size - text.size() - 2, 'x') + "\"}";
    return text;
}

// Until a PC registers its messages may hold a few KB, so thousands of connections that never
// register hold little; a registered PC may send up to the full cap, from the message right behind
// its registration on.
TEST_F(AcceptanceTest, APcsMessagesAreSmallUntilItHasRegistered) {
    // Registration waits for the ack before the message; RegistrationUnanswered sends the message
    // right after the registration without reading the ack.
    enum class Before { Nothing, Registration, RegistrationUnanswered };
    struct Case {
        const char* name;
        Before before;
        std::size_t size;
        std::size_t firstFragment;  // 0: one frame
        bool answered;              // else the connection ends with 1009
    };
    // The bound is 4096 bytes before registration and 65536 after; the 6000-byte case sends two
    // 3000-byte fragments, each under the bound, so it shows the bound counts the whole message.
    const std::vector<Case> cases = {
        {"unregistered, at the bound", Before::Nothing, 4096, 0, true},
        {"unregistered, a byte past it", Before::Nothing, 4097, 0, false},
        {"unregistered, past it in fragments", Before::Nothing, 6000, 3000, false},
        {"registered, at the cap", Before::Registration, 65536, 0, true},
        {"right behind the registration", Before::RegistrationUnanswered, 65536, 0, true},
        {"registered, a byte past the cap", Before::Registration, 65537, 0, false},
    };
    startHost();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "cap-" + std::to_string(++n);
        peers::ClientPcSim pc;
        ASSERT_EQ(pc.Connect(kClientWsPort), 101);
        const Json registration{{"cmd", "CLIENT_REGISTER"},
                                {"clientId", id},
                                {"machineNo", std::to_string(n)},
                                {"computerName", "PC-" + id},
                                {"ip", "127.0.0.1"}};
        if (c.before == Before::Registration) {
            ASSERT_EQ(pc.Request(registration).value("cmd", ""), "CLIENT_REGISTER_ACK");
        } else if (c.before == Before::RegistrationUnanswered) {
            ASSERT_TRUE(pc.Send(registration));
        }
        const std::string message = heartbeatOf(c.size);
        if (c.firstFragment == 0) {
            ASSERT_TRUE(pc.SendText(message));
        } else {
            // A non-final text frame followed by a final continuation frame carrying the rest.
            ASSERT_TRUE(pc.SendFrame(0x1, message.substr(0, c.firstFragment), false));
            // The second part may meet a connection already closed.
            pc.SendFrame(0x0, message.substr(c.firstFragment), true);
        }
        if (c.answered) {
            // An answered heartbeat leaves the connection open.
            EXPECT_FALSE(pc.WaitForCmd("HEARTBEAT_ACK", 1, testing::kWaitBound).is_null());
            EXPECT_TRUE(pc.IsOpen());
        } else {
            ASSERT_TRUE(pc.WaitClosed(testing::kWaitBound));
            const auto messages = pc.Messages();
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back().kind, peers::ClientPcSim::Message::Kind::Close);
            // 0x03F1 is 1009, message too big.
            EXPECT_EQ(messages.back().payload, std::string("\x03\xf1", 2));
        }
    }
}

// A connection from `source` that upgrades and then sends the start of one masked text message of
// `announced` bytes, `sent` of them; -1 when it could not connect.
int startUnfinishedMessage(const std::string& source, std::size_t announced, std::size_t sent) {
    // Raw bytes instead of ClientPcSim, so the message can be left unfinished.
    const int fd = testing::ConnectFrom(source, kClientWsPort);
    if (fd < 0) return -1;
    std::string bytes =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // 0x81 is a final text frame; 0x80 | 126 marks it masked with a 16-bit length, written
    // big-endian, so announced must stay below 65536; the four zero mask bytes leave the payload
    // unchanged.
    bytes += {static_cast<char>(0x81),
              static_cast<char>(0x80 | 126),
              static_cast<char>(announced >> 8),
              static_cast<char>(announced & 0xFF),
              0,
              0,
              0,
              0};
    // With sent below announced the message never completes.
    bytes += std::string(sent, 'x');
    // The controller may close before the rest arrives.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
}

// Whether the connection brings the close frame 1009 before the deadline.
bool closedAsTooBig(int fd, std::chrono::steady_clock::time_point deadline) {
    // A final close frame of length 2 whose code is 1009; the bytes read so far are kept and
    // searched together, so a frame split over two reads still matches, including after the
    // upgrade answer.
    const std::string close("\x88\x02\x03\xf1", 4);
    std::string in;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A timeout, an end of connection or an error before the frame answers false.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        if (in.find(close) != std::string::npos) return true;
    }
}

// As many PCs as the connection caps let in (16 from each of 512 addresses), none registered,
// each starting a 60 KB message and never finishing it: each is closed at the message's head, and
// the controller holds next to nothing for them.
TEST_F(AcceptanceTest, UnregisteredPcsStartingLargeMessagesHoldLittleMemory) {
    // 512 addresses of 16 connections each, 8192 in all.
    constexpr int kAddresses = 512;
    constexpr int kPerAddress = 16;
    startHost();
    setAddress("127.2.0.1", true, 22);
    const long before = hostResidentKiB();
    ASSERT_GT(before, 0);
    std::vector<int> fds;
    for (int a = 0; a < kAddresses; a++) {
        const int host = 1 + a;
        const std::string source = "127.2." + std::to_string(host / 256) + "." + std::to_string(host % 256);
        for (int i = 0; i < kPerAddress; i++) {
            // Each announces 60000 bytes, past the 4096 bound of an unregistered PC, and sends
            // 57344 of them, so nothing is ever complete.
            const int fd = startUnfinishedMessage(source, 60000, 56 * 1024);
            ASSERT_GE(fd, 0) << source;
            fds.push_back(fd);
        }
    }
    // One deadline shared by all connections, which are read one after another.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t closed = 0;
    for (int fd : fds) closed += closedAsTooBig(fd, deadline) ? 1 : 0;
    EXPECT_EQ(closed, fds.size());
    // The growth is measured while every connection is still open; the 64 MiB limit is checked
    // only in builds that are not sanitized.
    const long grown = hostResidentKiB() - before;
    for (int fd : fds) ::close(fd);
    if (!velquon::testing::kSanitized) {
        EXPECT_LT(grown, 64 * 1024) << "KiB";
    }
}

}  // namespace
}  // namespace velquon::acceptance
