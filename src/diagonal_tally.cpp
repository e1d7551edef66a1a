#include "diagonal_tally.hpp"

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

}  // namespace diag
