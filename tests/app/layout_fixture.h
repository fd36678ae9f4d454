#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/page_operations.h"
#include "app/presence.h"
#include "app/subcontrol_admin.h"
#include "app_fixture.h"
#include "peers/client_pc_sim.h"
#include "peers/terminal_sim.h"
#include "scanner/scanner.h"
#include "server/subcontrol.h"
#include "server/ws_server.h"
#include "storage/shared_tables.h"
#include "support/fake_pinger.h"
#include "util/io_runner.h"

namespace velquon::app::testing {

// What an operation that needs the backend link answers while it is down.
inline const Json kLinkDown{{"success", false}, {"error", "后端服务未连接"}};

// The started application with its client-PC server listening, a scanner over a fake pinger and
// user 7 selected; the backend answers no requests, so the configuration a test sets up stays.
class LayoutAppTest : public AppTest {
protected:
    void SetUp() override {
        backend.SetAnswerRequests(false);
        AppTest::SetUp();
    }
    void TearDown() override {
        pcs.clear();
        terminal.reset();
        AppTest::TearDown();
    }

    void startApp(bool selectUser = true) {
        app = std::make_unique<App>(options());
        app->presence().setScanner(std::make_shared<scanner::Scanner>(app->net().Context(), pinger));
        app->startup(shell);
        ASSERT_TRUE(app->wsServer().Start().ok());
        if (selectUser) {
            ASSERT_TRUE(storage::SetCurrentUser("7").ok());
        }
    }

    void connect() {
        ASSERT_TRUE(app->link().Connect(backend.WsUrl(), "tok").ok());
        // The link asks for the cafe after its authentication; those requests are not the test's.
        ASSERT_TRUE(backend.WaitForType("get_light_rooms"));
        ASSERT_TRUE(app->link().IsConnected());
        backend.ClearFrames();
        markers = 0;
    }

    // Every message sent so far has reached the backend once a marker sent after them has.
    void flush() {
        ASSERT_TRUE(app->link().Send(Json{{"type", "marker"}}));
        ASSERT_TRUE(backend.WaitForType("marker", ++markers));
    }

    // `data` of every message of the type received (flushed first); null for a message without it.
    std::vector<Json> sent(const std::string& type) {
        if (app->link().IsConnected()) flush();
        std::vector<Json> out;
        for (const auto& f : backend.MessagesOfType(type)) {
            Json j = f.Json();
            out.push_back(j.contains("data") ? j["data"] : Json());
        }
        return out;
    }

    // A registered client PC.
    peers::ClientPcSim& pc(const std::string& machineNo, const std::string& computerName = "") {
        auto sim = std::make_unique<peers::ClientPcSim>();
        EXPECT_EQ(sim->Connect(app->wsServer().Port()), 101);
        // Distinct reported addresses: a known computer takes over the address of another.
        std::string ip = "127.0.1." + std::to_string(pcs.size() + 1);
        Json ack = sim->Register("c-" + machineNo, machineNo, computerName, ip);
        EXPECT_FALSE(ack.is_null()) << machineNo;
        pcs.push_back(std::move(sim));
        return *pcs.back();
    }

    // The MAPPING_CHANGED actions each PC received since the last call, in the order of pc().
    std::vector<std::vector<std::string>> told() {
        app->wsServer().NotifyAllClientsToReregister();
        std::vector<std::vector<std::string>> out;
        for (auto& sim : pcs) {
            auto isMarker = [&] {
                for (const auto& m : sim->Received("MAPPING_CHANGED")) {
                    if (m["action"] == "config_loaded") return true;
                }
                return false;
            };
            EXPECT_TRUE(sim->WaitFor(isMarker, velquon::testing::kWaitBound));
            std::vector<std::string> actions;
            for (const auto& m : sim->Received("MAPPING_CHANGED")) {
                if (m["action"] == "config_loaded") break;
                actions.push_back(m["action"].get<std::string>());
            }
            sim->ClearMessages();
            out.push_back(actions);
        }
        return out;
    }

    // A logged-in sub-control terminal whose first full state has been read.
    void openTerminal() {
        auto r = app->subControlAdmin().CreateSubControlAccount(
            Json{{"username", "watcher"}, {"password", "secret1"}, {"displayName", "W"}});
        ASSERT_EQ(r["success"], true) << r;
        terminal = std::make_unique<peers::TerminalSimulator>();
        ASSERT_TRUE(terminal->Connect(app->subControlServer().Port()).ok());
        ASSERT_TRUE(terminal->Login("watcher", "secret1"));
        ASSERT_TRUE(terminal->WaitFor("full_state"));
    }

    // The next full state the terminal receives.
    Json nextFullState() {
        auto m = terminal->WaitFor("full_state");
        EXPECT_TRUE(m) << "no full state";
        return m ? m->json : Json();
    }

    static config::Room room(const std::string& no, std::vector<std::string> machines,
                             std::vector<config::DeviceInfo> devices = {}) {
        config::Room r;
        r.RoomNo = no;
        r.RoomName = no;
        r.Machines = std::move(machines);
        r.Devices = std::move(devices);
        return r;
    }

    static void bind(const std::string& name, const std::string& ip, const std::string& acRoom,
                     const std::string& lightRoom = "") {
        ASSERT_TRUE(storage::SaveKnownComputer({name, ip, 0, false}).ok());
        if (!acRoom.empty()) {
            ASSERT_TRUE(storage::SaveComputerBinding(name, "ac", acRoom).ok());
        }
        if (!lightRoom.empty()) {
            ASSERT_TRUE(storage::SaveComputerBinding(name, "light", lightRoom).ok());
        }
    }

    support::FakePinger pinger;
    std::vector<std::unique_ptr<peers::ClientPcSim>> pcs;
    std::unique_ptr<peers::TerminalSimulator> terminal;
    std::size_t markers = 0;
};

}  // namespace velquon::app::testing
