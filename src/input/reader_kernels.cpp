#include "input/reader_kernels.hpp"

#include "base/first_supported.hpp"
#include "input/token_reader.hpp"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace diag {

// Joins four tokens, each lined up at the top of its lane (zero bytes, then
// an optional sign, '+' or '-', then digit bytes 0x30 to 0x39), into their
// values, negated where the sign is '-', and stores the four as 64-bit
// values at `to`.
using Join4 = void (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, char* to);
// The value of the `length` digits (1 to 19) that end just before `end`.
using JoinOne = std::uint64_t (*)(const char* end, unsigned length);

// The kernels' access to the reader: its cursor, the end of the block's data
// and its one-token read (fast path, then careful path).
struct PointsKernels {
  // Where a kernel puts what it reads, coordinate k at a time.  Points: the
  // reads of read_points(), which settle every token, by the careful path if
  // need be.  Tokens: the reads of look_ahead(), which stop at the first
  // token the fast path can't settle from the block in hand, and keep the
  // cursor after each token.
  struct PointsOut {
    static constexpr bool careful = true;
    Point* points;
    void put(std::size_t k, std::int64_t value, const char*) const { put_coordinate(points, k, value); }
    // Where coordinates k to k + 3 go, as 32 bytes; and their ends.
    char* four(std::size_t k) const { return reinterpret_cast<char*>(points) + 8 * k; }
    void ends4(std::size_t, const char*, const char*, const char*, const char*) const {}
  };
  struct TokensOut {
    static constexpr bool careful = false;
    std::int64_t* values;
    const char** ends;
    void put(std::size_t k, std::int64_t value, const char* end) const {
      values[k] = value;
      ends[k] = end;
    }
    char* four(std::size_t k) const { return reinterpret_cast<char*>(values + k); }
    void ends4(std::size_t k, const char* a, const char* b, const char* c, const char* d) const {
      ends[k] = a;
      ends[k + 1] = b;
      ends[k + 2] = c;
      ends[k + 3] = d;
    }
  };

  // Token by token; the cursor stays in a register for the whole batch.
  static std::size_t portable(TokenReader& in, Point* points, std::size_t count) {
    const char* p = in.pos_;
    std::size_t k = 0;
    for (const std::size_t total = 2 * count; k < total; ++k) {
      std::int64_t value;
      if (!in.coordinate(p, value)) [[unlikely]]
        break;
      put_coordinate(points, k, value);
    }
    in.pos_ = p;
    return k;
  }

  // The fast path alone, which never refills the block: it stops at the
  // block's end or at any token it can't settle, with the cursor unmoved.
  static std::size_t portable_look_ahead(TokenReader& in, std::int64_t* values, const char** ends, std::size_t max) {
    const char* p = in.pos_;
    std::size_t k = 0;
    for (; k < max; ++k) {
      if (!TokenReader::settled_coordinate(in.scan(p), values[k])) break;
      ends[k] = p;
    }
    return k;
  }

  // Coordinate k of the points, as bytes: x of point k / 2 at 16 (k / 2),
  // its y 8 bytes on.
  static void put_coordinate(Point* points, std::size_t k, std::int64_t value) {
    static_assert(sizeof(Point) == 16 && offsetof(Point, y) == 8);
    std::memcpy(reinterpret_cast<char*>(points) + 8 * k, &value, 8);
  }

  // Classifies the 64 bytes at the cursor, then takes every token that ends
  // inside them straight from the bit masks.  A token that the masks don't
  // show to be valid and in range (a fault, more than 19 digits, one that
  // runs past the 64 bytes from its start) and every token in the last 64
  // bytes of the block go to coordinate(), which reads it exactly as the
  // portable kernel does; so the kernels agree by construction wherever the
  // masks are right, and the tests check that they are.  Looking ahead
  // (TokensOut), the kernel stops there instead, and leaves the cursor.
  //
  // Short tokens four at a time: where the kernel has a Join4 (below), four
  // tokens of up to 8 bytes, sign and digits, in a clean window are lined
  // up in four 64-bit lanes, one token a lane, as parse_some_digits() lines
  // up digits, and joined in vector registers, the sign counting as a
  // leading zero; the same steps, so the same values.  Where it has a
  // JoinOne, the tokens taken one by one are joined by it, from their end
  // back, instead of eight digits at a time.
  template <ByteClasses (*Classify)(const char*), Join4 Join, JoinOne One, class Out>
  [[gnu::always_inline]] static std::size_t vector(TokenReader& in, Out out, std::size_t total) {
    constexpr std::size_t window = 64;
    const char* p = in.pos_;
    std::size_t k = 0;
    while (k < total) {
      // Read afresh each time: a careful read below may refill the block.
      if (in.buffer_.end() - p < static_cast<std::ptrdiff_t>(window)) {
        if constexpr (!Out::careful) break;
        std::int64_t value;
        if (!in.coordinate(p, value)) [[unlikely]]
          break;
        out.put(k++, value, p);
        continue;
      }
      ByteClasses c = Classify(p);
      // The cursor is at a token's start or on white space, so a token
      // starts where a byte that is not white space follows white space
      // (or the cursor), and ends at white space that follows one; every
      // token that ends here starts here, the i-th end going with the i-th
      // start.
      std::uint64_t starts = ~c.space & ((c.space << 1) | 1);
      std::uint64_t ends = c.space & (~c.space << 1);
      std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(__builtin_popcountll(ends)), total - k);
      // Nothing but white space, digits and leading signs followed by a
      // digit: then every token that ends here is valid but for its length
      // and range, and its digits start after its sign, if any.  A sign at
      // the last byte does not start a token that ends here.
      bool clean = (c.bad | (c.sign & ~starts) | (c.sign & (c.space >> 1))) == 0;
      std::size_t resume = 0;
      bool careful = false;
      // The loop, twice: clean windows (nearly all) skip the check of what
      // lies between a token's start and its end.
      auto take_tokens = [&]<bool Clean>() {
        std::size_t i = 0;
        if constexpr (Clean && Join != nullptr) {
          for (; take - i >= 4; i += 4) {
            std::uint64_t ss = starts, ee = ends;
            unsigned b[4], e[4], longest = 0;
            for (unsigned j = 0; j < 4; ++j) {
              b[j] = static_cast<unsigned>(__builtin_ctzll(ss));
              e[j] = static_cast<unsigned>(__builtin_ctzll(ee));
              // 1 to 8 bytes, sign and digits: length - 1 below 8 for each.
              longest |= e[j] - b[j] - 1;
              ss &= ss - 1;
              ee &= ee - 1;
            }
            if (longest >= 8) break;  // one of them is longer: one by one below
            std::uint64_t lane[4];
            for (unsigned j = 0; j < 4; ++j) lane[j] = kernels::load8(p + b[j]) << (8 * (8 - (e[j] - b[j])));
            Join(lane[0], lane[1], lane[2], lane[3], out.four(k));
            out.ends4(k, p + e[0] + 1, p + e[1] + 1, p + e[2] + 1, p + e[3] + 1);
            k += 4;
            starts = ss;
            ends = ee;
            resume = e[3] + 1;
          }
        }
        for (; i < take; ++i) {
          unsigned b = static_cast<unsigned>(__builtin_ctzll(starts));
          unsigned e = static_cast<unsigned>(__builtin_ctzll(ends));
          // The token's digits start after its sign, if any.
          std::uint64_t signed_ = (c.sign >> b) & 1;
          std::uint64_t negative = (c.minus >> b) & 1;
          unsigned d = b + static_cast<unsigned>(signed_);
          unsigned length = e - d;
          // 1 to 19 digits, and in a window that is not clean nothing but
          // digits from the token's start to its end.
          bool plain = length - 1 < 19;
          if constexpr (!Clean) {
            std::uint64_t inside = (std::uint64_t{1} << e) - (std::uint64_t{1} << b);
            plain &= ((c.bad | (c.sign & ~(std::uint64_t{1} << b))) & inside) == 0;
          }
          std::uint64_t magnitude;
          if constexpr (One != nullptr)
            magnitude = plain ? One(p + e, length) : 0;
          else
            magnitude = plain ? kernels::parse_known(p + d, length) : 0;
          if (!plain || magnitude > std::uint64_t{INT64_MAX} + negative) [[unlikely]] {
            resume = b;
            careful = true;
            return;
          }
          // Negated without a branch, as in coordinate(); the cursor goes
          // past the white space byte that ends the token.
          resume = e + 1;
          out.put(k++, static_cast<std::int64_t>((magnitude ^ (0 - negative)) + negative), p + resume);
          starts &= starts - 1;
          ends &= ends - 1;
        }
      };
      if (clean)
        take_tokens.template operator()<true>();
      else
        take_tokens.template operator()<false>();
      if (!careful && k < total) {
        // Nothing more ends here: on to the next start (a token that runs
        // past these bytes, looked at again from its start), or past them
        // all; but a token that starts at the cursor and does not end in 64
        // bytes is long, and the careful path reads it.
        resume = starts ? static_cast<unsigned>(__builtin_ctzll(starts)) : window;
        careful = resume == 0;
      }
      p += resume;
      if (careful) {
        if constexpr (!Out::careful) break;
        std::int64_t value;
        if (!in.coordinate(p, value)) [[unlikely]]
          break;
        out.put(k++, value, p);
      }
    }
    if constexpr (Out::careful) in.pos_ = p;
    return k;
  }

  template <ByteClasses (*Classify)(const char*), Join4 Join, JoinOne One>
  [[gnu::always_inline]] static std::size_t vector_points(TokenReader& in, Point* points, std::size_t count) {
    return vector<Classify, Join, One>(in, PointsOut{points}, 2 * count);
  }
  template <ByteClasses (*Classify)(const char*), Join4 Join, JoinOne One>
  [[gnu::always_inline]] static std::size_t vector_look_ahead(TokenReader& in, std::int64_t* values,
                                                              const char** ends, std::size_t max) {
    return vector<Classify, Join, One>(in, TokensOut{values, ends}, max);
  }
};

namespace {

#if defined(__x86_64__)

// The classifier, written once over the lane width.  A Lanes type compares
// `width` bytes at p with a byte, or with a range of bytes, and gives the
// lanes that match as an integer of `width` bits, lane i at bit i.  Only the
// Lanes functions touch vectors, and they carry their CPU target; the
// template around them is plain integer code, inlined with them into each
// kernel (flatten, below), where the compiler loads the bytes once for all
// the compares.
//
// Signed byte compares: bytes from 0x80 up are negative, so they fall in no
// range of the alphabet and count as bad, as they should.
template <class L>
ByteClasses classify(const char* p) {
  constexpr std::uint64_t lane_bits = L::width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << L::width) - 1;
  ByteClasses c{0, 0, 0, 0};
  for (unsigned i = 0; i < 64 / L::width; ++i) {
    const char* q = p + L::width * i;
    std::uint64_t space = L::equal(q, alphabet::blank) | L::within(q, alphabet::space_first, alphabet::space_last);
    std::uint64_t minus = L::equal(q, alphabet::minus);
    std::uint64_t sign = minus | L::equal(q, alphabet::plus);
    std::uint64_t good = space | sign | L::within(q, alphabet::digit_first, alphabet::digit_last);
    unsigned shift = L::width * i;
    c.space |= space << shift;
    c.sign |= sign << shift;
    c.minus |= minus << shift;
    c.bad |= (~good & lane_bits) << shift;
  }
  return c;
}

struct Sse2Lanes {
  static constexpr unsigned width = 16;
  static __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static std::uint64_t bits(__m128i m) { return static_cast<std::uint16_t>(_mm_movemask_epi8(m)); }
  static std::uint64_t equal(const char* p, char c) { return bits(_mm_cmpeq_epi8(load(p), _mm_set1_epi8(c))); }
  static std::uint64_t within(const char* p, char low, char high) {
    __m128i v = load(p);
    return bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                              _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1)))));
  }
};

// The AVX2 kernel also takes BMI1 and BMI2 (bit scans and shifts without
// the count in CL), which every CPU with AVX2 has.
#define DIAG_AVX2 [[gnu::target("avx2,bmi,bmi2")]]
struct Avx2Lanes {
  static constexpr unsigned width = 32;
  DIAG_AVX2 static __m256i load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  DIAG_AVX2 static std::uint64_t bits(__m256i m) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(m)); }
  DIAG_AVX2 static std::uint64_t equal(const char* p, char c) {
    return bits(_mm256_cmpeq_epi8(load(p), _mm256_set1_epi8(c)));
  }
  DIAG_AVX2 static std::uint64_t within(const char* p, char low, char high) {
    __m256i v = load(p);
    return bits(_mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(low - 1))),
                                 _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), v)));
  }
};

// The steps of parse_some_digits() in four lanes: pairs of digits, pairs of
// pairs, then quads, each multiply-add taking the lower address (the more
// significant part) times its weight.  Every partial value fits its lane
// width (99, 9999, 99999999).
DIAG_AVX2 void join4_avx2(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, char* to) {
  __m256i bytes = _mm256_set_epi64x(static_cast<long long>(d), static_cast<long long>(c), static_cast<long long>(b),
                                    static_cast<long long>(a));
  // The signs and the zeros before them (all below '0') count as leading
  // zeros; a lane holding a '-' is negated at the end.
  __m256i v = _mm256_and_si256(_mm256_and_si256(bytes, _mm256_cmpgt_epi8(bytes, _mm256_set1_epi8('0' - 1))),
                               _mm256_set1_epi8(0x0f));
  __m256i positive = _mm256_cmpeq_epi64(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('-')), _mm256_setzero_si256());
  v = _mm256_maddubs_epi16(v, _mm256_set1_epi16(10 | 1 << 8));
  v = _mm256_madd_epi16(v, _mm256_set1_epi32(100 | 1 << 16));
  // Each 128-bit half holds two tokens as four 4-digit dwords; packed to
  // words and joined, the half's two values come out as its first two dwords.
  v = _mm256_packus_epi32(v, v);
  v = _mm256_madd_epi16(v, _mm256_set1_epi32(10000 | 1 << 16));
  __m256i values = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(_mm256_permute4x64_epi64(v, 0x08)));
  values = _mm256_blendv_epi8(_mm256_sub_epi64(_mm256_setzero_si256(), values), values, positive);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), values);
}

// One token of 1 to 19 digits, from the 32 bytes that end at its last
// digit: the bytes before its first digit are masked to zero (they are
// white space, a sign or the token before), and the digits joined as in
// join4_avx2, now in one register.  Of the four 8-digit groups that come
// out (bytes 0 to 7, 8 to 15, 16 to 23, 24 to 31), the first is zero and
// the second holds at most the token's first three digits: the value is
// the last three's sum at weights 10^16, 10^8 and 1, below 10^19, so it
// never wraps.  One path for every length, with no branch on it.  It reads
// up to 31 bytes before the token's start: the blocks keep
// BlockBuffer::lead bytes before their first.
//
// digit_masks + n is 32 - n zeros, then 0x0f bytes: the mask of the last n
// bytes' low nibbles.  It is 96 bytes long, so that a length the caller is
// about to reject (up to 63) still reads inside it.
alignas(32) constexpr unsigned char digit_masks[96] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f,
    0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f,
    0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f,
    0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f};
DIAG_AVX2 std::uint64_t join_one_avx2(const char* end, unsigned length) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32));
  v = _mm256_and_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(digit_masks + (length & 63))));
  v = _mm256_maddubs_epi16(v, _mm256_set1_epi16(10 | 1 << 8));
  v = _mm256_madd_epi16(v, _mm256_set1_epi32(100 | 1 << 16));
  v = _mm256_packus_epi32(v, v);
  v = _mm256_madd_epi16(v, _mm256_set1_epi32(10000 | 1 << 16));
  // Dword 1 is bytes 8 to 15; the upper half's first two, bytes 16 to 31.
  std::uint64_t top = static_cast<std::uint32_t>(_mm256_extract_epi32(v, 1));
  auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(v, 1)));
  return top * 10000000000000000u + (low & 0xffffffffu) * 100000000u + (low >> 32);
}

// Inlined into their kernels; the tests call them through the list.
[[gnu::flatten]] ByteClasses classify_sse2(const char* p) { return classify<Sse2Lanes>(p); }
[[gnu::flatten]] DIAG_AVX2 ByteClasses classify_avx2(const char* p) { return classify<Avx2Lanes>(p); }

// Everything a kernel calls but the careful path is inlined into it: the
// lane operations can only be inlined once they stand in a function of
// their target.
[[gnu::flatten]] std::size_t read_points_sse2(TokenReader& in, Point* points, std::size_t count) {
  return PointsKernels::vector_points<classify_sse2, nullptr, nullptr>(in, points, count);
}
[[gnu::flatten]] DIAG_AVX2 std::size_t read_points_avx2(TokenReader& in, Point* points, std::size_t count) {
  return PointsKernels::vector_points<classify_avx2, join4_avx2, join_one_avx2>(in, points, count);
}
[[gnu::flatten]] std::size_t look_ahead_sse2(TokenReader& in, std::int64_t* values, const char** ends,
                                             std::size_t max) {
  return PointsKernels::vector_look_ahead<classify_sse2, nullptr, nullptr>(in, values, ends, max);
}
[[gnu::flatten]] DIAG_AVX2 std::size_t look_ahead_avx2(TokenReader& in, std::int64_t* values, const char** ends,
                                                       std::size_t max) {
  return PointsKernels::vector_look_ahead<classify_avx2, join4_avx2, join_one_avx2>(in, values, ends, max);
}


bool has_avx2() { return cpu_has_avx2() && cpu_has_bmi2(); }

#endif

// The portable kernel, and SSE2 on every x86-64 CPU.
bool always() { return true; }

constexpr ReaderKernel kernel_list[] = {
#if defined(__x86_64__)
    {"avx2", has_avx2, read_points_avx2, look_ahead_avx2, classify_avx2},
    {"sse2", always, read_points_sse2, look_ahead_sse2, classify_sse2},
#endif
    {"portable", always, PointsKernels::portable, PointsKernels::portable_look_ahead, nullptr},
};

}  // namespace

std::span<const ReaderKernel> reader_kernels() { return kernel_list; }

const ReaderKernel& best_reader_kernel() {
  static const ReaderKernel& best = first_supported(kernel_list);
  return best;
}

const ReaderKernel& portable_reader_kernel() { return kernel_list[std::size(kernel_list) - 1]; }

}  // namespace diag
