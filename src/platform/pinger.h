#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velquon::platform {

// Asks whether an address answers one ICMP echo request.
//
// Ping never blocks and may be called from any thread, also from inside a done callback. done is
// called exactly once, never from inside Ping itself (so never under a lock the caller holds while
// calling Ping), on a thread of the implementation. It should be quick: it runs on a network thread.
class Pinger {
public:
    virtual ~Pinger() = default;
    virtual void Ping(const std::string& ip, std::function<void(bool answered)> done) = 0;
    // The longest a ping takes: an address silent for this long answers false.
    virtual std::chrono::milliseconds Timeout() const = 0;
};

}  // namespace velquon::platform
