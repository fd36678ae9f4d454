#pragma once

#include "util/json.h"

namespace velquon::app {

// What the page's debugging view reads: the registered client PCs and the address maps.
class Diagnostics {
public:
    Diagnostics() = default;
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    util::Json GetOnlineClients();
    util::OrderedJson GetDebugInfo();
};

}  // namespace velquon::app
