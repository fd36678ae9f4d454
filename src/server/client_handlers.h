#pragma once

// The client-PC server's message handling, apart from the sockets: registration, heartbeat and
// the air-conditioning and light requests.

#include <mutex>
#include <string>
#include <string_view>

#include "client/manager.h"
#include "device/manager.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace velquon::config {
class LightModel;
class Store;
}  // namespace velquon::config

namespace velquon::server {

class ClientTexts;

class BackendLink;

// A connection's latest registration; none until the PC registers. Read by pushes on other threads.
class ClientConnectionState {
public:
    client::Registration Registration() const {
        util::MutexLock lock(mu_);
        return registration_;
    }
    void SetRegistration(client::Registration r) {
        util::MutexLock lock(mu_);
        registration_ = std::move(r);
    }

private:
    mutable util::Mutex mu_;
    client::Registration registration_ GUARDED_BY(mu_);
};

// Handles one message of a client PC and answers the reply to queue, as the text to send; every
// message gets exactly one. `link` (the backend link) may be null. The requests read the units'
// states in devices; a registration goes into clients and takes its repeated texts from texts.
std::string handleMessageText(ClientConnectionState& state, std::string_view text, BackendLink* link,
                              device::Manager& devices, client::Manager& clients, config::Store& config,
                              config::LightModel& light, ClientTexts& texts);

}  // namespace velquon::server
