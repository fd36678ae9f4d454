/*
 * Serves an endless or counted HTTP body over loopback. The constructor binds a kernel-chosen port
 * and starts an acceptor thread, which spawns one thread per connection to run serve. Impl holds
 * everything those threads share and is reached through a raw pointer. That pointer stays valid
 * because the destructor sets stopping, shuts the listener, and joins the acceptor and every
 * connection thread before impl_ is released. The 100 ms polls in readHead and sendAll let
 * connection threads notice stopping.
 */
#include "peers/stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace velquon::peers {

struct StreamServer::Impl {
    Options options;
    int listenFd = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> sent{0};
    std::atomic<int> requests{0};
    std::atomic<int> ended{0};
    std::thread acceptor;
    std::mutex mu;
    std::vector<std::thread> connections;

    // Reads until the end of the request's head, or the client goes.
    bool readHead(int fd) {
        // Only the blank line that ends the head matters; the bytes are kept just to search for
        // it, and anything after it is ignored.
        std::string head;
        char buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (stopping) return false;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) == 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            head.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool sendAll(int fd, const char* p, std::size_t n) {
        while (n > 0) {
            if (stopping) return false;
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve(int fd) {
        if (readHead(fd)) {
            requests++;
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
            // The announced length is independent of total, so a test can promise more or fewer
            // bytes than the client gets.
            if (options.contentLength)
                head += "Content-Length: " + std::to_string(*options.contentLength) + "\r\n";
            head += "\r\n";
            if (sendAll(fd, head.data(), head.size())) {
                std::string block;
                while (block.size() < options.block) block += options.bytes;
                // Example: bytes "ab" and block 5 repeat to "ababab" in the loop above and are
                // trimmed here to "ababa".
                block.resize(options.block);
                // -1 means no limit: left never reaches 0, so the body runs until a send fails or
                // the server stops, while a total of 0 sends no body.
                int64_t left = options.total.value_or(-1);
                while (left != 0) {
                    std::size_t n = block.size();
                    // The last write is cut to what remains: total 40,000 with 16,384-byte blocks
                    // sends 16,384, 16,384 and 7,232.
                    if (left > 0 && static_cast<int64_t>(n) > left) n = static_cast<std::size_t>(left);
                    if (!sendAll(fd, block.data(), n)) break;
                    sent += static_cast<int64_t>(n);
                    if (left > 0) left -= static_cast<int64_t>(n);
                    if (options.pause.count() > 0) std::this_thread::sleep_for(options.pause);
                }
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // Counted on every path, including a client that left before finishing its request head.
        ended++;
    }
};

StreamServer::StreamServer() : StreamServer(Options{}) {}

StreamServer::StreamServer(Options options) : impl_(std::make_shared<Impl>()) {
    // An empty body string is replaced by a fixed pattern, since the block loop needs a non-empty
    // string to repeat.
    if (options.bytes.empty()) {
        for (int i = 0; i < 251; i++) options.bytes += static_cast<char>(i * 7);
    }
    impl_->options = std::move(options);
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero, so the kernel picks a free port, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(impl_->listenFd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] {
        for (;;) {
            int fd = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // A connection accepted once stopping is set is closed unserved, and the acceptor
            // ends.
            if (impl->stopping) {
                ::close(fd);
                return;
            }
            std::lock_guard lock(impl->mu);
            impl->connections.emplace_back([impl, fd] { impl->serve(fd); });
        }
    });
}

StreamServer::~StreamServer() {
    impl_->stopping = true;
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listenFd);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->mu);
        // Taken under mu after the acceptor has joined, so no thread can be added while they are
        // being joined.
        connections.swap(impl_->connections);
    }
    for (auto& t : connections) t.join();
}

std::string StreamServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int64_t StreamServer::BytesSent() const { return impl_->sent.load(); }
int StreamServer::Requests() const { return impl_->requests.load(); }
int StreamServer::Ended() const { return impl_->ended.load(); }

}  // namespace velquon::peers
