#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/client_interface.h"
#include "backend/push_handler.h"
#include "util/json.h"
#include "util/result.h"

namespace boost::asio {
class io_context;
}

namespace velquon::backend {

// Intervals and limits of the link; tests shrink them.
struct ClientOptions {
    std::chrono::milliseconds authDelay{100};
    std::chrono::milliseconds heartbeatInterval{20000};
    // The backend counts as gone this long after its last pong frame or ping/pong message.
    std::chrono::milliseconds silenceTimeout{60000};
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds handshakeTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
    std::chrono::seconds keepAlive{30};
    std::chrono::milliseconds reconnectBaseDelay{1000};
    std::chrono::milliseconds reconnectMaxDelay{30000};
    std::size_t maxMessageBytes = std::size_t{32} << 20;
    // How long Disconnect waits for the message being handled before it returns; the clean-up
    // still follows that message.
    std::chrono::milliseconds disconnectWait{5000};
    // Test seam: how long Send holds its caller (other than the dispatcher) once the link has taken
    // a `control` or `light_control` message, so that the unit's answer can overtake what the
    // caller does next.
    std::chrono::milliseconds holdAfterCommand{0};
};

inline constexpr std::size_t kSendQueueCapacity = 100;

// Delay before reconnect attempt n (0-based): base shifted left by n (shift at most 5), capped at max.
std::chrono::milliseconds ReconnectDelay(int64_t attempt, std::chrono::milliseconds base,
                                         std::chrono::milliseconds max);

// Called on the link's dispatch thread, without any lock held.
using ConnectionHandler = std::function<void(bool connected)>;

// The one WebSocket link to the cloud backend: connects with the login token, authenticates,
// keeps the connection alive, reconnects after a loss and hands every incoming message to the
// dispatcher, which runs on a serial executor of its own: it answers the link's own messages and
// hands each push, decoded, to the push handler.
class Client : public ClientInterface {
public:
    explicit Client(boost::asio::io_context& ioc, std::string host = VELQUON_BACKEND_HOST,
                    uint16_t port = VELQUON_BACKEND_WS_PORT, ClientOptions options = {});
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // ws://host:port of the constructor, or the address last given to Connect.
    std::string Url() const;

    // Stores address and token and dials; answers the dial error (the reconnect loop then keeps
    // trying). Blocks for at most the connect and handshake limits; never call it on a thread
    // of the io_context.
    util::Status Connect(const std::string& url, const std::string& token);
    util::Status Connect(const std::string& token);
    // Closes by request: forgets the token, ends every attempt, has the push handler and the
    // user-data hook clear what the login left, reports the link down.
    void Disconnect();
    // Ends the link for good: closes it, drops every handler and joins the dispatcher, so nothing
    // the link was given is called after this returns.
    void Shutdown();

    bool IsConnected() const override;
    bool Send(const util::Json& message) override;
    // Asks the backend for a newer version than the code; the answer arrives as update_available.
    // False when the message could not be queued.
    bool SendCheckVersion(const std::string& version, int64_t versionCode);

    void SetConnectionCallback(ConnectionHandler onConnected);
    // Where the decoded pushes go; none until set, and then they are dropped. The handler must stay
    // until Shutdown has returned.
    void SetPushHandler(PushHandler* handler);
    // The logout reset of the configuration that Disconnect runs; a no-op until set.
    void SetClearUserDataHook(std::function<void()> hook);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::backend
