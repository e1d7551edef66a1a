// The two programs: what each is called and says of itself, the cases it
// takes, how it divides, and how it refuses a case beyond its range.  The
// case driver and the command line are written once over these.
//
// A program P has:
// - Count: its count type; `info`: its name, the sentence of --help on how
//   it counts, and the digits that give its quotient back exactly;
// - max_count and max_pair_total: the largest count and pair total it takes;
// - statistic(total, n): the pair total over n squared, as it divides;
// - where it refuses cases (max_count below 2^64 - 1): refuse_count(token)
//   and refuse_pair_total(n), its words for a count and for a case beyond
//   its range, refuse_points(n) for bare points beyond it, and
//   max_count_within_pair_total, the largest count that is never refused for
//   its pair total.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/pair_total.hpp"

namespace diag {

// What --help and --version say of a program, and what its options take.
struct ProgramInfo {
  std::string_view name;        // "diagwide"
  std::string_view arithmetic;  // a sentence or two for --help on how it counts
  int max_digits;               // of --digits: enough to give its quotient back exactly
  bool refuses_cases = false;   // has a range of cases beyond which it refuses one (status 1)
};

// diagwide: 64-bit counts, exact totals, the quotient in double precision.
struct WideProgram {
  using Count = std::uint64_t;
  static constexpr ProgramInfo info{
      "diagwide",
      "diagwide counts in 64 bits and divides in double precision; it takes any\n"
      "count up to 18446744073709551615 and coordinates from -9223372036854775808\n"
      "to 9223372036854775807.",
      17};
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
// pair total below 2^32.  Beyond it, it refuses the case and names the
// program that takes it.
struct NarrowProgram {
  using Count = std::uint32_t;
  static constexpr ProgramInfo info{
      "diagnarrow",
      "diagnarrow counts in 32 bits and divides in single precision, so its last\n"
      "digit may differ from diagwide's. It takes cases of at most 65535 points\n"
      "whose pair total stays below 2^32 (4294967296); a case beyond that is\n"
      "refused with status 1, and diagwide handles it.",
      9, true};
  static constexpr std::uint64_t max_count = 65535;
  static constexpr u128 max_pair_total = UINT32_MAX;
  // No case of this many points or fewer can pass max_pair_total: all of
  // them on one point give 2 * 46341 * 46340 = 4294883880.
  static constexpr std::uint64_t max_count_within_pair_total = 46341;

  static double statistic(u128 pair_total, std::uint64_t n) {
    // Both operands are below 2^32 here; each is rounded to binary32, and the
    // quotient is taken in binary32 before it is widened for printing.
    auto total = static_cast<std::uint32_t>(pair_total);
    auto square = static_cast<std::uint32_t>(n * n);
    float q = static_cast<float>(total) / static_cast<float>(square);
    return static_cast<double>(q);
  }

  // `token`: the count as shown in messages, quoted.
  static std::string refuse_count(std::string_view token) {
    return "the count " + std::string(token) + " is beyond diagnarrow's range of 65535 points a case; " +
           std::string(instead);
  }
  // Bare points, `n` of them, more than a case may have.
  static std::string refuse_points(std::uint64_t n) { return points_beyond(n) + "; " + std::string(instead); }
  static std::string refuse_pair_total(std::uint64_t n) {
    return pair_total_beyond(n) + "; " + std::string(instead);
  }
  // What is beyond the range, without what to do instead (the library says
  // that in its own words).
  static std::string points_beyond(std::uint64_t n) {
    return "its " + std::to_string(n) + " points are beyond diagnarrow's range of 65535 points a case";
  }
  static std::string pair_total_beyond(std::uint64_t n) {
    return "the pair total of its " + std::to_string(n) + " points reaches 2^32, beyond diagnarrow's range";
  }

 private:
  static constexpr std::string_view instead = "diagwide handles it";
};

}  // namespace diag
