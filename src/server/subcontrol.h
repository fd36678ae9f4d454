#pragma once

// The sub-control server: the WebSocket endpoint "/ws" for sub-control terminals, their login,
// commands, full state and pushes. Terminal state lives on the server's strand; calls from other
// threads are posted, and the calls that answer a value wait for it (inline on the strand).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "subcontrol/account.h"
#include "util/json.h"
#include "util/result.h"
#include "ws/options.h"

namespace boost::asio {
class io_context;
}

namespace velquon::device {
class Manager;
}
namespace velquon::config {
class LightModel;
class Store;
}  // namespace velquon::config

namespace velquon::ws {
class WsHandler;
}

namespace velquon::server {

// A connected terminal as handed to the hooks and the page.
struct SubClientInfo {
    std::string Name;
    std::string IP;
    int64_t ConnectedAt = 0;  // Unix seconds
    std::string AccountID;
    std::string AccountName;
};

// {"name","ip","connectedAt"[,"accountId"][,"accountName"]}; the last two left out when empty.
util::OrderedJson ToJson(const SubClientInfo& c);

struct WeatherInfo {
    std::string City;
    std::string Temp;
    std::string Text;
    bool operator==(const WeatherInfo&) const = default;
};

// A registered client PC, as the client registry lists it.
struct RegisteredPC {
    std::string ClientID;
    std::string SeatNo;
    std::string ComputerName;
    std::string RoomNo;  // empty when the PC has no air-conditioning room
    std::string IP;
    int64_t ConnectedAt = 0;  // Unix milliseconds
};

// An address that the presence scanner reports online.
struct OnlinePC {
    std::string IP;
    std::string ComputerName;
    std::string AcRoomNo;
    std::string LightRoomNo;
};

// The terminals' sessions as the listener runs them, and the server's own limits.
struct SubControlOptions : ws::WsOptions {
    SubControlOptions() {
        // Payload bytes waiting for one terminal (a full state of a large cafe is tens of KB); past
        // them its connection is closed.
        queueBytes = 8 << 20;
        // Before login a message holds at most what a login needs, and a connection that has not
        // logged in by the timeout is closed.
        preLoginMessageBytes = 4096;
        loginTimeout = std::chrono::milliseconds(10000);
    }

    std::chrono::milliseconds failedLoginClose{100};
    // This many failed logins from one address within the window refuse every login from it,
    // right password or not, for the lock-out.
    int failedLoginLimit = 5;
    std::chrono::milliseconds failedLoginWindow{60000};
    std::chrono::milliseconds failedLoginLockout{300000};
    // Addresses remembered for the above at most.
    std::size_t failedLoginTableCapacity = 4096;
    // This many wrong passwords for one account within the window, from whatever addresses,
    // refuse every login to it, right password or not, for the lock-out; each lock that follows
    // the last within the longest lock-out lasts twice as long, up to that.
    int accountFailureLimit = 10;
    std::chrono::milliseconds accountFailureWindow{60000};
    std::chrono::milliseconds accountLockout{30000};
    std::chrono::milliseconds accountMaxLockout{900000};
};

class SubControlServer {
public:
    static constexpr uint16_t kDefaultPort = 7002;

    using ClientHook = std::function<void(const SubClientInfo&)>;
    // (entity id, action, params object or none, operator) -> (success, message)
    using ControlRequestHandler = std::function<std::pair<bool, std::string>(
        const std::string& entityId, const std::string& action, const std::optional<util::Json>& params,
        const std::string& op)>;
    // (room number, action, value (null when none), operator) -> (code, message); code 0 is sent
    using ControlRoomRequestHandler =
        std::function<std::pair<int64_t, std::string>(const std::string& roomNo, const std::string& action,
                                                      const util::Json& value, const std::string& op)>;
    // Whether the backend link is connected.
    using LinkStatus = std::function<bool()>;
    // May block (it may fetch the weather); the server only calls it on a background thread.
    using WeatherGetter = std::function<WeatherInfo()>;
    using ClientSource = std::function<std::vector<RegisteredPC>()>;
    using ScannerSource = std::function<std::vector<OnlinePC>()>;

    // The full state a terminal asks for reads the units in devices.
    SubControlServer(boost::asio::io_context& io, device::Manager& devices, config::Store& config,
                     config::LightModel& light, uint16_t port = kDefaultPort, SubControlOptions options = {});
    ~SubControlServer();
    SubControlServer(const SubControlServer&) = delete;
    SubControlServer& operator=(const SubControlServer&) = delete;

    // Set-up. Unset seams answer empty: no link (disconnected), no PCs, nothing online, no weather.
    void SetWSClient(LinkStatus isConnected);
    void SetCallbacks(ClientHook onConnect, ClientHook onDisconnect);
    void SetControlRequestHandler(ControlRequestHandler handler);
    void SetControlRoomRequestHandler(ControlRoomRequestHandler handler);
    void SetWeatherGetter(WeatherGetter getter);
    void SetClientSource(ClientSource source);
    void SetScannerSource(ScannerSource source);

    // Binds the port (dual-stack) and starts accepting; a bind failure is logged and returned.
    util::Status Start();
    // Disconnects every terminal, then closes the listener. The switch stays as it is.
    void Stop();
    // Stop, then ends the background work (weather fetches) for good and waits for it; the
    // destructor does the same.
    void Shutdown();
    // The bound port while listening (the real one when made with 0), else the configured one.
    uint16_t Port() const;

    // Created off. Switching off disconnects every terminal.
    void SetEnabled(bool on);
    bool IsEnabled() const;

    // An empty list admits every address; addresses are compared in normalised form.
    void SetAllowedIPs(const std::vector<std::string>& ips);
    void AddAllowedIP(const std::string& ip);
    void RemoveAllowedIP(const std::string& ip);
    std::vector<std::string> GetAllowedIPs() const;

    // Logged-in terminals.
    std::vector<SubClientInfo> GetConnectedClients() const;
    // Every connection, logged in or not.
    std::size_t GetConnectedCount() const;
    // Closes one terminal connected from the address; false when there is none.
    bool KickClient(const std::string& ip);
    // Each terminal of the account gets {"type":"kicked","reason"} as its last frame (none when the
    // reason is empty) and is closed. Does not wait.
    void KickClientByAccountIDWithReason(const std::string& accountId, const std::string& reason);
    // New permissions and a fresh full state for every logged-in terminal of the account.
    void RefreshClientByAccountID(const std::string& accountId, const subcontrol::Permissions& permissions);
    // Renames the account's logged-in terminals and sends them {"type":"account_updated"}.
    void NotifyAccountUpdate(const std::string& accountId, const std::string& displayName);

    // Pushes to logged-in terminals; nothing while the service is off.
    void BroadcastFullState();
    void BroadcastGroupsUpdate();
    // The device's state record as the backend reported it.
    void BroadcastStateUpdate(const util::Json& state);
    void BroadcastLogAdded(const std::string& time, const std::string& deviceType, const std::string& roomNo,
                           const std::string& op, const std::string& action);
    void BroadcastWSStatus(bool connected);
    void BroadcastClientOnline(const std::string& clientId, const std::string& seatNo,
                               const std::string& computerName, const std::string& roomNo,
                               const std::string& ip);
    void BroadcastClientOffline(const std::string& clientId, const std::string& seatNo,
                                const std::string& computerName, const std::string& roomNo,
                                const std::string& ip);
    // kind "online" or "offline".
    void BroadcastIPOnlineStatus(const std::string& kind, const std::string& computerName,
                                 const std::string& ip, const std::string& acRoomNo,
                                 const std::string& lightRoomNo);
    // Asks the weather getter in the background and pushes its answer.
    void BroadcastWeatherUpdate();

    // The sessions' side of the server: what the listener hands every connection. Lets a driver
    // without sockets (the fuzz targets) open sessions and feed them messages.
    std::shared_ptr<ws::WsHandler> SessionHandler() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    struct Background;
    std::unique_ptr<Background> background_;
};

}  // namespace velquon::server
