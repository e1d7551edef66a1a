// Key slices: one kind of diagonal's keys split into `slices` disjoint
// sets, so that as many counters, one a slice, count a large case's keys of
// that kind at once, each on its own thread, with no key in two of them.
//
// Contract:
// - slice_of(key, slices) is in [0, slices), the same for a key wherever
//   and whenever it is asked: a key is counted in one slice only, so the
//   case's pair total of the kind is the sum of its slices' totals, and
//   memory stays that of the distinct keys.
// - The key is the wrapped one (DiagonalCounter::key_of): a key beyond 64
//   bits goes with its wrapped value, and its slice's counter keeps it apart
//   as it would anyway.
// - Keys that differ only in their low `block_bits` bits share a slice: a
//   run of 65536 neighbours, 16 pages of a direct array's byte counts, so that
//   keys filling a range densely leave each slice's counter the pages of its
//   own blocks (direct_counts.hpp), and no page is written by two threads
//   but at a block's ends.
// - sort_by_slices(points, n, slices, sorted, ids) copies the n points to
//   sorted[0] grouped by the slice of their sum key and to sorted[1] by that
//   of their difference key, in order within a slice: slice j's are
//   out[starts[j], starts[j + 1]), with starts[0] = 0 and starts[slices] = n.
//   `ids` has room for 2 n bytes.  Points held as x and y apart sort alike.
//
// The blocks are spread by a multiply (Fibonacci hashing on 32 bits of the
// block's number: the low half of the product, whose high bits pick the
// slice), which keys in arithmetic
// progression or alike in their low 32 bits (k * 2^32) leave even.  Keys
// that differ only above bit 43, or chosen to meet in one slice, leave it
// the work of all of them, counted exactly all the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/point.hpp"

namespace diag {

inline constexpr unsigned block_bits = 16;
inline constexpr std::uint32_t slice_multiplier = 0x9e3779b9u;

inline unsigned slice_of(std::uint64_t key, unsigned slices) {
  const std::uint32_t spread = static_cast<std::uint32_t>(key >> block_bits) * slice_multiplier;
  return static_cast<unsigned>((std::uint64_t{spread} * slices) >> 32);
}

// The most slices a kind is split into (ids are bytes; far more than the
// bench found paying).
inline constexpr unsigned max_slices = 64;

// Where sort_by_slices() puts one kind's points: `points` with room for n,
// `starts` for slices + 1.
struct SlicedPoints {
  Point* points;
  std::uint32_t* starts;
};

void sort_by_slices(const Point* points, std::size_t n, unsigned slices, const SlicedPoints (&sorted)[2],
                    std::uint8_t* ids);
// The same of points held as x and y apart.
void sort_by_slices(const std::int64_t* x, const std::int64_t* y, std::size_t n, unsigned slices,
                    const SlicedPoints (&sorted)[2], std::uint8_t* ids);

}  // namespace diag
