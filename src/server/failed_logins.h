#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace velquon::server {

// Recent failed logins by key (an address, an account), with the lock-out they lead to. The table
// holds at most `capacity` keys: past it, keys with nothing current go first, then those whose
// last failure is oldest, locked-out ones last, so a crowd of keys cannot grow it without bound.
// Not thread-safe: the owner serializes calls.
class FailedLogins {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Options {
        int limit = 5;
        std::chrono::milliseconds window{60000};
        std::chrono::milliseconds lockout{300000};
        std::size_t capacity = 4096;
        // When above the lock-out: each lock that follows the last one within this time lasts
        // twice as long as that one, up to this.
        std::chrono::milliseconds maxLockout{0};
    };

    explicit FailedLogins(Options options) : options_(options) {}

    bool LockedOut(const std::string& key, TimePoint now) const;
    // Answers whether this failure locked the key out.
    bool Record(const std::string& key, TimePoint now);
    // How long the key's current lock-out lasts in all; zero when it is not locked out.
    std::chrono::milliseconds LockoutOf(const std::string& key, TimePoint now) const;
    std::size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        std::deque<TimePoint> times;
        TimePoint lockedUntil{};
        std::chrono::milliseconds lockedFor{0};
    };

    bool current(const Entry& e, TimePoint now) const;
    void trim(TimePoint now);

    Options options_;
    std::map<std::string, Entry> entries_;
};

}  // namespace velquon::server
