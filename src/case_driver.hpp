// The case driver: the loop over cases, written once for both programs and
// parameterised by the program (programs.hpp).
//
// Contract of run_cases():
// - Reads a count, then that many points, adds each to the tally, and writes
//   the case's statistic, or with `pairs` its exact pair total; an empty case
//   writes 0 and reads no points.
// - A clean end of input where a count is expected ends with status 0.
// - Any fault of the input (a token that is not an integer, a number out of
//   range, input ending inside a case, a case beyond the program's range)
//   ends with status 1 and a one-line message, without a line for the case in
//   progress and without reading further.  Every earlier line has been handed
//   to the writer.
// - The count is untrusted: nothing is sized by it, and a count with fewer
//   points after it fails as soon as the input ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "diagonal_tally.hpp"
#include "line_writer.hpp"
#include "parallel_count.hpp"
#include "programs.hpp"
#include "token_reader.hpp"

namespace diag {

// What a run of cases writes, and how it may use threads.
struct CaseOptions {
  bool pairs = false;  // each case's pair total instead of its statistic
  Parallelism parallelism = {};
};

// How a run of cases ended: the status, and for a fault its message (without
// the program's name).
struct CaseResult {
  ExitStatus status = ExitStatus::success;
  std::string message;
};

// Messages for the faults of the input, "line L: case C: ...".
std::string where(std::uint64_t line, std::uint64_t case_number);
std::string describe_count_fault(const Fault& fault, std::uint64_t case_number);
std::string describe_point_fault(const Fault& fault, std::uint64_t case_number, char axis, std::uint64_t point,
                                 std::uint64_t count);

template <class P>
CaseResult run_cases(TokenReader& in, LineWriter& out, DiagonalTally<typename P::Count>& tally,
                     const CaseOptions& options = {}) {
  const Parallelism& parallelism = options.parallelism;
  auto bad_input = [](std::string message) { return CaseResult{ExitStatus::bad_input, std::move(message)}; };
  for (std::uint64_t case_number = 1;; ++case_number) {
    std::uint64_t n = 0;
    if (!in.read_count(n, P::max_count)) {
      const Fault& fault = in.fault();
      if (fault.kind == TokenFault::none) return {};
      if constexpr (P::max_count < UINT64_MAX) {
        // Beyond the program's range, whether or not it fits in 64 bits.
        if (fault.kind == TokenFault::beyond_limit || fault.kind == TokenFault::out_of_range)
          return bad_input(where(fault.line, case_number) + P::refuse_count(fault.token));
      }
      return bad_input(describe_count_fault(fault, case_number));
    }
    if (n == 0) {
      if (options.pairs)
        out.put_count(0);
      else
        out.put_statistic(0.0);
      continue;
    }
    // A fault names its point.
    auto point_fault = [&](std::uint64_t i, std::uint64_t read) {
      return bad_input(describe_point_fault(in.fault(), case_number, read % 2 ? 'y' : 'x', i + read / 2 + 1, n));
    };
    // Points are read a few of the tally's batches at a time: the reader's
    // vector kernels take whole windows of input, so longer reads waste
    // fewer of them.
    constexpr std::size_t tally_batch = DiagonalTally<typename P::Count>::batch;
    Point batch[4 * tally_batch];
    SplitDecision split(parallelism);
    for (std::uint64_t i = 0; i < n;) {
      if (split.due(i) && split.split_now(i, n, tally.cached())) [[unlikely]] {
        if (auto read = count_in_parallel(in, tally, i, n, parallelism.chunk_points)) {
          if (*read < 2 * (n - i)) return point_fault(i, *read);
          break;
        }
        // No thread could be started: the case goes on alone.
      }
      std::size_t m = n - i < std::size(batch) ? static_cast<std::size_t>(n - i) : std::size(batch);
      std::size_t read = in.read_points(batch, m);
      if (read < 2 * m) [[unlikely]]
        return point_fault(i, read);
      for (std::size_t j = 0; j < m; j += tally_batch) tally.add(batch + j, std::min(tally_batch, m - j));
      i += m;
    }
    u128 total = tally.pair_total();
    tally.reset();
    if constexpr (P::max_pair_total < ~u128{0}) {
      if (total > P::max_pair_total) return bad_input(where(in.line_of_last_end(), case_number) + P::refuse_pair_total(n));
    }
    if (options.pairs)
      out.put_count(total);
    else
      out.put_statistic(P::statistic(total, n));
  }
}

}  // namespace diag
