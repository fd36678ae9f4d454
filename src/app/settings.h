#pragma once

#include "app/types.h"
#include "config/config.h"
#include "util/json.h"

namespace velquon::backend {
class Client;
}
namespace velquon::server {
class WSServer;
}

namespace velquon::app {

class Patrols;

// The settings page: the whole configuration as the page reads it, and the air-conditioning and
// basic settings it saves, which reach the backend and the client PCs.
class Settings {
public:
    Settings(config::Store& config, backend::Client* link, server::WSServer* wsServer, Patrols* patrols);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    util::OrderedJson GetConfig();
    SaveResult SaveAcSettings(const util::Json& settings);
    SaveResult SaveBasicSettings(const util::Json& settings);

private:
    config::Store& config_;
    backend::Client* const link_;
    server::WSServer* const wsServer_;
    Patrols* const patrols_;
};

}  // namespace velquon::app
