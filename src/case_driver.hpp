// The case driver: the loop over cases, written once for both programs and
// parameterised by their widths.
//
// Contract of run_cases():
// - Reads a count, then that many points, adds each to the tally, and writes
//   the case's statistic; an empty case writes 0 and reads no points.
// - A clean end of input where a count is expected ends with status 0.
// - Any fault of the input (a token that is not an integer, a number out of
//   range, input ending inside a case, a case beyond the program's range)
//   ends with status 1 and a one-line message, without a line for the case in
//   progress and without reading further.  Every earlier line has been handed
//   to the writer.
// - The count is untrusted: nothing is sized by it, and a count with fewer
//   points after it fails as soon as the input ends.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "byte_io.hpp"
#include "command_line.hpp"
#include "diagonal_tally.hpp"
#include "line_writer.hpp"
#include "parallel_count.hpp"
#include "token_reader.hpp"

namespace diag {

// diagwide: 64-bit counts, exact totals, the quotient in double precision.
struct WideWidths {
  using Count = std::uint64_t;
  static constexpr ProgramInfo info{
      "diagwide",
      "diagwide counts in 64 bits and divides in double precision; it takes any\n"
      "count up to 18446744073709551615 and coordinates from -9223372036854775808\n"
      "to 9223372036854775807."};
  static constexpr std::uint64_t max_count = UINT64_MAX;
  static constexpr u128 max_pair_total = ~u128{0};
  // Both totals are exact; each is rounded to double once, then divided.
  // Below 2^64 the 64-bit conversions give the same doubles, faster.
  static double statistic(u128 pair_total, std::uint64_t n) {
    if (pair_total >> 64 == 0 && n >> 32 == 0)
      return static_cast<double>(static_cast<std::uint64_t>(pair_total)) / static_cast<double>(n * n);
    return static_cast<double>(pair_total) / static_cast<double>(u128{n} * n);
  }
};

// diagnarrow: 32-bit counts and totals, the quotient in single precision.
// Its range is where those are exact: n * n below 2^32 (so n <= 65535) and a
// pair total below 2^32.
struct NarrowWidths {
  using Count = std::uint32_t;
  static constexpr ProgramInfo info{
      "diagnarrow",
      "diagnarrow counts in 32 bits and divides in single precision, so its last\n"
      "digit may differ from diagwide's. It takes cases of at most 65535 points\n"
      "whose pair total stays below 2^32 (4294967296); a case beyond that is\n"
      "refused with status 1, and diagwide handles it."};
  static constexpr std::uint64_t max_count = 65535;
  static constexpr u128 max_pair_total = UINT32_MAX;
  static double statistic(u128 pair_total, std::uint64_t n) {
    // Both operands are below 2^32 here; each is rounded to binary32, and the
    // quotient is taken in binary32 before it is widened for printing.
    auto total = static_cast<std::uint32_t>(pair_total);
    auto square = static_cast<std::uint32_t>(n * n);
    float q = static_cast<float>(total) / static_cast<float>(square);
    return static_cast<double>(q);
  }
};

// Messages for the faults the driver finds, without the program's name.
std::string describe_count_fault(const TokenReader& in, std::uint64_t case_number,
                                 std::string_view program, std::uint64_t max_count);
std::string describe_count_beyond_range(const TokenReader& in, std::uint64_t case_number,
                                        std::string_view program, std::uint64_t max_count);
std::string describe_point_fault(const TokenReader& in, std::uint64_t case_number, char axis,
                                 std::uint64_t point, std::uint64_t count);
std::string describe_total_beyond_range(const TokenReader& in, std::uint64_t case_number,
                                        std::string_view program, std::uint64_t count);

template <class W>
ExitStatus run_cases(TokenReader& in, LineWriter& out, DiagonalTally<typename W::Count>& tally,
                     std::string& message, const Parallelism& parallelism = {}) {
  for (std::uint64_t case_number = 1;; ++case_number) {
    std::uint64_t n = 0;
    if (!in.read_count(n)) {
      if (in.fault() == TokenFault::none) return ExitStatus::success;
      message = describe_count_fault(in, case_number, W::info.name, W::max_count);
      return ExitStatus::bad_input;
    }
    if constexpr (W::max_count < UINT64_MAX) {
      if (n > W::max_count) {
        message = describe_count_beyond_range(in, case_number, W::info.name, W::max_count);
        return ExitStatus::bad_input;
      }
    }
    if (n == 0) {
      out.put_statistic(0.0);
      continue;
    }
    // A fault names its point.
    auto point_fault = [&](std::uint64_t i, std::uint64_t read) {
      message = describe_point_fault(in, case_number, read % 2 ? 'y' : 'x', i + read / 2 + 1, n);
      return ExitStatus::bad_input;
    };
    // Points are read a few of the tally's batches at a time: the reader's
    // vector kernels take whole windows of input, so longer reads waste
    // fewer of them.
    constexpr std::size_t tally_batch = DiagonalTally<typename W::Count>::batch;
    Point batch[4 * tally_batch];
    bool alone = parallelism.threads < 2;
    std::uint64_t look_at = parallelism.from_points;
    for (std::uint64_t i = 0; i < n;) {
      if (!alone && i >= look_at) [[unlikely]] {
        // A large case, by the points it has shown: the rest on two threads,
        // if it claims enough more to be worth a thread and its counting is
        // not too cheap to share.
        if (n - i < parallelism.from_points) {
          alone = true;
        } else if (tally.cached() && !parallelism.split_cached) {
          look_at = 2 * i;
        } else {
          alone = true;
          if (auto read = count_in_parallel(in, tally, i, n, parallelism.chunk_points)) {
            if (*read < 2 * (n - i)) return point_fault(i, *read);
            break;
          }
        }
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
    if (total > W::max_pair_total) {
      message = describe_total_beyond_range(in, case_number, W::info.name, n);
      return ExitStatus::bad_input;
    }
    out.put_statistic(W::statistic(total, n));
  }
}

// Runs the cases of every input in turn, each a whole input of its own: a
// path, or "-" for standard input.  Stops at the first fault; a fault of a
// file's input is prefixed with its path ("cases.txt: line 7: ...").
template <class W>
ExitStatus run_inputs(const std::vector<std::string_view>& inputs, LineWriter& out,
                      DiagonalTally<typename W::Count>& tally, std::string& message,
                      const Parallelism& parallelism) {
  static const std::vector<std::string_view> standard_input = {"-"};
  // Lines go out before every read that may wait (standard input, a pipe,
  // a terminal), so none is held back while the program does.
  auto flush = [&out] { out.flush(); };
  for (std::string_view input : inputs.empty() ? standard_input : inputs) {
    ExitStatus status;
    if (input == "-") {
      FdSource source(STDIN_FILENO, "can't read standard input", flush);
      TokenReader in(source);
      status = run_cases<W>(in, out, tally, message, parallelism);
    } else {
      std::string path(input);
      InputFile file(path);
      FdSource source(file.fd(), path, file.regular() ? std::function<void()>() : flush);
      TokenReader in(source);
      status = run_cases<W>(in, out, tally, message, parallelism);
      if (status != ExitStatus::success) message = path + ": " + message;
    }
    if (status != ExitStatus::success) return status;
  }
  return ExitStatus::success;
}

// The whole program: arguments, the inputs and standard output, the case
// loop, and the mapping of every way it can end to an exit status.
template <class W>
int program_main(int argc, char** argv) {
  Invocation invocation;
  if (auto done = handle_arguments(W::info, argc, argv, invocation)) return static_cast<int>(*done);
  FdSink sink(STDOUT_FILENO);
  LineWriter out(sink);
  return run_guarded(
      W::info.name,
      [&] {
        DiagonalTally<typename W::Count> tally;
        std::string message;
        Parallelism parallelism;
        parallelism.threads = invocation.threads ? invocation.threads : available_cpus();
        ExitStatus status = run_inputs<W>(invocation.inputs, out, tally, message, parallelism);
        out.flush();
        if (status != ExitStatus::success) diagnose(W::info.name, message);
        return status;
      },
      [&out] { out.flush(); });
}

}  // namespace diag
