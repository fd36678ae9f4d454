#pragma once

#include <memory>
#include <string>

#include "backend/client_interface.h"
#include "server/backend_link.h"

namespace velquon::config {
class LightModel;
}

namespace velquon::app {

// The backend link as the client-PC server sees it: a PC's commands take the road of every command,
// recorded as a PC's.
class ClientPcLink final : public server::BackendLink {
public:
    ClientPcLink(std::shared_ptr<backend::ClientInterface> link, device::Manager& devices,
                 config::LightModel& light)
        : link_(std::move(link)), devices_(devices), light_(light) {}

    bool IsConnected() const override;
    bool Control(const std::string& entityId, const device::ExpectedState& expected,
                 const std::string& action, util::Json params) override;
    bool Light(const std::string& entityId, const std::string& action) override;

private:
    std::shared_ptr<backend::ClientInterface> link_;
    device::Manager& devices_;
    config::LightModel& light_;
};

}  // namespace velquon::app
