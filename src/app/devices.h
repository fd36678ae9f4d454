#pragma once

#include "app/types.h"
#include "device/manager.h"
#include "util/json.h"

namespace velquon::backend {
class Client;
}

namespace velquon::app {

// The backend's devices as the page lists them, and the request that refreshes them.
class Devices {
public:
    Devices(device::Manager& devices, backend::Client* link);
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    SaveResult RequestDevices();
    util::Json GetDevices();

private:
    device::Manager& devices_;
    backend::Client* const link_;
};

}  // namespace velquon::app
