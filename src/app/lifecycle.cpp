/*
 * Brings the application up and takes it down. startup stores the shell and starts the tray, then
 * resolves the program folder and hooks the operation log. Next it initialises config and the
 * local database and installs a batching background writer for deferred saves. It then wires
 * callbacks between the backend link, backend pushes, client-PC server and sub-control server, and
 * starts the servers, patrols and scanner; a start failure is only logged. shutdown runs once: it
 * cancels the app context, waits a bounded time for pending tasks, stops each component, then
 * detaches the background writer. Window operations for the page are registered here too.
 */
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/backend_pushes.h"
#include "app/client_pc_link.h"
#include "app/page_operations.h"
#include "app/patrols.h"
#include "app/presence.h"
#include "app/subcontrol_admin.h"
#include "app/subcontrol_commands.h"
#include "app/updates.h"
#include "app/weather.h"
#include "backend/client.h"
#include "client/manager.h"
#include "config/config.h"
#include "device/manager.h"
#include "logger/logger.h"
#include "oplog/oplog.h"
#include "platform/icmp_pinger.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "scanner/scanner.h"
#include "server/discovery.h"
#include "server/subcontrol.h"
#include "server/udp_server.h"
#include "server/ws_server.h"
#include "storage/database.h"
#include "updater/updater.h"
#include "util/delayed.h"
#include "util/io_runner.h"
#include "util/memory_trim.h"

namespace velquon::app {

namespace {

// How long the background writer gathers deferred saves before it writes them.
constexpr std::chrono::milliseconds kBackgroundWriteGather{20};

// The client-PC server as the backend's pushes see it.
class ClientPushes : public ClientNotifier {
public:
    // Holds a shared reference, so the server stays alive while the backend pushes keep this
    // notifier. Each override forwards its call to the server unchanged.
    explicit ClientPushes(std::shared_ptr<server::WSServer> server) : server_(std::move(server)) {}
    void NotifyAllClientsToReregister() override { server_->NotifyAllClientsToReregister(); }
    void PushLightSettingsToClients() override { server_->PushLightSettingsToClients(); }
    void NotifyMachinesAdded(const std::vector<std::string>& machines) override {
        server_->NotifyMachinesAdded(machines);
    }

private:
    std::shared_ptr<server::WSServer> server_;
};

// Uses the executable's folder after ResolveLinks, so a linked launch finds the real folder. If
// resolving fails it uses the unresolved path. If the path cannot be had, or has no parent, it
// returns "." (a bare "app" has an empty parent, hence ".").
std::string findProgramDir() {
    auto& process = platform::SystemProcess();
    auto exe = process.ExecutablePath();
    if (!exe) {
        logger::Error("获取可执行文件路径失败", util::Json{{"error", exe.message()}});
        return ".";
    }
    auto resolved = process.ResolveLinks(exe.value());
    std::string path = resolved ? resolved.value() : exe.value();
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

}  // namespace

// Order matters here. The shell is stored before setupTray uses it. The background writer and its
// pool are installed before wireComponents and the servers start taking registrations. Sub-control
// handlers are set before subServer_ starts.
void App::startup(std::shared_ptr<platform::Shell> shell) {
    // Large messages (from the backend, up to its cap) must not keep their memory once handled.
    util::GiveLargeFreedBlocksBack();
    {
        // ForceQuit copies shell_ under this same lock.
        util::MutexLock lock(shellMu_);
        shell_ = shell;
    }
    setupTray();

    // An explicit programDir option takes precedence over the executable's folder.
    programDir_ = options_.programDir.empty() ? findProgramDir() : options_.programDir;

    // Each new operation-log entry goes both to the page, as oplog-added, and to every sub-control
    // client.
    oplog::SetCallback([this](const oplog::LogEntry& e) {
        emit("oplog-added", util::Json(oplog::ToJson(e)));
        subServer_->BroadcastLogAdded(e.Time, e.DeviceType, e.RoomNo, e.Operator, e.Action);
    });

    config_.Init();
    logger::Success("配置初始化成功");

    // A failed database init is logged only, and startup carries on.
    if (auto s = storage::Init(programDir_); !s) {
        logger::Error("初始化本地数据库失败", util::Json{{"error", s.message()}});
    }
    // Saves the client-PC registrations make are written in batches, off the network threads. A
    // batch gathers what a short while brings (every PC of a cafe registers at opening time), so
    // the work pool wakes once per batch, not once per PC; any read of the database writes what
    // is queued first, so no one sees the delay.
    {
        // The writer callback posts to the gate's pool pointer; shutdown sets that pointer to null
        // under the same mutex.
        util::MutexLock lock(writerGate_->mu);
        writerGate_->pool = work_.get();
    }
    // Each deferred job first waits kBackgroundWriteGather (20 ms) on the network context under
    // appCtx_, then is posted to the work pool. The gate is captured as a shared pointer, so a
    // timer that fires after shutdown still finds valid state.
    storage::SetBackgroundWriter([this, gate = writerGate_](std::function<void()> job) {
        util::RunAfter(net_->Context(), appCtx_, kBackgroundWriteGather, [gate, job](bool) {
            // The bool from RunAfter is not looked at, so a cancelled wait still reaches this
            // check. If the pool refuses the job, the job runs right here on the network thread.
            util::MutexLock lock(gate->mu);
            // After shutdown the queue was written when the writer was taken away.
            if (gate->pool && !gate->pool->Post(job)) job();
        });
    });

    wireComponents();
    // What ended or failed updates left in the temporary folder; off the caller's thread.
    if (!work_->Post([] { updater::RemoveLeftoverFolders(); })) updater::RemoveLeftoverFolders();

    // Each server's start failure is logged, and the next component is still started.
    if (auto s = udpServer_->Start(); !s)
        logger::Error("UDP服务器启动失败", util::Json{{"error", s.message()}});

    if (auto s = wsServer_->Start(); !s)
        logger::Error("WebSocket服务器启动失败", util::Json{{"error", s.message()}});

    // Handlers are installed before subServer_->Start, and the saved sub-control config is loaded
    // only after the server is up.
    wireSubControl();
    if (auto s = subServer_->Start(); !s)
        logger::Error("副中控服务器启动失败", util::Json{{"error", s.message()}});
    subControlAdmin_->loadSubControlConfig();

    // A discovery failure is only a warning; the rest of startup does not depend on it.
    if (auto s = discoveryServer_->Start(); !s) {
        logger::Warn("UDP发现服务启动失败", util::Json{{"error", s.message()}});
    }

    logger::Info("程序启动完成，等待前端检查登录状态");
    // Patrols, the scanner and the IP scanner start last, once every server is listening.
    patrols_->startPatrol();
    patrols_->startLightPatrol();
    makeScanner();
    presence_->initIPScanner();
}

// The pinger and scanner are created only when no scanner exists yet, so a repeated call keeps the
// running one. The two callbacks below are reinstalled on every call. The scanner gets *pinger_ by
// reference, so pinger_ must outlive it.
void App::makeScanner() {
    if (!scanner()) {
        pinger_ = std::make_unique<platform::IcmpPinger>(net_->Context());
        presence_->setScanner(
            std::make_shared<scanner::Scanner>(net_->Context(), *pinger_, options_.scanInterval));
    }
    presence_->setBroadcastIPOnlineStatus(
        [this](const std::string& kind, const std::string& name, const std::string& ip, const std::string& ac,
               const std::string& light) { subServer_->BroadcastIPOnlineStatus(kind, name, ip, ac, light); });
    // The sub-control server pulls the online-PC list on demand; with no scanner the list is
    // empty. Each entry pairs a scanned IP with the AC room and light room mapped to that IP.
    subServer_->SetScannerSource([this] {
        std::vector<server::OnlinePC> out;
        auto sc = scanner();
        if (!sc) return out;
        for (const auto& s : sc->GetOnlineIPs()) {
            out.push_back({s.IP, s.ComputerName, sc->GetAcRoomByIP(s.IP), sc->GetLightRoomByIP(s.IP)});
        }
        return out;
    });
}

// Connects the backend link, backend pushes, client-PC server, client registry and updater to
// App's handlers. It translates the version push's OfferSource into UpdateOffers::Source along the
// way.
void App::wireComponents() {
    link_->SetConnectionCallback([this](bool up) { onConnectionStatus(up); });
    backendPushes_->SetCallbacks([this](const util::Json& e) { onStateUpdate(e); },
                                 [this](const util::Json& d, const util::Json& m) { onDevicesUpdate(d, m); },
                                 [this](const util::Json& c) { onConfigUpdate(c); },
                                 [this](bool ok, const std::string& msg) { onAcSettingsSaved(ok, msg); });
    backendPushes_->SetLightSettingsCallback([this](const util::Json& s) { onLightSettings(s); });
    backendPushes_->SetLightRoomsCallback([this](const util::Json& r) { onLightRooms(r); });
    backendPushes_->SetKickedCallback([this](const std::string& msg) { onKicked(msg); });
    backendPushes_->SetVersionPushCallback([this](const util::Json& offer, OfferSource source) {
        updates_->onVersionPush(
            offer, source == OfferSource::Push ? UpdateOffers::Source::Push : UpdateOffers::Source::Check);
    });
    // The two directions of the backend link are wired here. Client PCs reach the backend through
    // ClientPcLink, and backend pushes reach the client PCs through ClientPushes.
    wsServer_->SetBackendLink(std::make_shared<ClientPcLink>(link_, devices_, light_));
    backendPushes_->SetClientNotifier(std::make_shared<ClientPushes>(wsServer_));
    clients_.SetCallbacks(
        [this](const client::ClientInfo& c) {
            // Every PC of a cafe comes online at opening time: the line is written from text.
            thread_local std::string data;
            logger::InfoPrepared("客户端上线事件", logger::Fields(data)
                                                       .Text("clientId", c.ClientID)
                                                       .Text("roomNo", c.RoomNo)
                                                       .Text("seatNo", c.SeatNo)
                                                       .Done());
            // The sorted JSON text is built only when a page is attached.
            if (auto shell = currentShell(); shell && shell->HasPage()) {
                shell->EmitEncoded("client-online", client::ToSortedJsonText(c));
            }
            subServer_->BroadcastClientOnline(c.ClientID, c.SeatNo, c.ComputerName, c.RoomNo, c.IP);
        },
        [this](const client::ClientInfo& c) {
            logger::Info("客户端下线事件", util::Json{{"clientId", c.ClientID}, {"roomNo", c.RoomNo}});
            emit("client-offline", util::Json{{"clientId", c.ClientID}});
            // Sub-control clients hear about every offline PC, whether or not a page is open.
            subServer_->BroadcastClientOffline(c.ClientID, c.SeatNo, c.ComputerName, c.RoomNo, c.IP);
        });
    updater_.SetStatusCallback(
        [this](updater::UpdateStatus status, double progress,
               const std::optional<updater::UpdateInfo>& info) { onUpdateStatus(status, progress, info); });
}

void App::wireSubControl() {
    auto& sub = *subServer_;
    // Captures its own copy of the link pointer, so the status query does not go through this App.
    sub.SetWSClient([link = link_] { return link->IsConnected(); });
    sub.SetCallbacks(
        [this](const server::SubClientInfo& c) {
            emit("subcontrol-client-connect",
                 util::Json{{"name", c.Name}, {"ip", c.IP}, {"connectedAt", c.ConnectedAt}});
        },
        [this](const server::SubClientInfo& c) {
            emit("subcontrol-client-disconnect", util::Json{{"name", c.Name}, {"ip", c.IP}});
        });
    // Both sub-control request kinds are answered by terminalCommands_, and its result is returned
    // to the sub-control server.
    sub.SetControlRequestHandler([this](const std::string& entityId, const std::string& action,
                                        const std::optional<util::Json>& params, const std::string& op) {
        return terminalCommands_->handleSubControlRequest(entityId, action, params, op);
    });
    sub.SetControlRoomRequestHandler([this](const std::string& roomNo, const std::string& action,
                                            const util::Json& value, const std::string& op) {
        return terminalCommands_->handleSubControlRoomRequest(roomNo, action, value, op);
    });
    sub.SetWeatherGetter([this] {
        auto w = weather_->GetWeather();
        return server::WeatherInfo{w.City, w.Temp, w.Text};
    });
    // Builds a fresh snapshot of every registered client on each call.
    sub.SetClientSource([this] {
        std::vector<server::RegisteredPC> out;
        for (const auto& c : clients_.GetAll()) {
            out.push_back({c.ClientID, c.SeatNo, c.ComputerName, c.RoomNo, c.IP, c.ConnectedAt});
        }
        return out;
    });
}

// Returning true keeps the window from closing and hides it to the tray instead. Once ForceQuit
// has set forceQuit_, it returns false and lets the close proceed.
bool App::beforeClose() {
    if (forceQuit_.load()) return false;
    logger::Info("用户尝试关闭窗口，最小化到托盘");
    HideWindow();
    return true;
}

void App::setupTray() {
    if (auto shell = currentShell()) shell->StartTray();
}

void App::ShowWindow() {
    if (auto shell = currentShell()) shell->ShowWindow();
}

void App::HideWindow() {
    if (auto shell = currentShell()) shell->HideWindow();
}

// forceQuit_ is set first so that beforeClose stops hiding the window from then on. The shell is
// copied under the lock and used outside it. call_once ends the tray at most once across repeated
// calls, while Quit is called every time.
void App::ForceQuit() {
    forceQuit_.store(true);
    std::shared_ptr<platform::Shell> shell;
    {
        util::MutexLock lock(shellMu_);
        shell = shell_;
    }
    std::call_once(trayEnded_, [&] {
        if (shell) shell->EndTray();
    });
    if (shell) shell->Quit();
}

void App::shutdown() {
    // exchange makes every call after the first return immediately.
    if (shutDown_.exchange(true)) return;
    logger::Info("应用开始关闭，等待后台任务完成...");
    // Cancelling before the wait lets background tasks see the cancellation. After
    // options_.shutdownWait has passed, shutdown continues whether or not they finished.
    appCtx_->Cancel();
    if (pendingTasks_.WaitFor(options_.shutdownWait)) {
        logger::Info("所有后台任务已完成");
    } else {
        logger::Warn("等待后台任务超时，强制关闭");
    }
    // Components are stopped only after the wait, so tasks that finished in time did not see them
    // stop.
    patrols_->stopPatrol();
    patrols_->stopLightPatrol();
    if (auto sc = scanner()) sc->Stop();
    wsServer_->Stop();
    udpServer_->Stop();
    weather_->closeWeatherTasks();
    subServer_->Stop();
    discoveryServer_->Stop();
    link_->Disconnect();
    updater_.Cleanup();
    oplog::Shutdown();
    // What registrations left for the background writer is written now, before the process may end.
    storage::SetBackgroundWriter(nullptr);
    // Nulling the pool under the gate mutex means a gathered job that fires later finds no pool
    // and is not posted.
    util::MutexLock lock(writerGate_->mu);
    writerGate_->pool = nullptr;
}

// Each window operation ignores its arguments and answers the page with null JSON.
void addWindowOperations(PageOperationTable& t) {
    t["ForceQuit"] = [](App& a, const util::Json&) {
        a.ForceQuit();
        return util::Json();
    };
    t["ShowWindow"] = [](App& a, const util::Json&) {
        a.ShowWindow();
        return util::Json();
    };
    t["HideWindow"] = [](App& a, const util::Json&) {
        a.HideWindow();
        return util::Json();
    };
}

}  // namespace velquon::app
