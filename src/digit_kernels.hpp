// The reader's kernels: joining ASCII digits into a number eight at a time,
// and classifying 64 bytes of input at once with SIMD compares.
//
// Contract:
// - digit_run(chunk) is the number of ASCII digits at the start of eight
//   bytes (in memory order), before the first byte that is not one.
// - parse_digits(chunk, run) is the value of the first `run` bytes of eight,
//   all digits (run from 0 to 8).
// - parse_known(p, length) is the value of `length` digits at p (1 to 19,
//   which always fit in 64 bits); it may read up to 8 bytes past them.
// - classify_sse2(p) and classify_avx2(p) describe the 64 bytes at p, one
//   bit a byte (bit i for p[i]): white space, sign bytes, minus signs, and
//   bytes that can't be in a valid token (neither white space, nor a digit,
//   nor a sign).  classify_avx2 needs a CPU with AVX2 (has_avx2()).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace diag::kernels {

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// After the XOR a digit byte is 0..9; adding 0x76 sets the top bit of every
// byte from 10 to 127, and the OR catches bytes of 128 and above.  A carry
// out of a byte can only come from a non-digit byte and only disturbs the
// bytes after it, so the lowest flagged byte is exact.
inline unsigned digit_run(std::uint64_t chunk) {
  std::uint64_t x = chunk ^ 0x3030303030303030u;
  std::uint64_t flagged = ((x + 0x7676767676767676u) | x) & 0x8080808080808080u;
  return flagged == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(flagged)) >> 3;
}

// The digits are shifted to the top so that the zero bytes shifted in act as
// leading zeros; then each multiply joins neighbouring pairs of digits, of
// pairs, and of quads, the first (lowest) byte being the most significant
// digit.
inline std::uint64_t parse_digits(std::uint64_t chunk, unsigned run) {
  if (run == 0) return 0;
  std::uint64_t x = (chunk << (8 * (8 - run))) & 0x0F0F0F0F0F0F0F0Fu;
  x = (x * (10 * 256 + 1)) >> 8;
  x = ((x & 0x00FF00FF00FF00FFu) * (100 * 65536 + 1)) >> 16;
  return ((x & 0x0000FFFF0000FFFFu) * (10000 * 4294967296u + 1)) >> 32;
}

inline std::uint64_t pow10(unsigned k) {
  static constexpr std::uint64_t table[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  return table[k];
}

// 19 digits are below 10^19 < 2^64: no step can overflow.
inline std::uint64_t parse_known(const char* p, unsigned length) {
  if (length <= 8) return parse_digits(load8(p), length);
  std::uint64_t v = parse_digits(load8(p), 8);
  if (length <= 16) return v * pow10(length - 8) + parse_digits(load8(p + 8), length - 8);
  v = v * pow10(8) + parse_digits(load8(p + 8), 8);
  return v * pow10(length - 16) + parse_digits(load8(p + 16), length - 16);
}

// What 64 bytes hold, a bit a byte.
struct Classes {
  std::uint64_t space;  // ' ', \t, \n, \v, \f, \r
  std::uint64_t sign;   // '-' or '+'
  std::uint64_t minus;  // '-'
  std::uint64_t bad;    // anything else that is not a digit
};

#if defined(__x86_64__)

bool has_avx2();

// Signed byte compares: bytes from 0x80 up are negative, so they fall in no
// range below and count as bad, as they should.
inline Classes classify_sse2(const char* p) {
  Classes c{0, 0, 0, 0};
  const __m128i blank = _mm_set1_epi8(' '), tab_below = _mm_set1_epi8('\t' - 1),
                return_above = _mm_set1_epi8('\r' + 1), zero_below = _mm_set1_epi8('0' - 1),
                nine_above = _mm_set1_epi8('9' + 1), minus = _mm_set1_epi8('-'), plus = _mm_set1_epi8('+');
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, blank),
                                 _mm_and_si128(_mm_cmpgt_epi8(v, tab_below), _mm_cmplt_epi8(v, return_above)));
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, zero_below), _mm_cmplt_epi8(v, nine_above));
    __m128i is_minus = _mm_cmpeq_epi8(v, minus);
    __m128i sign = _mm_or_si128(is_minus, _mm_cmpeq_epi8(v, plus));
    __m128i good = _mm_or_si128(_mm_or_si128(space, digit), sign);
    unsigned shift = 16 * static_cast<unsigned>(i);
    c.space |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(space))} << shift;
    c.sign |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(sign))} << shift;
    c.minus |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(is_minus))} << shift;
    c.bad |= std::uint64_t{static_cast<std::uint16_t>(~_mm_movemask_epi8(good))} << shift;
  }
  return c;
}

[[gnu::target("avx2")]] inline Classes classify_avx2(const char* p) {
  Classes c{0, 0, 0, 0};
  const __m256i blank = _mm256_set1_epi8(' '), tab_below = _mm256_set1_epi8('\t' - 1),
                return_above = _mm256_set1_epi8('\r' + 1), zero_below = _mm256_set1_epi8('0' - 1),
                nine_above = _mm256_set1_epi8('9' + 1), minus = _mm256_set1_epi8('-'),
                plus = _mm256_set1_epi8('+');
  for (int i = 0; i < 2; ++i) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    __m256i space = _mm256_or_si256(
        _mm256_cmpeq_epi8(v, blank),
        _mm256_and_si256(_mm256_cmpgt_epi8(v, tab_below), _mm256_cmpgt_epi8(return_above, v)));
    __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, zero_below), _mm256_cmpgt_epi8(nine_above, v));
    __m256i is_minus = _mm256_cmpeq_epi8(v, minus);
    __m256i sign = _mm256_or_si256(is_minus, _mm256_cmpeq_epi8(v, plus));
    __m256i good = _mm256_or_si256(_mm256_or_si256(space, digit), sign);
    unsigned shift = 32 * static_cast<unsigned>(i);
    c.space |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(space))} << shift;
    c.sign |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(sign))} << shift;
    c.minus |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(is_minus))} << shift;
    c.bad |= std::uint64_t{static_cast<std::uint32_t>(~_mm256_movemask_epi8(good))} << shift;
  }
  return c;
}

#endif

}  // namespace diag::kernels
