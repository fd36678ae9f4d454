#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/automation_timings.h"
#include "app/hooks.h"
#include "app/patrol_types.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace velquon::config {
class LightModel;
class Store;
}  // namespace velquon::config
namespace velquon::util {
class IoRunner;
}
namespace velquon::backend {
class Client;
class Commands;
}  // namespace velquon::backend
namespace velquon::scanner {
class Scanner;
}
namespace velquon::device {
class Manager;
}

namespace velquon::app {

class AcStartTimes;

// The two patrol loops (air conditioning and lights) that switch off idle rooms, and the manual
// patrols the page starts.
class Patrols {
public:
    // The loops run their timers on net; every command goes through commands, on link.
    Patrols(util::IoRunner& net, device::Manager& devices, config::Store& config, config::LightModel& light,
            backend::Client& link, backend::Commands& commands, ScannerSource scanner,
            AcStartTimes& acStartTimes, AutomationTimings timings);
    Patrols(const Patrols&) = delete;
    Patrols& operator=(const Patrols&) = delete;

    // Starting a loop replaces a running one; stopping one that is not running does nothing.
    void startPatrol();
    void startLightPatrol();
    void stopPatrol();
    void stopLightPatrol();
    void restartAcPatrol();
    void restartLightPatrol();
    void updateNextAcPatrolTime(std::chrono::nanoseconds span);
    void updateNextLightPatrolTime(std::chrono::nanoseconds span);
    void clearNextAcPatrolTime();
    void clearNextLightPatrolTime();
    // One pass of each loop.
    void doPatrol();
    void doLightPatrol();

    PatrolRoomsResult PatrolRooms(const PatrolRoomsParams& params);
    PatrolLightRoomsResult PatrolLightRooms();
    PatrolStatus GetPatrolStatus() const;

    // Sends turn_off and records "off" as the state the unit should report next.
    void sendTurnOffWithState(const std::string& entityId);
    // Online addresses of the room while the scanner runs, else 0 (false).
    int isRoomOnline(const std::string& roomNo) const;
    bool isLightRoomOnline(const std::string& roomNo) const;

private:
    enum class PatrolKind { Ac, Light };

    void startPatrolLoop(PatrolKind kind);
    void stopPatrolLoop(PatrolKind kind);
    void patrolTick(PatrolKind kind, util::ContextPtr stop, bool cancelled);
    void schedulePatrol(PatrolKind kind, const util::ContextPtr& stop, std::chrono::nanoseconds wait);
    // Sets the next-run time only while the loop's stop signal is open, so a stopped loop never
    // overwrites the time of the loop that replaced it.
    void setNextPatrolTimeIfOpen(PatrolKind kind, const util::ContextPtr& stop,
                                 std::chrono::nanoseconds span);
    void switchOffAc(const std::string& roomNo, const std::string& entityId, const std::string& op,
                     const std::string& action);
    PatrolLightRoomsResult lightPatrol(bool manual);

    config::Store& config_;
    config::LightModel& light_;
    util::IoRunner& net_;
    device::Manager& devices_;
    backend::Client& link_;
    backend::Commands& commands_;
    const ScannerSource scanner_;
    AcStartTimes& acStartTimes_;
    const AutomationTimings timings_;

    // Swapped only under patrolStopMu_; the next-run times only under patrolMu_.
    util::Mutex patrolStopMu_;
    util::ContextPtr patrolStop_ GUARDED_BY(patrolStopMu_);
    util::ContextPtr lightPatrolStop_ GUARDED_BY(patrolStopMu_);
    mutable util::SharedMutex patrolMu_;
    std::chrono::system_clock::time_point nextAcPatrolTime_ GUARDED_BY(patrolMu_){};
    std::chrono::system_clock::time_point nextLightPatrolTime_ GUARDED_BY(patrolMu_){};
};

}  // namespace velquon::app
