// Inside the library: many cases in one call (diag::pairs(Cases), ...),
// and the two decisions it makes, as plain functions for the tests.
//
// Contract of count_cases(): checks the spans (std::invalid_argument), then
// counts case k into out[k] on the threads planned, each worker taking one
// run of whole cases with a tally of its own.  With one run (a call of one
// case, or of few points), its large cases are counted on the call's
// threads as the one-case calls count them (their kinds apart, or in
// slices).  A case that can't be counted
// (beyond the narrow range, no memory) stops its worker; the error of the
// lowest such case is thrown once every worker is done, and workers skip
// cases after one known to fail; no memory is CaseOutOfMemory for its case.
// The results land in `out` once every worker is done: all of them, or
// before a narrow refusal those before the refused case, or none.  A thread
// that can't be started leaves its run to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/pair_total.hpp"
#include "diag/diag.hpp"

namespace diag::library {

// A thread pays for its start when it counts at least this many points.
inline constexpr std::uint64_t points_a_thread = std::uint64_t{1} << 16;
// What a case costs beside its points, in points, when runs are balanced.
inline constexpr std::uint64_t case_weight = 8;

// How many workers count `cases` cases of `points` points in all, given
// `asked` threads (0: `cpus`).
unsigned plan_workers(std::uint64_t points, std::size_t cases, unsigned asked, unsigned cpus);

// The first case of each of `workers` runs (and, last, the number of cases),
// balanced by points and case_weight; a run may be empty.
std::vector<std::size_t> split_cases(std::span<const std::uint64_t> offsets, unsigned workers);

// The result of case k from its pair total and its points.
template <class Result>
using ResultOf = std::function<Result(u128 total, std::uint64_t points, std::size_t k)>;

// `max_points`: a case of more points is refused before it is counted, by
// `refuse` (the narrow range).
template <class Result>
void count_cases(const Cases& cases, std::span<Result> out, unsigned threads, const ResultOf<Result>& result_of,
                 std::uint64_t max_points = UINT64_MAX,
                 const std::function<void(std::uint64_t points, std::size_t k)>& refuse = {});

}  // namespace diag::library
