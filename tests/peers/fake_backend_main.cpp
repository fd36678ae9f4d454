// The fake cloud backend as a program: serves a fixture cafe until SIGINT or SIGTERM. Its units
// take commands and report their new states unless --still is given; POST /demo/remote on the
// HTTP port changes a unit as its own remote would. With --control-port it also listens on
// 127.0.0.1 for lines of JSON text, each pushed as one message to every open backend connection
// (how the load program drives state updates).

#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "peers/fake_backend.h"
#include "peers/http_server.h"
#include "peers/test_certificate.h"
#include "util/text.h"

namespace {

bool readNumber(const char* text, int64_t max, int64_t& out) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 0 || *v > max) return false;
    out = *v;
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: fake-backend [--ws-port N] [--http-port N] [--reject-auth] [--refuse-handshakes]\n"
                 "                    [--still] [--record FILE] [--rooms R --machines K] [--control-port N]\n"
                 "                    [--web-services DIR]\n");
    return 2;
}

using velquon::peers::HttpRequest;
using velquon::peers::HttpResponse;
using velquon::util::Json;

struct DemoCity {
    const char* name;
    const char* province;
    const char* code;
    const char* temp;
    const char* text;
};

// The cities the stand-in weather services know.
constexpr DemoCity kDemoCities[] = {
    {"北京", "北京", "101010100", "9", "晴"},
    {"上海", "上海", "101020100", "18", "多云"},
    {"杭州", "浙江", "101210101", "15", "小雨"},
    {"广州", "广东", "101280101", "26", "阵雨"},
};

std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

std::string queryParam(const std::string& target, const std::string& name) {
    auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string rest = target.substr(q + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('&', start);
        std::string pair = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) return percentDecode(pair.substr(eq + 1));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

HttpResponse jsonAnswer(const Json& body) {
    HttpResponse r;
    r.body = velquon::util::Dump(body);
    return r;
}

// Loopback stand-ins for the weather card's public services, so the program under test never
// looks further: geolocation, weather and city search on the backend's HTTP side, the city search
// also over HTTPS with a certificate written into dir (the trust anchor the program is given).
std::unique_ptr<velquon::peers::HttpServer> startWebServices(velquon::peers::HttpServer& http,
                                                             const std::string& dir, std::string& caFile) {
    http.Route("GET", "/json/", [](const HttpRequest&) { return jsonAnswer(Json{{"city", "上海市"}}); });
    for (const DemoCity& c : kDemoCities) {
        http.Route("GET", std::string("/api/weather/city/") + c.code, [c](const HttpRequest&) {
            return jsonAnswer(
                Json{{"cityInfo", {{"city", std::string(c.name) + "市"}}},
                     {"data", {{"wendu", c.temp}, {"forecast", Json::array({{{"type", c.text}}})}}}});
        });
    }
    std::filesystem::create_directories(dir);
    auto cert = velquon::peers::MakeTestCertificate(dir);
    caFile = cert.certFile;
    auto citySearch = [](const HttpRequest& req) {
        std::string q = queryParam(req.target, "city");
        Json data = Json::object();
        for (const DemoCity& c : kDemoCities) {
            if (!q.empty() && std::string(c.name).find(q) != std::string::npos)
                data[c.code] = std::string(c.province) + ", " + c.name;
        }
        return jsonAnswer(Json{{"data", data}});
    };
    // Over plain HTTP too, beside the others: a program built for the demo finds all three at one
    // address it knows before the demo cloud starts (scripts/run).
    http.Route("GET", "/city/like", citySearch);
    auto search = std::make_unique<velquon::peers::HttpServer>(cert);
    search->Route("GET", "/city/like", citySearch);
    search->Start(0);
    return search;
}

// Appends the data messages received since the last call, one JSON object a line:
// {"connection": n, "message": <the JSON message, or its text when it is not JSON>}.
void appendFrames(const velquon::peers::FakeBackend& backend, std::ofstream& out, std::size_t& written) {
    using Frame = velquon::peers::FakeBackend::Frame;
    auto frames = backend.Frames();
    for (; written < frames.size(); written++) {
        const Frame& f = frames[written];
        if (f.kind != Frame::Kind::Text && f.kind != Frame::Kind::Binary) continue;
        velquon::util::Json message = f.Json();
        if (message.is_null()) message = f.payload;
        out << velquon::util::Dump(velquon::util::Json{{"connection", f.connection}, {"message", message}})
            << "\n";
    }
    out.flush();
}

}  // namespace

int main(int argc, char** argv) {
    int64_t wsPort = 0, httpPort = 0, controlPort = -1, rooms = 0, machines = 0;
    bool rejectAuth = false;
    bool refuseHandshakes = false;
    bool living = true;
    std::string recordPath;
    std::string webServicesDir;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        int64_t* number = arg == "--ws-port"        ? &wsPort
                          : arg == "--http-port"    ? &httpPort
                          : arg == "--control-port" ? &controlPort
                          : arg == "--rooms"        ? &rooms
                          : arg == "--machines"     ? &machines
                                                    : nullptr;
        if (number && i + 1 < argc) {
            const int64_t max = (arg == "--rooms" || arg == "--machines") ? 100000 : 65535;
            if (!readNumber(argv[++i], max, *number)) return usage();
        } else if (arg == "--reject-auth") {
            rejectAuth = true;
        } else if (arg == "--refuse-handshakes") {
            refuseHandshakes = true;
        } else if (arg == "--still") {
            living = false;
        } else if (arg == "--record" && i + 1 < argc) {
            recordPath = argv[++i];
        } else if (arg == "--web-services" && i + 1 < argc) {
            webServicesDir = argv[++i];
        } else {
            return usage();
        }
    }
    if ((rooms > 0) != (machines > 0)) return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    velquon::peers::FakeBackend backend(
        rooms > 0 ? velquon::peers::LoadCafe(static_cast<int>(rooms), static_cast<int>(machines))
                  : velquon::peers::DefaultCafe());
    backend.SetAuthAccepted(!rejectAuth);
    backend.SetRefuseHandshakes(refuseHandshakes);
    backend.SetLiving(living);
    try {
        backend.Start(static_cast<uint16_t>(wsPort), static_cast<uint16_t>(httpPort));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-backend: %s\n", e.what());
        return 1;
    }
    std::unique_ptr<velquon::peers::HttpServer> citySearch;
    std::string caFile;
    if (!webServicesDir.empty()) {
        try {
            citySearch = startWebServices(backend.Http(), webServicesDir, caFile);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "fake-backend: %s\n", e.what());
            backend.Stop();
            return 1;
        }
    }
    // The services line comes first: readers wait for the ws/http line and then find it too.
    if (citySearch) std::printf("services %s %s\n", citySearch->BaseUrl().c_str(), caFile.c_str());
    if (controlPort >= 0 && backend.ListenControl(static_cast<uint16_t>(controlPort)) == 0) {
        std::fprintf(stderr, "fake-backend: control port %lld cannot be opened\n",
                     static_cast<long long>(controlPort));
        backend.Stop();
        return 1;
    }
    const auto account = backend.Fixture().account;
    std::printf("ws %s\nhttp %s\nlogin %s %s\n", backend.WsUrl().c_str(), backend.HttpBaseUrl().c_str(),
                account.username.c_str(), account.password.c_str());
    std::fflush(stdout);

    if (recordPath.empty()) {
        int received = 0;
        sigwait(&signals, &received);
    } else {
        // Tests read the file while the backend runs, so it is written as frames arrive.
        std::ofstream out(recordPath, std::ios::trunc);
        if (!out) {
            std::fprintf(stderr, "fake-backend: cannot write %s\n", recordPath.c_str());
            backend.Stop();
            return 1;
        }
        std::size_t written = 0;
        // The blocked signals arrive on a descriptor, so that a wait for them can end every 50 ms.
        const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
        if (signalFd < 0) {
            std::fprintf(stderr, "fake-backend: signalfd: %s\n", std::strerror(errno));
            if (citySearch) citySearch->Stop();
            backend.Stop();
            return 1;
        }
        pollfd ended{signalFd, POLLIN, 0};
        while (::poll(&ended, 1, 50) <= 0) appendFrames(backend, out, written);
        ::close(signalFd);
        appendFrames(backend, out, written);
    }
    if (citySearch) citySearch->Stop();
    backend.Stop();
    return 0;
}
