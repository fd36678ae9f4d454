/*
 * Keeps at most one live delayed task per room and kind under one mutex, keyed by room and kind,
 * and keeps each room's idle-shutdown deadline in a separately locked map. Each task's context is
 * a child of the current session context, which is itself a child of the parent, so ending the
 * session cancels every task at once and starts a fresh session context and number. Each task
 * carries an id no other task gets, so a finishing task clears its map entry or deadline only
 * while no newer task has replaced it.
 */
#include "app/room_tasks.h"

#include "logger/logger.h"

namespace velquon::app {

namespace {

// Room "12" and kind "ac" give the key "12:ac".
std::string taskKey(const std::string& roomNo, const std::string& taskType) {
    return roomNo + ":" + taskType;
}

}  // namespace

RoomTasks::RoomTasks(util::ContextPtr parent) : parent_(std::move(parent)), session_(parent_->Child()) {}

// The count is read before the map is cleared. The session context is swapped and the session
// number raised under the same lock, so startRoomTask never hands out a child of the cancelled
// context or the old session number. The deadlines lock is taken only after the task lock is
// released.
std::size_t RoomTasks::endSession() {
    std::size_t pending = 0;
    {
        util::MutexLock lock(roomTaskCancelsMu_);
        pending = roomTaskCancels_.size();
        roomTaskCancels_.clear();
        // Cancels every task of the session, also those that no longer hold an entry.
        session_->Cancel();
        session_ = parent_->Child();
        sessionId_++;
    }
    util::WriterLock lock(roomShutdownTimersMu_);
    roomShutdownTimers_.clear();
    return pending;
}

bool RoomTasks::inSession(uint64_t session) const {
    util::MutexLock lock(roomTaskCancelsMu_);
    return session == sessionId_;
}

RoomTask RoomTasks::startRoomTask(const std::string& roomNo, const std::string& taskType) {
    util::MutexLock lock(roomTaskCancelsMu_);
    std::string key = taskKey(roomNo, taskType);
    if (auto it = roomTaskCancels_.find(key); it != roomTaskCancels_.end()) {
        logger::Info("取消房间旧任务", util::Json{{"roomNo", roomNo}, {"taskType", taskType}});
        it->second.ctx->Cancel();
    }
    // Task ids keep rising across sessions rather than restarting, so cleanupRoomTask and
    // clearShutdownDeadline can tell an old task from the one that replaced it.
    RoomTask task{session_->Child(), nextTaskId_++, sessionId_};
    roomTaskCancels_[key] = task;
    return task;
}

void RoomTasks::cancelRoomTask(const std::string& roomNo, const std::string& taskType) {
    util::MutexLock lock(roomTaskCancelsMu_);
    auto it = roomTaskCancels_.find(taskKey(roomNo, taskType));
    if (it == roomTaskCancels_.end()) return;
    it->second.ctx->Cancel();
    roomTaskCancels_.erase(it);
}

void RoomTasks::cleanupRoomTask(const std::string& roomNo, const std::string& taskType, uint64_t id) {
    util::MutexLock lock(roomTaskCancelsMu_);
    auto it = roomTaskCancels_.find(taskKey(roomNo, taskType));
    if (it != roomTaskCancels_.end() && it->second.id == id) roomTaskCancels_.erase(it);
}

bool RoomTasks::hasRoomTask(const std::string& roomNo, const std::string& taskType) const {
    util::MutexLock lock(roomTaskCancelsMu_);
    return roomTaskCancels_.count(taskKey(roomNo, taskType)) > 0;
}

void RoomTasks::setShutdownDeadline(const std::string& roomNo, std::chrono::system_clock::time_point deadline,
                                    uint64_t taskId) {
    util::WriterLock lock(roomShutdownTimersMu_);
    roomShutdownTimers_[roomNo] = ShutdownDeadline{deadline, taskId};
}

void RoomTasks::clearShutdownDeadline(const std::string& roomNo, uint64_t taskId) {
    util::WriterLock lock(roomShutdownTimersMu_);
    auto it = roomShutdownTimers_.find(roomNo);
    if (it != roomShutdownTimers_.end() && it->second.taskId == taskId) roomShutdownTimers_.erase(it);
}

std::map<std::string, std::chrono::system_clock::time_point> RoomTasks::shutdownDeadlines() const {
    std::map<std::string, std::chrono::system_clock::time_point> out;
    util::ReaderLock lock(roomShutdownTimersMu_);
    for (const auto& [roomNo, entry] : roomShutdownTimers_) out.emplace(roomNo, entry.deadline);
    return out;
}

}  // namespace velquon::app
