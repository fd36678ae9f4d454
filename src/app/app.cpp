/*
 * Builds the whole controller in one constructor. A network runner, a worker pool and the backend
 * client come first, then every feature part, each given references to state held by App (config_,
 * light_, devices_, acStartTimes_, roomTasks_) and to parts made before it. Parts reach back into
 * App only through lambdas that capture this. The destructor stops every executor, cuts those
 * callbacks, then frees the parts in an order where a part goes before the parts it was given. The
 * accessors hand out references to the owned parts.
 */
#include "app/app.h"

#include "app/backend_pushes.h"
#include "app/backend_session.h"
#include "app/computers.h"
#include "app/countdowns.h"
#include "app/credentials.h"
#include "app/devices.h"
#include "app/diagnostics.h"
#include "app/light_setup.h"
#include "app/operation_logs.h"
#include "app/outside_changes.h"
#include "app/patrols.h"
#include "app/preferences.h"
#include "app/presence.h"
#include "app/room_control.h"
#include "app/room_groups.h"
#include "app/room_layout.h"
#include "app/room_rules.h"
#include "app/scanner_status.h"
#include "app/secondary_centrals.h"
#include "app/settings.h"
#include "app/subcontrol_admin.h"
#include "app/subcontrol_commands.h"
#include "app/support_contacts.h"
#include "app/updates.h"
#include "app/weather.h"
#include "backend/client.h"
#include "backend/commands.h"
#include "client/manager.h"
#include "config/user_data.h"
#include "oplog/oplog.h"
#include "platform/key_file_secret_store.h"
#include "platform/pinger.h"
#include "platform/shell.h"
#include "scanner/scanner.h"
#include "server/discovery.h"
#include "server/subcontrol.h"
#include "server/udp_server.h"
#include "server/ws_server.h"
#include "updater/updater.h"
#include "util/io_runner.h"

namespace velquon::app {

// roomTasks_ is made from appCtx_, which only works if appCtx_ comes before it in the class's
// member order, since members are built in declaration order.
App::App(AppOptions options)
    : options_(std::move(options)),
      net_(std::make_unique<util::IoRunner>(options_.netThreads)),
      work_(std::make_unique<util::ThreadPool>(options_.workThreads, "work")),
      appCtx_(util::CancelContext::Root()),
      roomTasks_(appCtx_) {
    // The runner is started before any part that takes its context is made.
    net_->Start();
    // Events go through emit, which looks up the shell on every call, so an event sent before
    // setShell or after the destructor clears the shell is dropped.
    const EmitEvent emitEvent = [this](const std::string& event, const util::Json& payload) {
        emit(event, payload);
    };
    backend::ClientOptions linkOptions;
    linkOptions.holdAfterCommand = options_.holdAfterCommand;
    link_ = std::make_shared<backend::Client>(net_->Context(), options_.backendHost, options_.backendWsPort,
                                              linkOptions);
    commands_ = std::make_unique<backend::Commands>(*link_, devices_, light_);
    presence_ =
        std::make_unique<Presence>(config_, light_, devices_, net_.get(), link_.get(), commands_.get(),
                                   roomTasks_, pendingTasks_, emitEvent, Presence::Options{options_.timings});
    // The scanner is asked of presence on every call, so each part sees whichever scanner presence
    // holds at that moment, null included.
    ScannerSource scannerSource = [presence = presence_.get()] { return presence->scanner(); };
    outsideChanges_ = std::make_unique<OutsideChanges>(config_, light_, devices_, commands_.get());
    // BackendPushes holds outsideChanges_ by reference; the destructor frees backendPushes_ first.
    backendPushes_ =
        std::make_unique<BackendPushes>(config_, light_, devices_, *outsideChanges_, scannerSource);
    // The link keeps a plain pointer to the push handler; the destructor shuts the link down
    // before backendPushes_ is freed.
    link_->SetPushHandler(backendPushes_.get());
    scannerStatus_ = std::make_unique<ScannerStatus>(scannerSource);
    patrols_ = std::make_unique<Patrols>(*net_, devices_, config_, light_, *link_, *commands_, scannerSource,
                                         acStartTimes_, options_.timings);
    countdowns_ = std::make_unique<Countdowns>(config_, roomTasks_, acStartTimes_);
    link_->SetClearUserDataHook([this] { config::ClearUserData(config_, light_); });
    server::UDPServerOptions udpOptions;
    udpOptions.wsPort = options_.clientWsPort;
    udpServer_ =
        std::make_unique<server::UDPServer>(net_->Context(), config_, options_.clientUdpPort, udpOptions);
    discoveryServer_ = std::make_unique<server::DiscoveryServer>(net_->Context(), config_,
                                                                 options_.subUdpPort, options_.subWsPort);
    server::SubControlOptions subOptions;
    subOptions.accountLockout = options_.accountLockout;
    // The longest lockout is thirty times the first: a lockout of 60 gives 1800, in the same unit.
    subOptions.accountMaxLockout = options_.accountLockout * 30;
    subServer_ = std::make_unique<server::SubControlServer>(net_->Context(), devices_, config_, light_,
                                                            options_.subWsPort, subOptions);
    wsServer_ = std::make_shared<server::WSServer>(net_->Context(), devices_, clients_, config_, light_,
                                                   options_.clientWsPort);
    // These callbacks reach presence_ through this, so computers_ must be freed before presence_,
    // which the destructor does.
    computers_ = std::make_unique<Computers>(
        config_, light_, link_.get(), wsServer_.get(), scannerSource,
        [this](const std::string& roomNo, const std::string& ip) { presence_->handleIPOnline(roomNo, ip); },
        [this](const std::string& roomNo, const std::string& ip) {
            presence_->handleIPOfflineAC(roomNo, ip);
        },
        [this](const std::string& roomNo, const std::string& ip) {
            presence_->handleIPOfflineLight(roomNo, ip);
        },
        [this](const std::string& roomNo) { presence_->turnOnLightRoom(roomNo); });
    secondaryCentrals_ = std::make_unique<SecondaryCentrals>();
    diagnostics_ = std::make_unique<Diagnostics>(config_, clients_);
    deviceOps_ = std::make_unique<Devices>(devices_, link_.get());
    // The callback reaches subServer_; weather_ is freed first.
    weather_ = std::make_unique<Weather>(*work_, [this] { subServer_->BroadcastWeatherUpdate(); });
    // The callback reaches scannerStatus_; roomLayout_ is freed before it.
    roomLayout_ = std::make_unique<RoomLayout>(config_, *link_, *subServer_, *wsServer_,
                                               [this] { scannerStatus_->reloadScannerMappings(); });
    roomRules_ = std::make_unique<RoomRules>(config_, clients_, *link_, *wsServer_);
    roomGroups_ = std::make_unique<RoomGroups>(*subServer_);
    lightSetup_ = std::make_unique<LightSetup>(light_, *link_, *wsServer_);
    roomControl_ = std::make_unique<RoomControl>(config_, light_, devices_, *link_, *commands_, acStartTimes_,
                                                 roomTasks_);
    backendSession_ =
        std::make_unique<BackendSession>(config_, light_, devices_,
                                         SessionOptions{backendHttpBase(), options_.backendHost,
                                                        options_.backendWsPort, options_.loginTimeout},
                                         *link_, *wsServer_, roomTasks_, *patrols_, scannerSource);
    // updater_ is a member, not a pointer; the destructor stops it and clears its status callback
    // before updates_ goes.
    updates_ = std::make_unique<Updates>(updater_, *link_, emitEvent);
    operationLogs_ = std::make_unique<OperationLogs>();
    supportContacts_ = std::make_unique<SupportContacts>(work_.get(), weather_.get(), backendHttpBase());
    subControlAdmin_ = std::make_unique<SubControlAdmin>(subServer_.get());
    // Commands from terminals are carried out through roomControl_, which outlives
    // terminalCommands_ in the destructor.
    terminalCommands_ = std::make_unique<TerminalCommands>(
        config_, light_, link_.get(), commands_.get(),
        [this](const ControlParams& p) { return roomControl_->ControlRoom(p); });
    settings_ = std::make_unique<Settings>(config_, link_.get(), wsServer_.get(), patrols_.get());
    preferences_ = std::make_unique<Preferences>();
    // The remembered password's store lives in options_.secretDir.
    credentials_ =
        std::make_unique<Credentials>(std::make_unique<platform::KeyFileSecretStore>(options_.secretDir));
}

App::~App() {
    shutdown();
    presence_->closePresenceGate();
    // First every executor that can reach this object ends...
    subServer_->Shutdown();
    work_->Shutdown();
    link_->Shutdown();
    oplog::Shutdown();
    updater_.Stop();
    net_->Stop();
    // ...then no component keeps a way back into it...
    oplog::SetCallback(nullptr);
    clients_.SetCallbacks(nullptr, nullptr);
    updater_.SetStatusCallback(nullptr);
    backendPushes_->SetClientNotifier(nullptr);
    setShell(nullptr);
    // ...then the parts go in the reverse of their making, the network context last (it holds what
    // the sockets still need).
    presence_->setScanner(nullptr);
    credentials_.reset();
    preferences_.reset();
    settings_.reset();
    terminalCommands_.reset();
    subControlAdmin_.reset();
    supportContacts_.reset();
    operationLogs_.reset();
    updates_.reset();
    backendSession_.reset();
    roomControl_.reset();
    lightSetup_.reset();
    roomGroups_.reset();
    roomRules_.reset();
    roomLayout_.reset();
    weather_.reset();
    deviceOps_.reset();
    diagnostics_.reset();
    secondaryCentrals_.reset();
    computers_.reset();
    wsServer_.reset();
    subServer_.reset();
    discoveryServer_.reset();
    udpServer_.reset();
    countdowns_.reset();
    patrols_.reset();
    scannerStatus_.reset();
    backendPushes_.reset();
    outsideChanges_.reset();
    presence_.reset();
    // commands_ was built on *link_, so it goes before link_; presence_ was given both, so it goes
    // before either.
    commands_.reset();
    link_.reset();
    pinger_.reset();
}

// Each accessor dereferences its part, so the reference is valid from the end of the constructor
// until the destructor frees that part.
BackendSession& App::backendSession() { return *backendSession_; }
RoomControl& App::roomControl() { return *roomControl_; }
Presence& App::presence() { return *presence_; }
ScannerStatus& App::scannerStatus() { return *scannerStatus_; }
Patrols& App::patrols() { return *patrols_; }
Countdowns& App::countdowns() { return *countdowns_; }
Computers& App::computers() { return *computers_; }
SecondaryCentrals& App::secondaryCentrals() { return *secondaryCentrals_; }
Diagnostics& App::diagnostics() { return *diagnostics_; }
Devices& App::devices() { return *deviceOps_; }
RoomLayout& App::roomLayout() { return *roomLayout_; }
RoomRules& App::roomRules() { return *roomRules_; }
RoomGroups& App::roomGroups() { return *roomGroups_; }
LightSetup& App::lightSetup() { return *lightSetup_; }
Updates& App::updates() { return *updates_; }
OperationLogs& App::operationLogs() { return *operationLogs_; }
SubControlAdmin& App::subControlAdmin() { return *subControlAdmin_; }
TerminalCommands& App::terminalCommands() { return *terminalCommands_; }
Settings& App::settings() { return *settings_; }
Preferences& App::preferences() { return *preferences_; }
Credentials& App::credentials() { return *credentials_; }
Weather& App::weather() { return *weather_; }
SupportContacts& App::supportContacts() { return *supportContacts_; }

util::IoRunner& App::net() { return *net_; }

// A shared copy of the scanner presence holds now: the caller keeps it alive even if presence
// replaces it, and it is null once the destructor has cleared it.
std::shared_ptr<scanner::Scanner> App::scanner() const { return presence_->scanner(); }

backend::Client& App::link() { return *link_; }

std::string App::backendHttpBase() const {
    std::string base = "http://" + options_.backendHost;
    if (options_.backendHttpPort != 80) base += ":" + std::to_string(options_.backendHttpPort);
    return base;
}

void App::setShell(std::shared_ptr<platform::Shell> shell) {
    util::MutexLock lock(shellMu_);
    shell_ = std::move(shell);
}

// The copy is taken under shellMu_, so a setShell running at the same time cannot destroy the
// shell while a caller uses it outside the lock.
std::shared_ptr<platform::Shell> App::currentShell() {
    util::MutexLock lock(shellMu_);
    return shell_;
}

void App::emit(const std::string& event, const util::Json& payload) {
    // The shell's Emit runs outside shellMu_, on the copy returned by currentShell.
    if (auto shell = currentShell()) shell->Emit(event, payload);
}

}  // namespace velquon::app
