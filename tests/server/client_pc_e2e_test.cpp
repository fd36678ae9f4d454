/*
 * Runs the client-PC services against a real backend::Client connected to the in-process backend
 * from peers, then drives them with a simulated PC over UDP discovery and WebSocket. SetUp wires
 * the backend's pushes into the device registry, the configuration and the light model, connects,
 * and waits until the light rooms have been applied. Only then are the WebSocket and UDP servers
 * started and the backend's recorded frames cleared, so each test counts just the messages it
 * causes. TearDown stops the servers first, then the link and the objects handling its pushes,
 * then the I/O threads and the backend.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/backend_pushes.h"
#include "app/client_pc_link.h"
#include "app/outside_changes.h"
#include "backend/client.h"
#include "backend/commands.h"
#include "client/manager.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "oplog/oplog.h"
#include "peers/client_pc_sim.h"
#include "peers/fake_backend.h"
#include "server/udp_server.h"
#include "server/ws_server.h"
#include "support/db_fixture.h"
#include "support/wait.h"
#include "util/io_runner.h"

namespace velquon::server {
namespace {

using namespace std::chrono_literals;
using peers::ClientPcSim;
using util::Json;
using velquon::testing::WaitUntil;

// The fixture cafe from the fake backend, applied through the real backend link, with both
// client-PC services in front of it.
class ClientPcEndToEnd : public velquon::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        config.Init();
        backend.Start();
        io.Start();
        link = std::make_shared<backend::Client>(io.Context(), "127.0.0.1", backend.WsPort());
        // Commands, OutsideChanges and BackendPushes each take the objects built before them, so
        // they are created in this order and released in reverse in TearDown.
        commands = std::make_unique<backend::Commands>(*link, devices, light);
        outsideChanges = std::make_unique<app::OutsideChanges>(config, light, devices, commands.get());
        pushes = std::make_unique<app::BackendPushes>(config, light, devices, *outsideChanges,
                                                      [] { return nullptr; });
        // Installed before Connect, so no push that arrives right after login is missed.
        link->SetPushHandler(pushes.get());
        // The cafe reaches the configuration through the pushes' handlers, in arrival order.
        pushes->SetCallbacks(
            nullptr,
            [this](const Json& list, const Json&) {
                for (const auto& d : list) devices.UpdateFromDataWithFilter(d, true);
            },
            [this](const Json& cfg) { applyConfig(cfg); }, nullptr);
        pushes->SetLightSettingsCallback([this](const Json& s) { light.UpdateLightSettings(s); });
        pushes->SetLightRoomsCallback([this](const Json& rooms) {
            light.UpdateLightRooms(rooms);
            // The light rooms mark the end of the initial sync: SetUp waits on this flag before
            // starting the servers.
            synced = true;
        });
        ASSERT_TRUE(link->Connect(backend.Fixture().account.token).ok());
        // SetUp fails if the wait gives up before the light rooms have been applied.
        ASSERT_TRUE(WaitUntil([&] { return synced.load(); }));

        ws = std::make_unique<WSServer>(io.Context(), devices, clients, config, light, 0);
        // Requests reach the real link through the same app::ClientPcLink adapter that the unit
        // tests put over a recording link.
        ws->SetBackendLink(std::make_shared<app::ClientPcLink>(link, devices, light));
        ASSERT_TRUE(ws->Start().ok());
        UDPServerOptions o;
        // The discovery answer carries the port the WebSocket server reports after Start.
        o.wsPort = ws->Port();
        // A fixed local address makes the discovery answer's serverIp predictable for the test.
        o.localIP = [] { return std::string("127.0.0.1"); };
        udp = std::make_unique<UDPServer>(io.Context(), config, 0, o);
        ASSERT_TRUE(udp->Start().ok());
        // Frames from login and sync are dropped, so sent(type, 1) is the first frame of that type
        // the test itself causes.
        backend.ClearFrames();
    }
    void TearDown() override {
        // Servers go first so no PC request can reach the link while it shuts down; the link is
        // shut down before pushes is released, since it holds pushes.get() as its push handler.
        udp.reset();
        ws.reset();
        link->Shutdown();
        pushes.reset();
        outsideChanges.reset();
        commands.reset();
        link.reset();
        // The I/O threads stop only after every object using their context is gone.
        io.Stop();
        backend.Stop();
        oplog::Shutdown();
        DbTest::TearDown();
    }
    // Turns the backend's config push into AC settings and rooms: every room takes the client
    // limits as its own range, 25 as default temperature and client control allowed.
    void applyConfig(const Json& cfg) {
        const Json& ac = cfg["acSettings"];
        config::AcSettings s;
        s.ClientMinTemp = ac["clientMinTemp"].get<int64_t>();
        s.ClientMaxTemp = ac["clientMaxTemp"].get<int64_t>();
        s.HeatModeDisabled = ac["heatModeDisabled"].get<int>();
        s.ClientDisplayText = ac["clientDisplayText"].get<std::string>();
        config.UpdateAcSettings(s);
        // The display text is also stored in the main configuration, from where the registration
        // answer takes clientDisplayText.
        config.Update([&](config::Config& c) { c.ClientDisplayText = s.ClientDisplayText; });
        std::vector<config::Room> rooms;
        for (const auto& r : cfg["rooms"]) {
            config::Room room;
            room.RoomNo = r["roomNo"].get<std::string>();
            room.RoomName = r["roomName"].get<std::string>();
            room.MinTemp = s.ClientMinTemp;
            room.MaxTemp = s.ClientMaxTemp;
            room.DefaultTemp = 25;
            room.AllowClientControl = true;
            for (const auto& d : r["devices"]) room.Devices.push_back({d["entity_id"], d["device_name"]});
            for (const auto& m : r["machines"]) room.Machines.push_back(m.get<std::string>());
            rooms.push_back(std::move(room));
        }
        config.UpdateRooms(std::move(rooms));
    }

    // The data of the n-th backend message of the type.
    Json sent(const std::string& type, std::size_t n) {
        // n counts from 1; if fewer than n frames of the type arrive, the expectation fails and a
        // null Json is returned, so the caller's comparison fails too instead of reading past the
        // end.
        EXPECT_TRUE(backend.WaitForType(type, n)) << type << " " << n;
        auto frames = backend.MessagesOfType(type);
        return frames.size() >= n ? frames[n - 1].Json()["data"] : Json();
    }

    peers::FakeBackend backend;
    device::Manager devices;
    client::Manager clients;
    util::IoRunner io{2};
    config::Store config;
    config::LightModel light;
    std::shared_ptr<backend::Client> link;
    std::unique_ptr<backend::Commands> commands;
    std::unique_ptr<app::OutsideChanges> outsideChanges;
    std::unique_ptr<app::BackendPushes> pushes;
    std::unique_ptr<WSServer> ws;
    std::unique_ptr<UDPServer> udp;
    // Written by the light-rooms callback and read by the test's wait, which may run on different
    // threads.
    std::atomic<bool> synced{false};
};

TEST_F(ClientPcEndToEnd, DiscoverRegisterAndControlARoom) {
    // Discovery over UDP answers with the address and WebSocket port set up in SetUp.
    auto found = ClientPcSim::Discover(udp->Port());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->serverIp, "127.0.0.1");
    ASSERT_EQ(found->wsPort, ws->Port());

    ClientPcSim pc;
    // 101 is the WebSocket upgrade status, Switching Protocols.
    ASSERT_EQ(pc.Connect(static_cast<uint16_t>(found->wsPort)), 101);
    Json ack = pc.Register("e2e-1", "1", "PC-001", "127.0.0.101");
    EXPECT_EQ(ack["result"], 0);
    EXPECT_EQ(ack["roomNo"], "101");
    EXPECT_EQ(ack["roomName"], "欢迎光临星际网咖");
    // The limits and the heat flag come from the AC settings in the backend's config push.
    EXPECT_EQ(ack["minTemp"], 18);
    EXPECT_EQ(ack["maxTemp"], 28);
    EXPECT_EQ(ack["heatModeDisabled"], 1);
    EXPECT_EQ(ack["allowControl"], true);
    EXPECT_EQ(ack["lightEnabled"], true);
    EXPECT_EQ(ack["lightDevices"],
              (Json{{{"device_name", "包间101 1-2号"}, {"entity_id", "switch.l1_main"}, {"state", "on"}}}));
    // The registry now holds this PC under room 101, found through machine number 1.
    ASSERT_EQ(clients.GetByRoom("101").size(), 1u);

    // The unit reports 24: one step up asks for 25.
    Json r = pc.Request({{"cmd", "AC_ADJUST_REQ"}, {"requestId", "a1"}, {"direction", "up"}, {"step", 1}});
    EXPECT_EQ(r, (Json{{"cmd", "AC_ADJUST_ACK"},
                       {"requestId", "a1"},
                       {"result", 0},
                       {"msg", "command sent"},
                       {"newSetTemp", 25}}));
    // The control frame names room 101's unit as the backend's configuration lists it.
    EXPECT_EQ(sent("control", 1), (Json{{"entity_id", "climate.room_101"},
                                        {"action", "set_temperature"},
                                        {"params", {{"temperature", 25}}}}));

    EXPECT_EQ(pc.Request({{"cmd", "AC_POWER_REQ"}, {"requestId", "a2"}, {"power", "off"}})["result"], 0);
    EXPECT_EQ(sent("control", 2),
              (Json{{"entity_id", "climate.room_101"}, {"action", "turn_off"}, {"params", Json::object()}}));

    // The heat refusal and the switch refusal below send nothing and write no log entry, as the
    // three entries checked later show.
    EXPECT_EQ(pc.Request({{"cmd", "AC_MODE_REQ"}, {"requestId", "a3"}, {"mode", "heat"}})["msg"],
              "不支持制热模式");

    EXPECT_EQ(pc.Request({{"cmd", "LIGHT_CONTROL_REQ"},
                          {"requestId", "a4"},
                          {"entityId", "switch.l1_main"},
                          {"action", "turn_off"}})["result"],
              0);
    EXPECT_EQ(sent("light_control", 1), (Json{{"entity_id", "switch.l1_main"}, {"action", "turn_off"}}));
    // A switch of another light room is not this PC's to operate.
    EXPECT_EQ(pc.Request({{"cmd", "LIGHT_CONTROL_REQ"},
                          {"requestId", "a5"},
                          {"entityId", "switch.l2_left"},
                          {"action", "turn_on"}})["msg"],
              "switch not permitted");

    // Newest first: the light switch, the power-off, then the temperature; the operator text
    // carries machine number 1.
    auto entries = oplog::GetAll(10);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].Action, "设温度25℃");
    EXPECT_EQ(entries[2].Operator, "遥控1号");
    EXPECT_EQ(entries[1].Action, "关机");
    EXPECT_EQ(entries[0].DeviceType, "灯光");
    EXPECT_EQ(entries[0].RoomNo, "L1");

    // The link going down refuses the next request.
    backend.Stop();
    // Waits until the link reports the loss, so the next request meets a disconnected link.
    ASSERT_TRUE(WaitUntil([&] { return !link->IsConnected(); }));
    EXPECT_EQ(pc.Request({{"cmd", "AC_POWER_REQ"}, {"requestId", "a6"}, {"power", "on"}})["msg"],
              "backend disconnected");

    // Closing the PC's connection removes it from the registry and closes the server side; the
    // registry empties before the connection count is checked.
    pc.Drop();
    EXPECT_TRUE(WaitUntil([&] { return clients.GetByRoom("101").empty(); }));
    EXPECT_EQ(ws->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace velquon::server
