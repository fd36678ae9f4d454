#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ac_start_times.h"
#include "app/automation_timings.h"
#include "app/layout_types.h"
#include "app/management_types.h"
#include "app/patrol_types.h"
#include "app/room_tasks.h"
#include "app/types.h"
#include "client/manager.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "updater/updater.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::util {
class IoRunner;
}
namespace velquon::backend {
class Client;
class Commands;
}  // namespace velquon::backend
namespace velquon::server {
class UDPServer;
class DiscoveryServer;
class SubControlServer;
class WSServer;
}  // namespace velquon::server
namespace velquon::platform {
class Shell;
class Pinger;
}  // namespace velquon::platform
namespace velquon::scanner {
class Scanner;
}

namespace velquon::app {

class BackendPushes;
class BackendSession;
class Computers;
class Countdowns;
class Credentials;
class Devices;
class Diagnostics;
class LightSetup;
class OperationLogs;
class OutsideChanges;
class Patrols;
class Preferences;
class Presence;
class RoomControl;
class RoomGroups;
class RoomLayout;
class RoomRules;
class ScannerStatus;
class SecondaryCentrals;
class Settings;
class SubControlAdmin;
class SupportContacts;
class TerminalCommands;
class Updates;
class Weather;

// Where the program finds its peers and listens; the test host overrides them.
struct AppOptions {
    std::string backendHost = VELQUON_BACKEND_HOST;
    uint16_t backendWsPort = VELQUON_BACKEND_WS_PORT;
    uint16_t backendHttpPort = VELQUON_BACKEND_HTTP_PORT;
    std::size_t netThreads = 2;
    std::size_t workThreads = 4;
    // The program folder (data/app.db lives below it); empty: the executable's folder.
    std::string programDir;
    uint16_t clientUdpPort = 57001;
    uint16_t clientWsPort = 7001;
    uint16_t subWsPort = 7002;
    uint16_t subUdpPort = 7003;
    // Bound on the HTTP login request.
    std::chrono::milliseconds loginTimeout{15000};
    // Bound on shutdown's wait for room tasks.
    std::chrono::milliseconds shutdownWait{5000};
    // Between two passes of the presence scanner.
    std::chrono::milliseconds scanInterval{10000};
    // How long a sub-control account refuses every login after too many wrong passwords; each
    // lock that follows lasts twice the last, up to thirty times this.
    std::chrono::milliseconds accountLockout{30000};
    // Folder of the key that protects the remembered password; empty: the per-user default.
    std::string secretDir;
    AutomationTimings timings;
    // Test seam of the backend link: how long a command's sender is held once the link took it.
    std::chrono::milliseconds holdAfterCommand{0};
};

// The composition root: builds the program's state, services and components in dependency order,
// hands each component what it uses, wires their callbacks, and stops them in reverse. It carries
// the window's own operations and the handlers of the pushes that reach the page; every other page
// operation belongs to the component that owns it (see the add…Operations beside each component).
class App {
public:
    explicit App(AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Page operations of the window (names are the page's and never change).
    void ForceQuit();
    void ShowWindow();
    void HideWindow();

    // Lifecycle hooks of the shell.
    void startup(std::shared_ptr<platform::Shell> shell);
    bool beforeClose();
    void shutdown();
    // Sets the shell without a start-up (tests of single concerns).
    void setShell(std::shared_ptr<platform::Shell> shell);
    // Raises a page event; a no-op without a shell.
    void emit(const std::string& event, const util::Json& payload);
    // The presence scanner the application runs (the presence automation holds it); null while none runs.
    std::shared_ptr<scanner::Scanner> scanner() const;

    // The program's state.
    config::Store& config() { return config_; }
    config::LightModel& light() { return light_; }
    device::Manager& deviceRegistry() { return devices_; }
    client::Manager& clientRegistry() { return clients_; }
    RoomTasks& roomTasks() { return roomTasks_; }
    AcStartTimes& acStartTimes() { return acStartTimes_; }

    // The components that carry the page operations and the services' handlers.
    BackendSession& backendSession();
    RoomControl& roomControl();
    Presence& presence();
    ScannerStatus& scannerStatus();
    Patrols& patrols();
    Countdowns& countdowns();
    Computers& computers();
    SecondaryCentrals& secondaryCentrals();
    Diagnostics& diagnostics();
    Devices& devices();
    RoomLayout& roomLayout();
    RoomRules& roomRules();
    RoomGroups& roomGroups();
    LightSetup& lightSetup();
    Updates& updates();
    OperationLogs& operationLogs();
    SubControlAdmin& subControlAdmin();
    TerminalCommands& terminalCommands();
    Settings& settings();
    Preferences& preferences();
    Credentials& credentials();
    Weather& weather();
    SupportContacts& supportContacts();

    // The services, for the program, the test host and the tests.
    util::IoRunner& net();
    backend::Client& link();
    server::UDPServer& udpServer() { return *udpServer_; }
    server::DiscoveryServer& discoveryServer() { return *discoveryServer_; }
    server::SubControlServer& subControlServer() { return *subServer_; }
    server::WSServer& wsServer() { return *wsServer_; }
    const std::string& programDir() const { return programDir_; }
    const util::ContextPtr& appContext() const { return appCtx_; }
    util::WaitGroup& pendingTasks() { return pendingTasks_; }

private:
    // The notification-area icon, started once by startup.
    void setupTray();
    std::string backendHttpBase() const;
    std::shared_ptr<platform::Shell> currentShell();

    // Event bridge: the functions registered with the components at start-up.
    void onStateUpdate(util::Json entity);
    void onDevicesUpdate(const util::Json& devices, const util::Json& maps);
    void onConfigUpdate(const util::Json& config);
    void onConnectionStatus(bool connected);
    void onAcSettingsSaved(bool success, const std::string& msg);
    void onLightSettings(const util::Json& settings);
    void onLightRooms(const util::Json& rooms);
    void onKicked(const std::string& msg);
    void onUpdateStatus(updater::UpdateStatus status, double progress,
                        const std::optional<updater::UpdateInfo>& info);
    // Status pushes to the client PCs of a room.
    void broadcastStatusToRoom(const std::string& roomNo, const util::Json& device);
    void broadcastLightStatusToRoom(const std::string& lightRoomNo, const util::Json& device);

    // Start-up wiring.
    void makeScanner();
    void wireComponents();
    void wireSubControl();

    // First: every member below may use them.
    config::Store config_;
    config::LightModel light_;
    AppOptions options_;
    // Before every part that refers to them, so they go last.
    device::Manager devices_;
    client::Manager clients_;
    updater::Updater updater_;
    std::unique_ptr<util::IoRunner> net_;
    std::unique_ptr<util::ThreadPool> work_;
    std::shared_ptr<backend::Client> link_;
    std::unique_ptr<backend::Commands> commands_;
    std::unique_ptr<OutsideChanges> outsideChanges_;
    std::unique_ptr<BackendPushes> backendPushes_;
    std::unique_ptr<server::UDPServer> udpServer_;
    std::unique_ptr<server::DiscoveryServer> discoveryServer_;
    std::unique_ptr<server::SubControlServer> subServer_;
    std::shared_ptr<server::WSServer> wsServer_;
    std::unique_ptr<platform::Pinger> pinger_;
    std::string programDir_ = ".";

    util::Mutex shellMu_;
    std::shared_ptr<platform::Shell> shell_ GUARDED_BY(shellMu_);
    std::atomic<bool> forceQuit_{false};
    std::once_flag trayEnded_;
    std::atomic<bool> shutDown_{false};

    util::ContextPtr appCtx_;
    util::WaitGroup pendingTasks_;
    RoomTasks roomTasks_;
    AcStartTimes acStartTimes_;
    std::unique_ptr<Presence> presence_;
    std::unique_ptr<ScannerStatus> scannerStatus_;
    std::unique_ptr<Patrols> patrols_;
    std::unique_ptr<Countdowns> countdowns_;
    std::unique_ptr<Weather> weather_;
    std::unique_ptr<Computers> computers_;
    std::unique_ptr<SecondaryCentrals> secondaryCentrals_;
    std::unique_ptr<Diagnostics> diagnostics_;
    std::unique_ptr<Devices> deviceOps_;
    std::unique_ptr<RoomLayout> roomLayout_;
    std::unique_ptr<RoomRules> roomRules_;
    std::unique_ptr<RoomGroups> roomGroups_;
    std::unique_ptr<LightSetup> lightSetup_;
    std::unique_ptr<RoomControl> roomControl_;
    std::unique_ptr<BackendSession> backendSession_;
    std::unique_ptr<Updates> updates_;
    std::unique_ptr<OperationLogs> operationLogs_;
    std::unique_ptr<SupportContacts> supportContacts_;
    std::unique_ptr<SubControlAdmin> subControlAdmin_;
    std::unique_ptr<TerminalCommands> terminalCommands_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Preferences> preferences_;
    std::unique_ptr<Credentials> credentials_;

    // The work pool as the background writer's timers reach it; emptied at shutdown.
    struct WriterGate {
        util::Mutex mu;
        util::ThreadPool* pool GUARDED_BY(mu) = nullptr;
    };
    std::shared_ptr<WriterGate> writerGate_ = std::make_shared<WriterGate>();
};

}  // namespace velquon::app
