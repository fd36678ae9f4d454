#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velquon::ws {

// What a WebSocket listener and its sessions allow. The servers' own options take these in and add
// their own.
struct WsOptions {
    std::chrono::milliseconds pongWait{60000};
    std::chrono::milliseconds pingPeriod{30000};
    std::chrono::milliseconds writeWait{10000};
    // Bounds the HTTP request, the opening handshake and the closing handshake.
    std::chrono::milliseconds handshakeTimeout{10000};
    std::size_t queueCapacity = 256;
    // Payload bytes queued or being written. Past it the connection ends whatever the overflow
    // rule: what waits is dropped and a close frame (kQueueOverflowCode) follows the write in
    // progress. A message may be larger when nothing else is queued or being written. 0: no
    // bound.
    std::size_t queueBytes = 4 << 20;
    std::size_t maxMessageBytes = 1 << 20;
    // What the unfinished messages of all the listener's connections may hold together: a
    // connection whose next frame would pass it is closed (kBudgetFailCode). 0: no bound.
    std::size_t unfinishedMessageBytes = 0;
    // Loopback only (127.0.0.1) instead of every address.
    bool loopbackOnly = false;
    // Open connections in all and from one address; a connection past either is closed at once.
    std::size_t maxConnections = 4096;
    std::size_t maxConnectionsPerAddress = 16;
    // Past either cap, the oldest connection whose request has not been admitted yet is closed to
    // make room, instead of the new one: for a listener whose peers are told apart only by what
    // their request carries (a token), not by their address.
    bool waitingGiveWay = false;
    // For peers that must log in: until the owner calls LoggedIn, messages are capped at this many
    // bytes (0: maxMessageBytes from the start) and the connection is closed once the login
    // timeout has passed (0: never).
    std::size_t preLoginMessageBytes = 0;
    std::chrono::milliseconds loginTimeout{0};
    // How long accepting pauses when the process or the system is out of descriptors.
    std::chrono::milliseconds acceptPause{250};
    // Once this many connections have closed since the most open, the heap's freed memory is given
    // back to the system (0: never).
    std::size_t trimAfterClosing = 1024;
};

// The close code of a connection ended by its outgoing byte bound.
inline constexpr uint16_t kQueueOverflowCode = 1008;

}  // namespace velquon::ws
