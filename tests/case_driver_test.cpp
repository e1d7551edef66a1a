// The case driver in memory, for both programs: the documented examples, the
// faults and their messages, and a differential test against the model of
// the pair total on random inputs.
#include "memory_io.hpp"
#include "models.hpp"
#include "run/case_driver.hpp"
#include "run/thread_plan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace diag {
namespace {

struct Outcome {
  std::string out;
  ExitStatus status;
  std::string message;
};

// Batches of a few points and cases, on 1, 2, 3 and 8 threads, the kinds of
// a large case together or apart: cases and points cross batches
// everywhere, on small inputs.
constexpr Pipelining tiny_batches{.threads = 1, .batch_points = 3, .batch_cases = 2, .ring = 2};
// The logs of the last case, counted once the input is all read, in ranges
// of a part or two shared with idle threads from 16 entries on.
constexpr std::size_t help_from = 16, help_range = 8;
constexpr Pipelining two_threads{.threads = 2, .batch_points = 3, .batch_cases = 2, .ring = 2, .kinds_apart = true,
                                 .help_log_from = help_from, .help_range_entries = help_range};
constexpr Pipelining three_threads{.threads = 3, .batch_points = 3, .batch_cases = 2, .ring = 3, .kinds_apart = true,
                                   .help_log_from = help_from, .help_range_entries = help_range};
constexpr Pipelining eight_threads{.threads = 8, .batch_points = 3, .batch_cases = 2, .ring = 5, .kinds_apart = true,
                                   .help_log_from = help_from, .help_range_entries = help_range};
// Each kind in slices: three on eight threads, a part a helper; two on three
// threads, two parts a helper; the parts' homes rung for runs of batches.
constexpr Pipelining eight_sliced{.threads = 8, .batch_points = 3, .batch_cases = 2, .ring = 5, .kinds_apart = true,
                                  .kind_slices = 3, .least_part_run = 2, .help_log_from = help_from,
                                  .help_range_entries = help_range};
constexpr Pipelining three_sliced{.threads = 3, .batch_points = 3, .batch_cases = 2, .ring = 4, .kinds_apart = true,
                                  .kind_slices = 2, .least_part_run = 3, .help_log_from = help_from,
                                  .help_range_entries = help_range};

std::string shape_name(const Pipelining& p) {
  return std::to_string(p.threads) + " threads, " +
         (p.kinds_apart ? "kinds apart in " + std::to_string(p.kind_slices) + " slices" : "kinds together") +
         ", batches of " + std::to_string(p.batch_points);
}

template <class P>
Outcome run(const std::string& input, std::size_t chunk = SIZE_MAX, std::size_t block = 1 << 17,
            const Pipelining& pipelining = {}, const ReaderKernel& kernel = best_reader_kernel(),
            bool pairs = false, bool bare_points = false, const TallySizes& sizes = {}) {
  MemorySource source(input, chunk);
  MemorySink sink;
  LineWriter out(sink);
  TokenReader in(source, block, kernel);
  DiagonalTally<typename P::Count> tally(random_seed(), sizes);
  CaseResult result = run_cases<P>(
      in, out, tally, {.format = {.pairs = pairs}, .bare_points = bare_points, .pipelining = pipelining});
  out.flush();
  return {sink.text, result.status, result.message};
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

struct DriverCase {
  const char* name;
  std::string input;
  std::string wide;    // diagwide's lines
  std::string narrow;  // diagnarrow's lines
};

TEST(CaseDriver, StatisticsOfKnownCasesInBothWidths) {
  std::string thousand = "1000\n0 0\n1 1\n";
  for (int k = 1; k < 999; ++k) thousand += std::to_string(10 * k + 5) + " 0\n";
  std::string eighteen = "18\n";
  for (int k = 0; k < 10; ++k) eighteen += std::to_string(k) + " " + std::to_string(k) + "\n";
  for (int k = 100; k < 104; ++k) eighteen += std::to_string(k) + " " + std::to_string(k + 1000) + "\n";
  eighteen += "300 2300\n301 2301\n500 3500\n501 3501\n";
  const std::vector<DriverCase> cases = {
      {"empty input", "", "", ""},
      {"white space only", " \n\t\r\n", "", ""},
      {"an empty case", "0", "0\n", "0\n"},
      {"two points on a diagonal", "2\n0 0\n1 1\n", "0.5\n", "0.5\n"},
      {"three", "3 0 0 1 1 2 2", "0.666667\n", "0.666667\n"},
      {"one point", "1\n5 7\n", "0\n", "0\n"},
      {"a repeated point", "2\n3 3\n3 3\n", "1\n", "1\n"},
      {"one sum diagonal", "2\n-1 1\n1 -1\n", "0.5\n", "0.5\n"},
      {"mixed", "3\n0 0\n1 2\n2 1\n", "0.222222\n", "0.222222\n"},
      {"several cases", "2\n0 0\n1 1\n0\n1\n5 7\n", "0.5\n0\n0\n", "0.5\n0\n0\n"},
      {"CRLF", "2\r\n0 0\r\n1 1\r\n", "0.5\n", "0.5\n"},
      {"a thousand points, one shared diagonal", thousand, "2e-06\n", "2e-06\n"},
      {"eleven points", "11 0 0 1 1 10 0 11 1 100 0 200 0 300 0 400 0 500 0 600 0 700 0",
       "0.0330579\n", "0.0330578\n"},
      {"eighteen points", eighteen, "0.32716\n", "0.327161\n"},
      {"five copies", "5 1 1 1 1 1 1 1 1 1 1", "1.6\n", "1.6\n"},
      {"three copies", "3 4 4 4 4 4 4", "1.33333\n", "1.33333\n"},
      {"keys beyond 64 bits stay apart", "2 9223372036854775807 1 -9223372036854775808 0", "0\n", "0\n"},
  };
  for (const auto& c : cases) {
    for (const Pipelining& pipelining :
         {Pipelining{}, tiny_batches, two_threads, three_threads, eight_threads, eight_sliced, three_sliced}) {
      SCOPED_TRACE(std::string(c.name) + ", " + shape_name(pipelining));
      Outcome w = run<WideProgram>(c.input, SIZE_MAX, 1 << 17, pipelining);
      EXPECT_EQ(w.status, ExitStatus::success) << w.message;
      EXPECT_EQ(w.out, c.wide);
      Outcome n = run<NarrowProgram>(c.input, SIZE_MAX, 1 << 17, pipelining);
      EXPECT_EQ(n.status, ExitStatus::success) << n.message;
      EXPECT_EQ(n.out, c.narrow);
    }
  }
}

// Bare points: the whole input one case with no count, through every shape
// of batches and reads; its faults, and diagnarrow's range, checked once the
// input has ended.
TEST(CaseDriver, BarePointsAreOneCaseAnInput) {
  std::mt19937_64 rng(31);
  std::string many, many_counted;
  model::Points points;
  for (int k = 0; k < 3000; ++k) {
    points.emplace_back(static_cast<std::int64_t>(rng() % 200) - 100, static_cast<std::int64_t>(rng() % 200));
    many += std::to_string(points.back().first) + " " + std::to_string(points.back().second) + "\n";
  }
  const std::string many_total = std::to_string(static_cast<std::uint64_t>(model::pair_total(points))) + "\n";
  struct Bare {
    const char* name;
    std::string input;
    std::string lines;    // --pairs
    std::string message;  // of a fault, without the program's name
  };
  const std::vector<Bare> cases = {
      {"empty input", "", "0\n", ""},
      {"white space only", " \n\t\n", "0\n", ""},
      {"three points", "0 0\n1 1\n2 2\n", "6\n", ""},
      {"no final newline", "0 0 1 2 2 1", "2\n", ""},
      {"a count is a coordinate", "2\n0 0\n1 1\n", "", "line 3: expected y of point 3, found end of input"},
      {"a lone x", "0 0\n1 2\n2\n", "", "line 3: expected y of point 3, found end of input"},
      {"a lone x, blank lines after it", "0 0\n1 2\n2\n\n \n\t\n", "", "line 3: expected y of point 3, found end of input"},
      {"a lone x, blocks of blank lines after it", "0 0\n\n1\n" + std::string(300, '\n'), "",
       "line 3: expected y of point 2, found end of input"},
      {"a lone x on the first line", "7", "", "line 1: expected y of point 1, found end of input"},
      {"a bad y", "0 0\n1 x\n", "", "line 2: expected y of point 2, found \"x\" (not an integer)"},
      {"a coordinate out of range", "9223372036854775808 0", "",
       "line 1: expected x of point 1, found \"9223372036854775808\", which is out of range "
       "(-9223372036854775808 to 9223372036854775807)"},
      {"thousands of points", many, many_total, ""},
  };
  const TallySizes tiny{.table = {.first_capacity = 2}, .cached_capacity = 0, .direct_from = 16,
                        .direct_budget = 4096, .log_from = 16, .log_first_room = 1, .log_chunk_keys = 2,
                        .log_part_keys = 4, .costs = RouteCosts::every_route_pays()};
  for (const auto& c : cases) {
    for (const Pipelining& pipelining :
         {Pipelining{}, tiny_batches, two_threads, three_threads, eight_threads, eight_sliced, three_sliced}) {
      for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
        for (const TallySizes& sizes : {TallySizes{}, tiny}) {
          SCOPED_TRACE(std::string(c.name) + ", " + shape_name(pipelining) + ", chunks of " + std::to_string(chunk));
          Outcome w = run<WideProgram>(c.input, chunk, 64, pipelining, best_reader_kernel(), true, true, sizes);
          EXPECT_EQ(w.out, c.lines);
          EXPECT_EQ(w.status, c.message.empty() ? ExitStatus::success : ExitStatus::bad_input);
          EXPECT_EQ(w.message, c.message);
        }
      }
    }
  }
  // The statistic, and diagnarrow's range: its count, then its pair total.
  EXPECT_EQ(run<WideProgram>("0 0 1 1 2 2", SIZE_MAX, 1 << 17, {}, best_reader_kernel(), false, true).out,
            "0.666667\n");
  std::string over, most;
  for (int k = 0; k < 65536; ++k) {
    over += std::to_string(k) + " " + std::to_string(k) + "\n";
    if (k < 46342) most += "3 4\n";
  }
  for (const Pipelining& pipelining : {Pipelining{}, two_threads, eight_threads}) {
    Outcome refused = run<NarrowProgram>(over, SIZE_MAX, 1 << 17, pipelining, best_reader_kernel(), false, true);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.message,
              "line 65536: its 65536 points are beyond diagnarrow's range of 65535 points a case; diagwide handles it");
    Outcome total = run<NarrowProgram>(most, SIZE_MAX, 1 << 17, pipelining, best_reader_kernel(), false, true);
    EXPECT_EQ(total.out, "");
    EXPECT_EQ(total.message,
              "line 46342: case 1: the pair total of its 46342 points reaches 2^32, beyond diagnarrow's range; "
              "diagwide handles it");
    EXPECT_EQ(run<WideProgram>(over, SIZE_MAX, 1 << 17, pipelining, best_reader_kernel(), false, true).out,
              "0.999985\n");
    // At the limits themselves, both are taken: 65535 points, and 46341 at
    // one place (a pair total of 4294883880).
    const std::string at_most = over.substr(0, over.size() - std::string("65535 65535\n").size());
    const std::string at_total = most.substr(0, most.size() - 4);
    Outcome taken = run<NarrowProgram>(at_most, SIZE_MAX, 1 << 17, pipelining, best_reader_kernel(), false, true);
    EXPECT_EQ(taken.status, ExitStatus::success) << taken.message;
    EXPECT_EQ(taken.out, model::printf_g(static_cast<double>(65535.0f * 65534.0f / (65535.0f * 65535.0f))) + "\n");
    Outcome full = run<NarrowProgram>(at_total, SIZE_MAX, 1 << 17, pipelining, best_reader_kernel(), false, true);
    EXPECT_EQ(full.status, ExitStatus::success) << full.message;
    EXPECT_EQ(full.out, model::printf_g(static_cast<double>(4294883880.0f / (46341.0f * 46341.0f))) + "\n");
  }
}

struct FaultCase {
  const char* name;
  std::string input;
  std::string lines;    // what is written before the fault
  std::string message;  // the whole message, without the program's name
  std::string narrow_message = {};  // where diagnarrow's differs
};

TEST(CaseDriver, FaultsStopWithAMessageAndKeepEarlierLines) {
  const std::vector<FaultCase> cases = {
      {"a letter where a count is expected", "2\n0 0\n1 1\nx\n", "0.5\n",
       "line 4: case 2: expected a count, found \"x\" (not an integer)"},
      {"input ends inside a case", "2\n0 0\n1 1\n5\n", "0.5\n",
       "line 4: case 2: expected x of point 1 of 5, found end of input"},
      {"a letter for x", "2\n1 2\nz 3\n", "", "line 3: case 1: expected x of point 2 of 2, found \"z\" (not an integer)"},
      {"a fraction for y", "1\n0 0\n5\n0 0\n1 1\n2 2\n3 1.5\n", "0\n",
       "line 7: case 2: expected y of point 4 of 5, found \"1.5\" (not an integer)"},
      {"a bare count", "3", "", "line 1: case 1: expected x of point 1 of 3, found end of input"},
      {"a huge count with one point", "1000000000000000 1 1", "",
       "line 1: case 1: expected x of point 2 of 1000000000000000, found end of input (if the input is bare x y "
       "points, use --points)",
       "line 1: case 1: the count \"1000000000000000\" is beyond diagnarrow's range of 65535 points a "
       "case; diagwide handles it"},
      // Where bare points read as cases go wrong in the first case, the
      // message says so; in a later case, or before any coordinate, it
      // does not.
      {"a negative count", "-3 0 0", "",
       "line 1: case 1: expected a count, found \"-3\" (a count can't be negative; if the input is bare x y "
       "points, use --points)"},
      {"bare points, the first x a count", "12 5\n6 7\n", "",
       "line 2: case 1: expected y of point 2 of 12, found end of input (if the input is bare x y points, use "
       "--points)"},
      {"bare points, the first x a count, ending on a point", "3 5\n6 7\n8", "",
       "line 3: case 1: expected x of point 3 of 3, found end of input (if the input is bare x y points, use "
       "--points)"},
      {"a negative count later", "1 0 0\n-3 0 0", "0\n",
       "line 2: case 2: expected a count, found \"-3\" (a count can't be negative)"},
      {"minus zero as a count", "1 0 0\n-0", "0\n",
       "line 2: case 2: expected a count, found \"-0\" (a count can't be negative)"},
      {"a coordinate beyond 64 bits", "1\n9223372036854775808 0", "",
       "line 2: case 1: expected x of point 1 of 1, found \"9223372036854775808\", which is out of "
       "range (-9223372036854775808 to 9223372036854775807)"},
      {"junk in a number", "1 12abc 0", "", "line 1: case 1: expected x of point 1 of 1, found \"12abc\" (not an integer)"},
  };
  for (const auto& c : cases) {
    for (auto [chunk, pipelining] : {std::pair{std::size_t{1}, Pipelining{}}, {std::size_t{4}, Pipelining{}},
                                     {SIZE_MAX, Pipelining{}}, {std::size_t{4}, tiny_batches},
                                     {std::size_t{4}, two_threads}, {std::size_t{4}, three_threads},
                                     {std::size_t{4}, eight_threads}, {std::size_t{4}, eight_sliced}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk) + ", " + shape_name(pipelining));
      Outcome w = run<WideProgram>(c.input, chunk, 7, pipelining);
      EXPECT_EQ(w.status, ExitStatus::bad_input);
      EXPECT_EQ(w.out, c.lines);
      EXPECT_EQ(w.message, c.message);
      Outcome n = run<NarrowProgram>(c.input, chunk, 7, pipelining);
      EXPECT_EQ(n.status, ExitStatus::bad_input);
      EXPECT_EQ(n.out, c.lines);
      EXPECT_EQ(n.message, c.narrow_message.empty() ? c.message : c.narrow_message);
    }
  }
  Outcome big = run<WideProgram>("18446744073709551616");
  EXPECT_EQ(big.message,
            "line 1: case 1: expected a count, found \"18446744073709551616\", which is out of range "
            "(at most 18446744073709551615)");
}

// Faults after runs of small cases, which the reader takes from the tokens
// it looks ahead at: the case numbers and lines are those of the fault,
// whichever kernel reads, however far it looks ahead, on one thread or two.
TEST(CaseDriver, FaultsAfterCasesTakenAheadNameTheirCaseAndLine) {
  const std::string hundred = repeat("2\n1 1\n2 2\n", 100);  // lines 1 to 300
  const std::string lines = repeat("0.5\n", 100);
  const std::vector<FaultCase> cases = {
      {"a letter for x", hundred + "3\n0 0\nx 1\n" + std::string(100, ' '), lines,
       "line 303: case 101: expected x of point 2 of 3, found \"x\" (not an integer)"},
      {"a negative count", hundred + "-1\n" + std::string(100, ' '), lines,
       "line 301: case 101: expected a count, found \"-1\" (a count can't be negative)"},
      {"an empty case, then input ends inside one", hundred + "0\n2\n0 0\n", lines + "0\n",
       "line 303: case 102: expected x of point 2 of 2, found end of input"},
      {"a count beyond diagnarrow", hundred + "65536\n1 1\n" + std::string(100, ' '), lines,
       "line 303: case 101: expected x of point 2 of 65536, found end of input",
       "line 301: case 101: the count \"65536\" is beyond diagnarrow's range of 65535 points a case; diagwide "
       "handles it"},
  };
  for (const auto& c : cases) {
    for (const ReaderKernel* kernel : {&best_reader_kernel(), &portable_reader_kernel()}) {
      for (std::size_t look_ahead : {std::size_t{256}, std::size_t{3}}) {
        for (unsigned threads : {1u, 2u, 8u}) {
          SCOPED_TRACE(std::string(c.name) + " " + std::string(kernel->name) + " look ahead " +
                       std::to_string(look_ahead) + " threads " + std::to_string(threads));
          Pipelining pipelining = pipelining_for(threads);
          pipelining.look_ahead = look_ahead;
          Outcome w = run<WideProgram>(c.input, SIZE_MAX, 1 << 17, pipelining, *kernel);
          EXPECT_EQ(w.out, c.lines);
          EXPECT_EQ(w.message, c.message);
          Outcome n = run<NarrowProgram>(c.input, SIZE_MAX, 1 << 17, pipelining, *kernel);
          EXPECT_EQ(n.out, c.lines);
          EXPECT_EQ(n.message, c.narrow_message.empty() ? c.message : c.narrow_message);
        }
      }
    }
  }
}

std::string line_of(double v) { return model::printf_g(v) + "\n"; }

TEST(CaseDriver, AgreesWithTheModelOnRandomInputs) {
  std::mt19937_64 rng(2024);
  const std::vector<std::int64_t> pool = {0, 1, -1, 2, -2, 3, 7, INT64_MAX, INT64_MAX - 1, INT64_MIN,
                                          INT64_MIN + 1, std::int64_t{1} << 32, -(std::int64_t{1} << 32),
                                          std::int64_t{1} << 62, -(std::int64_t{1} << 62)};
  auto token = [&](std::int64_t v) {
    std::string digits = std::to_string(v);
    // Spellings that must read the same: a plus sign, leading zeros.
    switch (rng() % 6) {
      case 0:
        if (v >= 0) digits = "+" + digits;
        break;
      case 1:
        digits = (v < 0 ? "-000" + digits.substr(1) : "00" + digits);
        break;
      default:
        break;
    }
    return digits;
  };
  const std::string spaces[] = {" ", "\n", "\t", "\r\n", "  ", "\v", "\f"};  // every kind, and CRLF
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    std::string want_wide, want_narrow, want_pairs;
    std::vector<std::size_t> case_ends;  // where the last token of each case ends
    int case_count = static_cast<int>(rng() % 5);
    for (int c = 0; c < case_count; ++c) {
      std::size_t n = rng() % 12;
      input += token(static_cast<std::int64_t>(n));
      std::size_t case_end = input.size();
      input += spaces[rng() % 7];
      model::Points points;
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t x = pool[rng() % pool.size()], y = pool[rng() % pool.size()];
        points.emplace_back(x, y);
        input += token(x) + spaces[rng() % 7] + token(y);
        case_end = input.size();
        input += spaces[rng() % 7];
      }
      auto total = static_cast<std::uint64_t>(model::pair_total(points));
      want_pairs += std::to_string(total) + "\n";
      if (n == 0) {
        want_wide += "0\n";
        want_narrow += "0\n";
      } else {
        want_wide += line_of(static_cast<double>(total) / static_cast<double>(n * n));
        want_narrow += line_of(static_cast<double>(static_cast<float>(total) / static_cast<float>(n * n)));
      }
      case_ends.push_back(case_end);
    }
    // Reads of 1 to 64 bytes, or of the whole input, so that cases are
    // taken from the tokens looked ahead at, and cut where those end.
    std::size_t chunk = rng() % 4 ? 1 + rng() % 64 : SIZE_MAX;
    // Batches of 1 to 5 points and 1 to 3 cases in half the rounds, on 1 to
    // 8 threads, the kinds together or apart, in 1 to 3 slices each.
    Pipelining pipelining;
    if (round % 2 == 0)
      pipelining = {.threads = static_cast<unsigned>(1 + rng() % 8), .batch_points = 1 + rng() % 5,
                    .batch_cases = 1 + rng() % 3, .ring = 1 + rng() % 3,
                    .kinds_apart = rng() % 2 != 0, .kind_slices = static_cast<unsigned>(1 + rng() % 3),
                    .least_part_run = static_cast<unsigned>(1 + rng() % 3), .look_ahead = rng() % 8};
    SCOPED_TRACE("round " + std::to_string(round) + ", " + shape_name(pipelining) + " input: " + input);
    // Blocks of 1 to 32 bytes, and in one round in three a large block, where
    // the vector kernels take whole windows; half of those rounds read the
    // portable way.
    std::size_t block = round % 3 ? 1 + rng() % 32 : 1 << 17;
    const ReaderKernel& kernel = round % 2 ? best_reader_kernel() : portable_reader_kernel();
    Outcome w = run<WideProgram>(input, chunk, block, pipelining, kernel);
    ASSERT_EQ(w.status, ExitStatus::success) << w.message;
    ASSERT_EQ(w.out, want_wide);
    Outcome n = run<NarrowProgram>(input, chunk, block, pipelining, kernel);
    ASSERT_EQ(n.status, ExitStatus::success) << n.message;
    ASSERT_EQ(n.out, want_narrow);
    // The pair totals themselves, in both programs.
    if (round % 5 == 0) {
      EXPECT_EQ(run<WideProgram>(input, chunk, block, pipelining, kernel, true).out, want_pairs);
      EXPECT_EQ(run<NarrowProgram>(input, chunk, block, pipelining, kernel, true).out, want_pairs);
    }

    // The same input cut short after its last complete token: the lines of
    // the complete cases, then status 1 if the cut fell inside a case.
    if (!input.empty()) {
      std::size_t cut = rng() % input.size();
      while (cut > 0 && !alphabet::is_space(input[cut - 1])) --cut;
      std::string head = input.substr(0, cut);
      std::size_t complete = 0;
      std::size_t last_end = 0;
      while (complete < case_ends.size() && case_ends[complete] <= cut) last_end = case_ends[complete++];
      bool inside = head.find_first_not_of(std::string(std::begin(alphabet::white_space), std::end(alphabet::white_space)),
                                           last_end) != std::string::npos;
      Outcome cut_run = run<WideProgram>(head, chunk, 1 << 17, pipelining);
      std::string lines;
      std::size_t at = 0;
      for (std::size_t k = 0; k < complete; ++k) at = want_wide.find('\n', at) + 1;
      lines = want_wide.substr(0, at);
      EXPECT_EQ(cut_run.out, lines);
      EXPECT_EQ(cut_run.status, inside ? ExitStatus::bad_input : ExitStatus::success);
    }
  }
}

TEST(CaseDriver, TablesOfALargeCaseGrowByItsCount) {
  // A small case, then 2000 points on distinct diagonals, whose points cross
  // many batches: the counting side, whichever thread counts them, tells
  // the tables the count of the case in progress, and they jump from eight
  // slots to the size they end at (4096) instead of doubling nine times.
  std::string input = "2\n7 7\n7 7\n2000\n";
  for (int k = 0; k < 2000; ++k) input += std::to_string(k) + " " + std::to_string(3 * k) + "\n";
  const TallySizes sizes{
      .table = {.first_capacity = 2}, .cached_capacity = 0, .direct_from = SIZE_MAX, .jump_from = 8, .mid_case = 0};
  for (const Pipelining& pipelining :
       {tiny_batches, two_threads, eight_threads, Pipelining{.threads = 8, .batch_points = 3, .batch_cases = 2, .ring = 5}}) {
    SCOPED_TRACE(shape_name(pipelining));
    MemorySource source(input);
    MemorySink sink;
    LineWriter out(sink);
    TokenReader in(source);
    DiagonalTally<std::uint64_t> tally(3, sizes);
    CaseResult result = run_cases<WideProgram>(in, out, tally, {.pipelining = pipelining});
    out.flush();
    ASSERT_EQ(result.status, ExitStatus::success) << result.message;
    EXPECT_EQ(sink.text, "1\n0\n");
    // 2 -> 4 -> 8 slots by doubling, then one jump.
    EXPECT_EQ(tally.sum_table().growths(), 3u);
    EXPECT_EQ(tally.differences().table().growths(), 3u);
  }
}

// Cases whose keys go to key logs, on one thread and on two: the log of
// the sums counted by the reading side after it has handed the case's last
// batch over, side by side with the counter's log of the differences, and
// in every other place a case can end in a batch; the last case's logs
// counted with idle threads' help; the totals of a model.
TEST(CaseDriver, LoggedKeysCountTheSameOnEveryThreadCount) {
  std::mt19937_64 rng(17);
  auto scattered = [&] { return static_cast<std::int64_t>(rng() >> 3) - (std::int64_t{1} << 59); };
  std::vector<model::Points> cases;
  for (int c = 0; c < 12; ++c) {
    model::Points points;
    std::size_t n = c % 3 == 2 ? 1 + rng() % 3 : 200 + rng() % 300;
    for (std::size_t i = 0; i < n; ++i) points.emplace_back(scattered(), scattered());
    // Now and then the same points again, so that a log hands its keys to
    // the tables; now and then an extreme point, whose keys leave 64 bits.
    if (c % 4 == 1)
      for (std::size_t i = 0; i < 3 * n; ++i) points.push_back(points[i % 5]);
    if (c % 5 == 0) points.emplace_back(INT64_MAX, INT64_MAX);
    cases.push_back(points);
  }
  // Sums nearly all apart (one in three shared by two points) and two
  // differences: the reading side's log of the sums takes far longer to
  // count than the counter's differences, whose total is ready long before
  // the sums'.
  for (int c = 0; c < 3; ++c) {
    model::Points points;
    for (int i = 0; i < 20000; ++i) {
      std::int64_t x = scattered();
      points.emplace_back(x, x + 7);
      if (i % 3 == 0) points.emplace_back(x + 1, x + 6);
    }
    cases.insert(cases.begin() + 4 * c, points);
  }
  // The last case, whose logs are counted once the input is all read, with
  // idle threads' help: both kinds scattered, some points again, some keys
  // beyond 64 bits.
  model::Points last;
  for (int i = 0; i < 5000; ++i) last.emplace_back(scattered(), scattered());
  for (int i = 0; i < 300; ++i) last.push_back(last[static_cast<std::size_t>(7 * i)]);
  for (int i = 0; i < 50; ++i) last.emplace_back(INT64_MAX - i, INT64_MAX - 2 * i);
  cases.push_back(last);
  std::string input, want;
  for (const auto& points : cases) {
    input += std::to_string(points.size()) + "\n";
    for (auto [x, y] : points) input += std::to_string(x) + " " + std::to_string(y) + "\n";
    want += std::to_string(static_cast<std::uint64_t>(model::pair_total(points))) + "\n";
  }
  const TallySizes sizes{.table = {.first_capacity = 2}, .cached_capacity = 0, .direct_from = 4,
                         .direct_budget = 4096, .log_from = 4, .log_first_room = 1,
                         .log_chunk_keys = 2, .log_part_keys = 4, .costs = RouteCosts::every_route_pays()};
  const Pipelining wider{.threads = 3, .batch_points = 100, .batch_cases = 3, .ring = 2, .kinds_apart = true,
                        .help_log_from = help_from, .help_range_entries = help_range};
  const Pipelining wider_sliced{.threads = 8, .batch_points = 100, .batch_cases = 3, .ring = 6, .kinds_apart = true,
                                .kind_slices = 3, .least_part_run = 2, .help_log_from = help_from,
                                .help_range_entries = help_range};
  for (const Pipelining& pipelining :
       {tiny_batches, two_threads, three_threads, eight_threads, wider, eight_sliced, wider_sliced}) {
    SCOPED_TRACE(shape_name(pipelining));
    for (int round = 0; round < 4; ++round) {
      MemorySource source(input, round % 2 ? 1 + rng() % 100 : SIZE_MAX);
      MemorySink sink;
      LineWriter out(sink);
      TokenReader in(source);
      DiagonalTally<std::uint64_t> tally(rng(), sizes);
      CaseResult result = run_cases<WideProgram>(in, out, tally, {.format = {.pairs = true}, .pipelining = pipelining});
      out.flush();
      ASSERT_EQ(result.status, ExitStatus::success) << result.message;
      ASSERT_EQ(sink.text, want);
    }
  }
}

TEST(CaseDriver, WideQuotientIsTheSameWithAndWithoutItsShortCut) {
  // Below 2^64 the statistic is taken in 64-bit conversions; it must be the
  // very double that the exact 128-bit ones give.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t n = 1 + (rng() >> (rng() % 64));
    if (n >> 32) n >>= 32;
    u128 total = u128{rng() >> (rng() % 64)};
    double exact = static_cast<double>(total) / static_cast<double>(u128{n} * n);
    ASSERT_EQ(WideProgram::statistic(total, n), exact) << static_cast<std::uint64_t>(total) << " " << n;
  }
  // Around the edges of the short cut: n where n * n leaves 64 bits, totals
  // that leave them, and the largest of both.
  const std::uint64_t counts[] = {1,
                                  (std::uint64_t{1} << 32) - 1,
                                  std::uint64_t{1} << 32,
                                  (std::uint64_t{1} << 32) + 1,
                                  (std::uint64_t{1} << 33) - 1,
                                  std::uint64_t{1} << 33,
                                  std::uint64_t{1} << 35,
                                  UINT64_MAX};
  const u128 totals[] = {0, 2, 12345, u128{UINT64_MAX}, u128{1} << 64, (u128{1} << 70) + 12345, ~u128{0}};
  for (std::uint64_t n : counts) {
    for (u128 total : totals) {
      double exact = static_cast<double>(total) / static_cast<double>(u128{n} * n);
      EXPECT_EQ(WideProgram::statistic(total, n), exact) << static_cast<double>(total) << " " << n;
    }
  }
}

TEST(CaseDriver, NarrowRangeEdges) {
  auto copies = [](int n, const std::string& point) {
    return std::to_string(n) + "\n" + repeat(point + "\n", n);
  };
  // 46341 copies of one point: the pair total 4294883880 is still in range.
  Outcome in_range = run<NarrowProgram>(copies(46341, "3 4"));
  EXPECT_EQ(in_range.status, ExitStatus::success) << in_range.message;
  EXPECT_EQ(in_range.out, "1.99996\n");
  // One more copy reaches 2^32.  The message names the line where the
  // case's last point ends, however the input arrives and whatever follows.
  for (const std::string& after : {std::string(), std::string("\n\n\n"), std::string("  ")}) {
    for (auto [chunk, block] : {std::pair<std::size_t, std::size_t>{SIZE_MAX, 1 << 17}, {7, 5}, {1, 3}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " block " + std::to_string(block));
      Outcome beyond = run<NarrowProgram>("0\n" + copies(46342, "3 4") + after, chunk, block);
      EXPECT_EQ(beyond.status, ExitStatus::bad_input);
      EXPECT_EQ(beyond.out, "0\n");
      EXPECT_EQ(beyond.message,
                "line 46344: case 2: the pair total of its 46342 points reaches 2^32, beyond "
                "diagnarrow's range; diagwide handles it");
    }
  }
  EXPECT_EQ(run<WideProgram>(copies(46342, "3 4")).out, "1.99996\n");
  // --pairs: the same range, the totals themselves.
  auto pairs = [](const std::string& input, auto program) {
    return run<decltype(program)>(input, SIZE_MAX, 1 << 17, {}, best_reader_kernel(), true);
  };
  EXPECT_EQ(pairs(copies(46341, "3 4"), NarrowProgram{}).out, "4294883880\n");
  EXPECT_EQ(pairs(copies(46342, "3 4"), NarrowProgram{}).status, ExitStatus::bad_input);
  EXPECT_EQ(pairs(copies(46342, "3 4"), WideProgram{}).out, "4295069244\n");
  EXPECT_EQ(pairs("0\n1 5 5\n", NarrowProgram{}).out, "0\n0\n");
  // A pair total of exactly 2^32: 46341 copies of one point (4294883880),
  // 20 of another (760) and 288 points on one sum diagonal (82656).
  std::string exact = "46649\n" + repeat("3 4\n", 46341) + repeat("1000 0\n", 20);
  for (int k = 0; k < 288; ++k) exact += std::to_string(k) + " " + std::to_string(10000 - k) + "\n";
  Outcome at_limit = run<NarrowProgram>(exact);
  EXPECT_EQ(at_limit.status, ExitStatus::bad_input);
  EXPECT_EQ(at_limit.out, "");
  EXPECT_EQ(run<WideProgram>(exact).out, line_of(4294967296.0 / (46649.0 * 46649.0)));

  // 65535 points fit; a count of 65536 is refused as soon as it is read.
  std::string diagonal = "65535\n";
  for (int k = 0; k < 65535; ++k) diagonal += std::to_string(k) + " " + std::to_string(k) + "\n";
  Outcome most = run<NarrowProgram>(diagonal);
  EXPECT_EQ(most.status, ExitStatus::success) << most.message;
  EXPECT_EQ(most.out, line_of(static_cast<double>(65535.0f * 65534.0f / (65535.0f * 65535.0f))));
  for (std::string count : {"65536", "4294967296", "18446744073709551616"}) {
    Outcome refused = run<NarrowProgram>("1 0 0\n" + count + "\n0 0\n");
    EXPECT_EQ(refused.status, ExitStatus::bad_input);
    EXPECT_EQ(refused.out, "0\n");
    EXPECT_EQ(refused.message, "line 2: case 2: the count \"" + count +
                                   "\" is beyond diagnarrow's range of 65535 points a case; "
                                   "diagwide handles it");
  }
}

}  // namespace
}  // namespace diag
