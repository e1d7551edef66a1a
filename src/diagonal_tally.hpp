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

#include <cstddef>
#include <cstdint>

#include "count_table.hpp"

namespace diag {

struct Point {
  std::int64_t x;
  std::int64_t y;
};

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class DiagonalTally {
 public:
  using Table = CountTable<Count, SlotLimit>;
  using Total = typename Table::Total;
  // Points per batch: enough slots in flight to hide a cache miss, few
  // enough that they are still in cache when their turn comes.
  static constexpr std::size_t batch = 16;

  explicit DiagonalTally(std::uint64_t seed = random_seed())
      : sums_(seed),
        differences_(seed ^ 0x9e3779b97f4a7c15u),
        wide_sums_(seed ^ 0x3c6ef372fe94f82au),
        wide_differences_(seed ^ 0xdaa66d2c7ddf743fu) {}

  // Adds `count` points, at most `batch` of them.
  void add(const Point* points, std::size_t count) {
    std::uint64_t sum_key[batch], difference_key[batch], sum_hash[batch], difference_hash[batch];
    bool plain[batch];
    for (std::size_t j = 0; j < count; ++j) {
      std::int64_t sum, difference;
      bool sum_wraps = __builtin_add_overflow(points[j].x, points[j].y, &sum);
      bool difference_wraps = __builtin_sub_overflow(points[j].y, points[j].x, &difference);
      plain[j] = !(sum_wraps | difference_wraps);
      if (!plain[j]) [[unlikely]] {
        add_wide(points[j].x, points[j].y);
        continue;
      }
      sum_key[j] = static_cast<std::uint64_t>(sum);
      difference_key[j] = static_cast<std::uint64_t>(difference);
      sum_hash[j] = sums_.hash(sum_key[j]);
      difference_hash[j] = differences_.hash(difference_key[j]);
      sums_.prefetch(sum_hash[j]);
      differences_.prefetch(difference_hash[j]);
    }
    for (std::size_t j = 0; j < count; ++j) {
      if (!plain[j]) continue;
      sums_.add(sum_key[j], sum_hash[j]);
      differences_.add(difference_key[j], difference_hash[j]);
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
  const Table& difference_table() const { return differences_; }

 private:
  // A point with a key beyond 64 bits: each key goes to the table its
  // overflow says.
  [[gnu::noinline]] void add_wide(std::int64_t x, std::int64_t y) {
    std::int64_t sum, difference;
    if (__builtin_add_overflow(x, y, &sum))
      wide_sums_.add(static_cast<std::uint64_t>(sum));
    else
      sums_.add(static_cast<std::uint64_t>(sum));
    if (__builtin_sub_overflow(y, x, &difference))
      wide_differences_.add(static_cast<std::uint64_t>(difference));
    else
      differences_.add(static_cast<std::uint64_t>(difference));
  }

  Table sums_;
  Table differences_;
  Table wide_sums_;
  Table wide_differences_;
};

}  // namespace diag
