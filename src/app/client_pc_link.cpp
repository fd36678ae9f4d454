/*
 * Forwards a client PC's control and light requests to a backend::Commands built fresh for each
 * call over the shared link, device manager and light model. Each request is marked with the
 * ClientPc origin, and the connection state is read straight from the link.
 */
#include "app/client_pc_link.h"

#include <utility>

#include "backend/commands.h"

namespace velquon::app {

bool ClientPcLink::IsConnected() const { return link_->IsConnected(); }

bool ClientPcLink::Control(const std::string& entityId, const device::ExpectedState& expected,
                           const std::string& action, util::Json params) {
    return backend::Commands(*link_, devices_, light_)
        .Control(backend::CommandOrigin::ClientPc, entityId, expected, {action, std::move(params)});
}

bool ClientPcLink::Light(const std::string& entityId, const std::string& action) {
    return backend::Commands(*link_, devices_, light_)
        .Light(backend::CommandOrigin::ClientPc, entityId, action);
}

}  // namespace velquon::app
