// The token reader: turns the input bytes into counts and coordinates.
//
// Contract:
// - Tokens are read from a BlockBuffer; a token split across two blocks (or
//   across many, for a long run of leading zeros) reads exactly as if it had
//   arrived in one piece.
// - Tokens and white space are those of token_alphabet.hpp.  A count has no
//   minus sign and is at most the limit the caller gives (at most 2^64 - 1);
//   a coordinate fits in 64 signed bits.
// - Every read either yields a value or records one Fault: what went wrong,
//   the line it happened on and the offending token, shortened for display.
//   After a fault nothing more is read.
//
// Two paths.  The fast path parses the common token straight from the block,
// eight digits at a time, with no function call and no per-token
// bookkeeping.  Anything it can't settle at once (a token that touches the
// end of the block, about once per block; one of more than 19 digits; a
// faulty or out-of-range one) goes to the careful path, which starts again at
// the token's first byte and reads it byte by byte, refilling the block as it
// goes, and which alone records faults: it keeps what a message needs (the
// token's first bytes and its line) in locals while it reads.
//
// Points are read through a kernel (reader_kernels.hpp), chosen when the
// reader is made: the portable one, token by token, or a vector one that
// classifies 64 bytes at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/byte_io.hpp"
#include "base/point.hpp"
#include "input/block_buffer.hpp"
#include "input/digit_kernels.hpp"
#include "input/reader_kernels.hpp"
#include "input/token_alphabet.hpp"

namespace diag {

enum class TokenFault {
  none,
  end_of_input,    // the input ended where a token was needed
  not_integer,     // the token is not an optional sign and digits
  out_of_range,    // a well-formed integer that does not fit in 64 bits
  negative_count,  // a count written with a minus sign
  beyond_limit,    // a count above the limit the caller gave
  byte_order_mark, // the input starts with a UTF-8 byte-order mark
  compressed,      // the input starts with the magic bytes of a compressor (Fault::compressor)
  comma_separated, // a token that is not an integer holds a comma
};

struct Fault {
  TokenFault kind = TokenFault::none;
  // The line of the offending token, or the input's last line when it ended
  // too soon.
  std::uint64_t line = 0;
  // The offending token, quoted and shortened for a message; empty at the
  // end of input.
  std::string token;
  // For TokenFault::compressed: the program that decompresses it ("gzip").
  const char* compressor = nullptr;
};

// The most tokens that a reader is asked to look ahead at in one go (about a
// thousand bytes of input): its callers' arrays for them are this long.
inline constexpr std::size_t max_look_ahead = 256;

class TokenReader {
 public:
  static constexpr std::size_t default_block_size = std::size_t{1} << 17;
  // How many bytes of the longest token are shown in messages.
  static constexpr std::size_t shown_token_bytes = 40;

  explicit TokenReader(ByteSource& source, std::size_t block_size = default_block_size,
                       const ReaderKernel& kernel = best_reader_kernel());

  // Reads a count of at most `limit`.  Returns false at a clean end of input
  // (nothing but white space left; the fault is then none) and on a fault.
  bool read_count(std::uint64_t& count, std::uint64_t limit = UINT64_MAX) {
    const char* p = pos_;
    Scanned s = scan(p);
    if (s.ok && !s.negative && s.magnitude <= limit) [[likely]] {
      pos_ = p;
      count = s.magnitude;
      return true;
    }
    return careful_count(s.start, count, limit);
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
  // fault.
  std::size_t read_points(Point* points, std::size_t count) { return kernel_->read_points(*this, points, count); }

  // Looks ahead without moving: up to `max` tokens from the cursor on, read
  // as coordinates, into `values`, with the cursor after each in `ends`.
  // Stops at or before the first token that would need more input or the
  // careful path (a fault, a count beyond a coordinate's range, a token at
  // the block's end), so it never waits and never records a fault; that
  // token is left for the reads above.  Returns how many it read.
  std::size_t look_ahead(std::int64_t* values, const char** ends, std::size_t max) {
    return kernel_->look_ahead(*this, values, ends, max);
  }
  // Moves the cursor to one of the ends look_ahead() gave, since the last
  // read: the tokens up to it are taken.
  void take_to(const char* end) { pos_ = end; }

  const Fault& fault() const { return fault_; }

  // Reads the `size` bytes at `data` (followed by BlockBuffer::padding zero
  // bytes) as a whole input, from their start, and nothing else; a piece of
  // a larger input, parsed on its own (split_tokens.hpp).
  void adopt(char* data, std::size_t size) {
    buffer_.adopt(data, size);
    pos_ = buffer_.begin();
    fault_ = {};
  }
  // Takes an input over `offset` bytes in, after `lines_before` newlines and
  // `last_byte`, with the last token before on line `token_line` (0: none):
  // lines and messages are as if it had read them.  Before the first read
  // only.
  void start_at(std::uint64_t offset, std::uint64_t lines_before, char last_byte, std::uint64_t token_line) {
    buffer_.start_at(offset, lines_before, last_byte, token_line);
  }

  // The line on which the token read last ends, for faults found after a
  // run of reads (a case's pair total); costs a count of the block so far.
  std::uint64_t line_of_last_end() const;
  // Once the input has ended: the line of its last token (1 for none).
  std::uint64_t line_of_last_token() const { return buffer_.last_token_line(); }

 private:
  friend struct PointsKernels;  // the kernels, in reader_kernels.cpp

  struct Scanned {
    std::uint64_t magnitude;
    const char* start;  // the token's first byte, where the careful path begins
    bool negative;
    bool ok;  // a well-formed integer of at most 19 digits, ended by white space
  };

  // Reads a coordinate at the cursor `p`, which it moves past the token.
  // Inlined into every kernel: it is most of the work per token.
  [[gnu::always_inline]] bool coordinate(const char*& p, std::int64_t& value) {
    Scanned s = scan(p);
    if (settled_coordinate(s, value)) [[likely]]
      return true;
    return careful_coordinate(p, s.start, value);
  }

  // The value of a scanned token as a coordinate, when the fast path settled
  // it and it is in range.  The magnitude of a negative value may be one
  // more than the largest positive one.  Negating in unsigned arithmetic
  // ((m ^ ~0) + 1 = -m) and converting back is exact for every magnitude up
  // to 2^63; done without a branch, since signs of real data are as good as
  // random.
  [[gnu::always_inline]] static bool settled_coordinate(const Scanned& s, std::int64_t& value) {
    std::uint64_t minus = 0 - std::uint64_t{s.negative};
    if (!s.ok || s.magnitude > std::uint64_t{INT64_MAX} + s.negative) return false;
    value = static_cast<std::int64_t>((s.magnitude ^ minus) - minus);
    return true;
  }

  // The fast path: parses the next token as sign and magnitude from the
  // cursor `p`, which it moves past the token and the white space byte that
  // ends it when it can settle the token (`ok`).  The cursor is a local of
  // the caller, so that it lives in a register.
  [[gnu::always_inline]] Scanned scan(const char*& cursor) const {
    const char* p = cursor;
    // The block ends with a zero sentinel, so p stops at its end at the
    // latest; there the sentinel reads as a token without digits, which
    // sends it to the careful path, and that path refills the block.
    while (alphabet::is_space(*p)) ++p;
    const char* start = p;
    // Without a branch: signs of real data are as good as random.
    bool negative = *p == alphabet::minus;
    p += negative | (*p == alphabet::plus);
    const char* digits = p;
    // Up to 19 digits always fit in 64 bits; the padding after the block
    // makes the 8-byte loads safe, and its zero bytes end every digit run.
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
        // 16 digits so far; at most 3 more fit for certain.
        chunk = load8(p);
        run = digit_run(chunk);
        if (run > 3) return {0, start, negative, false};
        v = v * pow10(run) + parse_digits(chunk, run);
        p += run;
      }
    }
    // No digits, a byte that is not a digit, or the end of the block (a
    // token that may go on in the next block): the careful path decides.
    if ((p == digits) | !alphabet::is_space(*p)) [[unlikely]]
      return {0, start, negative, false};
    cursor = p + 1;
    return {v, start, negative, true};
  }

  // The careful path, from the token that starts at or after `from` (white
  // space first is skipped, across blocks).  Each records the fault if
  // there is one and returns false; otherwise moves past the token.
  [[gnu::noinline]] bool careful_count(const char* from, std::uint64_t& count, std::uint64_t limit);
  [[gnu::noinline]] bool careful_coordinate(const char*& cursor, const char* from, std::int64_t& value);

  // What a careful read found: a well-formed integer (`fault` none) or why
  // not.  `end` says the input ended before a token began.
  struct Careful {
    std::uint64_t magnitude = 0;
    bool negative = false;
    TokenFault fault = TokenFault::none;
    bool end = false;
  };
  // Reads the token at pos_ byte by byte.  `judge` decides whether a
  // well-formed integer is a fault; the fault, if any, is recorded.
  template <class Judge>
  Careful read_carefully(Judge judge);

  BlockBuffer buffer_;
  const ReaderKernel* kernel_;
  const char* pos_;
  Fault fault_;
};

}  // namespace diag
