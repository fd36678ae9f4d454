#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/udp_limiter.h"
#include "server/udp_responder.h"
#include "util/result.h"

namespace velquon::config {
class Store;
}

namespace velquon::server {

inline constexpr uint16_t kClientDiscoveryPort = 57001;
inline constexpr uint16_t kClientWSPort = 7001;

// A network interface as the host lists it.
struct NetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<std::string> addresses;  // text forms (IPv4 dotted, IPv6), in listed order
};

// The host's interfaces in the order the system lists them; nullopt when they cannot be listed.
std::optional<std::vector<NetInterface>> ListInterfaces();

// The controller's IPv4 address for client PCs: on interfaces that are up and not loopback, the
// first IPv4 non-loopback address beginning with "192.168." or "10.", else the first IPv4
// non-loopback address, else "127.0.0.1" (also when the list is missing).
std::string getLocalIP(const std::optional<std::vector<NetInterface>>& interfaces);
std::string getLocalIP();

struct UDPServerOptions {
    uint16_t wsPort = kClientWSPort;              // advertised in the reply
    std::chrono::milliseconds sendTimeout{5000};  // per reply
    std::function<std::string()> localIP;         // empty: getLocalIP()
    DatagramLimiter::Options limits;              // what is read, by source and in all
};

// Answers the client PCs' {"type":"DISCOVER"} datagrams, to the sender only, with
// {"type":"RESPONSE","serverIp":...,"wsPort":...,"netbarName":...}.
class UDPServer : public UdpResponder {
public:
    UDPServer(boost::asio::io_context& io, config::Store& config, uint16_t port = kClientDiscoveryPort,
              UDPServerOptions options = {});
    ~UDPServer();

    // Binds 0.0.0.0:port and starts receiving; a bind failure is returned and the responder stays
    // stopped. Success without effect while running.
    util::Status Start();
    // Closes the socket; pending replies fail. Harmless while stopped; Start may follow.
    void Stop();

private:
    config::Store& config_;
    // Shared with the datagrams' handlers, which may outlive a stop.
    const std::shared_ptr<const UDPServerOptions> options_;
};

}  // namespace velquon::server
