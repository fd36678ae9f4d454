#pragma once

#include <chrono>

namespace velquon::app {

// Every wait of the presence automation and the patrols; tests shorten them.
struct AutomationTimings {
    std::chrono::nanoseconds second = std::chrono::seconds(1);  // unit of the automatic-on delay
    // Unit of the idle time, the light-off delay and the patrol intervals.
    std::chrono::nanoseconds minute = std::chrono::minutes(1);
    std::chrono::nanoseconds temperatureGap = std::chrono::milliseconds(500);
    std::chrono::nanoseconds companionGap = std::chrono::seconds(60);
    std::chrono::nanoseconds acPatrolFirstWait = std::chrono::seconds(30);
    std::chrono::nanoseconds lightPatrolFirstWait = std::chrono::seconds(60);
};

}  // namespace velquon::app
