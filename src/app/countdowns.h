#pragma once

#include <vector>

#include "app/patrol_types.h"
#include "config/config.h"

namespace velquon::app {

class AcStartTimes;
class RoomTasks;

// What is left of each room's pending idle shutdown and of its timed shutdown.
class Countdowns {
public:
    Countdowns(config::Store& config, const RoomTasks& roomTasks, const AcStartTimes& acStartTimes);

    std::vector<RoomShutdownCountdown> GetRoomShutdownCountdowns() const;
    std::vector<RoomTimedShutdownCountdown> GetRoomTimedShutdownCountdowns() const;

private:
    config::Store& config_;
    const RoomTasks& roomTasks_;
    const AcStartTimes& acStartTimes_;
};

}  // namespace velquon::app
