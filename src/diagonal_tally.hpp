// The diagonal tally of one case: how many points lie on each diagonal, and
// the pair total that follows from those counts.
//
// Contract:
// - add(x, y) files the point under its sum diagonal (x + y) and its
//   difference diagonal (y - x).  Two points share a diagonal only when the
//   true sums (or true differences) are equal: the keys never wrap.
// - pair_total() is the sum of c * (c - 1) over every diagonal of both kinds,
//   where c is the number of points on it, computed without wrapping.
// - reset() empties the tally for the next case and keeps its storage, unless
//   the storage has grown far beyond what the case needed.
//
// Exact keys.  The true sum of two signed 64-bit values needs 65 bits.  When it
// fits in 64 bits it is the key itself.  When it does not, the wrapped sum
// (the true sum modulo 2^64) is exact too, as long as such keys are kept
// apart from the ordinary ones: a sum above INT64_MAX wraps to
// [INT64_MIN, -2] and a sum below INT64_MIN wraps to [0, INT64_MAX], so the
// two directions of overflow never meet, and each true sum maps to one key.
// The same holds for differences.  Keys that overflowed therefore go to a
// second table of their own.
//
// Counts are of the width the program counts in; a case never has more
// points than its count, which the driver keeps within that width.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <type_traits>

namespace diag {

using u128 = unsigned __int128;

// A seeded hash for 64-bit keys.  The seed is drawn afresh for every run, so
// nobody can prepare keys that pile up in one place of the table; the
// finaliser of MurmurHash3 then spreads every input bit over every output bit.
struct SeededHash {
  std::uint64_t seed = 0;
  using is_avalanching = std::true_type;
  std::size_t operator()(std::uint64_t key) const noexcept {
    std::uint64_t h = key ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

// A fresh seed from the operating system's random source.
std::uint64_t random_seed();

template <class Count>
class DiagonalTally {
 public:
  using Table = boost::unordered_flat_map<std::uint64_t, Count, SeededHash>;

  explicit DiagonalTally(std::uint64_t seed = random_seed())
      : sums_(0, SeededHash{seed}),
        differences_(0, SeededHash{seed ^ 0x9e3779b97f4a7c15u}),
        wide_sums_(0, SeededHash{seed ^ 0x3c6ef372fe94f82au}),
        wide_differences_(0, SeededHash{seed ^ 0xdaa66d2c7ddf743fu}) {}

  void add(std::int64_t x, std::int64_t y) {
    std::int64_t sum, difference;
    // The wrapped result is the key; the overflow flag says which table it
    // belongs to (see the note on exact keys above).
    if (__builtin_add_overflow(x, y, &sum)) [[unlikely]]
      ++wide_sums_[static_cast<std::uint64_t>(sum)];
    else
      ++sums_[static_cast<std::uint64_t>(sum)];
    if (__builtin_sub_overflow(y, x, &difference)) [[unlikely]]
      ++wide_differences_[static_cast<std::uint64_t>(difference)];
    else
      ++differences_[static_cast<std::uint64_t>(difference)];
  }

  // No wrap is possible in practice: each kind of diagonal contributes at
  // most n (n - 1) < 2^128, so the sum of both stays below 2^128 while n is
  // below 2^63.5, and a case of that many points would need more than 2^65
  // bytes of input to reach this point.
  u128 pair_total() const {
    return table_total(sums_) + table_total(differences_) + table_total(wide_sums_) +
           table_total(wide_differences_);
  }

  void reset() {
    reset_table(sums_);
    reset_table(differences_);
    reset_table(wide_sums_);
    reset_table(wide_differences_);
  }

  // For tests: the number of distinct diagonals of each kind.
  std::size_t distinct_sums() const { return sums_.size() + wide_sums_.size(); }
  std::size_t distinct_differences() const {
    return differences_.size() + wide_differences_.size();
  }
  const Table& sum_table() const { return sums_; }

 private:
  static u128 table_total(const Table& table) {
    u128 total = 0;
    for (const auto& [key, c] : table) total += u128{c} * c - c;
    return total;
  }

  // Clearing costs time in proportion to the table's capacity, not to its
  // contents.  A table that one large case grew would make every small case
  // after it pay for that capacity, so a table much larger than its last
  // case needed is given back instead; the cost of the clear is then always
  // bounded by the points of the case that filled it.
  static void reset_table(Table& table) {
    if (table.bucket_count() > 4096 && table.size() * 8 < table.bucket_count()) {
      Table fresh(0, table.hash_function());
      table.swap(fresh);
    } else {
      table.clear();
    }
  }

  Table sums_;
  Table differences_;
  Table wide_sums_;
  Table wide_differences_;
};

}  // namespace diag
