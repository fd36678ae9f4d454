#include "util/memory_trim.h"

#include <malloc.h>

#include <atomic>

#include "util/executor.h"

namespace velquon::util {

namespace {

constexpr int kOwnMappingFrom = 1 << 20;
constexpr int kShrinkTopFrom = 1 << 20;

}  // namespace

void GiveLargeFreedBlocksBack() {
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
    ::mallopt(M_TRIM_THRESHOLD, kShrinkTopFrom);
}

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
