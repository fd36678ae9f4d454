/*
 * Tests the backend WebSocket client, starting with its pure helpers for reconnect delays and URL
 * parsing. LinkTest drives a client against a fake backend that records handshakes, frames and
 * messages, while the fixture collects handler events and logs. Together the tests pin the
 * connection lifecycle: the handshake and its sync requests in order, the alternating heartbeat
 * and the silence deadline it feeds, and reconnect backoff that restarts after each successful
 * link. They also cover what a Disconnect, an auth failure or a kick shuts down for good.
 * MuteListener accepts TCP connections that never answer, so a dial hangs until a timeout or a
 * Disconnect ends it.
 */
#include "backend/client.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "backend/client_impl.h"
#include "link_fixture.h"

namespace velquon::backend::testing {
namespace {

using Frame = peers::FakeBackend::Frame;

// The delay is the base shifted left by the attempt number, with a minimum of 0 and a maximum of
// 5, and then capped. Attempt -1 gives 1 s, attempt 3 gives 8 s, and attempt 5 gives 32 s, which
// the 30 s cap cuts to 30 s.
TEST(ReconnectDelayTest, DoublesFromOneSecondUpToThirty) {
    struct Case {
        int64_t attempt;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {{-1, 1s}, {0, 1s},  {1, 2s},  {2, 4s},    {3, 8s},
                          {4, 16s}, {5, 30s}, {6, 30s}, {1000, 30s}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReconnectDelay(c.attempt, 1s, 30s), c.delay) << "attempt " << c.attempt;
    }
    // The shift stops at 5 even when the cap would allow more.
    EXPECT_EQ(ReconnectDelay(9, 1s, 1000s), 32s);
}

// Only the ws scheme is accepted. The port defaults to 80 and must be a number from 1 to 65535. An
// absent path becomes "/", even when a query follows, and a bracketed IPv6 host loses its
// brackets. An empty host, an unclosed bracket or more than one colon outside brackets is
// rejected.
TEST(ParseWsUrlTest, Addresses) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:7272", true, "127.0.0.1", "7272", "/"},
        {"ws://backend.example/path?x=1", true, "backend.example", "80", "/path?x=1"},
        {"ws://h?x=1", true, "h", "80", "/?x=1"},
        {"ws://[::1]:9/ws", true, "::1", "9", "/ws"},
        {"http://h:1", false, "", "", ""},
        {"ws://", false, "", "", ""},
        {"ws://:80", false, "", "", ""},
        {"ws://h:0", false, "", "", ""},
        {"ws://h:65536", false, "", "", ""},
        {"ws://h:12a", false, "", "", ""},
        {"ws://[::1", false, "", "", ""},
        {"ws://a:b:c", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto a = ParseWsUrl(c.url);
        ASSERT_EQ(a.has_value(), c.ok) << c.url;
        if (!a) continue;
        EXPECT_EQ(a->host, c.host) << c.url;
        EXPECT_EQ(a->port, c.port) << c.url;
        EXPECT_EQ(a->target, c.target) << c.url;
    }
}

// Connect with only a token dials the configured URL. The status goes true before anything is
// sent, auth follows at least 100 ms after the handshake, and the four sync requests follow on the
// same connection, which Types(1) selects.
TEST_F(LinkTest, HandshakeOrder) {
    MakeClient();
    EXPECT_EQ(client->Url(), backend.WsUrl());
    ASSERT_TRUE(client->Connect("tok-1").ok());
    EXPECT_TRUE(client->IsConnected());
    ASSERT_TRUE(WaitUntil([&] { return !events.Named("lightRooms").empty(); }));

    EXPECT_EQ(backend.Types(1), (std::vector<std::string>{"auth", "get_devices", "get_config",
                                                          "get_light_settings", "get_light_rooms"}));
    auto auth = backend.MessagesOfType("auth").at(0);
    EXPECT_EQ(auth.Json(), (Json{{"type", "auth"}, {"token", "tok-1"}}));
    ASSERT_EQ(backend.Handshakes().size(), 1u);
    EXPECT_GE(auth.at - backend.Handshakes()[0].at, 100ms);
    auto status = events.Named("status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_TRUE(status[0].value.get<bool>());
    EXPECT_LT(status[0].at, auth.at);

    // The fixture's answers reach their handlers in the order they were asked for.
    std::vector<std::string> order;
    for (const auto& e : events.All()) order.push_back(e.name);
    // Each handler event appears in the order its request was sent, after the initial status.
    EXPECT_EQ(order,
              (std::vector<std::string>{"status", "devices", "config", "lightSettings", "lightRooms"}));
    auto cafe = backend.Fixture();
    EXPECT_EQ(events.Named("devices")[0].value["data"], cafe.devices);
    EXPECT_EQ(events.Named("config")[0].value["data"], cafe.config);
    EXPECT_EQ(events.Named("lightSettings")[0].value["data"], cafe.lightSettings);
    EXPECT_EQ(events.Named("lightRooms")[0].value["data"], cafe.lightRooms);
    EXPECT_EQ(logs.Data("连接WebSocket后端").at(0), (Json{{"wsUrl", backend.WsUrl()}}));
}

// While connected, Connect replaces the stored address and token without dialing again. The pong
// round trip makes sure any stray handshake or auth would already have been recorded.
TEST_F(LinkTest, ConnectWhileConnectedOnlyStoresAddressAndToken) {
    ConnectAndSync();
    ASSERT_TRUE(client->Connect("ws://127.0.0.1:1/other", "tok-2").ok());
    EXPECT_EQ(client->Url(), "ws://127.0.0.1:1/other");
    EXPECT_TRUE(client->IsConnected());
    PushAndSettle(Json{{"type", "pong"}});
    EXPECT_EQ(backend.Handshakes().size(), 1u);
    EXPECT_EQ(backend.MessagesOfType("auth").size(), 1u);
}

TEST_F(LinkTest, SendWhileDownIsDroppedForGood) {
    MakeClient();
    EXPECT_FALSE(client->IsConnected());
    // Send while down returns false and logs once. The message is not queued: after the link comes
    // up, only "late" reaches the backend.
    EXPECT_FALSE(client->Send(Json{{"type", "early"}}));
    EXPECT_EQ(logs.CountMessage("WebSocket未连接，跳过发送"), 1u);
    ConnectAndSync();
    ASSERT_TRUE(client->Send(Json{{"type", "late"}}));
    ASSERT_TRUE(backend.WaitForType("late"));
    EXPECT_TRUE(backend.MessagesOfType("early").empty());
}

// Each heartbeat tick sends a JSON ping message followed by an empty ping control frame, so the
// beats must alternate message then frame, starting with a message.
TEST_F(LinkTest, HeartbeatSendsPingMessageThenEmptyPingFrame) {
    auto o = FastOptions();
    o.heartbeatInterval = 100ms;
    MakeClient(o);
    const auto connectedBefore = SteadyClock::now();
    ConnectAndSync();
    ASSERT_TRUE(backend.WaitFor(
        [&] {
            int n = 0;
            for (const auto& f : backend.Frames()) n += f.kind == Frame::Kind::Ping;
            return n >= 3;
        },
        kWaitBound));
    std::vector<std::string> beats;
    std::vector<SteadyClock::time_point> pingFrames;
    for (const auto& f : backend.Frames()) {
        if (f.kind == Frame::Kind::Ping) {
            EXPECT_EQ(f.payload, "");
            beats.push_back("frame");
            pingFrames.push_back(f.at);
        } else if (f.Type() == "ping") {
            EXPECT_EQ(f.Json(), (Json{{"type", "ping"}}));
            beats.push_back("message");
        }
    }
    ASSERT_GE(beats.size(), 6u);
    for (std::size_t i = 0; i + 1 < beats.size(); i += 2) {
        EXPECT_EQ(beats[i], "message") << i;
        EXPECT_EQ(beats[i + 1], "frame") << i;
    }
    // Ticks are paced by the interval, not sent back to back: the i-th tick comes no earlier than i
    // intervals after the link came up (a loaded machine may delay some, never advance one).
    for (std::size_t i = 0; i < pingFrames.size(); i++) {
        // With a 100 ms interval, frame 0 comes at 100 ms or later, frame 1 at 200 ms or later,
        // and so on. connectedBefore is taken before the connection opens, so this bound can only
        // be loose.
        EXPECT_GE(pingFrames[i] - connectedBefore, static_cast<int64_t>(i + 1) * o.heartbeatInterval) << i;
    }
    // Pongs keep the link up.
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true}));
}

TEST_F(LinkTest, SilentBackendIsDroppedAndReconnected) {
    auto o = FastOptions();
    o.heartbeatInterval = 100ms;
    // Wide enough that a loaded machine's pongs still come in time before the silence.
    o.silenceTimeout = 1s;
    MakeClient(o);
    ConnectAndSync();
    // Once the backend stops answering, the link drops and redials, and the second auth arrives on
    // connection 2.
    backend.Silence();
    ASSERT_TRUE(WaitUntil([&] { return backend.MessagesOfType("auth").size() == 2; }));
    EXPECT_EQ(backend.MessagesOfType("auth")[1].connection, 2);
    ASSERT_TRUE(WaitUntil([&] { return events.Statuses().size() == 3; }));
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true, false, true}));
    // Either a read error or the heartbeat deadline can notice the silence first, but only one of
    // them may end the link.
    EXPECT_EQ(logs.CountMessage("WebSocket读取错误") + logs.CountMessage("WebSocket 心跳超时，主动断开连接"),
              1u);
    EXPECT_EQ(logs.CountMessage("WebSocket连接断开"), 1u);
    // The first retry logs attempt 1 with the fast options' 50 ms interval.
    EXPECT_EQ(logs.Data("WebSocket重连中").at(0), (Json{{"attempt", 1}, {"interval", "50ms"}}));
}

TEST_F(LinkTest, DataWithoutPongsDoesNotKeepTheLinkUp) {
    auto o = FastOptions();
    o.heartbeatInterval = 100ms;
    o.silenceTimeout = 1s;
    MakeClient(o);
    ConnectAndSync();
    // From here on only the data below could keep the link up: a whole silence timeout of it, however
    // long the connection's answers took on a loaded machine.
    backend.SetPongs(false);
    bool dropped = WaitUntil([&] {
        backend.Push(Json{{"type", "state_update"}, {"data", {{"entity_id", "climate.room_101"}}}});
        return events.Statuses().size() >= 2;
    });
    ASSERT_TRUE(dropped);
    auto status = events.Named("status");
    EXPECT_FALSE(status[1].value.get<bool>());
    // The drop comes at least a whole silence timeout after the link came up, even though data
    // kept arriving.
    EXPECT_GE(status[1].at - status[0].at, o.silenceTimeout);
    // The state updates were still handled as they arrived; they just don't count as liveness.
    EXPECT_TRUE(WaitUntil([&] { return events.Named("state").size() > 2; }));
}

TEST_F(LinkTest, PingAndPongMessagesKeepTheLinkUp) {
    const auto before = util::UnixSeconds(std::chrono::system_clock::now());
    // For each message type, 14 pushes at 100 ms intervals span about 1.4 s, well past the 800 ms
    // timeout, and the link stays up. After the pushes stop, the deadline drops it.
    for (const char* type : {"ping", "pong"}) {
        SCOPED_TRACE(type);
        backend.SetPongs(false);
        auto o = FastOptions();
        o.heartbeatInterval = 100ms;
        // Wide enough for a loaded machine; the pushes still outlast it.
        o.silenceTimeout = 800ms;
        MakeClient(o);
        events.Clear();
        ConnectAndSync();
        for (int i = 0; i < 14; i++) {
            ASSERT_TRUE(backend.Push(Json{{"type", type}}));
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(events.Statuses(), (std::vector<bool>{true}));
        // Without them the deadline is still there.
        ASSERT_TRUE(WaitUntil([&] { return events.Statuses().size() >= 2; }));
        // Resetting the client and io between loops lets MakeClient build a fresh pair for the
        // next message type.
        client.reset();
        io.reset();
    }
    const auto after = util::UnixSeconds(std::chrono::system_clock::now());
    auto answers = backend.MessagesOfType("pong");
    // Only the 14 ping pushes are answered, each with a pong. Pong pushes get no answer, and the
    // client's own heartbeat sends pings, not pongs.
    ASSERT_EQ(answers.size(), 14u);
    // Each answer carries the time it was made: within the loops, however long they took.
    for (const auto& f : answers) {
        Json j = f.Json();
        // The timestamp is in integer Unix seconds, so it is compared against the seconds taken
        // before and after the loops.
        ASSERT_TRUE(j["timestamp"].is_number_integer()) << f.payload;
        EXPECT_GE(j["timestamp"].get<int64_t>(), before) << f.payload;
        EXPECT_LE(j["timestamp"].get<int64_t>(), after) << f.payload;
    }
}

// Against a backend that refuses every handshake, the delays double from 20 ms and stop at 300 ms.
// A second Connect while the loop waits dials once but does not reset the attempt count. That
// makes eight handshakes in all: the first dial, six attempts and the second Connect.
TEST_F(LinkTest, ReconnectDelaysAgainstRefusingBackend) {
    backend.SetRefuseHandshakes(true);
    auto o = FastOptions();
    o.reconnectBaseDelay = 20ms;
    o.reconnectMaxDelay = 300ms;
    MakeClient(o);
    util::Status st = client->Connect(backend.WsUrl(), "tok-1");
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(st.message().empty());
    EXPECT_EQ(logs.Data("WebSocket连接失败").at(0), (Json{{"error", st.message()}}));
    // A second failing Connect while the loop sleeps dials once and starts no second loop.
    ASSERT_TRUE(WaitUntil([&] { return logs.CountMessage("WebSocket重连中") == 4; }));
    EXPECT_FALSE(client->Connect(backend.WsUrl(), "tok-1").ok());
    ASSERT_TRUE(WaitUntil([&] { return logs.CountMessage("WebSocket重连中") == 7; }));
    // The count of seven log lines plus the first dial plus the second Connect gives 8 handshakes.
    EXPECT_EQ(backend.Handshakes().size(), 8u);

    const char* expected[] = {"20ms", "40ms", "80ms", "160ms", "300ms", "300ms", "300ms"};
    auto lines = logs.Data("WebSocket重连中");
    for (std::size_t i = 0; i < 7; i++) {
        EXPECT_EQ(lines[i], (Json{{"attempt", i + 1}, {"interval", expected[i]}})) << i;
    }
    // Handshakes: the first dial, attempts 1-3, the second Connect, attempts 4-6.
    auto shakes = backend.Handshakes();
    const std::pair<int, std::chrono::milliseconds> gaps[] = {{1, 20ms},  {2, 40ms},  {3, 80ms},
                                                              {5, 160ms}, {6, 300ms}, {7, 300ms}};
    for (auto [i, gap] : gaps) {
        // Handshake 4 is the second Connect, so attempt 4 (handshake 5) is measured from attempt 3
        // (handshake 3).
        int prev = i == 5 ? 3 : i - 1;
        EXPECT_GE(shakes[i].at - shakes[prev].at, gap) << i;
    }
    for (const auto& h : shakes) EXPECT_TRUE(h.refused);
    // No status is ever reported, because the link never came up.
    EXPECT_TRUE(events.Statuses().empty());

    // Once the backend lets it in, the loop ends; the next loss starts the series anew.
    backend.SetRefuseHandshakes(false);
    ASSERT_TRUE(WaitUntil([&] { return client->IsConnected(); }));
    ASSERT_TRUE(backend.WaitForType("auth"));
    std::size_t before = logs.CountMessage("WebSocket重连中");
    backend.DropConnections();
    ASSERT_TRUE(WaitUntil([&] { return backend.MessagesOfType("auth").size() == 2; }));
    // After a successful link, the next loss starts again at attempt 1 and 20 ms.
    EXPECT_EQ(logs.Data("WebSocket重连中").at(before), (Json{{"attempt", 1}, {"interval", "20ms"}}));
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true, false, true}));
}

// A Disconnect during a backoff wait ends the loop. No dial follows, even after the backend starts
// accepting, and the only status is the false that Disconnect reports.
TEST_F(LinkTest, DisconnectEndsAReconnectWait) {
    backend.SetRefuseHandshakes(true);
    auto o = FastOptions();
    o.reconnectBaseDelay = 150ms;
    MakeClient(o);
    EXPECT_FALSE(client->Connect("tok-1").ok());
    ASSERT_TRUE(WaitUntil([&] { return logs.CountMessage("WebSocket重连中") == 1; }));
    client->Disconnect();
    backend.SetRefuseHandshakes(false);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(backend.Handshakes().size(), 1u);
    EXPECT_EQ(logs.CountMessage("WebSocket重连中"), 1u);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{false}));
}

// Accepts TCP connections and never answers, so a dial hangs in its handshake.
class MuteListener {
public:
    // Binding to port 0 lets the OS pick a free port. The first accept is armed before the thread
    // starts running the context.
    MuteListener() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~MuteListener() {
        // Posting stop to the context runs it on the io thread, and join waits for that thread to
        // exit. The held sockets close when the members are destroyed afterwards.
        boost::asio::post(ioc_, [this] { ioc_.stop(); });
        thread_.join();
    }
    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    void accept() {
        // Any error, including cancellation when the context stops, ends the accept chain.
        // Otherwise the socket is kept open and silent in held_, and accepting is re-armed.
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            accepted_++;
            held_.push_back(std::move(s));
            accept();
        });
    }
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // This member is initialized after acceptor_ because it is declared after it, so the port is
    // already bound when it is read.
    uint16_t port_ = acceptor_.local_endpoint().port();
    // The counter is atomic because the io thread increments it while the test thread reads it.
    std::atomic<int> accepted_{0};
    std::vector<boost::asio::ip::tcp::socket> held_;
    std::thread thread_;
};

TEST_F(LinkTest, DisconnectEndsADialAndTheLinkAnswersMeanwhile) {
    MuteListener mute;
    auto o = FastOptions();
    // The 10 s handshake limit means only the Disconnect below can end this dial within the wait
    // bound.
    o.handshakeTimeout = 10s;
    MakeClient(o);
    auto dial = std::async(std::launch::async, [&] {
        return client->Connect("ws://127.0.0.1:" + std::to_string(mute.Port()), "tok-1");
    });
    ASSERT_TRUE(WaitUntil([&] { return mute.Accepted() == 1; }));
    // A dial holds no lock: these answer while it is still pending.
    EXPECT_FALSE(client->IsConnected());
    // These calls return at once while the dial is pending, which the still-unfinished future
    // confirms.
    EXPECT_FALSE(client->Send(Json{{"type", "x"}}));
    EXPECT_EQ(dial.wait_for(0s), std::future_status::timeout);

    client->Disconnect();
    ASSERT_EQ(dial.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_FALSE(dial.get().ok());
    std::this_thread::sleep_for(200ms);
    // The dial fails, no redial reaches the listener and no reconnect is logged, so Disconnect
    // suppresses the retry loop.
    EXPECT_EQ(mute.Accepted(), 1);
    EXPECT_EQ(logs.CountMessage("WebSocket重连中"), 0u);
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{false}));
}

// A 200 ms handshake limit ends the hanging dial with an error and starts the reconnect loop. The
// 1 s base delay keeps it at one logged attempt while the test checks.
TEST_F(LinkTest, HandshakeLimitEndsAHangingDial) {
    MuteListener mute;
    auto o = FastOptions();
    o.handshakeTimeout = 200ms;
    o.reconnectBaseDelay = 1s;
    MakeClient(o);
    auto dial = std::async(std::launch::async, [&] {
        return client->Connect("ws://127.0.0.1:" + std::to_string(mute.Port()), "tok-1");
    });
    ASSERT_EQ(dial.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_FALSE(dial.get().ok());
    EXPECT_TRUE(WaitUntil([&] { return logs.CountMessage("WebSocket重连中") == 1; }));
    EXPECT_TRUE(events.Statuses().empty());
}

// Disconnect runs its clean-up even with no connection: the handler's disconnect, then clearing
// the user data, then a false status.
TEST_F(LinkTest, DisconnectWithoutConnectionClearsAndReports) {
    MakeClient();
    client->Disconnect();
    // The handler's clean-up, the user data's, then the status.
    std::vector<std::string> order;
    for (const auto& e : events.All()) order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"disconnect", "clearUserData", "status"}));
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{false}));
    EXPECT_EQ(logs.CountMessage("WebSocket连接已断开，状态已清理"), 1u);
}

TEST_F(LinkTest, DisconnectWhenConnectedClosesWithoutReconnect) {
    ConnectAndSync();
    client->Disconnect();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->Send(Json{{"type", "x"}}));
    // The backend sees the connection close, and no second handshake follows within 200 ms.
    ASSERT_TRUE(WaitUntil([&] { return backend.OpenConnections() == 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend.Handshakes().size(), 1u);
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true, false}));
    // The connection's own tasks found nothing left to tear down.
    EXPECT_EQ(logs.CountMessage("WebSocket连接断开"), 0u);
    EXPECT_FALSE(backend.Frames().empty());
    // The test pins that the last frame the backend recorded is not a close frame.
    EXPECT_NE(backend.Frames().back().kind, Frame::Kind::Close);

    // A later Connect works again.
    ASSERT_TRUE(client->Connect("tok-2").ok());
    ASSERT_TRUE(backend.WaitForType("auth", 2));
    EXPECT_EQ(backend.MessagesOfType("auth")[1].Json()["token"], "tok-2");
}

// Disconnect blocks while a handler is inside a message. It returns only after that handler
// finishes, and later answers such as config are never dispatched.
TEST_F(LinkTest, DisconnectWaitsForTheMessageBeingHandled) {
    MakeClient();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    handler.onDevices = [&](const Json&) {
        if (!first) return;
        first = false;
        entered.set_value();
        released.wait();
        events.Add("late");
    };
    ASSERT_TRUE(client->Connect("tok-1").ok());
    ASSERT_EQ(entered.get_future().wait_for(kWaitBound), std::future_status::ready);
    // The config answer is already on its way.
    ASSERT_TRUE(backend.WaitForType("get_light_rooms"));

    auto done = std::async(std::launch::async, [&] { client->Disconnect(); });
    // The 100 ms timeout shows Disconnect is still waiting while onDevices is blocked.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(done.wait_for(kWaitBound), std::future_status::ready);
    // The clean-up followed what the message did.
    std::vector<std::string> order;
    for (const auto& e : events.All()) {
        if (e.name == "late" || e.name == "disconnect") order.push_back(e.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"late", "disconnect"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events.Named("config").empty());
}

// A rejected auth reports up and then down, logs the backend's message and closes without
// reconnecting. No sync requests are sent. A later Connect, once auth is accepted, works again.
TEST_F(LinkTest, AuthFailedClosesByRequest) {
    backend.SetAuthAccepted(false, "token已过期");
    MakeClient();
    ASSERT_TRUE(client->Connect("tok-1").ok());
    ASSERT_TRUE(WaitUntil([&] { return events.Statuses().size() == 2; }));
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(logs.Data("WebSocket认证失败").at(0), (Json{{"msg", "token已过期"}}));
    ASSERT_TRUE(WaitUntil([&] { return backend.OpenConnections() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return logs.CountMessage("WebSocket主动断开，不进行重连") == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.Handshakes().size(), 1u);
    EXPECT_EQ(backend.Types(), (std::vector<std::string>{"auth"}));
    EXPECT_EQ(events.Statuses().size(), 2u);

    backend.SetAuthAccepted(true);
    ASSERT_TRUE(client->Connect("tok-1").ok());
    ASSERT_TRUE(backend.WaitForType("get_light_rooms"));
    EXPECT_EQ(backend.Handshakes().size(), 2u);
}

// A kick reports the status as false and then delivers the kick message to its handler. The link
// stays closed, and Send keeps failing.
TEST_F(LinkTest, KickedReportsDownThenKickedAndStaysClosed) {
    ConnectAndSync();
    events.Clear();
    ASSERT_TRUE(backend.Push(Json{{"type", "kicked"}, {"msg", "账号在其他设备登录"}}));
    ASSERT_TRUE(WaitUntil([&] { return !events.Named("kicked").empty(); }));
    auto all = events.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "status");
    EXPECT_EQ(all[0].value, false);
    EXPECT_EQ(all[1].value, "账号在其他设备登录");
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->Send(Json{{"type", "x"}}));
    ASSERT_TRUE(WaitUntil([&] { return backend.OpenConnections() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return logs.CountMessage("WebSocket主动断开，不进行重连") == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.Handshakes().size(), 1u);
    EXPECT_EQ(events.All().size(), 2u);
}

// The reader runs ahead of the dispatcher: a burst arrives whole and in order, and what follows a
// kick in the same burst is not handled.
TEST_F(LinkTest, ABurstIsHandledInOrderAndNothingAfterAKick) {
    ConnectAndSync();
    events.Clear();
    const int n = 300;
    for (int i = 0; i < n; i++) {
        // Each push carries its index i, so the order of handling can be checked afterwards.
        ASSERT_TRUE(
            backend.Push(Json{{"type", "state_update"},
                              {"data", {{"entity_id", "climate.burst"}, {"state", "cool"}, {"i", i}}}}));
    }
    ASSERT_TRUE(backend.Push(Json{{"type", "kicked"}, {"msg", "账号在其他设备登录"}}));
    // Whichever of these still reach the link before it closes must not be handled.
    for (int i = n; i < n + 20; i++) {
        // The result is not asserted, because the link may already be closed when these are
        // pushed.
        backend.Push(Json{{"type", "state_update"},
                          {"data", {{"entity_id", "climate.burst"}, {"state", "cool"}, {"i", i}}}});
    }
    ASSERT_TRUE(WaitUntil([&] { return !events.Named("kicked").empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return backend.OpenConnections() == 0; }));
    std::this_thread::sleep_for(200ms);
    auto states = events.Named("state");
    // Exactly the 300 updates before the kick were handled, in their pushed order.
    ASSERT_EQ(states.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) EXPECT_EQ(states[static_cast<std::size_t>(i)].value["data"]["i"], i);
}

TEST_F(LinkTest, QueueHoldsAHundredMessages) {
    MakeClient(FastOptions(), 1);
    ConnectAndSync();
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocking the client's io context stops sends from draining, so the queue fills.
    boost::asio::post(io->Context(), [released] { released.wait(); });
    for (int i = 0; i < 100; i++) ASSERT_TRUE(client->Send(Json{{"type", "bulk"}, {"i", i}})) << i;
    // The hundred-and-first message is refused, and the queue-full log appears once.
    EXPECT_FALSE(client->Send(Json{{"type", "bulk"}, {"i", 100}}));
    EXPECT_EQ(logs.CountMessage("WebSocket发送队列已满"), 1u);
    release.set_value();
    ASSERT_TRUE(backend.WaitForType("bulk", 100));
    auto bulk = backend.MessagesOfType("bulk");
    ASSERT_EQ(bulk.size(), 100u);
    // Released messages arrive in the order they were queued.
    for (int i = 0; i < 100; i++) EXPECT_EQ(bulk[i].Json()["i"], i);
    // The queue drains and takes messages again.
    EXPECT_TRUE(client->Send(Json{{"type", "after"}}));
    EXPECT_TRUE(backend.WaitForType("after"));
}

TEST_F(LinkTest, OversizedMessageIsAReadError) {
    auto o = FastOptions();
    o.maxMessageBytes = 64 * 1024;
    MakeClient(o);
    ConnectAndSync();
    // A 60 KiB padded pong fits under the 64 KiB limit and leaves the link up.
    PushAndSettle(Json{{"type", "pong"}, {"pad", std::string(60 * 1024, 'x')}});
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true}));
    // A 70 KiB padded pong exceeds the limit and ends the read with an error, which causes a
    // reconnect and a second auth.
    ASSERT_TRUE(backend.Push(Json{{"type", "pong"}, {"pad", std::string(70 * 1024, 'x')}}));
    ASSERT_TRUE(backend.WaitForType("auth", 2));
    ASSERT_TRUE(WaitUntil([&] { return events.Statuses().size() == 3; }));
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(logs.CountMessage("WebSocket读取错误"), 1u);
}

TEST_F(LinkTest, CloseWithoutCloseFrameReconnects) {
    ConnectAndSync();
    // A connection dropped without a close frame is treated as a loss, and the full handshake and
    // sync run again on the next connection.
    backend.DropConnections();
    ASSERT_TRUE(backend.WaitForType("get_light_rooms", 2));
    EXPECT_EQ(backend.Handshakes().size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return events.Statuses().size() == 3; }));
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true, false, true}));
}

TEST_F(LinkTest, HandlerExceptionEndsTheConnection) {
    MakeClient();
    // An exception from a handler is caught in the read loop and logged with its text. The
    // connection then ends and reconnects.
    handler.onAcSaved = [](const std::string&) { throw std::runtime_error("boom"); };
    ConnectAndSync();
    ASSERT_TRUE(backend.Push(Json{{"type", "ac_settings_updated"}}));
    ASSERT_TRUE(WaitUntil([&] { return events.Statuses().size() == 3; }));
    EXPECT_EQ(events.Statuses(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(logs.Data("readPump panic恢复").at(0), (Json{{"panic", "boom"}}));
}

}  // namespace
}  // namespace velquon::backend::testing
