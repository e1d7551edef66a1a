// The library's one-case calls on a large case with its kinds in slices
// (count/sliced_case.hpp), and each calling thread's slices, kept from call
// to call as its tally is; and on a large case of scattered keys, each
// thread logging its share (count/logged_case.hpp).  In a unit of their
// own: instantiated beside the tally's own adds (library_tally.cpp), the
// slices' code left g++ too small an inlining budget there, and a case
// counted on one thread took 1.07 times as long (doc/design.md).
#include "count/logged_case.hpp"
#include "library/library_tally.hpp"

namespace diag::library {

KindSlices<std::uint64_t>& this_threads_slices() {
  thread_local KindSlices<std::uint64_t> slices;
  return slices;
}

u128 count_in_slices_of(DiagonalTally<std::uint64_t>& tally, KindSlices<std::uint64_t>& slices,
                        const PointColumns& points, unsigned k) {
  return count_in_slices(tally, slices, points, k);
}

std::optional<u128> count_logged_of(const std::int64_t* x, const std::int64_t* y, std::size_t n, unsigned threads,
                                    unsigned cpus) {
  const unsigned workers = logged_workers(n, threads, cpus);
  if (workers < 2 || !scattered_case(x, y, n)) return std::nullopt;
  return LoggedCase<std::uint64_t>::count(x, y, n, workers, random_seed());
}

}  // namespace diag::library
