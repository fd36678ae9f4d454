/*
 * Computes the seconds left on each room's countdowns from the wall clock. Idle-shutdown deadlines
 * come from RoomTasks, and timed shutdowns from AC start times plus the room's configured hours.
 * Rooms whose time has already passed are left out.
 */
#include "app/countdowns.h"

#include <algorithm>

#include "app/ac_start_times.h"
#include "app/room_tasks.h"
#include "config/config.h"
#include "util/clock.h"
#include "util/deadline.h"
#include "util/delayed.h"

namespace velquon::app {

using std::chrono::duration_cast;
using std::chrono::seconds;

Countdowns::Countdowns(config::Store& config, const RoomTasks& roomTasks, const AcStartTimes& acStartTimes)
    : config_(config), roomTasks_(roomTasks), acStartTimes_(acStartTimes) {}

std::vector<RoomShutdownCountdown> Countdowns::GetRoomShutdownCountdowns() const {
    const auto now = util::WallNow();
    std::vector<RoomShutdownCountdown> out;
    for (const auto& [roomNo, deadline] : roomTasks_.shutdownDeadlines()) {
        if (deadline > now) out.push_back({roomNo, duration_cast<seconds>(deadline - now).count()});
    }
    return out;
}

std::vector<RoomTimedShutdownCountdown> Countdowns::GetRoomTimedShutdownCountdowns() const {
    const auto now = util::WallNow();
    std::vector<RoomTimedShutdownCountdown> out;
    // A copy taken under the registry's read lock; the room rules are read without holding it.
    for (const auto& [roomNo, start] : acStartTimes_.all()) {
        // Zero or negative hours turn off the timed shutdown for the room. Example: 2 hours,
        // started 30 minutes ago, gives 5400 seconds left out of 7200.
        const int64_t hours = config_.GetRoomAutoShutdownHours(roomNo);
        if (hours <= 0) continue;
        // Clamped at zero, so a start time in the future counts as just started.
        const auto elapsed =
            std::max<std::chrono::nanoseconds>(now - start, std::chrono::nanoseconds::zero());
        // Saturating arithmetic keeps very large hour values from overflowing the nanosecond
        // duration.
        const auto left = util::SaturatedDuration(hours, std::chrono::hours(1)) - elapsed;
        if (left <= std::chrono::nanoseconds::zero()) continue;
        out.push_back({roomNo, duration_cast<seconds>(left).count(), util::SaturatingMul(hours, 3600)});
    }
    return out;
}

}  // namespace velquon::app
