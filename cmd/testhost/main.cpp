// velquon-testhost: the whole controller without a window, for tests of complete flows. It binds
// 127.0.0.1 only and carries the page bridge over a loopback WebSocket that needs a token.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "bridge.h"
#include "logger/logger.h"
#include "util/io_runner.h"
#include "util/text.h"

namespace {

using velquon::app::App;
using velquon::app::AppOptions;

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "velquon-testhost: " << why << "\n"
              << "usage: velquon-testhost --bridge-port N --bridge-token T [--dir DIR] [--static DIR]\n"
                 "       [--backend HOST:WSPORT] [--backend-http HOST:PORT] [--client-udp-port N]\n"
                 "       [--client-ws-port N] [--sub-ws-port N] [--sub-udp-port N] [--web-services URL]\n"
                 "       [--geo-service URL] [--weather-service URL] [--city-search-service URL]\n"
                 "       [--services-ca FILE] [--test-minute-ms N] [--test-scan-interval-ms N]\n"
                 "test only: --test-minute-ms N makes a minute of the settings (idle time, light-off\n"
                 "delay, patrol intervals) last N ms, a second of the automatic-on delay N/60 ms, and\n"
                 "shortens the patrols' first waits and the command gaps alike; --test-scan-interval-ms N\n"
                 "sets the presence scanner's interval (default 10000).\n";
    std::exit(2);
}

int64_t milliseconds(const std::string& text) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 1 || *v > 3600000 || std::to_string(*v) != text) usage("bad milliseconds: " + text);
    return *v;
}

// Every wait of the automation and the patrols as if a minute lasted `minute`.
velquon::app::AutomationTimings scaledTimings(std::chrono::milliseconds minute) {
    const double ratio = static_cast<double>(minute.count()) / 60000.0;
    auto scaled = [ratio](std::chrono::nanoseconds d) {
        return std::chrono::nanoseconds(
            std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(d.count()) * ratio)));
    };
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

uint16_t port(const std::string& text) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 0 || *v > 65535 || std::to_string(*v) != text) usage("bad port: " + text);
    return static_cast<uint16_t>(*v);
}

void hostPort(const std::string& text, std::string& host, uint16_t& p) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) usage("expected HOST:PORT: " + text);
    host = text.substr(0, colon);
    p = port(text.substr(colon + 1));
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output must not end the process.
    signal(SIGPIPE, SIG_IGN);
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
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (i + 1 >= argc) usage("missing value for " + flag);
        std::string value = argv[++i];
        if (flag == "--dir") {
            options.programDir = value;
        } else if (flag == "--static") {
            staticDir = value;
        } else if (flag == "--bridge-port") {
            bridgePort = port(value);
        } else if (flag == "--bridge-token") {
            token = value;
        } else if (flag == "--backend") {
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
        } else if (flag == "--test-scan-interval-ms") {
            options.scanInterval = std::chrono::milliseconds(milliseconds(value));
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
    if (bridgePort < 0) usage("--bridge-port is required");
    if (token.empty()) usage("--bridge-token is required");
    // A test tool keeps the remembered-password key beside its data, not in the user's folder.
    if (!options.programDir.empty()) options.secretDir = options.programDir + "/secrets";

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
    if (!webServices.empty() || !geoService.empty() || !weatherService.empty() || !citySearchService.empty() ||
        !servicesCa.empty()) {
        velquon::app::WebServices services;
        if (!webServices.empty()) services.geoLocation = services.weather = services.citySearch = webServices;
        if (!geoService.empty()) services.geoLocation = geoService;
        if (!weatherService.empty()) services.weather = weatherService;
        if (!citySearchService.empty()) services.citySearch = citySearchService;
        services.caFile = servicesCa;
        app->setWebServices(services);
    }
    velquon::util::IoRunner bridgeIo(1);
    bridgeIo.Start();
    auto bridge = std::make_shared<velquon::testhost::Bridge>(
        bridgeIo.Context(), *app, static_cast<uint16_t>(bridgePort), token, staticDir, requestQuit);
    app->startup(bridge);
    if (auto s = bridge->Start(); !s) {
        velquon::logger::Error("桥接服务启动失败", velquon::util::Json{{"error", s.message()}});
        app->shutdown();
        std::fflush(stdout);
        std::_Exit(1);
    }
    velquon::logger::Info("测试宿主已就绪", velquon::util::Json{{"bridgePort", bridge->Port()}});

    std::thread signals([&] {
        int sig = 0;
        sigwait(&quitSignals, &sig);
        requestQuit();
    });
    signals.detach();

    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return quit; });
    }
    // The same road as the page's quit: the close is allowed, then the shutdown runs.
    app->ForceQuit();
    app->beforeClose();
    app->shutdown();
    bridge->Stop();
    std::fflush(stdout);
    std::_Exit(0);
}
