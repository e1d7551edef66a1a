// An open-addressing hash table that counts occurrences of 64-bit keys and
// keeps the pair total of its counts as it goes.
//
// Contract:
// - add(key) raises the key's count by one; add_again(key, times), for a
//   key counted already, by `times` (up to max_again).  pair_total() is the
//   sum of c * (c - 1) over all keys, exact (pair_total.hpp).
// - reset() empties the table for the next case.  Clearing costs what the
//   case touched: the slots of its capacity, never more.  A table that the
//   last case filled sparsely (or whose keys moved elsewhere) starts the next
//   one small again; its block, up to keep_bytes, is kept for the next case
//   to grow into without asking for memory again (a fresh page costs far
//   more than clearing one), and given back beyond that.
//
// Layout: a power-of-two array of 12-byte slots, a 64-bit key and a 32-bit
// count.  A key's home is the slot picked by the top bits of its seeded hash;
// it lies in the first free slot from its home on (linear probing).  Because
// the top bits pick the home, growth keeps the keys' order: when the table
// grows by a factor of 2^k, a slot's keys move to around 2^k times its index,
// so a rehash streams through memory instead of jumping about.
//
// Growth.  A table doubles when one more key would pass three quarters
// full, unless its user has asked it to make room for more keys at once
// (reserve): every growth moves every key, and one step to the size a case
// needs moves them once.  The table keeps no record of why.
//
// Invariants:
// - A count of 0 marks an empty slot; a slot that holds a key has a count of
//   at least 1.
// - Nothing is erased: a key stays in its slot until the whole table is
//   cleared.  So every slot from a key's home up to the key holds a key, and
//   a probe for a key may stop at the first empty slot.
// - At most three quarters of the slots hold keys (the table doubles when
//   one more would pass that), so an empty slot always exists and every
//   probe ends.
// - slot_for() and settle_new_key() go together: slot_for() returns the
//   key's slot, or claims the empty slot where it goes (its key set, its
//   count left at 0); the caller gives a claimed slot a count of at least 1
//   through the returned reference and only then calls settle_new_key(),
//   which may grow the table and so move every slot.
// - A count that reaches SlotLimit stays there as a mark, and the true count
//   lives in the side map (SpillCounts).  Only a case of more than four
//   billion points can get there, and only when the count type is wider than
//   32 bits; a narrow table never needs the side map.
//
// The seed is drawn afresh for every run, so keys cannot be chosen in advance
// to pile up in one place: the output never depends on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/pair_total.hpp"

namespace diag {

// The load factor, named once: a table of `slots` holds at most this many
// keys (three quarters), so that linear probing's runs stay short and an
// empty slot always exists.
constexpr std::size_t keys_held(std::size_t slots) { return slots / 4 * 3; }

// A fresh seed from the operating system's random source.
std::uint64_t random_seed();

// A seeded multiply-and-fold: the 128-bit product of the key (mixed with the
// seed) and an odd multiplier drawn from the seed, its halves xored together,
// so that every key bit reaches the top bits, which pick a key's slot (and
// its part in a key log, key_log.hpp).
class SeededHash {
 public:
  explicit SeededHash(std::uint64_t seed)
      : seed_(seed), multiplier_(((seed * 0x9e3779b97f4a7c15u) ^ 0xd6e8feb86659fd93u) | 1) {}
  std::uint64_t operator()(std::uint64_t key) const {
    u128 product = u128{key ^ seed_} * multiplier_;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

 private:
  std::uint64_t seed_;
  std::uint64_t multiplier_;
};

// The sizes that shape a table's storage.  The programs use the defaults;
// the tests and the fuzz target make them tiny, so that small inputs reach
// growth, mapped memory and rehashing in place.
struct TableSizes {
  // Slots of a new (or shrunk) table: a power of two, at least 2.
  std::size_t first_capacity = 16;
  // Tables of this many bytes and more are mapped and grow in place.
  std::size_t mapped_from = std::size_t{512} << 10;
  // A mapped block of at most this many bytes outlives its case: the next
  // case's table grows into it with no call to the kernel.  A larger block
  // is given back when its case ends.
  std::size_t keep_bytes = std::size_t{8} << 20;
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

  std::uint64_t hash(std::uint64_t key) const { return hash_(key); }

  // Asks for the slot of a hash to be brought into cache ahead of its use.
  void prefetch(std::uint64_t h) const { __builtin_prefetch(slots_ + home(h), 1); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return mask_ + 1; }
  // The new keys that fit before the table grows.
  std::size_t room() const { return grow_at_ - size_; }
  // Grows at once, if it must, to the smallest capacity that holds `keys`
  // keys at up to three quarters full.
  void reserve(std::size_t keys);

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
  // How many times the table has grown since it was made.  For tests.
  std::size_t growths() const { return growths_; }
  // The bytes of its block, mapped or from malloc.  For tests.
  std::size_t block_bytes() const { return block_bytes_; }

 protected:
  // The slot of `key` (with `h` = hash(key)): its own, or the empty one where
  // it goes, claimed for it (see the invariants above).
  Slot& slot_for(std::uint64_t key, std::uint64_t h) {
    std::size_t i = home(h);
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
      grow(2 * capacity());
  }

  // Empties every slot (see CountTable::reset()).  Inline: small cases call
  // it for every case.
  void clear(bool give_back = false) {
    const bool sparse = capacity() > shrink_above && size_ * shrink_fill < capacity();
    // A block past keep_bytes goes back as it is: no need to clear it first.
    if (block_bytes_ <= sizes_.keep_bytes) std::memset(static_cast<void*>(slots_), 0, capacity() * sizeof(Slot));
    if (give_back || sparse || block_bytes_ > sizes_.keep_bytes) settle_block(give_back || sparse);
    size_ = 0;
  }

 private:
  // The slot where a key of hash `h` belongs.
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift_); }

  // clear() gives back a table of more than shrink_above slots that the last
  // case filled to less than one slot in shrink_fill: clearing it for every
  // small case after a large one would cost more than the small cases.
  static constexpr std::size_t shrink_above = 1024;
  static constexpr std::size_t shrink_fill = 8;

  // After the table was cleared: its block is given back past keep_bytes
  // (for a fresh one of first_capacity), and otherwise kept, the table
  // starting again at first_capacity inside it when `smaller`.
  void settle_block(bool smaller);
  bool is_mapped(std::size_t capacity) const;
  // A fresh zeroed block for `capacity` slots, into slots_ (mapped or from
  // malloc, by its size); the caller adopts it.
  void take_block(std::size_t capacity);
  void adopt(Slot* slots, std::size_t capacity);
  [[gnu::noinline]] void grow(std::size_t new_capacity);
  void place(const Slot& entry);
  void rehash_in_place(std::size_t old_capacity);

  TableSizes sizes_;
  SeededHash hash_;
  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
  std::size_t grow_at_ = 0;
  std::size_t growths_ = 0;
  // The block that holds the slots, mapped or from malloc.  Invariant: every
  // byte of the block past the slots of the capacity is zero, so the table
  // grows into it as into fresh memory.
  std::size_t block_bytes_ = 0;
  bool mapped_ = false;
};

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class CountTable : public SlotStore {
  static constexpr bool wide_counts = sizeof(Count) > sizeof(std::uint32_t);

 public:
  // The pair total: up to 2^128 for wide counts; for 32-bit counts the driver
  // keeps cases below 2^16 points, so 64 bits are plenty.
  using Total = std::conditional_t<wide_counts, u128, std::uint64_t>;

  explicit CountTable(std::uint64_t seed, const TableSizes& sizes = {}) : SlotStore(seed, sizes) {}

  // Both always inlined: the hot loops they sit in are too many for the
  // compiler to inline them into all on its own, and a call costs more than
  // the add.
  [[gnu::always_inline]] void add(std::uint64_t key) { add(key, hash(key)); }

  // `h` must be hash(key).
  [[gnu::always_inline]] void add(std::uint64_t key, std::uint64_t h) {
    Slot& s = slot_for(key, h);
    if (s.count == 0) {
      s.count = 1;
      // The range of the keys, as signed values, kept as they come: what
      // decides on counting them directly (diagonal_tally.hpp).
      low_ = std::min(low_, static_cast<std::int64_t>(key));
      high_ = std::max(high_, static_cast<std::int64_t>(key));
      settle_new_key();
      return;
    }
    if constexpr (wide_counts) {
      if (s.count >= SlotLimit - 1) [[unlikely]] {
        s.count = spill_.raise(s.key, s.count, total_);
        return;
      }
    }
    total_.add(2 * std::uint64_t{s.count});
    ++s.count;
  }

  // A key repeated in a run of points is counted once for the run: one
  // key's adds in a row would be a chain through its slot's count, a store
  // then a load of it for each.  From a count of c, `times` adds raise the
  // total by 2c + 2(c + 1) + ... + 2(c + times - 1) = times (2c + times - 1),
  // below 2^46 for counts below 2^32 and at most max_again times.
  static constexpr std::uint32_t max_again = 4096;
  void add_again(std::uint64_t key, std::uint32_t times) {
    Slot& s = slot_for(key, hash(key));
    if constexpr (wide_counts) {
      // At or near the limit of a slot's count, one at a time through the
      // spill.  (A count never passes SlotLimit - 1, so neither side wraps.)
      if (s.count >= SlotLimit - 1 || times >= SlotLimit - 1 - s.count) [[unlikely]] {
        for (std::uint32_t i = 0; i < times; ++i) add(key);
        return;
      }
    }
    total_.add(std::uint64_t{times} * (2 * std::uint64_t{s.count} + times - 1));
    s.count += times;
  }

  // Raises the key's count by `more`, new or not (merged counts).  Wide
  // counts only: a narrow table never merges.
  void add_count(std::uint64_t key, std::uint64_t more) {
    static_assert(wide_counts);
    Slot& s = slot_for(key, hash(key));
    const bool fresh = s.count == 0;
    const std::uint64_t was = fresh ? 0 : count_in(s);
    total_.add_wide(pairs_added(was, more));
    std::uint32_t place = s.count;
    spill_.place(key, place, was + more);
    s.count = place;
    if (fresh) {
      low_ = std::min(low_, static_cast<std::int64_t>(key));
      high_ = std::max(high_, static_cast<std::int64_t>(key));
      settle_new_key();
    }
  }

  // A narrow table's counts stay below 2^16 (the driver sees to it), so its
  // total never carries.
  Total pair_total() const {
    if constexpr (wide_counts)
      return total_.value();
    else
      return total_.low;
  }

  // The smallest and largest key counted, as signed values; low() > high()
  // while the table is empty.
  std::int64_t low() const { return low_; }
  std::int64_t high() const { return high_; }

  // `give_back`: return the storage whatever the last case needed (its keys
  // have moved elsewhere).
  void reset(bool give_back = false) {
    if (size() == 0) return;  // nothing counted: the common case between small cases
    clear(give_back);
    total_ = {};
    low_ = INT64_MAX;
    high_ = INT64_MIN;
    if constexpr (wide_counts) spill_.clear();
  }

  // Calls f(key, count) for every key.
  template <class F>
  void for_each(F f) const {
    for_each_slot([&](const Slot& s) { f(s.key, count_in(s)); });
  }

  // How often `key` was added.  For tests.
  std::uint64_t count_of(std::uint64_t key) const {
    const Slot* s = find(key);
    return s ? count_in(*s) : 0;
  }

 private:
  std::uint64_t count_in(const Slot& s) const {
    if constexpr (wide_counts)
      return spill_.count(s.key, s.count);
    else
      return s.count;
  }

  PairTotal total_;
  std::int64_t low_ = INT64_MAX;
  std::int64_t high_ = INT64_MIN;
  SpillCounts<std::uint32_t, SlotLimit> spill_;
};

}  // namespace diag
