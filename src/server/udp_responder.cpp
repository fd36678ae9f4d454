/*
 * Owns the lifecycle of one bound socket. start binds a fresh UdpSocket and hands it to the
 * subclass's receive setup, and stop closes and drops it. The same lock guards both, as well as
 * the running check and the port query.
 */
#include "server/udp_responder.h"

#include "server/udp_socket.h"

namespace velquon::server {

UdpResponder::UdpResponder(boost::asio::io_context& io, uint16_t port) : io_(io), port_(port) {}

UdpResponder::~UdpResponder() { stop(); }

util::Result<std::optional<uint16_t>> UdpResponder::start(const Begin& begin) {
    util::MutexLock lock(mu_);
    // An empty optional means nothing was started, so the caller logs nothing.
    if (socket_) return std::optional<uint16_t>();
    auto bound = detail::UdpSocket::Bind(io_, port_, kMaxDatagram);
    if (!bound) return bound.error();
    socket_ = *bound;
    begin(socket_);
    return std::optional<uint16_t>(socket_->LocalPort());
}

bool UdpResponder::stop() {
    util::MutexLock lock(mu_);
    if (!socket_) return false;
    socket_->Close();
    socket_.reset();
    return true;
}

bool UdpResponder::IsRunning() const {
    util::MutexLock lock(mu_);
    return socket_ != nullptr;
}

uint16_t UdpResponder::Port() const {
    util::MutexLock lock(mu_);
    return socket_ ? socket_->LocalPort() : port_;
}

}  // namespace velquon::server
