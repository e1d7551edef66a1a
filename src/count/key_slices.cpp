#include "count/key_slices.hpp"

#include <algorithm>

namespace diag {

// A counting sort of both kinds at once: each point's two slices and the
// counts first, then each point read once and written to its place in
// each kind.
void sort_by_slices(const Point* points, std::size_t n, unsigned slices, const SlicedPoints (&sorted)[2],
                    std::uint8_t* ids) {
  std::uint8_t* const sum_ids = ids;
  std::uint8_t* const difference_ids = ids + n;
  std::uint32_t next[2][max_slices + 1] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint64_t>(points[i].x), y = static_cast<std::uint64_t>(points[i].y);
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
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = points[i];
    to_sum[next[0][sum_ids[i]]++] = p;
    to_difference[next[1][difference_ids[i]]++] = p;
  }
}

}  // namespace diag
