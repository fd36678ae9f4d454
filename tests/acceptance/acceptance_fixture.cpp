#include "acceptance/acceptance_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/cafe_fixture.h"
#include "support/child_process.h"
#include "support/proc_stats.h"
#include "support/wait.h"
#include "util/http.h"

// Read to copy the inherited environment when a child is given extra variables.
extern char** environ;

namespace velquon::acceptance {

namespace {

// Moves the calling thread (and every thread and process it starts from now on) into a new
// network namespace and brings its loopback interface up.
bool enterOwnNetwork(std::string& why) {
    // Needs the privilege to create network namespaces; SetUp turns this failure into a skipped
    // test. The new namespace's loopback starts down.
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // Any socket will do for the interface ioctls; it carries no traffic.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 bytes keeps the zero that ifr{} put at the end.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    // The flags are read first and IFF_UP is added to them, so lo's other flags are kept. When the
    // read fails, the set is skipped.
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    // errno is read before close, which could overwrite it.
    if (!up) why = std::string("bringing lo up: ") + std::strerror(errno);
    ::close(s);
    return up;
}

std::string findIpTool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    // An empty result makes SetUp skip the test.
    return "";
}

util::Result<util::HttpResponse> backendHttp(const std::string& method, const std::string& path,
                                             const std::string& body = "") {
    util::HttpRequest req;
    req.method = method;
    // Always the backend's IPv4 loopback port with a five-second timeout; the JSON content type is
    // set only when a body is sent.
    req.url = "http://127.0.0.1:" + std::to_string(kBackendHttpPort) + path;
    req.body = body;
    if (!body.empty()) req.headers["Content-Type"] = "application/json";
    req.timeout = 5s;
    return util::Fetch(req);
}

}  // namespace

Child::~Child() { Stop(5s); }

bool Child::Start(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    return Start(argv, output, -1, {});
}

bool Child::Start(const std::vector<std::string>& argv, const std::filesystem::path& output, int stdoutFd,
                  const std::vector<std::string>& env) {
    testing::ChildOptions options;
    // Standard input is /dev/null and standard error is appended to the output file. Standard
    // output goes either to the given descriptor or into that same file.
    options.fds = {testing::ChildFd::Open(0, "/dev/null", O_RDONLY),
                   testing::ChildFd::Open(2, output.string(), O_WRONLY | O_CREAT | O_APPEND),
                   stdoutFd >= 0 ? testing::ChildFd::Dup(1, stdoutFd) : testing::ChildFd::Dup(1, 2)};
    // Without extra variables options.env is left unset. With them, the extra entries follow the
    // whole inherited environment.
    if (!env.empty()) {
        std::vector<std::string> all;
        for (char** e = environ; *e; e++) all.emplace_back(*e);
        all.insert(all.end(), env.begin(), env.end());
        options.env = std::move(all);
    }
    auto started = testing::StartChild(argv, options);
    // -1 marks a child that failed to start.
    pid_ = started ? started.pid : -1;
    return static_cast<bool>(started);
}

int Child::Stop(std::chrono::milliseconds bound) {
    const int status = testing::StopChild(pid_, bound);
    // Reset after every stop, so the destructor's Stop after an explicit one passes -1.
    pid_ = -1;
    return status;
}

int RunTool(const std::vector<std::string>& argv) {
    testing::ChildOptions options;
    options.fds = {testing::ChildFd::Open(0, "/dev/null", O_RDONLY),
                   testing::ChildFd::Open(1, "/dev/null", O_WRONLY)};
    auto started = testing::StartChild(argv, options);
    if (!started) return -1;
    int status = 0;
    if (::waitpid(started.pid, &status, 0) != started.pid) return -1;
    // The tool's exit code. -1 when it could not start, waitpid failed or it ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void AcceptanceTest::SetUp() {
    const char* bin = std::getenv("VELQUON_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VELQUON_BIN_DIR names the folder of the built programs";
    binDir_ = bin;
    std::string why;
    // Skipped rather than failed, since the machine cannot host the test without it.
    if (!enterOwnNetwork(why)) GTEST_SKIP() << "no network namespace of our own: " << why;
    const std::string ip = findIpTool();
    if (ip.empty()) GTEST_SKIP() << "the ip tool (iproute2) is missing";
    // Only 127.0.0.1 stays local; any other loopback address answers once a test adds it.
    ASSERT_EQ(RunTool({ip, "addr", "del", "127.0.0.1/8", "dev", "lo"}), 0);
    ASSERT_EQ(RunTool({ip, "addr", "add", "127.0.0.1/32", "dev", "lo"}), 0);

    std::vector<std::string> backend = {binDir_ + "/fake-backend",
                                        "--ws-port",
                                        std::to_string(kBackendWsPort),
                                        "--http-port",
                                        std::to_string(kBackendHttpPort),
                                        "--record",
                                        (logs.path() / "frames.jsonl").string(),
                                        "--control-port",
                                        std::to_string(kBackendControlPort)};
    if (!livingUnits) backend.push_back("--still");
    ASSERT_TRUE(backend_.Start(backend, logs.path() / "backend.log"));
    // The backend counts as up once its device list answers 200.
    ASSERT_TRUE(testing::WaitUntil([] {
        auto r = backendHttp("GET", "/demo/devices");
        return r && r->status == 200;
    })) << "the fake backend did not come up";
}

void AcceptanceTest::TearDown() {
    // The page closes before the host stops, and the host before the backend it talks to.
    if (page) page->Close();
    page.reset();
    if (host_.Running()) host_.Stop();
    backend_.Stop();
    if (HasFailure()) {
        std::cerr << "---- test host log (tail)\n";
        std::string log = hostLog();
        // Only the last 20000 bytes: a 50000-byte log prints from offset 30000.
        std::cerr << (log.size() > 20000 ? log.substr(log.size() - 20000) : log) << "\n";
    }
}

std::vector<std::string> AcceptanceTest::hostCommand(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {binDir_ + "/velquon-testhost",
                                     "--dir",
                                     dir.path().string(),
                                     "--backend",
                                     "127.0.0.1:" + std::to_string(kBackendWsPort),
                                     "--backend-http",
                                     "127.0.0.1:" + std::to_string(kBackendHttpPort),
                                     "--bridge-port",
                                     std::to_string(kBridgePort)};
    // The token files live in the logs folder, and the token matches the one startHost connects
    // with.
    for (auto& a : peers::BridgeTokenArgs(logs.path(), "acceptance-token")) argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

void AcceptanceTest::startHost(const std::vector<std::string>& extra) {
    ASSERT_FALSE(host_.Running());
    ASSERT_TRUE(host_.Start(hostCommand(extra), logs.path() / "host.log", hostStdout, hostEnv));
    // The bridge listens once start-up is complete.
    page = std::make_unique<peers::BridgeClient>();
    int status = 0;
    // Each failed Connect replaces the client, so every attempt starts fresh. WaitUntil's result
    // is not used; the last status decides below.
    testing::WaitUntil([&] {
        status = page->Connect(kBridgePort, "acceptance-token");
        if (status == 101) return true;
        page = std::make_unique<peers::BridgeClient>();
        return false;
    });
    // 101 is the status of a successful WebSocket upgrade.
    ASSERT_EQ(status, 101) << "the page bridge did not come up";
}

void AcceptanceTest::stopHost() {
    if (page) page->Close();
    page.reset();
    EXPECT_EQ(host_.Stop(), 0);
}

void AcceptanceTest::login() {
    const auto account = peers::DefaultCafe().account;
    // Logs in over the bridge, then hands the returned token and user to ConnectWithToken.
    auto answer = page->Call("BackendLogin",
                             Json::array({{{"username", account.username}, {"password", account.password}}}));
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["result"]["success"], true) << *answer;
    Json user = (*answer)["result"]["user"];
    std::string token = (*answer)["result"]["token"];
    auto connected = page->Call("ConnectWithToken", Json::array({{{"token", token}, {"userInfo", user}}}));
    ASSERT_TRUE(connected);
    ASSERT_EQ((*connected)["result"], (Json{{"success", true}})) << *connected;
    ASSERT_TRUE(page->WaitEvent("websocket-status", testing::kWaitBound,
                                [](const Json& d) { return d["connected"] == true; }));
    // The four updates the page is waiting for after connecting; each must arrive within the
    // shared bound.
    for (const char* event :
         {"devices-updated", "server-config-updated", "light-settings-updated", "light-rooms-updated"}) {
        ASSERT_TRUE(page->WaitEvent(event, testing::kWaitBound)) << event;
    }
}

Json AcceptanceTest::remoteChange(const Json& change) {
    auto r = backendHttp("POST", "/demo/remote", util::Dump(change));
    // EXPECT, not ASSERT, so the function can go on to return a null Json on any failure.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.message());
    if (!r || r->status != 200) return Json();
    auto body = util::ParseJson(r->body);
    // The response's "data" member, or null when the body is not JSON.
    return body ? (*body)["data"] : Json();
}

void AcceptanceTest::backendPush(const Json& message) { backendPushText(util::Dump(message)); }

void AcceptanceTest::backendPushText(const std::string& text) {
    // One line on the backend's control port goes out over the link as one message.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kBackendControlPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    const std::string line = text + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

std::vector<Json> AcceptanceTest::backendReceived(const std::string& type) {
    // The backend appends each message it receives as one line; a last line may still be partial.
    std::vector<Json> out;
    std::ifstream in(logs.path() / "frames.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        auto record = util::ParseJson(line);
        if (!record || !record->is_object()) continue;
        const Json& message = (*record)["message"];
        if (message.is_object() && message.value("type", "") == type) {
            out.push_back(message.contains("data") ? message["data"] : Json());
        }
    }
    return out;
}

std::optional<Json> AcceptanceTest::waitBackend(const std::string& type,
                                                const std::function<bool(const Json&)>& pred,
                                                std::chrono::milliseconds timeout) {
    std::optional<Json> found;
    // Polls every 20 ms until the timeout and returns the first match in file order. A null
    // predicate takes the first message of the type. nullopt means no match arrived in time.
    testing::WaitUntil(
        [&] {
            for (const auto& d : backendReceived(type)) {
                if (!pred || pred(d)) {
                    found = d;
                    return true;
                }
            }
            return false;
        },
        timeout, 20ms);
    return found;
}

Json AcceptanceTest::createDeskAccount() {
    auto created =
        page->Call("CreateSubControlAccount",
                   Json::array({{{"username", "desk1"}, {"password", "secret1"}, {"displayName", "前台"}}}));
    // An unanswered call records a failure and returns a null Json; otherwise the call's "result"
    // is returned.
    if (!created) {
        ADD_FAILURE() << "CreateSubControlAccount was not answered";
        return Json();
    }
    EXPECT_EQ((*created)["result"]["success"], true) << *created;
    return (*created)["result"];
}

std::string AcceptanceTest::hostLog() const {
    // An empty string while the host has not yet created its log.
    std::ifstream in(logs.path() / "host.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool AcceptanceTest::waitHostLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return testing::WaitUntil([&] { return hostLog().find(text) != std::string::npos; }, timeout, 20ms);
}

void AcceptanceTest::setAddress(const std::string& ip, bool present, int prefix) {
    // Adds or removes a loopback address, such as a second 127.x address that SetUp left
    // unanswered, with the given prefix length.
    ASSERT_EQ(RunTool({findIpTool(), "addr", present ? "add" : "del", ip + "/" + std::to_string(prefix),
                       "dev", "lo"}),
              0)
        << ip;
}

long AcceptanceTest::hostResidentKiB() const { return testing::ResidentKiB(host_.Pid()); }

}  // namespace velquon::acceptance
