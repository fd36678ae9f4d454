// velquon-testhost: the whole controller without a window, for tests of complete flows. It binds
// 127.0.0.1 only and carries the page bridge over a loopback WebSocket that needs a token.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/weather.h"
#include "bridge.h"
#include "logger/logger.h"
#include "util/io_runner.h"
#include "util/text.h"

namespace {

using velquon::app::App;
using velquon::app::AppOptions;

// Prints the reason and the usage text to standard error, then ends the process with status 2.
// Being [[noreturn]], every caller can treat a failed check as final: the parsers below return the
// value right after calling it.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "velquon-testhost: " << why << "\n"
              << "usage: velquon-testhost --bridge-port N (--bridge-token-file PATH | --bridge-token-stdin)\n"
                 "       [--dir DIR] [--static DIR] [--backend HOST:WSPORT] [--backend-http HOST:PORT]\n"
                 "       [--client-udp-port N] [--client-ws-port N] [--sub-ws-port N] [--sub-udp-port N]\n"
                 "       [--web-services URL] [--geo-service URL] [--weather-service URL] "
                 "[--city-search-service URL]\n"
                 "       [--services-ca FILE] [--test-minute-ms N] [--test-scan-interval-ms N]\n"
                 "       [--test-bridge-write-wait-ms N] [--test-hold-after-send-ms N]\n"
                 "       [--test-account-lockout-ms N]\n"
                 "       [--test-refuse-install]\n"
                 "test only: --test-minute-ms N makes a minute of the settings (idle time, light-off\n"
                 "delay, patrol intervals) last N ms, a second of the automatic-on delay N/60 ms, and\n"
                 "shortens the patrols' first waits and the command gaps alike; --test-scan-interval-ms N\n"
                 "sets the presence scanner's interval (default 10000); --test-bridge-write-wait-ms N how\n"
                 "long a write to a bridge connection may take before it is cut (default 10000);\n"
                 "--test-hold-after-send-ms N holds the thread that sent a control or light_control\n"
                 "command N ms once the backend link has taken it, so that the unit's answer can arrive\n"
                 "before the sender's next step;\n"
                 "--test-account-lockout-ms N how long a sub-control account first refuses every login\n"
                 "after too many wrong passwords (default 30000);\n"
                 "--test-refuse-install answers the page's ApplyUpdate with a failure instead of\n"
                 "replacing the running program.\n"
                 "The bridge token is read from a regular file of the running user that neither group nor\n"
                 "others may read or write (one trailing newline is dropped), or as one line from standard\n"
                 "input; it is never taken from the command line, where every local user could read it.\n";
    std::exit(2);
}

// Accepts 1 to 3600000 only, and only text in its plain decimal form: the round trip through
// std::to_string refuses "0250", "+250" or "250ms", since those do not come back as the same text,
// while "250" passes.
int64_t milliseconds(const std::string& text) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 1 || *v > 3600000 || std::to_string(*v) != text) usage("bad milliseconds: " + text);
    return *v;
}

// Every wait of the automation and the patrols as if a minute lasted `minute`.
velquon::app::AutomationTimings scaledTimings(std::chrono::milliseconds minute) {
    // Each default is multiplied by minute/60000. For example, --test-minute-ms 600 gives a ratio
    // of 0.01, so a wait of 60 s becomes 600 ms and one of 5 s becomes 50 ms.
    const double ratio = static_cast<double>(minute.count()) / 60000.0;
    auto scaled = [ratio](std::chrono::nanoseconds d) {
        // The floor of one nanosecond keeps a tiny ratio from turning a wait into zero.
        return std::chrono::nanoseconds(
            std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(d.count()) * ratio)));
    };
    // Both start from the defaults, so any member not set below keeps its normal, unscaled value.
    const velquon::app::AutomationTimings normal;
    velquon::app::AutomationTimings t;
    t.second = scaled(normal.second);
    t.minute = scaled(normal.minute);
    t.temperatureGap = scaled(normal.temperatureGap);
    t.companionGap = scaled(normal.companionGap);
    t.acPatrolFirstWait = scaled(normal.acPatrolFirstWait);
    t.lightPatrolFirstWait = scaled(normal.lightPatrolFirstWait);
    return t;
}

// Accepts 0 to 65535, with the same plain-decimal rule as milliseconds; an empty text fails
// because to_string never yields an empty string.
uint16_t port(const std::string& text) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 0 || *v > 65535 || std::to_string(*v) != text) usage("bad port: " + text);
    return static_cast<uint16_t>(*v);
}

void hostPort(const std::string& text, std::string& host, uint16_t& p) {
    // Splits at the last colon, so the host part may hold colons itself: "::1:9000" gives host
    // "::1" and port 9000. A colon at position 0 means an empty host and is refused.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) usage("expected HOST:PORT: " + text);
    host = text.substr(0, colon);
    p = port(text.substr(colon + 1));
}

// Longer than any token a caller makes; a bigger file is not a token.
constexpr std::size_t kMaxTokenBytes = 4096;

// Drops at most one "\n" and then one "\r": "abc\r\n" becomes "abc", while "abc\n\n" keeps one
// newline.
std::string withoutNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// Checked on the open descriptor, so the file cannot be swapped between the check and the read.
std::string tokenFromFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path part. O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer, and the S_ISREG check then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) usage("cannot open the bridge token file " + path + ": " + std::strerror(errno));
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot read its status: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "it belongs to another user";
    } else if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        why = "group or others may read or write it (chmod 600)";
    } else if (st.st_size > static_cast<off_t>(kMaxTokenBytes)) {
        why = "it is too large for a token";
    }
    std::string text;
    if (why.empty()) {
        // One byte more than the limit, so that a file just over the limit is caught by a single
        // read.
        char buf[kMaxTokenBytes + 1];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::string("cannot read it: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            // A file that reaches more than kMaxTokenBytes while being read is refused, even if
            // its earlier fstat size was within bounds.
            if (text.size() > kMaxTokenBytes) {
                why = "it is too large for a token";
                break;
            }
        }
    }
    ::close(fd);
    // The descriptor is already closed here, because usage never returns.
    if (!why.empty()) usage("refusing the bridge token file " + path + ": " + why);
    return withoutNewline(std::move(text));
}

// Reads up to the first newline or end of input, so a token without a trailing newline is taken
// whole. Only a final "\r" is dropped, and a line longer than kMaxTokenBytes ends the process.
std::string tokenFromStdin() {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (line.size() >= kMaxTokenBytes) usage("the bridge token on standard input is too long");
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: glibc would give each thread that meets a busy heap a heap of its
    // own (up to eight per core), and every one keeps its own slack. Two heaps hold the same
    // connections in less memory at no cost measured for the two to four network threads.
    mallopt(M_ARENA_MAX, 2);
    // A closed standard output must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are blocked before any thread exists, so every later thread inherits the
    // mask. The signals then stay pending until sigwait in the signal thread takes them, instead
    // of killing the process or landing on a random thread.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

    AppOptions options;
    int bridgePort = -1;
    std::string token, staticDir, webServices;
    // Each service may also be given alone; those flags win over --web-services.
    std::string geoService, weatherService, citySearchService, servicesCa;
    std::string tokenFile;
    bool tokenOnStdin = false;
    velquon::testhost::BridgeTestOptions bridgeTestOptions;
    // The two bare flags are handled before the value check; every other flag takes the next
    // argument as its value.
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (flag == "--bridge-token-stdin") {
            tokenOnStdin = true;
            continue;
        }
        if (flag == "--test-refuse-install") {
            bridgeTestOptions.refuseInstall = true;
            continue;
        }
        // The value is not echoed: it is the token itself.
        if (flag == "--bridge-token") {
            usage(
                "--bridge-token is not taken: a command line is readable by every local user; use "
                "--bridge-token-file or --bridge-token-stdin");
        }
        // A flag at the end of the line with no value after it is refused before argv is read past
        // its end.
        if (i + 1 >= argc) usage("missing value for " + flag);
        std::string value = argv[++i];
        if (flag == "--dir") {
            options.programDir = value;
        } else if (flag == "--static") {
            staticDir = value;
        } else if (flag == "--bridge-port") {
            bridgePort = port(value);
        } else if (flag == "--bridge-token-file") {
            tokenFile = value;
        } else if (flag == "--backend") {
            // Both --backend and --backend-http write backendHost, so when both are given the host
            // of the later flag wins.
            hostPort(value, options.backendHost, options.backendWsPort);
        } else if (flag == "--backend-http") {
            hostPort(value, options.backendHost, options.backendHttpPort);
        } else if (flag == "--client-udp-port") {
            options.clientUdpPort = port(value);
        } else if (flag == "--client-ws-port") {
            options.clientWsPort = port(value);
        } else if (flag == "--sub-ws-port") {
            options.subWsPort = port(value);
        } else if (flag == "--sub-udp-port") {
            options.subUdpPort = port(value);
        } else if (flag == "--test-minute-ms") {
            options.timings = scaledTimings(std::chrono::milliseconds(milliseconds(value)));
        } else if (flag == "--test-bridge-write-wait-ms") {
            bridgeTestOptions.writeWait = std::chrono::milliseconds(milliseconds(value));
        } else if (flag == "--test-hold-after-send-ms") {
            options.holdAfterCommand = std::chrono::milliseconds(milliseconds(value));
        } else if (flag == "--test-scan-interval-ms") {
            options.scanInterval = std::chrono::milliseconds(milliseconds(value));
        } else if (flag == "--test-account-lockout-ms") {
            options.accountLockout = std::chrono::milliseconds(milliseconds(value));
        } else if (flag == "--web-services") {
            webServices = value;
        } else if (flag == "--geo-service") {
            geoService = value;
        } else if (flag == "--weather-service") {
            weatherService = value;
        } else if (flag == "--city-search-service") {
            citySearchService = value;
        } else if (flag == "--services-ca") {
            servicesCa = value;
        } else {
            usage("unknown flag " + flag);
        }
    }
    // -1 is the "not given" mark, since port() never returns below 0.
    if (bridgePort < 0) usage("--bridge-port is required");
    if (!tokenFile.empty() && tokenOnStdin) usage("give the bridge token one way only");
    if (tokenFile.empty() && !tokenOnStdin) usage("--bridge-token-file or --bridge-token-stdin is required");
    // The token is read only after all flags are parsed, so conflicting or missing token flags are
    // reported without waiting on standard input.
    token = tokenOnStdin ? tokenFromStdin() : tokenFromFile(tokenFile);
    if (token.empty()) usage("the bridge token is empty");
    // A test tool keeps the remembered-password key beside its data, not in the user's folder.
    if (!options.programDir.empty()) options.secretDir = options.programDir + "/secrets";

    // The quit flag is guarded by mu. requestQuit is reached both from the bridge's Quit (through
    // onQuit) and from the signal thread.
    std::mutex mu;
    std::condition_variable cv;
    bool quit = false;
    auto requestQuit = [&] {
        std::lock_guard lock(mu);
        quit = true;
        cv.notify_all();
    };

    auto app = std::make_unique<App>(options);
    // Geolocation, weather and city search all at one base address (a loopback peer in tests), so
    // no request or name look-up leaves the machine.
    if (!webServices.empty() || !geoService.empty() || !weatherService.empty() ||
        !citySearchService.empty() || !servicesCa.empty()) {
        velquon::app::WebServices services;
        // The shared base address fills all three services first, then each single-service flag
        // overrides its own entry, whatever the order on the command line.
        if (!webServices.empty()) services.geoLocation = services.weather = services.citySearch = webServices;
        if (!geoService.empty()) services.geoLocation = geoService;
        if (!weatherService.empty()) services.weather = weatherService;
        if (!citySearchService.empty()) services.citySearch = citySearchService;
        // caFile is set even when empty, so an empty --services-ca value is passed on as given.
        services.caFile = servicesCa;
        app->weather().setWebServices(services);
    }
    velquon::util::IoRunner bridgeIo(1);
    bridgeIo.Start();
    // The bridge must exist before startup, since startup receives it as the shell; it starts
    // listening only afterwards, in Start.
    auto bridge = std::make_shared<velquon::testhost::Bridge>(bridgeIo.Context(), *app,
                                                              static_cast<uint16_t>(bridgePort), token,
                                                              staticDir, requestQuit, bridgeTestOptions);
    app->startup(bridge);
    // std::_Exit runs neither destructors nor atexit handlers. That is why the app is shut down
    // and the logger and standard output are flushed by hand first.
    if (auto s = bridge->Start(); !s) {
        velquon::logger::Error("桥接服务启动失败", velquon::util::Json{{"error", s.message()}});
        app->shutdown();
        velquon::logger::Flush();
        std::fflush(stdout);
        std::_Exit(1);
    }
    velquon::logger::Info("测试宿主已就绪", velquon::util::Json{{"bridgePort", bridge->Port()}});

    // The thread is detached and waits for the first blocked quit signal. It then takes the same
    // path as a page's quit request.
    std::thread signals([&] {
        int sig = 0;
        sigwait(&quitSignals, &sig);
        requestQuit();
    });
    signals.detach();

    {
        std::unique_lock lock(mu);
        // The predicate covers a quit that was requested before this wait began, as well as
        // spurious wakeups.
        cv.wait(lock, [&] { return quit; });
    }
    // The same road as the page's quit: the close is allowed, then the shutdown runs.
    app->ForceQuit();
    app->beforeClose();
    app->shutdown();
    // The bridge stops after the app's shutdown; Stop closes every page connection still open.
    bridge->Stop();
    velquon::logger::Flush();
    std::fflush(stdout);
    // Exit status 0 through std::_Exit, again skipping the destructors of bridge, app and
    // bridgeIo; hence the flushes just above.
    std::_Exit(0);
}
