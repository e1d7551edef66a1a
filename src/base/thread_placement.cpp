#include "base/thread_placement.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace diag {

int current_cpu() { return sched_getcpu(); }

void move_off_cpu(int cpu) {
  cpu_set_t allowed;
  if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (CPU_COUNT(&allowed) < 2 || !CPU_ISSET(cpu, &allowed)) return;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  // The kernel moves a thread off a CPU its new mask leaves out before the
  // call returns; the old mask back, it stays where it was put.
  if (sched_setaffinity(0, sizeof others, &others) == 0) sched_setaffinity(0, sizeof allowed, &allowed);
}

CpuSpread::CpuSpread(unsigned threads)
    : threads_(std::min(threads, looked)),
      cpus_(new std::atomic<int>[std::max(threads_, 1u)]),
      moved_(new std::atomic<std::int64_t>[std::max(threads_, 1u)]) {
  for (unsigned i = 0; i < threads_; ++i) {
    cpus_[i].store(-1, std::memory_order_relaxed);
    moved_[i].store(INT64_MIN / 2, std::memory_order_relaxed);
  }
}

void CpuSpread::here(unsigned me) {
  if (me >= threads_) return;
  int cpu = current_cpu();
  if (cpu < 0) return;
  for (unsigned other = 0; other < threads_; ++other) {
    if (other != me && cpus_[other].load(std::memory_order_relaxed) == cpu) {
      // At most a move a millisecond: where there are more threads than
      // CPUs, some must share, and moving them all the time would be all
      // they did.
      const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
      if (now - moved_[me].load(std::memory_order_relaxed) < 1000) break;
      moved_[me].store(now, std::memory_order_relaxed);
      move_off_cpu(cpu);
      cpu = current_cpu();
      break;
    }
  }
  cpus_[me].store(cpu, std::memory_order_relaxed);
}

}  // namespace diag
