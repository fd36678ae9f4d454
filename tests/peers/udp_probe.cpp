#include "peers/udp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velquon::peers {

namespace {

int bindLoopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("udp socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel choose a free port; getsockname then reads back which one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("udp bind");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

UdpProbe::UdpProbe() { fd_ = bindLoopback(port_); }

UdpProbe::~UdpProbe() { ::close(fd_); }

bool UdpProbe::SendTo(uint16_t port, const std::string& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // True only when the whole datagram went out.
    return n == static_cast<ssize_t>(data.size());
}

std::optional<std::string> UdpProbe::Receive(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // With zero left, poll still runs once without waiting; only a passed deadline gives up. A
        // poll error retries while time remains.
        if (left.count() < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r == 0) return std::nullopt;
        if (r < 0) continue;
        char buf[65536];
        // MSG_DONTWAIT keeps recv from blocking if no datagram is there; such a failed read loops
        // back to poll. An empty datagram gives an empty string.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace velquon::peers
