#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/hooks.h"
#include "app/types.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::backend {
class Client;
}
namespace velquon::server {
class WSServer;
}

namespace velquon::app {

class Patrols;
class RoomTasks;

// The backend's user record as the login answers it, and what ConnectWithToken takes.
struct LoginParams {
    std::string Username;
    std::string Password;
};

struct ConnectParams {
    std::string Token;
    util::Json UserInfo = util::Json::object();
};

// Where the session finds the backend.
struct SessionOptions {
    // "http://host", with ":port" unless the port is 80.
    std::string backendHttpBase;
    std::string backendHost;
    uint16_t backendWsPort = 0;
    // Bound on the HTTP login request.
    std::chrono::milliseconds loginTimeout{15000};
};

// The login session with the backend: the login request, the link's connection under the
// account's token, and what a logout or a change of account ends.
class BackendSession {
public:
    BackendSession(config::Store& config, config::LightModel& light, device::Manager& devices,
                   SessionOptions options, backend::Client& link, server::WSServer& wsServer,
                   RoomTasks& roomTasks, Patrols& patrols, ScannerSource scanner);
    BackendSession(const BackendSession&) = delete;
    BackendSession& operator=(const BackendSession&) = delete;

    util::Json BackendLogin(const LoginParams& params);
    SaveResult ConnectWithToken(const ConnectParams& params) EXCLUDES(sessionMu_);
    SaveResult BackendLogout() EXCLUDES(sessionMu_);
    SaveResult DisconnectWebsocket();
    util::Json GetWebsocketStatus();

private:
    // Ends what the login session left pending: its room tasks and the expectations of its
    // commands (the accepted states stay).
    void endSession();
    void loadRoomSettingsToConfig();

    config::Store& config_;
    config::LightModel& light_;
    device::Manager& devices_;
    const SessionOptions options_;
    backend::Client* const link_;
    server::WSServer* const wsServer_;
    RoomTasks& roomTasks_;
    Patrols* const patrols_;
    const ScannerSource scanner_;

    // The account of the login session, by the key its tables are selected with; none while no
    // one is logged in.
    util::Mutex sessionMu_;
    std::optional<std::string> sessionUser_ GUARDED_BY(sessionMu_);
};

}  // namespace velquon::app
