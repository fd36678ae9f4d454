/*
 * Keeps a sliding window of failure times for each key and turns enough of them into a timed
 * lock-out. Record prunes, counts and may lock, then trims the table once it grows past capacity;
 * LockedOut and LockoutOf only read.
 */
#include "server/failed_logins.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace velquon::server {

bool FailedLogins::LockedOut(const std::string& key, TimePoint now) const {
    auto it = entries_.find(key);
    return it != entries_.end() && now < it->second.lockedUntil;
}

std::chrono::milliseconds FailedLogins::LockoutOf(const std::string& key, TimePoint now) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || now >= it->second.lockedUntil) return std::chrono::milliseconds(0);
    return it->second.lockedFor;
}

bool FailedLogins::Record(const std::string& key, TimePoint now) {
    Entry& e = entries_[key];
    while (!e.times.empty() && now - e.times.front() >= options_.window) e.times.pop_front();
    e.times.push_back(now);
    bool locked = false;
    if (static_cast<int>(e.times.size()) >= options_.limit) {
        // Clearing the times restarts the count after each lock.
        e.times.clear();
        // A lock grows when the previous lock ended less than maxLockout ago, or is still running.
        // Example with lockout 300 s and maxLockout 1200 s: successive locks last 300, 600, 1200
        // and 1200 s.
        const bool grows = options_.maxLockout > options_.lockout && e.lockedFor.count() > 0 &&
                           now - e.lockedUntil < options_.maxLockout;
        e.lockedFor = grows ? std::min(e.lockedFor * 2, options_.maxLockout) : options_.lockout;
        e.lockedUntil = now + e.lockedFor;
        locked = true;
    }
    if (entries_.size() > options_.capacity) trim(now);
    return locked;
}

bool FailedLogins::current(const Entry& e, TimePoint now) const {
    // An entry is current while it is locked, or while its last failure is inside the window.
    return now < e.lockedUntil || (!e.times.empty() && now - e.times.back() < options_.window);
}

// Brings the table down to three quarters of its capacity, so the walk runs once per quarter's
// worth of new addresses rather than on every failure.
void FailedLogins::trim(TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = current(it->second, now) ? std::next(it) : entries_.erase(it);
    }
    // With the default capacity of 4096 this keeps 3072.
    const std::size_t keep = options_.capacity - options_.capacity / 4;
    if (entries_.size() <= keep) return;
    using Key = std::tuple<bool, TimePoint, std::map<std::string, Entry>::iterator>;
    std::vector<Key> order;
    order.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        const bool locked = now < e.lockedUntil;
        // After the first pass every unlocked survivor has a failure time, so times.back() is
        // valid. Unlocked entries sort before locked ones, each group oldest time first.
        order.emplace_back(locked, locked ? e.lockedUntil : e.times.back(), it);
    }
    const std::size_t drop = entries_.size() - keep;
    // Only the drop smallest keys need to be found, so this avoids a full sort.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                     [](const Key& a, const Key& b) {
                         return std::tie(std::get<0>(a), std::get<1>(a)) <
                                std::tie(std::get<0>(b), std::get<1>(b));
                     });
    for (std::size_t i = 0; i < drop; i++) entries_.erase(std::get<2>(order[i]));
}

}  // namespace velquon::server
