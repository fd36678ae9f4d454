#include "server/udp_limiter.h"

#include <algorithm>
#include <utility>

namespace velquon::server {

bool DatagramLimiter::take(Bucket& b, double rate, double burst, TimePoint now) {
    if (now > b.at) {
        const double elapsed = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min(burst, b.tokens + elapsed * rate);
        b.at = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

DatagramLimiter::Verdict DatagramLimiter::Admit(uint32_t source, TimePoint now) {
    util::MutexLock lock(mu_);
    if (!totalStarted_) {
        total_ = {options_.totalBurst, now};
        totalStarted_ = true;
    }
    auto [it, added] = sources_.try_emplace(source, Bucket{options_.perSourceBurst, now});
    bool taken = take(it->second, options_.perSourceRate, options_.perSourceBurst, now);
    // A source past its own bound takes nothing from the others' share.
    if (taken) taken = take(total_, options_.totalRate, options_.totalBurst, now);
    if (added && sources_.size() > options_.sources) forgetFull(now);
    if (taken) return Verdict::Take;
    return refused_++ == 0 ? Verdict::RefuseFirst : Verdict::Refuse;
}

// A bucket that has filled again is the same as none. When forged sources are so many that every
// bucket is still drawn down, all are forgotten: the total bound holds regardless.
void DatagramLimiter::forgetFull(TimePoint now) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        const Bucket& b = it->second;
        const bool full =
            b.tokens + std::chrono::duration<double>(now - b.at).count() * options_.perSourceRate >=
            options_.perSourceBurst;
        it = full ? sources_.erase(it) : std::next(it);
    }
    if (sources_.size() > options_.sources - options_.sources / 4) sources_.clear();
}

std::size_t DatagramLimiter::TakeRefused() {
    util::MutexLock lock(mu_);
    return std::exchange(refused_, 0);
}

std::size_t DatagramLimiter::Sources() const {
    util::MutexLock lock(mu_);
    return sources_.size();
}

}  // namespace velquon::server
