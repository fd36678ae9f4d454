#include "app/app.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::app {

namespace {

std::string taskKey(const std::string& roomNo, const std::string& taskType) {
    return roomNo + ":" + taskType;
}

std::string clockText(std::chrono::system_clock::time_point t) {
    return util::FormatLocalDateTime(t).substr(11);
}

}  // namespace

void App::setAcStartTime(const std::string& roomNo) {
    auto now = util::WallNow();
    {
        std::unique_lock lock(acStartTimesMu_);
        acStartTimes_[roomNo] = now;
    }
    logger::Info("记录空调开启时间", util::Json{{"roomNo", roomNo}, {"startTime", clockText(now)}});
}

void App::clearAcStartTime(const std::string& roomNo) {
    {
        std::unique_lock lock(acStartTimesMu_);
        if (acStartTimes_.erase(roomNo) == 0) return;
    }
    logger::Info("清除空调开启时间", util::Json{{"roomNo", roomNo}});
}

std::optional<std::chrono::system_clock::time_point> App::getAcStartTime(const std::string& roomNo) const {
    std::shared_lock lock(acStartTimesMu_);
    auto it = acStartTimes_.find(roomNo);
    if (it == acStartTimes_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::chrono::system_clock::time_point> App::acStartTimes() const {
    std::shared_lock lock(acStartTimesMu_);
    return acStartTimes_;
}

App::RoomTask App::startRoomTask(const std::string& roomNo, const std::string& taskType) {
    std::lock_guard lock(roomTaskCancelsMu_);
    std::string key = taskKey(roomNo, taskType);
    if (auto it = roomTaskCancels_.find(key); it != roomTaskCancels_.end()) {
        logger::Info("取消房间旧任务", util::Json{{"roomNo", roomNo}, {"taskType", taskType}});
        it->second.ctx->Cancel();
    }
    RoomTaskEntry entry{appCtx_->Child(), nextTaskId_++};
    roomTaskCancels_[key] = entry;
    return RoomTask{entry.ctx, entry.id};
}

void App::cancelRoomTask(const std::string& roomNo, const std::string& taskType) {
    std::lock_guard lock(roomTaskCancelsMu_);
    auto it = roomTaskCancels_.find(taskKey(roomNo, taskType));
    if (it == roomTaskCancels_.end()) return;
    it->second.ctx->Cancel();
    roomTaskCancels_.erase(it);
}

void App::cleanupRoomTask(const std::string& roomNo, const std::string& taskType, uint64_t id) {
    std::lock_guard lock(roomTaskCancelsMu_);
    auto it = roomTaskCancels_.find(taskKey(roomNo, taskType));
    if (it != roomTaskCancels_.end() && it->second.id == id) roomTaskCancels_.erase(it);
}

bool App::hasRoomTask(const std::string& roomNo, const std::string& taskType) const {
    std::lock_guard lock(roomTaskCancelsMu_);
    return roomTaskCancels_.count(taskKey(roomNo, taskType)) > 0;
}

}  // namespace velquon::app
