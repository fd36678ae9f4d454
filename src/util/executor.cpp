/*
 * Runs posted tasks on a fixed set of threads fed by one mutex-guarded queue, and counts
 * outstanding work with a WaitGroup. Post appends a task and wakes one worker. Each worker keeps
 * taking tasks until stopping is set and the queue is empty, so Shutdown still runs the backlog
 * before the threads exit. WaitGroup signals its waiters when Done brings the count to zero.
 */
#include "util/executor.h"

#include <exception>

#include "logger/logger.h"

namespace velquon::util {

ThreadPool::ThreadPool(std::size_t threads, std::string name) : name_(std::move(name)) {
    // A request for zero threads still gets one, so posted tasks are not left without a runner.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { Shutdown(); }

bool ThreadPool::Post(std::function<void()> task) {
    {
        MutexLock lock(mu_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

void ThreadPool::Shutdown() {
    {
        MutexLock lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    auto self = std::this_thread::get_id();
    for (auto& t : threads_) {
        // Skipping the calling thread avoids joining itself, which throws, when Shutdown runs from
        // a pool task.
        if (t.joinable() && t.get_id() != self) t.join();
    }
}

bool ThreadPool::RunsInThisThread() const {
    auto self = std::this_thread::get_id();
    for (const auto& t : threads_) {
        if (t.get_id() == self) return true;
    }
    return false;
}

std::size_t ThreadPool::Pending() const {
    MutexLock lock(mu_);
    return queue_.size();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            MutexLock lock(mu_);
            lock.Wait(cv_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
            // Reached only once stopping is set and the backlog is drained, so the worker ends.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            logger::Error("后台任务异常", Json{{"executor", name_}, {"error", e.what()}});
        } catch (...) {
            logger::Error("后台任务异常", Json{{"executor", name_}});
        }
    }
}

void WaitGroup::Add(int n) {
    MutexLock lock(mu_);
    count_ += n;
}

void WaitGroup::Done() {
    MutexLock lock(mu_);
    // Clamping keeps an extra Done from leaving the count negative, where WaitFor's zero test
    // would never pass.
    if (--count_ <= 0) {
        count_ = 0;
        cv_.notify_all();
    }
}

bool WaitGroup::WaitFor(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return lock.WaitFor(cv_, timeout, [this]() REQUIRES(mu_) { return count_ == 0; });
}

int WaitGroup::Count() const {
    MutexLock lock(mu_);
    return count_;
}

}  // namespace velquon::util
