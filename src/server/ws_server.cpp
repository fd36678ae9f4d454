/*
 * Serves the PCs' WebSocket endpoint: Core is the listener's handler and keeps each open session's
 * Connection, and WSServer hands its public calls to Core. Each message goes through
 * handleMessageText. When a connection's registration changes, it is re-indexed under its room and
 * registrationsVersion rises, which makes the light-room index rebuild at the next light push.
 * Every push and every reply is encoded once and queued through fanOut. A read end, or the
 * destructor, takes the connection out of the set and unregisters its PC from the client manager.
 */
#include "server/ws_server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "client/manager.h"
#include "config/light.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "server/backend_link.h"
#include "server/client_handlers.h"
#include "server/client_protocol.h"
#include "util/thread_annotations.h"
#include "ws/fan_out.h"
#include "ws/listener.h"
#include "ws/session.h"

namespace velquon::server {

using util::Json;

namespace {

// Owned through the connections map; byRoom holds raw pointers to it, which stay valid because
// each removal from the map unindexes under the same lock.
struct Connection {
    std::shared_ptr<ws::WsSession> session;
    ClientConnectionState state;
    // The room under which the connection is indexed (guarded by the set's lock).
    bool indexed = false;
    // The byRoom key the pointer sits under, kept apart from the registration so unindexing still
    // finds it after the registration changed.
    std::string indexedRoom;
};

// A snapshot taken under setMu, so choosers and index builders can run without the lock.
struct Target {
    std::shared_ptr<ws::WsSession> session;
    client::Registration registration;  // null for a connection that never registered
};

}  // namespace

const std::string& ConnectionLogData(std::string_view address, uint16_t port) {
    thread_local std::string addr;
    thread_local std::string data;
    const bool v6 = address.find(':') != std::string_view::npos;
    addr.clear();
    if (v6) addr += '[';
    addr += address;
    if (v6) addr += ']';
    addr += ':';
    addr += std::to_string(port);
    return logger::Fields(data).Text("remoteAddr", addr).Done();
}

// Passed to the listener as its handler through the shared_ptr that WSServer holds.
struct WSServer::Core : ws::WsHandler, std::enable_shared_from_this<WSServer::Core> {
    Core(boost::asio::io_context& io, device::Manager& devices, client::Manager& clients,
         config::Store& config, config::LightModel& light, uint16_t port, WSServerOptions options)
        : io(io),
          devices_(devices),
          clients_(clients),
          config_(config),
          light_(light),
          port(port),
          options(options),
          fanOut(io, kPushLanes) {}

    // The network threads a push is spread over (DESIGN: the net io_context runs 2-4).
    static constexpr std::size_t kPushLanes = 2;

    boost::asio::io_context& io;
    device::Manager& devices_;
    client::Manager& clients_;
    config::Store& config_;
    config::LightModel& light_;
    // What every registration repeats, shared by the connections.
    ClientTexts texts;
    const uint16_t port;
    const WSServerOptions options;
    // Every push goes through it, so pushes reach each connection in the order they were made.
    ws::WsFanOut fanOut;

    // Guards only the pointer: currentLink copies the shared_ptr, so a concurrent SetBackendLink
    // cannot free the link under a request in progress.
    mutable util::Mutex linkMu;
    std::shared_ptr<BackendLink> link GUARDED_BY(linkMu);

    mutable util::Mutex startMu;  // Start and Stop
    std::unique_ptr<ws::WsListener> listener GUARDED_BY(startMu);

    // Shared for targets, find, pushToRoom and ConnectionCount; exclusive for OnOpen, reindex,
    // OnReadEnd and the destructor.
    mutable util::SharedMutex setMu;
    std::unordered_map<const ws::WsSession*, std::shared_ptr<Connection>> connections GUARDED_BY(setMu);
    // Registered connections by the room of their latest registration, so a room push touches
    // only the room's own connections.
    std::unordered_map<std::string, std::vector<Connection*>> byRoom GUARDED_BY(setMu);

    // Registered connections by light room, worked out at the first light push after anything it
    // depends on changed: the registrations, the light rooms and their machines, the bindings.
    struct LightIndex {
        // The versions the index was built from; any mismatch rebuilds it.
        uint64_t registrations = 0;
        uint64_t layout = 0;
        LightRoomLookup::Bindings bindings;
        // Holds sessions by shared_ptr, not Connection*, because the index is used outside setMu
        // and may outlive a connection's removal.
        std::unordered_map<std::string, std::vector<std::shared_ptr<ws::WsSession>>> byRoom;
    };
    // Atomic because currentLightIndex reads it without setMu.
    std::atomic<uint64_t> registrationsVersion{0};
    mutable util::Mutex lightIndexMu;
    std::shared_ptr<const LightIndex> lightIndex GUARDED_BY(lightIndexMu);

    // The inputs are read before the targets snapshot, so a registration change during a build
    // leaves the stored version behind and the next call rebuilds. Two threads may build at once;
    // the last store wins and each returns its own build.
    std::shared_ptr<const LightIndex> currentLightIndex() {
        const uint64_t registrations = registrationsVersion.load();
        const uint64_t layout = light_.LightLayoutVersion();
        LightRoomLookup::Bindings bindings = config::LightComputerBindings();
        {
            util::MutexLock lock(lightIndexMu);
            if (lightIndex && lightIndex->registrations == registrations && lightIndex->layout == layout &&
                lightIndex->bindings == bindings) {
                return lightIndex;
            }
        }
        auto built = std::make_shared<LightIndex>();
        built->registrations = registrations;
        built->layout = layout;
        built->bindings = bindings;
        LightRoomLookup lookup(light_, bindings);
        for (const Target& t : targets()) {
            if (!t.registration) continue;
            // An empty room means the PC has no light room and stays out of the index.
            std::string room = lookup.RoomOf(*t.registration);
            if (!room.empty()) built->byRoom[room].push_back(t.session);
        }
        util::MutexLock lock(lightIndexMu);
        lightIndex = built;
        return built;
    }

    // Bumps the version even for an unindexed connection. Removal swaps in the last element, so a
    // room's list keeps no order.
    void unindexLocked(Connection& c) REQUIRES(setMu) {
        registrationsVersion++;
        if (!c.indexed) return;
        c.indexed = false;
        auto it = byRoom.find(c.indexedRoom);
        if (it == byRoom.end()) return;
        auto& list = it->second;
        auto at = std::find(list.begin(), list.end(), &c);
        if (at != list.end()) {
            *at = list.back();
            list.pop_back();
        }
        if (list.empty()) byRoom.erase(it);
    }

    // If OnReadEnd has already removed this connection, or the session maps to another Connection,
    // nothing is indexed, so byRoom never gains a pointer to a removed connection. A null
    // registration leaves it unindexed.
    void reindex(const std::shared_ptr<Connection>& c, const client::Registration& reg) {
        util::WriterLock lock(setMu);
        auto it = connections.find(c->session.get());
        if (it == connections.end() || it->second != c) return;
        unindexLocked(*c);
        registrationsVersion++;
        if (!reg) return;
        c->indexed = true;
        // An empty RoomNo is indexed under "" like any other room.
        c->indexedRoom = reg->RoomNo;
        byRoom[reg->RoomNo].push_back(c.get());
    }

    std::shared_ptr<BackendLink> currentLink() const {
        util::MutexLock lock(linkMu);
        return link;
    }

    // Returns a copy of the shared_ptr, so the caller keeps the connection after the lock is
    // released.
    std::shared_ptr<Connection> find(const ws::WsSession* s) const {
        util::ReaderLock lock(setMu);
        auto it = connections.find(s);
        return it == connections.end() ? nullptr : it->second;
    }

    // Every request is admitted.
    ws::WsAdmission Admit(const std::string&) override { return ws::WsAdmission::Admit(); }

    void OnUpgradeFailed(const std::string& error) override {
        logger::Error("WebSocket升级失败", Json{{"error", error}});
    }

    // The connection starts unregistered and unindexed; a message's registration indexes it.
    void OnOpen(const std::shared_ptr<ws::WsSession>& session) override {
        auto c = std::make_shared<Connection>();
        c->session = session;
        {
            util::WriterLock lock(setMu);
            connections[session.get()] = c;
        }
        logger::InfoPrepared("WebSocket客户端连接",
                             ConnectionLogData(session->RemoteAddress(), session->RemotePort()));
    }

    // Must end with ResumeReading on every path, including an unknown session, because the session
    // reads no further message until it is called.
    void OnMessage(const std::shared_ptr<ws::WsSession>& session, std::string text) override {
        if (auto c = find(session.get())) {
            std::string reply;
            {
                // The lines of one message go out in one write, before its answer.
                logger::Gather lines;
                try {
                    // Compared afterwards: only a changed registration re-indexes, and only the
                    // first one raises the reader's cap through LoggedIn.
                    const client::Registration before = c->state.Registration();
                    reply = handleMessageText(c->state, text, currentLink().get(), devices_, clients_,
                                              config_, light_, texts);
                    if (client::Registration now = c->state.Registration(); now != before) {
                        if (!before) session->LoggedIn();
                        reindex(c, now);
                    }
                } catch (const std::exception& e) {
                    logger::Error("处理客户端消息异常", Json{{"error", e.what()}});
                } catch (...) {
                    logger::Error("处理客户端消息异常");
                }
            }
            // Through the pushes' own lane: a push made before this answer reaches the PC first.
            if (!reply.empty()) {
                // Report rather than Drop: a full queue calls OnQueueFull, which logs a warning.
                fanOut.Send({session}, std::make_shared<const std::string>(std::move(reply)),
                            ws::WsSession::Overflow::Report);
            }
        }
        session->ResumeReading();
    }

    void OnQueueFull(const std::shared_ptr<ws::WsSession>&) override { logger::Warn("WebSocket发送队列满"); }

    void OnReadEnd(const std::shared_ptr<ws::WsSession>& session, const ws::WsReadEnd& end) override {
        // Only a peer close frame whose code is neither 1001 nor 1006 is logged.
        if (end.closeFrame && end.closeCode != 1001 && end.closeCode != 1006) {
            logger::Warn("WebSocket读取错误", Json{{"error", end.error}});
        }
        std::shared_ptr<Connection> c;
        {
            util::WriterLock lock(setMu);
            auto it = connections.find(session.get());
            if (it != connections.end()) {
                // Taken out under the writer lock, so only one caller, this one or the
                // destructor's swap, unregisters the PC.
                c = std::move(it->second);
                connections.erase(it);
                unindexLocked(*c);
            }
        }
        if (!c) return;
        session->CloseAfterQueued();
        client::Registration reg = c->state.Registration();
        if (!reg) return;
        clients_.UnregisterByID(reg->ClientID, reg);
        logger::Info("WebSocket客户端断开", Json{{"clientId", reg->ClientID}, {"seatNo", reg->SeatNo}});
    }

    // Copies each session and its current registration under the reader lock.
    std::vector<Target> targets() const {
        std::vector<Target> out;
        util::ReaderLock lock(setMu);
        out.reserve(connections.size());
        for (const auto& [_, c] : connections) out.push_back({c->session, c->state.Registration()});
        return out;
    }

    // Queues the same bytes to every chosen connection; answers how many were chosen. The choice
    // may read the database, so it runs on a copy of the set, outside its lock.
    template <typename Choose>
    std::size_t push(const Json& message, Choose choose) {
        // Encoded once; every chosen session shares the same bytes.
        auto bytes = std::make_shared<const std::string>(util::Dump(message));
        std::vector<std::shared_ptr<ws::WsSession>> chosen;
        for (Target& t : targets()) {
            if (choose(t)) chosen.push_back(std::move(t.session));
        }
        // Drop: a connection whose queue is full skips this push.
        fanOut.Send(chosen, std::move(bytes), ws::WsSession::Overflow::Drop);
        return chosen.size();
    }

    // The room's registered connections, from the index.
    std::size_t pushToRoom(const std::string& roomNo, const Json& message) {
        auto bytes = std::make_shared<const std::string>(util::Dump(message));
        std::vector<std::shared_ptr<ws::WsSession>> room;
        {
            util::ReaderLock lock(setMu);
            auto it = byRoom.find(roomNo);
            if (it == byRoom.end()) return 0;
            room.reserve(it->second.size());
            for (Connection* c : it->second) room.push_back(c->session);
        }
        const std::size_t n = room.size();
        fanOut.Send(std::move(room), std::move(bytes), ws::WsSession::Overflow::Drop);
        return n;
    }

    // The set drops empty and repeated identifiers, and an empty set returns before anything is
    // encoded: {"A","","A"} matches on {"A"} alone, while the log shows the list as given.
    void notifyListed(const std::vector<std::string>& identifiers, const std::string& action,
                      const char* logText) {
        std::set<std::string> wanted;
        for (const auto& id : identifiers) {
            if (!id.empty()) wanted.insert(id);
        }
        if (wanted.empty()) return;
        std::size_t n = push(BuildMappingChanged(action), [&](const Target& t) {
            return t.registration && MatchesIdentifiers(*t.registration, wanted);
        });
        if (n > 0) logger::Info(logText, Json{{"identifiers", identifiers}, {"count", n}});
    }
};

WSServer::WSServer(boost::asio::io_context& io, device::Manager& devices, client::Manager& clients,
                   config::Store& config, config::LightModel& light, uint16_t port, WSServerOptions options)
    : core_(std::make_shared<Core>(io, devices, clients, config, light, port, options)) {}

// Stop closes the listener and posts a close to each session, and stopping the fan-out drops
// queued pushes and the sessions they hold. Only after that is the set emptied.
WSServer::~WSServer() {
    Stop();
    core_->fanOut.Stop();
    // Sessions whose read loops have not ended yet (the io_context may already be stopped) hold
    // the core that holds them: let go of them here, and unregister their PCs as their read loops
    // would have, so the registry keeps no PC of a server that is gone.
    std::unordered_map<const ws::WsSession*, std::shared_ptr<Connection>> left;
    {
        util::WriterLock lock(core_->setMu);
        // Cleared together with the map whose Connections its pointers point into.
        core_->byRoom.clear();
        left.swap(core_->connections);
    }
    {
        util::MutexLock lock(core_->lightIndexMu);
        // The light index holds sessions too; resetting it lets them go.
        core_->lightIndex.reset();
    }
    // Runs outside setMu, over the swapped-out map.
    for (const auto& [_, c] : left) {
        client::Registration reg = c->state.Registration();
        if (!reg) continue;
        core_->clients_.UnregisterByID(reg->ClientID, reg);
        logger::Info("WebSocket客户端断开", Json{{"clientId", reg->ClientID}, {"seatNo", reg->SeatNo}});
    }
}

// OnMessage reads the link once per message, so the change applies from the next message.
void WSServer::SetBackendLink(std::shared_ptr<BackendLink> link) {
    util::MutexLock lock(core_->linkMu);
    core_->link = std::move(link);
}

// Repeated calls do nothing while running. The listener is stored only after its Start succeeds,
// so a bind failure leaves IsRunning false; core_ is passed as the sessions' handler.
util::Status WSServer::Start() {
    util::MutexLock lock(core_->startMu);
    if (core_->listener) return util::Status::Ok();
    auto listener = std::make_unique<ws::WsListener>(core_->io, core_->port, "/ws", core_->options, core_);
    if (util::Status s = listener->Start(); !s) return s;
    logger::Success("WebSocket服务器启动成功", Json{{"port", listener->Port()}});
    core_->listener = std::move(listener);
    return util::Status::Ok();
}

// The listener is reset before the sessions are closed. Each Close is posted, and OnReadEnd later
// removes the connection and unregisters its PC.
void WSServer::Stop() {
    util::MutexLock lock(core_->startMu);
    if (!core_->listener) return;
    core_->listener->Stop();
    core_->listener.reset();
    // Each read loop then ends and unregisters its connection.
    for (const Target& t : core_->targets()) t.session->Close();
}

bool WSServer::IsRunning() const {
    util::MutexLock lock(core_->startMu);
    return core_->listener != nullptr;
}

uint16_t WSServer::Port() const {
    util::MutexLock lock(core_->startMu);
    // While running, this is the bound port, which differs from the configured one when that was
    // 0.
    return core_->listener ? core_->listener->Port() : core_->port;
}

// Counts every open connection, registered or not.
std::size_t WSServer::ConnectionCount() const {
    util::ReaderLock lock(core_->setMu);
    return core_->connections.size();
}

void WSServer::BroadcastToRoom(const std::string& roomNo, const Json& message) {
    std::size_t n = core_->pushToRoom(roomNo, message);
    if (n > 0) logger::Info("广播到房间", Json{{"roomNo", roomNo}, {"sentCount", n}});
}

// An empty number returns at once, since PCs without a light room are never indexed. The index is
// shared, so the const-reference Send copies its session list.
void WSServer::BroadcastToLightRoom(const std::string& lightRoomNo, const Json& message) {
    if (lightRoomNo.empty()) return;
    auto index = core_->currentLightIndex();
    auto it = index->byRoom.find(lightRoomNo);
    if (it == index->byRoom.end()) return;
    core_->fanOut.Send(it->second, std::make_shared<const std::string>(util::Dump(message)),
                       ws::WsSession::Overflow::Drop);
}

void WSServer::BroadcastAcSettingsToAll() {
    // Sent to every connection, registered or not.
    core_->push(BuildAcSettingsUpdate(core_->config_), [](const Target&) { return true; });
}

void WSServer::NotifyAllClientsToReregister() {
    std::size_t n = core_->push(BuildMappingChanged("config_loaded"), [](const Target&) { return true; });
    if (n > 0) logger::Info("通知所有客户端重新注册", Json{{"count", n}});
}

void WSServer::NotifyMachinesRemoved(const std::vector<std::string>& identifiers) {
    core_->notifyListed(identifiers, "removed", "已通知被移除的客户端重新注册");
}

void WSServer::NotifyMachinesAdded(const std::vector<std::string>& identifiers) {
    core_->notifyListed(identifiers, "added", "已通知客户端重新注册");
}

void WSServer::NotifyLightSettingsChanged() {
    std::vector<std::string> list;
    // The machines of every light room plus every computer bound to a light room; notifyListed
    // removes the overlap.
    const auto rooms = core_->light_.GetLightRooms();
    for (const auto& room : *rooms) list.insert(list.end(), room.Machines.begin(), room.Machines.end());
    for (const auto& [name, _] : config::GetLightComputerNameToRoom()) list.push_back(name);
    if (!list.empty()) NotifyMachinesAdded(list);
}

void WSServer::PushLightSettingsToClients() {
    // Logged only when at least one connection was chosen.
    std::size_t n = core_->push(BuildLightSettingsUpdate(core_->light_), [](const Target&) { return true; });
    if (n > 0) logger::Success("灯光设置已推送给客户端", Json{{"count", n}});
}

}  // namespace velquon::server
