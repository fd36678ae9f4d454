#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/types.h"
#include "util/context.h"
#include "util/executor.h"
#include "util/json.h"

namespace velquon::util {
class IoRunner;
}
namespace velquon::websocket {
class Client;
}

namespace velquon::app {

// Where the program finds its peers and listens; the test host overrides them.
struct AppOptions {
    std::string backendHost = VELQUON_BACKEND_HOST;
    uint16_t backendWsPort = VELQUON_BACKEND_WS_PORT;
    uint16_t backendHttpPort = VELQUON_BACKEND_HTTP_PORT;
    std::size_t netThreads = 2;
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
};

}  // namespace velquon::app
