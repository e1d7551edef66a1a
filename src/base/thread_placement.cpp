#include "base/thread_placement.hpp"

#include <sched.h>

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

void CpuPair::here(unsigned side) {
  int cpu = current_cpu();
  if (cpu >= 0 && cpu == cpus_[1 - side].load(std::memory_order_relaxed)) {
    move_off_cpu(cpu);
    cpu = current_cpu();
  }
  cpus_[side].store(cpu, std::memory_order_relaxed);
}

}  // namespace diag
