#include "zeroed_memory.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace diag {

namespace {

// Keys land all over a large table, so every page of it gets touched soon;
// faulting the pages in with one call, up front, costs much less than one
// page fault at a time (a fifth of the run time of a two-million-point case
// on a virtual machine).  Huge pages, where the system gives them on request
// (transparent huge pages in "madvise" mode, Debian's default), go further:
// a key's slot is a random place in tens of MiB, and with 4 KiB pages nearly
// every one is a TLB miss as well as a cache miss (scattered keys in tables
// of 24 MiB: 0.88-0.92x the time).  Both are only hints: where the kernel
// can't (or the range does not start on a page, as in the tests' tiny
// mapped tables), the pages fault in as they are touched, 4 KiB at a time.
void populate(void* memory, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  madvise(memory, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  madvise(memory, bytes, MADV_POPULATE_WRITE);
#else
  (void)memory;
  (void)bytes;
#endif
}

}  // namespace

// A smaller mapped block takes a whole page, and the kernel rounds every
// size given to it up to pages, so the bytes beyond a block's end within its
// last page are zero and stay so.
void* allocate_zeroed(std::size_t bytes, bool mapped) {
  if (!mapped) {
    void* memory = std::calloc(bytes, 1);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  // Fresh anonymous pages are zero; populate() brings them in (see above).
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  populate(memory, bytes);
  return memory;
}

void* extend_zeroed(void* memory, std::size_t old_bytes, std::size_t new_bytes) {
  // The kernel moves page mappings, not bytes, when it has to move the block.
  void* grown = mremap(memory, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  populate(static_cast<char*>(grown) + old_bytes, new_bytes - old_bytes);
  return grown;
}

void release(void* memory, std::size_t bytes, bool mapped) {
  if (!memory) return;
  if (mapped)
    munmap(memory, bytes);
  else
    std::free(memory);
}

}  // namespace diag
