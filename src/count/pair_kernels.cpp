#include "count/pair_kernels.hpp"

#include "base/first_supported.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace diag {

namespace {

// Without branches: whether two keys are equal is as good as random.  Both
// kinds in one loop: half the loop's steps.
std::uint64_t equal_pairs_portable(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
  std::uint64_t same = 0;
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) same += std::uint64_t{a[i] == a[j]} + (b[i] == b[j]);
  return same;
}

#if defined(__x86_64__)

// Key i against the keys before it, four at a time: equal lanes are all
// ones, so subtracting them counts them, and lanes from i on are masked off
// by their index.  The last four read may lie past n (the arrays hold
// max_keys keys), but only lanes below i count.
[[gnu::target("avx2")]] std::uint64_t equal_pairs_avx2(const std::uint64_t* a, const std::uint64_t* b,
                                                       std::size_t n) {
  const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
  __m256i count = _mm256_setzero_si256();
  for (std::size_t i = 1; i < n; ++i) {
    const __m256i ka = _mm256_set1_epi64x(static_cast<long long>(a[i]));
    const __m256i kb = _mm256_set1_epi64x(static_cast<long long>(b[i]));
    const __m256i limit = _mm256_set1_epi64x(static_cast<long long>(i));
    for (std::size_t j = 0; j < i; j += 4) {
      __m256i equal = _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)), ka);
      __m256i below = _mm256_cmpgt_epi64(limit, _mm256_add_epi64(lanes, _mm256_set1_epi64x(static_cast<long long>(j))));
      count = _mm256_sub_epi64(count, _mm256_and_si256(equal, below));
      equal = _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j)), kb);
      count = _mm256_sub_epi64(count, _mm256_and_si256(equal, below));
    }
  }
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
}

bool has_avx2() { return cpu_has_avx2(); }

#endif

bool always() { return true; }

constexpr PairKernel kernel_list[] = {
#if defined(__x86_64__)
    {"avx2", has_avx2, equal_pairs_avx2, 32},
#endif
    {"portable", always, equal_pairs_portable, 16},
};

}  // namespace

std::span<const PairKernel> pair_kernels() { return kernel_list; }

const PairKernel& best_pair_kernel() {
  static const PairKernel& best = first_supported(kernel_list);
  return best;
}

}  // namespace diag
