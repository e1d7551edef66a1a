// The CPUs this process may run on, for the thread counts of the programs
// and of the library.
#pragma once

namespace diag {

// The CPUs of the process's affinity mask (sched_getaffinity), at least 1.
unsigned available_cpus();

}  // namespace diag
