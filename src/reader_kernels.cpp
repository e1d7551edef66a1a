#include "reader_kernels.hpp"

#include "token_reader.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace diag {

// The kernels' access to the reader: its cursor, the end of the block's data
// and its one-token read (fast path, then careful path).
struct PointsKernels {
  // Coordinate k of the points: x of point k / 2, or its y.
  static std::int64_t& coordinate_at(Point* points, std::size_t k) {
    return k & 1 ? points[k >> 1].y : points[k >> 1].x;
  }

  // Token by token; the cursor stays in a register for the whole batch.
  static std::size_t portable(TokenReader& in, Point* points, std::size_t count) {
    const char* p = in.pos_;
    std::size_t k = 0;
    for (const std::size_t total = 2 * count; k < total; ++k)
      if (!in.coordinate(p, coordinate_at(points, k))) [[unlikely]]
        break;
    in.pos_ = p;
    return k;
  }

  // Classifies the 64 bytes at the cursor, then takes every token that ends
  // inside them straight from the bit masks.  A token that the masks don't
  // show to be valid and in range (a fault, more than 19 digits, one that
  // runs past the 64 bytes from its start) and every token in the last 64
  // bytes of the block go to coordinate(), which reads it exactly as the
  // portable kernel does; so the kernels agree by construction wherever the
  // masks are right, and the tests check that they are.
  template <ByteClasses (*Classify)(const char*)>
  [[gnu::always_inline]] static std::size_t vector(TokenReader& in, Point* points, std::size_t count) {
    constexpr std::size_t window = 64;
    const std::size_t total = 2 * count;
    const char* p = in.pos_;
    std::size_t k = 0;
    while (k < total) {
      // Read afresh each time: a careful read below may refill the block.
      bool careful = in.buffer_.end() - p < static_cast<std::ptrdiff_t>(window);
      std::size_t resume = 0;
      if (!careful) {
        ByteClasses c = Classify(p);
        // The cursor is at a token's start or on white space, so a token
        // starts where a byte that is not white space follows white space
        // (or the cursor), and ends at white space that follows one.
        std::uint64_t starts = ~c.space & ((c.space << 1) | 1);
        std::uint64_t ends = c.space & (~c.space << 1);
        // Nothing but white space, digits and leading signs: then every
        // token that ends here is valid but for its length and range.
        bool clean = (c.bad | (c.sign & ~starts)) == 0;
        resume = starts ? static_cast<unsigned>(__builtin_ctzll(starts)) : window;
        while (k < total && ends) {
          unsigned s = static_cast<unsigned>(__builtin_ctzll(starts));
          unsigned e = static_cast<unsigned>(__builtin_ctzll(ends));
          unsigned sign = static_cast<unsigned>(c.sign >> s) & 1;
          unsigned length = e - s - sign;
          bool plain = clean ? length - 1 < 19
                             : ((c.bad | (c.sign & ~(std::uint64_t{1} << s))) &
                                ((std::uint64_t{1} << e) - (std::uint64_t{1} << s))) == 0 &&
                                   length - 1 < 19;
          std::uint64_t magnitude = plain ? kernels::parse_known(p + s + sign, length) : 0;
          std::uint64_t negative = (c.minus >> s) & 1;
          if (!plain || magnitude > std::uint64_t{INT64_MAX} + negative) [[unlikely]] {
            resume = s;
            careful = true;
            break;
          }
          // Negated without a branch, as in coordinate().
          coordinate_at(points, k++) = static_cast<std::int64_t>((magnitude ^ (0 - negative)) + negative);
          starts &= starts - 1;
          ends &= ends - 1;
          // Past the white space byte that ends the token; or, with no token
          // left to end here, on to the next start (a token that runs past
          // these bytes: looked at again from its start), or past them all.
          resume = e + 1;
        }
        if (!careful && (k == total || !ends)) {
          if (k < total) resume = starts ? static_cast<unsigned>(__builtin_ctzll(starts)) : window;
          // A token that starts at the cursor and does not end in 64 bytes
          // is long: the careful path reads it.
          careful = k < total && starts && resume == 0;
        }
      }
      p += resume;
      if (careful && k < total) {
        if (!in.coordinate(p, coordinate_at(points, k))) [[unlikely]]
          break;
        ++k;
      }
    }
    in.pos_ = p;
    return k;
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

#define DIAG_AVX2 [[gnu::target("avx2")]]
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

// Inlined into their kernels; the tests call them through the list.
[[gnu::flatten]] ByteClasses classify_sse2(const char* p) { return classify<Sse2Lanes>(p); }
[[gnu::flatten]] DIAG_AVX2 ByteClasses classify_avx2(const char* p) { return classify<Avx2Lanes>(p); }

// Everything a kernel calls but the careful path is inlined into it: the
// lane operations can only be inlined once they stand in a function of
// their target.
[[gnu::flatten]] std::size_t read_points_sse2(TokenReader& in, Point* points, std::size_t count) {
  return PointsKernels::vector<classify_sse2>(in, points, count);
}
[[gnu::flatten]] DIAG_AVX2 std::size_t read_points_avx2(TokenReader& in, Point* points, std::size_t count) {
  return PointsKernels::vector<classify_avx2>(in, points, count);
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
// Every x86-64 CPU has SSE2.
bool always() { return true; }

#endif

bool runs_everywhere() { return true; }

constexpr ReaderKernel kernel_list[] = {
#if defined(__x86_64__)
    {"avx2", has_avx2, read_points_avx2, classify_avx2},
    {"sse2", always, read_points_sse2, classify_sse2},
#endif
    {"portable", runs_everywhere, PointsKernels::portable, nullptr},
};

}  // namespace

std::span<const ReaderKernel> reader_kernels() { return kernel_list; }

const ReaderKernel& best_reader_kernel() {
  static const ReaderKernel& best = [] () -> const ReaderKernel& {
    for (const ReaderKernel& k : kernel_list)
      if (k.supported()) return k;
    return portable_reader_kernel();
  }();
  return best;
}

const ReaderKernel& portable_reader_kernel() { return kernel_list[std::size(kernel_list) - 1]; }

}  // namespace diag
