#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/patrol_types.h"
#include "app/types.h"
#include "config/light.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/json.h"

namespace velquon::util {
class IoRunner;
}
namespace velquon::websocket {
class Client;
}
namespace velquon::platform {
class Shell;
}
namespace velquon::scanner {
class Scanner;
}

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

// Where the program finds its peers and listens; the test host overrides them.
struct AppOptions {
    std::string backendHost = VELQUON_BACKEND_HOST;
    uint16_t backendWsPort = VELQUON_BACKEND_WS_PORT;
    uint16_t backendHttpPort = VELQUON_BACKEND_HTTP_PORT;
    std::size_t netThreads = 2;
    AutomationTimings timings;
};

// The application object: owns the services and carries every operation the page calls.
class App {
public:
    explicit App(AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Room and light control.
    ControlResult ControlRoom(const ControlParams& params);
    SaveResult ControlLight(const std::string& entityId, const std::string& action);
    static std::string getActionText(const std::string& wsAction, const util::Json& value);

    // Start times of running air conditioners, by room.
    void setAcStartTime(const std::string& roomNo);
    void clearAcStartTime(const std::string& roomNo);
    std::optional<std::chrono::system_clock::time_point> getAcStartTime(const std::string& roomNo) const;
    std::map<std::string, std::chrono::system_clock::time_point> acStartTimes() const;

    // At most one pending delayed task per room and kind ("ac", "light").
    struct RoomTask {
        util::ContextPtr ctx;
        uint64_t id = 0;
    };
    RoomTask startRoomTask(const std::string& roomNo, const std::string& taskType);
    void cancelRoomTask(const std::string& roomNo, const std::string& taskType);
    void cleanupRoomTask(const std::string& roomNo, const std::string& taskType, uint64_t id);
    bool hasRoomTask(const std::string& roomNo, const std::string& taskType) const;

    // Page events; nothing happens until a shell is set.
    void setShell(std::shared_ptr<platform::Shell> shell);
    void emit(const std::string& event, const util::Json& payload);

    // Presence automation.
    using IPOnlineStatusBroadcast =
        std::function<void(const std::string& kind, const std::string& computerName, const std::string& ip,
                           const std::string& acRoomNo, const std::string& lightRoomNo)>;
    // Tells the sub-control terminals of a presence change; nothing until set.
    void setBroadcastIPOnlineStatus(IPOnlineStatusBroadcast hook);
    void setScanner(std::shared_ptr<scanner::Scanner> scanner);
    std::shared_ptr<scanner::Scanner> scanner() const;
    void initIPScanner();
    void handleIPOnline(const std::string& roomNo, const std::string& ip);
    void handleIPOffline(const std::string& roomNo, const std::string& ip);
    void handleIPOnlineAC(const std::string& roomNo, const std::string& ip);
    void handleIPOfflineAC(const std::string& roomNo, const std::string& ip);
    void handleIPOnlineLight(const std::string& lightRoomNo, const std::string& ip);
    void handleIPOfflineLight(const std::string& lightRoomNo, const std::string& ip);
    void turnOnLightRoom(const std::string& lightRoomNo);
    // Seconds of an automatic-on delay text; negative means no automatic switching on.
    static int64_t parseDelayToSeconds(const std::string& text);
    static std::vector<std::string> getAutoOnSwitchesForLight(const config::LightSettings& settings,
                                                              std::size_t switchCount);
    static std::vector<std::string> getAutoOffSwitchesForLight(const config::LightSettings& settings,
                                                               std::size_t switchCount);

    // Patrols.
    void startPatrol();
    void startLightPatrol();
    void stopPatrol();
    void stopLightPatrol();
    void restartAcPatrol();
    void restartLightPatrol();
    void RestartLightPatrol();
    void updateNextAcPatrolTime(std::chrono::nanoseconds span);
    void updateNextLightPatrolTime(std::chrono::nanoseconds span);
    void clearNextAcPatrolTime();
    void clearNextLightPatrolTime();
    void doPatrol();
    void doLightPatrol();
    PatrolRoomsResult PatrolRooms(const PatrolRoomsParams& params);
    PatrolLightRoomsResult PatrolLightRooms();
    PatrolStatus GetPatrolStatus() const;
    std::vector<RoomShutdownCountdown> GetRoomShutdownCountdowns() const;
    std::vector<RoomTimedShutdownCountdown> GetRoomTimedShutdownCountdowns() const;
    void sendTurnOffWithState(const std::string& entityId);
    int isRoomOnline(const std::string& roomNo) const;
    bool isLightRoomOnline(const std::string& roomNo) const;

    util::IoRunner& net();
    websocket::Client& link();
    const util::ContextPtr& appContext() const { return appCtx_; }
    util::WaitGroup& pendingTasks() { return pendingTasks_; }
    const AppOptions& options() const { return options_; }

private:
    AppOptions options_;
    std::unique_ptr<util::IoRunner> net_;
    std::shared_ptr<websocket::Client> link_;

    util::ContextPtr appCtx_;
    util::WaitGroup pendingTasks_;

    struct RoomTaskEntry {
        util::ContextPtr ctx;
        uint64_t id = 0;
    };
    mutable std::mutex roomTaskCancelsMu_;
    std::map<std::string, RoomTaskEntry> roomTaskCancels_;
    uint64_t nextTaskId_ = 1;

    mutable std::shared_mutex acStartTimesMu_;
    std::map<std::string, std::chrono::system_clock::time_point> acStartTimes_;

    mutable std::mutex hooksMu_;
    std::shared_ptr<platform::Shell> shell_;
    IPOnlineStatusBroadcast broadcastIPOnlineStatus_;
    std::shared_ptr<scanner::Scanner> scanner_;
    // Lets presence callbacks that the scanner still holds reach the application only while it lives.
    struct PresenceGate;
    std::shared_ptr<PresenceGate> presenceGate_;

    struct ShutdownDeadline {
        std::chrono::system_clock::time_point deadline;
        uint64_t taskId = 0;
    };
    mutable std::shared_mutex roomShutdownTimersMu_;
    std::map<std::string, ShutdownDeadline> roomShutdownTimers_;

    enum class PatrolKind { Ac, Light };
    // Swapped only under patrolStopMu_; the next-run times only under patrolMu_.
    std::mutex patrolStopMu_;
    util::ContextPtr patrolStop_;
    util::ContextPtr lightPatrolStop_;
    mutable std::shared_mutex patrolMu_;
    std::chrono::system_clock::time_point nextAcPatrolTime_{};
    std::chrono::system_clock::time_point nextLightPatrolTime_{};

    void onPresence(bool online, const std::string& roomNo, const std::string& computerName,
                    const std::string& ip);
    int countRoomOnline(const std::string& roomNo) const;
    bool lightRoomIPOnline(const std::string& roomNo) const;
    void closePresenceGate();

    struct SwitchOnTask;
    struct ShutdownTask;
    void runSwitchOn(std::shared_ptr<SwitchOnTask> task, bool cancelled);
    void finishSwitchOn(const std::shared_ptr<SwitchOnTask>& task, bool sent);
    void runShutdown(std::shared_ptr<ShutdownTask> task, bool cancelled);
    void sendShutdown(std::shared_ptr<ShutdownTask> task, int sendIndex);
    void finishShutdown(const ShutdownTask& task);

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
};

}  // namespace velquon::app
