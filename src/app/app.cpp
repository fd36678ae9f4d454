#include "app/app.h"

#include "app/backend_pushes.h"
#include "app/outside_changes.h"
#include "app/patrols.h"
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

App::App(AppOptions options)
    : options_(std::move(options)),
      net_(std::make_unique<util::IoRunner>(options_.netThreads)),
      work_(std::make_unique<util::ThreadPool>(options_.workThreads, "work")),
      appCtx_(util::CancelContext::Root()),
      roomTasks_(appCtx_) {
    net_->Start();
    backend::ClientOptions linkOptions;
    linkOptions.holdAfterCommand = options_.holdAfterCommand;
    link_ = std::make_shared<backend::Client>(net_->Context(), options_.backendHost, options_.backendWsPort,
                                              linkOptions);
    commands_ = std::make_unique<backend::Commands>(*link_);
    outsideChanges_ = std::make_unique<OutsideChanges>(commands_.get());
    backendPushes_ = std::make_unique<BackendPushes>(*outsideChanges_, [] { return scanner::GetScanner(); });
    link_->SetPushHandler(backendPushes_.get());
    patrols_ = std::make_unique<Patrols>(
        *net_, *link_, *commands_, [this] { return scanner(); }, acStartTimes_, options_.timings);
    link_->SetClearUserDataHook([] { config::ClearUserData(); });
    server::UDPServerOptions udpOptions;
    udpOptions.wsPort = options_.clientWsPort;
    udpServer_ = std::make_unique<server::UDPServer>(net_->Context(), options_.clientUdpPort, udpOptions);
    discoveryServer_ =
        std::make_unique<server::DiscoveryServer>(net_->Context(), options_.subUdpPort, options_.subWsPort);
    server::SubControlOptions subOptions;
    subOptions.accountLockout = options_.accountLockout;
    subOptions.accountMaxLockout = options_.accountLockout * 30;
    subServer_ = std::make_unique<server::SubControlServer>(net_->Context(), options_.subWsPort, subOptions);
    wsServer_ = std::make_shared<server::WSServer>(net_->Context(), options_.clientWsPort);
    weather_ = std::make_unique<Weather>(*work_, [this] { subServer_->BroadcastWeatherUpdate(); });
    secrets_ = std::make_unique<platform::KeyFileSecretStore>(options_.secretDir);
}

App::~App() {
    shutdown();
    closePresenceGate();
    // First every executor that can reach this object ends...
    subServer_->Shutdown();
    work_->Shutdown();
    link_->Shutdown();
    oplog::Shutdown();
    updater::GetUpdater().Stop();
    net_->Stop();
    // ...then no process-wide component keeps a way back into it...
    oplog::SetCallback(nullptr);
    client::GetManager().SetCallbacks(nullptr, nullptr);
    updater::GetUpdater().SetStatusCallback(nullptr);
    if (scanner::GetScanner() == scanner()) scanner::SetScanner(nullptr);
    backendPushes_->SetClientNotifier(nullptr);
    setShell(nullptr);
    // ...then the parts go, the network context last (it holds what the sockets still need).
    setScanner(nullptr);
    patrols_.reset();
    subServer_.reset();
    wsServer_.reset();
    udpServer_.reset();
    discoveryServer_.reset();
    backendPushes_.reset();
    outsideChanges_.reset();
    commands_.reset();
    link_.reset();
    pinger_.reset();
}

util::IoRunner& App::net() { return *net_; }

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

std::shared_ptr<platform::Shell> App::currentShell() {
    util::MutexLock lock(shellMu_);
    return shell_;
}

void App::emit(const std::string& event, const util::Json& payload) {
    if (auto shell = currentShell()) shell->Emit(event, payload);
}

}  // namespace velquon::app
