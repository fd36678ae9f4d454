#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace velquon::peers {

// A TCP listener on 127.0.0.1 that takes every connection and every byte sent to it and never
// answers: a peer whose port has gone silent. It counts the connections it holds.
class SilentServer {
public:
    SilentServer() = default;
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // Binds the port (0: a free one) and starts taking connections; answers the port.
    uint16_t Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    std::size_t Accepted() const { return accepted_.load(); }
    // Held now, and the most held at one time.
    std::size_t Open() const { return open_.load(); }
    std::size_t MostOpen() const { return mostOpen_.load(); }

private:
    void run();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> mostOpen_{0};
};

}  // namespace velquon::peers
