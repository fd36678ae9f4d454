#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/pinger.h"

namespace boost::asio {
class io_context;
}

namespace velquon::platform {

// Echo requests over one raw ICMP socket (root or CAP_NET_RAW), shared by every ping in flight;
// replies are matched by type, code, identifier, sequence and source address. Only strict dotted
// IPv4 addresses are pinged; anything else answers false with nothing sent, and no name is ever
// looked up. Without the privilege every ping answers false (logged once, at construction).
//
// done runs on the io_context. The socket is opened in the constructor's thread (and so in its
// network namespace). Destroy the pinger before the io_context: pings still pending then answer
// false, as long as the io_context keeps running.
class IcmpPinger final : public Pinger {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{500};

    explicit IcmpPinger(boost::asio::io_context& io, std::chrono::milliseconds timeout = kDefaultTimeout);
    ~IcmpPinger() override;
    IcmpPinger(const IcmpPinger&) = delete;
    IcmpPinger& operator=(const IcmpPinger&) = delete;

    void Ping(const std::string& ip, std::function<void(bool answered)> done) override;
    std::chrono::milliseconds Timeout() const override;

    // False when the raw socket could not be opened.
    bool Usable() const;
    // Echo requests handed to the socket so far.
    std::uint64_t RequestsSent() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::platform
