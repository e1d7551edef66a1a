#include "base/zeroed_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define DIAG_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DIAG_THREAD_SANITIZER 1
#endif
#endif
#ifndef DIAG_THREAD_SANITIZER
#define DIAG_THREAD_SANITIZER 0
#endif

namespace diag {

namespace {

// Keys land all over a large table, so every page of it gets touched soon;
// faulting the pages in with one call, up front, costs much less than one
// page fault at a time.  Only a hint: where the kernel can't, the pages
// fault in as they are touched.  No huge pages are asked for (the system's
// own setting still holds): on the virtual machines measured, a fresh huge
// page costs more than it saves in a program run by hand (doc/design.md).
void populate(void* memory, std::size_t bytes) {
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
void* allocate_zeroed(std::size_t bytes, bool mapped, bool populated) {
  if (!mapped) {
    void* memory = std::calloc(bytes, 1);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  // Fresh anonymous pages are zero; populate() brings them in (see above).
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  if (populated) populate(memory, bytes);
  return memory;
}

void* extend_zeroed(void* memory, std::size_t old_bytes, std::size_t new_bytes, bool populated) {
#if DIAG_THREAD_SANITIZER
  // ThreadSanitizer does not see mremap: the accesses it kept for the pages
  // a block moved away from stay, and it took another thread's block moved
  // there later for a race with them.  A fresh block and a copy, which it
  // sees, in the builds it checks.
  void* grown = allocate_zeroed(new_bytes, true, populated);
  std::memcpy(grown, memory, old_bytes);
  munmap(memory, old_bytes);
#else
  // The kernel moves page mappings, not bytes, when it has to move the block.
  void* grown = mremap(memory, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (populated) populate(static_cast<char*>(grown) + old_bytes, new_bytes - old_bytes);
#endif
  return grown;
}

void populate_zeroed(void* memory, std::size_t bytes) {
  constexpr std::uintptr_t page = 4096;
  const auto first = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t start = first & ~(page - 1);
  populate(reinterpret_cast<void*>(start), bytes + (first - start));
}

void release(void* memory, std::size_t bytes, bool mapped) {
  if (!memory) return;
  if (mapped)
    munmap(memory, bytes);
  else
    std::free(memory);
}

}  // namespace diag
