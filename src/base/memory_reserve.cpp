// The reserve (memory_reserve.hpp): operator new's failure handler frees it
// once, so that the failed allocation is tried again with it back, and
// removes itself, so that the next failure throws std::bad_alloc as usual.
#include "base/memory_reserve.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace diag {

namespace {

// Enough for an exception and the diagnostics' few small allocations.
constexpr std::size_t reserve_bytes = 256 << 10;
std::atomic<void*> reserve{nullptr};

void give_back() {
  std::set_new_handler(nullptr);
  std::free(reserve.exchange(nullptr));
}

}  // namespace

bool hold_memory_reserve() {
  void* taken = std::malloc(reserve_bytes);
  if (!taken) return false;
  // Touched, so that the pages are there when they are needed.
  for (std::size_t i = 0; i < reserve_bytes; i += 4096) static_cast<volatile char*>(taken)[i] = 1;
  reserve.store(taken);
  std::set_new_handler(give_back);
  return true;
}

}  // namespace diag
