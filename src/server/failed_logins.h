#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace velquon::server {

// Recent failed logins by address, with the lock-out they lead to. The table holds at most
// `capacity` addresses: past it, addresses with nothing current go first, then those whose last
// failure is oldest, locked-out ones last, so a crowd of addresses cannot grow it without bound.
// Not thread-safe: the owner serializes calls.
class FailedLogins {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Options {
        int limit = 5;
        std::chrono::milliseconds window{60000};
        std::chrono::milliseconds lockout{300000};
        std::size_t capacity = 4096;
    };

    explicit FailedLogins(Options options) : options_(options) {}

    bool LockedOut(const std::string& ip, TimePoint now) const;
    // Answers whether this failure locked the address out.
    bool Record(const std::string& ip, TimePoint now);
    std::size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        std::deque<TimePoint> times;
        TimePoint lockedUntil{};
    };

    bool current(const Entry& e, TimePoint now) const;
    void trim(TimePoint now);

    Options options_;
    std::map<std::string, Entry> entries_;
};

}  // namespace velquon::server
