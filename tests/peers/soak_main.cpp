// soak: runs the test host against the fake backend for some minutes under a steady crowd and
// watches the host's memory, descriptors and threads. Meant to run inside a private network
// namespace (scripts/soak makes one), so the fixed ports and the many loopback source addresses
// belong to it alone.
//
// Load: 1,000 client PCs in four waves that leave (half with a close frame, half by dropping the
// connection) and come back, each registering and sending a request; terminals logging in and
// out; the backend dropping the controller's link every 30 s and pushing state updates at 200/s.
// Fails when the host dies, when its resident memory grows by more than 10 % from the second
// minute to the last, or when its descriptors do not come back once the crowd has left.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/bridge_client.h"
#include "peers/client_pc_sim.h"
#include "peers/fake_backend.h"
#include "peers/terminal_sim.h"
#include "support/child_process.h"
#include "support/db_fixture.h"
#include "support/proc_stats.h"
#include "support/wait.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using velquon::util::Json;
using Clock = std::chrono::steady_clock;

// Every port the host listens on is fixed here and passed to it in launch, so the simulators can
// reach it without asking.
constexpr uint16_t kClientWsPort = 17000;
constexpr uint16_t kClientUdpPort = 17001;
constexpr uint16_t kSubWsPort = 17002;
constexpr uint16_t kSubUdpPort = 17003;
constexpr uint16_t kBridgePort = 17100;
constexpr const char* kToken = "soak-token";
// Four waves of 250 give the 1,000 PCs, and each PC's number n runs from 1 to 1000 across the
// waves.
constexpr int kWaves = 4;
constexpr int kPerWave = 250;
// Also the number of sub-control accounts setUp creates, which the terminal thread logs into as
// soak0 to soak3.
constexpr int kTerminals = 4;

struct Sample {
    long rssKb = 0;
    long fds = 0;
    long threads = 0;
};

// Answers nothing when the Threads field cannot be read, which main treats as the host having
// died; negative memory or descriptor readings are clamped to zero instead.
std::optional<Sample> sample(pid_t pid) {
    Sample s;
    s.threads = velquon::testing::StatusNumber(pid, "Threads");
    if (s.threads < 0) return std::nullopt;
    s.rssKb = std::max(0L, velquon::testing::ResidentKiB(pid));
    s.fds = std::max(0L, velquon::testing::DescriptorCount(pid));
    return s;
}

bool alive(pid_t pid) {
    int status = 0;
    // Zero means the child has not exited; an exit reaped here, or an error, counts as dead.
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// A wave's PCs come from their own loopback addresses: 127.0.<wave+1>.<i+1>.
std::string sourceOf(int wave, int i) {
    return "127.0." + std::to_string(wave + 1) + "." + std::to_string(i + 1);
}

struct Counters {
    // Shared by all load threads and only incremented, so main can print them each minute without
    // a lock.
    std::atomic<long> connects{0}, refusedConnects{0}, registered{0}, answered{0}, unanswered{0};
    std::atomic<long> logins{0}, failedLogins{0}, pushes{0}, drops{0};
};

class Wave {
public:
    Wave(int index, Counters& c) : index_(index), c_(c) {}

    void Arrive() {
        pcs_.clear();
        for (int i = 0; i < kPerWave; i++) {
            auto pc = std::make_unique<velquon::peers::ClientPcSim>();
            // A PC whose upgrade is not answered with 101 is counted as refused and is not kept,
            // so Leave never touches it.
            if (pc->Connect(kClientWsPort, "/ws", sourceOf(index_, i)) != 101) {
                c_.refusedConnects++;
                continue;
            }
            c_.connects++;
            // n is unique across waves, so wave 1, PC 0 is 251; it names the client and picks the
            // request type below.
            int n = index_ * kPerWave + i + 1;
            std::string id = "soak-" + std::to_string(n);
            Json ack = pc->Register(id, std::to_string(n), "PC-" + std::to_string(n), sourceOf(index_, i));
            if (!ack.is_null()) c_.registered++;
            Json request;
            // n % 3 spreads the three request kinds evenly: n = 251 sends a light control, 252 a
            // heartbeat, 253 a power request.
            switch (n % 3) {
                case 0:
                    request = {{"cmd", "HEARTBEAT"}, {"clientId", id}};
                    break;
                case 1:
                    request = {
                        {"cmd", "AC_POWER_REQ"}, {"power", "on"}, {"requestId", "r" + std::to_string(n)}};
                    break;
                default:
                    request = {{"cmd", "LIGHT_CONTROL_REQ"},
                               {"entityId", "switch.l1"},
                               {"action", "on"},
                               {"requestId", "r" + std::to_string(n)}};
            }
            // Waits up to 2 s for the reply; a null answer counts as unanswered, and the PC is
            // kept either way.
            Json answer = pc->Request(request, 2s);
            (answer.is_null() ? c_.unanswered : c_.answered)++;
            pcs_.push_back(std::move(pc));
        }
    }
    void Leave() {
        // Even positions leave with a normal close frame (code 1000) and odd ones vanish without
        // one, so the host sees both kinds of departure each round.
        for (std::size_t i = 0; i < pcs_.size(); i++) {
            if (i % 2 == 0) {
                pcs_[i]->SendClose(1000);
            } else {
                pcs_[i]->Drop();
            }
        }
        pcs_.clear();
    }

private:
    int index_;
    Counters& c_;
    std::vector<std::unique_ptr<velquon::peers::ClientPcSim>> pcs_;
};

pid_t launch(const std::string& exe, const std::string& dir, const velquon::peers::FakeBackend& backend) {
    std::vector<std::string> args = {exe,
                                     "--dir",
                                     dir,
                                     "--backend",
                                     "127.0.0.1:" + std::to_string(backend.WsPort()),
                                     "--backend-http",
                                     "127.0.0.1:" + std::to_string(backend.HttpPort()),
                                     "--client-udp-port",
                                     std::to_string(kClientUdpPort),
                                     "--client-ws-port",
                                     std::to_string(kClientWsPort),
                                     "--sub-ws-port",
                                     std::to_string(kSubWsPort),
                                     "--sub-udp-port",
                                     std::to_string(kSubUdpPort),
                                     "--bridge-port",
                                     std::to_string(kBridgePort),
                                     "--web-services",
                                     backend.HttpBaseUrl()};
    // Appends whatever BridgeTokenArgs returns for the folder and kToken, the same token setUp
    // connects with.
    for (auto& a : velquon::peers::BridgeTokenArgs(dir, kToken)) args.push_back(a);
    // The host dies with the soak, however the soak ends.
    velquon::testing::ChildOptions options;
    // The host's standard output goes to host.log in the temporary folder, truncated on each run.
    options.fds = {velquon::testing::ChildFd::Open(1, dir + "/host.log", O_WRONLY | O_CREAT | O_TRUNC)};
    auto started = velquon::testing::StartChild(args, options);
    // -1 tells main the host never started.
    return started ? started.pid : -1;
}

bool setUp(velquon::peers::BridgeClient& page) {
    // Retries the bridge connection every 50 ms until WaitUntil gives up, because the host needs
    // time to open its bridge port.
    const bool bridged = velquon::testing::WaitUntil([&] {
        if (page.Connect(kBridgePort, kToken) == 101) return true;
        std::this_thread::sleep_for(50ms);
        return false;
    });
    if (!bridged) return false;
    auto login =
        page.Call("BackendLogin", Json::array({{{"username", "cafe01"}, {"password", "cafe01-pass"}}}));
    // Each step needs result.success to be true; any failure aborts the whole soak before the load
    // starts.
    if (!login || (*login)["result"]["success"] != true) return false;
    Json user = (*login)["result"]["user"];
    // The token and user from the login are passed on exactly as they came.
    auto connected = page.Call("ConnectWithToken",
                               Json::array({{{"token", (*login)["result"]["token"]}, {"userInfo", user}}}));
    if (!connected || (*connected)["result"]["success"] != true) return false;
    // Setup counts as done only once a devices-updated event arrives within 20 s.
    if (!page.WaitEvent("devices-updated", 20s)) return false;
    page.Call("SetSubControlEnabled", Json::array({true}));
    // The replies are not checked; a missing account shows up later as failed terminal logins.
    for (int t = 0; t < kTerminals; t++) {
        page.Call("CreateSubControlAccount", Json::array({{{"username", "soak" + std::to_string(t)},
                                                           {"password", "soak-pass-" + std::to_string(t)},
                                                           {"displayName", "终端" + std::to_string(t)}}}));
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: soak --bin DIR [--minutes N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string bin;
    long minutes = 10;
    // Flags come in name-value pairs; because of the loop bound, a trailing flag without a value
    // is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--bin") {
            bin = argv[i + 1];
        } else if (flag == "--minutes") {
            auto v = velquon::util::ParseLeadingInt(argv[i + 1]);
            // Minutes must lie in 1..1440, a full day at most; anything else prints usage and
            // exits with 2.
            if (!v || *v < 1 || *v > 24 * 60) return usage();
            minutes = static_cast<long>(*v);
        } else {
            return usage();
        }
    }
    if (bin.empty()) return usage();

    velquon::testing::TempDir dir;
    velquon::peers::FakeBackend backend;
    backend.Start();
    pid_t pid = launch(bin + "/velquon-testhost", dir.path().string(), backend);
    if (pid < 0) {
        std::fprintf(stderr, "soak: cannot start the test host\n");
        return 1;
    }
    velquon::peers::BridgeClient page;
    if (!setUp(page)) {
        std::fprintf(stderr, "soak: the test host did not log in to the fake backend\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }
    // Lets the host settle after setup so the baseline reflects it at rest.
    std::this_thread::sleep_for(2s);
    auto baseline = sample(pid);
    if (!baseline) return 1;
    std::printf("soak: %ld min; host pid %d; at rest rss %ld kB, fds %ld, threads %ld\n", minutes, pid,
                baseline->rssKb, baseline->fds, baseline->threads);
    std::fflush(stdout);

    Counters c;
    std::atomic<bool> stop{false};
    const auto end = Clock::now() + std::chrono::minutes(minutes);

    // All four waves connect first; then one wave at a time leaves and returns 500 ms later, so up
    // to 750 PCs stay connected while one wave cycles. On stop every wave leaves, which the
    // descriptor check depends on.
    std::thread crowd([&] {
        std::vector<std::unique_ptr<Wave>> waves;
        for (int w = 0; w < kWaves; w++) waves.push_back(std::make_unique<Wave>(w, c));
        for (auto& w : waves) w->Arrive();
        for (int w = 0; !stop; w = (w + 1) % kWaves) {
            waves[w]->Leave();
            std::this_thread::sleep_for(500ms);
            if (stop) break;
            waves[w]->Arrive();
        }
        for (auto& w : waves) w->Leave();
    });

    std::thread terminals([&] {
        // Each round logs in up to four terminals, holds them for 1 s, then ends them; the round
        // number flips which ones close and which drop, so each position alternates between the
        // two.
        for (int round = 0; !stop; round++) {
            std::vector<std::unique_ptr<velquon::peers::TerminalSimulator>> open;
            for (int t = 0; t < kTerminals && !stop; t++) {
                auto term = std::make_unique<velquon::peers::TerminalSimulator>();
                // A failed connection counts as a failed login and leaves no terminal to close.
                if (!term->Connect(kSubWsPort).ok()) {
                    c.failedLogins++;
                    continue;
                }
                auto r = term->Login("soak" + std::to_string(t), "soak-pass-" + std::to_string(t), 3s);
                bool ok = r && velquon::util::GetBool(*r, "success").value_or(false);
                (ok ? c.logins : c.failedLogins)++;
                open.push_back(std::move(term));
            }
            std::this_thread::sleep_for(1s);
            for (std::size_t i = 0; i < open.size(); i++) {
                if ((i + round) % 2 == 0) {
                    open[i]->SendClose(1000);
                } else {
                    open[i]->Drop();
                }
            }
        }
    });

    std::thread cloud([&] {
        // Only the object entries of the fixture's devices are pushed, round robin by k.
        Json entities = Json::array();
        for (const auto& d : backend.Fixture().devices) {
            if (d.is_object()) entities.push_back(d);
        }
        auto nextDrop = Clock::now() + 30s;
        auto tick = Clock::now();
        std::size_t k = 0;
        while (!stop) {
            // 200 pushes a second, sent in bursts of 20 every 100 ms.
            for (int i = 0; i < 20 && !entities.empty(); i++, k++) {
                if (backend.Push(Json{{"type", "state_update"}, {"data", entities[k % entities.size()]}}))
                    c.pushes++;
            }
            if (Clock::now() >= nextDrop) {
                backend.DropConnections();
                c.drops++;
                // Adding 30 s to the previous deadline keeps the drops on a fixed schedule however
                // late the check runs.
                nextDrop += 30s;
            }
            // The backend keeps every frame it receives; the soak has no use for them.
            if (k % 2000 == 0) backend.ClearFrames();
            // Sleeping until an absolute tick holds the rate at 200/s even when pushes take time,
            // since a slow burst shortens the next sleep.
            tick += 100ms;
            std::this_thread::sleep_until(tick);
        }
    });

    std::vector<Sample> minutesSeen;
    bool died = false;
    // Each minute checks every second that the host is alive, then takes one sample; a death stops
    // sampling at once.
    for (long m = 1; m <= minutes; m++) {
        auto until = Clock::now() + 60s;
        while (Clock::now() < until && !died) {
            std::this_thread::sleep_for(1s);
            died = !alive(pid);
        }
        if (died) break;
        auto s = sample(pid);
        // A failed sample means the host's status could not be read, so it counts as dead.
        if (!s) {
            died = true;
            break;
        }
        minutesSeen.push_back(*s);
        std::printf(
            "minute %ld: rss %ld kB, fds %ld, threads %ld | pcs connected %ld refused %ld registered %ld "
            "answered %ld unanswered %ld | logins %ld failed %ld | pushes %ld drops %ld\n",
            m, s->rssKb, s->fds, s->threads, c.connects.load(), c.refusedConnects.load(), c.registered.load(),
            c.answered.load(), c.unanswered.load(), c.logins.load(), c.failedLogins.load(), c.pushes.load(),
            c.drops.load());
        std::fflush(stdout);
    }
    (void)end;
    // The load threads poll stop, so these joins wait for the crowd's final Leave and the current
    // terminal round.
    stop = true;
    crowd.join();
    terminals.join();
    cloud.join();

    bool ok = true;
    if (died) {
        std::printf("FAIL: the test host died\n");
        ok = false;
    } else {
        // Once the crowd has gone the descriptors come back to what the host held at rest.
        std::optional<Sample> after;
        // Gives the host up to 30 s after the crowd leaves to close its connections; 4 descriptors
        // above the baseline are tolerated.
        for (int i = 0; i < 30; i++) {
            after = sample(pid);
            if (after && after->fds <= baseline->fds + 4) break;
            std::this_thread::sleep_for(1s);
        }
        if (!after || after->fds > baseline->fds + 4) {
            std::printf("FAIL: descriptors %ld after the crowd left, %ld at rest\n", after ? after->fds : -1L,
                        baseline->fds);
            ok = false;
        } else {
            std::printf("after the crowd left: rss %ld kB, fds %ld, threads %ld\n", after->rssKb, after->fds,
                        after->threads);
        }
        // Growth is measured from the second sample to the last and needs at least three samples.
        // Example: 50,000 kB at minute 2 and 54,000 kB at the end give +8.0 %, a pass, while
        // 56,000 kB would give +12.0 % and fail.
        if (minutesSeen.size() >= 3) {
            double from = static_cast<double>(minutesSeen[1].rssKb);
            double to = static_cast<double>(minutesSeen.back().rssKb);
            double growth = (to - from) / from * 100.0;
            std::printf("rss from minute 2 to minute %zu: %+.1f %%\n", minutesSeen.size(), growth);
            if (growth > 10.0) {
                std::printf("FAIL: resident memory grew by more than 10 %%\n");
                ok = false;
            }
        }
    }
    page.Close();
    // StopChild gets 10 s to end the host, whether the soak passed or not.
    velquon::testing::StopChild(pid, 10s);
    std::printf("%s\n", ok ? "soak: passed" : "soak: FAILED");
    return ok ? 0 : 1;
}
