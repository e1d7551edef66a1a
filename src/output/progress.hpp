// --progress: a status line on standard error for long runs, as dd
// status=progress and pv show one.
//
// Contract:
// - The line says the bytes read, and of how many with the percentage when
//   every input is a regular file, the cases done and the rate:
//   "diagwide: 12.3 MiB of 65.0 MiB (19%), 200000 cases, 45.6 MiB/s".
// - It is written as bytes arrive (read() is called after every read of the
//   input), at most twice a second; on a terminal it is rewritten in place
//   ("\r", the line, erase to its end), with as many of its fields as fit
//   the terminal's width so that it never wraps (the rate goes first, then
//   the cases, then the total, then the bytes: never part of a field), and
//   elsewhere each update is a line of its own.
//   finish() writes the last one and ends it with a newline.
// - When standard output is the same terminal, the line is taken away before
//   the answers go out and drawn again after them (as an OutputGuard of the
//   line writer, on whichever thread writes them), so that no answer is
//   written onto it.
// - Standard output is never touched, and a program without --progress
//   makes none of these calls: the reads test one null pointer.
// - Nothing is allocated once it is made, and a failed write is ignored:
//   the status line is best effort.
#pragma once

#include <chrono>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/byte_io.hpp"
#include "output/line_writer.hpp"

namespace diag {

// The fields of the status line, at most, and how many of them fit: `ends`
// are where each field ends, from the line's start, in order; the result is
// the end of the last that ends within `width` columns (0: none).
inline constexpr std::size_t status_fields = 5;
std::size_t fitting_end(const std::size_t* ends, std::size_t fields, std::size_t width);

class Progress final : public OutputGuard, public ReadWatcher {
 public:
  // `total_bytes`: of all inputs, 0 when not known; `lines` counts the cases
  // done, one line each.
  Progress(std::string_view program, std::uint64_t total_bytes, const LineWriter& lines, int fd);

  void read(std::size_t bytes) override {
    bytes_ += bytes;
    update(false);
  }
  void finish() {
    if (!finished_) update(true);
    finished_ = true;
  }

  // Whether standard output, `output_fd`, is the status line's terminal:
  // then the line writer's output goes through this.
  bool shares_terminal_with(int output_fd) const;
  void before_output() override;
  void after_output() noexcept override;

  // The bytes of all inputs, when each is a regular file (standard input
  // for "-"), 0 otherwise or when one can't be looked at.
  static std::uint64_t total_of(const std::vector<std::string_view>& inputs);

  static constexpr std::chrono::milliseconds interval{500};

 private:
  // Looks at the clock (a few nanoseconds, once a read) and writes the line
  // when it is due, or when it is the last.
  void update(bool last);
  void put(const char* text, std::size_t size) const;

  std::string_view program_;
  std::uint64_t total_;
  const LineWriter& lines_;
  int fd_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_, last_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  // The line as last drawn on the terminal (drawn_: and still there), for
  // drawing it again after the answers; the mutex keeps the two threads'
  // writes to the terminal apart.
  std::mutex mutex_;
  char shown_[256 + 8];
  std::size_t shown_size_ = 0;
  bool drawn_ = false;
};

}  // namespace diag
