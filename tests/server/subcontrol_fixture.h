/*
 * Gives each subcontrol server test a database whose current user is "default", a two-thread io
 * runner, and an enabled SubControlServer on a free loopback port. The server's connect and
 * disconnect hooks append to a mutex-guarded log. Tests create accounts that all share one
 * password, open terminals with connect or login, and may replace the server with other options
 * through startServer. syncPushes uses a sentinel broadcast to order the test's checks against
 * asynchronous pushes.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "peers/terminal_sim.h"
#include "server/subcontrol.h"
#include "storage/database.h"
#include "subcontrol/account.h"
#include "support/db_fixture.h"
#include "support/wait.h"
#include "util/io_runner.h"

namespace velquon::server::testing {

using peers::TerminalSimulator;
using namespace std::chrono_literals;

using velquon::testing::WaitUntil;

// Records the hook calls of the server.
struct TerminalHookLog {
    // Guards both vectors: the hooks append on io-runner threads while the test thread reads the
    // counts.
    std::mutex mu;
    std::vector<SubClientInfo> connects;
    std::vector<SubClientInfo> disconnects;
    std::size_t connectCount() {
        std::lock_guard lock(mu);
        return connects.size();
    }
    std::size_t disconnectCount() {
        std::lock_guard lock(mu);
        return disconnects.size();
    }
};

// A database, an io runner and a server on a free loopback port, switched on.
class SubControlServerTest : public velquon::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        ASSERT_TRUE(storage::SetCurrentUser("default").ok());
        // The runner starts before startServer builds the server on its context.
        io_.Start();
        startServer({});
    }

    void TearDown() override {
        // Teardown runs in reverse of setup: the server goes first, while the runner still runs,
        // then the runner, then the database.
        server_.reset();
        io_.Stop();
        DbTest::TearDown();
    }

    void startServer(SubControlOptions options) {
        // Destroys any current server before building its replacement, so a restart with new
        // options never leaves two servers side by side.
        server_.reset();
        // Port 0 lets the system choose a free port; Port() reports the chosen one to terminals.
        server_ = std::make_unique<SubControlServer>(io_.Context(), devices_, config_, light_, 0, options);
        server_->SetCallbacks(
            [this](const SubClientInfo& c) {
                std::lock_guard lock(hooks_.mu);
                hooks_.connects.push_back(c);
            },
            [this](const SubClientInfo& c) {
                std::lock_guard lock(hooks_.mu);
                hooks_.disconnects.push_back(c);
            });
        // A fatal assertion in a helper only returns from the helper, so a test whose server fails
        // to start carries on and fails later.
        ASSERT_TRUE(server_->Start().ok());
        server_->SetEnabled(true);
    }

    std::unique_ptr<TerminalSimulator> connect() {
        auto t = std::make_unique<TerminalSimulator>();
        auto r = t->Connect(server_->Port());
        // EXPECT rather than ASSERT because the helper returns a value; the terminal is returned
        // even when the connect failed.
        EXPECT_TRUE(r.ok()) << r.status << " " << r.error << " " << r.body;
        return t;
    }

    std::string account(const std::string& username, const std::string& display = "",
                        const subcontrol::Permissions& permissions = {}) {
        // Every account gets password "secret1", which login depends on.
        auto a = subcontrol::CreateAccount(username, "secret1", display);
        EXPECT_TRUE(a.ok()) << a.message();
        // A failed creation yields an empty ID and skips setting permissions.
        if (!a.ok()) return "";
        EXPECT_TRUE(subcontrol::SetAccountPermissions(a->ID, permissions).ok());
        return a->ID;
    }

    // A terminal logged in as the user (password "secret1"), its first full state received.
    std::unique_ptr<TerminalSimulator> login(const std::string& username) {
        auto t = connect();
        auto result = t->Login(username, "secret1");
        EXPECT_TRUE(result && util::GetBool(*result, "success").value_or(false))
            << (result ? util::Dump(*result) : "no answer");
        // Login is complete only once the first full_state has arrived, so tests can read it at
        // once.
        EXPECT_TRUE(t->WaitFor("full_state").has_value());
        return t;
    }

    // Once the terminal has the sentinel push, every push broadcast before it has been delivered
    // or skipped (pushes keep their order per terminal).
    void syncPushes(std::initializer_list<TerminalSimulator*> terminals) {
        // The ws_status push is the sentinel; every terminal waits for its own copy.
        server_->BroadcastWSStatus(true);
        for (auto* t : terminals) ASSERT_TRUE(t->WaitFor("ws_status").has_value());
    }

    device::Manager devices_;
    config::Store config_;
    config::LightModel light_;
    util::IoRunner io_{2};
    TerminalHookLog hooks_;
    std::unique_ptr<SubControlServer> server_;
};

}  // namespace velquon::server::testing
