// A sorted key list: the keys of one kind of diagonal in a case of a few
// thousand to a hundred thousand points whose keys lie too far apart for a
// direct array, kept as they come and counted by sorting them when the pair
// total is asked for.
//
// Contract:
// - add(key) keeps one occurrence of the key and returns true, or returns
//   false, keeping nothing, when the key lies more than 2^31 from the list's
//   first key (the list holds 32-bit offsets) or the list holds `most`
//   entries already: the user then moves the entries elsewhere (for_each,
//   then clear) and counts the key there.
// - pair_total() and distinct() are those of every key kept since clear():
//   the sum of c * (c - 1) over the distinct keys, exact, and how many
//   distinct keys there are.  Asking sorts the list and leaves its keys as
//   they were, so adds may go on after it; asking again with no add in
//   between costs nothing.
// - for_each(f) calls f(key) for every entry, in no particular order;
//   for_each_count(f) calls f(key, count) for every distinct key, in order of
//   their offsets.
// - clear() empties the list; it keeps its room (at most `most` entries of
//   4 bytes, and as much for the sort's scratch) for the next case.
//
// Why.  A table of a few thousand scattered keys stays near the cache, but
// each add probes a slot that depends on the last add's store, and a new key
// is a branch the predictor can't know: 10-12 ns an add.  Appending an offset
// costs a store; sorting the offsets at the end is two or three passes of 11
// bits each, each pass a streaming read and a scatter into 2048 places that
// stay in the first-level cache, about 2 ns a key a pass; counting the runs
// of the sorted list is one read.
//
// Invariants: every entry is the offset of its key from base_, which is the
// first key's value less 2^31 (wrapping); while sorted_, pairs_ and distinct_
// are those of keys_ as it is, and keys_ is in ascending order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/pair_total.hpp"

namespace diag {

class SortedKeys {
 public:
  static constexpr std::uint64_t half_range = std::uint64_t{1} << 31;

  explicit SortedKeys(std::size_t most) : most_(most) {}

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::size_t most() const { return most_; }

  // The list's room for entries up to `n` (at most `most`), asked for at
  // once, so that adds do not grow it step by step.
  void plan(std::size_t n) { keys_.reserve(std::min(n, most_)); }

  [[gnu::always_inline]] bool add(std::uint64_t key) {
    if (keys_.empty()) base_ = key - half_range;
    const std::uint64_t offset = key - base_;
    if (offset > UINT32_MAX) [[unlikely]]
      return false;
    if (keys_.size() == keys_.capacity() && !grow()) [[unlikely]]
      return false;
    keys_.push_back(static_cast<std::uint32_t>(offset));
    sorted_ = false;
    return true;
  }

  u128 pair_total() const {
    sort();
    return pairs_;
  }
  std::size_t distinct() const {
    sort();
    return distinct_;
  }

  template <class F>
  void for_each(F f) const {
    for (std::uint32_t offset : keys_) f(base_ + offset);
  }
  template <class F>
  void for_each_count(F f) const {
    sort();
    for_each_run([&](std::uint32_t offset, std::uint64_t c) { f(base_ + offset, c); });
  }

  void clear() {
    keys_.clear();
    sorted_ = true;
    pairs_ = 0;
    distinct_ = 0;
  }

  // The bytes its entries and the sort's scratch hold (at most 8 bytes an
  // entry of `most`).  For tests.
  std::size_t kept_bytes() const {
    return (keys_.capacity() + scratch_.capacity()) * sizeof(std::uint32_t);
  }

 private:
  static constexpr unsigned digit_bits = 11;
  static constexpr std::size_t digits = std::size_t{1} << digit_bits;

  // f(offset, count) for each run of equal offsets, in order, once sorted.
  template <class F>
  void for_each_run(F f) const {
    const std::uint32_t* k = keys_.data();
    const std::size_t n = keys_.size();
    for (std::size_t i = 0; i < n;) {
      std::size_t end = i + 1;
      while (end < n && k[end] == k[i]) ++end;
      f(k[i], std::uint64_t{end - i});
      i = end;
    }
  }

  // Room for twice the entries, up to `most`; false when the list holds
  // that many.
  [[gnu::noinline]] bool grow() {
    if (keys_.size() >= most_) return false;
    keys_.reserve(std::min(most_, std::max<std::size_t>(2 * keys_.capacity(), 1024)));
    return true;
  }

  // A least-significant-digit radix sort of the offsets less the smallest,
  // in as many passes of digit_bits as their range needs, then the runs.
  // Out of line: it runs once a case, and inlined where the totals are
  // asked for it took the tally's batched loop out of line instead.
  [[gnu::noinline]] void sort() const {
    if (sorted_) return;
    std::uint32_t low = UINT32_MAX, high = 0;
    for (std::uint32_t k : keys_) {
      low = std::min(low, k);
      high = std::max(high, k);
    }
    const std::uint32_t span = keys_.empty() ? 0 : high - low;
    const unsigned bits = span == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(span));
    switch ((bits + digit_bits - 1) / digit_bits) {
      case 0: break;
      case 1: sort_in<1>(low); break;
      case 2: sort_in<2>(low); break;
      default: sort_in<3>(low); break;
    }
    // Below 2^32 entries, c (c - 1) summed over the runs stays below 2^64.
    std::uint64_t pairs = 0, carries = 0;
    std::size_t distinct = 0;
    for_each_run([&](std::uint32_t, std::uint64_t c) {
      carries += __builtin_add_overflow(pairs, c * (c - 1), &pairs);
      ++distinct;
    });
    pairs_ = (u128{carries} << 64) + pairs;
    distinct_ = distinct;
    sorted_ = true;
  }
  template <unsigned Passes>
  void sort_in(std::uint32_t low) const {
    const std::size_t n = keys_.size();
    // As much room as the list, so that a swap leaves it its room.
    scratch_.reserve(keys_.capacity());
    scratch_.resize(n);
    // Every pass's places in one read of the keys.
    std::uint32_t places[Passes][digits] = {};
    for (std::uint32_t k : keys_) {
      const std::uint32_t v = k - low;
      for (unsigned p = 0; p < Passes; ++p) ++places[p][(v >> (p * digit_bits)) & (digits - 1)];
    }
    for (unsigned p = 0; p < Passes; ++p) {
      std::uint32_t at = 0;
      for (std::uint32_t& place : places[p]) {
        const std::uint32_t c = place;
        place = at;
        at += c;
      }
    }
    std::uint32_t* from = keys_.data();
    std::uint32_t* to = scratch_.data();
    for (unsigned p = 0; p < Passes; ++p) {
      std::uint32_t* place = places[p];
      const unsigned shift = p * digit_bits;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = from[i];
        to[place[((k - low) >> shift) & (digits - 1)]++] = k;
      }
      std::swap(from, to);
    }
    if (from != keys_.data()) keys_.swap(scratch_);
  }

  std::size_t most_;
  std::uint64_t base_ = 0;
  // Sorted in place when asked: the keys kept are the same, in order.
  mutable std::vector<std::uint32_t> keys_;
  mutable std::vector<std::uint32_t> scratch_;
  mutable bool sorted_ = true;
  mutable u128 pairs_ = 0;
  mutable std::size_t distinct_ = 0;
};

}  // namespace diag
