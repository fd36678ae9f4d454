// The fake cloud backend as a program: serves the fixture cafe until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "peers/fake_backend.h"
#include "util/text.h"

namespace {

bool readPort(const char* text, uint16_t& port) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 0 || *v > 65535) return false;
    port = static_cast<uint16_t>(*v);
    return true;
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
    try {
        backend.Start(wsPort, httpPort);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-backend: %s\n", e.what());
        return 1;
    }
    const auto account = backend.Fixture().account;
    std::printf("ws %s\nhttp %s\nlogin %s %s\n", backend.WsUrl().c_str(), backend.HttpBaseUrl().c_str(),
                account.username.c_str(), account.password.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    backend.Stop();
    return 0;
}
