#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ws/session.h"

namespace boost::asio {
class io_context;
}

namespace velquon::ws {

// Queues messages to many sessions of one io_context from any thread, with one posted task per
// lane instead of one per session (each post can wake a network thread). A session belongs to one
// lane, and what this queues to it keeps the order of the calls; a lane that falls behind hands
// each session everything that piled up for it in one SendMany, so its frames go out together.
class WsFanOut {
public:
    explicit WsFanOut(boost::asio::io_context& io, std::size_t lanes = 2);
    ~WsFanOut();
    WsFanOut(const WsFanOut&) = delete;
    WsFanOut& operator=(const WsFanOut&) = delete;

    void Send(const std::vector<std::shared_ptr<WsSession>>& sessions,
              std::shared_ptr<const std::string> message, WsSession::Overflow overflow);
    // The same, taking the list over instead of copying its references.
    void Send(std::vector<std::shared_ptr<WsSession>>&& sessions, std::shared_ptr<const std::string> message,
              WsSession::Overflow overflow);
    // Drops what has not been handed to the sessions yet; later Sends are dropped too.
    void Stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::ws
