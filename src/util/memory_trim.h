#pragma once

namespace velquon::util {

// Gives the heap's free pages back to the system a moment from now, on a thread of its own: the
// walk over a large heap takes a while, the caller (often a network thread) does not wait for it,
// and what is let go of just after the call (the rest of a closed connection) is freed by then.
// A call while one is pending joins that one.
void TrimFreedMemorySoon();

}  // namespace velquon::util
