// The partition function of a large case's keys: which of a power of two of
// partitions counts a key, and the place it is counted under there, so that
// each partition can be counted by one thread on its own and the case's pair
// total is the sum of the partitions'.
//
// Contract:
// - owner(key) < partitions(), and (owner, place) is one-to-one on true keys
//   (sums x + y and differences y - x of 64-bit coordinates, which take 65
//   bits): two keys are counted together exactly when they are equal.  A
//   place always fits in 64 bits, with partitions() of 2 or more.
// - Every thread that counts a case uses one KeyPartition (one seed, one
//   count), or the totals are wrong.
// - Keys that fill a range fill each partition's places in a range about
//   partitions() times as short: keys go in chunks of 64 consecutive ones,
//   and of every group of partitions() chunks in a row each partition takes
//   one, so direct counts stay dense.  Which partition takes which chunk of
//   a group turns with a hash of the group, so that keys alike in their low
//   bits (multiples of 2^32) spread as evenly as any.
// - With one partition there is nothing to split: a point's own keys are
//   counted, and places are not used.
#pragma once

#include <cstdint>

#include "base/point.hpp"

namespace diag {

class KeyPartition {
 public:
  // `bits`: log2 of the partitions, at most max_bits.
  static constexpr unsigned max_bits = 8;
  static constexpr unsigned chunk_bits = 6;

  KeyPartition(unsigned bits, std::uint64_t seed) : bits_(bits < max_bits ? bits : max_bits), seed_(seed) {}

  unsigned partitions() const { return 1u << bits_; }
  unsigned bits() const { return bits_; }

  // A true key, given as its value wrapped to 64 bits and whether the true
  // one left them (the wrap's direction follows from the wrapped value's
  // sign, as for the tally's keys).
  struct Split {
    unsigned owner;
    std::int64_t place;
  };
  Split split(std::int64_t wrapped, bool wide) const {
    if (!wide) [[likely]]
      return split_of(wrapped);
    // A sum above INT64_MAX wraps below 0, one below INT64_MIN wraps to 0 or
    // above: the true key is the wrapped one moved back by 2^64.
    const __int128 truth = static_cast<__int128>(wrapped) + (wrapped < 0 ? 1 : -1) * (static_cast<__int128>(1) << 64);
    return split_of(truth);
  }

  // The sum key's and the difference key's owner and place of a point.
  Split sum_of(const Point& p) const {
    std::int64_t k;
    const bool wide = __builtin_add_overflow(p.x, p.y, &k);
    return split(k, wide);
  }
  Split difference_of(const Point& p) const {
    std::int64_t k;
    const bool wide = __builtin_sub_overflow(p.y, p.x, &k);
    return split(k, wide);
  }

  // The points a partition's counters take for a place: a sum counter's key
  // of the first is the place, and so is a difference counter's of the
  // second; neither leaves 64 bits.
  static Point as_sum(std::int64_t place) { return {place, 0}; }
  static Point as_difference(std::int64_t place) { return {0, place}; }

 private:
  template <class Key>
  Split split_of(Key key) const {
    // key = (group * partitions + slot) * 64 + low, each part taken by
    // floor division (arithmetic shifts); the group and the low bits give
    // the place, the slot turned by the group's hash the owner.
    const auto chunk = static_cast<std::int64_t>(key >> chunk_bits);
    const auto group = static_cast<std::int64_t>(key >> (chunk_bits + bits_));
    const auto low = static_cast<std::int64_t>(key & ((1 << chunk_bits) - 1));
    const std::uint64_t mask = (std::uint64_t{1} << bits_) - 1;
    const std::uint64_t turn = ((static_cast<std::uint64_t>(group) ^ seed_) * 0x9e3779b97f4a7c15u) >> (64 - max_bits);
    const auto owner = static_cast<unsigned>((static_cast<std::uint64_t>(chunk) + turn) & mask);
    return {owner, static_cast<std::int64_t>(static_cast<std::uint64_t>(group) << chunk_bits) | low};
  }

  unsigned bits_;
  std::uint64_t seed_;
};

}  // namespace diag
