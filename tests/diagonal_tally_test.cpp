// The diagonal tally: pair totals of small fixtures, exact keys at the edges
// of the 64-bit range, and reuse from case to case.
#include "diagonal_tally.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace diag {
namespace {

using Points = std::vector<std::pair<std::int64_t, std::int64_t>>;
constexpr std::int64_t kMax = INT64_MAX;
constexpr std::int64_t kMin = INT64_MIN;

template <class Count>
u128 total_of(DiagonalTally<Count>& tally, const Points& points) {
  for (auto [x, y] : points) tally.add(x, y);
  u128 total = tally.pair_total();
  tally.reset();
  return total;
}

struct TallyCase {
  const char* name;
  Points points;
  std::uint64_t total;
};

const std::vector<TallyCase> cases = {
    {"one point", {{5, 7}}, 0},
    {"one difference diagonal", {{0, 0}, {1, 1}, {2, 2}}, 6},
    {"the same point twice", {{3, 3}, {3, 3}}, 4},
    {"one sum diagonal", {{-1, 1}, {1, -1}}, 2},
    {"mixed", {{0, 0}, {1, 2}, {2, 1}}, 2},
    {"eleven points",
     {{0, 0}, {1, 1}, {10, 0}, {11, 1}, {100, 0}, {200, 0}, {300, 0}, {400, 0}, {500, 0},
      {600, 0}, {700, 0}},
     4},
    // Sums and differences that leave the 64-bit range are kept exact: these
    // pairs would share a diagonal if the keys wrapped.
    {"sum wraps onto another", {{kMax, 1}, {kMin, 0}}, 0},
    {"difference wraps onto another", {{-1, kMax}, {0, kMin}}, 0},
    {"sums beyond both ends, one difference", {{kMax, kMax}, {kMin, kMin}}, 2},
    {"equal sums beyond the top", {{kMax, kMax}, {kMax, kMax}, {kMax - 1, kMax}, {kMax, kMax - 1}}, 2 + 2 + 2},
    {"equal sums beyond the bottom", {{kMin, kMin}, {kMin + 1, kMin - 0}, {kMin, kMin + 1}}, 2},
    {"equal differences beyond both ends", {{kMin, kMax}, {kMin + 1, kMax}, {kMax, kMin}, {kMax, kMin + 1}},
     2 + 2},  // the sums -1 and 0 are shared
    {"extreme but equal", {{kMin, kMax}, {kMin, kMax}}, 4},
};

TEST(DiagonalTally, PairTotalsOfFixtures) {
  DiagonalTally<std::uint64_t> wide;
  DiagonalTally<std::uint32_t> narrow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::uint64_t>(total_of(wide, c.points)), c.total);
    EXPECT_EQ(static_cast<std::uint64_t>(total_of(narrow, c.points)), c.total);
  }
}

TEST(DiagonalTally, KeepsSumAndDifferenceKeysApart) {
  DiagonalTally<std::uint64_t> tally;
  // (0,0), (1,1), (2,2): one difference diagonal, three sum diagonals.
  for (std::int64_t k = 0; k < 3; ++k) tally.add(k, k);
  EXPECT_EQ(tally.distinct_sums(), 3u);
  EXPECT_EQ(tally.distinct_differences(), 1u);
}

TEST(DiagonalTally, ResetStartsEmptyAndStaysCorrectAfterALargeCase) {
  DiagonalTally<std::uint64_t> tally(42);
  for (std::int64_t k = 0; k < 100000; ++k) tally.add(k, 3 * k);  // all keys distinct
  EXPECT_EQ(tally.pair_total(), 0u);
  std::size_t grown = tally.sum_table().capacity();
  tally.reset();
  EXPECT_EQ(tally.distinct_sums(), 0u);
  EXPECT_EQ(tally.pair_total(), 0u);
  // A small case after it: the large storage is not kept for it.
  tally.add(1, 1);
  tally.add(1, 1);
  EXPECT_EQ(tally.pair_total(), 4u);
  tally.reset();
  EXPECT_LT(tally.sum_table().capacity(), grown);
}

TEST(DiagonalTally, SeedsDifferAndDoNotChangeTotals) {
  DiagonalTally<std::uint64_t> a(1), b(0xdeadbeef);
  EXPECT_NE(a.sum_table().hash(7), b.sum_table().hash(7));
  EXPECT_NE(random_seed(), random_seed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(total_of(a, c.points), total_of(b, c.points));
  }
}

}  // namespace
}  // namespace diag
