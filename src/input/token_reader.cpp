#include "input/token_reader.hpp"

#include <algorithm>
#include <iterator>

#include "base/shown_text.hpp"

namespace diag {

namespace {

// A UTF-8 byte-order mark: what some editors put before the first byte of
// a text file.
constexpr unsigned char byte_order_mark[] = {0xef, 0xbb, 0xbf};

template <std::size_t N>
bool starts_with(const char* shown, std::size_t kept, const unsigned char (&magic)[N]) {
  if (kept < N) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<unsigned char>(shown[i]) != magic[i]) return false;
  return true;
}

// The magic bytes that compressed files start with, and the program that
// decompresses each.
constexpr unsigned char gzip_magic[] = {0x1f, 0x8b};
constexpr unsigned char bzip2_magic[] = {'B', 'Z', 'h'};
constexpr unsigned char xz_magic[] = {0xfd, '7', 'z', 'X', 'Z'};
constexpr unsigned char zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};

const char* compressor_of(const char* shown, std::size_t kept) {
  if (starts_with(shown, kept, gzip_magic)) return "gzip";
  if (starts_with(shown, kept, bzip2_magic)) return "bzip2";
  if (starts_with(shown, kept, xz_magic)) return "xz";
  if (starts_with(shown, kept, zstd_magic)) return "zstd";
  return nullptr;
}

}  // namespace

TokenReader::TokenReader(ByteSource& source, std::size_t block_size, const ReaderKernel& kernel)
    : buffer_(source, block_size), kernel_(&kernel), pos_(buffer_.begin()) {}

template <class Judge>
TokenReader::Careful TokenReader::read_carefully(Judge judge) {
  Careful r;
  for (;;) {
    while (pos_ != buffer_.end() && alphabet::is_space(*pos_)) ++pos_;
    if (pos_ != buffer_.end()) break;
    bool more = buffer_.refill();
    pos_ = buffer_.begin();
    if (!more) {
      r.end = true;
      r.fault = TokenFault::end_of_input;
      return r;
    }
  }
  const char* start = pos_;
  const bool first_of_input = buffer_.offset_of(start) == 0;
  // The token's line, once its first block is given up; until then it is
  // counted from the block, and only for a message.
  std::uint64_t start_line = 0;
  char shown[shown_token_bytes];
  std::size_t kept = 0;
  std::uint64_t length = 0;
  bool invalid = false, too_big = false, any_digit = false;
  std::uint64_t v = 0;
  for (;; ++pos_, ++length) {
    if (pos_ == buffer_.end()) {
      bool more = start_line == 0 ? buffer_.refill(start, &start_line) : buffer_.refill();
      pos_ = buffer_.begin();
      if (!more) break;
    }
    char c = *pos_;
    if (alphabet::is_space(c)) break;
    if (kept < shown_token_bytes) shown[kept++] = c;
    if (length == 0 && alphabet::is_sign(c)) {
      r.negative = c == alphabet::minus;
    } else if (alphabet::is_digit(c)) {
      any_digit = true;
      if (!too_big && (__builtin_mul_overflow(v, 10u, &v) ||
                       __builtin_add_overflow(v, static_cast<unsigned>(c - alphabet::digit_first), &v)))
        too_big = true;
    } else {
      invalid = true;
    }
  }
  r.magnitude = v;
  r.fault = invalid || !any_digit ? TokenFault::not_integer
            : too_big             ? TokenFault::out_of_range
                                  : judge(v, r.negative);
  // A token that is no integer may show why: the input's first bytes, or a
  // comma among the bytes kept.
  const char* compressor = nullptr;
  if (r.fault == TokenFault::not_integer) {
    if (first_of_input && starts_with(shown, kept, byte_order_mark))
      r.fault = TokenFault::byte_order_mark;
    else if (first_of_input && (compressor = compressor_of(shown, kept)))
      r.fault = TokenFault::compressed;
    else if (std::find(shown, shown + kept, ',') != shown + kept)
      r.fault = TokenFault::comma_separated;
  }
  if (r.fault != TokenFault::none)
    fault_ = {r.fault, start_line ? start_line : buffer_.line_at(start), shown_token(shown, kept, length),
              compressor};
  return r;
}

bool TokenReader::careful_count(const char* from, std::uint64_t& count, std::uint64_t limit) {
  pos_ = from;
  Careful r = read_carefully([limit](std::uint64_t magnitude, bool negative) {
    // "-0" included: a count has no sign but a plus.
    return negative ? TokenFault::negative_count
           : magnitude > limit ? TokenFault::beyond_limit
                               : TokenFault::none;
  });
  // The end of input where a count is expected is how the input ends.
  if (r.end) return false;
  count = r.magnitude;
  return r.fault == TokenFault::none;
}

bool TokenReader::careful_coordinate(const char*& cursor, const char* from, std::int64_t& value) {
  pos_ = from;
  Careful r = read_carefully([](std::uint64_t magnitude, bool negative) {
    return magnitude <= std::uint64_t{INT64_MAX} + negative ? TokenFault::none : TokenFault::out_of_range;
  });
  if (r.end) fault_ = {TokenFault::end_of_input, buffer_.last_line(), {}};
  cursor = pos_;
  if (r.fault != TokenFault::none) return false;
  value = static_cast<std::int64_t>(r.negative ? 0 - r.magnitude : r.magnitude);
  return true;
}

std::uint64_t TokenReader::line_of_last_end() const {
  // The fast path steps over the white space byte that ends a token; the
  // careful path stops on it, or (a token that ends its block) at the start
  // of the next block.  Either way the token's last byte is the last byte
  // before the cursor that is not white space, and no newline lies between.
  const char* p = pos_;
  if (p != buffer_.begin() && alphabet::is_space(p[-1])) --p;
  return buffer_.line_at(p);
}

}  // namespace diag
