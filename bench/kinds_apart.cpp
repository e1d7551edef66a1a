// Where a case's two kinds pay for a thread started for them: one case of
// N points counted through count_case with both kinds on this thread, then
// with the differences on a thread of its own, in turn, each in a tally
// kept from call to call (as libdiag's one-case calls keep theirs), for N
// on both sides of kinds_apart_from.  Prints each N's medians and the
// median and range of the ratio, apart / together.
//
// Usage: bench_kinds_apart [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "count/case_count.hpp"

namespace {

double seconds(diag::DiagonalTally<std::uint64_t>& tally, const std::vector<std::int64_t>& x,
               const std::vector<std::int64_t>& y, std::uint64_t apart_from, volatile std::uint64_t& sink) {
  const auto start = std::chrono::steady_clock::now();
  const diag::u128 total = diag::count_case(tally, diag::PointColumns{x.data(), y.data(), x.size()}, 2, apart_from);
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
  volatile std::uint64_t sink = 0;
  std::printf("| points | shape | together | apart | apart / together |\n|---|---|---|---|---|\n");
  for (const char* shape : {"random ±10^6", "19-digit"}) {
    const bool wide = shape[0] == '1';
    for (unsigned log2 = 14; log2 <= 22; ++log2) {
      const std::size_t n = std::size_t{1} << log2;
      std::mt19937_64 rng(log2);
      std::vector<std::int64_t> x(n), y(n);
      for (std::size_t i = 0; i < n; ++i) {
        x[i] = wide ? static_cast<std::int64_t>(rng() >> 2) : static_cast<std::int64_t>(rng() % 2000001) - 1000000;
        y[i] = wide ? static_cast<std::int64_t>(rng() >> 2) : static_cast<std::int64_t>(rng() % 2000001) - 1000000;
      }
      diag::DiagonalTally<std::uint64_t> together, apart;
      // Warmed: each tally's kept memory taken once.
      seconds(together, x, y, UINT64_MAX, sink);
      seconds(apart, x, y, 0, sink);
      std::vector<double> t, a, ratio;
      for (int r = 0; r < rounds; ++r) {
        const double tt = seconds(together, x, y, UINT64_MAX, sink);
        const double ta = seconds(apart, x, y, 0, sink);
        t.push_back(tt);
        a.push_back(ta);
        ratio.push_back(ta / tt);
      }
      std::printf("| 2^%u | %s | %.3f ms | %.3f ms | %.3f (%.3f–%.3f) |\n", log2, shape, 1e3 * median(t),
                  1e3 * median(a), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                  *std::max_element(ratio.begin(), ratio.end()));
    }
  }
  return sink == 42 ? 1 : 0;
}
