// The line writer: formats each case's statistic and decides when output
// goes out.
//
// Contract:
// - A statistic is written as C's "%.Ng" conversion would write it (C
//   locale), N the digits asked for (6 unless chosen): rounded to N
//   significant digits from its exact binary value, trailing zeros dropped,
//   exponent form below 1e-4 and from 10^N on.  Then a newline.
// - A count (a pair total) is written in decimal, exact up to 2^128 - 1,
//   then a newline.
// - A record (--format) is one line of fields: the input's name, the case's
//   number within it, its points, its pair total and its statistic; as
//   tab-separated values under one header line (the header()), or as a JSON
//   object.  Its statistic has the digits asked for, or by default 6 in TSV
//   and in JSON as many as give the double back exactly.
// - Lines are gathered in a buffer and leave in one write when the buffer is
//   nearly full or when flush() is called.  The driver flushes before every
//   read of standard input and before the program ends, so every line is out
//   before the program can wait for more input: a caller that sends one case
//   and waits for its answer always gets it, while the lines of cases that
//   are already buffered leave together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_io.hpp"
#include "base/pair_total.hpp"

namespace diag {

// Room that one formatted line always fits in: a statistic of up to 17
// digits ("-1.2345678901234567e-308") or a count of up to 39, and a newline.
constexpr std::size_t max_line_chars = 48;

// Writes `value` in "%.*g" form with `digits` significant digits (1 to 17)
// at `out`; returns the number of chars written (no terminator, no newline).
std::size_t format_statistic(double value, char* out, int digits = 6);
// Writes `value` in decimal at `out`; returns the number of chars written.
std::size_t format_count(u128 value, char* out);

// What a case's line says: its exact pair total (`pairs`), or its statistic
// with `digits` significant digits; or a record of the case in TSV or JSON,
// which holds both (`digits` then only where `digits_given`).
enum class Records { none, tsv, json };
struct LineFormat {
  bool pairs = false;
  int digits = 6;
  Records records = Records::none;
  bool digits_given = false;
  // The input's name in a record: a path, or "-" for standard input.
  std::string_view input = "-";
};

// The header line of TSV records, without its newline.
inline constexpr std::string_view tsv_header = "input\tcase\tpoints\tpairs\tstatistic";

// Told before output goes out and after it has (the status line of
// --progress, when it shares standard output's terminal, is taken away and
// drawn again).  after_output() comes even when the write threw.
class OutputGuard {
 public:
  virtual void before_output() = 0;
  virtual void after_output() noexcept = 0;

 protected:
  ~OutputGuard() = default;
};

class LineWriter;

// Where a LineWriter's bytes go when the lines are made on one thread and
// written out on another: appended to a string, and never thrown.
class LineSink final : public ByteSink {
 public:
  void write(const char* data, std::size_t size) override { target->append(data, size); }
  std::string* target = nullptr;
};

class LineWriter {
 public:
  static constexpr std::size_t default_capacity = std::size_t{1} << 16;
  explicit LineWriter(ByteSink& sink, std::size_t capacity = default_capacity);

  void put_statistic(double value, int digits = 6) {
    if (static_cast<std::size_t>(limit_ - next_) < max_line_chars) flush();
    next_ += format_statistic(value, next_, digits);
    end_line();
  }
  void put_count(u128 value) {
    if (static_cast<std::size_t>(limit_ - next_) < max_line_chars) flush();
    next_ += format_count(value, next_);
    end_line();
  }
  // A record of the case numbered `case_number` in its input, of `points`
  // points.
  void put_record(const LineFormat& format, std::uint64_t case_number, std::uint64_t points, u128 pair_total,
                  double statistic);
  // A line that is no case's (a header).
  void put_text(std::string_view line);
  // Lines made elsewhere, each ended by its newline: `lines` of them, each a
  // case's (LineSink below makes them).
  void put_lines(std::string_view text, std::uint64_t lines);

  // The lines written so far: one a case.  Another thread may read it while
  // the writer's own thread writes.
  std::uint64_t lines() const { return lines_.load(std::memory_order_relaxed); }

  // Hands every gathered line to the sink.
  void flush();
  // From now on, every write to the sink goes through `guard` (null: none).
  void guard_with(OutputGuard* guard) { guard_ = guard; }
  bool pending() const { return next_ != buffer_.get(); }

 private:
  void end_line() {
    *next_++ = '\n';
    // Only this thread writes it: a plain increment, seen by others in time.
    lines_.store(lines_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Hands bytes to the sink, through the guard.
  void write_out(const char* data, std::size_t size);

  ByteSink& sink_;
  OutputGuard* guard_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  char* next_;
  char* limit_;
  std::string record_;  // the record being made (put_record)
  std::atomic<std::uint64_t> lines_{0};
};

}  // namespace diag
