/*
 * Drives the controller's client-PC side end to end and turns its CPU time into per-unit figures.
 * Run::Go starts the fake backend and the test host as children in a fresh temporary directory and
 * logs the host in over the bridge. It then spreads the PCs round-robin over Worker threads and
 * runs four steps in a fixed order on the same connections: open, register, pushes at a fixed
 * rate, burst. Pushes are newline-terminated JSON state updates written to the fake backend's
 * control port, and deliveries are merged from the workers' per-sequence counters. Each step reads
 * the host's CPU before and after and divides by the work done.
 */
#include "run.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/bridge_client.h"
#include "peers/cafe_fixture.h"
#include "support/child_process.h"
#include "support/proc_stats.h"
#include "util/json.h"
#include "workers.h"

namespace velquon::load {

using namespace std::chrono_literals;
using velquon::util::Json;

// Sums user and system time of the whole process, all threads included, in microseconds: 1 s plus
// 250 us gives 1000250.
double SelfCpuMicros() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(u.ru_utime) + us(u.ru_stime);
}

// unshare moves the calling thread into a new network namespace whose loopback starts down. lo is
// brought up by reading its flags and writing them back with IFF_UP set. Children started later
// inherit this namespace, so every port used below exists only inside it.
void EnterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0)
        Fail("unshare(CLONE_NEWNET): " + std::string(std::strerror(errno)) +
             " (needs root or CAP_SYS_ADMIN)");
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Fail("lo: " + std::string(std::strerror(errno)));
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Fail("lo up: " + std::string(std::strerror(errno)));
    ::close(s);
}

namespace {

// Children die with the load program, so nothing outlives the namespace.
pid_t start(const std::vector<std::string>& args, const std::string& outFile) {
    // The child's stdin is /dev/null, and its stdout and stderr both go to the log file, which is
    // truncated on each run. A failed start ends the program, naming the binary.
    testing::ChildOptions options;
    options.fds = {testing::ChildFd::Open(0, "/dev/null", O_RDONLY),
                   testing::ChildFd::Open(1, outFile, O_WRONLY | O_CREAT | O_TRUNC),
                   testing::ChildFd::Dup(2, 1)};
    const auto started = testing::StartChild(args, options);
    if (!started) Fail(args[0] + ": " + std::strerror(started.error));
    return started.pid;
}

// Resetting the pid to -1 means a second tearDown hands StopChild -1, not a pid that may have been
// reused.
void stopChild(pid_t& pid) {
    testing::StopChild(pid, kStopBound);
    pid = -1;
}

// Tries a fresh TCP connect every 20 ms until one succeeds or the timeout passes, so a refusal
// while the child is still starting is just another attempt.
bool waitForPort(uint16_t port, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        asio::io_context io;
        tcp::socket s(io);
        beast::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The test host's bridge token: the only place that says how the host is given it.
std::vector<std::string> bridgeTokenArgs(const std::string& dir) {
    return velquon::peers::BridgeTokenArgs(dir, kBridgeToken);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

class Run {
public:
    explicit Run(const Options& o) : o_(o) {}

    // RSS, descriptor and thread figures are sampled from the host's proc entries between the
    // steps. idleFds is taken after login but before any PC connects, as the baseline for the wait
    // after they leave.
    Figures Go() {
        setUp();
        Figures f;
        f.rssIdleKb = testing::ResidentKiB(host_);
        const long idleFds = testing::DescriptorCount(host_);
        connectPcs(f);
        registrations(f);
        f.rssAfterRegKb = testing::ResidentKiB(host_);
        ratePhase(f);
        burstPhase(f);
        f.peakRssKb = testing::StatusNumber(host_, "VmHWM");
        f.threads = testing::StatusNumber(host_, "Threads");
        // What comes back once every PC has gone: the controller has closed their sockets when its
        // descriptors are down to what it had before they came.
        for (auto& w : workers_) w->stop();
        // Polls for at most 200 × 50 ms = 10 s until the host's descriptors are within 2 of the
        // idle count. It then waits a further 1 s before sampling RSS.
        for (int i = 0; i < 200 && testing::DescriptorCount(host_) > idleFds + 2; i++)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1s);
        f.rssAfterLeaveKb = testing::ResidentKiB(host_);
        // With WNOHANG, waitpid returns the pid only if the host has already exited; a live host
        // gives 0.
        if (::waitpid(host_, nullptr, WNOHANG) == host_) Fail("the test host ended during the run");
        tearDown();
        return f;
    }

    ~Run() { tearDown(); }

private:
    void setUp() {
        // mkdtemp rewrites the six X's in place, so the template must be a writable array, not a
        // literal.
        char tmpl[] = "/tmp/velquon-load-XXXXXX";
        if (!::mkdtemp(tmpl)) Fail("mkdtemp");
        dir_ = tmpl;
        backend_ =
            start({o_.bin + "/fake-backend", "--ws-port", std::to_string(kBackendWsPort), "--http-port",
                   std::to_string(kBackendHttpPort), "--control-port", std::to_string(kControlPort),
                   "--rooms", std::to_string(o_.rooms), "--machines", std::to_string(o_.machines)},
                  dir_ + "/backend.log");
        // Each child counts as ready once one of its ports accepts. The backend's control port
        // gets 10 s, the host's bridge 20 s, and its client-PC port a further 10 s.
        if (!waitForPort(kControlPort, 10s))
            Fail("the fake backend did not start; see " + dir_ + "/backend.log");
        std::vector<std::string> args = {o_.bin + "/velquon-testhost",
                                         "--dir",
                                         dir_ + "/data",
                                         "--backend",
                                         "127.0.0.1:" + std::to_string(kBackendWsPort),
                                         "--backend-http",
                                         "127.0.0.1:" + std::to_string(kBackendHttpPort),
                                         "--client-ws-port",
                                         std::to_string(kClientWsPort),
                                         "--client-udp-port",
                                         "0",
                                         "--sub-ws-port",
                                         "0",
                                         "--sub-udp-port",
                                         "0",
                                         "--bridge-port",
                                         std::to_string(kBridgePort)};
        for (auto& a : bridgeTokenArgs(dir_)) args.push_back(a);
        std::filesystem::create_directories(dir_ + "/data");
        host_ = start(args, dir_ + "/host.log");
        if (!waitForPort(kBridgePort, 20s)) Fail("the test host did not start; see " + dir_ + "/host.log");
        if (!waitForPort(kClientWsPort, 10s))
            Fail("the client-PC server did not start; see " + dir_ + "/host.log");

        // The page logs in and connects the backend link; then it goes away.
        velquon::peers::BridgeClient page;
        // Any result other than 101, HTTP Switching Protocols, is treated as a refused upgrade.
        if (page.Connect(kBridgePort, kBridgeToken) != 101) Fail("bridge refused the connection");
        auto cafe = velquon::peers::LoadCafe(1, 1);
        auto login = page.Call(
            "BackendLogin",
            Json::array({{{"username", cafe.account.username}, {"password", cafe.account.password}}}));
        // Both a missing answer and an answer whose result.success is not exactly true end the
        // run, with the answer dumped when there is one.
        if (!login || (*login)["result"]["success"] != true)
            Fail("login failed: " + (login ? login->dump() : "no answer"));
        Json user = (*login)["result"]["user"];
        std::string token = (*login)["result"]["token"];
        auto connected = page.Call("ConnectWithToken", Json::array({{{"token", token}, {"userInfo", user}}}));
        if (!connected) Fail("ConnectWithToken: no answer");
        // Both events must arrive, each within 30 s, before any PC is connected.
        if (!page.WaitEvent("server-config-updated", 30s)) Fail("the backend configuration never arrived");
        if (!page.WaitEvent("devices-updated", 30s)) Fail("the device list never arrived");
        // Let the configuration's own follow-ups settle before measuring.
        std::this_thread::sleep_for(500ms);
        page.Close();
    }

    // Workers are stopped before the host is signalled, then the backend. Clearing workers_ and
    // dir_ makes the destructor's second call skip both.
    void tearDown() {
        for (auto& w : workers_) w->stop();
        workers_.clear();
        stopChild(host_);
        stopChild(backend_);
        if (!dir_.empty() && !o_.keep) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        } else if (!dir_.empty()) {
            std::cerr << "velquon-load: logs kept in " << dir_ << "\n";
        }
        dir_.clear();
    }

    template <typename F>
    long sum(F field) const {
        long s = 0;
        for (const auto& w : workers_) s += field(*w);
        return s;
    }

    // Waits until the controller is idle: less than 5 % of a core over 50 ms, at most 5 s.
    void settle() const {
        // 5 % of a core over 50 ms is 2500 us of host CPU. The first 50 ms slice below that ends
        // the wait; after 5 s it ends regardless.
        const auto deadline = Clock::now() + 5s;
        double before = testing::CpuMicros(host_);
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            const double now = testing::CpuMicros(host_);
            if (now - before < 2500) return;
            before = now;
        }
    }

    // Polls until done() or the time is up; answers done().
    template <typename F>
    bool waitUntil(F done, Clock::duration timeout) const {
        auto deadline = Clock::now() + timeout;
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return done();
    }

    void connectPcs(Figures& f) {
        // PC i goes to worker i mod threads: with 4 threads, PCs 0, 4, 8 and so on share worker 0.
        for (int t = 0; t < o_.threads; t++) workers_.push_back(std::make_unique<Worker>());
        for (int i = 0; i < o_.n; i++) {
            auto pc = std::make_unique<Pc>();
            Worker& w = *workers_[static_cast<std::size_t>(i % o_.threads)];
            pc->worker = &w;
            pc->index = i;
            w.pcs.push_back(std::move(pc));
        }
        for (auto& w : workers_) w->start();
        const double cpu0 = testing::CpuMicros(host_);
        for (auto& w : workers_) w->connectAll();
        // Failed connections count towards done, so a refusal ends the wait early instead of
        // running out the 60 s. The opened count then fails the run.
        auto done = [&] { return sum([](const Worker& w) { return long(w.opened + w.failed); }) >= o_.n; };
        if (!waitUntil(done, 60s)) Fail("connections did not open in time");
        long opened = sum([](const Worker& w) { return long(w.opened); });
        if (opened < o_.n)
            Fail("only " + std::to_string(opened) + " of " + std::to_string(o_.n) + " connections opened");
        // The host's CPU is read 200 ms after the last connection settles, so work that follows
        // the accepts is included. The total is spread over n.
        std::this_thread::sleep_for(200ms);
        f.connectCpuUs = (testing::CpuMicros(host_) - cpu0) / o_.n;
    }

    void registrations(Figures& f) {
        std::vector<double> latencies;
        double cpu = 0, seconds = 0;
        long total = 0;
        // The window is split evenly over the workers, at least 1 each: window 200 over 4 threads
        // gives each a share of 50.
        const int perWorker = std::max(1, o_.window / o_.threads);
        for (int round = 0; round < o_.regRounds; round++) {
            // acks are reset before each round so the done check counts only this round's answers.
            for (auto& w : workers_) w->acks = 0;
            const double cpu0 = testing::CpuMicros(host_);
            const auto t0 = Clock::now();
            for (auto& w : workers_) w->startRound(round, perWorker);
            auto done = [&] { return sum([](const Worker& w) { return long(w.acks); }) >= o_.n; };
            if (!waitUntil(done, 120s)) Fail("registrations did not complete in time");
            const auto t1 = Clock::now();
            // Work the controller does after its answer (hooks, logs, batched saves) belongs to the
            // registration, and must not spill into the pushes measured next.
            std::this_thread::sleep_for(100ms);
            settle();
            // CPU includes the 100 ms pause and settle(), but the seconds stop at t1. The rate
            // covers answers only, while CPU covers all the work each registration causes.
            cpu += testing::CpuMicros(host_) - cpu0;
            seconds += std::chrono::duration<double>(t1 - t0).count();
            // Every round registers all n PCs: with 3 rounds of 5000, regPerSecond is 15000
            // divided by the summed round times.
            total += o_.n;
            // Each worker's latencies are copied inside its sync, so they are not read while that
            // worker's thread writes them.
            for (auto& w : workers_)
                w->sync([&] {
                    latencies.insert(latencies.end(), w->regLatencyUs.begin(), w->regLatencyUs.end());
                });
        }
        f.registrations = total;
        f.regCpuUs = cpu / static_cast<double>(total);
        f.regPerSecond = static_cast<double>(total) / seconds;
        f.regP50Ms = percentile(latencies, 0.50) / 1000;
        f.regP99Ms = percentile(latencies, 0.99) / 1000;
    }

    // Pushes are one newline-terminated JSON line each, so a burst can be sent as one concatenated
    // write. The room index chooses the entity.
    static std::string stateUpdate(int room, std::size_t seq) {
        // The sequence number travels as the room temperature, which the push carries as currentTemp.
        return velquon::util::Dump(Json{{"type", "state_update"},
                                        {"data",
                                         {{"entity_id", velquon::peers::LoadEntityId(room)},
                                          {"state", "cool"},
                                          {"attributes",
                                           {{"temperature", 24},
                                            {"current_temperature", seq},
                                            {"hvac_mode", "cool"},
                                            {"fan_mode", "自动"}}}}}}) +
               "\n";
    }

    int control() {
        // The socket is opened once and reused by every push in both phases.
        if (control_ >= 0) return control_;
        asio::io_context io;
        control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kControlPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("control connection");
        // Each push is one small write: none may wait for the ACK of the one before.
        int one = 1;
        ::setsockopt(control_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return control_;
    }

    // Loops over partial writes. An error or a zero-byte write ends the program.
    void writeControl(const std::string& text) {
        std::size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(control(), text.data() + off, text.size() - off);
            if (n <= 0) Fail("control write");
            off += static_cast<std::size_t>(n);
        }
    }

    // Merged holds, per sequence number, how many PCs got that push across all workers and when
    // the latest of them got it.
    struct Merged {
        std::vector<uint32_t> count;
        std::vector<Clock::time_point> last;
        long delivered = 0;
    };

    // Reads only the first n sequences, and never past a worker's own counter array.
    Merged merge(std::size_t n) {
        Merged m;
        m.count.assign(n, 0);
        m.last.assign(n, Clock::time_point{});
        for (auto& w : workers_) {
            w->sync([&] {
                for (std::size_t i = 0; i < n && i < w->deliveries.count.size(); i++) {
                    m.count[i] += w->deliveries.count[i];
                    m.last[i] = std::max(m.last[i], w->deliveries.last[i]);
                    m.delivered += w->deliveries.count[i];
                }
            });
        }
        return m;
    }

    long pushesSeen() const {
        return sum([](const Worker& w) { return long(w.pushes); });
    }

    // Waits until `expected` more pushes arrived, or nothing arrived for `quiet`.
    void waitDeliveries(long base, long expected, Clock::duration quiet, Clock::duration limit) const {
        auto deadline = Clock::now() + limit;
        long seen = pushesSeen();
        auto lastChange = Clock::now();
        while (seen - base < expected && Clock::now() < deadline && Clock::now() - lastChange < quiet) {
            std::this_thread::sleep_for(1ms);
            long now = pushesSeen();
            if (now != seen) {
                seen = now;
                lastChange = Clock::now();
            }
        }
    }

    void ratePhase(Figures& f) {
        const std::size_t n = static_cast<std::size_t>(o_.ratePushes);
        for (auto& w : workers_) w->resetDeliveries(n);
        // Connected before the clock starts: the first push would otherwise also time the fake
        // backend's accept.
        control();
        std::vector<Clock::time_point> sent(n);
        const long base = pushesSeen();
        const double cpu0 = testing::CpuMicros(host_);
        const double self0 = SelfCpuMicros();
        // period is 1e9 / rate ns: 200 pushes/s gives 5 ms, so 1000 pushes take about 5 s.
        // Advancing next by the period, not from now, keeps a late wake-up from shifting later
        // pushes.
        const auto period = std::chrono::nanoseconds(1000000000LL / std::max(1, o_.rate));
        auto next = Clock::now();
        for (std::size_t seq = 0; seq < n; seq++) {
            std::this_thread::sleep_until(next);
            // Sequence numbers cycle through the rooms: with 50 rooms, pushes 0, 50, 100 and so on
            // go to room 0.
            std::string line = stateUpdate(static_cast<int>(seq % static_cast<std::size_t>(o_.rooms)), seq);
            sent[seq] = Clock::now();
            writeControl(line);
            next += period;
        }
        // Each push reaches every machine of one room, so 1000 pushes × 100 machines expect 100000
        // deliveries.
        const long expected = static_cast<long>(n) * o_.machines;
        waitDeliveries(base, expected, 2s, 30s);
        const double cpu = testing::CpuMicros(host_) - cpu0;
        const double self = SelfCpuMicros() - self0;
        Merged m = merge(n);
        std::vector<double> roomMs;
        for (std::size_t i = 0; i < n; i++) {
            // Only pushes that reached all machines of their room enter the latency; its value is
            // the latest arrival minus the send time.
            if (m.count[i] >= static_cast<uint32_t>(o_.machines))
                roomMs.push_back(std::chrono::duration<double, std::milli>(m.last[i] - sent[i]).count());
        }
        f.rateDelivered = m.delivered;
        f.rateExpected = expected;
        // Per-message figures divide by delivered messages, not expected ones, and give 0 when
        // nothing arrived.
        f.rateCpuUsPerMsg = m.delivered > 0 ? cpu / static_cast<double>(m.delivered) : 0;
        f.rateRoomP50Ms = percentile(roomMs, 0.50);
        f.rateRoomP99Ms = percentile(roomMs, 0.99);
        (void)self;
    }

    void burstPhase(Figures& f) {
        const std::size_t n = static_cast<std::size_t>(o_.burst);
        for (auto& w : workers_) w->resetDeliveries(n);
        std::string all;
        for (std::size_t seq = 0; seq < n; seq++)
            all += stateUpdate(static_cast<int>(seq % static_cast<std::size_t>(o_.rooms)), seq);
        const long base = pushesSeen();
        const double cpu0 = testing::CpuMicros(host_);
        const double self0 = SelfCpuMicros();
        const auto t0 = Clock::now();
        // One write carries the whole burst, so the controller is offered every push at once.
        writeControl(all);
        const long expected = static_cast<long>(n) * o_.machines;
        waitDeliveries(base, expected, 3s, 60s);
        const double cpu = testing::CpuMicros(host_) - cpu0;
        const double self = SelfCpuMicros() - self0;
        Merged m = merge(n);
        Clock::time_point lastAt = t0;
        for (const auto& t : m.last) lastAt = std::max(lastAt, t);
        // The burst's duration runs from t0 to the latest delivery of any sequence. If nothing
        // arrived it is 0, and the rate below is then 0.
        const double seconds = std::chrono::duration<double>(lastAt - t0).count();
        f.burstDelivered = m.delivered;
        f.burstExpected = expected;
        f.burstLostPct =
            expected > 0 ? 100.0 * static_cast<double>(expected - m.delivered) / static_cast<double>(expected)
                         : 0;
        f.burstCpuUsPerMsg = m.delivered > 0 ? cpu / static_cast<double>(m.delivered) : 0;
        f.burstMsgsPerSecond = seconds > 0 ? static_cast<double>(m.delivered) / seconds : 0;
        // The load program's own CPU per received message is the floor its receiving puts under
        // the figures.
        f.loadCpuUsPerMsg = m.delivered > 0 ? self / static_cast<double>(m.delivered) : 0;
    }

    Options o_;
    std::string dir_;
    pid_t backend_ = -1, host_ = -1;
    // Stays -1 until control() first connects.
    int control_ = -1;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

// The Run's destructor runs tearDown again after Go returns or throws; its second call finds
// nothing left to stop or remove.
Figures RunLoad(const Options& o) {
    Run run(o);
    return run.Go();
}

}  // namespace velquon::load
