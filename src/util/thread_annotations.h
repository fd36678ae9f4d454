#pragma once

// Every member a mutex guards says so (GUARDED_BY), every helper that expects the lock held says so
// (REQUIRES), and a public operation that takes its component's lock says EXCLUDES where a caller
// holding another lock would break the rule: never hold a component's lock while calling another
// component, a callback, the database or the logger. Clang checks it (-Wthread-safety, see
// scripts/thread-safety); under other compilers the macros are empty. libstdc++'s mutexes carry no
// capability, so guarded state sits behind the thin wrappers below, which cost nothing over them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELQUON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELQUON_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELQUON_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELQUON_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELQUON_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELQUON_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELQUON_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELQUON_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELQUON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELQUON_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELQUON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELQUON_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELQUON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELQUON_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELQUON_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELQUON_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VELQUON_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VELQUON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELQUON_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VELQUON_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) VELQUON_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELQUON_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velquon::util {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Tells the analysis what the code knows: the caller holds the lock (a callback run under it).
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLock;
    std::mutex mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock let a scope step out of the lock and back, and Wait
// waits on a std::condition_variable with the lock held around the predicate, as
// std::unique_lock does.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // The predicate runs with the lock held: a lambda that reads guarded members says so with
    // REQUIRES(mutex), or reads them through a helper that does.
    void Wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Predicate>
    void Wait(std::condition_variable& cv, Predicate pred) {
        cv.wait(lock_, std::move(pred));
    }
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                 Predicate pred) {
        return cv.wait_for(lock_, timeout, std::move(pred));
    }
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable& cv,
                             const std::chrono::time_point<Clock, Duration>& until) {
        return cv.wait_until(lock_, until);
    }
    template <class Clock, class Duration, class Predicate>
    bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until,
                   Predicate pred) {
        return cv.wait_until(lock_, until, std::move(pred));
    }

private:
    std::unique_lock<std::mutex> lock_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~ReaderLock() RELEASE() {
        if (held_) mu_.unlock_shared();
    }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

    void Unlock() RELEASE() {
        mu_.unlock_shared();
        held_ = false;
    }

private:
    SharedMutex& mu_;
    bool held_ = true;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~WriterLock() RELEASE() {
        if (held_) mu_.unlock();
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    void Unlock() RELEASE() {
        mu_.unlock();
        held_ = false;
    }

private:
    SharedMutex& mu_;
    bool held_ = true;
};

}  // namespace velquon::util
