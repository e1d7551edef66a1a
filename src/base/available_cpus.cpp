/*
 * Counts the calling thread's allowed CPUs, falling back to 1 if the query fails.
 */
#include "base/available_cpus.hpp"

#include <sched.h>

namespace diag {

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace diag
