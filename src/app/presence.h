#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/automation_timings.h"
#include "app/hooks.h"
#include "app/room_tasks.h"
#include "config/config.h"
#include "config/light.h"
#include "device/manager.h"
#include "util/thread_annotations.h"

namespace velquon::util {
class IoRunner;
class WaitGroup;
}  // namespace velquon::util
namespace velquon::backend {
class Client;
class Commands;
}  // namespace velquon::backend
namespace velquon::scanner {
class Scanner;
}

namespace velquon::app {

// The presence automation: the scanner the application runs, and what an address coming online or
// going offline sets off in its rooms (the delayed switch-on, the idle shutdown, the lights).
class Presence {
public:
    struct Options {
        AutomationTimings timings;
    };
    using IPOnlineStatusBroadcast =
        std::function<void(const std::string& kind, const std::string& computerName, const std::string& ip,
                           const std::string& acRoomNo, const std::string& lightRoomNo)>;

    // The delayed tasks run on net, are registered in roomTasks and counted in pendingTasks; every
    // command goes through commands, on link.
    Presence(config::Store& config, config::LightModel& light, device::Manager& devices, util::IoRunner* net,
             backend::Client* link, backend::Commands* commands, RoomTasks& roomTasks,
             util::WaitGroup& pendingTasks, EmitEvent emit, Options options);
    ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    // Tells the sub-control terminals of a presence change; nothing until set.
    void setBroadcastIPOnlineStatus(IPOnlineStatusBroadcast hook) EXCLUDES(hooksMu_);
    void setScanner(std::shared_ptr<scanner::Scanner> scanner) EXCLUDES(hooksMu_);
    std::shared_ptr<scanner::Scanner> scanner() const EXCLUDES(hooksMu_);
    // Hands the scanner its callbacks and starts it.
    void initIPScanner() EXCLUDES(hooksMu_);
    // Waits for the presence callbacks under way; none reaches this object afterwards.
    void closePresenceGate() EXCLUDES(hooksMu_);

    void handleIPOnline(const std::string& roomNo, const std::string& ip);
    void handleIPOffline(const std::string& roomNo, const std::string& ip);
    void handleIPOnlineAC(const std::string& roomNo, const std::string& ip);
    void handleIPOfflineAC(const std::string& roomNo, const std::string& ip);
    void handleIPOnlineLight(const std::string& lightRoomNo, const std::string& ip);
    void handleIPOfflineLight(const std::string& lightRoomNo, const std::string& ip);
    void turnOnLightRoom(const std::string& lightRoomNo);

private:
    struct PresenceGate;
    struct SwitchOnTask;
    struct ShutdownTask;
    void onPresence(bool online, const std::string& roomNo, const std::string& computerName,
                    const std::string& ip) EXCLUDES(hooksMu_);
    int countRoomOnline(const std::string& roomNo) const;
    bool lightRoomIPOnline(const std::string& roomNo) const;
    void runSwitchOn(std::shared_ptr<SwitchOnTask> task, bool cancelled);
    void finishSwitchOn(const std::shared_ptr<SwitchOnTask>& task, bool sent);
    void runShutdown(std::shared_ptr<ShutdownTask> task, bool cancelled);
    void sendShutdown(std::shared_ptr<ShutdownTask> task, int sendIndex);
    void finishShutdown(const ShutdownTask& task);
    void switchLightsOn(const std::string& lightRoomNo, const std::vector<std::string>& chosen,
                        const std::vector<std::string>& positions, const RoomTask& task);

    config::Store& config_;
    config::LightModel& light_;
    device::Manager& devices_;
    util::IoRunner* const net_;
    backend::Client* const link_;
    backend::Commands* const commands_;
    RoomTasks& roomTasks_;
    util::WaitGroup& pendingTasks_;
    const EmitEvent emit_;
    const Options options_;

    mutable util::Mutex hooksMu_;
    IPOnlineStatusBroadcast broadcastIPOnlineStatus_ GUARDED_BY(hooksMu_);
    std::shared_ptr<scanner::Scanner> scanner_ GUARDED_BY(hooksMu_);
    // Lets presence callbacks that the scanner still holds reach this object only while it lives.
    std::shared_ptr<PresenceGate> presenceGate_ GUARDED_BY(hooksMu_);
};

}  // namespace velquon::app
