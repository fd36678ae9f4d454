#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pinger.h"

namespace velquon::support {

// A pinger for tests: the addresses in the answering set answer, all others do not. Answers come
// from the fake's own thread after the delay (real steady time, not the clock seam), so pings
// overlap as they would on the network. Destroying it answers what is still pending at once.
class FakePinger final : public platform::Pinger {
public:
    explicit FakePinger(std::set<std::string> answering = {});
    ~FakePinger() override;
    FakePinger(const FakePinger&) = delete;
    FakePinger& operator=(const FakePinger&) = delete;

    void Ping(const std::string& ip, std::function<void(bool answered)> done) override;
    // The delay: every ping takes that long.
    std::chrono::milliseconds Timeout() const override;

    void SetAnswering(std::set<std::string> answering);
    void SetAnswers(const std::string& ip, bool answers);
    void SetDelay(std::chrono::milliseconds delay);

    std::size_t PingCount() const;
    std::size_t PingCount(const std::string& ip) const;
    // Addresses in the order they were pinged.
    std::vector<std::string> Pinged() const;
    std::size_t InFlight() const;
    // The most pings pending at one time (a ping stops counting just before its done is called).
    std::size_t MaxInFlight() const;
    void ResetCounts();
    // True when, within the timeout, nothing is pending and no done is running.
    bool WaitIdle(std::chrono::milliseconds timeout) const;

private:
    struct Due {
        bool answered;
        std::function<void(bool)> done;
    };

    void run();

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::set<std::string> answering_;
    std::chrono::milliseconds delay_{0};
    std::vector<std::string> pinged_;
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, Due> due_;
    std::uint64_t order_ = 0;
    std::size_t inFlight_ = 0;
    std::size_t maxInFlight_ = 0;
    std::size_t delivering_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velquon::support
