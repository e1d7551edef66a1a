#include "count/key_slices.hpp"

#include <algorithm>

namespace diag {

namespace {

// A counting sort of both kinds at once: each point's two slices and the
// counts first, then each point read once and written to its place in
// each kind.  `at(i)` is the i-th point.
template <class At>
void sort_points(At at, std::size_t n, unsigned slices, const SlicedPoints (&sorted)[2], std::uint8_t* ids) {
  std::uint8_t* const sum_ids = ids;
  std::uint8_t* const difference_ids = ids + n;
  std::uint32_t next[2][max_slices + 1] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = at(i);
    const auto x = static_cast<std::uint64_t>(p.x), y = static_cast<std::uint64_t>(p.y);
    sum_ids[i] = static_cast<std::uint8_t>(slice_of(x + y, slices));
    difference_ids[i] = static_cast<std::uint8_t>(slice_of(y - x, slices));
    ++next[0][sum_ids[i] + 1];
    ++next[1][difference_ids[i] + 1];
  }
  for (unsigned k = 0; k < 2; ++k) {
    for (unsigned j = 0; j < slices; ++j) next[k][j + 1] += next[k][j];
    std::copy(next[k], next[k] + slices + 1, sorted[k].starts);
  }
  Point* const to_sum = sorted[0].points;
  Point* const to_difference = sorted[1].points;
  // A run's places first, then its points: with the two in one loop, each
  // count's load waits behind the stores of points before it (3 times
  // the time, doc/design.md).
  constexpr std::size_t run = 512;
  std::uint32_t places[2][run];
  for (std::size_t from = 0; from < n; from += run) {
    const std::size_t m = std::min(run, n - from);
    for (std::size_t i = 0; i < m; ++i) {
      places[0][i] = next[0][sum_ids[from + i]]++;
      places[1][i] = next[1][difference_ids[from + i]]++;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const Point p = at(from + i);
      to_sum[places[0][i]] = p;
      to_difference[places[1][i]] = p;
    }
  }
}

}  // namespace

void sort_by_slices(const Point* points, std::size_t n, unsigned slices, const SlicedPoints (&sorted)[2],
                    std::uint8_t* ids) {
  sort_points([points](std::size_t i) { return points[i]; }, n, slices, sorted, ids);
}

void sort_by_slices(const std::int64_t* x, const std::int64_t* y, std::size_t n, unsigned slices,
                    const SlicedPoints (&sorted)[2], std::uint8_t* ids) {
  sort_points([x, y](std::size_t i) { return Point{x[i], y[i]}; }, n, slices, sorted, ids);
}

}  // namespace diag
