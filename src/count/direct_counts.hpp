// Direct counting: the counts of the keys in one range [base, base + length)
// in a plain array, indexed by the key's offset from the base.
//
// Contract:
// - covers(key) says whether the key lies in the range (none do until
//   start() has been called).  add(offset) raises the count of the key at
//   that offset by one; pair_total() is the sum of c * (c - 1) over the
//   range, exact, as in a count table.
// - start() takes the range and the counts and pair total so far (moved over
//   from a count table); reset() clears the range for the next case, and
//   gives the array back if it is larger than `keep_bytes`: one that is not
//   serves the next case's range without asking the kernel again (a fresh
//   page costs far more than clearing one).
// - only_slice(slice, slices) says that only the keys of one slice
//   (key_slices.hpp) will be added, set or asked for: start() then faults
//   in the pages of those keys' blocks only, and reset() clears those only,
//   so that a kind's slices, each with an array over the whole range, take
//   the memory of one array between them, not one each.
//
// Why.  Where the keys of a case turn out to fill a range densely (random
// points in a box: every sum between the smallest and the largest turns up),
// a byte a key in an array beats twelve in a hash table at up to three
// quarters full, and an add is one increment, with no hash and no probing.
// The tally decides when to switch (DiagonalCounter); keys outside the range
// stay in the table.
//
// Counts are a byte a key: a count that reaches Limit stays there as a mark
// and the true count lives in a side map (SpillCounts), as in the count
// table.  Only a key with 255 points or more on it gets there; points in a
// box fill their range long before any key does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/pair_total.hpp"
#include "base/zeroed_memory.hpp"
#include "count/key_slices.hpp"

namespace diag {

template <class PlaceType = std::uint8_t, PlaceType Limit = std::numeric_limits<PlaceType>::max()>
class DirectCounts {
 public:
  using Place = PlaceType;
  explicit DirectCounts(std::size_t keep_bytes = 0) : keep_bytes_(keep_bytes) {}
  ~DirectCounts() {
    reset();
    give_back();
  }
  DirectCounts(const DirectCounts&) = delete;
  DirectCounts& operator=(const DirectCounts&) = delete;

  bool active() const { return length_ != 0; }
  std::uint64_t length() const { return length_; }

  void only_slice(unsigned slice, unsigned slices) {
    slice_ = slice;
    slices_ = slices;
  }

  // The key's offset from the base, in unsigned arithmetic: a key below the
  // base wraps to a huge offset, so one compare tells both ends.
  std::uint64_t offset_of(std::uint64_t key) const { return key - base_; }
  bool covers_offset(std::uint64_t offset) const { return offset < length_; }

  void prefetch(std::uint64_t offset) const { __builtin_prefetch(counts_ + offset, 1); }

  [[gnu::always_inline]] void add(std::uint64_t offset) {
    PlaceType& c = counts_[offset];
    if (c >= Limit - 1) [[unlikely]] {
      // Past the mark, a short range's count is raised in its flat slot
      // here: in a small box every key gets there, and most adds with it.
      if (c == Limit) {
        if (std::uint64_t* slot = spill_.flat_slot(offset)) {
          total_.add_twice(*slot);
          ++*slot;
          return;
        }
      }
      c = spill_.raise(offset, c, total_);
      return;
    }
    total_.add(2 * std::uint64_t{c});
    ++c;
  }

  u128 pair_total() const { return total_.value(); }

  // Takes the range [base, base + length) (as signed keys; it must not wrap)
  // and the pair total of the counts moved in with set().  Throws
  // std::bad_alloc when there is no memory.
  void start(std::uint64_t base, std::uint64_t length, u128 total_so_far) {
    const std::size_t bytes = length * sizeof(Place);
    if (bytes > block_bytes_) {
      // The next case's range is seldom the same to the byte: a block with
      // room to spare (up to twice the range, within keep_bytes) serves a
      // run of cases alike without another call to the kernel.  Only the
      // range's pages are faulted in now; the rest as a later range needs
      // them.
      give_back();
      const std::size_t room = std::max(bytes, std::min(2 * bytes, keep_bytes_));
      counts_ = static_cast<Place*>(allocate_zeroed(room, true, false));
      block_bytes_ = room;
      populated_ = 0;
    }
    base_ = base;
    length_ = length;
    if (slices_ > 1) {
      for_slice_blocks([this](std::uint64_t offset, std::uint64_t n) {
        populate_zeroed(counts_ + offset, n * sizeof(Place));
      });
    } else if (bytes > populated_) {
      populate_zeroed(reinterpret_cast<char*>(counts_) + populated_, bytes - populated_);
      populated_ = bytes;
    }
    total_ = PairTotal::of(total_so_far);
    spill_.flat_below(length);
  }

  // Sets the count of a key moved over from a count table (after start()).
  void set(std::uint64_t offset, std::uint64_t count) { spill_.place(offset, counts_[offset], count); }

  // Raises the count of the key at `offset` by `more` (merged counts).
  void add_count(std::uint64_t offset, std::uint64_t more) {
    const std::uint64_t was = count_at(offset);
    total_.add_wide(pairs_added(was, more));
    spill_.place(offset, counts_[offset], was + more);
  }

  // Adds one-byte counts (each below 128, a loaded run) to the keys at
  // [first, first + n), all within the range, as add_from() adds.  Returns
  // the points they stand for.
  std::uint64_t add_bytes(std::uint64_t first, const unsigned char* bytes, std::size_t n) {
    static_assert(Limit >= 128);
    std::uint64_t small = 0, points = 0;
    Place* into = counts_ + first;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t c = bytes[i], a = into[i];
      points += c;
      if (a + c < Limit) [[likely]] {
        small += c * (2 * a + c - 1);
        into[i] = static_cast<Place>(a + c);
      } else {
        add_count(first + i, c);
      }
    }
    total_.add_wide(small);
    return points;
  }

  // Adds the counts of `other`'s keys at its offsets [first, first + n),
  // all of them within this range.  Counts that stay below the mark add in
  // place, their pairs summed in 64 bits (each below 2^17); the rest go one
  // by one through add_count().  Returns the points they stand for.
  std::uint64_t add_from(const DirectCounts& other, std::uint64_t first, std::uint64_t n) {
    const std::uint64_t to = other.base_ + first - base_;
    const Place* from = other.counts_ + first;
    Place* into = counts_ + to;
    std::uint64_t small = 0, points = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      // No branch on c == 0, which random keys make unpredictable: a count
      // of 0 adds nothing (its product is 0 however the factor wraps).
      const std::uint64_t c = from[i], a = into[i];
      if (a + c < Limit) [[likely]] {
        small += c * (2 * a + c - 1);
        points += c;
        into[i] = static_cast<Place>(a + c);
      } else {
        const std::uint64_t count = other.count_at(first + i);
        points += count;
        add_count(to + i, count);
      }
    }
    total_.add_wide(small);
    return points;
  }

  // The places themselves: a key's count, or the mark (Limit) for one whose
  // count is in the side map.
  const Place* places() const { return counts_; }
  static constexpr Place mark = Limit;

  // The first key of the range (meaningful while active()).
  std::uint64_t base() const { return base_; }

  // How often the key at `offset` was added.
  std::uint64_t count_at(std::uint64_t offset) const { return spill_.count(offset, counts_[offset]); }

  void reset() {
    if (!active()) return;
    if (slices_ == 1)
      std::memset(counts_, 0, length_ * sizeof(Place));
    else
      clear_slice();
    if (block_bytes_ > keep_bytes_) give_back();
    length_ = 0;
    total_ = {};
    spill_.clear();
  }

  // The bytes of the array kept, whether in use or not.  For tests.
  std::size_t kept_bytes() const { return block_bytes_; }

 private:
  void give_back() {
    release(counts_, block_bytes_, true);
    counts_ = nullptr;
    block_bytes_ = 0;
    populated_ = 0;
  }

  // Calls f(offset, n) for each of the slice's blocks of keys within the
  // range: the places [offset, offset + n).
  template <class F>
  void for_slice_blocks(F f) const {
    const std::uint64_t block = std::uint64_t{1} << block_bits;
    std::uint64_t key = base_;
    for (std::uint64_t offset = 0; offset < length_;) {
      const std::uint64_t n = std::min(block - (key & (block - 1)), length_ - offset);
      if (slice_of(key, slices_) == slice_) f(offset, n);
      offset += n;
      key += n;
    }
  }
  void clear_slice() {
    for_slice_blocks([this](std::uint64_t offset, std::uint64_t n) { std::memset(counts_ + offset, 0, n * sizeof(Place)); });
  }

  unsigned slice_ = 0, slices_ = 1;
  std::size_t keep_bytes_;
  // The array's block: zero wherever no count is kept (all of it between
  // cases).
  std::size_t block_bytes_ = 0;
  std::size_t populated_ = 0;  // the bytes of the block faulted in, from its start
  std::uint64_t base_ = 0;
  std::uint64_t length_ = 0;
  Place* counts_ = nullptr;
  PairTotal total_;
  SpillCounts<Place, Limit> spill_;
};

}  // namespace diag
