#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/result.h"
#include "ws/options.h"
#include "ws/session.h"

namespace boost::asio {
class io_context;
}

namespace velquon::ws {

// A dual-stack TCP listener that serves one path as WebSocket sessions, within the options'
// connection caps.
class WsListener {
public:
    WsListener(boost::asio::io_context& io, uint16_t port, std::string path, WsOptions options,
               std::shared_ptr<WsHandler> handler);
    ~WsListener();
    WsListener(const WsListener&) = delete;
    WsListener& operator=(const WsListener&) = delete;

    // Binds "::" (IPv4 too), falling back to 0.0.0.0, and starts accepting. Returns the bind
    // failure. Success without effect while listening.
    util::Status Start();
    // Closes the listening socket; sessions already open are left to their owner.
    void Stop();
    bool IsListening() const;
    // The bound port while listening (the real one when configured with 0), else the configured one.
    uint16_t Port() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::ws
