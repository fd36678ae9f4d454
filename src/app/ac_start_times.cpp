/*
 * Keeps the time each room's air conditioner was switched on, in a map behind a reader/writer
 * lock. Setting stamps the current wall-clock time and logs it, clearing logs only when the room
 * had an entry, and reads return copies taken under the shared lock.
 */
#include "app/ac_start_times.h"

#include <mutex>

#include "logger/logger.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::app {

namespace {

// Drops the first eleven characters of the formatted local date and time; substr throws if the
// text is shorter.
std::string clockText(std::chrono::system_clock::time_point t) {
    return util::FormatLocalDateTime(t).substr(11);
}

}  // namespace

void AcStartTimes::setAcStartTime(const std::string& roomNo) {
    // The time is taken before the lock, and the log line is written after it is released.
    auto now = util::WallNow();
    {
        util::WriterLock lock(acStartTimesMu_);
        acStartTimes_[roomNo] = now;
    }
    logger::Info("记录空调开启时间", util::Json{{"roomNo", roomNo}, {"startTime", clockText(now)}});
}

void AcStartTimes::clearAcStartTime(const std::string& roomNo) {
    {
        util::WriterLock lock(acStartTimesMu_);
        // A room with no entry is left alone and writes no log line.
        if (acStartTimes_.erase(roomNo) == 0) return;
    }
    logger::Info("清除空调开启时间", util::Json{{"roomNo", roomNo}});
}

std::optional<AcStartTimes::TimePoint> AcStartTimes::getAcStartTime(const std::string& roomNo) const {
    util::ReaderLock lock(acStartTimesMu_);
    auto it = acStartTimes_.find(roomNo);
    if (it == acStartTimes_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, AcStartTimes::TimePoint> AcStartTimes::all() const {
    util::ReaderLock lock(acStartTimesMu_);
    // A copy, so callers can walk it after the lock is released.
    return acStartTimes_;
}

}  // namespace velquon::app
