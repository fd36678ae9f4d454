#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/client_interface.h"
#include "util/json.h"
#include "util/result.h"

namespace boost::asio {
class io_context;
}
namespace velquon::device {
class Manager;
}
namespace velquon::scanner {
class Scanner;
}

namespace velquon::config {
class LightModel;
class Store;
}  // namespace velquon::config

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
    // Test seam: how long Send holds its caller once the link has taken a `control` or
    // `light_control` message, so that the unit's answer can overtake what the caller does next.
    std::chrono::milliseconds holdAfterCommand{0};
};

inline constexpr std::size_t kSendQueueCapacity = 100;

// Delay before reconnect attempt n (0-based): base shifted left by n (shift at most 5), capped at max.
std::chrono::milliseconds ReconnectDelay(int64_t attempt, std::chrono::milliseconds base,
                                         std::chrono::milliseconds max);

// Handlers of the link. Each is called on the link's dispatch thread, without any lock held.
using StateUpdateHandler = std::function<void(const util::Json& entity)>;
// The device list as received and an object with `rooms`, `deviceToRoom` and `machineToRoom`.
using DevicesUpdateHandler = std::function<void(const util::Json& devices, const util::Json& maps)>;
using ConfigUpdateHandler = std::function<void(const util::Json& config)>;
using ConnectionHandler = std::function<void(bool connected)>;
using AcSettingsSavedHandler = std::function<void(bool success, const std::string& message)>;
using LightSettingsHandler = std::function<void(const util::Json& settings)>;
using LightRoomsHandler = std::function<void(const util::Json& rooms)>;
using KickedHandler = std::function<void(const std::string& message)>;
// How an offer of a new version came: pushed by the backend, or its answer to our version check.
enum class OfferSource { Push, Check };
using VersionPushHandler = std::function<void(const util::Json& offer, OfferSource source)>;
// The application's scanner, whose address maps a configuration push reloads; null while there is none.
using ScannerSource = std::function<std::shared_ptr<scanner::Scanner>()>;

// What the link's message handling asks of the client-PC server.
class ClientNotifier {
public:
    virtual ~ClientNotifier() = default;
    virtual void NotifyAllClientsToReregister() = 0;
    virtual void PushLightSettingsToClients() = 0;
    virtual void NotifyMachinesAdded(const std::vector<std::string>& machines) = 0;
};

// The one WebSocket link to the cloud backend: connects with the login token, authenticates,
// keeps the connection alive, reconnects after a loss and hands every incoming message to the
// dispatcher, which runs on a serial executor of its own.
class Client : public ClientInterface {
public:
    // The pushes fill devices, which Disconnect clears; scanner may be empty.
    Client(boost::asio::io_context& ioc, device::Manager& devices, config::Store& config, config::LightModel& light,
           ScannerSource scanner,
           std::string host = VELQUON_BACKEND_HOST, uint16_t port = VELQUON_BACKEND_WS_PORT,
           ClientOptions options = {});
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
    // Closes by request: forgets the token, ends every attempt, clears the device table and the
    // user's configuration, reports the link down.
    void Disconnect();
    // Ends the link for good: closes it, drops every handler and joins the dispatcher, so nothing
    // the link was given is called after this returns.
    void Shutdown();

    bool IsConnected() const override;
    bool Send(const util::Json& message) override;
    // Asks the backend for a newer version than the code; the answer arrives as update_available.
    // False when the message could not be queued.
    bool SendCheckVersion(const std::string& version, int64_t versionCode);

    void SetCallbacks(StateUpdateHandler onStateUpdate, DevicesUpdateHandler onDevicesUpdate,
                      ConfigUpdateHandler onConfigUpdate, ConnectionHandler onConnected,
                      AcSettingsSavedHandler onAcSettingsSaved);
    void SetLightSettingsCallback(LightSettingsHandler handler);
    void SetLightRoomsCallback(LightRoomsHandler handler);
    void SetKickedCallback(KickedHandler handler);
    void SetVersionPushCallback(VersionPushHandler handler);
    // The logout reset of the configuration that Disconnect runs; a no-op until set.
    void SetClearUserDataHook(std::function<void()> hook);
    // The client-PC server, told about new mappings and light settings; none until set.
    void SetClientNotifier(std::shared_ptr<ClientNotifier> notifier);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velquon::backend
