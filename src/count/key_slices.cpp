#include "count/key_slices.hpp"

#include <algorithm>

#include "base/first_supported.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace diag {

namespace {

std::uint64_t key_of(SliceKey kind, const Point& p) {
  const auto x = static_cast<std::uint64_t>(p.x), y = static_cast<std::uint64_t>(p.y);
  return kind == SliceKey::sum ? x + y : y - x;
}

void slice_ids_portable(SliceKey kind, const Point* points, std::size_t n, unsigned slices, std::uint8_t* ids) {
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint8_t>(slice_of(key_of(kind, points[i]), slices));
}

#if defined(__x86_64__)

// Four points at a time: their keys in one register (the x and y of two
// points a half), the block numbers' low 32 bits times the multiplier and
// the low half of that times `slices` (both 32 by 32 bits into 64).
template <SliceKey Kind>
[[gnu::target("avx2")]] void slice_ids_avx2(const Point* points, std::size_t n, unsigned slices, std::uint8_t* ids) {
  const __m256i multiplier = _mm256_set1_epi64x(slice_multiplier);
  const __m256i count = _mm256_set1_epi64x(slices);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i ab = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(points + i));      // x0 y0 x1 y1
    const __m256i cd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(points + i + 2));  // x2 y2 x3 y3
    // Lanes 0 1 2 3 hold points 0 2 1 3.
    const __m256i xs = _mm256_unpacklo_epi64(ab, cd), ys = _mm256_unpackhi_epi64(ab, cd);
    const __m256i keys = Kind == SliceKey::sum ? _mm256_add_epi64(xs, ys) : _mm256_sub_epi64(ys, xs);
    // The second multiply reads the low half of the first's product only.
    const __m256i spread = _mm256_mul_epu32(_mm256_srli_epi64(keys, block_bits), multiplier);
    const __m256i id = _mm256_srli_epi64(_mm256_mul_epu32(spread, count), 32);
    ids[i] = static_cast<std::uint8_t>(_mm256_extract_epi64(id, 0));
    ids[i + 1] = static_cast<std::uint8_t>(_mm256_extract_epi64(id, 2));
    ids[i + 2] = static_cast<std::uint8_t>(_mm256_extract_epi64(id, 1));
    ids[i + 3] = static_cast<std::uint8_t>(_mm256_extract_epi64(id, 3));
  }
  slice_ids_portable(Kind, points + i, n - i, slices, ids + i);
}

void slice_ids_avx2_kinds(SliceKey kind, const Point* points, std::size_t n, unsigned slices, std::uint8_t* ids) {
  if (kind == SliceKey::sum)
    slice_ids_avx2<SliceKey::sum>(points, n, slices, ids);
  else
    slice_ids_avx2<SliceKey::difference>(points, n, slices, ids);
}

bool has_avx2() { return cpu_has_avx2(); }

#endif

bool always() { return true; }

constexpr SliceKernel kernel_list[] = {
#if defined(__x86_64__)
    {"avx2", has_avx2, slice_ids_avx2_kinds},
#endif
    {"portable", always, slice_ids_portable},
};

}  // namespace

std::span<const SliceKernel> slice_kernels() { return kernel_list; }

// A counting sort of both kinds at once: the ids first, then each point
// read once and written to its place in each kind that has more than one
// slice's points (keys that fill a short range lie in a block or two, and
// a copy would only cost).
unsigned sort_by_slices(const Point* points, std::size_t n, unsigned slices, const SlicedPoints (&sorted)[2],
                        std::uint8_t* ids) {
  static const SliceKernel& best = first_supported(kernel_list);
  std::uint8_t* const kind_ids[2] = {ids, ids + n};
  best.slice_ids(SliceKey::sum, points, n, slices, kind_ids[0]);
  best.slice_ids(SliceKey::difference, points, n, slices, kind_ids[1]);
  std::uint32_t next[2][max_slices + 1] = {};
  for (std::size_t i = 0; i < n; ++i) {
    ++next[0][kind_ids[0][i] + 1];
    ++next[1][kind_ids[1][i] + 1];
  }
  unsigned in_place = 0;
  for (unsigned k = 0; k < 2; ++k) {
    for (unsigned j = 0; j < slices; ++j) {
      if (next[k][j + 1] == n) in_place |= 1u << k;
      next[k][j + 1] += next[k][j];
    }
    std::copy(next[k], next[k] + slices + 1, sorted[k].starts);
  }
  if (in_place == 3) return in_place;
  if (in_place != 0) {
    const unsigned k = in_place == 1 ? 1 : 0;
    Point* const to = sorted[k].points;
    const std::uint8_t* const id = kind_ids[k];
    for (std::size_t i = 0; i < n; ++i) to[next[k][id[i]]++] = points[i];
    return in_place;
  }
  Point* const to_sum = sorted[0].points;
  Point* const to_difference = sorted[1].points;
  for (std::size_t i = 0; i < n; ++i) {
    const Point p = points[i];
    to_sum[next[0][kind_ids[0][i]]++] = p;
    to_difference[next[1][kind_ids[1][i]]++] = p;
  }
  return 0;
}

}  // namespace diag
