// One way to count a whole case, whatever holds its points: the programs'
// own step (a batch's whole cases), libdiag's one-case and many-case calls,
// and through them the Python module.
//
// Contract:
// - count_case(tally, points, threads) gives the pair total of a case of
//   its own, from an empty tally, and leaves the tally empty, whatever it
//   throws: a few points pair by pair, without the tables; more through the
//   tables, told the count first; and where kinds_apart() says so, its sums
//   and its differences at once, on this thread and one more (this one
//   alone when no thread can be started).
// - add_points(kind, points) adds every point to a kind of diagonal, or to
//   both, a run at a time: points held as x and y apart are interleaved a
//   run at a time on the stack, points held as pairs are read in place.
// - kinds_apart(n, threads) is the one place that decides when a case's
//   two kinds are counted on two threads that start for it.  (The programs'
//   case loop, whose threads are running already, counts any case that
//   crosses a batch with its kinds apart from two threads on: thread_plan.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "base/pair_total.hpp"
#include "base/point.hpp"
#include "count/diagonal_tally.hpp"

namespace diag {

// Points: from this many on, with a second thread allowed, a case counts
// its two kinds on two threads, started for it; below it the start costs
// more than it saves (doc/design.md has the figures on both sides).
inline constexpr std::uint64_t kinds_apart_from = std::uint64_t{1} << 16;
// `threads`: at most this many may count (0: no bound).
inline bool kinds_apart(std::uint64_t n, unsigned threads, std::uint64_t from = kinds_apart_from) {
  return threads != 1 && n >= from;
}

// The points a run: as many as stay in the first level of cache.
inline constexpr std::size_t case_run_points = 1024;

// Points held as pairs, read in place: one run.
struct PointPairs {
  const Point* points;
  std::size_t size;
  template <class F>
  void for_each_run(F f) const {
    f(points, size);
  }
};
// Points held as x and y apart: a run at a time interleaved on the stack.
struct PointColumns {
  const std::int64_t* x;
  const std::int64_t* y;
  std::size_t size;
  template <class F>
  void for_each_run(F f) const {
    Point run[case_run_points];
    for (std::size_t i = 0; i < size; i += case_run_points) {
      const std::size_t n = std::min(case_run_points, size - i);
      for (std::size_t j = 0; j < n; ++j) run[j] = {x[i + j], y[i + j]};
      f(static_cast<const Point*>(run), n);
    }
  }
};

template <class Kind, class Points>
void add_points(Kind& kind, const Points& points) {
  points.for_each_run([&](const Point* run, std::size_t n) { kind.add(run, n); });
}

namespace case_count_detail {

// Both kinds at once, each with its total (a log is counted there): the
// differences on a thread of their own, the sums on this one.
template <class Count, class Points>
u128 add_kinds_apart(DiagonalTally<Count>& tally, const Points& points) {
  tally.sums().expect(points.size);
  tally.differences().expect(points.size);
  std::exception_ptr failure;
  u128 differences_total = 0;
  auto count_differences = [&] {
    add_points(tally.differences(), points);
    differences_total = tally.differences().pair_total();
  };
  std::thread differences;
  try {
    differences = std::thread([&] {
      try {
        count_differences();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No second thread: this one counts both.
    count_differences();
  }
  u128 sums_total = 0;
  try {
    add_points(tally.sums(), points);
    sums_total = tally.sums().pair_total();
  } catch (...) {
    if (differences.joinable()) differences.join();
    throw;
  }
  if (differences.joinable()) differences.join();
  if (failure) std::rethrow_exception(failure);
  return sums_total + differences_total;
}

}  // namespace case_count_detail

template <class Count, class Points>
u128 count_case(DiagonalTally<Count>& tally, const Points& points, unsigned threads = 1,
                std::uint64_t apart_from = kinds_apart_from) {
  const std::size_t n = points.size;
  if (n == 0) return 0;
  if (n <= tally.few_points()) {
    // At most one run.
    u128 total = 0;
    bool counted = false;
    points.for_each_run([&](const Point* run, std::size_t m) { counted = tally.count_few(run, m, total); });
    if (counted) return total;
  }
  try {
    u128 total;
    if (kinds_apart(n, threads, apart_from)) {
      total = case_count_detail::add_kinds_apart(tally, points);
    } else {
      tally.expect(n);
      add_points(tally, points);
      total = tally.pair_total();
    }
    tally.reset();
    return total;
  } catch (...) {
    tally.reset();
    throw;
  }
}

}  // namespace diag
