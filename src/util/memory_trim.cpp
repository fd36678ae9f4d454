#include "util/memory_trim.h"

#include <malloc.h>

#include <atomic>

#include "util/executor.h"

namespace velquon::util {

void TrimFreedMemorySoon() {
    static std::atomic<bool> pending{false};
    // Never destroyed: a connection closed while the process exits may still ask.
    static ThreadPool* const trimmer = new ThreadPool(1, "memory-trim");
    if (pending.exchange(true)) return;
    if (!trimmer->Post([] {
            // Cleared before the walk, so memory freed during it is asked for again.
            pending = false;
            ::malloc_trim(0);
        }))
        pending = false;
}

}  // namespace velquon::util
