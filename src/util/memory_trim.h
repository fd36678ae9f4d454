#pragma once

namespace velquon::util {

// Gives the heap's free pages back to the system, on a thread of its own: the walk over a large
// heap takes a while, and the caller (often a network thread) does not wait for it. A call while
// one is pending joins that one.
void TrimFreedMemorySoon();

// Has the heap give large freed blocks back by itself: blocks of a MiB or more get mappings of
// their own, and a heap whose free top passes a MiB shrinks. By default both bounds rise with the
// largest block freed so far, so that a thread's heap kept what one large message had taken for
// as long as the process ran, beyond the reach of a trim. For the whole process; once is enough.
void GiveLargeFreedBlocksBack();

}  // namespace velquon::util
