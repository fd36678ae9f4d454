// The fake cloud backend as a program: serves the fixture cafe until SIGINT or SIGTERM. Its units
// take commands and report their new states unless --still is given; POST /demo/remote on the
// HTTP port changes a unit as its own remote would; POST /peer/push sends any message over the link.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "peers/fake_backend.h"
#include "util/json.h"
#include "util/text.h"

namespace {

bool readPort(const char* text, uint16_t& port) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 0 || *v > 65535) return false;
    port = static_cast<uint16_t>(*v);
    return true;
}

using velquon::util::Json;

velquon::peers::HttpResponse jsonAnswer(int status, const Json& body) {
    velquon::peers::HttpResponse r;
    r.status = status;
    r.body = velquon::util::Dump(body);
    return r;
}

// Lets a test in another process send the controller any message: the body goes to every open
// link connection.
void addPushRoute(velquon::peers::FakeBackend& backend) {
    backend.Http().Route("POST", "/peer/push", [&backend](const velquon::peers::HttpRequest& req) {
        auto message = velquon::util::ParseJson(req.body);
        if (!message || !message->is_object()) return jsonAnswer(400, Json{{"error", "not a JSON object"}});
        if (!backend.Push(*message)) return jsonAnswer(409, Json{{"error", "no open connection"}});
        return jsonAnswer(200, Json{{"pushed", true}});
    });
}

int usage() {
    std::fprintf(stderr,
                 "usage: fake-backend [--ws-port N] [--http-port N] [--reject-auth] [--refuse-handshakes]\n"
                 "       [--still] [--record FILE]\n");
    return 2;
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
    uint16_t wsPort = 0;
    uint16_t httpPort = 0;
    bool rejectAuth = false;
    bool refuseHandshakes = false;
    bool living = true;
    std::string recordPath;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if ((arg == "--ws-port" || arg == "--http-port") && i + 1 < argc) {
            if (!readPort(argv[++i], arg == "--ws-port" ? wsPort : httpPort)) return usage();
        } else if (arg == "--reject-auth") {
            rejectAuth = true;
        } else if (arg == "--refuse-handshakes") {
            refuseHandshakes = true;
        } else if (arg == "--still") {
            living = false;
        } else if (arg == "--record" && i + 1 < argc) {
            recordPath = argv[++i];
        } else {
            return usage();
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    velquon::peers::FakeBackend backend;
    backend.SetAuthAccepted(!rejectAuth);
    backend.SetRefuseHandshakes(refuseHandshakes);
    backend.SetLiving(living);
    addPushRoute(backend);
    try {
        backend.Start(wsPort, httpPort);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-backend: %s\n", e.what());
        return 1;
    }
    std::printf("ws %s\nhttp %s\n", backend.WsUrl().c_str(), backend.HttpBaseUrl().c_str());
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
        const timespec tick{0, 50 * 1000 * 1000};
        while (sigtimedwait(&signals, nullptr, &tick) < 0) appendFrames(backend, out, written);
        appendFrames(backend, out, written);
    }
    backend.Stop();
    return 0;
}
