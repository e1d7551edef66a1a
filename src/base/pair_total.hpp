// The counting types shared by every way of counting keys: a 128-bit
// integer, the running pair total, and the side map for counts too large for
// the place that holds them.
//
// Pair totals.  A key counted c times contributes c * (c - 1) ordered pairs.
// Raising its count from c to c + 1 adds 2c, so a total kept as counts rise
// is exact at the cost of one addition per point.
#pragma once

#include <cstdint>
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
template <class Place, Place Limit>
class SpillCounts {
 public:
  // Raises by one the count of `key`, whose place holds `place` (at least
  // Limit - 1, which is why the caller came here), and adds 2c to the total.
  // Returns what the place holds from now on: the mark.
  [[gnu::noinline]] Place raise(std::uint64_t key, Place place, PairTotal& total) {
    std::uint64_t c = place == Limit ? spill_[key] : place;
    total.add_twice(c);
    spill_[key] = c + 1;
    return Limit;
  }

  // Puts a count of any size in its place, spilling it if it is Limit or
  // more: a count of exactly Limit would otherwise read as the mark.
  void place(std::uint64_t key, Place& place, std::uint64_t count) {
    if (count >= Limit) {
      place = Limit;
      spill_[key] = count;
    } else {
      place = static_cast<Place>(count);
    }
  }

  // The true count of a key whose place holds `place`.
  std::uint64_t count(std::uint64_t key, Place place) const { return place == Limit ? spill_.at(key) : place; }

  void clear() {
    if (!spill_.empty()) spill_.clear();
  }

 private:
  std::unordered_map<std::uint64_t, std::uint64_t> spill_;
};

}  // namespace diag
