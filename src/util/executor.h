#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace velquon::util {

// A fixed set of threads running posted tasks. A task's exception is logged, never propagated.
// With one thread it is a serial executor: tasks run one at a time in posting order.
class ThreadPool {
public:
    ThreadPool(std::size_t threads, std::string name);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False once Shutdown has begun; the task is then dropped.
    bool Post(std::function<void()> task) EXCLUDES(mu_);
    // Stops taking tasks, runs what is queued, joins the threads. Safe to call twice; a call from
    // one of the pool's own threads does not join (the destructor of the owner does).
    void Shutdown();
    bool RunsInThisThread() const;
    std::size_t Pending() const;

private:
    void run();

    std::string name_;
    mutable Mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;
    std::vector<std::thread> threads_;
};

// Counts running tasks so a shutdown can wait for them with a bound.
class WaitGroup {
public:
    void Add(int n = 1);
    void Done();
    // True when the count reached zero within the timeout.
    bool WaitFor(std::chrono::milliseconds timeout);
    int Count() const;

private:
    mutable Mutex mu_;
    std::condition_variable cv_;
    int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace velquon::util
