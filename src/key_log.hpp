// A key log: the keys of one kind of diagonal in a large case whose keys are
// nearly all new (scattered diagonals), kept as they come and counted only
// when the pair total is asked for.
//
// Contract:
// - add(key) logs one occurrence of the key.  pair_total() and distinct()
//   are those of every key logged since clear(): the sum of c * (c - 1) over
//   the distinct keys, exact, and how many distinct keys there are.  Asking
//   counts the log and leaves it as it was, so adds may go on after it;
//   asking again with no add in between costs nothing.
// - repeats_much() says, by an estimate kept as keys come, that the log holds
//   more than `most_per_key` entries a distinct key: it then takes more
//   memory than a table of its keys would, and its user moves them to one
//   (for_each, then clear).
// - for_each(f) calls f(key) for every entry, in the order logged.
// - clear() empties the log and gives its memory back.
//
// Why.  In a table of millions of scattered keys every new key is a cache
// miss and, in 4 KiB pages, a TLB miss as well, and on the virtual machines
// measured the misses of one thread overlap no better than a line every
// 13 ns however far ahead they are asked for.  The log is written in order, and counting it
// takes passes in order: a histogram and a scatter of the keys into buckets
// by the top bits of a hash, about 2048 keys a bucket, then each bucket
// counted in one small table that stays in cache and is cleared for the
// next.  In a probe, 1M scattered keys counted that way took 0.65x the time
// of a table sized for them (one process, medians of 9); in the programs a
// log counts about 30 ns a key, a third of it the scatter.
//
// Memory: 8 bytes an entry, mapped and grown in place, and 8 more an entry
// while counting; a table of scattered keys takes 12 bytes a slot at up to
// three quarters full, 16 to 32 bytes a key.  A log of repeated keys would
// grow with the points instead of the keys, hence the estimate: a
// HyperLogLog sketch of 1024 registers (within a few percent), plenty to
// tell a log of new keys from one of repeats.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "count_table.hpp"
#include "zeroed_memory.hpp"

namespace diag {

// An estimate of the number of distinct hashes added: HyperLogLog.  The top
// bits of a hash pick a register, which keeps the longest run of leading
// zeros seen in the rest.
class DistinctSketch {
 public:
  void add(std::uint64_t h) {
    // The marker bit bounds the run at 54 zeros: a rank fits a byte.
    auto rank = static_cast<std::uint8_t>(__builtin_clzll((h << index_bits) | (std::uint64_t{1} << (index_bits - 1))) + 1);
    std::uint8_t& r = registers_[h >> (64 - index_bits)];
    if (rank > r) r = rank;
  }
  double estimate() const {
    constexpr double m = registers;
    double sum = 0;
    std::size_t zeros = 0;
    for (std::uint8_t r : registers_) {
      sum += std::ldexp(1.0, -r);
      zeros += r == 0;
    }
    double e = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    // Few keys: linear counting of the empty registers is the better guess.
    if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
    return e;
  }
  void clear() { registers_.fill(0); }

 private:
  static constexpr unsigned index_bits = 10;
  static constexpr std::size_t registers = std::size_t{1} << index_bits;
  std::array<std::uint8_t, registers> registers_{};
};

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class KeyLog {
 public:
  using Bucket = CountTable<Count, SlotLimit>;
  using Total = typename Bucket::Total;
  static constexpr double most_per_key = 2;
  // Keys a bucket holds on average; at most max_bucket_bits bits of the hash
  // pick the bucket, so that the scatter writes to no more than 4096 places
  // at a time.
  static constexpr std::size_t bucket_keys = 2048;
  static constexpr unsigned max_bucket_bits = 12;

  // `first_room`: the entries the log has room for when it starts (at least
  // one), doubled as it fills.
  KeyLog(std::uint64_t seed, std::size_t first_room) : hash_(seed), bucket_seed_(seed ^ 0x94d049bb133111ebu), first_room_(std::max<std::size_t>(first_room, 1)) {}
  ~KeyLog() { clear(); }
  KeyLog(const KeyLog&) = delete;
  KeyLog& operator=(const KeyLog&) = delete;

  std::size_t size() const { return size_; }

  void add(std::uint64_t key) {
    if (size_ == room_) [[unlikely]]
      grow();
    keys_[size_++] = key;
    sketch_.add(hash_(key));
    counted_ = false;
  }

  bool repeats_much() const { return static_cast<double>(size_) > most_per_key * sketch_.estimate(); }

  Total pair_total() const {
    count();
    return total_;
  }
  std::size_t distinct() const {
    count();
    return distinct_;
  }

  template <class F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < size_; ++i) f(keys_[i]);
  }

  void clear() {
    release(keys_, room_ * sizeof(std::uint64_t), true);
    keys_ = nullptr;
    size_ = room_ = 0;
    sketch_.clear();
    counted_ = true;
    total_ = 0;
    distinct_ = 0;
  }

 private:
  void grow() {
    std::size_t room = room_ == 0 ? first_room_ : 2 * room_;
    keys_ = static_cast<std::uint64_t*>(
        room_ == 0 ? allocate_zeroed(room * sizeof(std::uint64_t), true)
                   : extend_zeroed(keys_, room_ * sizeof(std::uint64_t), room * sizeof(std::uint64_t)));
    room_ = room;
  }

  // Counts the log bucket by bucket (see the note at the top).
  void count() const {
    if (counted_) return;
    total_ = 0;
    distinct_ = 0;
    unsigned bits = 0;
    while (bits < max_bucket_bits && (size_ >> bits) > bucket_keys) ++bits;
    const std::size_t buckets = std::size_t{1} << bits;
    auto bucket_of = [&](std::uint64_t key) -> std::size_t { return bits == 0 ? 0 : hash_(key) >> (64 - bits); };
    // starts[b]: where bucket b begins in the scatter (from its keys'
    // count, at b + 1, summed up); next[b]: where its next key goes.
    std::vector<std::size_t> starts(buckets + 1, 0);
    for (std::size_t i = 0; i < size_; ++i) ++starts[bucket_of(keys_[i]) + 1];
    std::size_t largest = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      largest = std::max(largest, starts[b + 1]);
      starts[b + 1] += starts[b];
    }
    const std::size_t bytes = size_ * sizeof(std::uint64_t);
    auto* scattered = static_cast<std::uint64_t*>(allocate_zeroed(bytes, true));
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < size_; ++i) scattered[next[bucket_of(keys_[i])]++] = keys_[i];
    // One table for every bucket, with room for the largest at half full,
    // so that it never grows; its hash is seeded apart from the buckets'.
    std::size_t capacity = 16;
    while (capacity < 2 * largest) capacity *= 2;
    Bucket table(bucket_seed_, TableSizes{.first_capacity = capacity, .mapped_from = SIZE_MAX});
    for (std::size_t b = 0; b < buckets; ++b) {
      for (std::size_t i = starts[b]; i < starts[b + 1]; ++i) table.add(scattered[i]);
      total_ += table.pair_total();
      distinct_ += table.size();
      table.reset();
    }
    release(scattered, bytes, true);
    counted_ = true;
  }

  SeededHash hash_;
  std::uint64_t bucket_seed_;
  std::size_t first_room_;
  std::uint64_t* keys_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
  DistinctSketch sketch_;
  // The last count, good while no key has been added since.
  mutable bool counted_ = true;
  mutable Total total_ = 0;
  mutable std::size_t distinct_ = 0;
};

}  // namespace diag
