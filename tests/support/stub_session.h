#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ws/session.h"

namespace velquon::testing {

// A session with no connection behind it, for tests and fuzzers that drive a server's handling
// directly: it keeps an address and ignores every call on the connection. Subclasses say what
// becomes of the messages sent to it.
class StubSession : public ws::WsSession {
public:
    explicit StubSession(std::string address = "127.0.0.1", uint16_t port = 0)
        : address_(std::move(address)), port_(port) {}

    const std::string& RemoteAddress() const override { return address_; }
    uint16_t RemotePort() const override { return port_; }
    void SendLast(std::shared_ptr<const std::string>) override {}
    void Close() override {}
    void CloseAfter(std::chrono::milliseconds) override {}
    void LoggedIn() override {}
    void CloseAfterQueued(uint16_t, std::string) override {}
    void ResumeReading() override {}

private:
    std::string address_;
    uint16_t port_;
};

}  // namespace velquon::testing
