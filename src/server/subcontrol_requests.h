#pragma once

// The sub-control server's message handling, apart from the sockets: login with its lock-outs, and
// the logs, control and full-state requests of a logged-in terminal, with the weather a full state
// carries. Messages are handled on the server's strand; answers that come later (the logs, a new
// weather) go back through the sessions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "server/failed_logins.h"
#include "server/subcontrol.h"
#include "server/subcontrol_state.h"
#include "subcontrol/account.h"
#include "util/json.h"
#include "util/thread_annotations.h"
#include "ws/session.h"

namespace velquon::server {

using Message = std::shared_ptr<const std::string>;

Message encode(const util::Json& j);
Message encode(const util::OrderedJson& j);

// One connection, as the server's strand sees it.
struct Terminal {
    std::shared_ptr<ws::WsSession> session;
    std::string ip;
    int64_t connectedAt = 0;
    bool inSet = true;     // still in the terminal set (disconnectAll takes it out early)
    bool closing = false;  // kicked: nothing more is handled or sent
    bool authenticated = false;
    std::string name;
    std::string accountID;
    std::string accountName;
    std::optional<subcontrol::Permissions> permissions;

    const subcontrol::Permissions* perms() const { return permissions ? &*permissions : nullptr; }

    SubClientInfo info() const { return SubClientInfo{name, ip, connectedAt, accountID, accountName}; }
};

// Replies, full states, weather and account pushes: a full queue closes the connection.
void sendToClient(Terminal& t, const Message& m);
template <typename J>
void sendToClient(Terminal& t, const J& j) {
    sendToClient(t, encode(j));
}
// Other pushes: a full queue skips the message.
void push(Terminal& t, const Message& m);

// What the requests' later answers need of the sessions. Called from other threads, with no lock
// of the requests held.
class SubControlSessions {
public:
    virtual ~SubControlSessions() = default;
    // The answer to a terminal's request; dropped when the connection has gone meanwhile.
    virtual void DeliverReply(const std::shared_ptr<ws::WsSession>& session, Message reply) = 0;
    // A weather answer for every logged-in terminal.
    virtual void PushWeather(const WeatherInfo& weather) = 0;
};

class SubControlRequests : public std::enable_shared_from_this<SubControlRequests> {
public:
    using ClientHook = SubControlServer::ClientHook;
    using ControlRequestHandler = SubControlServer::ControlRequestHandler;
    using ControlRoomRequestHandler = SubControlServer::ControlRoomRequestHandler;
    using LinkStatus = SubControlServer::LinkStatus;
    using WeatherGetter = SubControlServer::WeatherGetter;
    using ClientSource = SubControlServer::ClientSource;
    using ScannerSource = SubControlServer::ScannerSource;
    // Runs a task in the background; false when it was not taken.
    using Background = std::function<bool(std::function<void()>)>;

    // The sessions are held weakly: an answer that comes back after they have gone is dropped.
    SubControlRequests(device::Manager& devices, config::Store& config, config::LightModel& light,
                       const SubControlOptions& options, std::weak_ptr<SubControlSessions> sessions);

    // Set-up, from any thread. Unset seams answer empty.
    void SetWSClient(LinkStatus isConnected) EXCLUDES(seamMu);
    void SetOnConnect(ClientHook hook) EXCLUDES(seamMu);
    void SetControlRequestHandler(ControlRequestHandler handler) EXCLUDES(seamMu);
    void SetControlRoomRequestHandler(ControlRoomRequestHandler handler) EXCLUDES(seamMu);
    void SetWeatherGetter(WeatherGetter getter) EXCLUDES(seamMu);
    void SetClientSource(ClientSource source) EXCLUDES(seamMu);
    void SetScannerSource(ScannerSource source) EXCLUDES(seamMu);
    // None ends the weather fetches.
    void SetBackground(Background run) EXCLUDES(seamMu);
    bool HasWeatherGetter() const EXCLUDES(seamMu);

    // On the strand: one message of the terminal.
    void dispatchMessage(Terminal& t, const std::string& text) EXCLUDES(seamMu, weatherMu);

    // Full state.
    FullStateInput gatherFullState() EXCLUDES(seamMu, weatherMu);
    static void sendFullState(Terminal& t, const FullStateInput& in);

    // Weather: the last answer is served at once; the getter runs in the background.
    void refreshWeather(bool pushAlways) EXCLUDES(seamMu, weatherMu);

private:
    template <typename T>
    T seam(T SubControlRequests::*member) const EXCLUDES(seamMu) {
        util::MutexLock lock(seamMu);
        return this->*member;
    }
    template <typename T>
    void setSeam(T SubControlRequests::*member, T value) EXCLUDES(seamMu) {
        util::MutexLock lock(seamMu);
        this->*member = std::move(value);
    }

    void recordFailedLogin(const std::string& ip, std::chrono::steady_clock::time_point now);
    void recordWrongPassword(const std::string& username, std::chrono::steady_clock::time_point now);
    void handleAuth(Terminal& t, const util::Json& msg) EXCLUDES(seamMu, weatherMu);
    static std::string operatorOf(const Terminal& t);
    void handleGetLogs(Terminal& t, const util::Json& msg);
    bool linkUp() const EXCLUDES(seamMu);
    static bool permits(const Terminal& t, RoomKind kind, const std::string& roomNo);
    void handleControl(Terminal& t, const util::Json& msg) EXCLUDES(seamMu);
    void handleControlRoom(Terminal& t, const util::Json& msg) EXCLUDES(seamMu);

    device::Manager& devices_;
    config::Store& config_;
    config::LightModel& light_;
    const SubControlOptions options;
    const std::weak_ptr<SubControlSessions> sessions;

    // Seams and hooks; copied out before they are called.
    mutable util::Mutex seamMu;
    LinkStatus linkConnected GUARDED_BY(seamMu);
    ClientHook onConnect GUARDED_BY(seamMu);
    ControlRequestHandler controlHandler GUARDED_BY(seamMu);
    ControlRoomRequestHandler controlRoomHandler GUARDED_BY(seamMu);
    WeatherGetter weatherGetter GUARDED_BY(seamMu);
    ClientSource clientSource GUARDED_BY(seamMu);
    ScannerSource scannerSource GUARDED_BY(seamMu);
    Background runInBackground GUARDED_BY(seamMu);

    mutable util::Mutex weatherMu;
    std::optional<WeatherInfo> lastWeather GUARDED_BY(weatherMu);
    bool weatherRefreshing GUARDED_BY(weatherMu) = false;

    // Strand only: recent failed logins by address, and wrong passwords by account.
    FailedLogins failedLogins;
    FailedLogins wrongPasswords;
};

}  // namespace velquon::server
