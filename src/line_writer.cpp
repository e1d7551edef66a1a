#include "line_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>

namespace diag {

std::size_t format_statistic(double value, char* out) {
  // to_chars in general form with a precision is defined as printf's %g with
  // that precision in the C locale, and is exact: it rounds the binary value.
  auto result = std::to_chars(out, out + max_statistic_chars - 1, value,
                              std::chars_format::general, 6);
  // The room is ample for any double in this form ("-2.22507e-308").
  assert(result.ec == std::errc{});
  return static_cast<std::size_t>(result.ptr - out);
}

LineWriter::LineWriter(ByteSink& sink, std::size_t capacity)
    : sink_(sink),
      buffer_(new char[std::max(capacity, 2 * max_statistic_chars)]),
      next_(buffer_.get()),
      limit_(buffer_.get() + std::max(capacity, 2 * max_statistic_chars)) {}

void LineWriter::flush() {
  if (!pending()) return;
  // Rewind before writing: a write that throws leaves nothing behind to be
  // written twice by a later flush.
  std::size_t size = static_cast<std::size_t>(next_ - buffer_.get());
  next_ = buffer_.get();
  sink_.write(buffer_.get(), size);
}

}  // namespace diag
