#pragma once

// WebSocket listener and sessions shared by the controller's servers. One session per
// connection, each on its own strand: one read loop, one write chain (messages, pings and the
// close frame), a read deadline renewed only by pongs, a write deadline around every write and a
// bounded outgoing queue. Nothing here blocks; every public call may come from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace boost::asio {
class io_context;
}

namespace velquon::server {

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
    // Loopback only (127.0.0.1) instead of every address.
    bool loopbackOnly = false;
    // Open connections in all and from one address; a connection past either is closed at once.
    std::size_t maxConnections = 4096;
    std::size_t maxConnectionsPerAddress = 16;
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

// How a session's read loop ended.
struct WsReadEnd {
    bool closeFrame = false;  // the peer sent a close frame
    int closeCode = 0;        // its code; 1005 when it carried none
    std::string error;        // the failure's text
};

// What to answer an HTTP request before the upgrade.
struct WsAdmission {
    int status = 0;  // 0 admits the request; otherwise the status to answer with
    std::string body;

    static WsAdmission Admit() { return {}; }
    static WsAdmission Refuse(int status, std::string body) { return {status, std::move(body)}; }
};

// A plain HTTP answer for a path other than the WebSocket one.
struct WsHttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
};

class WsSession;

// The owner's side of every session; called on the session's strand.
class WsHandler {
public:
    virtual ~WsHandler() = default;
    // A request for the WebSocket path, with the peer's normalised address.
    virtual WsAdmission Admit(const std::string& remoteAddress) = 0;
    // The same with the request target (path and query) and its Origin header (empty when it has
    // none); defaults to Admit.
    virtual WsAdmission AdmitRequest(const std::string& remoteAddress, const std::string& /*target*/,
                                     const std::string& /*origin*/) {
        return Admit(remoteAddress);
    }
    // A GET for another path; none answers 404.
    virtual std::optional<WsHttpAnswer> ServeHttp(const std::string& /*path*/) { return std::nullopt; }
    virtual void OnUpgradeFailed(const std::string& error) = 0;
    // The upgrade succeeded; the read loop starts right after this returns.
    virtual void OnOpen(const std::shared_ptr<WsSession>& session) = 0;
    // One whole message. The next read starts only after the owner calls ResumeReading.
    virtual void OnMessage(const std::shared_ptr<WsSession>& session, std::string text) = 0;
    // The read loop ended; called once per opened session. The socket is closed right after.
    virtual void OnReadEnd(const std::shared_ptr<WsSession>& session, const WsReadEnd& end) = 0;
    // A message sent with Overflow::Report found the queue full and was dropped.
    virtual void OnQueueFull(const std::shared_ptr<WsSession>&) {}
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    enum class Overflow {
        Close,   // a full queue drops the message and closes the connection
        Drop,    // a full queue drops the message only
        Report,  // a full queue drops the message and tells the owner (WsHandler::OnQueueFull)
    };

    virtual ~WsSession() = default;

    // The peer's normalised address.
    virtual const std::string& RemoteAddress() const = 0;
    virtual uint16_t RemotePort() const = 0;

    // Queues one text frame without waiting.
    virtual void Send(std::shared_ptr<const std::string> message, Overflow overflow) = 0;
    // Queues several text frames in order, each under the overflow rule, without waiting. Called
    // on a network thread while the session's strand is idle, it runs there at once (the frames
    // may be written before it returns) instead of waking another thread.
    virtual void SendMany(std::vector<std::shared_ptr<const std::string>> messages, Overflow overflow) {
        for (auto& m : messages) Send(std::move(m), overflow);
    }
    // Queues a frame that is written as the connection's last; the connection is closed after it,
    // or at once when the queue has no room. Later messages are dropped.
    virtual void SendLast(std::shared_ptr<const std::string> message) = 0;
    // Closes the connection: pending reads and writes fail.
    virtual void Close() = 0;
    // The first delayed close stands: later calls neither move it nor add another.
    virtual void CloseAfter(std::chrono::milliseconds delay) = 0;
    // The peer has logged in: lifts the pre-login message cap and login timeout. Called from the
    // owner's OnMessage, it holds from the next message on.
    virtual void LoggedIn() = 0;
    // The writer sends what is queued, then a close frame with an empty payload, and ends.
    virtual void CloseQueue() = 0;
    // The same with this code and reason (at most 123 bytes) in the close frame.
    virtual void CloseQueue(uint16_t code, std::string reason) = 0;
    virtual void ResumeReading() = 0;
};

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

    void Send(const std::vector<std::shared_ptr<WsSession>>& sessions, std::shared_ptr<const std::string> message,
              WsSession::Overflow overflow);
    // The same, taking the list over instead of copying its references.
    void Send(std::vector<std::shared_ptr<WsSession>>&& sessions, std::shared_ptr<const std::string> message,
              WsSession::Overflow overflow);
    // Drops what has not been handed to the sessions yet; later Sends are dropped too.
    void Stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A dual-stack TCP listener that serves one path as WebSocket sessions.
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

}  // namespace velquon::server
