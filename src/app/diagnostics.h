#pragma once

#include "client/manager.h"
#include "config/config.h"
#include "util/json.h"

namespace velquon::app {

// What the page's debugging view reads: the registered client PCs and the address maps.
class Diagnostics {
public:
    Diagnostics(config::Store& config, client::Manager& clients) : config_(config), clients_(clients) {}
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    util::Json GetOnlineClients();
    util::OrderedJson GetDebugInfo();

private:
    config::Store& config_;
    client::Manager& clients_;
};

}  // namespace velquon::app
