// velquon-load: drives the controller's client-PC side from outside and reports the controller's
// CPU time per unit of work. It runs in a network namespace of its own (loopback only), starts the
// fake backend and the test host there as processes, logs the host in over its bridge, opens N
// client-PC connections and then runs three phases: registrations, state updates at a fixed rate,
// and a burst of state updates. Every loop is bounded in count and in time. --self-test puts a
// plain forked sender in place of the controller and measures how many messages/s the load
// program itself can take, and what the plain sender's sends alone cost it (the floor under the
// controller's push figures on this machine).

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/bridge_client.h"
#include "peers/cafe_fixture.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velquon::util::Json;

constexpr uint16_t kBackendWsPort = 7272;
constexpr uint16_t kBackendHttpPort = 7280;
constexpr uint16_t kControlPort = 7290;
constexpr uint16_t kClientWsPort = 7001;
constexpr uint16_t kBridgePort = 7300;
constexpr const char* kBridgeToken = "load-bridge-token";

struct Options {
    int n = 5000;
    int rooms = 50;
    int machines = 0;  // per room; from n / rooms when not given
    int rate = 200;
    int ratePushes = 1000;
    int burst = 2000;
    int regRounds = 3;
    int window = 200;
    int threads = 4;
    std::string bin;
    bool keep = false;
    // Measures the load program's own ceiling: a forked sender in place of the controller.
    bool selfTest = false;
    int selfTestFrames = 8;  // frames the sender writes to one connection at a time
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "velquon-load: " << why << "\n"
              << "usage: velquon-load [--n N] [--rooms R] [--machines K] [--rate PUSHES_PER_S]\n"
                 "                    [--rate-pushes P] [--burst B] [--reg-rounds N] [--window W]\n"
                 "                    [--threads T] [--bin DIR] [--keep]\n"
                 "       velquon-load --self-test [--n N] [--rooms R] [--rate PUSHES_PER_S] [--rate-pushes P]\n"
                 "                    [--burst B] [--threads T] [--frames-per-write F]\n";
    std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "velquon-load: " << why << "\n";
    std::exit(1);
}

// ---- processes and /proc ----

struct Child {
    pid_t pid = -1;
    std::string name;
};

// Children die with the load program, so nothing outlives the namespace.
Child spawn(const std::string& name, const std::vector<std::string>& args, const std::string& outFile) {
    pid_t pid = ::fork();
    if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (null >= 0) ::dup2(null, 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    return Child{pid, name};
}

void stopChild(Child& c) {
    if (c.pid <= 0) return;
    ::kill(c.pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
            c.pid = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    c.pid = -1;
}

// utime + stime of the whole process, in microseconds.
double cpuMicros(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status, as a number (kB for memory).
long statusValue(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

long openDescriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        n++;
    return ec ? -1 : n;
}

double selfCpuMicros() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(u.ru_utime) + us(u.ru_stime);
}

void enterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0)
        fail("unshare(CLONE_NEWNET): " + std::string(std::strerror(errno)) +
             " (needs root or CAP_SYS_ADMIN)");
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("lo: " + std::string(std::strerror(errno)));
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("lo up: " + std::string(std::strerror(errno)));
    ::close(s);
}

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

// ---- client PCs ----

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Delivery records of one worker: per push sequence number, how many PCs got it and when the last did.
struct Deliveries {
    std::vector<uint32_t> count;
    std::vector<Clock::time_point> last;
    void resize(std::size_t n) {
        count.assign(n, 0);
        last.assign(n, Clock::time_point{});
    }
};

class Worker;

// One client PC: the handshake through Beast, then raw frames (server frames are unmasked; ours
// carry a zero mask), several frames per read.
struct Pc {
    Worker* worker = nullptr;
    int index = 0;
    std::unique_ptr<beast::websocket::stream<tcp::socket>> ws;
    std::vector<char> in;
    std::size_t used = 0;
    std::string out;
    std::string sending;
    bool writing = false;
    bool open = false;
    Clock::time_point regSent{};
    bool regPending = false;
};

class Worker {
public:
    Worker() : guard_(asio::make_work_guard(io_)) {}

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::unique_ptr<Pc>> pcs;
    std::thread thread;

    // Counters read by the main thread.
    std::atomic<int> opened{0};
    std::atomic<int> failed{0};
    std::atomic<unsigned> nextSource_{0};
    std::atomic<int> closedByPeer{0};
    std::atomic<int> acks{0};
    std::atomic<long> pushes{0};
    std::atomic<long> otherMessages{0};
    Clock::time_point firstPush{};  // touched on the io thread; read by main once quiet

    // Registration rounds, driven on the io thread.
    std::vector<double> regLatencyUs;  // read by main only after the round ends
    std::size_t nextToRegister = 0;
    int inflight = 0;
    int window = 1;
    int round = 0;

    Deliveries deliveries;  // touched on the io thread; read by main once quiet

    void start() {
        thread = std::thread([this] { io_.run(); });
    }
    void stop() {
        guard_.reset();
        asio::post(io_, [this] {
            for (auto& pc : pcs) {
                if (pc->ws) {
                    beast::error_code ec;
                    pc->ws->next_layer().close(ec);
                }
            }
            io_.stop();
        });
        if (thread.joinable()) thread.join();
    }

    void connectAll(uint16_t port = kClientWsPort) {
        asio::post(io_, [this, port] {
            for (auto& pc : pcs) connect(*pc, port);
        });
    }

    void startRound(int r, int w) {
        asio::post(io_, [this, r, w] {
            round = r;
            window = std::max(1, w);
            nextToRegister = 0;
            inflight = 0;
            regLatencyUs.clear();
            regLatencyUs.reserve(pcs.size());
            fill();
        });
    }

    void resetDeliveries(std::size_t n) {
        std::promise<void> done;
        asio::post(io_, [&] {
            deliveries.resize(n);
            done.set_value();
        });
        done.get_future().wait();
    }

    // Runs fn on the io thread and waits.
    template <typename F>
    void sync(F fn) {
        std::promise<void> done;
        asio::post(io_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    void connect(Pc& pc, uint16_t port) {
        pc.ws = std::make_unique<beast::websocket::stream<tcp::socket>>(io_);
        // Each PC from an address of its own, as in a cafe (the server caps connections per address).
        const unsigned n = nextSource_++;
        beast::error_code bindEc;
        pc.ws->next_layer().open(tcp::v4(), bindEc);
        pc.ws->next_layer().bind(tcp::endpoint(asio::ip::make_address_v4(asio::ip::address_v4::uint_type(
                                                   (127u << 24) | ((1u << 16) + n + 1))),
                                               0),
                                 bindEc);
        pc.ws->next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          [this, &pc, port](beast::error_code ec) {
                                              if (ec) return failed++, void();
                                              pc.ws->async_handshake("127.0.0.1:" + std::to_string(port),
                                                                     "/ws",
                                                                     [this, &pc](beast::error_code ec2) {
                                                                         if (ec2) return failed++, void();
                                                                         pc.open = true;
                                                                         pc.in.resize(8192);
                                                                         opened++;
                                                                         read(pc);
                                                                     });
                                          });
    }

    void fill() {
        while (inflight < window && nextToRegister < pcs.size()) {
            Pc& pc = *pcs[nextToRegister++];
            if (!pc.open) continue;
            register_(pc);
            inflight++;
        }
    }

    void register_(Pc& pc) {
        const int i = pc.index;
        Json m{{"cmd", "CLIENT_REGISTER"},
               {"clientId", "load-pc-" + std::to_string(i)},
               {"machineNo", std::to_string(i + 1)},
               {"computerName", "LOAD-PC-" + std::to_string(i + 1)},
               {"ip", "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}};
        pc.regSent = Clock::now();
        pc.regPending = true;
        sendText(pc, velquon::util::Dump(m));
    }

    static void appendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
        out.push_back(static_cast<char>(0x80 | opcode));
        const std::size_t n = payload.size();
        if (n < 126) {
            out.push_back(static_cast<char>(0x80 | n));
        } else if (n <= 0xFFFF) {
            out.push_back(static_cast<char>(0x80 | 126));
            out.push_back(static_cast<char>(n >> 8));
            out.push_back(static_cast<char>(n & 0xFF));
        } else {
            out.push_back(static_cast<char>(0x80 | 127));
            for (int s = 7; s >= 0; s--)
                out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * s)) & 0xFF));
        }
        out.append(4, '\0');  // a zero masking key leaves the payload as it is
        out.append(payload);
    }

    void sendText(Pc& pc, std::string_view text) {
        appendFrame(pc.out, 1, text);
        flush(pc);
    }

    void flush(Pc& pc) {
        if (pc.writing || pc.out.empty() || !pc.open) return;
        pc.writing = true;
        pc.sending.swap(pc.out);
        pc.out.clear();
        asio::async_write(pc.ws->next_layer(), asio::buffer(pc.sending),
                          [this, &pc](beast::error_code ec, std::size_t) {
                              pc.writing = false;
                              pc.sending.clear();
                              if (ec) return;
                              flush(pc);
                          });
    }

    void read(Pc& pc) {
        if (pc.used == pc.in.size()) pc.in.resize(pc.in.size() * 2);
        pc.ws->next_layer().async_read_some(asio::buffer(pc.in.data() + pc.used, pc.in.size() - pc.used),
                                            [this, &pc](beast::error_code ec, std::size_t n) {
                                                if (ec) {
                                                    if (pc.open) closedByPeer++;
                                                    pc.open = false;
                                                    return;
                                                }
                                                pc.used += n;
                                                parse(pc);
                                                if (pc.open) read(pc);
                                            });
    }

    void parse(Pc& pc) {
        std::size_t pos = 0;
        const auto* d = reinterpret_cast<const uint8_t*>(pc.in.data());
        const Clock::time_point now = Clock::now();
        while (pc.used - pos >= 2) {
            const uint8_t opcode = d[pos] & 0x0F;
            uint64_t len = d[pos + 1] & 0x7F;
            std::size_t head = 2;
            if (len == 126) {
                if (pc.used - pos < 4) break;
                len = (static_cast<uint64_t>(d[pos + 2]) << 8) | d[pos + 3];
                head = 4;
            } else if (len == 127) {
                if (pc.used - pos < 10) break;
                len = 0;
                for (int i = 0; i < 8; i++) len = (len << 8) | d[pos + 2 + i];
                head = 10;
            }
            if (pc.used - pos < head + len) break;
            std::string_view payload(pc.in.data() + pos + head, len);
            pos += head + len;
            if (opcode == 1 || opcode == 0) {
                message(pc, payload, now);
            } else if (opcode == 9) {
                appendFrame(pc.out, 10, payload);
                flush(pc);
            } else if (opcode == 8) {
                pc.open = false;
                closedByPeer++;
                return;
            }
        }
        if (pos > 0) {
            std::memmove(pc.in.data(), pc.in.data() + pos, pc.used - pos);
            pc.used -= pos;
        }
    }

    void message(Pc& pc, std::string_view text, Clock::time_point now) {
        static constexpr std::string_view kPush = "\"cmd\":\"AC_STATUS_PUSH\"";
        static constexpr std::string_view kTemp = "\"currentTemp\":";
        if (text.find(kPush) != std::string_view::npos) {
            if (pushes++ == 0) firstPush = now;
            auto at = text.find(kTemp);
            if (at == std::string_view::npos) return;
            std::size_t seq = 0;
            for (std::size_t i = at + kTemp.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
                seq = seq * 10 + static_cast<std::size_t>(text[i] - '0');
            if (seq < deliveries.count.size()) {
                deliveries.count[seq]++;
                deliveries.last[seq] = std::max(deliveries.last[seq], now);
            }
            return;
        }
        if (pc.regPending && text.find("\"cmd\":\"CLIENT_REGISTER_ACK\"") != std::string_view::npos) {
            pc.regPending = false;
            regLatencyUs.push_back(std::chrono::duration<double, std::micro>(now - pc.regSent).count());
            acks++;
            inflight--;
            fill();
            return;
        }
        otherMessages++;
    }
};

// ---- the run ----

struct Figures {
    // registration
    double regPerSecond = 0, regP50Ms = 0, regP99Ms = 0, regCpuUs = 0;
    long registrations = 0;
    double connectCpuUs = 0;
    // pushes at a fixed rate
    double rateRoomP50Ms = 0, rateRoomP99Ms = 0, rateCpuUsPerMsg = 0;
    long rateDelivered = 0, rateExpected = 0;
    // burst
    double burstMsgsPerSecond = 0, burstCpuUsPerMsg = 0;
    long burstDelivered = 0, burstExpected = 0;
    double burstLostPct = 0;
    // the controller
    long peakRssKb = 0, threads = 0, rssAfterRegKb = 0, rssIdleKb = 0, rssAfterLeaveKb = 0;
    // the load program itself
    double loadCpuUsPerMsg = 0;
};

class Run {
public:
    explicit Run(Options o) : o_(std::move(o)) {}

    Figures Go() {
        setUp();
        Figures f;
        f.rssIdleKb = statusValue(host_.pid, "VmRSS");
        const long idleFds = openDescriptors(host_.pid);
        connectPcs(f);
        registrations(f);
        f.rssAfterRegKb = statusValue(host_.pid, "VmRSS");
        ratePhase(f);
        burstPhase(f);
        f.peakRssKb = statusValue(host_.pid, "VmHWM");
        f.threads = statusValue(host_.pid, "Threads");
        // What comes back once every PC has gone: the controller has closed their sockets when its
        // descriptors are down to what it had before they came.
        for (auto& w : workers_) w->stop();
        for (int i = 0; i < 200 && openDescriptors(host_.pid) > idleFds + 2; i++)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(1s);
        f.rssAfterLeaveKb = statusValue(host_.pid, "VmRSS");
        if (::waitpid(host_.pid, nullptr, WNOHANG) == host_.pid) fail("the test host ended during the run");
        tearDown();
        return f;
    }

    ~Run() { tearDown(); }

private:
    void setUp() {
        char tmpl[] = "/tmp/velquon-load-XXXXXX";
        if (!::mkdtemp(tmpl)) fail("mkdtemp");
        dir_ = tmpl;
        backend_ =
            spawn("fake-backend",
                  {o_.bin + "/fake-backend", "--ws-port", std::to_string(kBackendWsPort), "--http-port",
                   std::to_string(kBackendHttpPort), "--control-port", std::to_string(kControlPort),
                   "--rooms", std::to_string(o_.rooms), "--machines", std::to_string(o_.machines)},
                  dir_ + "/backend.log");
        if (!waitForPort(kControlPort, 10s))
            fail("the fake backend did not start; see " + dir_ + "/backend.log");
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
        host_ = spawn("velquon-testhost", args, dir_ + "/host.log");
        if (!waitForPort(kBridgePort, 20s)) fail("the test host did not start; see " + dir_ + "/host.log");
        if (!waitForPort(kClientWsPort, 10s))
            fail("the client-PC server did not start; see " + dir_ + "/host.log");

        // The page logs in and connects the backend link; then it goes away.
        velquon::peers::BridgeClient page;
        if (page.Connect(kBridgePort, kBridgeToken) != 101) fail("bridge refused the connection");
        auto cafe = velquon::peers::LoadCafe(1, 1);
        auto login = page.Call(
            "BackendLogin",
            Json::array({{{"username", cafe.account.username}, {"password", cafe.account.password}}}));
        if (!login || (*login)["result"]["success"] != true)
            fail("login failed: " + (login ? login->dump() : "no answer"));
        Json user = (*login)["result"]["user"];
        std::string token = (*login)["result"]["token"];
        auto connected = page.Call("ConnectWithToken", Json::array({{{"token", token}, {"userInfo", user}}}));
        if (!connected) fail("ConnectWithToken: no answer");
        if (!page.WaitEvent("server-config-updated", 30s)) fail("the backend configuration never arrived");
        if (!page.WaitEvent("devices-updated", 30s)) fail("the device list never arrived");
        // Let the configuration's own follow-ups settle before measuring.
        std::this_thread::sleep_for(500ms);
        page.Close();
    }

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
        const auto deadline = Clock::now() + 5s;
        double before = cpuMicros(host_.pid);
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            const double now = cpuMicros(host_.pid);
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
        for (int t = 0; t < o_.threads; t++) workers_.push_back(std::make_unique<Worker>());
        for (int i = 0; i < o_.n; i++) {
            auto pc = std::make_unique<Pc>();
            Worker& w = *workers_[static_cast<std::size_t>(i % o_.threads)];
            pc->worker = &w;
            pc->index = i;
            w.pcs.push_back(std::move(pc));
        }
        for (auto& w : workers_) w->start();
        const double cpu0 = cpuMicros(host_.pid);
        for (auto& w : workers_) w->connectAll();
        auto done = [&] { return sum([](const Worker& w) { return long(w.opened + w.failed); }) >= o_.n; };
        if (!waitUntil(done, 60s)) fail("connections did not open in time");
        long opened = sum([](const Worker& w) { return long(w.opened); });
        if (opened < o_.n)
            fail("only " + std::to_string(opened) + " of " + std::to_string(o_.n) + " connections opened");
        std::this_thread::sleep_for(200ms);
        f.connectCpuUs = (cpuMicros(host_.pid) - cpu0) / o_.n;
    }

    void registrations(Figures& f) {
        std::vector<double> latencies;
        double cpu = 0, seconds = 0;
        long total = 0;
        const int perWorker = std::max(1, o_.window / o_.threads);
        for (int round = 0; round < o_.regRounds; round++) {
            for (auto& w : workers_) w->acks = 0;
            const double cpu0 = cpuMicros(host_.pid);
            const auto t0 = Clock::now();
            for (auto& w : workers_) w->startRound(round, perWorker);
            auto done = [&] { return sum([](const Worker& w) { return long(w.acks); }) >= o_.n; };
            if (!waitUntil(done, 120s)) fail("registrations did not complete in time");
            const auto t1 = Clock::now();
            // Work the controller does after its answer (hooks, logs, batched saves) belongs to the
            // registration, and must not spill into the pushes measured next.
            std::this_thread::sleep_for(100ms);
            settle();
            cpu += cpuMicros(host_.pid) - cpu0;
            seconds += std::chrono::duration<double>(t1 - t0).count();
            total += o_.n;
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
        if (control_ >= 0) return control_;
        asio::io_context io;
        control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kControlPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("control connection");
        // Each push is one small write: none may wait for the ACK of the one before.
        int one = 1;
        ::setsockopt(control_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return control_;
    }

    void writeControl(const std::string& text) {
        std::size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(control(), text.data() + off, text.size() - off);
            if (n <= 0) fail("control write");
            off += static_cast<std::size_t>(n);
        }
    }

    struct Merged {
        std::vector<uint32_t> count;
        std::vector<Clock::time_point> last;
        long delivered = 0;
    };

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
        const double cpu0 = cpuMicros(host_.pid);
        const double self0 = selfCpuMicros();
        const auto period = std::chrono::nanoseconds(1000000000LL / std::max(1, o_.rate));
        auto next = Clock::now();
        for (std::size_t seq = 0; seq < n; seq++) {
            std::this_thread::sleep_until(next);
            std::string line = stateUpdate(static_cast<int>(seq % static_cast<std::size_t>(o_.rooms)), seq);
            sent[seq] = Clock::now();
            writeControl(line);
            next += period;
        }
        const long expected = static_cast<long>(n) * o_.machines;
        waitDeliveries(base, expected, 2s, 30s);
        const double cpu = cpuMicros(host_.pid) - cpu0;
        const double self = selfCpuMicros() - self0;
        Merged m = merge(n);
        std::vector<double> roomMs;
        for (std::size_t i = 0; i < n; i++) {
            if (m.count[i] >= static_cast<uint32_t>(o_.machines))
                roomMs.push_back(std::chrono::duration<double, std::milli>(m.last[i] - sent[i]).count());
        }
        f.rateDelivered = m.delivered;
        f.rateExpected = expected;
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
        const double cpu0 = cpuMicros(host_.pid);
        const double self0 = selfCpuMicros();
        const auto t0 = Clock::now();
        writeControl(all);
        const long expected = static_cast<long>(n) * o_.machines;
        waitDeliveries(base, expected, 3s, 60s);
        const double cpu = cpuMicros(host_.pid) - cpu0;
        const double self = selfCpuMicros() - self0;
        Merged m = merge(n);
        Clock::time_point lastAt = t0;
        for (const auto& t : m.last) lastAt = std::max(lastAt, t);
        const double seconds = std::chrono::duration<double>(lastAt - t0).count();
        f.burstDelivered = m.delivered;
        f.burstExpected = expected;
        f.burstLostPct =
            expected > 0 ? 100.0 * static_cast<double>(expected - m.delivered) / static_cast<double>(expected)
                         : 0;
        f.burstCpuUsPerMsg = m.delivered > 0 ? cpu / static_cast<double>(m.delivered) : 0;
        f.burstMsgsPerSecond = seconds > 0 ? static_cast<double>(m.delivered) / seconds : 0;
        f.loadCpuUsPerMsg = m.delivered > 0 ? self / static_cast<double>(m.delivered) : 0;
    }

    Options o_;
    std::string dir_;
    Child backend_, host_;
    int control_ = -1;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// ---- the self-test: the load program's own ceiling ----

// The sender, in a child forked before any thread exists: accepts the N connections, then writes
// B pre-encoded AC_STATUS_PUSH frames to each room's K connections (rooms in turn, F frames per
// write), from four threads, as fast as the receivers take them. It costs the load program nothing.
constexpr std::size_t kSenderThreads = 4;
constexpr std::size_t kAnswerThreads = 2;
constexpr std::size_t kPlainAnswerBytes = 1200;

// A plain answerer's loop: reads the PCs' frames on its share of the connections and answers each
// with one fixed frame, until stop is set. A frame is counted whole by its header; nothing is parsed.
void answerFrames(const std::vector<int>& fds, const std::string& answer, const std::atomic<bool>& stop) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::string> pending(fds.size());
    for (std::size_t i = 0; i < fds.size(); i++) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
    }
    epoll_event events[256];
    char buf[4096];
    while (!stop) {
        const int k = ::epoll_wait(ep, events, 256, 20);
        for (int j = 0; j < k; j++) {
            const std::size_t i = events[j].data.u64;
            const ssize_t n = ::read(fds[i], buf, sizeof buf);
            if (n <= 0) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                continue;
            }
            std::string& in = pending[i];
            in.append(buf, static_cast<std::size_t>(n));
            for (;;) {
                if (in.size() < 2) break;
                std::size_t len = static_cast<unsigned char>(in[1]) & 0x7F, head = 2;
                if (len == 126) {
                    if (in.size() < 4) break;
                    len = (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8) |
                          static_cast<unsigned char>(in[3]);
                    head = 4;
                } else if (len == 127) {
                    break;  // the PCs never send one this long
                }
                if (static_cast<unsigned char>(in[1]) & 0x80) head += 4;
                if (in.size() < head + len) break;
                in.erase(0, head + len);
                ::send(fds[i], answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }
    ::close(ep);
}

// It waits for command bytes on commandFd: 'a' starts answering the PCs' registrations from two
// threads (as many as the controller's network threads) and 's' stops it; 'r' sends o.ratePushes
// pushes at o.rate a second from one thread, one frame per write (the floor under the controller's
// figure at a fixed rate); 'b' sends the burst.
[[noreturn]] void runSelfTestSender(const Options& o, int listenFd, int commandFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::v4(), listenFd);
    std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> conns;
    for (int i = 0; i < o.n; i++) {
        auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(acceptor.accept());
        ws->accept();
        conns.push_back(std::move(ws));
    }
    // Connection j is in room j / K; room r gets pushes r, r + R, r + 2R, ...
    auto frame = [&](int seq) {
        std::string payload = velquon::util::Dump(Json{{"cmd", "AC_STATUS_PUSH"},
                                                       {"roomNo", std::to_string(1001 + seq % o.rooms)},
                                                       {"online", true},
                                                       {"currentTemp", seq},
                                                       {"setTemp", 24},
                                                       {"mode", "cool"},
                                                       {"fanSpeed", "自动"},
                                                       {"power", "on"},
                                                       {"minTemp", 16},
                                                       {"maxTemp", 30},
                                                       {"allowClientControl", true}});
        std::string f(1, static_cast<char>(0x81));
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(payload.size()));
        } else {
            f.push_back(static_cast<char>(126));
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xFF));
        }
        return f + payload;
    };
    const int perRoom = (o.burst + o.rooms - 1) / o.rooms;
    const int chunks = (perRoom + o.selfTestFrames - 1) / o.selfTestFrames;
    std::vector<std::vector<std::string>> chunk(static_cast<std::size_t>(o.rooms),
                                                std::vector<std::string>(static_cast<std::size_t>(chunks)));
    for (int seq = 0; seq < o.burst; seq++) {
        const int r = seq % o.rooms, k = seq / o.rooms;
        chunk[static_cast<std::size_t>(r)][static_cast<std::size_t>(k / o.selfTestFrames)] += frame(seq);
    }
    std::vector<std::string> rateFrames;
    for (int seq = 0; seq < o.ratePushes; seq++) rateFrames.push_back(frame(seq));
    auto ratePhase = [&] {
        const auto period = std::chrono::nanoseconds(1000000000LL / std::max(1, o.rate));
        auto next = Clock::now();
        for (int seq = 0; seq < o.ratePushes; seq++) {
            std::this_thread::sleep_until(next);
            const std::size_t room = static_cast<std::size_t>(seq % o.rooms);
            const auto& bytes = rateFrames[static_cast<std::size_t>(seq)];
            for (std::size_t j = room * static_cast<std::size_t>(o.machines);
                 j < (room + 1) * static_cast<std::size_t>(o.machines) && j < conns.size(); j++) {
                beast::error_code ec;
                asio::write(conns[j]->next_layer(), asio::buffer(bytes), ec);
            }
            next += period;
        }
    };
    auto blast = [&](std::size_t from, std::size_t to) {
        for (int c = 0; c < chunks; c++) {
            for (std::size_t j = from; j < to; j++) {
                const std::string& bytes =
                    chunk[j / static_cast<std::size_t>(o.machines) % static_cast<std::size_t>(o.rooms)]
                         [static_cast<std::size_t>(c)];
                if (bytes.empty()) continue;
                beast::error_code ec;
                asio::write(conns[j]->next_layer(), asio::buffer(bytes), ec);
            }
        }
    };
    auto burst = [&] {
        std::vector<std::thread> senders;
        const std::size_t per = (conns.size() + kSenderThreads - 1) / kSenderThreads;
        for (std::size_t t = 0; t < kSenderThreads; t++)
            senders.emplace_back(
                [&, t] { blast(std::min(conns.size(), t * per), std::min(conns.size(), (t + 1) * per)); });
        for (auto& t : senders) t.join();
    };
    // One fixed answer for every registration; its size is a setting of the floor, not the controller's.
    std::string answer;
    {
        std::string payload = R"({"cmd":"CLIENT_REGISTER_ACK","data":")";
        payload.append(kPlainAnswerBytes - payload.size() - 2, 'x');
        payload += "\"}";
        answer = {static_cast<char>(0x81), static_cast<char>(126), static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size() & 0xFF)};
        answer += payload;
    }
    std::atomic<bool> stopAnswering{false};
    std::vector<std::thread> answerers;
    auto stopAnswerers = [&] {
        stopAnswering = true;
        for (auto& t : answerers) t.join();
        answerers.clear();
        stopAnswering = false;
    };
    // Until the parent ends this process.
    for (char command = 0; ::read(commandFd, &command, 1) == 1;) {
        if (command == 'a') {
            for (std::size_t t = 0; t < kAnswerThreads; t++) {
                std::vector<int> fds;
                for (std::size_t j = t; j < conns.size(); j += kAnswerThreads)
                    fds.push_back(conns[j]->next_layer().native_handle());
                answerers.emplace_back(
                    [&answer, &stopAnswering, fds = std::move(fds)] { answerFrames(fds, answer, stopAnswering); });
            }
        }
        if (command == 's') stopAnswerers();
        if (command == 'r') ratePhase();
        if (command == 'b') burst();
    }
    stopAnswerers();
    for (;;) ::pause();
}

struct SelfTestFigures {
    double messagesPerSecond = 0, cpuUsPerMessage = 0;
    long delivered = 0, expected = 0;
    // The plain sender's own CPU per delivered message: what sending alone costs on this machine.
    double senderCpuUsRate = 0, senderCpuUsBurst = 0;
    long rateDelivered = 0, rateExpected = 0;
    // The same for a plain answerer of registrations: its CPU per answer, and answers had.
    double answerCpuUs = 0;
    long answers = 0, answersExpected = 0;
};

SelfTestFigures runSelfTest(const Options& o) {
    const uint16_t port = kClientWsPort;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0)
        fail("self-test listener: " + std::string(std::strerror(errno)));
    int command[2];
    if (::pipe2(command, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
    const pid_t sender = ::fork();
    if (sender < 0) fail("fork: " + std::string(std::strerror(errno)));
    if (sender == 0) {
        ::close(command[1]);
        runSelfTestSender(o, fd, command[0]);
    }
    ::close(fd);
    ::close(command[0]);
    auto order = [&](char c) {
        if (::write(command[1], &c, 1) != 1) fail("self-test: the sender is gone");
    };
    Child child{sender, "sender"};

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads; t++) workers.push_back(std::make_unique<Worker>());
    for (int i = 0; i < o.n; i++) {
        auto pc = std::make_unique<Pc>();
        Worker& w = *workers[static_cast<std::size_t>(i % o.threads)];
        pc->worker = &w;
        pc->index = i;
        w.pcs.push_back(std::move(pc));
    }
    for (auto& w : workers) w->start();
    auto total = [&](auto field) {
        long s = 0;
        for (const auto& w : workers) s += field(*w);
        return s;
    };
    for (auto& w : workers) w->connectAll(port);
    const auto connectBy = Clock::now() + 60s;
    while (total([](const Worker& w) { return long(w.opened + w.failed); }) < o.n && Clock::now() < connectBy)
        std::this_thread::sleep_for(1ms);
    if (total([](const Worker& w) { return long(w.opened); }) < o.n)
        fail("self-test: connections did not open");
    std::this_thread::sleep_for(300ms);  // the receivers' last handshakes complete
    // Waits until `expected` more pushes have arrived or none came for 5 s.
    auto await = [&](long expected) {
        const long base = total([](const Worker& w) { return long(w.pushes); });
        const auto deadline = Clock::now() + 120s;
        auto lastChange = Clock::now();
        long seen = 0;
        while (seen < expected && Clock::now() < deadline && Clock::now() - lastChange < 5s) {
            std::this_thread::sleep_for(1ms);
            long now = total([](const Worker& w) { return long(w.pushes); }) - base;
            if (now != seen) seen = now, lastChange = Clock::now();
        }
        return seen;
    };
    SelfTestFigures f;
    // Registration rounds against the plain answerer, as the load drives the controller's.
    order('a');
    double answer0 = cpuMicros(sender);
    const int perWorker = std::max(1, o.window / o.threads);
    for (int round = 0; round < o.regRounds; round++) {
        for (auto& w : workers) w->acks = 0;
        for (auto& w : workers) w->startRound(round, perWorker);
        const auto by = Clock::now() + 60s;
        while (total([](const Worker& w) { return long(w.acks); }) < o.n && Clock::now() < by)
            std::this_thread::sleep_for(1ms);
        f.answers += total([](const Worker& w) { return long(w.acks); });
    }
    f.answersExpected = static_cast<long>(o.regRounds) * o.n;
    f.answerCpuUs = f.answers > 0 ? (cpuMicros(sender) - answer0) / static_cast<double>(f.answers) : 0;
    order('s');

    f.rateExpected = static_cast<long>(o.ratePushes) * o.machines;
    double sender0 = cpuMicros(sender);
    order('r');
    f.rateDelivered = await(f.rateExpected);
    f.senderCpuUsRate =
        f.rateDelivered > 0 ? (cpuMicros(sender) - sender0) / static_cast<double>(f.rateDelivered) : 0;

    for (auto& w : workers) w->resetDeliveries(static_cast<std::size_t>(o.burst));
    const double cpu0 = selfCpuMicros();
    sender0 = cpuMicros(sender);
    f.expected = static_cast<long>(o.burst) * o.machines;
    order('b');
    await(f.expected);
    const double cpu = selfCpuMicros() - cpu0;
    const double senderCpu = cpuMicros(sender) - sender0;
    Clock::time_point first = Clock::time_point::max(), last{};
    for (auto& w : workers) {
        w->sync([&] {
            if (w->pushes > 0) first = std::min(first, w->firstPush);
            for (const auto& t : w->deliveries.last) last = std::max(last, t);
            for (uint32_t c : w->deliveries.count) f.delivered += c;
        });
    }
    const double seconds = f.delivered > 0 ? std::chrono::duration<double>(last - first).count() : 0;
    f.messagesPerSecond = seconds > 0 ? static_cast<double>(f.delivered) / seconds : 0;
    f.cpuUsPerMessage = f.delivered > 0 ? cpu / static_cast<double>(f.delivered) : 0;
    f.senderCpuUsBurst = f.delivered > 0 ? senderCpu / static_cast<double>(f.delivered) : 0;
    for (auto& w : workers) w->stop();
    ::close(command[1]);
    stopChild(child);
    return f;
}

void printSelfTest(const Options& o, const SelfTestFigures& f) {
    std::printf(
        "velquon-load --self-test: %d connections (%d rooms x %d), %d pushes, %d frames per write, %d "
        "threads\n",
        o.n, o.rooms, o.machines, o.burst, o.selfTestFrames, o.threads);
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| messages/s taken | %.0f |\n", f.messagesPerSecond);
    std::printf("| load program CPU per received message | %.2f us (%.0f msgs/s per core) |\n",
                f.cpuUsPerMessage, f.cpuUsPerMessage > 0 ? 1e6 / f.cpuUsPerMessage : 0);
    std::printf("| delivered | %ld of %ld |\n", f.delivered, f.expected);
    std::printf("| plain sender CPU per delivered message, %d pushes/s | %.2f us (%ld of %ld delivered) |\n",
                o.rate, f.senderCpuUsRate, f.rateDelivered, f.rateExpected);
    std::printf("| plain sender CPU per delivered message, burst | %.2f us |\n", f.senderCpuUsBurst);
    std::printf("| plain answerer CPU per registration answered (%zu B answer, %zu threads) | %.2f us (%ld of %ld) |\n",
                kPlainAnswerBytes, kAnswerThreads, f.answerCpuUs, f.answers, f.answersExpected);
    Json j{{"self_test", true},
           {"n", o.n},
           {"rooms", o.rooms},
           {"machines", o.machines},
           {"burst", o.burst},
           {"frames_per_write", o.selfTestFrames},
           {"threads", o.threads},
           {"messages_per_s", std::round(f.messagesPerSecond)},
           {"load_cpu_us_per_message", f.cpuUsPerMessage},
           {"delivered", f.delivered},
           {"expected", f.expected},
           {"rate", o.rate},
           {"rate_pushes", o.ratePushes},
           {"rate_delivered", f.rateDelivered},
           {"sender_cpu_us_per_message_rate", f.senderCpuUsRate},
           {"sender_cpu_us_per_message_burst", f.senderCpuUsBurst},
           {"answerer_cpu_us_per_registration", f.answerCpuUs},
           {"answers", f.answers}};
    std::printf("%s\n", j.dump().c_str());
}

int intArg(const std::string& flag, const char* text, int min, int max) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || v < min || v > max) usage("bad value for " + flag);
    return static_cast<int>(v);
}

std::string ownDir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

void print(const Options& o, const Figures& f) {
    std::printf(
        "velquon-load: N=%d (%d rooms x %d machines), %d registration rounds, %d pushes at %d/s, burst %d\n",
        o.n, o.rooms, o.machines, o.regRounds, o.ratePushes, o.rate, o.burst);
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| registrations/s | %.0f |\n", f.regPerSecond);
    std::printf("| registration p50 / p99 (window %d) | %.2f ms / %.2f ms |\n", o.window, f.regP50Ms,
                f.regP99Ms);
    std::printf("| CPU per registration | %.1f us |\n", f.regCpuUs);
    std::printf("| CPU per connection opened | %.1f us |\n", f.connectCpuUs);
    std::printf("| whole room reached at %d pushes/s, p50 / p99 | %.2f ms / %.2f ms |\n", o.rate,
                f.rateRoomP50Ms, f.rateRoomP99Ms);
    std::printf("| CPU per delivered push message, %d pushes/s | %.2f us |\n", o.rate, f.rateCpuUsPerMsg);
    std::printf("| deliveries at %d pushes/s | %ld of %ld |\n", o.rate, f.rateDelivered, f.rateExpected);
    std::printf("| burst: delivered messages/s | %.0f |\n", f.burstMsgsPerSecond);
    std::printf("| burst: CPU per message | %.2f us |\n", f.burstCpuUsPerMsg);
    std::printf("| burst: deliveries lost | %.2f %% (%ld of %ld delivered) |\n", f.burstLostPct,
                f.burstDelivered, f.burstExpected);
    std::printf("| peak RSS (VmHWM) | %.1f MB |\n", static_cast<double>(f.peakRssKb) / 1024);
    std::printf("| RSS logged in, before the PCs connect | %.1f MB |\n",
                static_cast<double>(f.rssIdleKb) / 1024);
    std::printf("| RSS after registrations | %.1f MB |\n", static_cast<double>(f.rssAfterRegKb) / 1024);
    std::printf("| RSS after the PCs left | %.1f MB |\n", static_cast<double>(f.rssAfterLeaveKb) / 1024);
    std::printf("| threads | %ld |\n", f.threads);
    std::printf("| load program CPU per received message (burst) | %.2f us (%.0f msgs/s per core) |\n",
                f.loadCpuUsPerMsg, f.loadCpuUsPerMsg > 0 ? 1e6 / f.loadCpuUsPerMsg : 0);
    Json j{{"n", o.n},
           {"rooms", o.rooms},
           {"machines", o.machines},
           {"registrations_per_s", std::round(f.regPerSecond)},
           {"registration_p50_ms", f.regP50Ms},
           {"registration_p99_ms", f.regP99Ms},
           {"cpu_us_per_registration", f.regCpuUs},
           {"cpu_us_per_connection", f.connectCpuUs},
           {"rate", o.rate},
           {"room_reached_p50_ms", f.rateRoomP50Ms},
           {"room_reached_p99_ms", f.rateRoomP99Ms},
           {"cpu_us_per_push_message_rate", f.rateCpuUsPerMsg},
           {"rate_delivered", f.rateDelivered},
           {"rate_expected", f.rateExpected},
           {"burst", o.burst},
           {"burst_messages_per_s", std::round(f.burstMsgsPerSecond)},
           {"cpu_us_per_push_message_burst", f.burstCpuUsPerMsg},
           {"burst_lost_pct", f.burstLostPct},
           {"burst_delivered", f.burstDelivered},
           {"burst_expected", f.burstExpected},
           {"peak_rss_mb", static_cast<double>(f.peakRssKb) / 1024},
           {"rss_after_leave_mb", static_cast<double>(f.rssAfterLeaveKb) / 1024},
           {"threads", f.threads},
           {"load_cpu_us_per_message", f.loadCpuUsPerMsg}};
    std::printf("%s\n", j.dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (flag == "--keep") {
            o.keep = true;
            continue;
        }
        if (flag == "--self-test") {
            o.selfTest = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value for " + flag);
        const char* v = argv[++i];
        if (flag == "--n")
            o.n = intArg(flag, v, 1, 60000);
        else if (flag == "--rooms")
            o.rooms = intArg(flag, v, 1, 10000);
        else if (flag == "--machines")
            o.machines = intArg(flag, v, 1, 60000);
        else if (flag == "--rate")
            o.rate = intArg(flag, v, 1, 100000);
        else if (flag == "--rate-pushes")
            o.ratePushes = intArg(flag, v, 1, 1000000);
        else if (flag == "--burst")
            o.burst = intArg(flag, v, 1, 1000000);
        else if (flag == "--reg-rounds")
            o.regRounds = intArg(flag, v, 1, 100);
        else if (flag == "--window")
            o.window = intArg(flag, v, 1, 60000);
        else if (flag == "--threads")
            o.threads = intArg(flag, v, 1, 64);
        else if (flag == "--frames-per-write")
            o.selfTestFrames = intArg(flag, v, 1, 1000);
        else if (flag == "--bin")
            o.bin = v;
        else
            usage("unknown flag " + flag);
    }
    if (o.machines == 0) o.machines = std::max(1, o.n / o.rooms);
    o.n = o.rooms * o.machines;
    if (o.bin.empty()) o.bin = ownDir();

    // Before any thread exists: the namespace is the calling thread's.
    enterOwnNetworkNamespace();
    if (o.selfTest) {
        SelfTestFigures f = runSelfTest(o);
        printSelfTest(o, f);
        return f.delivered == f.expected && f.rateDelivered == f.rateExpected && f.answers == f.answersExpected
                   ? 0
                   : 1;
    }
    Run run(o);
    Figures f = run.Go();
    print(o, f);
    return 0;
}
