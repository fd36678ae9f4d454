#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/automation_fixture.h"
#include "peers/client_pc_sim.h"
#include "server/ws_server.h"
#include "storage/database.h"
#include "storage/shared_tables.h"

namespace velquon::app::testing {

// The automation cafe with user 7 selected, the client-PC server on a free port and a scanner
// whose loop, once started, passes only once (so bindings decide presence, not later passes).
class ManagementTest : public AutomationTest {
protected:
    void SetUp() override {
        AutomationTest::SetUp();
        ASSERT_TRUE(storage::SetCurrentUser("7").ok());
    }

    void TearDown() override {
        pcs.clear();
        AutomationTest::TearDown();
    }

    std::filesystem::path secretDir() const { return dir_.path() / "secret"; }

    void open() {
        AppOptions o;
        o.clientWsPort = 0;
        o.clientUdpPort = 0;
        o.subWsPort = 0;
        o.subUdpPort = 0;
        o.secretDir = secretDir().string();
        app = std::make_unique<App>(o);
        app->config().Init();
        setCafe();
        scanner = std::make_shared<scanner::Scanner>(app->net().Context(), pinger, std::chrono::hours(1));
        app->presence().setScanner(scanner);
        app->setShell(shell);
        ASSERT_TRUE(app->wsServer().Start().ok());
    }

    // Starts the scanner's loop. Its first pass runs concurrently, so a test sets the fake's answers
    // first (the pass then agrees) and marks what must be online with markOnline.
    void runScanner() { scanner->Start(); }

    // A registered client PC with this seat identifier. Without a computer name the registration
    // records no known computer, so it cannot disturb the computers a test plants.
    peers::ClientPcSim& pc(const std::string& seat, const std::string& computerName = "") {
        pcs.push_back(std::make_unique<peers::ClientPcSim>());
        auto& sim = *pcs.back();
        EXPECT_EQ(sim.Connect(app->wsServer().Port()), 101);
        EXPECT_FALSE(sim.Register("id-" + seat, seat, computerName, "10.9.9.9").is_null());
        sim.ClearMessages();
        return sim;
    }

    // Every push queued before now has reached the PC once this marker has.
    void settle(peers::ClientPcSim& sim) {
        auto markers = [&] {
            std::size_t n = 0;
            for (const auto& m : sim.Received("MAPPING_CHANGED"))
                n += m.value("action", "") == "config_loaded";
            return n;
        };
        const std::size_t before = markers();
        app->wsServer().NotifyAllClientsToReregister();
        ASSERT_TRUE(sim.WaitFor([&] { return markers() > before; }, velquon::testing::kWaitBound));
    }

    // MAPPING_CHANGED actions other than the settle markers.
    static std::vector<std::string> mappingActions(const peers::ClientPcSim& sim) {
        std::vector<std::string> out;
        for (const auto& m : sim.Received("MAPPING_CHANGED")) {
            std::string action = m.value("action", "");
            if (action != "config_loaded") out.push_back(action);
        }
        return out;
    }

    static void known(const std::string& name, const std::string& ip, int64_t lastSeen = 0) {
        ASSERT_TRUE(storage::SaveImportedComputer(name, ip, lastSeen).ok());
    }
    static void bind(const std::string& name, const std::string& type, const std::string& room) {
        ASSERT_TRUE(storage::SaveComputerBinding(name, type, room).ok());
    }
    static std::map<std::string, std::string> stored(const std::string& type) {
        auto r = storage::ListComputerBindings(type);
        return r ? r.value() : std::map<std::string, std::string>{};
    }

    std::vector<std::unique_ptr<peers::ClientPcSim>> pcs;
};

}  // namespace velquon::app::testing
