#pragma once

#include <algorithm>
#include <chrono>

#include "util/clock.h"

namespace velquon::util {

// The longest span a deadline is set ahead; longer ones are capped so time points cannot overflow.
inline constexpr std::chrono::nanoseconds kMaxDeadlineSpan = std::chrono::hours(24 * 365 * 100);

// The wall time one span from now; negative spans count as zero.
inline std::chrono::system_clock::time_point WallAfter(std::chrono::nanoseconds span) {
    span = std::clamp(span, std::chrono::nanoseconds::zero(), kMaxDeadlineSpan);
    return WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(span);
}

}  // namespace velquon::util
