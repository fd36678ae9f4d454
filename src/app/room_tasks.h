#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/context.h"
#include "util/thread_annotations.h"

namespace velquon::app {

// One pending delayed task of a room: its context and an identity no other task shares, so a
// finishing task is told apart from a newer one under the same room and kind.
struct RoomTask {
    util::ContextPtr ctx;
    uint64_t id = 0;
    uint64_t session = 0;  // the login session the task was started in
};

// At most one pending delayed task per room and kind ("ac", "light"), and the deadline of each
// room's pending idle shutdown. Tasks belong to the login session they were started in.
class RoomTasks {
public:
    // Every task's context descends from parent, so cancelling it cancels them all.
    explicit RoomTasks(util::ContextPtr parent);

    // Cancels every task of the session and forgets their deadlines; later tasks belong to the next
    // session. Answers how many tasks were pending.
    std::size_t endSession();
    // Whether the session a task was started in is still the current one.
    bool inSession(uint64_t session) const;

    // Cancels the task pending under the room and kind and registers a new one in its place.
    RoomTask startRoomTask(const std::string& roomNo, const std::string& taskType);
    void cancelRoomTask(const std::string& roomNo, const std::string& taskType);
    // Removes the entry only while it still belongs to the task with this identity.
    void cleanupRoomTask(const std::string& roomNo, const std::string& taskType, uint64_t id);
    bool hasRoomTask(const std::string& roomNo, const std::string& taskType) const;

    void setShutdownDeadline(const std::string& roomNo, std::chrono::system_clock::time_point deadline,
                             uint64_t taskId);
    // Removes the deadline only while it still belongs to the task with this identity.
    void clearShutdownDeadline(const std::string& roomNo, uint64_t taskId);
    std::map<std::string, std::chrono::system_clock::time_point> shutdownDeadlines() const;

private:
    struct ShutdownDeadline {
        std::chrono::system_clock::time_point deadline;
        uint64_t taskId = 0;
    };

    const util::ContextPtr parent_;
    mutable util::Mutex roomTaskCancelsMu_;
    util::ContextPtr session_ GUARDED_BY(roomTaskCancelsMu_);
    uint64_t sessionId_ GUARDED_BY(roomTaskCancelsMu_) = 1;
    std::map<std::string, RoomTask> roomTaskCancels_ GUARDED_BY(roomTaskCancelsMu_);
    uint64_t nextTaskId_ GUARDED_BY(roomTaskCancelsMu_) = 1;
    mutable util::SharedMutex roomShutdownTimersMu_;
    std::map<std::string, ShutdownDeadline> roomShutdownTimers_ GUARDED_BY(roomShutdownTimersMu_);
};

}  // namespace velquon::app
