// Micro-benchmarks of the client-PC hot path: a registration decoded and answered (with and
// without light rooms), one AC_STATUS_PUSH built, one log line with a JSON field, a room push to
// 100 registered connections on loopback (process CPU time, the reading side included), and the
// backend link's dispatch of one state_update, alone and with its push to the room's 100 PCs.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/backend_pushes.h"
#include "app/outside_changes.h"
#include "app/status_pushes.h"
#include "backend/client_impl.h"
#include "backend/commands.h"
#include "client/manager.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "server/client_handlers.h"
#include "server/client_protocol.h"
#include "server/ws_server.h"
#include "storage/database.h"
#include "storage/shared_tables.h"
#include "util/json.h"

namespace {

using velquon::util::Json;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr int kRooms = 50;
constexpr int kMachines = 100;

std::string roomNo(int r) { return std::to_string(1001 + r); }

// The cafe's configuration, set up once.
velquon::config::Store& cafe() {
    static velquon::config::Store store;
    return store;
}

// 50 rooms x 100 machines, one unit each; log lines go nowhere.
void setUpCafe() {
    static bool done = false;
    if (done) return;
    done = true;
    velquon::logger::SetSinkForTest([](std::string_view) {});
    cafe().Init();
    std::vector<velquon::config::Room> rooms;
    int machine = 1;
    for (int r = 0; r < kRooms; r++) {
        velquon::config::Room room;
        room.RoomNo = roomNo(r);
        room.RoomName = "区域" + room.RoomNo;
        room.AllowClientControl = true;
        room.Devices.push_back({"climate.load_" + room.RoomNo, room.RoomNo + "空调"});
        for (int m = 0; m < kMachines; m++) room.Machines.push_back(std::to_string(machine++));
        rooms.push_back(std::move(room));
    }
    cafe().UpdateRooms(std::move(rooms));
    cafe().UpdateAcSettings(velquon::config::AcSettings{});
    static std::string dir = [] {
        char tmpl[] = "/tmp/velquon-bench-XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    velquon::storage::Init(dir);
}

std::string registration(int i) {
    return velquon::util::Dump(
        Json{{"cmd", "CLIENT_REGISTER"},
             {"clientId", "pc-" + std::to_string(i)},
             {"machineNo", std::to_string(i + 1)},
             {"computerName", "PC-" + std::to_string(i + 1)},
             {"ip", "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}});
}

// The light data of a cafe: settings as the backend sends them after login (always there), and
// with `lightRooms` one light room of two switches per room holding the room's machines, and a
// light binding for every computer name.
void setUpLights(velquon::config::LightModel& light, bool lightRooms) {
    light.UpdateLightSettings(Json{{"enabled", lightRooms}, {"auto_on_when_boot", false}});
    Json bindings = Json::object();
    if (lightRooms) {
        Json list = Json::array();
        int machine = 1;
        for (int r = 0; r < kRooms; r++) {
            std::vector<std::string> machines;
            for (int m = 0; m < kMachines; m++) machines.push_back(std::to_string(machine++));
            const std::string no = "L" + roomNo(r);
            list.push_back({{"id", r + 1},
                            {"roomNo", no},
                            {"roomName", "灯光" + roomNo(r)},
                            {"machines", machines},
                            {"devices",
                             {{{"entity_id", "switch." + no + "_a"}, {"device_name", "照明"}, {"state", "on"}},
                              {{"entity_id", "switch." + no + "_b"}, {"device_name", "门牌"}, {"state", "off"}}}}});
        }
        light.UpdateLightRooms(list);
    }
    std::map<std::string, std::string> byName;
    if (lightRooms) {
        for (int i = 0; i < kRooms * kMachines; i++) byName["PC-" + std::to_string(i + 1)] = "L" + roomNo(i / kMachines);
    }
    velquon::storage::SaveAllComputerBindings("light", byName);
}

// The whole answer of a registration as the server sends it, the log lines (to a sink that
// drops them) and the known-computer save, whose batch runs every 256 registrations as the
// background writer would; arg 1 adds light rooms and light bindings to the cafe.
void BM_RegistrationDecodeAndAnswer(benchmark::State& state) {
    setUpCafe();
    velquon::config::LightModel light;
    setUpLights(light, state.range(0) != 0);
    std::vector<std::function<void()>> jobs;
    velquon::storage::SetBackgroundWriter([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    std::vector<std::string> texts;
    for (int i = 0; i < kRooms * kMachines; i++) texts.push_back(registration(i));
    velquon::device::Manager devices;
    velquon::client::Manager clients;
    velquon::server::ClientConnectionState conn;
    velquon::server::ClientTexts repeated;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velquon::server::handleMessageText(
            conn, texts[i++ % texts.size()], nullptr, devices, clients, cafe(), light, repeated));
        if (i % 256 == 0) {
            for (auto& j : jobs) j();
            jobs.clear();
        }
    }
    velquon::storage::SetBackgroundWriter(nullptr);
    for (auto& j : jobs) j();
}
BENCHMARK(BM_RegistrationDecodeAndAnswer)->Arg(0)->Arg(1);

void BM_BuildAcStatusPush(benchmark::State& state) {
    setUpCafe();
    const Json device{
        {"entity_id", "climate.load_1001"},
        {"state", "cool"},
        {"attributes",
         {{"temperature", 24}, {"current_temperature", 26.5}, {"hvac_mode", "cool"}, {"fan_mode", "自动"}}}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            velquon::util::Dump(velquon::app::buildAcStatusPush(cafe(), "1001", device)));
    }
}
BENCHMARK(BM_BuildAcStatusPush);

void BM_LogLineWithJsonField(benchmark::State& state) {
    setUpCafe();
    const Json device{
        {"entity_id", "climate.load_1001"},
        {"state", "cool"},
        {"attributes", {{"temperature", 24}, {"current_temperature", 26}, {"hvac_mode", "cool"}}}};
    for (auto _ : state) {
        velquon::logger::Info("broadcastStatusToRoom 被调用",
                              Json{{"roomNo", "1001"}, {"deviceData", device}});
    }
}
BENCHMARK(BM_LogLineWithJsonField);

// 100 PCs registered in one room over loopback; each iteration pushes one AC_STATUS_PUSH to the
// room and waits until every PC has read it.
class RoomFixture {
public:
    RoomFixture() : guard_(asio::make_work_guard(io_)) {
        setUpCafe();
        // Every PC of the room connects from 127.0.0.1: lift the per-address cap for the measurement.
        velquon::server::WSServerOptions options;
        options.maxConnectionsPerAddress = options.maxConnections;
        server_ = std::make_unique<velquon::server::WSServer>(io_, devices_, registered_, cafe(), light_, 0,
                                                              options);
        for (int t = 0; t < 2; t++) threads_.emplace_back([this] { io_.run(); });
        if (!server_->Start()) std::abort();
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < kMachines; i++) {
            auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(clientIo_);
            ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
            ws->handshake("127.0.0.1", "/ws");
            ws->write(asio::buffer(registration(i)));
            beast::flat_buffer ack;
            ws->read(ack);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = ws->next_layer().native_handle();
            ws->next_layer().non_blocking(true);
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, ev.data.fd, &ev);
            clients_.push_back(std::move(ws));
        }
    }
    ~RoomFixture() {
        server_->Stop();
        clients_.clear();
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        server_.reset();
        ::close(epoll_);
    }

    // Reads until `bytes` more bytes have arrived across the connections.
    void drain(std::size_t bytes) {
        char buf[65536];
        epoll_event evs[128];
        while (bytes > 0) {
            int n = ::epoll_wait(epoll_, evs, 128, 1000);
            if (n <= 0) std::abort();
            for (int i = 0; i < n; i++) {
                for (;;) {
                    ssize_t k = ::read(evs[i].data.fd, buf, sizeof buf);
                    if (k <= 0) break;
                    bytes -= std::min(bytes, static_cast<std::size_t>(k));
                }
            }
        }
    }

    velquon::server::WSServer& server() { return *server_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    velquon::device::Manager devices_;
    velquon::client::Manager registered_;
    velquon::config::LightModel light_;
    std::unique_ptr<velquon::server::WSServer> server_;
    asio::io_context clientIo_;
    std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> clients_;
    int epoll_ = -1;
};

void BM_RoomPushTo100(benchmark::State& state) {
    RoomFixture room;
    const Json device{
        {"entity_id", "climate.load_1001"}, {"state", "cool"}, {"attributes", {{"temperature", 24}}}};
    const Json push = velquon::app::buildAcStatusPush(cafe(), "1001", device);
    const std::size_t frame = velquon::util::Dump(push).size() + 2;  // unmasked, payload under 126
    for (auto _ : state) {
        room.server().BroadcastToRoom("1001", push);
        room.drain(frame * kMachines);
    }
    state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_RoomPushTo100)->MeasureProcessCPUTime()->UseRealTime();

// One state_update as the backend sends it: decoded, checked against the last known state,
// applied to the device registry, then handed on as the application does with it (its
// AC_STATUS_PUSH built and encoded). The application's own log lines on that path are not
// included; BM_LogLineWithJsonField prices one.
std::string stateUpdate(int seq) {
    return velquon::util::Dump(Json{{"type", "state_update"},
                                    {"data",
                                     {{"entity_id", "climate.load_1001"},
                                      {"state", "cool"},
                                      {"attributes",
                                       {{"temperature", 24},
                                        {"current_temperature", seq % 40},
                                        {"hvac_mode", "cool"},
                                        {"fan_mode", "自动"}}}}}});
}

// The road of the pushes' commands into the undialled link.
class Unlinked : public velquon::backend::ClientInterface {
public:
    explicit Unlinked(velquon::backend::Client::Impl& link) : link_(link) {}
    bool IsConnected() const override { return false; }
    bool Send(const Json& message) override { return link_.send(message); }

private:
    velquon::backend::Client::Impl& link_;
};

struct Link {
    asio::io_context io;
    velquon::device::Manager devices;
    velquon::config::LightModel light;
    std::shared_ptr<velquon::backend::Client::Impl> impl = std::make_shared<velquon::backend::Client::Impl>(
        io, "ws://127.0.0.1:1/ws", velquon::backend::ClientOptions{});
    Unlinked unlinked{*impl};
    velquon::backend::Commands commands{unlinked, devices, light};
    velquon::app::OutsideChanges outsideChanges{cafe(), light, devices, &commands};
    velquon::app::BackendPushes pushes{cafe(), light, devices, outsideChanges, [] { return nullptr; }};
    std::vector<std::string> texts;
    Link() {
        for (int i = 0; i < 64; i++) texts.push_back(stateUpdate(i));
        velquon::util::WriterLock lock(impl->mu);
        impl->pushHandler = &pushes;
    }
    void onStateUpdate(velquon::app::StateUpdateHandler h) { pushes.SetCallbacks(std::move(h), {}, {}, {}); }
};

void BM_StateUpdateDispatch(benchmark::State& state) {
    setUpCafe();
    Link link;
    link.onStateUpdate([](const Json& data) {
        benchmark::DoNotOptimize(velquon::util::Dump(velquon::app::buildAcStatusPush(cafe(), "1001", data)));
    });
    std::size_t i = 0;
    for (auto _ : state) link.impl->handleMessage(link.texts[i++ % link.texts.size()]);
}
BENCHMARK(BM_StateUpdateDispatch);

// The same with the push queued to the room's 100 registered PCs and read by them.
void BM_StateUpdateDispatchTo100(benchmark::State& state) {
    RoomFixture room;
    Link link;
    link.onStateUpdate([&](const Json& data) {
        room.server().BroadcastToRoom("1001", velquon::app::buildAcStatusPush(cafe(), "1001", data));
    });
    // Each text's push frame, as the PCs read it (unmasked, payload under 126).
    std::vector<std::size_t> frames;
    for (const std::string& text : link.texts) {
        const Json data = Json::parse(text)["data"];
        frames.push_back(velquon::util::Dump(velquon::app::buildAcStatusPush(cafe(), "1001", data)).size() +
                         2);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % link.texts.size();
        link.impl->handleMessage(link.texts[k]);
        room.drain(frames[k] * kMachines);
    }
    state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_StateUpdateDispatchTo100)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
