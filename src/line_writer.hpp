// The line writer: formats each case's statistic and decides when output
// goes out.
//
// Contract:
// - A statistic is written as C's "%g" conversion would write it (precision
//   6, C locale): rounded to six significant digits from its exact binary
//   value, trailing zeros dropped, exponent form below 1e-4 and from 1e6 on.
//   Then a newline.
// - Lines are gathered in a buffer and leave in one write when the buffer is
//   nearly full or when flush() is called.  The driver flushes before every
//   read of standard input and before the program ends, so every line is out
//   before the program can wait for more input: a caller that sends one case
//   and waits for its answer always gets it, while the lines of cases that
//   are already buffered leave together.
#pragma once

#include <cstddef>
#include <memory>

#include "byte_io.hpp"

namespace diag {

// Room that one formatted statistic and its newline always fit in.
constexpr std::size_t max_statistic_chars = 32;

// Writes `value` in "%g" form at `out`; returns the number of chars written
// (no terminator, no newline).
std::size_t format_statistic(double value, char* out);

class LineWriter {
 public:
  explicit LineWriter(ByteSink& sink, std::size_t capacity = std::size_t{1} << 16);

  void put_statistic(double value) {
    if (static_cast<std::size_t>(limit_ - next_) < max_statistic_chars) flush();
    next_ += format_statistic(value, next_);
    *next_++ = '\n';
  }

  // Hands every gathered line to the sink.
  void flush();
  bool pending() const { return next_ != buffer_.get(); }

 private:
  ByteSink& sink_;
  std::unique_ptr<char[]> buffer_;
  char* next_;
  char* limit_;
};

}  // namespace diag
