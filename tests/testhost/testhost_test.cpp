#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "peers/bridge_client.h"
#include "peers/fake_backend.h"
#include "peers/silent_server.h"
#include "support/child_process.h"
#include "support/db_fixture.h"
#include "support/proc_stats.h"
#include "support/sanitizers.h"
#include "support/wait.h"

namespace velquon {
namespace {

using namespace std::chrono_literals;
using util::Json;
using velquon::testing::kWaitBound;

class TestHost : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("VELQUON_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        exe = std::string(bin) + "/velquon-testhost";
        backend.Start();
    }
    void TearDown() override {
        end();
        backend.Stop();
    }
    // Kills the host if it still runs.
    void end() {
        velquon::testing::KillChild(pid);
        pid = -1;
        bridgePort = 0;
    }
    // More flags for the hosts this test starts.
    std::vector<std::string> hostArgs;
    void launch() { launchWith(peers::BridgeTokenArgs(dir.path(), "secret-token")); }
    // The host with these token flags; `input` (when given) is its standard input.
    void launchWith(const std::vector<std::string>& tokenArgs, const std::optional<std::string>& input = {}) {
        std::vector<std::string> args = {exe,
                                         "--dir",
                                         dir.path().string(),
                                         "--backend",
                                         "127.0.0.1:" + std::to_string(backend.WsPort()),
                                         "--backend-http",
                                         "127.0.0.1:" + std::to_string(backend.HttpPort()),
                                         "--client-udp-port",
                                         "0",
                                         "--client-ws-port",
                                         "0",
                                         "--sub-ws-port",
                                         "0",
                                         "--sub-udp-port",
                                         "0",
                                         "--bridge-port",
                                         "0"};
        args.insert(args.end(), tokenArgs.begin(), tokenArgs.end());
        args.insert(args.end(), hostArgs.begin(), hostArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A test that starts the host again ends the one before.
        end();
        int pipeFds[2] = {-1, -1};
        if (input) {
            ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        }
        velquon::testing::ChildOptions options;
        options.fds = {velquon::testing::ChildFd::Open(1, logFile(), O_WRONLY | O_CREAT | O_TRUNC),
                       velquon::testing::ChildFd::Dup(2, 1)};
        if (input) options.fds.push_back(velquon::testing::ChildFd::Dup(0, pipeFds[0]));
        auto started = velquon::testing::StartChild(args, options);
        ASSERT_TRUE(started) << std::strerror(started.error);
        pid = started.pid;
        if (input) {
            ::close(pipeFds[0]);
            ASSERT_EQ(::write(pipeFds[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
            ::close(pipeFds[1]);
        }
    }
    std::string logFile() const { return (dir.path() / "host.log").string(); }
    // The host's resident memory in KiB; -1 when it cannot be read.
    long residentKiB() const { return velquon::testing::ResidentKiB(pid); }
    std::string hostLog() const {
        std::ifstream in(logFile());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits for the host to end; its exit status, or -1 when it did not end in time.
    int waitExit(std::chrono::milliseconds timeout = kWaitBound) {
        int status = 0;
        if (!velquon::testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout,
                                         10ms))
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Start-up is complete once the host says on which port its bridge listens; answers the status
    // of the connection's upgrade (0 when the host never got that far).
    int connect(peers::BridgeClient& c, const std::string& token = "secret-token") {
        const std::string ready = "测试宿主已就绪 {\"bridgePort\":";
        std::size_t at = std::string::npos;
        std::string log;
        velquon::testing::WaitUntil([&] {
            log = hostLog();
            at = log.find(ready);
            return at != std::string::npos && log.find('}', at) != std::string::npos;
        });
        if (at == std::string::npos) {
            ADD_FAILURE() << "the host did not start:\n" << log;
            return 0;
        }
        bridgePort = static_cast<uint16_t>(std::stoi(log.substr(at + ready.size())));
        return c.Connect(bridgePort, token);
    }

    testing::TempDir dir;
    peers::FakeBackend backend;
    std::string exe;
    uint16_t bridgePort = 0;
    pid_t pid = -1;
};

TEST_F(TestHost, LoginAndConnectOverTheBridge) {
    launch();
    peers::BridgeClient page;
    ASSERT_EQ(connect(page), 101);

    auto login =
        page.Call("BackendLogin", Json::array({{{"username", "cafe01"}, {"password", "cafe01-pass"}}}));
    ASSERT_TRUE(login);
    ASSERT_EQ((*login)["result"]["success"], true) << *login;
    Json user = (*login)["result"]["user"];
    std::string token = (*login)["result"]["token"];

    auto connected = page.Call("ConnectWithToken", Json::array({{{"token", token}, {"userInfo", user}}}));
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["result"], (Json{{"success", true}}));
    EXPECT_TRUE(page.WaitEvent("websocket-status", kWaitBound, [](const Json& d) {
        return d == Json{{"connected", true}};
    }));
    EXPECT_TRUE(page.WaitEvent("devices-updated", kWaitBound));

    auto unknown = page.Call("NoSuchOperation");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->contains("error"));
    auto badArgs = page.Call("ControlLight", Json::array({1, 2}));
    ASSERT_TRUE(badArgs);
    EXPECT_TRUE(badArgs->contains("error"));

    // The page's quit ends the host with status 0.
    page.Call("ForceQuit", Json::array(), 2s);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TestHost, WrongTokenIsRefusedAndSigtermEndsCleanly) {
    launch();
    peers::BridgeClient good;
    ASSERT_EQ(connect(good), 101);
    peers::BridgeClient bad;
    EXPECT_EQ(bad.Connect(bridgePort, "nope"), 403);
    peers::BridgeClient none;
    EXPECT_EQ(none.Connect(bridgePort, ""), 403);

    ::kill(pid, SIGTERM);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TestHost, ChangingOperationsRefuseMissingOrWrongArguments) {
    launch();
    peers::BridgeClient page;
    ASSERT_EQ(connect(page), 101);
    auto call = [&](const std::string& method, Json args) {
        auto reply = page.Call(method, std::move(args));
        return reply ? *reply : Json();
    };
    const Json configBefore = call("GetConfig", Json::array())["result"];
    auto created = call("CreateSubControlAccount",
                        Json::array({{{"username", "desk"}, {"password", "secret1"}, {"displayName", ""}}}));
    const std::string id = created["result"]["account"]["id"];
    ASSERT_TRUE(call("SetSubControlAccountPermissions",
                     Json::array({{{"accountId", id}, {"acRooms", {"101"}}}}))["result"]["success"]);

    struct Case {
        const char* name;
        const char* method;
        Json args;
        bool argumentError;  // else a refusal in the result
    } cases[] = {
        {"room numbers as numbers", "UpdateRoomNo", Json::array({{{"oldRoomNo", 101}, {"newRoomNo", 201}}}),
         true},
        {"no argument at all", "UpdateRoomNo", Json::array(), true},
        {"an empty new number", "UpdateRoomNo", Json::array({{{"oldRoomNo", "101"}, {"newRoomNo", ""}}}),
         false},
        {"settings missing", "SaveAcSettings", Json::array(), true},
        {"settings null", "SaveAcSettings", Json::array({nullptr}), true},
        {"settings not a map", "SaveAcSettings", Json::array({"x"}), true},
        {"a room number as a number", "SetSubControlAccountPermissions",
         Json::array({{{"accountId", id}, {"acRooms", {101}}}}), false},
        {"a room list as text", "SetSubControlAccountPermissions",
         Json::array({{{"accountId", id}, {"lightRooms", "L1"}}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = call(c.method, c.args);
        if (c.argumentError) {
            EXPECT_TRUE(reply.contains("error")) << reply;
            EXPECT_FALSE(reply.contains("result")) << reply;
        } else {
            EXPECT_EQ(reply["result"]["success"], false) << reply;
            EXPECT_FALSE(reply["result"].value("error", "").empty()) << reply;
        }
    }
    // Nothing was changed: the account still sees only its room, the settings are as they were.
    auto account = call("GetSubControlAccount", Json::array({id}));
    EXPECT_EQ(account["result"]["permissions"]["acRooms"], (Json{"101"}));
    EXPECT_EQ(account["result"]["permissions"]["lightRooms"], Json::array());
    EXPECT_EQ(call("GetConfig", Json::array())["result"], configBefore);
}

// The token must stay off the command line, where every local user can read it: the host takes it
// only from a file of its own user that nobody else may read or write, or from standard input.
TEST_F(TestHost, BridgeTokenComesOnlyFromAPrivateFileOrStandardInput) {
    const std::filesystem::path good = dir.path() / "good-token";
    auto write = [](const std::filesystem::path& p, const std::string& text, mode_t mode) {
        std::ofstream(p) << text;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    write(good, "secret-token\n", 0600);
    const std::filesystem::path link = dir.path() / "link-token";
    std::filesystem::create_symlink(good, link);
    const std::filesystem::path folder = dir.path() / "folder-token";
    std::filesystem::create_directory(folder, dir.path());
    ::chmod(folder.c_str(), 0700);

    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        uid_t owner;  // 0: the running user
        const char* refusal;
    } cases[] = {
        {"readable by the group", "secret-token", 0640, 0, "group or others"},
        {"readable by others", "secret-token", 0604, 0, "group or others"},
        {"writable by others", "secret-token", 0602, 0, "group or others"},
        {"another user's", "secret-token", 0600, 65534, "another user"},
        {"empty", "", 0600, 0, "the bridge token is empty"},
        {"only a newline", "\n", 0600, 0, "the bridge token is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = dir.path() / "token";
        std::filesystem::remove(file);
        write(file, c.text, c.mode);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        launchWith({"--bridge-token-file", file.string()});
        EXPECT_EQ(waitExit(), 2);
        EXPECT_NE(hostLog().find(c.refusal), std::string::npos) << hostLog();
    }
    struct Flags {
        const char* name;
        std::vector<std::string> args;
        const char* refusal;
    } flags[] = {
        {"a symbolic link", {"--bridge-token-file", link.string()}, "cannot open"},
        {"a folder", {"--bridge-token-file", folder.string()}, "not a regular file"},
        {"a missing file", {"--bridge-token-file", (dir.path() / "none").string()}, "cannot open"},
        {"the token itself", {"--bridge-token", "secret-token"}, "not taken"},
        {"no token at all", {}, "is required"},
        {"two ways at once", {"--bridge-token-stdin", "--bridge-token-file", good.string()}, "one way only"},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE(f.name);
        launchWith(f.args);
        EXPECT_EQ(waitExit(), 2);
        const std::string log = hostLog();
        EXPECT_NE(log.find(f.refusal), std::string::npos) << log;
        EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
    }
}

TEST_F(TestHost, TheTokenIsInNeitherTheCommandLineNorTheLog) {
    struct Case {
        const char* name;
        bool onStdin;
    } cases[] = {{"from a file", false}, {"from standard input", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onStdin) {
            launchWith({"--bridge-token-stdin"}, std::string("secret-token\n"));
        } else {
            launch();
        }
        peers::BridgeClient page;
        ASSERT_EQ(connect(page), 101);
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string cmdline(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(cmdline.find("--bridge-port"), std::string::npos);
        EXPECT_EQ(cmdline.find("secret-token"), std::string::npos) << cmdline;
        page.Close();
        ::kill(pid, SIGTERM);
        EXPECT_EQ(waitExit(), 0);
        EXPECT_EQ(hostLog().find("secret-token"), std::string::npos);
    }
}

// Only the pages the bridge serves itself may open it from a browser.
TEST_F(TestHost, BridgeRefusesForeignOrigins) {
    launch();
    peers::BridgeClient first;
    ASSERT_EQ(connect(first), 101);
    const std::string port = std::to_string(bridgePort);
    const std::string other = std::to_string(bridgePort == 65535 ? 1 : bridgePort + 1);
    struct Case {
        std::string origin;
        int status;
    } cases[] = {
        {"", 101},  // no browser: nothing to check
        {"http://127.0.0.1:" + port, 101},
        {"http://localhost:" + port, 101},
        {"http://127.0.0.1:" + other, 403},
        {"http://localhost", 403},
        {"https://127.0.0.1:" + port, 403},
        {"http://127.0.0.1:" + port + ".example.org", 403},
        {"http://127.0.0.1:" + port + "/", 403},
        {"http://example.org", 403},
        {"null", 403},
    };
    for (const auto& c : cases) {
        peers::BridgeClient page;
        EXPECT_EQ(page.Connect(bridgePort, "secret-token", c.origin), c.status) << c.origin;
    }
}

// A frame that is no call never leaves the page waiting: it is answered when its id can be read,
// else the connection ends with a reason.
TEST_F(TestHost, FramesThatAreNoCallsAreAnsweredOrEndTheConnection) {
    launch();
    peers::BridgeClient first;
    ASSERT_EQ(connect(first), 101);
    struct Case {
        const char* name;
        std::string frame;
        int64_t answeredId;  // 0: the connection is closed
        const char* error;
    } cases[] = {
        {"not JSON", "hello", 0, "JSON"},
        {"a list", R"([{"id":1,"method":"GetConfig"}])", 0, "object"},
        {"a number", "5", 0, "object"},
        {"an id only inside the arguments", R"({"args":[{"id":3}],"method":)", 0, "JSON"},
        {"cut short after its id", R"({"id":7,"method":"GetConfig","args":[)", 7, "JSON"},
        {"text after a whole call", R"({"id":8,"method":"GetConfig","args":[]} x)", 8, "JSON"},
        {"nested past the limit", R"({"id":9,"args":)" + std::string(100, '['), 9, "JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::BridgeClient page;
        ASSERT_EQ(page.Connect(bridgePort, "secret-token"), 101);
        // A frame the host answers with a close may be reported unsent: the client's reader takes
        // the close while its write returns. The close's reason shows the frame arrived.
        const bool sent = page.SendRaw(c.frame);
        if (c.answeredId != 0) {
            ASSERT_TRUE(sent);
            auto answer = page.WaitAnswer(c.answeredId, kWaitBound);
            ASSERT_TRUE(answer);
            EXPECT_NE((*answer).value("error", "").find(c.error), std::string::npos) << *answer;
            EXPECT_FALSE(answer->contains("result"));
            // The connection goes on serving calls.
            auto config = page.Call("GetConfig", Json::array(), kWaitBound);
            ASSERT_TRUE(config);
            EXPECT_TRUE(config->contains("result"));
        } else {
            auto closed = page.WaitClosed(kWaitBound);
            ASSERT_TRUE(closed);
            EXPECT_EQ(closed->code, 1008);
            EXPECT_NE(closed->reason.find(c.error), std::string::npos) << closed->reason;
        }
    }
    // The host is unharmed.
    auto config = first.Call("GetConfig", Json::array(), kWaitBound);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->contains("result"));
}

// An unknown method is named in its error only as far as a method's name could reach: a call
// cannot have its own bytes sent back to it in bulk.
TEST_F(TestHost, AnUnknownMethodIsNamedInItsErrorByAShortStartOnly) {
    struct Case {
        const char* name;
        std::string method;
        std::string error;
    };
    const std::string x64(64, 'x');
    const std::vector<Case> cases = {
        {"a name", "NoSuchOperation", "unknown method: NoSuchOperation"},
        {"as long as is shown", x64, "unknown method: " + x64},
        {"a byte longer", x64 + "y", "unknown method: " + x64 + "…"},
        {"a character across the end", std::string(63, 'x') + "中控",
         "unknown method: " + std::string(63, 'x') + "…"},
        {"half a megabyte", std::string(500 << 10, 'z'), "unknown method: " + std::string(64, 'z') + "…"},
    };
    launch();
    peers::BridgeClient page;
    ASSERT_EQ(connect(page), 101);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = page.Call(c.method, Json::array(), kWaitBound);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("error", ""), c.error);
    }
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// A page that sends calls and never reads their answers is cut off once what waits for it passes
// either bound, on bytes (large answers) or on messages (small ones): the connection ends with a
// close frame that says why, and the host holds no more than the bound meanwhile.
TEST_F(TestHost, ABridgeClientThatNeverReadsIsClosedBeforeTheHostGrows) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    struct Case {
        const char* name;
        std::size_t idBytes;  // each answer repeats its call's id
        std::size_t calls;    // far more than the socket buffers and the bound take together
        std::string reason;
        std::string warning;  // the host's log line
    };
    const std::vector<Case> cases = {
        {"large answers", 256 << 10, 400, "send queue over 33554432 bytes", "WebSocket发送队列超出字节上限"},
        {"small answers", 4 << 10, 20000, "send queue full", "桥接发送队列已满"},
    };
    // The queue's bound must cut the connection, not a write that waits on a host slowed down by a
    // loaded machine before it has read enough calls to reach the bound.
    hostArgs = {"--test-bridge-write-wait-ms", "600000"};
    launch();
    {
        peers::BridgeClient probe;
        ASSERT_EQ(connect(probe), 101);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), bridgePort));
        // The read at the end must not wait for ever on a host that never closes.
        timeval tv{20, 0};
        ASSERT_EQ(::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        ws.read_message_max(64 << 20);
        ws.handshake("127.0.0.1:" + std::to_string(bridgePort), "/bridge?token=secret-token");

        const std::string filler(c.idBytes, 'q');
        const std::size_t warnedBefore = count(hostLog(), c.warning);
        std::size_t sent = 0;
        // Until the host has cut the connection off: the answers it still writes must not wait
        // for the reads below longer than its write deadline.
        for (; sent < c.calls; sent++) {
            if (sent % 20 == 0 && count(hostLog(), c.warning) > warnedBefore) break;
            beast::error_code ec;
            ws.write(boost::asio::buffer(util::Dump(Json{{"id", std::to_string(sent) + filler},
                                                         {"method", "NoSuchOperation"},
                                                         {"args", Json::array()}})),
                     ec);
            if (ec) break;
        }
        EXPECT_GT(sent, 0u);
        // A host slower than the writes above may still be answering them.
        ASSERT_TRUE(
            velquon::testing::WaitUntil([&] { return count(hostLog(), c.warning) > warnedBefore; }, 30s));

        std::size_t answers = 0;
        beast::error_code ec;
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) break;
            answers++;
        }
        EXPECT_EQ(ec, websocket::error::closed) << ec.message();
        EXPECT_EQ(ws.reason().code, 1008);
        EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), c.reason);
        EXPECT_LT(answers, sent);
        // Well above the bound and what the host needs for itself.
        if (!velquon::testing::kSanitized) {
            EXPECT_LT(residentKiB(), 192 * 1024);
        }
        EXPECT_EQ(count(hostLog(), c.warning), warnedBefore + 1);
    }

    // The host serves others as before.
    peers::BridgeClient page;
    ASSERT_EQ(connect(page), 101);
    auto config = page.Call("GetConfig", Json::array(), kWaitBound);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->contains("result"));
}

Json loginCall(int64_t id, const std::string& password = "cafe01-pass") {
    return Json{{"id", id},
                {"method", "BackendLogin"},
                {"args", Json::array({{{"username", "cafe01"}, {"password", password}}})}};
}

// A client's text frame, masked with a zero key, as a page sends it.
std::string maskedTextFrame(const std::string& payload) {
    std::string frame(1, '\x81');
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift : {8, 0}) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame.append(4, '\0');
    return frame + payload;
}

// Writes as much of the bytes as the peer takes before it has taken nothing for the pause;
// answers how many were written.
std::size_t writeUntilStalled(int fd, const std::string& bytes, std::chrono::milliseconds pause) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(pause.count())) <= 0) break;
    }
    return done;
}

// Logins that wait on a backend whose HTTP port never answers take no thread a quick call needs:
// another page's call, and the same page's, are answered while every login still waits.
TEST_F(TestHost, QuickCallsAreAnsweredWhileLoginsWaitOnASilentBackend) {
    peers::SilentServer silent;
    silent.Start();
    hostArgs = {"--backend-http", "127.0.0.1:" + std::to_string(silent.Port())};
    launch();
    peers::BridgeClient logins;
    ASSERT_EQ(connect(logins), 101);
    peers::BridgeClient other;
    ASSERT_EQ(other.Connect(bridgePort, "secret-token"), 101);

    constexpr int kLogins = 16;
    for (int i = 0; i < kLogins; i++) ASSERT_TRUE(logins.SendRaw(util::Dump(loginCall(1000 + i))));
    ASSERT_TRUE(velquon::testing::WaitUntil([&] { return silent.Open() > 0; }));
    // Far less than the 15 s a login waits.
    for (auto* page : {&other, &logins}) {
        auto version = page->Call("GetCurrentVersion", Json::array(), 5s);
        ASSERT_TRUE(version) << "a quick call waited behind the logins";
        EXPECT_TRUE(version->contains("result")) << *version;
    }
    EXPECT_EQ(logins.WaitAnswer(1000, 0ms), std::nullopt);
    // Fewer logins reached the backend at once than the page's eight threads.
    EXPECT_LT(silent.MostOpen(), 8u);

    silent.Stop();
    for (int i = 0; i < kLogins; i++) EXPECT_TRUE(logins.WaitAnswer(1000 + i, kWaitBound)) << i;
}

// A page whose calls wait faster than they end is held back by its own socket: past 64 calls in
// flight nothing more is read from it, so a flood of 200 KB calls behind waiting logins stays in
// the socket buffers instead of the host.
TEST_F(TestHost, AConnectionWhoseCallsPileUpIsNoLongerRead) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    peers::SilentServer silent;
    silent.Start();
    hostArgs = {"--backend-http", "127.0.0.1:" + std::to_string(silent.Port())};
    launch();
    peers::BridgeClient other;
    ASSERT_EQ(connect(other), 101);

    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), bridgePort));
    ws.handshake("127.0.0.1:" + std::to_string(bridgePort), "/bridge?token=secret-token");
    const int fd = ws.next_layer().native_handle();

    std::string calls;
    for (int i = 0; i < 100; i++) calls += maskedTextFrame(util::Dump(loginCall(i)));
    const std::string value(200 << 10, 'v');
    constexpr std::size_t kFlood = 64 << 20;
    for (int i = 100; calls.size() < kFlood; i++) {
        calls +=
            maskedTextFrame(util::Dump(Json{{"id", i},
                                            {"method", "SaveUISetting"},
                                            {"args", Json::array({{{"key", "flood"}, {"value", value}}})}}));
    }
    const std::size_t written = writeUntilStalled(fd, calls, 3s);
    // What the two sockets' buffers hold, far from all of it.
    EXPECT_LT(written, std::size_t{32} << 20);
    if (!velquon::testing::kSanitized) {
        EXPECT_LT(residentKiB(), 192 * 1024);
    }
    auto version = other.Call("GetCurrentVersion", Json::array(), 5s);
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->contains("result"));
    silent.Stop();
}

// What the calls held may hold is bounded in bytes too: calls past it are answered at once with a
// refusal, while those taken still wait.
TEST_F(TestHost, CallsPastTheBoundOfTheHostAreRefusedAtOnce) {
    peers::SilentServer silent;
    silent.Start();
    hostArgs = {"--backend-http", "127.0.0.1:" + std::to_string(silent.Port())};
    launch();
    peers::BridgeClient page;
    ASSERT_EQ(connect(page), 101);
    // Each login carries a password of a megabyte; 64 MiB hold 63 of them.
    const std::string password(1 << 20, 'p');
    constexpr int kCalls = 70;
    std::size_t callBytes = 0;
    for (int i = 0; i < kCalls; i++) {
        const std::string text = util::Dump(loginCall(2000 + i, password));
        callBytes = text.size();
        ASSERT_TRUE(page.SendRaw(text));
    }
    std::vector<int> refused;
    ASSERT_TRUE(page.WaitAnswer(2000 + kCalls - 1, kWaitBound));
    for (int i = 0; i < kCalls; i++) {
        auto answer = page.WaitAnswer(2000 + i, 0ms);
        if (!answer) continue;
        EXPECT_EQ(answer->value("error", ""), "too many calls waiting; try again later") << *answer;
        refused.push_back(i);
    }
    const std::size_t taken = kCalls - refused.size();
    EXPECT_GT(refused.size(), 0u);
    EXPECT_LE(taken * callBytes, std::size_t{64} << 20);
    EXPECT_EQ(count(hostLog(), "页面调用过多"), 1u);
    silent.Stop();
    for (int i = 0; i < kCalls; i++) EXPECT_TRUE(page.WaitAnswer(2000 + i, kWaitBound)) << i;
}

int connectSilently(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every local user connects from 127.0.0.1: sixteen connections that never send their request,
// opened again as soon as the host closes one, must not keep out a page that has the token. Until
// its request has arrived a page's connection cannot be told from theirs, so on a loaded machine
// one may be pushed out before it has sent anything and is tried again; once its request has
// arrived it keeps its place.
TEST_F(TestHost, APageGetsInWhileSilentConnectionsAreHeld) {
    launch();
    {
        peers::BridgeClient first;
        ASSERT_EQ(connect(first), 101);
    }
    constexpr std::size_t kSilent = 16;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> held{0};
    std::thread holder([&] {
        std::vector<int> fds;
        while (!stop) {
            while (fds.size() < kSilent) {
                int fd = connectSilently(bridgePort);
                if (fd >= 0) fds.push_back(fd);
            }
            held = fds.size();
            std::vector<pollfd> polls;
            for (int fd : fds) polls.push_back({fd, POLLIN, 0});
            ::poll(polls.data(), polls.size(), 5);
            std::vector<int> open;
            for (const auto& p : polls) {
                char b;
                if (p.revents != 0 && ::recv(p.fd, &b, 1, MSG_DONTWAIT) <= 0) {
                    ::close(p.fd);
                } else {
                    open.push_back(p.fd);
                }
            }
            fds = std::move(open);
        }
        for (int fd : fds) ::close(fd);
    });
    ASSERT_TRUE(velquon::testing::WaitUntil([&] { return held.load() == kSilent; }));
    int admitted = 0;
    for (int i = 0; i < 50; i++) {
        for (int attempt = 0; attempt < 3; attempt++) {
            peers::BridgeClient page;
            if (page.Connect(bridgePort, "secret-token") != 101) continue;
            auto version = page.Call("GetCurrentVersion");
            admitted += version && version->contains("result");
            break;
        }
    }
    stop = true;
    holder.join();
    EXPECT_EQ(admitted, 50);
}

}  // namespace
}  // namespace velquon
