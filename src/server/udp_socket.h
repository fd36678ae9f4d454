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

#include "server/udp_limiter.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace velquon::server::detail {

using boost::asio::ip::udp;

// An IPv4 UDP socket bound to 0.0.0.0 with its receive loop. Every call on the socket object is
// made under one short lock, so Close may come from any thread.
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    // The datagram (at most maxSize bytes) and whether the sender's datagram was longer.
    using DatagramHandler = std::function<void(std::string data, bool oversized, const udp::endpoint& from)>;
    using ErrorHandler = std::function<void(const boost::system::error_code&)>;
    using SendHandler = std::function<void(const boost::system::error_code&)>;

    // Close-on-exec and without SO_REUSEADDR, so a port in use is reported. Unchecked: the new
    // socket is no other thread's yet.
    static util::Result<std::shared_ptr<UdpSocket>> Bind(boost::asio::io_context& io, uint16_t port,
                                                         std::size_t maxSize) NO_THREAD_SAFETY_ANALYSIS;
    ~UdpSocket();

    uint16_t LocalPort() const { return localPort_; }
    bool IsOpen() const { return open_.load(); }

    // Reads one datagram after another until Close. Receive errors while open go to onError and
    // reading goes on. Handlers run on the network threads and must not block. With a limiter, a
    // datagram it refuses is dropped unseen; what it refused is logged once per its interval.
    void StartReceiving(DatagramHandler onDatagram, ErrorHandler onError,
                        std::shared_ptr<DatagramLimiter> limiter = nullptr);

    // Sends one datagram from this socket. A zero timeout waits as long as it takes; otherwise the
    // send fails with timed_out once it passes. done runs on a network thread.
    void SendTo(std::string data, const udp::endpoint& to, std::chrono::milliseconds timeout,
                SendHandler done);

    // Ends the receive loop and fails pending sends. Safe to call twice.
    void Close();

private:
    UdpSocket(boost::asio::io_context& io, std::size_t maxSize);
    void receiveNext() EXCLUDES(mu_);
    void onReceive(const boost::system::error_code& ec, std::size_t n);
    void handleDatagram(std::size_t n);
    void reportRefusedLater();

    boost::asio::io_context& io_;
    util::Mutex mu_;
    udp::socket socket_ GUARDED_BY(mu_);
    std::atomic<bool> open_{false};
    uint16_t localPort_ = 0;
    std::size_t maxSize_;
    std::vector<char> buf_;
    udp::endpoint from_;
    DatagramHandler onDatagram_;
    ErrorHandler onError_;
    std::shared_ptr<DatagramLimiter> limiter_;
};

// address:port of an endpoint.
std::string EndpointText(const udp::endpoint& ep);

}  // namespace velquon::server::detail
