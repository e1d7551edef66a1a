// The key log against a map: every count of logs that span one bucket or
// many, with repeats or none, asked for once or between adds; its estimate
// of distinct keys; and its word on repeats.
#include "key_log.hpp"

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
// range (the top bits pick a key's bucket, so they must vary), some of them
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

TEST(KeyLog, CountsAsAMapDoesOverOneBucketOrMany) {
  std::mt19937_64 rng(7);
  struct Shape {
    std::size_t n, distinct, first_room;
  };
  // One bucket, exactly full, one past it, and many; keys nearly all new,
  // about half repeated, or a few repeated very often; the log grown from
  // room for one key or already large enough.
  const Shape shapes[] = {{1, 1, 1},          {5, 3, 1},          {2048, 4000000, 1},  {2049, 4000000, 1},
                          {20000, 20000, 16}, {20000, 10000, 1},  {30000, 7, 1},       {70000, 1 << 30, 1 << 17},
                          {9000, 2, 1 << 20}, {100000, 60000, 3}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.n) + " keys of " + std::to_string(shape.distinct));
    KeyLog<std::uint64_t> log(rng(), shape.first_room);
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
    // Its entries are the keys, in the order logged.
    std::size_t i = 0;
    bool same = true;
    log.for_each([&](std::uint64_t key) { same &= key == keys[i++]; });
    EXPECT_TRUE(same);
    EXPECT_EQ(i, shape.n);
    log.clear();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.pair_total(), 0u);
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

}  // namespace
}  // namespace diag
