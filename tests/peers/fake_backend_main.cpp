// The fake cloud backend as a program: serves a fixture cafe until SIGINT or SIGTERM. Its units
// take commands and report their new states unless --still is given; POST /demo/remote on the
// HTTP port changes a unit as its own remote would. With --control-port it also listens on
// 127.0.0.1 for lines of JSON text, each pushed as one message to every open backend connection
// (how the load program drives state updates).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "peers/fake_backend.h"
#include "util/text.h"

namespace {

bool readNumber(const char* text, int64_t max, int64_t& out) {
    auto v = velquon::util::ParseLeadingInt(text);
    if (!v || *v < 0 || *v > max) return false;
    out = *v;
    return true;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: fake-backend [--ws-port N] [--http-port N] [--reject-auth] [--refuse-handshakes]\n"
        "                    [--still] [--record FILE] [--rooms R --machines K] [--control-port N]\n");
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

// One control connection at a time; every whole line is pushed.
class Control {
public:
    explicit Control(velquon::peers::FakeBackend& backend) : backend_(backend) {}

    bool Listen(uint16_t port) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0) return false;
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void Stop() {
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
        if (int c = conn_; c >= 0) ::shutdown(c, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }

private:
    void run() {
        for (;;) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            conn_ = c;
            serve(c);
            conn_ = -1;
            ::close(c);
        }
    }

    void serve(int c) {
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                if (nl > start) backend_.PushText(pending.substr(start, nl - start));
            }
            pending.erase(0, start);
        }
    }

    velquon::peers::FakeBackend& backend_;
    int listen_ = -1;
    std::atomic<int> conn_{-1};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int64_t wsPort = 0, httpPort = 0, controlPort = -1, rooms = 0, machines = 0;
    bool rejectAuth = false;
    bool refuseHandshakes = false;
    bool living = true;
    std::string recordPath;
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
    Control control(backend);
    if (controlPort >= 0 && !control.Listen(static_cast<uint16_t>(controlPort))) {
        std::fprintf(stderr, "fake-backend: control port: %s\n", std::strerror(errno));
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
            control.Stop();
            backend.Stop();
            return 1;
        }
        std::size_t written = 0;
        const timespec tick{0, 50 * 1000 * 1000};
        while (sigtimedwait(&signals, nullptr, &tick) < 0) appendFrames(backend, out, written);
        appendFrames(backend, out, written);
    }
    control.Stop();
    backend.Stop();
    return 0;
}
