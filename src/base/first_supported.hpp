// Picks, once per list, the kernel a program uses: the first of a list of
// kernels (each with supported(), the most preferred first) that this CPU
// runs.  Every list ends with a portable kernel, which always runs.
#pragma once

#include <cstddef>

namespace diag {

#if defined(__x86_64__)
// What this CPU runs, for the kernels' supported() checks: each feature
// asked for in one place.
inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
inline bool cpu_has_bmi2() { return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"); }
#endif

template <class Kernel, std::size_t N>
const Kernel& first_supported(const Kernel (&list)[N]) {
  for (const Kernel& k : list)
    if (k.supported()) return k;
  return list[N - 1];
}

}  // namespace diag
