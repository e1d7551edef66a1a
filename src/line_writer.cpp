#include "line_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>

namespace diag {

std::size_t format_statistic(double value, char* out, int digits) {
  // to_chars in general form with a precision is defined as printf's %g with
  // that precision in the C locale, and is exact: it rounds the binary value.
  auto result = std::to_chars(out, out + max_line_chars - 1, value, std::chars_format::general, digits);
  // The room is ample for any double in this form with up to 17 digits.
  assert(result.ec == std::errc{});
  return static_cast<std::size_t>(result.ptr - out);
}

std::size_t format_count(u128 value, char* out) {
  // Nineteen digits at a time from the bottom, in 64-bit pieces, since
  // to_chars takes no 128-bit integers.
  constexpr std::uint64_t ten19 = 10000000000000000000u;
  std::uint64_t pieces[3];
  int count = 0;
  do {
    pieces[count++] = static_cast<std::uint64_t>(value % ten19);
    value /= ten19;
  } while (value != 0);
  char* p = std::to_chars(out, out + max_line_chars, pieces[count - 1]).ptr;
  for (int i = count - 2; i >= 0; --i) {
    // Later pieces keep their leading zeros: 19 digits each.
    char digits[19];
    char* end = std::to_chars(digits, digits + 19, pieces[i]).ptr;
    auto length = static_cast<std::size_t>(end - digits);
    std::fill(p, p + (19 - length), '0');
    std::copy(digits, end, p + (19 - length));
    p += 19;
  }
  return static_cast<std::size_t>(p - out);
}

LineWriter::LineWriter(ByteSink& sink, std::size_t capacity)
    : sink_(sink),
      buffer_(new char[std::max(capacity, 2 * max_line_chars)]),
      next_(buffer_.get()),
      limit_(buffer_.get() + std::max(capacity, 2 * max_line_chars)) {}

void LineWriter::flush() {
  if (!pending()) return;
  // Rewind before writing: a write that throws leaves nothing behind to be
  // written twice by a later flush.
  std::size_t size = static_cast<std::size_t>(next_ - buffer_.get());
  next_ = buffer_.get();
  sink_.write(buffer_.get(), size);
}

}  // namespace diag
