#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/wait.h"

namespace velquon::peers {

// A UDP socket on 127.0.0.1 that sends requests to a local service and reads its answers.
class UdpProbe {
public:
    UdpProbe();
    ~UdpProbe();
    UdpProbe(const UdpProbe&) = delete;
    UdpProbe& operator=(const UdpProbe&) = delete;

    uint16_t Port() const { return port_; }
    bool SendTo(uint16_t port, const std::string& data);
    // The next datagram that arrives within the timeout, from any sender.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = velquon::testing::kWaitBound);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace velquon::peers
