#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/bridge_client.h"
#include "support/db_fixture.h"
#include "support/wait.h"
#include "util/json.h"

namespace velquon::acceptance {

using namespace std::chrono_literals;
using util::Json;

// The ports the controller listens on when nothing overrides them.
inline constexpr uint16_t kClientUdpPort = 57001;
inline constexpr uint16_t kClientWsPort = 7001;
inline constexpr uint16_t kSubWsPort = 7002;
inline constexpr uint16_t kSubUdpPort = 7003;
// Where the fake backend listens inside the namespace.
inline constexpr uint16_t kBackendWsPort = 7272;
inline constexpr uint16_t kBackendHttpPort = 7280;
inline constexpr uint16_t kBackendControlPort = 7281;
inline constexpr uint16_t kBridgePort = 17800;

// A backend `state_update` message carrying one entity.
// How many times the part stands in the text, without overlaps.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

inline Json stateUpdate(const Json& entity) { return Json{{"type", "state_update"}, {"data", entity}}; }

// A program started by the test, its standard output and error in a file.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::filesystem::path& output);
    // The same with its standard output on a descriptor of ours (standard error still to output)
    // and the environment entries (NAME=value) added to ours.
    bool Start(const std::vector<std::string>& argv, const std::filesystem::path& output, int stdoutFd,
               const std::vector<std::string>& env);
    // SIGTERM, then the exit status (-1 when it had to be killed after the bound).
    int Stop(std::chrono::milliseconds bound = 15s);
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Runs a tool to its end; answers its exit status (-1 when it could not start).
int RunTool(const std::vector<std::string>& argv);

// Every test runs in a network namespace of its own holding only the loopback interface, with
// 127.0.0.1 as its only address: the fixture cafe's PC addresses answer no pings until a test
// gives them to the interface. Inside it the real test host (default ports) and the fake backend
// run as processes, and the test speaks to them only over their sockets, the database file and
// the host's log.
class AcceptanceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test host's command line; the one place that knows how it is started.
    std::vector<std::string> hostCommand(const std::vector<std::string>& extra) const;
    // Starts the host on the test's folder and connects the page bridge.
    void startHost(const std::vector<std::string>& extra = {});
    // Ends the host as the system would (SIGTERM) and expects a clean exit.
    void stopHost();
    // BackendLogin and ConnectWithToken through the bridge, then waits for the cafe to arrive.
    void login();

    // A change at a unit's own remote or a switch's wall panel (POST /demo/remote); answers the
    // entity the unit then reports.
    Json remoteChange(const Json& change);
    // Hands a message to the fake backend, which sends it over the link.
    void backendPush(const Json& message);
    // The same for any text without a line break, sent as it is in one text frame.
    void backendPushText(const std::string& text);
    // The `data` of every message of the type the fake backend received so far.
    std::vector<Json> backendReceived(const std::string& type);
    // Waits for a message of the type whose data satisfies the predicate.
    std::optional<Json> waitBackend(const std::string& type, const std::function<bool(const Json&)>& pred,
                                    std::chrono::milliseconds timeout = testing::kWaitBound);

    std::string hostLog() const;
    // Creates the terminal account desk1 / secret1 (shown as 前台) through the page; the call's
    // result, with a failure added when there is none or it did not succeed.
    Json createDeskAccount();
    bool waitHostLog(const std::string& text, std::chrono::milliseconds timeout = testing::kWaitBound) const;
    // The program folder's database, read behind the host's back.
    std::filesystem::path dbFile() const { return dir.path() / "data" / "app.db"; }

    // Gives an address to the loopback interface (the PC answers pings) or takes it away; with a
    // shorter prefix every address of its range becomes local.
    void setAddress(const std::string& ip, bool present, int prefix = 32);
    // The test host's resident memory in KiB; -1 when it cannot be read.
    long hostResidentKiB() const;

    testing::TempDir dir;
    testing::TempDir logs;
    std::unique_ptr<peers::BridgeClient> page;
    // Set before SetUp: the fake backend's units take commands and answer them as real units do.
    // Otherwise they stay still and report only what a test pushes.
    bool livingUnits = false;
    // When set before startHost: the host's standard output (its log then reaches no file) and
    // environment entries (NAME=value) it gets besides the test's own.
    int hostStdout = -1;
    std::vector<std::string> hostEnv;

private:
    std::string binDir_;
    Child backend_;
    Child host_;
};

}  // namespace velquon::acceptance
