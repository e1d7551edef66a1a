// Inside the library: the tally of one case that the public Tally, the
// one-case calls, the many-case calls and the C interface all count with,
// and the results of a pair total as each program gives them.
//
// Contract of CaseTally:
// - add() counts points (x and y apart, or as Points); points() counts them
//   too.  An add that throws (no memory) leaves the tally empty.
// - whole_case() gives the pair total of a case of its own, from an empty
//   tally, and leaves it empty, whatever it throws: a few points are
//   counted pair by pair, without the tables.
// - reset() empties it, keeping memory within the tables' bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "count/case_count.hpp"
#include "count/diagonal_tally.hpp"
#include "count/sliced_case.hpp"
#include "diag/diag.hpp"

namespace diag::library {

class CaseTally {
 public:
  void expect(std::uint64_t points) { tally_.expect(points); }
  void add(const std::int64_t* x, const std::int64_t* y, std::size_t n);
  void add(const Point* points, std::size_t n);
  std::uint64_t points() const { return points_; }
  u128 pairs() const { return tally_.pair_total(); }
  // `threads`: at most this many (0: no bound) count the case's two kinds
  // of diagonal, one each, where kinds_apart() says (case_count.hpp); with
  // `slices`, a large case's kinds in slices on up to as many threads (0:
  // every CPU the process may use), where case_slices() says
  // (sliced_case.hpp).
  u128 whole_case(const std::int64_t* x, const std::int64_t* y, std::size_t n, unsigned threads = 1,
                  KindSlices<std::uint64_t>* slices = nullptr);
  void reset();
  // Adds the counts of `other` (not this tally): the tally then gives what
  // one fed both tallies' points would.  Throws std::invalid_argument,
  // changing nothing, when the two hold more than 2^63 - 1 points; a merge
  // that runs out of memory leaves the tally empty.
  void merge(const CaseTally& other);
  // The counts themselves, for the saved form (saved_tally.hpp).
  const DiagonalTally<std::uint64_t>& counts() const { return tally_; }
  DiagonalTally<std::uint64_t>& counts() { return tally_; }
  // After counts are added through counts(): the points they stand for.
  void set_points(std::uint64_t points) { points_ = points; }
  // The bytes the tally holds (within kept_bytes_bound after reset()).
  std::size_t kept_bytes() const { return tally_.sums().kept_bytes() + tally_.differences().kept_bytes(); }

 private:
  DiagonalTally<std::uint64_t> tally_;
  std::uint64_t points_ = 0;
};

// The most a tally keeps from one case to the next: for each kind of
// diagonal, its two tables, its direct array, its two key logs and its
// sorted list at their bounds (TallySizes; a list's entry and its scratch
// are 8 bytes).
inline std::size_t kept_bytes_bound() {
  const TallySizes sizes;
  return 2 * (2 * sizes.table.keep_bytes + sizes.direct_budget + 2 * sizes.log_keep_bytes + 8 * sizes.sort_most);
}

// The most points a tally holds: pair totals stay exact (below 2^128) with
// room to spare.
inline constexpr std::uint64_t most_points = INT64_MAX;

// The tally of the calling thread, for the one-case calls, and the slices
// of its kinds for their large cases (library_slices.cpp).
CaseTally& this_threads_tally();
KindSlices<std::uint64_t>& this_threads_slices();
// count_in_slices() of a case held as columns, in k slices a kind.
u128 count_in_slices_of(DiagonalTally<std::uint64_t>& tally, KindSlices<std::uint64_t>& slices,
                        const PointColumns& points, unsigned k);
// LoggedCase::count() of a case held as columns, on the threads a call of
// `threads` may use (0: every one of `cpus`), if its keys are scattered:
// nothing when they are not, or come to repeat much.
std::optional<u128> count_logged_of(const std::int64_t* x, const std::int64_t* y, std::size_t n, unsigned threads,
                                    unsigned cpus);

// Throws std::invalid_argument unless x and y have as many values.
void check_lengths(std::size_t x, std::size_t y);

// The wide statistic of a pair total of n points (0 for none).
double wide_statistic_of(u128 total, std::uint64_t n);
// Why a case of n points and this total is beyond the narrow range, empty
// when it is within it.
std::string narrow_refusal(u128 total, std::uint64_t n);
// The narrow pair total and statistic; beyond the range, NarrowRangeError,
// its message starting "case K: " when `name_case`.
std::uint32_t narrow_pairs_of(u128 total, std::uint64_t n, std::size_t case_index, bool name_case);
float narrow_statistic_of(u128 total, std::uint64_t n, std::size_t case_index, bool name_case);

}  // namespace diag::library
