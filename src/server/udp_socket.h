#pragma once

// Shared by the UDP services' sources only: it brings in Asio.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"

namespace velquon::server::detail {

using boost::asio::ip::udp;

// An IPv4 UDP socket bound to 0.0.0.0 with its receive loop. Each start of a service makes a new
// one, so the handlers of a closed socket never touch the socket of a later start. Every call on
// the socket object is made under one short lock, so Close may come from any thread.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    // The datagram (at most maxSize bytes) and whether the sender's datagram was longer.
    using DatagramHandler = std::function<void(std::string data, bool oversized, const udp::endpoint& from)>;
    using ErrorHandler = std::function<void(const boost::system::error_code&)>;
    using SendHandler = std::function<void(const boost::system::error_code&)>;

    // Close-on-exec and without SO_REUSEADDR, so a port in use is reported.
    static util::Result<std::shared_ptr<UdpSocket>> Bind(boost::asio::io_context& io, uint16_t port,
                                                         std::size_t maxSize);
    ~UdpSocket();

    uint16_t LocalPort() const { return localPort_; }
    bool IsOpen() const { return open_.load(); }

    // Reads one datagram after another until Close. Receive errors while open go to onError and
    // reading goes on. Handlers run on the network threads and must not block.
    void StartReceiving(DatagramHandler onDatagram, ErrorHandler onError);

    // Sends one datagram from this socket. A zero timeout waits as long as it takes; otherwise the
    // send fails with timed_out once it passes. done runs on a network thread.
    void SendTo(std::string data, const udp::endpoint& to, std::chrono::milliseconds timeout,
                SendHandler done);

    // Ends the receive loop and fails pending sends. Safe to call twice.
    void Close();

private:
    UdpSocket(boost::asio::io_context& io, std::size_t maxSize);
    void receiveNext();
    void onReceive(const boost::system::error_code& ec, std::size_t n);

    boost::asio::io_context& io_;
    std::mutex mu_;
    udp::socket socket_;
    std::atomic<bool> open_{false};
    uint16_t localPort_ = 0;
    std::size_t maxSize_;
    std::vector<char> buf_;
    udp::endpoint from_;
    DatagramHandler onDatagram_;
    ErrorHandler onError_;
};

// The start and stop of a UDP service: at most one bound socket, a new one on each start.
class UdpService {
public:
    // Starts the new socket's receive loop; runs under the service's lock.
    using Begin = std::function<void(const std::shared_ptr<UdpSocket>& socket)>;

    UdpService(boost::asio::io_context& io, uint16_t port, std::size_t maxSize)
        : io_(io), port_(port), maxSize_(maxSize) {}
    ~UdpService() { Stop(); }
    UdpService(const UdpService&) = delete;
    UdpService& operator=(const UdpService&) = delete;

    // Binds 0.0.0.0:port and hands the socket to begin; a bind failure is returned. Success
    // without effect while running.
    util::Status Start(const Begin& begin);
    // Closes the socket; false when it was not running.
    bool Stop();
    bool IsRunning() const;
    // The bound port while running, else the configured one.
    uint16_t Port() const;
    uint16_t ConfiguredPort() const { return port_; }
    boost::asio::io_context& Io() const { return io_; }

private:
    boost::asio::io_context& io_;
    const uint16_t port_;
    const std::size_t maxSize_;
    mutable std::mutex mu_;
    std::shared_ptr<UdpSocket> socket_;
};

// address:port of an endpoint.
std::string EndpointText(const udp::endpoint& ep);

}  // namespace velquon::server::detail
