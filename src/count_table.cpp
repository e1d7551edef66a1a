#include "count_table.hpp"

#include <sys/mman.h>
#include <sys/random.h>

#include <random>

namespace diag {

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  // No getrandom (an old kernel, a seccomp filter): the library's device.
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

namespace {
// Below this a table comes from malloc: small tables are the common case and
// must stay cheap to make and to drop.  Tables are 12-byte slots in powers of
// two, so every mapped size is a whole number of pages.
constexpr std::size_t mapped_from = std::size_t{512} << 10;

// Keys land all over a large table, so every page of it gets touched soon;
// faulting the pages in with one call, up front, costs much less than one
// page fault at a time (a fifth of the run time of a two-million-point case
// on a virtual machine).  Only a hint: where the kernel can't, the pages
// fault in as they are touched.
void populate(void* memory, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  madvise(memory, bytes, MADV_POPULATE_WRITE);
#else
  (void)memory;
  (void)bytes;
#endif
}

}  // namespace

bool is_mapped(std::size_t bytes) { return bytes >= mapped_from; }

void* allocate_zeroed(std::size_t bytes) {
  if (!is_mapped(bytes)) {
    void* memory = std::calloc(bytes, 1);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  // Fresh anonymous pages are zero.  MAP_POPULATE: see populate() above.
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void* extend_zeroed(void* memory, std::size_t old_bytes, std::size_t new_bytes) {
  // The kernel moves page mappings, not bytes, when it has to move the block.
  void* grown = mremap(memory, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  populate(static_cast<char*>(grown) + old_bytes, new_bytes - old_bytes);
  return grown;
}

void release(void* memory, std::size_t bytes) {
  if (!memory) return;
  if (is_mapped(bytes))
    munmap(memory, bytes);
  else
    std::free(memory);
}

}  // namespace diag
