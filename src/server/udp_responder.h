#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/result.h"
#include "util/thread_annotations.h"

namespace boost::asio {
class io_context;
}

namespace velquon::server {

namespace detail {
class UdpSocket;
}

// The longest datagram a responder reads; the rest of a longer one is cut off.
inline constexpr std::size_t kMaxDatagram = 1024;

// The start and stop of a UDP responder: at most one IPv4 socket bound to 0.0.0.0:port, a new one
// on each start, so the handlers of a closed socket never touch the socket of a later start. The
// responders add what they answer and what they log.
class UdpResponder {
public:
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;

    bool IsRunning() const;
    // The bound port while running (the real one when constructed with 0), else the configured one.
    uint16_t Port() const;

protected:
    // Starts the new socket's receive loop; runs under the responder's lock, so it logs nothing:
    // the logger's sinks take locks of their own.
    using Begin = std::function<void(const std::shared_ptr<detail::UdpSocket>& socket)>;

    UdpResponder(boost::asio::io_context& io, uint16_t port);
    ~UdpResponder();

    // Binds 0.0.0.0:port and hands the socket to begin; answers the bound port, for the caller to
    // log once the lock is released. Nothing (and no effect) while running; a bind failure is returned.
    util::Result<std::optional<uint16_t>> start(const Begin& begin);
    // Closes the socket; false when it was not running.
    bool stop();
    uint16_t configuredPort() const { return port_; }
    boost::asio::io_context& io() const { return io_; }

private:
    boost::asio::io_context& io_;
    const uint16_t port_;
    mutable util::Mutex mu_;
    std::shared_ptr<detail::UdpSocket> socket_ GUARDED_BY(mu_);
};

}  // namespace velquon::server
