#include "token_reader.hpp"

#include <algorithm>

namespace diag {

namespace {

// Room after the data of a block: a zero sentinel and enough zero bytes that
// the three 8-byte loads of one token never leave the allocation.
constexpr std::size_t padding = 64;

// Quotes a token for a message: printable ASCII stays, a quote or a backslash
// is escaped with a backslash, every other byte is shown as \xNN, and a
// token longer than the kept bytes ends in "...".
std::string display(const char* data, std::size_t kept, std::uint64_t full_length) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < kept; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  if (full_length > kept) out.insert(out.size() - 1, "...");
  return out;
}

// Newlines in [p, end).  Counted in byte-wide lanes that the compiler turns
// into vector compares, and emptied into the total before a lane can wrap.
std::uint64_t count_newlines(const char* p, const char* end) {
  constexpr std::size_t width = 32;
  std::uint64_t total = 0;
  while (end - p >= static_cast<std::ptrdiff_t>(width)) {
    unsigned char lanes[width] = {};
    std::size_t rounds = std::min<std::size_t>(255, static_cast<std::size_t>(end - p) / width);
    for (std::size_t r = 0; r < rounds; ++r, p += width)
      for (std::size_t j = 0; j < width; ++j) lanes[j] = static_cast<unsigned char>(lanes[j] + (p[j] == '\n'));
    for (unsigned char lane : lanes) total += lane;
  }
  for (; p != end; ++p) total += *p == '\n';
  return total;
}

}  // namespace

ReaderKernel best_kernel() {
#if defined(__x86_64__)
  return kernels::has_avx2() ? ReaderKernel::avx2 : ReaderKernel::sse2;
#else
  return ReaderKernel::scalar;
#endif
}

#if defined(__x86_64__)
bool kernels::has_avx2() { return __builtin_cpu_supports("avx2"); }

std::size_t TokenReader::read_points_sse2(Point* points, std::size_t count) {
  return read_points_with<kernels::classify_sse2>(points, count);
}

[[gnu::target("avx2")]] std::size_t TokenReader::read_points_avx2(Point* points, std::size_t count) {
  return read_points_with<kernels::classify_avx2>(points, count);
}
#endif

TokenReader::TokenReader(ByteSource& source, std::size_t block_size, ReaderKernel kernel)
    : source_(source),
      block_size_(std::max<std::size_t>(block_size, 1)),
      kernel_(kernel),
      storage_(new char[block_size_ + padding]()),
      block_(storage_.get()),
      pos_(block_),
      end_(block_) {}

bool TokenReader::refill() {
  if (at_eof_) return false;
  // A token that the careful path is still reading began in this block: fix
  // its line before the block goes, counting the block in two parts rather
  // than twice.
  if (in_slow_token_ && slow_start_) {
    std::uint64_t before = count_newlines(block_, slow_start_);
    last_line_ = lines_before_ + before + 1;
    lines_before_ += before + count_newlines(slow_start_, end_);
  } else {
    lines_before_ += count_newlines(block_, end_);
  }
  slow_start_ = nullptr;
  if (end_ != block_) {
    last_byte_ = end_[-1];
    seen_any_ = true;
  }
  std::size_t got = source_.read(block_, block_size_);
  std::memset(block_ + got, 0, padding);
  pos_ = block_;
  end_ = block_ + got;
  if (got == 0) at_eof_ = true;
  return got != 0;
}

std::uint64_t TokenReader::line_at(const char* p) const {
  return lines_before_ + count_newlines(block_, p) + 1;
}

// The careful path: byte by byte from pos_, refilling the block whenever it
// runs out, so a token of any length and any split reads correctly.  It keeps
// the token's first bytes and its line for a message.
TokenReader::Scanned TokenReader::scan_slow() {
  for (;;) {
    while (pos_ != end_ && is_space(*pos_)) ++pos_;
    if (pos_ != end_) break;
    if (!refill()) return {0, false, TokenFault::end_of_input, nullptr};
  }
  slow_start_ = pos_;
  in_slow_token_ = true;
  slow_token_.clear();
  slow_length_ = 0;

  bool negative = false;
  bool invalid = false;
  bool too_big = false;
  bool any_digit = false;
  std::uint64_t v = 0;
  for (;;) {
    if (pos_ == end_ && !refill()) break;
    char c = *pos_;
    if (is_space(c)) break;
    if (slow_token_.size() < shown_token_bytes) slow_token_ += c;
    if (slow_length_ == 0 && (c == '-' || c == '+')) {
      negative = c == '-';
    } else if (c >= '0' && c <= '9') {
      any_digit = true;
      if (!too_big && (__builtin_mul_overflow(v, 10u, &v) ||
                       __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))) {
        too_big = true;
      }
    } else {
      invalid = true;
    }
    ++slow_length_;
    ++pos_;
  }
  in_slow_token_ = false;
  if (invalid || !any_digit) return {0, negative, TokenFault::not_integer, nullptr};
  if (too_big) return {0, negative, TokenFault::out_of_range, nullptr};
  return {v, negative, TokenFault::none, nullptr};
}

std::uint64_t TokenReader::last_token_line() const {
  if (last_start_) return line_at(last_start_);
  return slow_start_ ? line_at(slow_start_) : last_line_;
}

std::uint64_t TokenReader::line_of_last_end() const {
  // The fast path steps over the white space byte that ends a token; the
  // careful path stops on it, or (a token that ends its block) at the start
  // of the next block.  Either way the token's last byte is the last byte
  // before `p` that is not white space, and no newline lies between.
  const char* p = pos_;
  if (p != block_ && is_space(p[-1])) --p;
  return line_at(p);
}

std::string TokenReader::last_token_display() const {
  if (last_start_) {
    // The token ends at the first white space (or the sentinel at the end of
    // the block): the fast path has read past it.
    const char* end = last_start_;
    while (end != end_ && !is_space(*end)) ++end;
    auto length = static_cast<std::size_t>(end - last_start_);
    return display(last_start_, std::min(length, shown_token_bytes), length);
  }
  return display(slow_token_.data(), slow_token_.size(), slow_length_);
}

bool TokenReader::record_fault(TokenFault scanned, bool is_count) {
  switch (scanned) {
    case TokenFault::end_of_input: {
      fault_ = TokenFault::end_of_input;
      // The last line of the input: a final line without a newline counts.
      std::uint64_t lines = lines_before_;
      if (seen_any_ && last_byte_ != '\n') ++lines;
      fault_line_ = std::max<std::uint64_t>(lines, 1);
      fault_token_.clear();
      return false;
    }
    case TokenFault::none:
      // A well-formed count with a minus sign; "-0" included.
      fault_ = is_count ? TokenFault::negative_count : TokenFault::out_of_range;
      break;
    default:
      fault_ = scanned;
      break;
  }
  fault_line_ = last_token_line();
  fault_token_ = last_token_display();
  return false;
}

}  // namespace diag
