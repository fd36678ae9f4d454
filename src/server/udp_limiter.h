#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "util/thread_annotations.h"

namespace velquon::server {

// How many datagrams a UDP service takes in, from one source address and in all: a token bucket
// for each, so that a burst passes and a flood is cut down to the rate. Its senders can be forged,
// so every answer is a datagram sent to someone who may never have asked: the bound keeps the
// service from reflecting a flood at them, and keeps its log small. Thread-safe.
class DatagramLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Options {
        // Datagrams a second, and how many may come at once.
        double perSourceRate = 2;
        double perSourceBurst = 8;
        double totalRate = 50;
        double totalBurst = 100;
        // Sources remembered at most; a source whose bucket has filled again is forgotten first.
        std::size_t sources = 4096;
        // How often at most the refused datagrams are reported.
        std::chrono::milliseconds reportInterval{10000};
    };

    enum class Verdict {
        Take,
        Refuse,
        // The first refused since the refused were last taken: the caller reports them later.
        RefuseFirst,
    };

    explicit DatagramLimiter(Options options) : options_(options) {}

    Verdict Admit(uint32_t source, TimePoint now);
    // The datagrams refused since the last call.
    std::size_t TakeRefused();
    const Options& options() const { return options_; }
    std::size_t Sources() const;

private:
    struct Bucket {
        double tokens = 0;
        TimePoint at{};
    };

    // Refills the bucket to now; answers whether a token was there to take.
    static bool take(Bucket& b, double rate, double burst, TimePoint now);
    void forgetFull(TimePoint now) REQUIRES(mu_);

    const Options options_;
    mutable util::Mutex mu_;
    Bucket total_ GUARDED_BY(mu_){options_.totalBurst, {}};
    bool totalStarted_ GUARDED_BY(mu_) = false;
    std::unordered_map<uint32_t, Bucket> sources_ GUARDED_BY(mu_);
    std::size_t refused_ GUARDED_BY(mu_) = 0;
};

}  // namespace velquon::server
