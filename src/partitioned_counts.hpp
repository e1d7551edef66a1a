// Counting scattered keys of a large case: the keys go to one of 256 count
// tables by the top bits of their hash, through a small buffer a table.
//
// Contract: as a count table's, for keys that are counted one by one with
// add(): pair_total() is the sum of c * (c - 1) over all keys, exact, and
// distinct() the number of keys; put() moves a key in with its count.
// Adds are buffered: pair_total(), distinct() and for_each() settle them
// first.
//
// Why.  One table of millions of keys is many megabytes: every key lands on
// a random page of it (a cache miss and, with pages of 4 KiB, a miss of the
// address translation too), and every doubling moves all of it at once,
// stopping the case while it does.  Here each table holds a 256th of the
// keys and grows on its own, small enough to rehash in cache; and a key
// waits in its table's buffer until the buffer is full, so that the keys
// reach a table together, when its pages and slots can be fetched for all of
// them at once.  Memory stays O(distinct keys): the buffers are bounded
// (256 of `buffer_keys` keys each).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "count_table.hpp"
#include "pair_total.hpp"

namespace diag {

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class PartitionedCounts {
 public:
  using Table = CountTable<Count, SlotLimit>;
  static constexpr unsigned bits = 8;
  static constexpr std::size_t partitions = std::size_t{1} << bits;

  // The tables are mapped from their first byte whatever `sizes` says:
  // fresh memory is dear on a virtual machine, a page fault at a time, and
  // mapped tables are faulted in at once and grow in place (zeroed_memory.hpp).
  PartitionedCounts(std::uint64_t seed, const TableSizes& sizes, std::size_t buffer_keys)
      : seed_(seed), sizes_{sizes.first_capacity, 0}, buffer_keys_(std::max<std::size_t>(buffer_keys, 1)) {}

  bool active() const { return !tables_.empty(); }

  // Makes the tables and buffers for `keys` keys to start with (those of the
  // table they come from; more come later); until then nothing may be
  // added.  Each table starts with room for twice its share, so that the
  // first doublings, a system call each, are skipped.
  void start(std::size_t keys) {
    TableSizes sizes = sizes_;
    while (sizes.first_capacity / 2 * 3 / 2 < 2 * keys / partitions) sizes.first_capacity *= 2;
    tables_.reserve(partitions);
    for (std::size_t p = 0; p < partitions; ++p) tables_.push_back(std::make_unique<Table>(seed_, sizes, bits));
    buffer_.assign(partitions * buffer_keys_, 0);
    filled_.assign(partitions, 0);
  }

  // The hash that picks a key's table by its top bits and its slot by the
  // bits below: one hash for all the tables.
  std::uint64_t hash(std::uint64_t key) const { return tables_[0]->hash(key); }

  void add(std::uint64_t key) {
    std::size_t p = static_cast<std::size_t>(hash(key) >> (64 - bits));
    std::uint64_t* buffer = buffer_.data() + p * buffer_keys_;
    buffer[filled_[p]++] = key;
    if (filled_[p] == buffer_keys_) [[unlikely]]
      flush(p);
  }

  // A key that is not counted yet, with its count and the pairs it brings.
  void put(std::uint64_t key, std::uint64_t count) {
    std::uint64_t h = hash(key);
    tables_[h >> (64 - bits)]->put(key, h, count);
  }

  // Adds every key that waits in a buffer.
  void settle() {
    for (std::size_t p = 0; p < filled_.size(); ++p)
      if (filled_[p] != 0) flush(p);
  }

  u128 pair_total() {
    settle();
    u128 total = 0;
    for (const auto& t : tables_) total += t->pair_total();
    return total;
  }
  std::size_t distinct() {
    settle();
    std::size_t n = 0;
    for (const auto& t : tables_) n += t->size();
    return n;
  }
  template <class F>
  void for_each(F f) {
    settle();
    for (const auto& t : tables_) t->for_each(f);
  }

  // Gives everything back: the next case starts without partitions.
  void reset() {
    tables_.clear();
    buffer_ = {};
    filled_ = {};
  }

 private:
  // A buffer's keys into their table, a group at a time: the slots of a
  // group are asked for before any of them is counted, so that their misses
  // overlap.
  [[gnu::noinline]] void flush(std::size_t p) {
    constexpr std::size_t group = 16;
    Table& table = *tables_[p];
    const std::uint64_t* keys = buffer_.data() + p * buffer_keys_;
    const std::size_t n = filled_[p];
    for (std::size_t i = 0; i < n; i += group) {
      std::size_t m = std::min(group, n - i);
      std::uint64_t h[group];
      for (std::size_t j = 0; j < m; ++j) {
        h[j] = table.hash(keys[i + j]);
        table.prefetch(h[j]);
      }
      // The table may grow while the group is counted: each add asks for
      // its slot again, and the prefetched lines are only a head start.
      for (std::size_t j = 0; j < m; ++j) table.add(keys[i + j], h[j]);
    }
    filled_[p] = 0;
  }

  std::uint64_t seed_;
  TableSizes sizes_;
  std::size_t buffer_keys_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::uint64_t> buffer_;
  std::vector<std::size_t> filled_;
};

}  // namespace diag
