#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "util/thread_annotations.h"

namespace velquon::util {

// A cancellation scope. Cancelling one cancels every child made from it; a child made from a
// cancelled context is born cancelled. Cancel callbacks run once, on the cancelling thread, never
// under the context's lock.
class CancelContext : public std::enable_shared_from_this<CancelContext> {
public:
    static std::shared_ptr<CancelContext> Root();
    std::shared_ptr<CancelContext> Child();

    void Cancel();
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs fn when the context is cancelled (at once when it already is). Answers an id for removal.
    uint64_t OnCancel(std::function<void()> fn);
    void RemoveOnCancel(uint64_t id);

private:
    CancelContext() = default;

    std::atomic<bool> cancelled_{false};
    Mutex mu_;
    uint64_t nextId_ GUARDED_BY(mu_) = 1;
    std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
    std::vector<std::weak_ptr<CancelContext>> children_ GUARDED_BY(mu_);
};

using ContextPtr = std::shared_ptr<CancelContext>;

}  // namespace velquon::util
