#pragma once

// The sessions the controller's WebSocket listeners hand their owners: one per connection, each on
// its own strand, with one read loop, one write chain (messages, pings and the close frame), a read
// deadline renewed only by pongs, a write deadline around every write and a bounded outgoing
// queue. Nothing here blocks; every call on a session may come from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velquon::ws {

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

    // The ways a connection ends. Close, CloseAfter and SendLast cut the connection without a close
    // frame; CloseAfterQueued runs the closing handshake.

    // Queues a frame that is written as the connection's last; the connection is closed after it,
    // or at once when the queue has no room. Later messages are dropped.
    virtual void SendLast(std::shared_ptr<const std::string> message) = 0;
    // Closes the connection at once: what is queued is dropped, pending reads and writes fail.
    virtual void Close() = 0;
    // Close, once the delay has passed. The first delayed close stands: later calls neither move
    // it nor add another.
    virtual void CloseAfter(std::chrono::milliseconds delay) = 0;
    // What is queued goes out, then a close frame with this code and reason (at most 123 bytes; an
    // empty payload for code 0), and the peer's answer is awaited within the handshake time. Later
    // messages are dropped.
    virtual void CloseAfterQueued(uint16_t code, std::string reason) = 0;
    void CloseAfterQueued() { CloseAfterQueued(0, {}); }

    // The peer has logged in: lifts the pre-login message cap and login timeout. Called from the
    // owner's OnMessage, it holds from the next message on.
    virtual void LoggedIn() = 0;
    virtual void ResumeReading() = 0;
};

}  // namespace velquon::ws
