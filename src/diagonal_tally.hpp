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

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "count_table.hpp"
#include "point.hpp"

namespace diag {

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class DiagonalTally {
 public:
  using Table = CountTable<Count, SlotLimit>;
  using Total = typename Table::Total;
  // Points per batch: enough slots in flight to hide a cache miss, few
  // enough that they are still in cache when their turn comes.
  static constexpr std::size_t batch = 16;

  // The four tables get seeds apart from one another: the golden ratio's
  // bits and multiples of them, so that no two tables place keys alike.
  static constexpr std::uint64_t difference_seed = 0x9e3779b97f4a7c15u;
  static constexpr std::uint64_t wide_sum_seed = 0x3c6ef372fe94f82au;
  static constexpr std::uint64_t wide_difference_seed = 0xdaa66d2c7ddf743fu;

  explicit DiagonalTally(std::uint64_t seed = random_seed(), const TableSizes& sizes = {})
      : cached_capacity_(sizes.cached_capacity),
        sums_(seed, sizes),
        differences_(seed ^ difference_seed, sizes),
        wide_sums_(seed ^ wide_sum_seed, sizes),
        wide_differences_(seed ^ wide_difference_seed, sizes) {}

  // Adds `count` points, at most `batch` of them.
  void add(const Point* points, std::size_t count) {
    assert(count <= batch);
    if (sums_.capacity() <= cached_capacity_ && differences_.capacity() <= cached_capacity_) {
      // Tables this small stay in cache: nothing to wait for, so no batching.
      for (std::size_t j = 0; j < count; ++j) add_one(points[j].x, points[j].y);
      return;
    }
    std::uint64_t sum_key[batch], difference_key[batch], sum_hash[batch], difference_hash[batch];
    Table* sum_table[batch];
    Table* difference_table[batch];
    for (std::size_t j = 0; j < count; ++j) {
      std::int64_t sum, difference;
      sum_table[j] = __builtin_add_overflow(points[j].x, points[j].y, &sum) ? &wide_sums_ : &sums_;
      difference_table[j] =
          __builtin_sub_overflow(points[j].y, points[j].x, &difference) ? &wide_differences_ : &differences_;
      sum_key[j] = static_cast<std::uint64_t>(sum);
      difference_key[j] = static_cast<std::uint64_t>(difference);
      sum_hash[j] = sum_table[j]->hash(sum_key[j]);
      difference_hash[j] = difference_table[j]->hash(difference_key[j]);
      sum_table[j]->prefetch(sum_hash[j]);
      difference_table[j]->prefetch(difference_hash[j]);
    }
    for (std::size_t j = 0; j < count; ++j) {
      sum_table[j]->add(sum_key[j], sum_hash[j]);
      difference_table[j]->add(difference_key[j], difference_hash[j]);
    }
  }

  void add(std::int64_t x, std::int64_t y) {
    Point p{x, y};
    add(&p, 1);
  }

  // The wrapped result is the key; the overflow flag picks its table (see
  // the note on exact keys above).
  void add_one(std::int64_t x, std::int64_t y) {
    std::int64_t sum, difference;
    if (__builtin_add_overflow(x, y, &sum)) [[unlikely]]
      wide_sums_.add(static_cast<std::uint64_t>(sum));
    else
      sums_.add(static_cast<std::uint64_t>(sum));
    if (__builtin_sub_overflow(y, x, &difference)) [[unlikely]]
      wide_differences_.add(static_cast<std::uint64_t>(difference));
    else
      differences_.add(static_cast<std::uint64_t>(difference));
  }

  // No wrap is possible in practice: each kind of diagonal contributes at
  // most n (n - 1) < 2^128, so the sum of both stays below 2^128 while n is
  // below 2^63.5, and a case of that many points would need more than 2^65
  // bytes of input to get here.
  u128 pair_total() const {
    return u128{sums_.pair_total()} + differences_.pair_total() + wide_sums_.pair_total() +
           wide_differences_.pair_total();
  }

  void reset() {
    sums_.reset();
    differences_.reset();
    wide_sums_.reset();
    wide_differences_.reset();
  }

  // For tests: the number of distinct diagonals of each kind, and the tables.
  std::size_t distinct_sums() const { return sums_.size() + wide_sums_.size(); }
  std::size_t distinct_differences() const {
    return differences_.size() + wide_differences_.size();
  }
  const Table& sum_table() const { return sums_; }

 private:
  std::size_t cached_capacity_;
  Table sums_;
  Table differences_;
  Table wide_sums_;
  Table wide_differences_;
};

}  // namespace diag
