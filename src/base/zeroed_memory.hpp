// Zeroed memory for count tables and direct counts, and its release.
//
// Small blocks come from malloc: they are the common case and must stay cheap
// to make and to drop.  Large blocks are mapped straight from the kernel, so
// that they can grow in place: a page is costly the first time it is
// touched, and a table that grows by moving to fresh memory each time
// touches twice as many pages as one that keeps its own.  Their pages are
// faulted in all at once when they are mapped or grown, unless the caller
// says it will fault them in itself, a part at a time as it comes to use them
// (populate_zeroed): a block that doubles is half unused just after.
// `mapped` says which kind of memory a block is, for all three calls alike.
// They throw std::bad_alloc when there is no memory.
#pragma once

#include <cstddef>

namespace diag {

void* allocate_zeroed(std::size_t bytes, bool mapped, bool populated = true);
// Grows a mapped block; the old bytes stay, the new ones are zero.
void* extend_zeroed(void* memory, std::size_t old_bytes, std::size_t new_bytes, bool populated = true);
// Faults in the pages of a part of a mapped block, from the page that holds
// its first byte; only a hint, like the faulting in above.
void populate_zeroed(void* memory, std::size_t bytes);
void release(void* memory, std::size_t bytes, bool mapped);

}  // namespace diag
