/*
 * Supplies the process-wide notion of "now": a system clock by default, or a clock installed by
 * SetClock for tests. ManualClock keeps its wall time, steady time and optional pinned time of day
 * under one mutex, so Advance moves both time points together. An atomic flag lets GetClock skip
 * the lock while no clock is installed.
 */
#include "util/clock.h"

#include <atomic>

#include "util/text.h"
#include "util/thread_annotations.h"

namespace velquon::util {

std::string Clock::LocalHHMM() const { return FormatLocalHHMM(WallNow()); }

ManualClock::ManualClock()
    : wall_(std::chrono::system_clock::now()), steady_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point ManualClock::WallNow() const {
    MutexLock lock(mu_);
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::SteadyNow() const {
    MutexLock lock(mu_);
    return steady_;
}

std::string ManualClock::LocalHHMM() const {
    MutexLock lock(mu_);
    // A pinned HH:MM wins over the wall time; setting an empty string goes back to deriving it
    // from wall_.
    if (!hhmm_.empty()) return hhmm_;
    return FormatLocalHHMM(wall_);
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
    MutexLock lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void ManualClock::SetLocalHHMM(std::string hhmm) {
    MutexLock lock(mu_);
    hhmm_ = std::move(hhmm);
}

namespace {

Mutex g_clockMu;
std::shared_ptr<Clock> g_clock GUARDED_BY(g_clockMu);
std::atomic<bool> g_overridden{false};

const SystemClock& systemClock() {
    static const SystemClock c;
    return c;
}

}  // namespace

const Clock& GetClock() {
    // The swap is test-only; readers hold the shared pointer for the call.
    if (!g_overridden.load(std::memory_order_acquire)) return systemClock();
    // The thread_local copy keeps the installed clock alive after the lock is dropped, until this
    // thread's next call, so the returned reference survives a concurrent SetClock swap.
    thread_local std::shared_ptr<Clock> held;
    {
        MutexLock lock(g_clockMu);
        held = g_clock;
    }
    if (held) return *held;
    return systemClock();
}

void SetClock(std::shared_ptr<Clock> clock) {
    MutexLock lock(g_clockMu);
    g_overridden.store(clock != nullptr, std::memory_order_release);
    g_clock = std::move(clock);
}

// The guard installs its clock on construction and restores the system clock on destruction, so
// guards should not overlap.
ScopedManualClock::ScopedManualClock() : clock_(std::make_shared<ManualClock>()) { SetClock(clock_); }

ScopedManualClock::~ScopedManualClock() { SetClock(nullptr); }

}  // namespace velquon::util
