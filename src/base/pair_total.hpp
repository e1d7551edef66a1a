// The counting types shared by every way of counting keys: a 128-bit
// integer, the running pair total, and the side map for counts too large for
// the place that holds them.
//
// Pair totals.  A key counted c times contributes c * (c - 1) ordered pairs.
// Raising its count from c to c + 1 adds 2c, so a total kept as counts rise
// is exact at the cost of one addition per point.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace diag {

using u128 = unsigned __int128;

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
  // Adds 2c for a count c of any size: 2c itself may pass 2^64.
  void add_twice(std::uint64_t c) {
    add(c);
    add(c);
  }
  // Adds any value; the total must stay below 2^128.
  void add_wide(u128 v) {
    add(static_cast<std::uint64_t>(v));
    carries += static_cast<std::uint64_t>(v >> 64);
  }
  static PairTotal of(u128 value) {
    return {static_cast<std::uint64_t>(value), static_cast<std::uint64_t>(value >> 64)};
  }
  u128 value() const { return (u128{carries} << 64) + low; }
};

// What a key's pairs grow by when its count goes from `was` to was + more:
// (was + more)(was + more - 1) - was (was - 1) = more (2 was + more - 1).
// Exact while was + more stays below 2^63.
inline u128 pairs_added(std::uint64_t was, std::uint64_t more) {
  return u128{more} * (2 * u128{was} + more - 1);
}

// Counts too large for their place (a slot's 32 bits, a direct count's 8).
// A count that reaches the place's `Limit` stays there as a mark, and its
// true count lives here from then on; so a place holds either its true count
// (below Limit) or the mark (exactly Limit).
//
// Where the keys are a direct range's offsets and the range is short (its
// counts in flat_bytes_most at 8 bytes a key), they spill into a flat array
// of the range's counts, taken at the first spill, instead of the map: a
// short range densely filled (points in a small box) has every key past
// the mark, and an index is far cheaper than a hash map's lookup.  The
// array is kept from case to case (it is at most flat_bytes_most).
template <class Place, Place Limit>
class SpillCounts {
 public:
  static constexpr std::uint64_t flat_bytes_most = std::uint64_t{1} << 20;

  // Keys below `length` spill into the flat array, when it is short enough;
  // called before any key spills, with none spilled.
  void flat_below(std::uint64_t length) {
    flat_length_ = length <= flat_bytes_most / sizeof(std::uint64_t) ? length : 0;
  }

  // Raises by one the count of `key`, whose place holds `place` (at least
  // Limit - 1, which is why the caller came here), and adds 2c to the total.
  // Returns what the place holds from now on: the mark.
  [[gnu::noinline]] Place raise(std::uint64_t key, Place place, PairTotal& total) {
    std::uint64_t& spilled = slot(key);
    const std::uint64_t c = place == Limit ? spilled : place;
    total.add_twice(c);
    spilled = c + 1;
    return Limit;
  }

  // The flat slot of a key whose place holds the mark, for the caller to
  // raise inline (adding 2c to the total), or null where its count is in
  // the map.  A mark below flat_length_ was put there through slot(), which
  // took the array.
  std::uint64_t* flat_slot(std::uint64_t key) { return key < flat_length_ ? flat_.get() + key : nullptr; }

  // Puts a count of any size in its place, spilling it if it is Limit or
  // more: a count of exactly Limit would otherwise read as the mark.
  void place(std::uint64_t key, Place& place, std::uint64_t count) {
    if (count >= Limit) {
      slot(key) = count;
      place = Limit;
    } else {
      place = static_cast<Place>(count);
    }
  }

  // The true count of a key whose place holds `place`.
  std::uint64_t count(std::uint64_t key, Place place) const {
    if (place != Limit) return place;
    return key < flat_length_ ? flat_[key] : spill_.at(key);
  }

  void clear() {
    if (!spill_.empty()) spill_.clear();
    flat_length_ = 0;
  }

 private:
  // A key's spilled count.  The flat array is never cleared: a slot is read
  // only where the key's place holds the mark, which only a write to the
  // slot puts there, so what an earlier case left is never read.
  std::uint64_t& slot(std::uint64_t key) {
    if (key >= flat_length_) return spill_[key];
    if (flat_room_ < flat_length_) {
      flat_.reset(new std::uint64_t[flat_length_]);
      flat_room_ = flat_length_;
    }
    return flat_[key];
  }

  std::unordered_map<std::uint64_t, std::uint64_t> spill_;
  std::unique_ptr<std::uint64_t[]> flat_;
  std::uint64_t flat_room_ = 0, flat_length_ = 0;
};

}  // namespace diag
