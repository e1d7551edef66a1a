// The token reader: turns the input bytes into counts and coordinates.
//
// Contract:
// - Input is read in blocks from a ByteSource and never held whole; a token
//   split across two blocks (or across many, for a long run of leading zeros)
//   reads exactly as if it had arrived in one piece.
// - A token is a maximal run of bytes that are not white space, where white
//   space is the C locale's: space, \t, \n, \v, \f and \r.  Line structure
//   carries no meaning except for the line numbers in messages.
// - A valid token is an optional sign followed by one or more ASCII digits
//   (leading zeros allowed) and nothing else.  A count has no minus sign and
//   fits in 64 unsigned bits; a coordinate fits in 64 signed bits.
// - Every read either yields a value or records a fault: what went wrong, the
//   line it happened on (counted from 1) and the offending token, shortened
//   for display.  After a fault nothing more is read.
//
// Speed: the common token is parsed straight from the block, eight digits at a
// time, with no function call and no per-token bookkeeping.  Only a token that
// touches the end of the block (about once per block), one of more than 20
// digits (leading zeros) and a faulty one take the byte-by-byte path, which
// also refills the block.  Newlines are counted once per block, when the block
// is given up, so line numbers cost nothing per token.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "byte_io.hpp"
#include "digit_kernels.hpp"
#include "point.hpp"

namespace diag {

enum class TokenFault {
  none,
  end_of_input,   // the input ended where a token was needed
  not_integer,    // the token is not an optional sign and digits
  out_of_range,   // a well-formed integer that does not fit
  negative_count  // a count written with a minus sign
};

// The C locale's white space: space, \t, \n, \v, \f and \r.
struct SpaceTable {
  bool space[256] = {};
  constexpr SpaceTable() {
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) space[static_cast<unsigned char>(c)] = true;
  }
};
inline constexpr SpaceTable space_table{};

inline bool is_space(char c) { return space_table.space[static_cast<unsigned char>(c)]; }

// How read_points() finds and checks tokens: one at a time, in portable code
// (the careful and the fast path below), or 64 bytes at a time with SSE2
// (every x86-64) or AVX2 compares.  All three read the same values and stop
// on the same faults; the tests and the fuzz target run each against the
// others.
enum class ReaderKernel { scalar, sse2, avx2 };

// The fastest kernel this CPU runs.
ReaderKernel best_kernel();

class TokenReader {
 public:
  static constexpr std::size_t default_block_size = std::size_t{1} << 17;

  explicit TokenReader(ByteSource& source, std::size_t block_size = default_block_size,
                       ReaderKernel kernel = best_kernel());

  // Reads a count.  Returns false at a clean end of input (nothing but white
  // space left; fault() is then none) and on a fault.
  bool read_count(std::uint64_t& count) {
    const char* p = pos_;
    Scanned s = scan(p);
    pos_ = p;
    // Remembered for the caller, which may find the count beyond its range.
    last_start_ = s.start;
    if (s.status == TokenFault::none && !s.negative) [[likely]] {
      count = s.magnitude;
      return true;
    }
    if (s.status == TokenFault::end_of_input) return false;
    return record_fault(s.status, true);
  }

  // Reads a coordinate.  Returns false on a fault, end of input included.
  bool read_coordinate(std::int64_t& value) {
    const char* p = pos_;
    bool ok = coordinate(p, value);
    pos_ = p;
    return ok;
  }

  // Reads up to `count` points, x then y each, into `points`.  Returns how
  // many coordinates it read: 2 * count, or fewer when the next one is a
  // fault.  The cursor stays in a register for the whole batch.
  std::size_t read_points(Point* points, std::size_t count) {
#if defined(__x86_64__)
    if (kernel_ == ReaderKernel::avx2) return read_points_avx2(points, count);
    if (kernel_ == ReaderKernel::sse2) return read_points_sse2(points, count);
#endif
    const char* p = pos_;
    for (std::size_t j = 0; j < count; ++j) {
      if (!coordinate(p, points[j].x)) [[unlikely]] {
        pos_ = p;
        return 2 * j;
      }
      if (!coordinate(p, points[j].y)) [[unlikely]] {
        pos_ = p;
        return 2 * j + 1;
      }
    }
    pos_ = p;
    return 2 * count;
  }

  TokenFault fault() const { return fault_; }
  // The line of the fault: of the offending token, or the last line of the
  // input when it ended too soon.
  std::uint64_t fault_line() const { return fault_line_; }
  // The offending token, quoted and shortened for a message.
  const std::string& fault_token() const { return fault_token_; }

  // The line and the display form of the token read last, for faults that the
  // caller finds in a value the reader accepted (a count beyond a range).
  std::uint64_t last_token_line() const;
  std::string last_token_display() const;
  // The line on which the token read last ends, for faults found after a
  // run of reads (a case's pair total); costs a count of the block so far.
  std::uint64_t line_of_last_end() const;

  // How many bytes of the longest token are kept for messages.
  static constexpr std::size_t shown_token_bytes = 40;

 private:
  struct Scanned {
    std::uint64_t magnitude;
    bool negative;
    TokenFault status;  // none for a well-formed integer
    // Where the token starts in the block; null when the careful path read
    // it, which keeps its own record.
    const char* start;
  };

  // Reads a coordinate at the cursor `p`, which it moves past the token.
  bool coordinate(const char*& p, std::int64_t& value) {
    Scanned s = scan(p);
    // The magnitude of a negative value may be one more than the largest
    // positive one.  Negating in unsigned arithmetic ((m ^ ~0) + 1 = -m) and
    // converting back is exact for every magnitude up to 2^63; done without
    // a branch, since signs of real data are as good as random.
    std::uint64_t minus = 0 - std::uint64_t{s.negative};
    if (s.status == TokenFault::none && s.magnitude <= std::uint64_t{INT64_MAX} + s.negative) [[likely]] {
      value = static_cast<std::int64_t>((s.magnitude ^ minus) - minus);
      return true;
    }
    if (s.status == TokenFault::none) s.status = TokenFault::out_of_range;
    pos_ = p;
    last_start_ = s.start;
    return record_fault(s.status, false);
  }

  // Parses the next token as sign and magnitude, from the cursor `p`, which
  // it moves past the token.  The cursor is a local of the caller, so that it
  // lives in a register; pos_ is only brought up to date around the careful
  // path.
  Scanned scan(const char*& cursor) {
    const char* p = cursor;
    // The block ends with a zero sentinel, so p stops at end_ at the latest;
    // there the sentinel reads as a token without digits, which sends it to
    // the careful path below, and that path refills the block.
    while (is_space(*p)) ++p;
    const char* start = p;
    // Without a branch: signs of real data are as good as random.
    bool negative = *p == '-';
    p += negative | (*p == '+');
    const char* digits = p;
    // Up to 20 digits fit in 64 bits; the sentinel padding after end_ makes
    // the 8-byte loads safe, and its zero bytes end every digit run.  A
    // longer run (leading zeros, or a number too large) goes the careful way.
    using namespace kernels;
    std::uint64_t chunk = load8(p);
    unsigned run = digit_run(chunk);
    std::uint64_t v = parse_digits(chunk, run);
    p += run;
    if (run == 8) {
      chunk = load8(p);
      run = digit_run(chunk);
      v = v * pow10(run) + parse_digits(chunk, run);
      p += run;
      if (run == 8) {
        // 16 digits so far; at most 4 more can fit, and only if the product
        // and the sum do not overflow.
        chunk = load8(p);
        run = digit_run(chunk);
        if (run > 4 || __builtin_mul_overflow(v, pow10(run), &v) ||
            __builtin_add_overflow(v, parse_digits(chunk, run), &v)) {
          return scan_slow_from(start, cursor);
        }
        p += run;
      }
    }
    if ((p == digits) | !is_space(*p)) [[unlikely]] {
      // No digits, a byte that is not a digit, or the end of the block (a
      // token that may go on in the next block): the careful path decides.
      return scan_slow_from(start, cursor);
    }
    // Past the white space byte that ended the token: the next skip then
    // usually starts on the next token.
    cursor = p + 1;
    return {v, negative, TokenFault::none, start};
  }

  // Coordinate k of the points: x of point k / 2, or its y.
  static std::int64_t& coordinate_at(Point* points, std::size_t k) {
    return k & 1 ? points[k >> 1].y : points[k >> 1].x;
  }

#if defined(__x86_64__)
  std::size_t read_points_sse2(Point* points, std::size_t count);
  std::size_t read_points_avx2(Point* points, std::size_t count);

  // The vector kernels: classify the 64 bytes at the cursor, then take every
  // token that ends inside them straight from the bit masks.  A token that
  // the masks don't show to be valid and in range (a fault, more than 19
  // digits, one that runs past the 64 bytes from its start) and every token
  // in the last 64 bytes of the block go to coordinate(), which reads it
  // exactly as the portable path does; so the two paths agree by
  // construction wherever the masks are right, and the tests check that
  // they are.
  template <kernels::Classes (*Classify)(const char*)>
  [[gnu::always_inline]] std::size_t read_points_with(Point* points, std::size_t count) {
    constexpr std::size_t window = 64;
    const std::size_t total = 2 * count;
    const char* p = pos_;
    std::size_t k = 0;
    while (k < total) {
      bool careful = end_ - p < static_cast<std::ptrdiff_t>(window);
      std::size_t resume = 0;
      if (!careful) {
        kernels::Classes c = Classify(p);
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
        if (!coordinate(p, coordinate_at(points, k))) [[unlikely]] {
          pos_ = p;
          return k;
        }
        ++k;
      }
    }
    pos_ = p;
    return k;
  }
#endif

  Scanned scan_slow();
  Scanned scan_slow_from(const char* start, const char*& cursor) {
    pos_ = start;
    Scanned s = scan_slow();
    cursor = pos_;
    return s;
  }
  bool refill();
  std::uint64_t line_at(const char* p) const;
  bool record_fault(TokenFault scanned, bool is_count);

  ByteSource& source_;
  std::size_t block_size_;
  ReaderKernel kernel_;
  std::unique_ptr<char[]> storage_;
  char* block_;
  const char* pos_;
  const char* end_;
  bool at_eof_ = false;

  // Newlines in all blocks already given up, and the last byte of the input
  // seen so far: together they number the lines.
  std::uint64_t lines_before_ = 0;
  char last_byte_ = '\n';
  bool seen_any_ = false;

  // The token read last, for messages: where it starts in the block when the
  // fast path read it (set by the reads that may need it); where it starts
  // when the careful path read it, until its block is given up, and its line
  // after that.  The careful path also keeps the token's first bytes.
  const char* last_start_ = nullptr;
  const char* slow_start_ = nullptr;
  std::uint64_t last_line_ = 0;
  bool in_slow_token_ = false;
  std::string slow_token_;
  std::uint64_t slow_length_ = 0;

  TokenFault fault_ = TokenFault::none;
  std::uint64_t fault_line_ = 0;
  std::string fault_token_;
};

}  // namespace diag
