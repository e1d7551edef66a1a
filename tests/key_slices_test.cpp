// Key slices: the sort grouping points by slice in order, common keys
// spread over the slices, and the counters of a kind's slices counting it
// whole between them, case after case.
#include "count/key_slices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "count/diagonal_tally.hpp"
#include "models.hpp"

namespace diag {
namespace {

std::uint64_t sum_key(const Point& p) { return static_cast<std::uint64_t>(p.x) + static_cast<std::uint64_t>(p.y); }
std::uint64_t difference_key(const Point& p) {
  return static_cast<std::uint64_t>(p.y) - static_cast<std::uint64_t>(p.x);
}

std::vector<Point> mixed_points(std::size_t n, std::mt19937_64& rng) {
  constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                         high = std::numeric_limits<std::int64_t>::max();
  std::vector<Point> points;
  for (std::size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:  // keys beyond 64 bits, both ways
        points.push_back(
            {rng() % 2 ? high - static_cast<std::int64_t>(rng() % 9) : low + static_cast<std::int64_t>(rng() % 9),
             rng() % 2 ? high : low});
        break;
      case 1:  // a dense box
        points.push_back({static_cast<std::int64_t>(rng() % 20000) - 10000, static_cast<std::int64_t>(rng() % 20000)});
        break;
      case 2:  // alike in their low 32 bits
        points.push_back({static_cast<std::int64_t>((rng() % 1000) << 32), 0});
        break;
      default:
        points.push_back({static_cast<std::int64_t>(rng()), static_cast<std::int64_t>(rng())});
    }
  }
  return points;
}

// Mixed points (keys beyond 64 bits among them); points in a short range,
// both of whose kinds lie in one slice; and points on one sum diagonal,
// whose differences spread.
TEST(KeySlices, TheSortGroupsPointsBySliceInOrder) {
  std::mt19937_64 rng(11);
  for (unsigned slices : {1u, 3u, 8u}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{4096}}) {
      std::vector<std::pair<const char*, std::vector<Point>>> families = {{"mixed", mixed_points(n, rng)}};
      families.push_back({"a short range", {}});
      families.push_back({"one sum diagonal", {}});
      for (std::size_t i = 0; i < n; ++i) {
        families[1].second.push_back({static_cast<std::int64_t>(rng() % 100), static_cast<std::int64_t>(rng() % 100)});
        const auto t = static_cast<std::int64_t>(rng() >> 2);
        families[2].second.push_back({t, 12345 - t});
      }
      for (const auto& [name, points] : families) {
        SCOPED_TRACE(std::string(name) + ", " + std::to_string(slices) + " slices, " + std::to_string(n) + " points");
        std::vector<Point> by_sum(n), by_difference(n);
        std::vector<std::uint32_t> sum_starts(slices + 1), difference_starts(slices + 1);
        std::vector<std::uint8_t> ids(2 * n);
        sort_by_slices(points.data(), n, slices,
                       {{by_sum.data(), sum_starts.data()}, {by_difference.data(), difference_starts.data()}},
                       ids.data());
        for (auto [sorted, starts, key] : {std::tuple{&by_sum, &sum_starts, &sum_key},
                                           std::tuple{&by_difference, &difference_starts, &difference_key}}) {
          // The model: each slice's points, in input order, one slice after another.
          std::vector<Point> want;
          std::vector<std::uint32_t> want_starts{0};
          for (unsigned j = 0; j < slices; ++j) {
            for (const Point& p : points)
              if (slice_of(key(p), slices) == j) want.push_back(p);
            want_starts.push_back(static_cast<std::uint32_t>(want.size()));
          }
          ASSERT_EQ(*starts, want_starts);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ((*sorted)[i].x, want[i].x) << i;
            ASSERT_EQ((*sorted)[i].y, want[i].y) << i;
          }
        }
        // Held as x and y apart, they sort alike.
        std::vector<std::int64_t> xs, ys;
        for (const Point& p : points) {
          xs.push_back(p.x);
          ys.push_back(p.y);
        }
        std::vector<Point> columns_by_sum(n), columns_by_difference(n);
        std::vector<std::uint32_t> columns_sum_starts(slices + 1), columns_difference_starts(slices + 1);
        sort_by_slices(xs.data(), ys.data(), n, slices,
                       {{columns_by_sum.data(), columns_sum_starts.data()},
                        {columns_by_difference.data(), columns_difference_starts.data()}},
                       ids.data());
        EXPECT_EQ(columns_sum_starts, sum_starts);
        EXPECT_EQ(columns_difference_starts, difference_starts);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(columns_by_sum[i].x == by_sum[i].x && columns_by_sum[i].y == by_sum[i].y) << i;
          ASSERT_TRUE(columns_by_difference[i].x == by_difference[i].x &&
                      columns_by_difference[i].y == by_difference[i].y) << i;
        }
      }
    }
  }
}

// The keys the bench and the programs meet spread over the slices, none
// with less than half its share: keys in arithmetic progression, keys alike
// in their low 32 bits, and random ones.
TEST(KeySlices, BlocksOfCommonKeysSpreadOverTheSlices) {
  std::mt19937_64 rng(3);
  const std::vector<std::pair<const char*, std::vector<std::uint64_t>>> families = {
      {"a dense range",
       [] {
         std::vector<std::uint64_t> k;
         for (std::uint64_t i = 0; i < (std::uint64_t{1} << 22); i += 64) k.push_back(i - (std::uint64_t{1} << 21));
         return k;
       }()},
      {"k * 2^32",
       [] {
         std::vector<std::uint64_t> k;
         for (std::uint64_t i = 0; i < 65536; ++i) k.push_back(i << 32);
         return k;
       }()},
      {"random",
       [&] {
         std::vector<std::uint64_t> k(65536);
         for (auto& key : k) key = rng();
         return k;
       }()},
  };
  for (const auto& [name, keys] : families) {
    for (unsigned slices : {2u, 3u, 4u, 7u}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(slices) + " slices");
      std::vector<std::size_t> in(slices);
      for (std::uint64_t key : keys) ++in[slice_of(key, slices)];
      for (unsigned j = 0; j < slices; ++j) EXPECT_GT(in[j] * slices * 2, keys.size()) << "slice " << j;
    }
  }
}

// A kind counted by one counter a slice, each given only its slice's points
// and told so, case after case with resets between: the totals add up to
// the model's, with small thresholds so that the keys go through tables,
// direct arrays over ranges of many blocks, and logs.
TEST(KeySlices, AKindsSlicesCountItWholeCaseAfterCase) {
  const TallySizes logs{.table = {.first_capacity = 2},
                        .cached_capacity = 0,
                        .direct_from = 16,
                        .direct_budget = 1 << 20,
                        .log_from = 16,
                        .log_first_room = 1,
                        .log_chunk_keys = 2,
                        .log_part_keys = 4,
                        .costs = RouteCosts::every_route_pays()};
  TallySizes no_logs = logs;  // so that the dense keys go direct
  no_logs.log_from = 0;
  using Sums = DiagonalTally<std::uint64_t>::Sums;
  using Differences = DiagonalTally<std::uint64_t>::Differences;
  std::mt19937_64 rng(5);
  for (const TallySizes& sizes : {logs, no_logs})
    for (unsigned slices : {2u, 3u}) {
      std::vector<std::unique_ptr<Sums>> sums;
      std::vector<std::unique_ptr<Differences>> differences;
      for (unsigned j = 0; j < slices; ++j) {
        sums.push_back(std::make_unique<Sums>(rng(), rng(), sizes));
        differences.push_back(std::make_unique<Differences>(rng(), rng(), sizes));
        sums.back()->only_slice(j, slices);
        differences.back()->only_slice(j, slices);
      }
      for (int c = 0; c < 6; ++c) {
        SCOPED_TRACE(std::to_string(slices) + " slices, case " + std::to_string(c));
        // Dense keys over some 40000 (ten blocks), then scattered, then both.
        std::vector<Point> points;
        model::Points model_points;
        for (int i = 0; i < 3000; ++i) {
          const bool dense = c % 3 == 0 || (c % 3 == 2 && i % 2 == 0);
          const Point p = dense ? Point{static_cast<std::int64_t>(rng() % 20000) + 1000 * c,
                                        static_cast<std::int64_t>(rng() % 20000)}
                                : Point{static_cast<std::int64_t>(rng() >> 4), static_cast<std::int64_t>(rng() % 4)};
          points.push_back(p);
          model_points.emplace_back(p.x, p.y);
        }
        std::vector<Point> by_sum(points.size()), by_difference(points.size());
        std::vector<std::uint32_t> sum_starts(slices + 1), difference_starts(slices + 1);
        std::vector<std::uint8_t> ids(2 * points.size());
        sort_by_slices(points.data(), points.size(), slices,
                       {{by_sum.data(), sum_starts.data()}, {by_difference.data(), difference_starts.data()}},
                       ids.data());
        const Point* sum_points = by_sum.data();
        const Point* difference_points = by_difference.data();
        u128 total = 0;
        for (unsigned j = 0; j < slices; ++j) {
          sums[j]->expect(points.size() / slices);
          sums[j]->add(sum_points + sum_starts[j], sum_starts[j + 1] - sum_starts[j]);
          differences[j]->expect(points.size() / slices);
          differences[j]->add(difference_points + difference_starts[j],
                              difference_starts[j + 1] - difference_starts[j]);
          total += sums[j]->pair_total() + differences[j]->pair_total();
          sums[j]->reset();
          differences[j]->reset();
        }
        EXPECT_EQ(total, model::pair_total(model_points));
      }
    }
}

}  // namespace
}  // namespace diag
