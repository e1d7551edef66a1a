// Zeroed memory for count tables and direct counts, and its release.
//
// Small blocks come from malloc: they are the common case and must stay cheap
// to make and to drop.  Large blocks are mapped straight from the kernel, so
// that they can grow in place: a page is costly the first time it is
// touched, and a table that grows by moving to fresh memory each time
// touches twice as many pages as one that keeps its own.  Their pages are
// faulted in all at once when they are mapped or grown.  `mapped` says which
// kind of memory a block is, for all three calls alike.  They throw
// std::bad_alloc when there is no memory.
#pragma once

#include <cstddef>

namespace diag {

void* allocate_zeroed(std::size_t bytes, bool mapped);
// Grows a mapped block; the old bytes stay, the new ones are zero.
void* extend_zeroed(void* memory, std::size_t old_bytes, std::size_t new_bytes);
void release(void* memory, std::size_t bytes, bool mapped);

}  // namespace diag
