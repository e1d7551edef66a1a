// The diagonal tally of one case: how many points lie on each diagonal, and
// the pair total that follows from those counts.
//
// Contract:
// - add(points) files each point under its sum diagonal (x + y) and its
//   difference diagonal (y - x).  Two points share a diagonal only when the
//   true sums (or true differences) are equal: the keys never wrap.
// - pair_total() is the sum of c * (c - 1) over every diagonal of both kinds,
//   where c is the number of points on it, computed without wrapping.
// - reset() empties the tally for the next case.
// - The two kinds are counted apart (sums() and differences()), so that two
//   threads can count one each: nothing is shared between them.
//
// Exact keys.  The true sum of two signed 64-bit values needs 65 bits.  When
// it fits in 64 bits it is the key itself.  When it does not, the wrapped sum
// (the true sum modulo 2^64) is exact too, as long as such keys are kept
// apart from the ordinary ones: a sum above INT64_MAX wraps to
// [INT64_MIN, -2] and a sum below INT64_MIN wraps to [0, INT64_MAX], so the
// two directions of overflow never meet, and each true sum maps to one key.
// The same holds for differences.  Keys that overflowed therefore go to
// tables of their own.
//
// Speed.  Points come in batches: the keys of a whole batch are hashed and
// their slots asked for first, and counted after, so that the cache misses of
// a large table overlap instead of following one another.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "count_table.hpp"
#include "point.hpp"

namespace diag {

enum class Diagonal { sum, difference };

// One kind of diagonal: the keys that fit in 64 bits in one table, those
// that leave them in another (see the note on exact keys above).
template <Diagonal Kind, class Count, std::uint32_t SlotLimit = UINT32_MAX>
class DiagonalCounter {
 public:
  using Table = CountTable<Count, SlotLimit>;
  // Points per batch: enough slots in flight to hide a cache miss, few
  // enough that they are still in cache when their turn comes.
  static constexpr std::size_t batch = 16;

  DiagonalCounter(std::uint64_t seed, std::uint64_t wide_seed, const TableSizes& sizes)
      : cached_capacity_(sizes.cached_capacity), keys_(seed, sizes), wide_keys_(wide_seed, sizes) {}

  // The point's key, wrapped; true when the true key leaves 64 bits.
  static bool key_of(const Point& p, std::uint64_t& key) {
    std::int64_t k;
    bool overflow = Kind == Diagonal::sum ? __builtin_add_overflow(p.x, p.y, &k)
                                          : __builtin_sub_overflow(p.y, p.x, &k);
    key = static_cast<std::uint64_t>(k);
    return overflow;
  }

  // A table that stays in cache has nothing to wait for: no batching.
  bool cached() const { return keys_.capacity() <= cached_capacity_; }

  void add_one(const Point& p) {
    std::uint64_t key;
    if (key_of(p, key)) [[unlikely]]
      wide_keys_.add(key);
    else
      keys_.add(key);
  }

  // A batched add in two steps: prepare() hashes the key and asks for its
  // slot, finish() counts it once the slot has had time to arrive.
  struct Pending {
    Table* table;
    std::uint64_t key;
    std::uint64_t hash;
    void finish() const { table->add(key, hash); }
  };
  void prepare(const Point& p, Pending& pending) {
    pending.table = key_of(p, pending.key) ? &wide_keys_ : &keys_;
    pending.hash = pending.table->hash(pending.key);
    pending.table->prefetch(pending.hash);
  }

  // Adds any number of points.
  void add(const Point* points, std::size_t count) {
    if (cached()) {
      // The table may outgrow the cache on the way; the next call batches.
      for (std::size_t j = 0; j < count; ++j) add_one(points[j]);
      return;
    }
    Pending pending[batch];
    for (std::size_t i = 0; i < count; i += batch) {
      std::size_t m = std::min(batch, count - i);
      for (std::size_t j = 0; j < m; ++j) prepare(points[i + j], pending[j]);
      for (std::size_t j = 0; j < m; ++j) pending[j].finish();
    }
  }

  u128 pair_total() const { return u128{keys_.pair_total()} + wide_keys_.pair_total(); }
  std::size_t distinct() const { return keys_.size() + wide_keys_.size(); }
  const Table& table() const { return keys_; }

  void reset() {
    keys_.reset();
    wide_keys_.reset();
  }

 private:
  std::size_t cached_capacity_;
  Table keys_;
  Table wide_keys_;
};

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class DiagonalTally {
 public:
  using Sums = DiagonalCounter<Diagonal::sum, Count, SlotLimit>;
  using Differences = DiagonalCounter<Diagonal::difference, Count, SlotLimit>;
  using Table = typename Sums::Table;
  // How many points the driver hands over at a time: a batch.
  static constexpr std::size_t batch = Sums::batch;

  // The four tables get seeds apart from one another: the golden ratio's
  // bits and multiples of them, so that no two tables place keys alike.
  static constexpr std::uint64_t difference_seed = 0x9e3779b97f4a7c15u;
  static constexpr std::uint64_t wide_sum_seed = 0x3c6ef372fe94f82au;
  static constexpr std::uint64_t wide_difference_seed = 0xdaa66d2c7ddf743fu;

  explicit DiagonalTally(std::uint64_t seed = random_seed(), const TableSizes& sizes = {})
      : sums_(seed, seed ^ wide_sum_seed, sizes),
        differences_(seed ^ difference_seed, seed ^ wide_difference_seed, sizes) {}

  // Adds `count` points, at most `batch` of them, to both kinds of diagonal:
  // the slots of both kinds are asked for before any is counted, so that
  // twice as many cache misses overlap as one kind alone would have.
  void add(const Point* points, std::size_t count) {
    assert(count <= batch);
    if (sums_.cached() && differences_.cached()) {
      for (std::size_t j = 0; j < count; ++j) {
        sums_.add_one(points[j]);
        differences_.add_one(points[j]);
      }
      return;
    }
    typename Sums::Pending sum[batch];
    typename Differences::Pending difference[batch];
    for (std::size_t j = 0; j < count; ++j) {
      sums_.prepare(points[j], sum[j]);
      differences_.prepare(points[j], difference[j]);
    }
    for (std::size_t j = 0; j < count; ++j) {
      sum[j].finish();
      difference[j].finish();
    }
  }

  void add(std::int64_t x, std::int64_t y) {
    Point p{x, y};
    add(&p, 1);
  }

  // No wrap is possible in practice: each kind of diagonal contributes at
  // most n (n - 1) < 2^128, so the sum of both stays below 2^128 while n is
  // below 2^63.5, and a case of that many points would need more than 2^65
  // bytes of input to get here.
  u128 pair_total() const { return sums_.pair_total() + differences_.pair_total(); }

  void reset() {
    sums_.reset();
    differences_.reset();
  }

  Sums& sums() { return sums_; }
  Differences& differences() { return differences_; }

  // For tests: the number of distinct diagonals of each kind, and a table.
  std::size_t distinct_sums() const { return sums_.distinct(); }
  std::size_t distinct_differences() const { return differences_.distinct(); }
  const Table& sum_table() const { return sums_.table(); }

 private:
  Sums sums_;
  Differences differences_;
};

}  // namespace diag
