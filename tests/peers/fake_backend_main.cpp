// The fake cloud backend as a program: serves the fixture cafe until SIGINT or SIGTERM, and takes
// pushes and answers what it received over two routes of its HTTP side.

#include <csignal>
#include <cstdio>
#include <cstring>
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

// Lets a test in another process drive the backend over its HTTP side: /peer/push sends the body
// to every open link connection, /peer/messages answers every data message received so far.
void addPeerRoutes(velquon::peers::FakeBackend& backend) {
    backend.Http().Route("POST", "/peer/push", [&backend](const velquon::peers::HttpRequest& req) {
        auto message = velquon::util::ParseJson(req.body);
        if (!message || !message->is_object()) return jsonAnswer(400, Json{{"error", "not a JSON object"}});
        if (!backend.Push(*message)) return jsonAnswer(409, Json{{"error", "no open connection"}});
        return jsonAnswer(200, Json{{"pushed", true}});
    });
    backend.Http().Route("GET", "/peer/messages", [&backend](const velquon::peers::HttpRequest&) {
        Json out = Json::array();
        for (const auto& f : backend.Frames()) {
            using Kind = velquon::peers::FakeBackend::Frame::Kind;
            if (f.kind != Kind::Text && f.kind != Kind::Binary) continue;
            out.push_back(Json{{"connection", f.connection}, {"message", f.Json()}});
        }
        return jsonAnswer(200, out);
    });
}

int usage() {
    std::fprintf(stderr,
                 "usage: fake-backend [--ws-port N] [--http-port N] [--reject-auth] [--refuse-handshakes]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t wsPort = 0;
    uint16_t httpPort = 0;
    bool rejectAuth = false;
    bool refuseHandshakes = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if ((arg == "--ws-port" || arg == "--http-port") && i + 1 < argc) {
            if (!readPort(argv[++i], arg == "--ws-port" ? wsPort : httpPort)) return usage();
        } else if (arg == "--reject-auth") {
            rejectAuth = true;
        } else if (arg == "--refuse-handshakes") {
            refuseHandshakes = true;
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
    addPeerRoutes(backend);
    try {
        backend.Start(wsPort, httpPort);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-backend: %s\n", e.what());
        return 1;
    }
    std::printf("ws %s\nhttp %s\n", backend.WsUrl().c_str(), backend.HttpBaseUrl().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    backend.Stop();
    return 0;
}
