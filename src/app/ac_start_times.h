#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/thread_annotations.h"

namespace velquon::app {

// Since when the air conditioner of each room has been running.
class AcStartTimes {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Records now as the room's start time, replacing an earlier one.
    void setAcStartTime(const std::string& roomNo);
    void clearAcStartTime(const std::string& roomNo);
    std::optional<TimePoint> getAcStartTime(const std::string& roomNo) const;
    std::map<std::string, TimePoint> all() const;

private:
    mutable util::SharedMutex acStartTimesMu_;
    std::map<std::string, TimePoint> acStartTimes_ GUARDED_BY(acStartTimesMu_);
};

}  // namespace velquon::app
