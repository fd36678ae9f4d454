/*
 * Fakes a pinger with its own delivery thread. Ping queues a callback keyed by due time and a
 * sequence number, so pings due at the same instant are answered in call order. run delivers each
 * one once its time comes, with the lock released while the callback runs. Counters of pending and
 * delivering pings let WaitIdle tell when every ping has been answered.
 */
#include "support/fake_pinger.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velquon::support {

FakePinger::FakePinger(std::set<std::string> answering) : answering_(std::move(answering)) {
    thread_ = std::thread([this] { run(); });
}

FakePinger::~FakePinger() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FakePinger::Ping(const std::string& ip, std::function<void(bool answered)> done) {
    {
        std::lock_guard lock(mu_);
        pinged_.push_back(ip);
        // order_ breaks ties between equal due times and keeps every map key unique.
        auto key = std::make_pair(std::chrono::steady_clock::now() + delay_, order_++);
        // Whether the ping answers is decided now, so a later SetAnswering leaves pings already
        // queued unchanged.
        due_.emplace(key, Due{answering_.contains(ip), std::move(done)});
        inFlight_++;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
    }
    cv_.notify_all();
}

void FakePinger::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (due_.empty()) {
            if (stopping_) return;
            cv_.wait(lock);
            continue;
        }
        auto first = due_.begin();
        auto at = first->first.first;
        // Once stopping, due times are ignored and everything pending is delivered at once.
        if (!stopping_ && std::chrono::steady_clock::now() < at) {
            cv_.wait_until(lock, at);
            continue;
        }
        Due item = std::move(first->second);
        due_.erase(first);
        inFlight_--;
        delivering_++;
        // Unlocked so a callback may call Ping or the getters without deadlock.
        lock.unlock();
        try {
            if (item.done) item.done(item.answered);
        } catch (...) {
            ADD_FAILURE() << "a ping callback threw";
        }
        lock.lock();
        delivering_--;
        // Wakes WaitIdle as well as this loop, since both wait on the same condition variable.
        cv_.notify_all();
    }
}

void FakePinger::SetAnswering(std::set<std::string> answering) {
    std::lock_guard lock(mu_);
    answering_ = std::move(answering);
}

void FakePinger::SetAnswers(const std::string& ip, bool answers) {
    std::lock_guard lock(mu_);
    if (answers) {
        answering_.insert(ip);
    } else {
        answering_.erase(ip);
    }
}

void FakePinger::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
}

std::chrono::milliseconds FakePinger::Timeout() const {
    std::lock_guard lock(mu_);
    return delay_;
}

std::size_t FakePinger::PingCount() const {
    std::lock_guard lock(mu_);
    return pinged_.size();
}

std::size_t FakePinger::PingCount(const std::string& ip) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(pinged_.begin(), pinged_.end(), ip));
}

std::vector<std::string> FakePinger::Pinged() const {
    std::lock_guard lock(mu_);
    return pinged_;
}

std::size_t FakePinger::InFlight() const {
    std::lock_guard lock(mu_);
    return inFlight_;
}

std::size_t FakePinger::MaxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
}

void FakePinger::ResetCounts() {
    std::lock_guard lock(mu_);
    pinged_.clear();
    // Pings still pending stay counted, so the maximum restarts from the current count rather than
    // from zero.
    maxInFlight_ = inFlight_;
}

bool FakePinger::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return inFlight_ == 0 && delivering_ == 0; });
}

}  // namespace velquon::support
