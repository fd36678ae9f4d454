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
#include "app/patrols.h"
#include "app/room_tasks.h"
#include "app/types.h"
#include "app/update_offers.h"
#include "app/weather_types.h"
#include "config/light.h"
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
class SecretStore;
}  // namespace velquon::platform
namespace velquon::scanner {
class Scanner;
}

namespace velquon::app {

class BackendPushes;
class OutsideChanges;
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

// The backend's user record as the login answers it, and what ConnectWithToken takes.
struct LoginParams {
    std::string Username;
    std::string Password;
};

struct ConnectParams {
    std::string Token;
    util::Json UserInfo = util::Json::object();
};

// The application object: owns the services, carries every operation the page calls and the
// handlers the services call back.
class App {
public:
    explicit App(AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Page operations. Exactly these are bound to the page, each under its own name (the
    // add…Operations beside each concern, collected in page_operations.cpp); the names are the
    // page's and never change.

    // Window and quit.
    void ForceQuit();
    void ShowWindow();
    void HideWindow();

    // Backend session.
    util::Json BackendLogin(const LoginParams& params);
    SaveResult ConnectWithToken(const ConnectParams& params);
    SaveResult BackendLogout();
    SaveResult DisconnectWebsocket();
    util::Json GetWebsocketStatus();

    // Room and light control.
    ControlResult ControlRoom(const ControlParams& params);
    SaveResult ControlLight(const std::string& entityId, const std::string& action);

    // Sub-control administration.
    util::Json GetSubControlConfig();
    SaveResult SetSubControlEnabled(bool enabled);
    SaveResult AddSubControlIP(const std::string& ip);
    SaveResult RemoveSubControlIP(const std::string& ip);
    util::Json GetSubControlClients();
    SaveResult KickSubControlClient(const std::string& ip);
    util::Json CreateSubControlAccount(const util::Json& params);
    SaveResult UpdateSubControlAccount(const util::Json& params);
    SaveResult UpdateSubControlAccountPassword(const util::Json& params);
    SaveResult DeleteSubControlAccount(const std::string& id);
    util::Json ListSubControlAccounts();
    util::Json GetSubControlAccount(const std::string& id);
    SaveResult SetSubControlAccountPermissions(const util::Json& params);

    // Room layout.
    SaveResult UpdateRoomNo(const UpdateRoomNoParams& params);
    SaveResult UpdateMachines(const UpdateMachinesParams& params);
    SaveResult AddMachineToRoom(const AddMachineParams& params);
    // Room rules.
    SaveResult SaveRoomSetting(const SaveRoomSettingParams& params);
    SaveResult SaveRoomSettingToDB(const SaveRoomSettingParams& params);
    util::Json GetAllRoomSettings();
    util::Json GetAllRoomSettingsFromDB();
    // Room groups.
    util::Json GetRoomGroups();
    util::Json GetRoomGroupsByType(const std::string& type);
    SaveResult CreateRoomGroup(const CreateRoomGroupParams& params);
    SaveResult UpdateRoomGroup(const UpdateRoomGroupParams& params);
    SaveResult DeleteRoomGroup(const std::string& id);
    SaveResult SetRoomGroups(const SetRoomGroupsParams& params);
    // The operation log.
    util::Json GetOperationLogs(const GetLogsParams& params);
    util::Json GetRoomLogs(const GetRoomLogsParams& params);
    SaveResult ClearOperationLogs();

    // Light relay.
    SaveResult SaveLightSettings(const util::Json& settings);
    SaveResult GetLightSettings();
    SaveResult GetLightRooms();
    SaveResult UpdateLightRoomNo(const std::string& oldRoomNo, const std::string& newRoomNo);
    SaveResult UpdateLightMachines(const std::string& room, const std::vector<std::string>& machines);
    util::Json GetLightRoomsList();
    // Devices.
    SaveResult RequestDevices();
    util::Json GetDevices();
    // The presence scanner's status.
    util::Json GetIPScannerStatus();
    util::Json GetSingleCentralModeStatus();
    SaveResult SetSingleCentralMode(bool enabled);
    SaveResult ReloadIPMappings();
    // Secondary centrals.
    util::Json GetSecondaryCentrals();
    SaveResult SaveSecondaryCentrals(const util::Json& list);
    SaveResult AddSecondaryCentral(const util::Json& record);
    SaveResult UpdateSecondaryCentral(const util::Json& record);
    SaveResult DeleteSecondaryCentral(const std::string& id);

    // Weather and support contacts.
    WeatherResult GetWeather();
    SaveResult SetWeatherCity(const std::string& name, const std::string& code);
    std::vector<CityMatch> SearchCities(const std::string& text);
    std::vector<config::SupportContact> GetSupportContacts();

    // Update operations.
    util::Json GetCurrentVersion();
    util::Json CheckLatestVersion();
    util::Json GetUpdateStatus();
    util::Json StartUpdate(const std::string& version, const std::string& downloadUrl,
                           const std::string& changelog, int64_t versionCode, int64_t fileSize,
                           const std::string& fileHash, bool forceUpdate);
    util::Json ApplyUpdate();

    // Patrols and shutdown countdowns.
    PatrolRoomsResult PatrolRooms(const PatrolRoomsParams& params);
    PatrolLightRoomsResult PatrolLightRooms();
    PatrolStatus GetPatrolStatus() const;
    void RestartLightPatrol();
    std::vector<RoomShutdownCountdown> GetRoomShutdownCountdowns() const;
    std::vector<RoomTimedShutdownCountdown> GetRoomTimedShutdownCountdowns() const;

    // Settings.
    util::OrderedJson GetConfig();
    SaveResult SaveAcSettings(const util::Json& settings);
    SaveResult SaveBasicSettings(const util::Json& settings);
    // Preferences.
    SaveResult SetClientsTotal(int64_t total);
    int64_t GetLightClientsTotal();
    SaveResult SetLightClientsTotal(int64_t total);
    int64_t GetCardColumns();
    SaveResult SetCardColumns(int64_t columns);
    std::vector<std::string> GetRoomOrder();
    SaveResult SaveRoomOrder(const std::vector<std::string>& order);
    std::vector<std::string> GetRoomOrderByType(const std::string& pageType);
    SaveResult SaveRoomOrderByType(const std::string& pageType, const std::vector<std::string>& order);
    std::string GetUISetting(const std::string& key);
    std::map<std::string, std::string> GetAllUISettings();
    SaveResult SaveUISetting(const std::string& key, const std::string& value);
    std::map<std::string, std::string> GetRoomModeCache();
    SaveResult SaveRoomModeCache(const std::string& roomNo, const std::string& mode);
    SaveResult SaveAllRoomModeCache(const std::map<std::string, std::string>& modes);
    std::vector<KnownDevice> GetKnownDevices();
    SaveResult SaveKnownDevices(const std::vector<KnownDevice>& devices);
    // Remembered login.
    SaveResult SaveLoginCredentials(const LoginCredentials& credentials);
    LoginCredentials GetLoginCredentials();
    SaveResult ClearLoginCredentials();
    // Diagnostics.
    util::Json GetOnlineClients();
    util::OrderedJson GetDebugInfo();

    // Computers and room bindings.
    util::Json GetKnownComputers();
    util::Json GetKnownComputersForLight();
    std::map<std::string, std::string> GetComputerNameBindings();
    std::map<std::string, std::string> GetLightComputerNameBindings();
    util::Json GetBoundComputers(const std::string& roomNo);
    util::Json GetBoundLightComputers(const std::string& roomNo);
    SaveResult BindComputerToRoom(const std::string& computerName, const std::string& roomNo);
    SaveResult UnbindComputer(const std::string& computerName);
    SaveResult BindLightComputerToRoom(const std::string& computerName, const std::string& roomNo);
    SaveResult UnbindLightComputer(const std::string& computerName);
    SaveResult SyncComputerBindings();
    SaveResult SyncLightComputerBindings();
    ImportComputersResult ImportComputers(const std::vector<ImportComputersInput>& list);
    SaveResult RemoveKnownComputer(const std::string& computerName);
    SaveResult ClearAllKnownComputers();
    SaveResult ClearUnboundComputersForAC();
    SaveResult ClearUnboundComputersForLight();
    SaveResult ClearAllComputers();
    SaveResult CleanupDuplicateIPs();
    // Automatic binding.
    AutoBindResult AutoBindMachines();
    AutoBindResult AutoBindLightMachines();

public:
    // Not page operations: the shell's hooks, the handlers the services call, the presence
    // automation, and the parts and seams the program, the test host and the tests reach.

    // Lifecycle hooks of the shell.
    void startup(std::shared_ptr<platform::Shell> shell);
    bool beforeClose();
    void shutdown();
    // Sets the shell without a start-up (tests of single concerns).
    void setShell(std::shared_ptr<platform::Shell> shell);
    // Raises a page event; a no-op without a shell.
    void emit(const std::string& event, const util::Json& payload);

    // Sub-control terminals' commands, installed as the sub-control server's handlers.
    std::pair<bool, std::string> handleSubControlRequest(const std::string& entityId,
                                                         const std::string& action,
                                                         const std::optional<util::Json>& params,
                                                         const std::string& op);
    std::pair<int64_t, std::string> handleSubControlRoomRequest(const std::string& roomNo,
                                                                const std::string& action,
                                                                const util::Json& value,
                                                                const std::string& op);

    // Where the weather and support-contact requests go (tests point them at loopback mocks).
    void setWebServices(WebServices services);

    // Presence automation.
    using IPOnlineStatusBroadcast =
        std::function<void(const std::string& kind, const std::string& computerName, const std::string& ip,
                           const std::string& acRoomNo, const std::string& lightRoomNo)>;
    // Tells the sub-control terminals of a presence change; nothing until set.
    void setBroadcastIPOnlineStatus(IPOnlineStatusBroadcast hook);
    void setScanner(std::shared_ptr<scanner::Scanner> scanner);
    std::shared_ptr<scanner::Scanner> scanner() const;
    void initIPScanner();
    void handleIPOnline(const std::string& roomNo, const std::string& ip);
    void handleIPOffline(const std::string& roomNo, const std::string& ip);
    void handleIPOnlineAC(const std::string& roomNo, const std::string& ip);
    void handleIPOfflineAC(const std::string& roomNo, const std::string& ip);
    void handleIPOnlineLight(const std::string& lightRoomNo, const std::string& ip);
    void handleIPOfflineLight(const std::string& lightRoomNo, const std::string& ip);
    void turnOnLightRoom(const std::string& lightRoomNo);

    RoomTasks& roomTasks() { return roomTasks_; }
    AcStartTimes& acStartTimes() { return acStartTimes_; }
    Patrols& patrols() { return *patrols_; }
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
    void onVersionPush(const util::Json& offer, UpdateOffers::Source source);
    // Status pushes to the client PCs of a room.
    void broadcastStatusToRoom(const std::string& roomNo, const util::Json& device);
    void broadcastLightStatusToRoom(const std::string& lightRoomNo, const util::Json& device);

    // Ends what the login session left pending: its room tasks and the expectations of its
    // commands (the accepted states stay).
    void endSession();

    // Start-up wiring.
    void makeScanner();
    void wireComponents();
    void wireSubControl();
    void loadSubControlConfig();
    SaveResult saveSubControlIPs();
    SaveResult storeSubControlSetting(const std::string& key, const std::string& value);
    void loadRoomSettingsToConfig();

    // Room layout: reloads the scanner's address maps (a failure is logged).
    void reloadScannerMappings();
    // Asks the client PCs registered in the room to register again.
    void notifyRoomClientsToReregister(const std::string& roomNo);

    // Presence automation.
    struct PresenceGate;
    struct SwitchOnTask;
    struct ShutdownTask;
    void onPresence(bool online, const std::string& roomNo, const std::string& computerName,
                    const std::string& ip);
    int countRoomOnline(const std::string& roomNo) const;
    bool lightRoomIPOnline(const std::string& roomNo) const;
    void closePresenceGate();
    void runSwitchOn(std::shared_ptr<SwitchOnTask> task, bool cancelled);
    void finishSwitchOn(const std::shared_ptr<SwitchOnTask>& task, bool sent);
    void runShutdown(std::shared_ptr<ShutdownTask> task, bool cancelled);
    void sendShutdown(std::shared_ptr<ShutdownTask> task, int sendIndex);
    void finishShutdown(const ShutdownTask& task);
    void switchLightsOn(const std::string& lightRoomNo, const std::vector<std::string>& chosen,
                        const std::vector<std::string>& positions, const RoomTask& task);

    // Computers and automatic binding, of one binding kind.
    enum class BindingKind { Ac, Light };
    util::Json knownComputersWith(BindingKind kind);
    util::Json boundComputers(BindingKind kind, const std::string& roomNo);
    SaveResult bindComputer(BindingKind kind, const std::string& computerName, const std::string& roomNo);
    SaveResult unbindComputer(BindingKind kind, const std::string& computerName);
    SaveResult syncBindings(BindingKind kind);
    SaveResult clearComputers(const char* operation, const char* opening, const char* failure,
                              const char* success, bool reloadAlways,
                              const std::function<util::Result<int64_t>()>& deletion);
    AutoBindResult autoBind(BindingKind kind);

    AppOptions options_;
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
    std::unique_ptr<Patrols> patrols_;
    std::unique_ptr<Weather> weather_;
    UpdateOffers updateOffers_;

    mutable util::Mutex hooksMu_;
    IPOnlineStatusBroadcast broadcastIPOnlineStatus_ GUARDED_BY(hooksMu_);
    std::shared_ptr<scanner::Scanner> scanner_ GUARDED_BY(hooksMu_);
    // Lets presence callbacks that the scanner still holds reach the application only while it lives.
    std::shared_ptr<PresenceGate> presenceGate_ GUARDED_BY(hooksMu_);
    // The work pool as the background writer's timers reach it; emptied at shutdown.
    struct WriterGate {
        util::Mutex mu;
        util::ThreadPool* pool GUARDED_BY(mu) = nullptr;
    };
    std::shared_ptr<WriterGate> writerGate_ = std::make_shared<WriterGate>();

    // The account of the login session, by the key its tables are selected with; none while no
    // one is logged in.
    util::Mutex sessionMu_;
    std::optional<std::string> sessionUser_ GUARDED_BY(sessionMu_);

    // Remembered login.
    std::unique_ptr<platform::SecretStore> secrets_;
    // Keeps the three credential operations from interleaving; it guards no member.
    util::Mutex credentialsMu_;
};

}  // namespace velquon::app
