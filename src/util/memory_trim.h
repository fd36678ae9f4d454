#pragma once

namespace velquon::util {

// Gives the heap's free pages back to the system, on a thread of its own: the walk over a large
// heap takes a while, and the caller (often a network thread) does not wait for it. A call while
// one is pending joins that one.
void TrimFreedMemorySoon();

}  // namespace velquon::util
