/*
 * Builds a cancellation tree where each context keeps callbacks and weak links to its children.
 * Cancel fires the callbacks, then cascades to each child still alive. Registration checks the
 * flag under the same mutex Cancel flips it under, so a callback or child is either stored in time
 * or handled at once.
 */
#include "util/context.h"

namespace velquon::util {

std::shared_ptr<CancelContext> CancelContext::Root() {
    return std::shared_ptr<CancelContext>(new CancelContext());
}

std::shared_ptr<CancelContext> CancelContext::Child() {
    std::shared_ptr<CancelContext> child(new CancelContext());
    {
        MutexLock lock(mu_);
        if (!Cancelled()) {
            // Forget children that are gone so long-lived parents do not grow.
            std::erase_if(children_, [](const auto& w) { return w.expired(); });
            children_.push_back(child);
            return child;
        }
    }
    child->Cancel();
    return child;
}

void CancelContext::Cancel() {
    std::map<uint64_t, std::function<void()>> callbacks;
    std::vector<std::weak_ptr<CancelContext>> children;
    {
        MutexLock lock(mu_);
        // exchange makes a repeated Cancel return at once, so callbacks run once; the lists are
        // swapped out and run outside the lock so a callback may call back into this context.
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        callbacks.swap(callbacks_);
        children.swap(children_);
    }
    for (auto& [id, fn] : callbacks) {
        try {
            fn();
        } catch (...) {
        }
    }
    for (auto& w : children) {
        if (auto c = w.lock()) c->Cancel();
    }
}

uint64_t CancelContext::OnCancel(std::function<void()> fn) {
    {
        MutexLock lock(mu_);
        if (!Cancelled()) {
            uint64_t id = nextId_++;
            callbacks_.emplace(id, std::move(fn));
            return id;
        }
    }
    try {
        fn();
    } catch (...) {
    }
    // Ids start at 1, so 0 names no stored callback and removing it erases nothing.
    return 0;
}

void CancelContext::RemoveOnCancel(uint64_t id) {
    MutexLock lock(mu_);
    callbacks_.erase(id);
}

}  // namespace velquon::util
