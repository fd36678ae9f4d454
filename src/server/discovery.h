#pragma once

#include <cstdint>
#include <string>

#include "server/udp_limiter.h"
#include "server/udp_responder.h"
#include "util/result.h"

namespace velquon::config {
class Store;
}

namespace velquon::server {

inline constexpr uint16_t kSubControlDiscoveryPort = 7003;
inline constexpr uint16_t kSubControlWSPort = 7002;
inline constexpr const char* kDiscoveryMagic = "VELQUON_DISCOVER";

// The server identifier of a cafe name: the first 8 bytes of its MD5 digest in lower-case hex;
// empty for an empty name.
std::string ServerID(const std::string& netbarName);

// Answers the sub-control terminals' {"magic":"VELQUON_DISCOVER"} datagrams with
// {"magic","version":"1.0","netbarName","wsPort","serverId"}, whether the sub-control service
// is switched on or off. Foreign or malformed datagrams are dropped without a trace.
class DiscoveryServer : public UdpResponder {
public:
    DiscoveryServer(boost::asio::io_context& io, config::Store& config,
                    uint16_t port = kSubControlDiscoveryPort, uint16_t wsPort = kSubControlWSPort,
                    DatagramLimiter::Options limits = {});
    ~DiscoveryServer();

    // Binds 0.0.0.0:port; a failure is logged and returned. Success without effect while running.
    util::Status Start();
    // Harmless while stopped; Start may follow with a new socket.
    void Stop();

private:
    config::Store& config_;
    const uint16_t wsPort_;
    const DatagramLimiter::Options limits_;
};

}  // namespace velquon::server
