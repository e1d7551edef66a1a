// Where a case's kinds pay for threads started for them: one case of N
// points counted through count_case with both kinds on this thread, with
// the differences on a thread of their own, and in K slices a kind on 2 K
// threads (count_in_slices), in turn, each in a tally kept from call to
// call (as libdiag's one-case calls keep theirs), for N on both sides of
// kinds_apart_from and slices_from.  Prints each N's medians and the median
// and range of the ratios: apart / together, and sliced / apart.
//
// Usage: bench_kinds_apart [ROUNDS [K]]   (K: 0 leaves the slices out; 4 unless said)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "count/case_count.hpp"
#include "count/sliced_case.hpp"

namespace {

double seconds(diag::DiagonalTally<std::uint64_t>& tally, const std::vector<std::int64_t>& x,
               const std::vector<std::int64_t>& y, std::uint64_t apart_from, volatile std::uint64_t& sink) {
  const auto start = std::chrono::steady_clock::now();
  const diag::u128 total = diag::count_case(tally, diag::PointColumns{x.data(), y.data(), x.size()}, 2, apart_from);
  const auto end = std::chrono::steady_clock::now();
  sink = sink + static_cast<std::uint64_t>(total);
  return std::chrono::duration<double>(end - start).count();
}

double sliced_seconds(diag::DiagonalTally<std::uint64_t>& tally, diag::KindSlices<std::uint64_t>& slices,
                      const std::vector<std::int64_t>& x, const std::vector<std::int64_t>& y, unsigned k,
                      volatile std::uint64_t& sink) {
  const auto start = std::chrono::steady_clock::now();
  const diag::u128 total = diag::count_in_slices(tally, slices, diag::PointColumns{x.data(), y.data(), x.size()}, k);
  const auto end = std::chrono::steady_clock::now();
  sink = sink + static_cast<std::uint64_t>(total);
  return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const unsigned k = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  volatile std::uint64_t sink = 0;
  std::printf("| points | shape | together | apart | apart / together | %u slices | sliced / apart |\n"
              "|---|---|---|---|---|---|---|\n",
              k);
  for (const char* shape : {"random ±10^6", "19-digit"}) {
    const bool wide = shape[0] == '1';
    for (unsigned log2 = 14; log2 <= 24; ++log2) {
      const std::size_t n = std::size_t{1} << log2;
      std::mt19937_64 rng(log2);
      std::vector<std::int64_t> x(n), y(n);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = wide ? static_cast<std::int64_t>(rng() >> 2) : static_cast<std::int64_t>(rng() % 2000001) - 1000000;
        y[i] = wide ? static_cast<std::int64_t>(rng() >> 2) : static_cast<std::int64_t>(rng() % 2000001) - 1000000;
      }
      diag::DiagonalTally<std::uint64_t> together, apart, sliced;
      diag::KindSlices<std::uint64_t> slices;
      // Warmed: each tally's kept memory taken once.
      seconds(together, x, y, UINT64_MAX, sink);
      seconds(apart, x, y, 0, sink);
      if (k > 1) sliced_seconds(sliced, slices, x, y, k, sink);
      std::vector<double> t, a, s, ratio, sliced_ratio;
      for (int r = 0; r < rounds; ++r) {
        const double tt = seconds(together, x, y, UINT64_MAX, sink);
        const double ta = seconds(apart, x, y, 0, sink);
        t.push_back(tt);
        a.push_back(ta);
        ratio.push_back(ta / tt);
        if (k > 1) {
          const double ts = sliced_seconds(sliced, slices, x, y, k, sink);
          s.push_back(ts);
          sliced_ratio.push_back(ts / ta);
        }
      }
      std::printf("| 2^%u | %s | %.3f ms | %.3f ms | %.3f (%.3f–%.3f) |", log2, shape, 1e3 * median(t),
                  1e3 * median(a), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                  *std::max_element(ratio.begin(), ratio.end()));
      if (k > 1)
        std::printf(" %.3f ms | %.3f (%.3f–%.3f) |\n", 1e3 * median(s), median(sliced_ratio),
                    *std::min_element(sliced_ratio.begin(), sliced_ratio.end()),
                    *std::max_element(sliced_ratio.begin(), sliced_ratio.end()));
      else
        std::printf(" | |\n");
    }
  }
  return sink == 42 ? 1 : 0;
}
