// The count table: counts and pair totals against a plain map through many
// doublings and jumps (in place and not, from the default size and from two
// slots),
// counts beyond the slot's width, totals beyond 64 bits, and probe lengths on
// keys made to collide.
#include "count/count_table.hpp"
#include "count/direct_counts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace diag {
namespace {

template <class Table>
void expect_matches(const Table& table, const std::unordered_map<std::uint64_t, std::uint64_t>& model) {
  u128 total = 0;
  for (auto [key, c] : model) {
    ASSERT_EQ(table.count_of(key), c) << key;
    total += u128{c} * (c - 1);
  }
  EXPECT_EQ(table.size(), model.size());
  EXPECT_EQ(u128{table.pair_total()}, total);
}

TEST(CountTable, MatchesAMapThroughManyDoublings) {
  struct KeySet {
    const char* name;
    std::uint64_t (*key)(std::mt19937_64&, std::uint64_t i);
  };
  const std::vector<KeySet> sets = {
      {"random with repeats", [](std::mt19937_64& rng, std::uint64_t) { return rng() % 150000; }},
      {"full-width", [](std::mt19937_64& rng, std::uint64_t) { return rng(); }},
      // Keys made to collide in a table indexed by their low bits.
      {"multiples of 2^32", [](std::mt19937_64& rng, std::uint64_t) { return (rng() % 200000) << 32; }},
      {"equal modulo 2^44", [](std::mt19937_64& rng, std::uint64_t) { return ((rng() % 200000) << 44) | 12345; }},
      // ...and in one indexed by their high bits.
      {"differing in low bits only", [](std::mt19937_64& rng, std::uint64_t) { return 0xabcd000000000000u | (rng() % 200000); }},
      {"sequential", [](std::mt19937_64&, std::uint64_t i) { return i / 3; }},
  };
  for (const auto& set : sets) {
    for (std::uint64_t seed : {0ull, 1ull, 0x123456789abcdefull}) {
      SCOPED_TRACE(std::string(set.name) + " seed " + std::to_string(seed));
      std::mt19937_64 rng(seed + 99);
      CountTable<std::uint64_t> table(seed);
      std::unordered_map<std::uint64_t, std::uint64_t> model;
      // Enough keys to grow past the size where tables grow in place.
      for (std::uint64_t i = 0; i < 400000; ++i) {
        std::uint64_t k = set.key(rng, i);
        table.add(k);
        ++model[k];
      }
      EXPECT_GE(table.capacity() * 12, std::size_t{1} << 20);
      expect_matches(table, model);
      // Probe runs stay short whatever the keys: no flood.  (A run of 200 at
      // this load would take odds far below one in a billion.)
      EXPECT_LT(table.longest_probe(), 200u);

      // Reused after a reset, the table starts from nothing.
      table.reset();
      EXPECT_EQ(table.size(), 0u);
      EXPECT_EQ(table.pair_total(), 0u);
      EXPECT_EQ(table.count_of(set.key(rng, 0)), 0u);
      model.clear();
      for (std::uint64_t i = 0; i < 1000; ++i) {
        std::uint64_t k = set.key(rng, i);
        table.add(k);
        ++model[k];
      }
      expect_matches(table, model);
    }
  }
}

TEST(CountTable, TinyTablesGrowAndShrinkMatchingAMap) {
  // Two slots to start with, and mapped memory from the first byte or from a
  // few pages on: every doubling rehashes, and most do it in place.
  for (std::size_t mapped_from : {std::size_t{0}, std::size_t{3} << 12, SIZE_MAX}) {
    SCOPED_TRACE("mapped from " + std::to_string(mapped_from));
    TableSizes sizes{.first_capacity = 2, .mapped_from = mapped_from};
    CountTable<std::uint64_t> table(77, sizes);
    std::mt19937_64 rng(5);
    for (int round = 0; round < 3; ++round) {
      std::unordered_map<std::uint64_t, std::uint64_t> model;
      // A large case, then small ones: the table shrinks back and grows again.
      int keys = round == 0 ? 50000 : 300;
      for (int i = 0; i < keys; ++i) {
        std::uint64_t k = rng() % (keys * 2);
        table.add(k);
        ++model[k];
      }
      expect_matches(table, model);
      table.reset();
      // A few keys in the large table: it is given back for two slots.
      if (round == 1) {
        EXPECT_EQ(table.capacity(), 2u);
      }
    }
  }
}

TEST(CountTable, KeepsItsBlockForTheNextCaseWithinItsBound) {
  // A table mapped from its first slots, or from malloc: a case of 20000
  // keys grows it to 32768 slots (384 KiB).  Within the bound, the block
  // outlives the case:
  // the next case of as many keys grows into it again, and a small one
  // starts it small without giving it back; past the bound, the block goes
  // back when the case ends.
  for (auto [keep, mapped_from] : {std::pair{std::size_t{1} << 20, std::size_t{0}}, {std::size_t{100000}, std::size_t{0}},
                                   {std::size_t{1} << 20, SIZE_MAX}, {std::size_t{100000}, SIZE_MAX}}) {
    SCOPED_TRACE("keep " + std::to_string(keep) + ", mapped from " + std::to_string(mapped_from));
    CountTable<std::uint64_t> table(3, TableSizes{.first_capacity = 2, .mapped_from = mapped_from, .keep_bytes = keep});
    std::mt19937_64 rng(9);
    const std::size_t block = 32768 * sizeof(SlotStore::Slot);
    for (int keys : {20000, 20000, 300, 20000}) {
      std::unordered_map<std::uint64_t, std::uint64_t> model;
      for (int i = 0; i < keys; ++i) {
        std::uint64_t k = rng() % (keys * 4);
        table.add(k);
        ++model[k];
      }
      expect_matches(table, model);
      if (keys == 300 && keep < block) {
        EXPECT_LT(table.block_bytes(), block);
      } else {
        EXPECT_EQ(table.block_bytes(), block);
      }
      table.reset();
      EXPECT_EQ(table.size(), 0u);
      EXPECT_EQ(table.pair_total(), 0u);
      if (keep >= block) {
        EXPECT_EQ(table.block_bytes(), block);
        // A case that filled it sparsely leaves it small, in the same block.
        EXPECT_EQ(table.capacity(), keys == 300 ? 2u : 32768u);
      } else {
        EXPECT_LE(table.block_bytes(), 1024 * sizeof(SlotStore::Slot));
      }
    }
  }
}

TEST(CountTable, ReserveGrowsOnceToHoldTheKeysAskedFor) {
  // Asked for room for 40000 keys after a few, a table of two slots grows
  // once, to the 65536 slots that hold them at three quarters full, moving
  // the keys it has (in place, when mapped); it then takes them all without
  // growing again, and a smaller reserve changes nothing.
  for (std::size_t mapped_from : {std::size_t{0}, std::size_t{3} << 12, SIZE_MAX}) {
    SCOPED_TRACE("mapped from " + std::to_string(mapped_from));
    CountTable<std::uint64_t> table(11, TableSizes{.first_capacity = 2, .mapped_from = mapped_from});
    std::unordered_map<std::uint64_t, std::uint64_t> model;
    std::mt19937_64 rng(21);
    auto add = [&](std::uint64_t k) {
      table.add(k);
      ++model[k];
    };
    add(5);
    add(5);
    const std::size_t before = table.growths();
    table.reserve(40000);
    EXPECT_EQ(table.capacity(), 65536u);
    EXPECT_EQ(table.growths(), before + 1);
    EXPECT_EQ(table.room(), 65536u / 4 * 3 - 1);
    table.reserve(1000);
    EXPECT_EQ(table.capacity(), 65536u);
    while (table.size() < 40000) add(rng() >> (rng() % 2 ? 0 : 52));
    EXPECT_EQ(table.capacity(), 65536u);
    EXPECT_EQ(table.growths(), before + 1);
    expect_matches(table, model);
    EXPECT_LT(table.longest_probe(), 200u);
  }
}

TEST(CountTable, PairTotalsCarryPast64Bits) {
  // Totals that pass 2^64 need four billion points on one diagonal, beyond a
  // test's reach through add(); the running total is checked on its own.
  PairTotal total{.low = UINT64_MAX - 5};
  total.add(10);
  EXPECT_EQ(total.value(), (u128{1} << 64) + 4);
  std::mt19937_64 rng(8);
  PairTotal running;
  u128 model = 0;
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t v = rng() | (std::uint64_t{1} << 63);
    running.add(v);
    model += v;
  }
  EXPECT_EQ(running.value(), model);
  EXPECT_GT(model >> 64, 400u);
}

TEST(CountTable, CountsBeyondTheSlotWidthStayExact) {
  // A slot limit of 3 stands in for 2^32 - 1, which a test can't reach.
  CountTable<std::uint64_t, 3> table(5);
  std::unordered_map<std::uint64_t, std::uint64_t> model;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t k = rng() % 500;
    table.add(k);
    ++model[k];
  }
  expect_matches(table, model);
  table.reset();
  table.add(7);
  table.add(7);
  EXPECT_EQ(table.count_of(7), 2u);
  EXPECT_EQ(table.pair_total(), 2u);

  // Runs of one key, from below the limit to past it and on beyond it.
  table.reset();
  model.clear();
  for (int i = 0; i < 3000; ++i) {
    std::uint64_t k = rng() % 50;
    auto times = static_cast<std::uint32_t>(rng() % 5);
    table.add(k);
    if (times > 0) table.add_again(k, times);
    model[k] += 1 + times;
  }
  expect_matches(table, model);
}

TEST(CountTable, RunsOfOneKeyCountAsTheirAdds) {
  CountTable<std::uint64_t> table(9);
  std::unordered_map<std::uint64_t, std::uint64_t> model;
  std::mt19937_64 rng(4);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t k = rng() % 700;
    auto times = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % (CountTable<std::uint64_t>::max_again + 1) : 0);
    table.add(k);
    if (times > 0) table.add_again(k, times);
    model[k] += 1 + times;
  }
  expect_matches(table, model);
  // The narrow width, whose counts the driver keeps below 2^16.
  CountTable<std::uint32_t> narrow(9);
  narrow.add(5);
  narrow.add_again(5, 4096);
  narrow.add_again(5, 4096);
  EXPECT_EQ(narrow.count_of(5), 8193u);
  EXPECT_EQ(narrow.pair_total(), 8193u * 8192u);
}

TEST(DirectCounts, CountsAndTotalsMatchAMapBeyondTheSlotWidth) {
  // A limit of 3 stands in for 255.  A short range spills into its flat
  // array, a long one into the map; each range twice, the second time after
  // a reset, so that what the first left behind would show.
  DirectCounts<std::uint8_t, 3> direct;
  EXPECT_FALSE(direct.covers_offset(direct.offset_of(0)));
  const std::uint64_t flat_most = SpillCounts<std::uint8_t, 3>::flat_bytes_most / 8;
  for (const std::uint64_t length : {std::uint64_t{1000}, std::uint64_t{1000}, flat_most, 3 * flat_most,
                                     3 * flat_most, std::uint64_t{1000}}) {
    SCOPED_TRACE(length);
    const std::uint64_t step = length / 1000;
    // Counts moved in from a table, some beyond the limit already.
    const std::uint64_t base = static_cast<std::uint64_t>(std::int64_t{-500});
    // Moved in at the limit itself, one below it and beyond it: a count of
    // exactly the limit must not read as the mark alone.
    direct.start(base, length, 5 * 4 + 7 * 6 + 3 * 2 + 2 * 1);
    direct.set(10 * step, 5);
    direct.set(20 * step, 7);
    direct.set(30 * step, 3);
    direct.set(40 * step, 2);
    std::unordered_map<std::uint64_t, std::uint64_t> model = {
        {10 * step, 5}, {20 * step, 7}, {30 * step, 3}, {40 * step, 2}};
    EXPECT_EQ(direct.count_at(30 * step), 3u);
    direct.add(30 * step);
    ++model[30 * step];
    EXPECT_EQ(direct.count_at(30 * step), 4u);
    EXPECT_EQ(direct.pair_total(), 5u * 4 + 7 * 6 + 4 * 3 + 2 * 1);
    // Merged counts, past the limit and below it.
    direct.add_count(50 * step, 9);
    model[50 * step] += 9;
    direct.add_count(10 * step, 1);
    ++model[10 * step];
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; ++i) {
      const std::uint64_t key = base + rng() % 1000 * step;
      std::uint64_t offset = direct.offset_of(key);
      ASSERT_TRUE(direct.covers_offset(offset));
      direct.add(offset);
      ++model[offset];
    }
    u128 total = 0;
    for (auto [offset, c] : model) {
      EXPECT_EQ(direct.count_at(offset), c);
      total += u128{c} * (c - 1);
    }
    EXPECT_EQ(direct.pair_total(), total);
    // Keys beyond either end are not covered.
    EXPECT_FALSE(direct.covers_offset(direct.offset_of(static_cast<std::uint64_t>(std::int64_t{-501}))));
    EXPECT_FALSE(direct.covers_offset(direct.offset_of(base + length)));
    direct.reset();
    EXPECT_FALSE(direct.active());
    EXPECT_EQ(direct.pair_total(), 0u);
  }
}

TEST(CountTable, SeedsDifferFromRunToRun) {
  EXPECT_NE(random_seed(), random_seed());
  CountTable<std::uint64_t> a(1), b(2);
  EXPECT_NE(a.hash(0), b.hash(0));
}

}  // namespace
}  // namespace diag
