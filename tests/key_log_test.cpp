// The key log against a map: every count of logs that span one part or
// many, in chunks of any size, with repeats or none, asked for once or
// between adds; its estimate of distinct keys; and its word on repeats.
#include "count/key_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace diag {
namespace {

struct Model {
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  u128 pair_total() const {
    u128 total = 0;
    for (auto [key, c] : counts) total += u128{c} * (c - 1);
    return total;
  }
};

// Keys drawn from a pool of `distinct` keys spread over the whole 64-bit
// range (the top bits pick a key's part, so they must vary), some of them
// alike in their low 32 bits, as crafted keys are; a pool of at least `n`
// keys gives keys that are nearly all new.
std::vector<std::uint64_t> draw(std::mt19937_64& rng, std::size_t n, std::size_t distinct) {
  auto fresh = [&](std::size_t i) { return i % 3 == 0 ? rng() << 32 : rng(); };
  std::vector<std::uint64_t> pool(std::min(distinct, n));
  for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = fresh(i);
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = distinct >= n ? fresh(i) : pool[rng() % distinct];
  return keys;
}

TEST(KeyLog, CountsAsAMapDoesOverOnePartOrMany) {
  std::mt19937_64 rng(7);
  struct Shape {
    std::size_t n, distinct, first_room, chunk_keys, part_keys, planned;
  };
  // One part, exactly full, one past it, and many; keys nearly all new,
  // about half repeated, or a few repeated very often; the log grown from
  // room for one key or already large enough; chunks of one key, of a few,
  // or the programs' own; plans for as many keys as come, for none, or for
  // far more than come (most parts left empty).
  constexpr std::size_t many = std::size_t{1} << 40;
  const Shape shapes[] = {{1, 1, 1, 128, 2048, 1},
                          {5, 3, 1, 1, 1, 5},
                          {2048, 4000000, 1, 128, 2048, 2048},
                          {2049, 4000000, 1, 128, 2048, 2049},
                          {20000, 20000, 16, 128, 2048, 20000},
                          {20000, 10000, 1, 4, 8, 20000},
                          {30000, 7, 1, 2, 16, 30000},
                          {70000, 1 << 30, 1 << 17, 128, 2048, 0},
                          {9000, 2, 1 << 20, 3, 2048, many},
                          {100000, 60000, 3, 128, 2048, 100000},
                          {300000, 1 << 30, 1, 128, 2048, 300000},
                          {50000, 1 << 30, 5, 16, 1, many}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.n) + " keys of " + std::to_string(shape.distinct) + ", chunks of " +
                 std::to_string(shape.chunk_keys) + ", parts of " + std::to_string(shape.part_keys));
    KeyLog<std::uint64_t> log(rng(), shape.first_room, shape.chunk_keys, shape.part_keys);
    log.plan(shape.planned);
    Model model;
    std::vector<std::uint64_t> keys = draw(rng, shape.n, shape.distinct);
    // Asked for part way, then again after more adds, then twice at the end.
    std::size_t half = shape.n / 2;
    for (std::size_t i = 0; i < half; ++i) {
      log.add(keys[i]);
      ++model.counts[keys[i]];
    }
    EXPECT_EQ(log.pair_total(), model.pair_total());
    EXPECT_EQ(log.distinct(), model.counts.size());
    for (std::size_t i = half; i < shape.n; ++i) {
      log.add(keys[i]);
      ++model.counts[keys[i]];
    }
    ASSERT_EQ(log.size(), shape.n);
    EXPECT_EQ(log.pair_total(), model.pair_total());
    EXPECT_EQ(log.pair_total(), model.pair_total());
    EXPECT_EQ(log.distinct(), model.counts.size());
    // Its entries are the keys logged, each once.
    std::vector<std::uint64_t> entries;
    log.for_each([&](std::uint64_t key) { entries.push_back(key); });
    std::sort(entries.begin(), entries.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(entries, keys);
    log.clear();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.pair_total(), 0u);
    // Cleared, it is one part again.
    log.add(keys[0]);
    log.add(keys[0]);
    EXPECT_EQ(log.pair_total(), 2u);
  }
}

// The narrow width: 32-bit counts, whose totals are 64 bits.
TEST(KeyLog, CountsInTheNarrowWidth) {
  std::mt19937_64 rng(11);
  KeyLog<std::uint32_t> log(5, 1);
  Model model;
  for (std::uint64_t key : draw(rng, 50000, 9000)) {
    log.add(key);
    ++model.counts[key];
  }
  EXPECT_EQ(u128{log.pair_total()}, model.pair_total());
  EXPECT_EQ(log.distinct(), model.counts.size());
}

TEST(KeyLog, EstimatesItsDistinctKeysAndSaysWhenTheyRepeatMuch) {
  std::mt19937_64 rng(3);
  for (std::size_t distinct : {100u, 5000u, 300000u}) {
    SCOPED_TRACE(distinct);
    DistinctSketch sketch;
    SeededHash hash(rng());
    for (std::size_t i = 0; i < distinct; ++i) {
      std::uint64_t key = rng();
      sketch.add(hash(key));
      sketch.add(hash(key));  // a repeat changes nothing
    }
    EXPECT_NEAR(sketch.estimate(), static_cast<double>(distinct), 0.1 * static_cast<double>(distinct));
  }
  // Keys all new, or each three times: only those hold more than twice as
  // many entries as keys.
  const std::pair<std::size_t, bool> logs[] = {{1, false}, {3, false}, {40000, false}, {13333, true}, {5, true}};
  for (auto [distinct, repeats] : logs) {
    SCOPED_TRACE(distinct);
    KeyLog<std::uint64_t> log(rng(), 1);
    std::vector<std::uint64_t> keys(distinct);
    for (auto& key : keys) key = rng();
    std::size_t times = repeats ? 3 : 1;
    for (std::size_t t = 0; t < times; ++t)
      for (std::uint64_t key : keys) log.add(key);
    EXPECT_EQ(log.repeats_much(), repeats);
  }
}

// The estimate that steers a log back to the tables holds on keys of every
// shape, whatever the seed: random keys, keys alike in their low 32 bits
// (crafted to collide in a table that looks at those), and keys in
// arithmetic progression (points on a grid), which the tables' hash alone
// left 0.1x to 1.8x off.
TEST(KeyLog, EstimatesDistinctKeysOfEveryShapeOverManySeeds) {
  const std::size_t n = 100000;
  const std::pair<const char*, std::uint64_t (*)(std::uint64_t, std::mt19937_64&)> shapes[] = {
      {"random", [](std::uint64_t, std::mt19937_64& rng) { return rng(); }},
      {"k * 2^32", [](std::uint64_t i, std::mt19937_64&) { return (i + 1) << 32; }},
      {"(3i + 1) * 2^24", [](std::uint64_t i, std::mt19937_64&) { return (3 * i + 1) << 24; }},
      {"(3i + 1) * 2", [](std::uint64_t i, std::mt19937_64&) { return (3 * i + 1) * 2; }},
  };
  std::mt19937_64 rng(19);
  for (auto [name, key_of] : shapes) {
    SCOPED_TRACE(name);
    double lowest = 2, highest = 0;
    for (int seed = 0; seed < 100; ++seed) {
      KeyLog<std::uint64_t> log(rng(), n);
      for (std::uint64_t i = 0; i < n; ++i) log.add(key_of(i, rng));
      const double ratio = log.estimated_distinct() / static_cast<double>(n);
      lowest = std::min(lowest, ratio);
      highest = std::max(highest, ratio);
    }
    EXPECT_GT(lowest, 0.9);
    EXPECT_LT(highest, 1.1);
  }
}

}  // namespace
}  // namespace diag
