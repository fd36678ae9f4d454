/*
 * Tests WSServer, the WebSocket endpoint that client PCs reach at /ws. The tests cover starting
 * and stopping on a port, the upgrade and path checks, frame sizes and bad JSON or UTF-8, a cap on
 * connections per address, ping/pong read deadlines and unregistration when a connection ends.
 * They also cover requests forwarded through the backend link and pushes to rooms, light rooms and
 * machines. The fixture extends ClientPcTest, which supplies the devices, clients, config and
 * light stores and the offline hooks. It runs the server on a two-thread IoRunner with a FakeLink
 * backend and drives it with ClientPcSim simulators.
 */
#include "server/ws_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "peers/client_pc_sim.h"
#include "server/client_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/io_runner.h"

namespace velquon::server {
namespace {

using namespace std::chrono_literals;
using peers::ClientPcSim;
using testing::ClientPcTest;
using testing::FakeLink;
using util::Json;
using velquon::testing::kWaitBound;
using velquon::testing::WaitUntil;

class WSServerTest : public ClientPcTest {
protected:
    void SetUp() override {
        // The base fixture's stores are set up before the IO threads start, since the server is
        // built on them.
        ClientPcTest::SetUp();
        io.Start();
    }
    void TearDown() override {
        // The server is destroyed first, while the IO threads and the stores from ClientPcTest
        // still exist; the base teardown runs last.
        server.reset();
        io.Stop();
        ClientPcTest::TearDown();
    }
    WSServer& start(WSServerOptions options = {}) {
        // Port 0 picks a free port. The link is set before Start, so the first request can already
        // reach it.
        server = std::make_unique<WSServer>(io.Context(), devices, clients, config, light, 0, options);
        server->SetBackendLink(link);
        // EXPECT rather than ASSERT lets a failed start return the server, so the test's own
        // checks report what went wrong.
        EXPECT_TRUE(server->Start().ok());
        return *server;
    }
    // A simulator connected to the server; registered when a machine number is given.
    std::unique_ptr<ClientPcSim> pc(const std::string& clientId = "", const std::string& machineNo = "",
                                    const std::string& computerName = "") {
        auto sim = std::make_unique<ClientPcSim>();
        // 101 is the Switching Protocols status of a completed upgrade. A non-null Register result
        // means an answer came back.
        EXPECT_EQ(sim->Connect(server->Port()), 101);
        if (!clientId.empty()) {
            EXPECT_FALSE(sim->Register(clientId, machineNo, computerName, "127.0.0.5").is_null());
        }
        return sim;
    }
    bool waitConnections(std::size_t n) {
        // This waits for an exact count, not a minimum, so it also confirms that closed
        // connections have left the count.
        return WaitUntil([&] { return server->ConnectionCount() == n; });
    }

    velquon::testing::LogCapture log;
    util::IoRunner io{2};
    // The fake link shares the device and light stores with the fixture and records what the
    // server sends through Sent().
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(devices, light);
    std::unique_ptr<WSServer> server;
};

TEST_F(WSServerTest, StartBindsAndReportsAPortInUse) {
    WSServer& s = start();
    ASSERT_TRUE(s.IsRunning());
    EXPECT_NE(s.Port(), 0);
    EXPECT_EQ(log.Matching({"[SUCCESS]", "WebSocket服务器启动成功", std::to_string(s.Port())}).size(), 1u);
    // Start on a running server returns ok without binding again; the single success line proves
    // it.
    EXPECT_TRUE(s.Start().ok());
    EXPECT_EQ(log.CountMessage("WebSocket服务器启动成功"), 1u);

    // A second server asks for the taken port, so its Start fails with a message and leaves it
    // stopped. After the first server stops (twice, the second call doing nothing), the second can
    // bind and upgrade.
    WSServer second(io.Context(), devices, clients, config, light, s.Port());
    util::Status taken = second.Start();
    EXPECT_FALSE(taken.ok());
    EXPECT_FALSE(taken.message().empty());
    EXPECT_FALSE(second.IsRunning());

    s.Stop();
    EXPECT_FALSE(s.IsRunning());
    s.Stop();
    ASSERT_TRUE(second.Start().ok());
    ClientPcSim sim;
    EXPECT_EQ(sim.Connect(second.Port()), 101);
}

TEST_F(WSServerTest, PathsAndUpgrade) {
    start();
    ClientPcSim sim;
    // Only the exact path "/ws" upgrades: other paths, the root and a trailing slash give 404. A
    // query string is accepted.
    EXPECT_EQ(sim.Connect(server->Port(), "/other"), 404);
    EXPECT_EQ(sim.Connect(server->Port(), "/"), 404);
    EXPECT_EQ(sim.Connect(server->Port(), "/ws/"), 404);
    // A plain GET on /ws has no upgrade headers and gets 400. The error line may come after the
    // response, so it is waited for.
    EXPECT_EQ(ClientPcSim::PlainGet(server->Port(), "/ws"), 400);
    EXPECT_EQ(log.WaitFor({"[ERROR]", "WebSocket升级失败"}, 1), 1u);
    EXPECT_EQ(sim.Connect(server->Port(), "/ws?seat=12&x"), 101);
    EXPECT_EQ(sim.Request({{"cmd", "HEARTBEAT"}}), (Json{{"cmd", "HEARTBEAT_ACK"}}));
    EXPECT_EQ(log.WaitFor({"[INFO]", "WebSocket客户端连接", "\"remoteAddr\":\"127.0.0.1:"}, 1), 1u);
}

// The connection's line is written from text: it must be what FormatData writes for the address.
TEST(ConnectionLine, DataIsWhatFormatDataWrites) {
    const struct {
        const char* address;
        uint16_t port;
        const char* host;
    } cases[] = {
        {"127.0.0.1", 5, "127.0.0.1:5"},
        {"::1", 65535, "[::1]:65535"},
        {"fe80::1", 0, "[fe80::1]:0"},
        {"", 80, ":80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionLogData(c.address, c.port), logger::FormatData(Json{{"remoteAddr", c.host}}))
            << c.address;
    }
}

TEST_F(WSServerTest, FramesAndSizes) {
    start();
    auto sim = pc("pc-1", "1");
    // A binary frame is read like a text frame.
    EXPECT_EQ(sim->Exchange(R"({"cmd":"HEARTBEAT"})", true), (Json{{"cmd", "HEARTBEAT_ACK"}}));
    // Unparsable text gets an ERROR reply with result -1, and the connection stays open for the
    // ping that follows.
    EXPECT_EQ(sim->Exchange("not json"), (Json{{"cmd", "ERROR"}, {"msg", "bad json"}, {"result", -1}}));
    // A ping from the PC gets its pong.
    ASSERT_TRUE(sim->SendPing("p1"));
    EXPECT_TRUE(sim->WaitFor(
        [&] {
            for (const auto& m : sim->Messages()) {
                if (m.kind == ClientPcSim::Message::Kind::Pong && m.payload == "p1") return true;
            }
            return false;
        },
        kWaitBound));
    // A message of exactly the limit is read; one byte more ends the connection.
    std::string atLimit = R"({"cmd":"HEARTBEAT","pad":")";
    // The prefix is 26 characters and the closing quote and brace are 2, so 65508 'x' characters
    // make exactly 65536 bytes.
    atLimit += std::string(65536 - atLimit.size() - 2, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), 65536u);
    EXPECT_EQ(sim->Exchange(atLimit), (Json{{"cmd", "HEARTBEAT_ACK"}}));
    EXPECT_TRUE(sim->IsOpen());
    std::string over = atLimit;
    // One more 'x' before the closing characters keeps the JSON valid, so the close that follows
    // is due to size alone.
    over.insert(over.size() - 2, "x");
    sim->SendText(over);
    EXPECT_TRUE(sim->WaitClosed(kWaitBound));
    EXPECT_TRUE(waitConnections(0));
}

TEST_F(WSServerTest, DeeplyNestedMessagesAreBadJson) {
    start();
    auto sim = pc("pc-1", "1");
    const Json badJson{{"cmd", "ERROR"}, {"msg", "bad json"}, {"result", -1}};
    std::string deep;
    // Ten thousand nested objects are sent. The server answers bad json instead of failing, and
    // the following heartbeat shows the connection still works.
    for (int i = 0; i < 10000; i++) deep += R"({"a":)";
    deep += "1";
    for (int i = 0; i < 10000; i++) deep += "}";
    EXPECT_EQ(sim->Exchange(R"({"cmd":"CLIENT_REGISTER","data":)" + deep + "}"), badJson);
    EXPECT_EQ(sim->Exchange(R"({"cmd":"HEARTBEAT"})"), (Json{{"cmd", "HEARTBEAT_ACK"}}));
}

TEST_F(WSServerTest, InvalidUtf8InATextFrameIsBadJsonAndTheConnectionStays) {
    start();
    auto sim = pc();
    const Json badJson{{"cmd", "ERROR"}, {"msg", "bad json"}, {"result", -1}};
    const Json ack{{"cmd", "HEARTBEAT_ACK"}};
    const std::string cases[] = {
        "{\"cmd\":\"HEARTBEAT\",\"x\":\"\xff\"}",                               // never valid
        "{\"cmd\":\"HEARTBEAT\",\"x\":\"\xc3\"}",                               // cut sequence
        "{\"cmd\":\"HEARTBEAT\",\"x\":\"\xc0\xaf\"}",                           // overlong
        "{\"cmd\":\"HEARTBEAT\",\"x\":\"\xed\xa0\x80\"}",                       // surrogate
        "{\"cmd\":\"HEARTBEAT\",\"x\":\"\xf4\x90\x80\x80\"}",                   // past U+10FFFF
        "{\"cmd\":\"HEARTBEAT\"}\x80",                                          // outside any string
        "{\"cmd\":\"HEARTBEAT\",\"x\":\"" + std::string(300, 'a') + "\xfe\"}",  // a 16-bit length
    };
    // After each bad text, a heartbeat must still be acknowledged, which shows the bad message was
    // rejected on its own and did not end the connection.
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(sim->Exchange(text), badJson);
        EXPECT_EQ(sim->Exchange(R"({"cmd":"HEARTBEAT"})"), ack);
    }

    // A fragmented text message, a ping between its fragments, the bad byte in the last one.
    ASSERT_TRUE(sim->SendFrame(0x1, "{\"cmd\":\"HEARTBEAT\",", false));
    ASSERT_TRUE(sim->SendPing("between"));
    ASSERT_TRUE(sim->SendFrame(0x0, "\"x\":\"\xff\"}", true));
    EXPECT_TRUE(
        sim->WaitFor([&] { return sim->Received("ERROR").size() == std::size(cases) + 1; }, kWaitBound));
    ASSERT_TRUE(sim->SendFrame(0x1, "{\"cmd\":", false));
    ASSERT_TRUE(sim->SendFrame(0x0, "\"HEARTBEAT\"}", true));
    // The valid message split over two fragments gives one more acknowledgement than the cases
    // did.
    EXPECT_TRUE(sim->WaitFor([&] { return sim->Received("HEARTBEAT_ACK").size() == std::size(cases) + 1; },
                             kWaitBound));

    EXPECT_FALSE(sim->Register("utf-1", "1", "PC-001", "127.0.0.5").is_null());
    EXPECT_TRUE(sim->IsOpen());
    // Each bad message is logged once as a parse failure and none as a read error, so invalid
    // UTF-8 is handled as bad input rather than a broken connection.
    EXPECT_EQ(log.CountMessage("解析命令失败"), std::size(cases) + 1);
    EXPECT_EQ(log.CountMessage("WebSocket读取错误"), 0u);
}

TEST_F(WSServerTest, FramesSentWithTheUpgradeRequestAreRead) {
    start();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A 3 second receive timeout keeps the read loop below from blocking forever if the server
    // never answers.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Request and frames in one write: the frames arrive with the request's bytes.
    std::string bytes =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bytes += ClientPcSim::EncodeFrame(0x1, "{\"cmd\":\"HEARTBEAT\",\"x\":\"\xff\"}");
    bytes += ClientPcSim::EncodeFrame(0x1, R"({"cmd":"HEARTBEAT"})");
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string got;
    char buf[4096];
    // The loop reads until the acknowledgement shows up, the peer closes, or the timeout ends a
    // read.
    while (got.find("HEARTBEAT_ACK") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
    const std::size_t bad = got.find(R"({"cmd":"ERROR","msg":"bad json","result":-1})");
    const std::size_t ackAt = got.find(R"({"cmd":"HEARTBEAT_ACK"})");
    ASSERT_NE(bad, std::string::npos) << got;
    ASSERT_NE(ackAt, std::string::npos) << got;
    // The error for the first frame must come before the acknowledgement of the second, so
    // buffered frames are handled in order.
    EXPECT_LT(bad, ackAt);
}

TEST_F(WSServerTest, ConnectionsFromOneAddressAreCapped) {
    WSServerOptions options;
    options.maxConnectionsPerAddress = 2;
    start(options);
    auto a = pc();
    auto b = pc();
    ClientPcSim refused;
    // With a cap of 2, a third connection from the same address is refused without an HTTP status,
    // so Connect returns 0.
    EXPECT_EQ(refused.Connect(server->Port()), 0);
    a->Drop();
    // The server frees the slot only after it notices the drop, so the connection is retried until
    // it upgrades.
    EXPECT_TRUE(WaitUntil([&] {
        ClientPcSim again;
        return again.Connect(server->Port()) == 101;
    }));
}

TEST_F(WSServerTest, ReadDeadlineIsRenewedOnlyByPongs) {
    WSServerOptions o;
    o.pingPeriod = 100ms;
    // Wide enough that a loaded machine's pongs still come in time.
    o.pongWait = 1s;
    start(o);
    auto answering = pc("dl-1", "1");
    auto silent = pc("dl-2", "2");
    silent->SetAnswerPings(false);
    // Heartbeats and requests do not keep the silent one open.
    EXPECT_TRUE(WaitUntil([&] {
        if (!silent->IsOpen()) return true;
        silent->Send({{"cmd", "HEARTBEAT"}});
        std::this_thread::sleep_for(50ms);
        return false;
    }));
    EXPECT_TRUE(silent->WaitClosed(kWaitBound));
    EXPECT_FALSE(silent->Received("HEARTBEAT_ACK").empty());
    // The one answering pings outlives several read deadlines without sending anything.
    auto pings = [&] {
        std::size_t n = 0;
        for (const auto& m : answering->Messages()) n += m.kind == ClientPcSim::Message::Kind::Ping;
        return n;
    };
    EXPECT_TRUE(
        WaitUntil([&] { return pings() >= 3 * static_cast<std::size_t>(o.pongWait / o.pingPeriod); }));
    EXPECT_TRUE(answering->IsOpen());
    EXPECT_GE(answering->Messages().size(), 5u);
    EXPECT_EQ(log.WaitFor({"WebSocket客户端断开", "dl-2"}, 1), 1u);
    // Only the silent registered PC is reported offline.
    EXPECT_EQ(hooks.Offline(), (std::vector<std::string>{"dl-2"}));
}

TEST_F(WSServerTest, ConnectionEndUnregisters) {
    start();
    auto never = pc();
    auto registered = pc("end-1", "1");
    auto goingAway = pc("end-2", "2");
    ASSERT_TRUE(waitConnections(3));

    // The never-registered PC closes with 1000 and a registered one with 1001, which means going
    // away.
    never->SendClose(1000);
    goingAway->SendClose(1001);
    ASSERT_TRUE(waitConnections(1));
    // A connection leaves the count before it is unregistered, so wait for that too.
    ASSERT_EQ(log.WaitFor({"WebSocket客户端断开"}, 1), 1u);
    registered->Drop();
    ASSERT_TRUE(waitConnections(0));
    ASSERT_EQ(log.WaitFor({"WebSocket客户端断开"}, 2), 2u);

    // Offline order follows the order the connections ended. The never-registered PC is not
    // reported, since it has nothing to unregister.
    EXPECT_EQ(hooks.Offline(), (std::vector<std::string>{"end-2", "end-1"}));
    EXPECT_EQ(log.CountMessage("WebSocket客户端断开"), 2u);
    auto data = log.Data("WebSocket客户端断开");
    // The disconnect line of a registered PC carries its client id and seat number.
    EXPECT_EQ(data[1], (Json{{"clientId", "end-1"}, {"seatNo", "1"}}));
    // A close frame is a read error worth a warning unless it says going away.
    EXPECT_EQ(log.CountMessage("WebSocket读取错误"), 1u);
    // The server answered the close frames.
    EXPECT_TRUE(never->WaitClosed(kWaitBound));
    // The last thing the PC received is the server's close frame.
    EXPECT_EQ(never->Messages().back().kind, ClientPcSim::Message::Kind::Close);
}

// Stop must close registered and unregistered connections alike. Only the registered one is
// reported offline, and a later connection attempt gets no upgrade.
TEST_F(WSServerTest, StopClosesEveryConnection) {
    start();
    auto a = pc("stop-1", "1");
    auto b = pc();
    ASSERT_TRUE(waitConnections(2));
    server->Stop();
    EXPECT_TRUE(a->WaitClosed(kWaitBound));
    EXPECT_TRUE(b->WaitClosed(kWaitBound));
    EXPECT_TRUE(waitConnections(0));
    EXPECT_EQ(hooks.Offline(), (std::vector<std::string>{"stop-1"}));
    ClientPcSim late;
    EXPECT_EQ(late.Connect(server->Port()), 0);
}

// With the IO threads stopped, no read loop can run its cleanup, so destroying the server must
// itself report the registered PC offline and empty the clients store.
TEST_F(WSServerTest, DestroyingTheServerUnregistersPCsWhoseReadLoopsCannotEnd) {
    start();
    auto a = pc("gone-1", "1");
    auto b = pc();
    ASSERT_TRUE(waitConnections(2));
    io.Stop();  // no read loop runs to its end from here on
    server.reset();
    EXPECT_EQ(hooks.Offline(), (std::vector<std::string>{"gone-1"}));
    EXPECT_TRUE(clients.GetAll().empty());
}

TEST_F(WSServerTest, RequestsGoThroughTheLink) {
    start();
    auto sim = pc("rq-1", "1");
    // The acknowledgement echoes the requestId and power, and the link must have received one
    // message for this PC's climate entity.
    Json ack = sim->Request({{"cmd", "AC_POWER_REQ"}, {"requestId", "p1"}, {"power", "off"}});
    EXPECT_EQ(ack, (Json{{"cmd", "AC_POWER_ACK"},
                         {"requestId", "p1"},
                         {"result", 0},
                         {"msg", "command sent"},
                         {"power", "off"}}));
    ASSERT_EQ(link->Sent().size(), 1u);
    EXPECT_EQ(link->Sent()[0]["data"]["entity_id"], "climate.r101");

    // With no link, the power request is answered "backend disconnected" and nothing more is sent.
    server->SetBackendLink(nullptr);
    EXPECT_EQ(sim->Request({{"cmd", "AC_POWER_REQ"}, {"requestId", "p2"}, {"power", "off"}})["msg"],
              "backend disconnected");
    // A light request without an entityId or action is rejected before reaching the link, and an
    // unknown cmd is answered without a cmd field. The link count stays at 1.
    EXPECT_EQ(sim->Request({{"cmd", "LIGHT_CONTROL_REQ"}, {"requestId", "p3"}})["msg"],
              "missing entityId or action");
    EXPECT_EQ(sim->Exchange(R"({"cmd":"NOPE","requestId":"p4"})"),
              (Json{{"msg", "unknown cmd"}, {"result", -1}}));
    EXPECT_EQ(link->Sent().size(), 1u);
}

// Several PCs at once; each push must reach exactly its PCs.
class PushTest : public WSServerTest {
protected:
    void SetUp() override {
        WSServerTest::SetUp();
        // Lights are loaded before the server starts, so registrations below pick up the
        // light-room bindings described on each line.
        loadLights();
        start();
        a = pc("ps-a", "1", "PC-001");  // room 101, light room L1
        b = pc("ps-b", "2");            // room 101, light room L1
        c = pc("ps-c", "3");            // room 102, light room L2
        d = pc("ps-d", "99");           // no room, no light room
        f = pc("ps-f", "", "PC-201");   // room 101 and light room L2 through its bindings
        e = pc();                       // never registered
        all = {a.get(), b.get(), c.get(), d.get(), e.get(), f.get()};
        // The server may add a connection a moment after the simulator's handshake returned.
        WaitUntil([&] { return server->ConnectionCount() >= all.size(); });
        ASSERT_EQ(server->ConnectionCount(), all.size());
        for (auto* s : all) s->ClearMessages();
    }
    // Which simulators received a message with the cmd ("x+" when x got it twice), after a marker
    // round trip on each.
    std::set<std::string> reached(const std::string& cmd) {
        std::set<std::string> out;
        const char* names[] = {"a", "b", "c", "d", "e", "f"};
        for (std::size_t i = 0; i < all.size(); i++) {
            // The marker's answer carries its id, so everything queued before it has arrived.
            Json marker = {{"cmd", "LIGHT_CONTROL_REQ"}, {"requestId", "mark-" + std::to_string(++marks)}};
            EXPECT_FALSE(all[i]->Request(marker).is_null());
            std::size_t n = all[i]->Received(cmd).size();
            for (std::size_t k = 0; k < n; k++) out.insert(names[i] + std::string(k ? "+" : ""));
            all[i]->ClearMessages();
        }
        return out;
    }

    std::unique_ptr<ClientPcSim> a, b, c, d, e, f;
    std::vector<ClientPcSim*> all;
    int marks = 0;
};

TEST_F(PushTest, RoomAndLightRoomPushes) {
    const Json status = {{"cmd", "AC_STATUS_PUSH"}, {"roomNo", "101"}, {"setTemp", 26}};
    server->BroadcastToRoom("101", status);
    EXPECT_EQ(a->WaitForCmd("AC_STATUS_PUSH"), status);
    // Room 101 reaches a and b by seat and f through its bindings, and sentCount records those 3.
    EXPECT_EQ(reached("AC_STATUS_PUSH"), (std::set<std::string>{"a", "b", "f"}));
    EXPECT_EQ(log.Data("广播到房间"), (std::vector<Json>{{{"roomNo", "101"}, {"sentCount", 3}}}));

    // An empty room matches d, the PC with no room. An unknown room reaches nobody and writes no
    // broadcast line.
    server->BroadcastToRoom("", status);
    EXPECT_EQ(reached("AC_STATUS_PUSH"), (std::set<std::string>{"d"}));
    log.Clear();
    server->BroadcastToRoom("999", status);
    EXPECT_EQ(reached("AC_STATUS_PUSH"), (std::set<std::string>{}));
    EXPECT_EQ(log.CountMessage("广播到房间"), 0u);

    const Json light = {{"cmd", "LIGHT_STATUS_PUSH"}, {"lightRoomNo", "L2"}, {"entityId", "switch.l2a"}};
    // Light room L2 reaches c by seat and f through bindings. Empty and unknown light rooms reach
    // nobody.
    server->BroadcastToLightRoom("L2", light);
    EXPECT_EQ(reached("LIGHT_STATUS_PUSH"), (std::set<std::string>{"c", "f"}));
    server->BroadcastToLightRoom("L1", light);
    EXPECT_EQ(reached("LIGHT_STATUS_PUSH"), (std::set<std::string>{"a", "b"}));
    server->BroadcastToLightRoom("", light);
    server->BroadcastToLightRoom("L3", light);
    EXPECT_EQ(reached("LIGHT_STATUS_PUSH"), (std::set<std::string>{}));
}

TEST_F(PushTest, ReregistrationRequests) {
    server->NotifyAllClientsToReregister();
    EXPECT_EQ(
        a->WaitForCmd("MAPPING_CHANGED"),
        (Json{{"cmd", "MAPPING_CHANGED"}, {"action", "config_loaded"}, {"msg", "配置已加载，请重新注册"}}));
    // Every connection is asked to reregister, including the unregistered e, so the count is 6.
    EXPECT_EQ(reached("MAPPING_CHANGED"), (std::set<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(log.Data("通知所有客户端重新注册"), (std::vector<Json>{{{"count", 6}}}));

    // Seat and computer name of one PC: one message. An empty identifier matches nobody, not
    // the PCs that registered without a name.
    server->NotifyMachinesAdded({"1", "PC-001", "", "3", "nobody"});
    EXPECT_EQ(c->WaitForCmd("MAPPING_CHANGED")["action"], "added");
    EXPECT_EQ(reached("MAPPING_CHANGED"), (std::set<std::string>{"a", "c"}));
    EXPECT_EQ(log.Data("已通知客户端重新注册"),
              (std::vector<Json>{{{"identifiers", {"1", "PC-001", "", "3", "nobody"}}, {"count", 2}}}));
    // An empty identifier list or a lone empty string sends nothing.
    server->NotifyMachinesAdded({""});
    server->NotifyMachinesRemoved({});
    EXPECT_EQ(reached("MAPPING_CHANGED"), (std::set<std::string>{}));

    // "PC-201" names f by computer name and "99" names d by seat, and both get the "removed"
    // action.
    server->NotifyMachinesRemoved({"PC-201", "99"});
    EXPECT_EQ(
        f->WaitForCmd("MAPPING_CHANGED"),
        (Json{{"cmd", "MAPPING_CHANGED"}, {"action", "removed"}, {"msg", "机器映射已变更，请重新注册"}}));
    EXPECT_EQ(reached("MAPPING_CHANGED"), (std::set<std::string>{"d", "f"}));
    EXPECT_EQ(log.Data("已通知被移除的客户端重新注册"),
              (std::vector<Json>{{{"identifiers", {"PC-201", "99"}}, {"count", 2}}}));

    // Every light-room machine and every computer with a light binding.
    server->NotifyLightSettingsChanged();
    EXPECT_EQ(reached("MAPPING_CHANGED"), (std::set<std::string>{"a", "b", "c", "f"}));
    // The identifiers list seats "8" and "5", which no connected PC registered with, so 4 of the 6
    // PCs are reached.
    EXPECT_EQ(log.Data("已通知客户端重新注册").back(),
              (Json{{"identifiers", {"1", "2", "3", "8", "5", "PC-201"}}, {"count", 4}}));
}

TEST_F(PushTest, SettingsPushes) {
    config.Update([](config::Config& cfg) { cfg.ClientDisplayText = "欢迎"; });
    server->BroadcastAcSettingsToAll();
    // AC settings reach every connection, including the unregistered e, and all 6 receive them.
    EXPECT_EQ(e->WaitForCmd("AC_SETTINGS_UPDATE"), (Json{{"cmd", "AC_SETTINGS_UPDATE"},
                                                         {"minTemp", 18},
                                                         {"maxTemp", 30},
                                                         {"roomName", "欢迎"},
                                                         {"clientDisplayText", "欢迎"},
                                                         {"heatModeDisabled", 1},
                                                         {"fanOnlyDisabled", 0},
                                                         {"autoModeDisabled", 0},
                                                         {"dryModeDisabled", 0},
                                                         {"coolModeDisabled", 0}}));
    EXPECT_EQ(reached("AC_SETTINGS_UPDATE").size(), 6u);

    server->PushLightSettingsToClients();
    Json pushed = e->WaitForCmd("LIGHT_SETTINGS_UPDATE");
    // The light settings push must carry the same values as a fresh registration's
    // acknowledgement. Its 8 keys are cmd plus the seven compared here.
    Json ack = a->Register("ps-a", "1", "PC-001", "127.0.0.5");
    for (const char* key : {"switchNames", "col1", "col2", "col3", "col4", "col5", "col6"}) {
        EXPECT_EQ(pushed[key], ack[key]) << key;
    }
    EXPECT_EQ(pushed.size(), 8u);
    EXPECT_EQ(reached("LIGHT_SETTINGS_UPDATE").size(), 6u);
    EXPECT_EQ(log.Data("灯光设置已推送给客户端"), (std::vector<Json>{{{"count", 6}}}));
}

TEST_F(PushTest, PushesFromManyThreads) {
    // Four threads make 100 broadcasts to room 101 at once. The test only checks that pushes still
    // reach a and f, so concurrent broadcasts must not break their connections.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; i++) server->BroadcastToRoom("101", {{"cmd", "AC_STATUS_PUSH"}});
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(a->WaitForCmd("AC_STATUS_PUSH", 100).is_null());
    EXPECT_EQ(f->WaitForCmd("AC_STATUS_PUSH", 100).is_null(), false);
}

}  // namespace
}  // namespace velquon::server
