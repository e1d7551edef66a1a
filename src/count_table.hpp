// An open-addressing hash table that counts occurrences of 64-bit keys and
// keeps the pair total of its counts as it goes.
//
// Contract:
// - add(key) raises the key's count by one.  pair_total() is the sum of
//   c * (c - 1) over all keys, exact: raising a count from c to c + 1 adds
//   2c, so the total is kept up to date at the cost of one addition per key.
// - reset() empties the table and keeps its storage unless the storage is far
//   larger than the last use needed; clearing then costs no more than the keys
//   that were counted.
//
// Layout: a power-of-two array of 12-byte slots, a 64-bit key and a 32-bit
// count, where a count of 0 marks an empty slot (a counted key has a count of
// at least 1).  Keys are placed by the top bits of a seeded hash and collide
// into the next slots (linear probing); the table doubles at three quarters
// full.  Because the top bits place keys, doubling keeps their order: a slot's
// keys move to around twice its index, so a rehash streams through memory
// instead of jumping about.
//
// Counts wider than 32 bits: a count that reaches SlotLimit stays there in its
// slot as a mark, and the true count lives in a side map from then on.  Only a
// case of more than four billion points can get there, and only when the
// count type is wider than 32 bits; a narrow table never needs the side map.
//
// The seed is drawn afresh for every run, so keys cannot be chosen in advance
// to pile up in one place: the output never depends on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>

namespace diag {

using u128 = unsigned __int128;

// A fresh seed from the operating system's random source.
std::uint64_t random_seed();

// The sizes that shape the tables' storage.  The programs use the defaults;
// the tests and the fuzz target make them tiny, so that small inputs reach
// growth, mapped memory, rehashing in place and the batched path.
struct TableSizes {
  // Slots of a new (or shrunk) table: a power of two, at least 2.
  std::size_t first_capacity = 16;
  // Tables of this many bytes and more are mapped and grow in place.
  std::size_t mapped_from = std::size_t{512} << 10;
  // The tally counts without batching while both its main tables have at
  // most this many slots (8192 slots are 96 KiB: they stay in cache).
  std::size_t cached_capacity = 8192;
  // A kind of diagonal considers counting its keys directly, by their offset
  // in an array (direct_counts.hpp), once its table reaches this many slots,
  // and again at every doubling after.
  std::size_t direct_from = std::size_t{1} << 17;
  // The bytes a direct array may take: this many, or as many as the table
  // would take after its next doubling, whichever is more.
  std::size_t direct_budget = std::size_t{16} << 20;
};

// Zeroed memory for a table, and its release.  Large tables are mapped
// straight from the kernel, so that they can grow in place: a page is costly
// the first time it is touched, and a table that grows by moving to fresh
// memory each time touches twice as many pages as one that keeps its own.
// Their pages are faulted in all at once when they are mapped or grown.
// `mapped` says which kind of memory a block is, for all three calls alike.
// They throw std::bad_alloc when there is no memory.
void* allocate_zeroed(std::size_t bytes, bool mapped);
// Grows a mapped block; the old bytes stay, the new ones are zero.
void* extend_zeroed(void* memory, std::size_t old_bytes, std::size_t new_bytes);
void release(void* memory, std::size_t bytes, bool mapped);

// A running pair total: 64 bits and a count of the carries out of them, so
// that an addition costs one add and a branch that is almost never taken,
// and the total stays exact up to 2^128.
struct PairTotal {
  std::uint64_t low = 0;
  std::uint64_t carries = 0;
  void add(std::uint64_t v) {
    if (__builtin_add_overflow(low, v, &low)) [[unlikely]]
      ++carries;
  }
  u128 value() const { return (u128{carries} << 64) + low; }
};

// The storage of a count table: slots, hashing, growth and clearing.  None of
// it depends on the width of the counts, so it is compiled once (in the .cpp);
// CountTable below adds the counting.
class SlotStore {
 public:
  struct [[gnu::packed]] Slot {
    std::uint64_t key;
    std::uint32_t count;  // 0: the slot is empty
  };
  static_assert(sizeof(Slot) == 12);

  SlotStore(std::uint64_t seed, const TableSizes& sizes);
  ~SlotStore();
  SlotStore(const SlotStore&) = delete;
  SlotStore& operator=(const SlotStore&) = delete;

  // A seeded multiply-and-fold: the 128-bit product of the key (mixed with
  // the seed) and an odd multiplier drawn from the seed, its halves xored
  // together, so that every key bit reaches the top bits that pick the slot.
  std::uint64_t hash(std::uint64_t key) const {
    u128 product = u128{key ^ seed_} * multiplier_;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  // Asks for the slot of a hash to be brought into cache ahead of its use.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(slots_ + (h >> shift_), 1); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return mask_ + 1; }

  // The slot that holds `key`, or null.
  const Slot* find(std::uint64_t key) const;

  // Calls f(slot) for every slot that holds a key.
  template <class F>
  void for_each_slot(F f) const {
    for (std::size_t i = 0; i <= mask_; ++i)
      if (slots_[i].count != 0) f(slots_[i]);
  }

  // The longest distance any key lies from the slot its hash picks: short on
  // every input unless the hash is defeated.  For tests.
  std::size_t longest_probe() const;

 protected:
  // The slot of `key` (with `h` = hash(key)): its own, or the empty one where
  // it goes, whose key is then set and its count left at 0 for the caller.
  // A new key may make the table grow, which moves every slot: the caller
  // counts the new key through the returned pointer first, then calls
  // settle_new_key().
  Slot& slot_for(std::uint64_t key, std::uint64_t h) {
    std::size_t i = static_cast<std::size_t>(h >> shift_);
    for (;;) {
      Slot& s = slots_[i];
      if (s.count == 0) {
        s.key = key;
        return s;
      }
      if (s.key == key) return s;
      i = (i + 1) & mask_;
    }
  }
  void settle_new_key() {
    if (++size_ > grow_at_) [[unlikely]]
      grow();
  }

  // Empties every slot (see CountTable::reset()).  Inline: small cases call
  // it for every case.
  void clear(bool give_back = false) {
    if (give_back || (capacity() > shrink_above && size_ * shrink_fill < capacity()))
      shrink();
    else
      std::memset(static_cast<void*>(slots_), 0, capacity() * sizeof(Slot));
    size_ = 0;
  }

 private:
  // clear() gives back a table of more than shrink_above slots that the last
  // case filled to less than one slot in shrink_fill: clearing it for every
  // small case after a large one would cost more than the small cases.
  static constexpr std::size_t shrink_above = 1024;
  static constexpr std::size_t shrink_fill = 8;

  void shrink();
  bool is_mapped(std::size_t capacity) const;
  Slot* allocate(std::size_t capacity) const;
  void free_slots(Slot* slots, std::size_t capacity) const;
  void adopt(Slot* slots, std::size_t capacity);
  [[gnu::noinline]] void grow();
  void place(const Slot& entry);
  void rehash_in_place(std::size_t old_capacity);

  TableSizes sizes_;
  std::uint64_t seed_;
  std::uint64_t multiplier_;
  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
  std::size_t grow_at_ = 0;
};

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class CountTable : public SlotStore {
  static constexpr bool wide_counts = sizeof(Count) > sizeof(std::uint32_t);

 public:
  // The pair total: up to 2^128 for wide counts; for 32-bit counts the driver
  // keeps cases below 2^16 points, so 64 bits are plenty.
  using Total = std::conditional_t<wide_counts, u128, std::uint64_t>;

  explicit CountTable(std::uint64_t seed, const TableSizes& sizes = {}) : SlotStore(seed, sizes) {}

  void add(std::uint64_t key) { add(key, hash(key)); }

  // `h` must be hash(key).
  void add(std::uint64_t key, std::uint64_t h) {
    Slot& s = slot_for(key, h);
    if (s.count == 0) {
      s.count = 1;
      settle_new_key();
      return;
    }
    if constexpr (wide_counts) {
      if (s.count >= SlotLimit - 1) [[unlikely]] {
        raise_saturated(s);
        return;
      }
    }
    total_.add(2 * std::uint64_t{s.count});
    ++s.count;
  }

  // A narrow table's counts stay below 2^16 (the driver sees to it), so its
  // total never carries.
  Total pair_total() const {
    if constexpr (wide_counts)
      return total_.value();
    else
      return total_.low;
  }

  // `give_back`: return the storage whatever the last case needed (its keys
  // have moved elsewhere).
  void reset(bool give_back = false) {
    if (size() == 0) return;  // nothing counted: the common case between small cases
    clear(give_back);
    total_ = {};
    if constexpr (wide_counts) {
      if (!spill_.empty()) spill_.clear();
    }
  }

  // Calls f(key, count) for every key.
  template <class F>
  void for_each(F f) const {
    for_each_slot([&](const Slot& s) {
      if constexpr (wide_counts) {
        if (s.count == SlotLimit) return f(s.key, spill_.at(s.key));
      }
      f(s.key, std::uint64_t{s.count});
    });
  }

  // How often `key` was added.  For tests.
  std::uint64_t count_of(std::uint64_t key) const {
    const Slot* s = find(key);
    if (!s) return 0;
    if constexpr (wide_counts) {
      if (s->count == SlotLimit) return spill_.at(key);
    }
    return s->count;
  }

 private:
  // A count at SlotLimit - 1 or SlotLimit: the slot holds the mark SlotLimit
  // and the side map the true count.  Raising a count from c to c + 1 adds
  // 2c to the pair total.
  [[gnu::noinline]] void raise_saturated(Slot& s) {
    std::uint64_t c = s.count == SlotLimit ? spill_[s.key] : s.count;
    // 2c may itself pass 2^64 for a count above 2^63; in halves, then.
    total_.add(2 * (c / 2));
    total_.add(2 * (c - c / 2));
    s.count = SlotLimit;
    spill_[s.key] = c + 1;
  }

  PairTotal total_;
  std::unordered_map<std::uint64_t, std::uint64_t> spill_;
};

}  // namespace diag
