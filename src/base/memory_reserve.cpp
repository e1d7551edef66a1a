// The reserve (memory_reserve.hpp): operator new's failure handler frees it
// once, so that the failed allocation is tried again with it back, and
// removes itself, so that the next failure throws std::bad_alloc as usual.
#include "base/memory_reserve.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace diag {

namespace {

// Enough for an exception and the diagnostics' few small allocations; under
// malloc's threshold for a mapping of its own, so that once freed it stays
// in the heap for them.
constexpr std::size_t reserve_bytes = 64 << 10;
std::atomic<void*> reserve{nullptr};

void give_back() {
  std::set_new_handler(nullptr);
  std::free(reserve.exchange(nullptr));
}

}  // namespace

bool hold_memory_reserve() {
  void* taken = std::malloc(reserve_bytes);
  if (!taken) return false;
  reserve.store(taken);
  std::set_new_handler(give_back);
  return true;
}

}  // namespace diag
