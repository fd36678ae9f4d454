#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "util/thread_annotations.h"

namespace velquon::util {

// The one source of "now" for code whose behaviour depends on time, so tests can set it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point WallNow() const = 0;
    virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
    // Local time of day as HH:MM (24-hour clock).
    virtual std::string LocalHHMM() const;
};

class SystemClock : public Clock {
public:
    std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to; the local time of day can be pinned.
class ManualClock : public Clock {
public:
    ManualClock();
    std::chrono::system_clock::time_point WallNow() const override;
    std::chrono::steady_clock::time_point SteadyNow() const override;
    std::string LocalHHMM() const override;
    void Advance(std::chrono::nanoseconds d);
    void SetLocalHHMM(std::string hhmm);  // empty: derive from WallNow

private:
    mutable Mutex mu_;
    std::chrono::system_clock::time_point wall_ GUARDED_BY(mu_);
    std::chrono::steady_clock::time_point steady_ GUARDED_BY(mu_);
    std::string hhmm_ GUARDED_BY(mu_);
};

const Clock& GetClock();
// Replaces the process clock; nullptr restores the system clock. For tests.
void SetClock(std::shared_ptr<Clock> clock);

inline std::chrono::system_clock::time_point WallNow() { return GetClock().WallNow(); }
inline std::chrono::steady_clock::time_point SteadyNow() { return GetClock().SteadyNow(); }

// Installs a ManualClock for the lifetime of the guard.
class ScopedManualClock {
public:
    ScopedManualClock();
    ~ScopedManualClock();
    ManualClock& operator*() { return *clock_; }
    ManualClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace velquon::util
