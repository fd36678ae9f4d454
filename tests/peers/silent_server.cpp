/*
 * Serves a loopback TCP listener on its own thread that accepts connections, reads and discards
 * what they send, and never writes back. Start opens the listener and a self-pipe before launching
 * run. Stop writes one byte into the pipe so that run's poll wakes, closes every held connection
 * and returns, after which Stop closes the listener and the pipe.
 */
#include "peers/silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace velquon::peers {

SilentServer::~SilentServer() { Stop(); }

uint16_t SilentServer::Start(uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 512) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("silent server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
    return port_;
}

void SilentServer::Stop() {
    // Makes Stop a no-op before Start or when it is called again, so the destructor can always
    // call it.
    if (!thread_.joinable()) return;
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    thread_.join();
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void SilentServer::run() {
    std::vector<int> held;
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (int fd : held) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                held.push_back(fd);
                accepted_++;
                open_ = held.size();
                mostOpen_ = std::max(mostOpen_.load(), held.size());
            }
        }
        std::vector<int> still;
        for (std::size_t i = 2; i < fds.size(); i++) {
            bool gone = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // Zero or an error means the peer hung up; otherwise the bytes are dropped and the
                // connection kept.
                gone = n <= 0;
            }
            if (gone) {
                ::close(fds[i].fd);
            } else {
                still.push_back(fds[i].fd);
            }
        }
        // Taken meanwhile, not yet polled.
        for (std::size_t i = fds.size() - 2; i < held.size(); i++) still.push_back(held[i]);
        // Example: with 3 held when polled, fds had 5 entries; one accept makes held 4, and the
        // loop above, starting at 5 - 2 = 3, carries held[3] into still unpolled.
        held = std::move(still);
        open_ = held.size();
    }
    for (int fd : held) ::close(fd);
}

}  // namespace velquon::peers
