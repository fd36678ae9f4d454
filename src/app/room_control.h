/*
 * Declares the component that sends the page's air-conditioning and light commands. It keeps
 * references to the configuration, light model, device records, backend link, command queue, AC
 * start-time record and room task registry, all of which must outlive it.
 */
#pragma once

#include <string>

#include "app/types.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"

namespace velquon::backend {
class Client;
class Commands;
}  // namespace velquon::backend

namespace velquon::app {

class AcStartTimes;
class RoomTasks;

// The page's commands to a room's air conditioning and to a light switch.
class RoomControl {
public:
    RoomControl(config::Store& config, config::LightModel& light, device::Manager& devices,
                backend::Client& link, backend::Commands& commands, AcStartTimes& acStartTimes,
                RoomTasks& roomTasks);
    RoomControl(const RoomControl&) = delete;
    RoomControl& operator=(const RoomControl&) = delete;

    ControlResult ControlRoom(const ControlParams& params);
    SaveResult ControlLight(const std::string& entityId, const std::string& action);

private:
    config::Store& config_;
    config::LightModel& light_;
    device::Manager& devices_;
    backend::Client* const link_;
    backend::Commands* const commands_;
    AcStartTimes& acStartTimes_;
    RoomTasks& roomTasks_;
};

}  // namespace velquon::app
