// The sorted key list against a map of counts: keys over ranges that take
// one, two and three passes, at the edges of what a list of 32-bit offsets
// holds, past its room, and reused from case to case.
#include "count/sorted_keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace diag {
namespace {

struct Counted {
  u128 pairs = 0;
  std::size_t distinct = 0;
};
Counted model_of(const std::vector<std::uint64_t>& keys) {
  std::map<std::uint64_t, std::uint64_t> counts;
  for (std::uint64_t k : keys) ++counts[k];
  Counted c;
  for (auto [key, n] : counts) c.pairs += u128{n} * (n - 1);
  c.distinct = counts.size();
  return c;
}

// `n` keys from `first` on, spread over `span` keys, with repeats.
std::vector<std::uint64_t> spread(std::mt19937_64& rng, std::uint64_t first, std::uint64_t span, std::size_t n) {
  std::vector<std::uint64_t> keys{first};
  for (std::size_t i = 1; i < n; ++i) keys.push_back(first + rng() % span);
  return keys;
}

TEST(SortedKeys, CountsEveryRangeItHoldsAsAMapDoes) {
  std::mt19937_64 rng(3);
  const std::uint64_t two31 = std::uint64_t{1} << 31;
  struct Row {
    const char* name;
    std::vector<std::uint64_t> keys;
  };
  const Row rows[] = {
      {"none", {}},
      {"one key", {42}},
      {"one key many times", std::vector<std::uint64_t>(5000, 9)},
      {"a short range: one pass", spread(rng, 1000, 2000, 3000)},
      {"a range of 2^11 + 1: two passes", spread(rng, 0, 2049, 6000)},
      {"a range of 2^22: two passes", spread(rng, 77, std::uint64_t{1} << 22, 50000)},
      {"a range of 2^22 + 1: three passes", spread(rng, 77, (std::uint64_t{1} << 22) + 1, 50000)},
      {"the first key less 2^31 to it plus 2^31 - 1", {two31 * 5, two31 * 4, two31 * 6 - 1, two31 * 4, two31 * 5}},
      {"keys across 2^64, wrapped", {UINT64_MAX - 2, 3, UINT64_MAX, 3, 0, UINT64_MAX}},
      {"keys across the signed keys' turn", {std::uint64_t{INT64_MAX}, std::uint64_t{INT64_MAX} + 1,
                                             std::uint64_t{INT64_MAX}, std::uint64_t{INT64_MAX} - 5}},
      {"keys in descending order", [] {
         std::vector<std::uint64_t> k;
         for (std::uint64_t i = 100000; i > 0; --i) k.push_back(i / 3);
         return k;
       }()},
  };
  SortedKeys list(1 << 17);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (std::uint64_t k : row.keys) ASSERT_TRUE(list.add(k));
    const Counted want = model_of(row.keys);
    EXPECT_EQ(list.pair_total(), want.pairs);
    EXPECT_EQ(list.distinct(), want.distinct);
    // Counted again, and key by key, with nothing lost to the sort.
    EXPECT_EQ(list.pair_total(), want.pairs);
    std::vector<std::uint64_t> back;
    list.for_each([&](std::uint64_t k) { back.push_back(k); });
    EXPECT_EQ(model_of(back).pairs, want.pairs);
    EXPECT_EQ(back.size(), row.keys.size());
    std::map<std::uint64_t, std::uint64_t> counts;
    for (std::uint64_t k : row.keys) ++counts[k];
    std::map<std::uint64_t, std::uint64_t> listed;
    list.for_each_count([&](std::uint64_t k, std::uint64_t c) { listed[k] += c; });
    EXPECT_EQ(listed, counts);
    list.clear();
  }
}

TEST(SortedKeys, RefusesKeysItCantHoldAndKeepsCountingAfterAnAsk) {
  const std::uint64_t two31 = std::uint64_t{1} << 31;
  {
    SortedKeys list(100);
    ASSERT_TRUE(list.add(two31 * 3));
    EXPECT_FALSE(list.add(two31 * 2 - 1));  // 2^31 + 1 below the first
    EXPECT_FALSE(list.add(two31 * 4));      // 2^31 above it
    EXPECT_TRUE(list.add(two31 * 2));
    EXPECT_TRUE(list.add(two31 * 4 - 1));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.pair_total(), 0u);
  }
  {
    // Room for 4: the fifth is refused; an ask between adds counts them all.
    SortedKeys list(4);
    for (std::uint64_t k : {5, 6, 5}) ASSERT_TRUE(list.add(k));
    EXPECT_EQ(list.pair_total(), 2u);
    ASSERT_TRUE(list.add(6));
    EXPECT_FALSE(list.add(5));
    EXPECT_EQ(list.pair_total(), 4u);
    EXPECT_EQ(list.distinct(), 2u);
    // Emptied, the next case's first key sets the range afresh.
    list.clear();
    EXPECT_EQ(list.pair_total(), 0u);
    EXPECT_TRUE(list.add(two31 * 40));
    EXPECT_TRUE(list.add(two31 * 40));
    EXPECT_EQ(list.pair_total(), 2u);
  }
  {
    // Planned for fewer keys than come: its room grows up to `most` and no
    // further, with the sort's scratch as large.
    SortedKeys list(5000);
    list.plan(100);
    for (std::uint64_t k = 0; k < 5000; ++k) ASSERT_TRUE(list.add(k % 700));
    EXPECT_FALSE(list.add(1));
    EXPECT_EQ(list.distinct(), 700u);
    EXPECT_LE(list.kept_bytes(), 2 * 5000 * sizeof(std::uint32_t));
  }
}

}  // namespace
}  // namespace diag
