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
constexpr std::size_t huge_page = std::size_t{2} << 20;
// Below this a table comes from malloc: small tables are the common case and
// must stay cheap to make and to drop.
constexpr std::size_t mapped_from = 4 * huge_page;

std::size_t mapped_size(std::size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }
}  // namespace

void* allocate_zeroed(std::size_t bytes) {
  if (bytes < mapped_from) {
    void* memory = std::calloc(bytes, 1);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  // Map one huge page more than needed and trim, so the table starts on a
  // huge-page boundary; fresh anonymous pages are zero.
  std::size_t size = mapped_size(bytes);
  void* raw = mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
  if (aligned > start) munmap(raw, aligned - start);
  std::uintptr_t end = start + size + huge_page;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* memory = reinterpret_cast<void*>(aligned);
  madvise(memory, size, MADV_HUGEPAGE);  // a hint: without huge pages it still works
  return memory;
}

void release(void* memory, std::size_t bytes) {
  if (!memory) return;
  if (bytes < mapped_from)
    std::free(memory);
  else
    munmap(memory, mapped_size(bytes));
}

}  // namespace diag
