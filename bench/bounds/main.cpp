// velquon-bounds: what the controller holds when peers that need no login push at its bounds.
// Each scenario starts the fake backend and a fresh test host in a network namespace of its own
// (loopback only, with a range routed to it that nothing there answers for) and prints one line
// of figures:
//   connections    N client PCs register, then each starts a 60 KB message and never ends it:
//                  the host's resident memory, and how many of them it cut
//   registrations  N new client ids and computer names over short connections: rows left in
//                  known_computers
//   scan           N known computers that never answer pings, after a restart: how long the
//                  scanner's first pass takes (every echo sent, plus the last one's time-out)
//   backend        M messages of S MB from the backend, then the link closes: the host's memory
//                  before, at the peak and after
// --bin DIR runs the programs of another build (a baseline) with the same load.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/bridge_client.h"
#include "peers/cafe_fixture.h"
#include "peers/client_pc_sim.h"
#include "platform/icmp_pinger.h"
#include "support/child_process.h"
#include "support/connect_from.h"
#include "support/proc_stats.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velquon::util::Json;

// Client PCs connect to this port, both in the raw connections of connections() and through
// ClientPcSim in registrations(); the two backend ports go to the fake backend's flags and again
// to the host's --backend and --backend-http flags.
constexpr uint16_t kClientWsPort = 7001;
constexpr uint16_t kBackendWsPort = 7272;
constexpr uint16_t kBackendHttpPort = 7280;
constexpr uint16_t kControlPort = 7281;
constexpr uint16_t kBridgePort = 17800;
// The same token reaches the host through BridgeTokenArgs and is then presented by
// BridgeClient::Connect, so the page's login on the bridge port only works when both use this
// value.
constexpr const char* kToken = "bounds-token";
// Routed to the loopback interface, where no address of it is local: echoes to it go out and
// are never answered.
constexpr const char* kSilentRange = "10.77.0.0/16";

// Every failure in the bench ends the whole process with status 1 after one line on stderr;
// nothing returns an error to a caller.
[[noreturn]] void fail(const std::string& why) {
    std::cerr << "velquon-bounds: " << why << "\n";
    std::exit(1);
}

// The first executable path in this fixed list wins; if none is executable the run stops.
std::string findIpTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    fail("the ip tool (iproute2) is missing");
}

// Runs a helper to completion with its stdout sent to /dev/null; a failed start, an abnormal end
// or a nonzero status stops the bench, and the message names the first three arguments, which
// every caller supplies.
void run(const std::vector<std::string>& argv) {
    velquon::testing::ChildOptions options;
    options.fds = {velquon::testing::ChildFd::Open(1, "/dev/null", O_WRONLY)};
    auto child = velquon::testing::StartChild(argv, options);
    int status = 0;
    if (!child || ::waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fail("failed: " + argv[0] + " " + argv[1] + " " + argv[2]);
    }
}

// Needs the right to create a network namespace; afterwards this process and every child it starts
// see only this namespace's loopback, ICMP counters and routes.
void enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET): " + std::string(std::strerror(errno)));
    const std::string ip = findIpTool();
    run({ip, "link", "set", "lo", "up"});
    run({ip, "addr", "add", "127.3.0.1/22", "dev", "lo"});
    run({ip, "route", "add", kSilentRange, "dev", "lo"});
}

// Echo requests sent in this namespace so far.
long long echoesSent() {
    // The file holds pairs of lines per protocol, a header of counter names and then their values,
    // so both are read together and walked in step; the prefix test with the colon skips the
    // IcmpMsg pair, and -1 means the counter was not found.
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Icmp:", 0) != 0) continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "OutEchos") return std::atoll(value.c_str());
        }
    }
    return -1;
}

// Checks the condition every 20 ms; it returns false only once the condition is still false at or
// after the deadline, so a condition that is already true returns at once.
bool waitUntil(const std::function<bool()>& ready, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (!ready()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Resident memory once it has not changed for two seconds.
long settledKiB(pid_t pid) {
    // Ten equal samples 200 ms apart are needed; any change restarts the count, and there is no
    // upper bound on the wait.
    long last = velquon::testing::ResidentKiB(pid);
    for (int still = 0; still < 10;) {
        std::this_thread::sleep_for(200ms);
        const long now = velquon::testing::ResidentKiB(pid);
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

// Owns one child process by pid; copying is deleted so two objects never signal or reap the same
// pid, and pid -1 makes Stop a no-op on an object that never started or already stopped.
class Program {
public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { Stop(); }

    void Start(const std::vector<std::string>& argv, const std::filesystem::path& out) {
        velquon::testing::ChildOptions options;
        // Stdin reads /dev/null, and stdout and stderr share one log opened for appending, so a
        // program started twice on the same path (as scan() does with the host) leaves one growing
        // log.
        options.fds = {velquon::testing::ChildFd::Open(0, "/dev/null", O_RDONLY),
                       velquon::testing::ChildFd::Open(1, out.string(), O_WRONLY | O_CREAT | O_APPEND),
                       velquon::testing::ChildFd::Dup(2, 1)};
        auto child = velquon::testing::StartChild(argv, options);
        if (!child) fail("cannot start " + argv[0]);
        pid_ = child.pid;
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + 20s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The fake backend and the test host on a folder of their own.
class Cafe {
public:
    // The host folder is created up front, and the constructor returns only after the fake backend
    // answers HTTP 200 on /demo/devices, within 30 s.
    Cafe(const std::string& bin, const std::filesystem::path& dir) : bin_(bin), dir_(dir) {
        std::filesystem::create_directories(dir_ / "host");
        backend_.Start(
            {bin_ + "/fake-backend", "--ws-port", std::to_string(kBackendWsPort), "--http-port",
             std::to_string(kBackendHttpPort), "--still", "--control-port", std::to_string(kControlPort)},
            dir_ / "backend.log");
        if (!waitUntil(
                [] {
                    return velquon::peers::ClientPcSim::PlainGet(kBackendHttpPort, "/demo/devices") == 200;
                },
                30s)) {
            fail("the fake backend did not come up");
        }
    }

    // The host is up only when the bridge accepts a WebSocket upgrade (101) with the token; after
    // any other answer a fresh BridgeClient replaces the old one, so each attempt starts from a
    // new client.
    void StartHost() {
        std::vector<std::string> argv = {bin_ + "/velquon-testhost",
                                         "--dir",
                                         (dir_ / "host").string(),
                                         "--backend",
                                         "127.0.0.1:" + std::to_string(kBackendWsPort),
                                         "--backend-http",
                                         "127.0.0.1:" + std::to_string(kBackendHttpPort),
                                         "--bridge-port",
                                         std::to_string(kBridgePort)};
        for (auto& a : velquon::peers::BridgeTokenArgs(dir_, kToken)) argv.push_back(a);
        host_.Start(argv, dir_ / "host.log");
        page_ = std::make_unique<velquon::peers::BridgeClient>();
        const bool up = waitUntil(
            [&] {
                if (page_->Connect(kBridgePort, kToken) == 101) return true;
                page_ = std::make_unique<velquon::peers::BridgeClient>();
                return false;
            },
            30s);
        if (!up) fail("the test host did not come up");
    }

    void StopHost() {
        // The page is closed before the host is stopped, and page_ is cleared so a later StartHost
        // makes a new one.
        if (page_) page_->Close();
        page_.reset();
        host_.Stop();
    }

    // Requires StartHost; it logs in with the default cafe account through the bridge, passes the
    // returned token and user to ConnectWithToken, and then waits up to 20 s for a
    // websocket-status event reporting connected.
    void Login() {
        const auto account = velquon::peers::DefaultCafe().account;
        auto answer = page_->Call(
            "BackendLogin", Json::array({{{"username", account.username}, {"password", account.password}}}));
        if (!answer || (*answer)["result"]["success"] != true) fail("BackendLogin failed");
        Json user = (*answer)["result"]["user"];
        std::string token = (*answer)["result"]["token"];
        auto connected =
            page_->Call("ConnectWithToken", Json::array({{{"token", token}, {"userInfo", user}}}));
        if (!connected || !page_->WaitEvent("websocket-status", 20s,
                                            [](const Json& d) { return d["connected"] == true; })) {
            fail("the backend link did not come up");
        }
    }

    velquon::peers::BridgeClient& Page() { return *page_; }
    pid_t HostPid() const { return host_.Pid(); }
    std::filesystem::path Db() const { return dir_ / "host" / "data" / "app.db"; }

    // Rereads the whole host log on each call and counts lines, not occurrences; because the log
    // only grows across restarts, callers compare against a count taken earlier.
    std::size_t LogCount(const std::string& text) const {
        std::ifstream in(dir_ / "host.log");
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::string bin_;
    std::filesystem::path dir_;
    Program backend_;
    Program host_;
    std::unique_ptr<velquon::peers::BridgeClient> page_;
};

// ---- the database behind the host's back ----

void sql(const std::filesystem::path& file, const std::string& text) {
    // Opened for writing with a 5 s busy wait on locks; any SQL error ends the run after the
    // handle is closed.
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("cannot open " + file.string());
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string why = error ? error : "?";
        sqlite3_free(error);
        sqlite3_close(db);
        fail("sql: " + why);
    }
    sqlite3_close(db);
}

// Returns the first column of the first row as a number, or -1 when the file cannot be opened, the
// query does not prepare, or no row comes back.
long long sqlCount(const std::filesystem::path& file, const std::string& query) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// ---- raw client-PC connections ----

std::string maskedFrame(uint8_t first, const std::string& payload, std::size_t announced) {
    std::string out;
    out.push_back(static_cast<char>(first));
    if (announced < 126) {
        out.push_back(static_cast<char>(0x80 | announced));
    } else if (announced <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(announced >> 8));
        out.push_back(static_cast<char>(announced & 0xFF));
    } else {
        fail("frame too long");
    }
    out.append(4, '\0');  // a zero mask key leaves the payload as it is
    return out + payload;
}

// Whether the connection got a close frame or ended.
bool cut(int fd) {
    // Drains only what has already arrived: poll with a zero timeout never waits, and a recv of
    // zero or less means the peer ended the connection.
    std::string in;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        in.append(buf, static_cast<std::size_t>(n));
    }
    // The server's frames after the upgrade answer: a close frame is 0x88.
    const auto body = in.find("\r\n\r\n");
    // Frames are read only after the blank line that ends the upgrade answer; without that line
    // the start is the end of the buffer and no frame is examined.
    for (std::size_t at = body == std::string::npos ? in.size() : body + 4; at + 2 <= in.size();) {
        const auto op = static_cast<unsigned char>(in[at]) & 0x0F;
        if (op == 0x8) return true;
        // Server frames are unmasked, so the header is two bytes, or four when the length marker
        // is 126.
        std::size_t len = static_cast<unsigned char>(in[at + 1]) & 0x7F;
        std::size_t head = 2;
        if (len == 126 && at + 4 <= in.size()) {
            len = (static_cast<unsigned char>(in[at + 2]) << 8) | static_cast<unsigned char>(in[at + 3]);
            head = 4;
        }
        at += head + len;
    }
    return false;
}

// ---- scenarios ----

struct Options {
    // The defaults stay inside main's limits: 8192 connections fit the loopback /22, and 31 MB is
    // the largest message size accepted.
    std::string bin;
    std::vector<std::string> scenarios;
    int connections = 8192;
    int registrations = 10000;
    int silent = 3000;
    int messages = 20;
    int messageMb = 31;
};

void connections(const Options& o, const std::filesystem::path& dir) {
    Cafe cafe(o.bin, dir);
    cafe.StartHost();
    // Taken right after the host came up, before any client connects.
    const long before = velquon::testing::ResidentKiB(cafe.HostPid());
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < o.connections; i++) {
        const int host = 1 + i / 16;
        const std::string source = "127.3." + std::to_string(host / 256) + "." + std::to_string(host % 256);
        const int fd = velquon::testing::ConnectFrom(source, kClientWsPort);
        if (fd < 0) fail("cannot connect from " + source);
        const std::string id = "hold-" + std::to_string(i);
        const std::string reg = velquon::util::Dump(
            Json{{"cmd", "CLIENT_REGISTER"}, {"clientId", id}, {"machineNo", id}, {"ip", source}});
        std::string bytes = upgrade + maskedFrame(0x81, reg, reg.size());
        // 57344 bytes are sent against 60000 announced, so the host always waits on 2656 more
        // bytes that never come.
        bytes += maskedFrame(0x81, std::string(56 * 1024, 'x'), 60000);
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Until the host has read what was sent.
    const long held = settledKiB(cafe.HostPid());
    int cutCount = 0;
    // Cut connections are counted only after memory has settled, so a close the host sends while
    // reading is seen here.
    for (int fd : fds) cutCount += cut(fd) ? 1 : 0;
    std::printf(
        "connections    %d registered, each with an unfinished 60 KB message: host RSS %ld -> %ld MB, "
        "%d cut, %d kept\n",
        o.connections, before / 1024, held / 1024, cutCount, o.connections - cutCount);
    for (int fd : fds) ::close(fd);
    cafe.StopHost();
}

void registrations(const Options& o, const std::filesystem::path& dir) {
    Cafe cafe(o.bin, dir);
    cafe.StartHost();
    const auto start = Clock::now();
    for (int i = 0; i < o.registrations; i++) {
        // A new simulator each pass, destroyed at the end of the pass, gives each registration its
        // own short connection.
        velquon::peers::ClientPcSim pc;
        if (pc.Connect(kClientWsPort) != 101) fail("cannot connect");
        const std::string id = "reg-" + std::to_string(i);
        pc.Request(Json{{"cmd", "CLIENT_REGISTER"},
                        {"clientId", id},
                        {"machineNo", id},
                        {"computerName", "PC-" + id},
                        {"ip", "10.5." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)}});
    }
    // The time is taken before StopHost, so it leaves out the final write of waiting saves.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Saves are written in batches; the host writes what waits before it ends.
    cafe.StopHost();
    std::printf(
        "registrations  %d new computers over short connections in %.1f s: %lld rows in known_computers\n",
        o.registrations, seconds, sqlCount(cafe.Db(), "SELECT COUNT(*) FROM known_computers"));
}

void scan(const Options& o, const std::filesystem::path& dir) {
    Cafe cafe(o.bin, dir);
    // A first start and stop lets the host create app.db with its known_computers table, which the
    // insert below needs while the host is down.
    cafe.StartHost();
    cafe.StopHost();
    sql(cafe.Db(),
        "INSERT INTO known_computers (computer_name, ip, last_seen, imported) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
            std::to_string(o.silent) +
            ") SELECT 'SILENT-' || i, '10.77.' || (1 + i / 250) || '.' || (1 + i % 250), 0, 0 FROM n");
    // The namespace-wide echo counter before the restart; the pass starts at the first echo above
    // it and ends when one echo per silent row has gone out.
    const long long base = echoesSent();
    cafe.StartHost();
    if (!waitUntil([&] { return echoesSent() > base; }, 30s)) fail("no echo went out");
    const auto first = Clock::now();
    if (!waitUntil([&] { return echoesSent() >= base + o.silent; }, 120s)) fail("the pass did not end");
    const double sent = std::chrono::duration<double>(Clock::now() - first).count();
    // The time-out is added to the printed pass rather than waited for, and the rate divides by at
    // least 1 ms.
    const double timeout =
        std::chrono::duration<double>(velquon::platform::IcmpPinger::kDefaultTimeout).count();
    std::printf(
        "scan           %d silent known computers: first pass %.1f s (every echo out after %.1f s, then "
        "the %.1f s time-out), %.0f echoes/s\n",
        o.silent, sent + timeout, sent, timeout, o.silent / std::max(sent, 0.001));
    cafe.StopHost();
}

void backend(const Options& o, const std::filesystem::path& dir) {
    Cafe cafe(o.bin, dir);
    cafe.StartHost();
    cafe.Login();
    // One second after the link is up before the baseline is read.
    std::this_thread::sleep_for(1s);
    const long before = velquon::testing::ResidentKiB(cafe.HostPid());
    // Many small values: what a large message of the backend's (a long device list) is made of.
    std::string line = R"({"type":"noise","data":[)";
    // The value shifted left by 20 is megabytes in bytes, so 31 gives 32505856; 15-byte items are
    // appended while the line stays more than 20 bytes short of that size, and the closing item
    // and newline end it as one line.
    const std::size_t size = static_cast<std::size_t>(o.messageMb) << 20;
    while (line.size() + 20 < size) line += R"("xxxxxxxxxxxx",)";
    line += R"("end"]})";
    line += '\n';
    const std::size_t seenBefore = cafe.LogCount("\"type\":\"noise\"");
    for (int i = 0; i < o.messages; i++) {
        // Each message gets its own connection to the fake backend's control port, fully written
        // and then closed.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kControlPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("control port");
        for (std::size_t at = 0; at < line.size();) {
            const ssize_t n = ::send(fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
            if (n <= 0) fail("control port write");
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // One at a time, as the backend's large messages come.
        if (!waitUntil([&] { return cafe.LogCount("\"type\":\"noise\"") >= seenBefore + i + 1; }, 120s))
            fail("a message was not handled");
    }
    const long handled = settledKiB(cafe.HostPid());
    // VmHWM in /proc status is the host's highest resident size since it started, so it covers
    // every message, not just the last.
    const long peak = velquon::testing::StatusNumber(cafe.HostPid(), "VmHWM");
    // Ends the backend link; its answer is not checked, and the settled memory that follows is the
    // figure for after the link closed.
    cafe.Page().Call("BackendLogout", Json::array());
    const long after = settledKiB(cafe.HostPid());
    std::printf(
        "backend        %d messages of %d MB: host RSS %ld MB before, peak %ld MB, %ld MB once handled, "
        "%ld MB after the link closed\n",
        o.messages, o.messageMb, before / 1024, peak / 1024, handled / 1024, after / 1024);
    cafe.StopHost();
}

// Base 10, and the whole text must be the number; empty text yields 0, below every minimum used,
// and values past the range of long clamp and then fail the range check.
int number(const char* text, int min, int max) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end || v < min || v > max) fail(std::string("bad number: ") + text);
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // By default the sibling programs, fake-backend and velquon-testhost, come from this
    // executable's own directory; --bin replaces that directory.
    o.bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    for (int i = 1; i < argc; i++) {
        const std::string flag = argv[i];
        // Every flag takes a value, so a flag that ends the command line prints the usage and
        // stops.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            fail(
                "usage: velquon-bounds [--bin DIR] [--scenario NAME]... [--connections N] "
                "[--registrations N] [--silent N] [--messages M] [--message-mb S]");
        i++;
        if (flag == "--bin") {
            o.bin = value;
        } else if (flag == "--scenario") {
            o.scenarios.push_back(value);
        } else if (flag == "--connections") {
            o.connections = number(value, 1, 8192);
        } else if (flag == "--registrations") {
            o.registrations = number(value, 1, 1000000);
        } else if (flag == "--silent") {
            o.silent = number(value, 1, 60000);
        } else if (flag == "--messages") {
            o.messages = number(value, 1, 1000);
        } else if (flag == "--message-mb") {
            o.messageMb = number(value, 1, 31);
        } else {
            fail("unknown flag " + flag);
        }
    }
    // With no --scenario, all four run in this order; otherwise they run as given, repeats
    // included.
    if (o.scenarios.empty()) o.scenarios = {"connections", "registrations", "scan", "backend"};
    // Entered before any child starts, so the fake backend and the host run in this namespace too.
    enterOwnNetwork();
    const auto root =
        std::filesystem::temp_directory_path() / ("velquon-bounds-" + std::to_string(::getpid()));
    for (const auto& s : o.scenarios) {
        const auto dir = root / s;
        std::filesystem::remove_all(dir);
        if (s == "connections") {
            connections(o, dir);
        } else if (s == "registrations") {
            registrations(o, dir);
        } else if (s == "scan") {
            scan(o, dir);
        } else if (s == "backend") {
            backend(o, dir);
        } else {
            fail("unknown scenario " + s);
        }
        // Each figure line is flushed as its scenario ends, so it appears in order even when
        // stdout is a pipe.
        std::fflush(stdout);
    }
    std::filesystem::remove_all(root);
    return 0;
}
