// A whole case counted the one way every caller counts it: points held as
// pairs or as x and y apart, both kinds on one thread or apart on two,
// against the model, and the tally empty after each, ready for the next.
#include "count/case_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "models.hpp"

namespace diag {
namespace {

constexpr std::int64_t kMax = INT64_MAX, kMin = INT64_MIN;

TEST(CaseCount, EveryWayOfHoldingAndSplittingACaseGivesItsPairTotal) {
  std::mt19937_64 rng(31);
  auto random = [&](std::size_t n, std::int64_t spread) {
    model::Points p;
    for (std::size_t i = 0; i < n; ++i)
      p.emplace_back(static_cast<std::int64_t>(rng() % (2 * spread + 1)) - spread,
                     static_cast<std::int64_t>(rng() % (2 * spread + 1)) - spread);
    return p;
  };
  struct Shape {
    const char* name;
    model::Points points;
  };
  const std::vector<Shape> shapes = {
      {"no points", {}},
      {"one point", {{5, -5}}},
      {"a few, pair by pair", {{0, 0}, {1, 1}, {2, 2}, {1, -1}, {3, 3}}},
      {"a few with keys beyond 64 bits", {{kMax, kMax}, {kMin, kMin}, {kMax, kMin}, {0, 0}}},
      {"just past a few", random(33, 3)},
      {"a run and a bit, dense", random(case_run_points + 7, 20)},
      {"several runs, scattered", random(5 * case_run_points + 1, 1'000'000'000)},
      {"several runs beyond 64 bits", [&] {
         model::Points p = random(3000, 2);
         for (auto& [x, y] : p) x = x > 0 ? kMax - x : kMin - x;
         return p;
       }()},
  };
  DiagonalTally<std::uint64_t> tally;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<Point> pairs;
    std::vector<std::int64_t> xs, ys;
    for (auto [x, y] : shape.points) {
      pairs.push_back({x, y});
      xs.push_back(x);
      ys.push_back(y);
    }
    const u128 want = model::pair_total(shape.points);
    for (const std::uint64_t apart_from : {std::uint64_t{0}, kinds_apart_from}) {
      for (const unsigned threads : {1u, 2u, 0u}) {
        SCOPED_TRACE("threads " + std::to_string(threads) + ", apart from " + std::to_string(apart_from));
        EXPECT_EQ(count_case(tally, PointPairs{pairs.data(), pairs.size()}, threads, apart_from), want);
        EXPECT_EQ(tally.pair_total(), 0u);
        EXPECT_EQ(count_case(tally, PointColumns{xs.data(), ys.data(), xs.size()}, threads, apart_from), want);
        EXPECT_EQ(tally.pair_total(), 0u);
      }
    }
  }
}

TEST(CaseCount, KindsGoApartOnlyWithASecondThreadAndFromTheirThreshold) {
  struct Row {
    std::uint64_t n;
    unsigned threads;
    bool apart;
  };
  for (const Row& row : {Row{kinds_apart_from, 1, false}, Row{kinds_apart_from, 2, true},
                         Row{kinds_apart_from, 0, true}, Row{kinds_apart_from - 1, 2, false},
                         Row{kinds_apart_from - 1, 0, false}, Row{UINT64_MAX, 8, true}}) {
    SCOPED_TRACE(std::to_string(row.n) + " points, " + std::to_string(row.threads) + " threads");
    EXPECT_EQ(kinds_apart(row.n, row.threads), row.apart);
  }
}

}  // namespace
}  // namespace diag
