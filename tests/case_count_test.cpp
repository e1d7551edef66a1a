// A whole case counted the one way every caller counts it: points held as
// pairs or as x and y apart, both kinds on one thread, apart on two, or in
// slices on many, against the model, and the tally empty after each, ready
// for the next.
#include "count/case_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "count/sliced_case.hpp"
#include "models.hpp"

namespace diag {
namespace {

constexpr std::int64_t kMax = INT64_MAX, kMin = INT64_MIN;

// A case's points held both ways a caller holds them.
struct Held {
  explicit Held(const model::Points& points) {
    for (auto [x, y] : points) {
      pairs.push_back({x, y});
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  std::vector<Point> pairs;
  std::vector<std::int64_t> xs, ys;
};

TEST(CaseCount, EveryWayOfHoldingAndSplittingACaseGivesItsPairTotal) {
  std::mt19937_64 rng(31);
  auto random = [&](std::size_t n, std::int64_t spread) { return model::random_box(rng, n, spread); };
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
    const Held held(shape.points);
    const auto& [pairs, xs, ys] = held;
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

// Cases counted in slices by many threads, one round or several, a last
// round that leaves threads without points, with the default sizes and with
// tiny ones (so that the slices' keys go through tables, direct arrays and
// logs), held as pairs and as columns; between them, the same tally counts
// dense cases on one thread, whose direct arrays would keep the counts of
// other slices' blocks if its kinds still took only slice 0's.
TEST(SlicedCase, EveryNumberOfSlicesGivesThePairTotalCaseAfterCase) {
  std::mt19937_64 rng(47);
  auto points_of = [&](std::size_t n, auto draw) {
    model::Points p;
    for (std::size_t i = 0; i < n; ++i) p.push_back(draw());
    return p;
  };
  auto uniform = [&](std::int64_t spread) {
    return [&rng, spread] {
      return std::pair{static_cast<std::int64_t>(rng() % (2 * spread + 1)) - spread,
                       static_cast<std::int64_t>(rng() % (2 * spread + 1)) - spread};
    };
  };
  struct Shape {
    const char* name;
    model::Points points;
  };
  const std::vector<Shape> shapes = {
      {"dense, rounds and a part", points_of(3 * 2 * 2 * chunk_points + 1001, uniform(400))},
      {"scattered, one round exactly", points_of(2 * 3 * chunk_points, uniform(kMax / 4))},
      {"fewer points than threads have room for", points_of(chunk_points + 3, uniform(50))},
      {"mixed, keys beyond 64 bits", [&] {
         model::Points p = points_of(40000, uniform(30000));
         for (std::size_t i = 0; i < p.size(); i += 3) p[i] = {i % 2 ? kMax - (i % 5) : kMin + (i % 7), i % 4 ? kMax : kMin};
         for (std::size_t i = 1; i < p.size(); i += 5) p[i] = {static_cast<std::int64_t>(rng() % 1000) << 32, 0};
         return p;
       }()},
  };
  const TallySizes tiny{.table = {.first_capacity = 2},
                        .cached_capacity = 0,
                        .direct_from = 16,
                        .direct_budget = 1 << 20,
                        .log_from = 64,
                        .log_first_room = 1,
                        .log_chunk_keys = 2,
                        .log_part_keys = 4,
                        .costs = RouteCosts::every_route_pays()};
  const model::Points dense = points_of(20000, uniform(3000));
  const u128 dense_total = model::pair_total(dense);
  std::vector<Point> dense_pairs;
  for (auto [x, y] : dense) dense_pairs.push_back({x, y});
  for (const TallySizes& sizes : {TallySizes{}, tiny}) {
    DiagonalTally<std::uint64_t> tally(rng(), sizes);
    KindSlices<std::uint64_t> slices;
    for (const Shape& shape : shapes) {
      const Held held(shape.points);
      const auto& [pairs, xs, ys] = held;
      const u128 want = model::pair_total(shape.points);
      for (const unsigned k : {2u, 3u, 8u}) {
        SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(k) + " slices" +
                     (sizes.direct_from == 16 ? ", tiny sizes" : ""));
        EXPECT_EQ(count_in_slices(tally, slices, PointPairs{pairs.data(), pairs.size()}, k), want);
        EXPECT_EQ(tally.pair_total(), 0u);
        EXPECT_EQ(count_in_slices(tally, slices, PointColumns{xs.data(), ys.data(), xs.size()}, k), want);
        EXPECT_EQ(tally.pair_total(), 0u);
        EXPECT_EQ(count_case(tally, PointPairs{dense_pairs.data(), dense_pairs.size()}), dense_total);
      }
    }
  }
}

// Threads past the CPUs count as the CPUs.
TEST(SlicedCase, SlicesFromTheirThresholdWithSixThreadsOrMore) {
  struct Row {
    std::uint64_t n;
    unsigned threads, cpus, slices;
  };
  for (const Row& row : {Row{slices_from, 6, 6, 3}, Row{slices_from - 1, 8, 8, 1}, Row{slices_from, 5, 8, 1},
                         Row{slices_from, 0, 5, 1}, Row{slices_from, 0, 7, 3}, Row{slices_from, 0, 8, 4},
                         Row{slices_from, 0, 15, 7}, Row{slices_from, 1, 15, 1}, Row{slices_from, 8, 4, 1},
                         Row{slices_from, 16, 8, 4}, Row{UINT64_MAX, 64, 64, most_case_slices}}) {
    SCOPED_TRACE(std::to_string(row.n) + " points, " + std::to_string(row.threads) + " threads, " +
                 std::to_string(row.cpus) + " CPUs");
    EXPECT_EQ(case_slices(row.n, row.threads, row.cpus), row.slices);
  }
}

}  // namespace
}  // namespace diag
