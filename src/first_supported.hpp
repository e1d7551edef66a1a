// Picks, once per list, the kernel a program uses: the first of a list of
// kernels (each with supported(), the most preferred first) that this CPU
// runs.  Every list ends with a portable kernel, which always runs.
#pragma once

#include <cstddef>

namespace diag {

template <class Kernel, std::size_t N>
const Kernel& first_supported(const Kernel (&list)[N]) {
  for (const Kernel& k : list)
    if (k.supported()) return k;
  return list[N - 1];
}

}  // namespace diag
