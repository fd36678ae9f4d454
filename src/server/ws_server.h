#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/udp_server.h"
#include "util/json.h"
#include "util/result.h"
#include "ws/options.h"

namespace boost::asio {
class io_context;
}
namespace velquon::client {
class Manager;
}
namespace velquon::device {
class Manager;
}
namespace velquon::config {
class LightModel;
class Store;
}  // namespace velquon::config
namespace velquon::server {

class BackendLink;

// The PCs' sessions as the listener runs them.
struct WSServerOptions : ws::WsOptions {
    WSServerOptions() {
        // Read deadline, renewed only by pong frames.
        pongWait = std::chrono::milliseconds(90000);
        // Payload bytes waiting for one PC; past them its connection is closed.
        queueBytes = 1 << 20;
        maxMessageBytes = 65536;
        // A PC's messages before it registers are small: this keeps what each connection may hold
        // until then, and so what the connection caps let all of them hold, small too.
        preLoginMessageBytes = 4096;
        // Above the largest cafe the controller serves (thousands of PCs).
        maxConnections = 8192;
        // Registering needs nothing, so the bounds above alone would let every connection hold a
        // whole message's worth of unfinished frames: this bounds all of them together.
        unfinishedMessageBytes = 16 << 20;
    }
};

// The client PCs' WebSocket endpoint ("/ws", any origin, no authentication): registration, the
// air-conditioning and light requests, and the pushes to the PCs. Every public call may come from
// any thread; pushes encode once on the caller and never wait for a connection (a full queue
// skips the push).
class WSServer {
public:
    // The PCs' requests read the units' states in devices; their registrations go into clients.
    WSServer(boost::asio::io_context& io, device::Manager& devices, client::Manager& clients,
             config::Store& config, config::LightModel& light, uint16_t port = kClientWSPort,
             WSServerOptions options = {});
    ~WSServer();
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;

    // The backend link the requests are sent through; null refuses them as disconnected.
    void SetBackendLink(std::shared_ptr<BackendLink> link);

    // Binds the dual-stack listener and starts accepting; a bind failure (port in use) is returned
    // and nothing listens. Success without effect while running.
    util::Status Start();
    // Stops accepting and closes every connection; Start may follow.
    void Stop();
    bool IsRunning() const;
    // The bound port while running (the real one when constructed with 0), else the configured one.
    uint16_t Port() const;
    // Open connections, registered or not.
    std::size_t ConnectionCount() const;

    // To the PCs registered in the room (an empty number: the PCs registered without a room).
    void BroadcastToRoom(const std::string& roomNo, const util::Json& message);
    // To the registered PCs whose light room has the number.
    void BroadcastToLightRoom(const std::string& lightRoomNo, const util::Json& message);
    // AC_SETTINGS_UPDATE to every connection.
    void BroadcastAcSettingsToAll();
    // MAPPING_CHANGED "config_loaded" to every connection.
    void NotifyAllClientsToReregister();
    // MAPPING_CHANGED "removed" / "added" to the registered PCs whose seat identifier or computer
    // name is listed; empty identifiers are skipped.
    void NotifyMachinesRemoved(const std::vector<std::string>& identifiers);
    void NotifyMachinesAdded(const std::vector<std::string>& identifiers);
    // NotifyMachinesAdded for every light-room machine and every computer with a light binding.
    void NotifyLightSettingsChanged();
    // LIGHT_SETTINGS_UPDATE to every connection.
    void PushLightSettingsToClients();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The process-wide server. The application owns it and registers it at start-up; null before.
// The data of the line logged when a PC connects, `{"remoteAddr":"<host>:<port>"}` with an IPv6 host
// in brackets, as FormatData writes it; valid until the thread's next call.
const std::string& ConnectionLogData(std::string_view address, uint16_t port);

}  // namespace velquon::server
