#include "input/block_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "input/token_alphabet.hpp"

namespace diag {

// Counted in byte-wide lanes that the compiler turns into vector compares,
// and emptied into the total before a lane can wrap.
std::uint64_t count_newlines(const char* p, const char* end) {
  constexpr std::size_t width = 32;
  std::uint64_t total = 0;
  while (end - p >= static_cast<std::ptrdiff_t>(width)) {
    unsigned char lanes[width] = {};
    std::size_t rounds = std::min<std::size_t>(255, static_cast<std::size_t>(end - p) / width);
    for (std::size_t r = 0; r < rounds; ++r, p += width)
      for (std::size_t j = 0; j < width; ++j)
        lanes[j] = static_cast<unsigned char>(lanes[j] + (p[j] == alphabet::line_end));
    for (unsigned char lane : lanes) total += lane;
  }
  for (; p != end; ++p) total += *p == alphabet::line_end;
  return total;
}

BlockBuffer::BlockBuffer(ByteSource& source, std::size_t block_size)
    : source_(source),
      block_size_(std::max<std::size_t>(block_size, 1)),
      storage_(new char[lead + block_size_ + padding]()),
      block_(storage_.get() + lead),
      end_(block_) {}

bool BlockBuffer::refill(const char* mark, std::uint64_t* mark_line) {
  if (at_eof_) return false;
  if (mark) {
    // Counted in two parts rather than twice.
    std::uint64_t before = count_newlines(block_, mark);
    *mark_line = lines_before_ + before + 1;
    lines_before_ += before + count_newlines(mark, end_);
  } else {
    lines_before_ += count_newlines(block_, end_);
  }
  // The block's last byte that is not white space, counted back over the
  // white space after it.
  const char* last = end_;
  while (last != block_ && alphabet::is_space(last[-1])) --last;
  if (last != block_) token_line_ = lines_before_ - count_newlines(last, end_) + 1;
  if (end_ != block_) last_byte_ = end_[-1];
  bytes_before_ += static_cast<std::uint64_t>(end_ - block_);
  std::size_t got = source_.read(block_, block_size_);
  std::memset(block_ + got, 0, padding);
  end_ = block_ + got;
  at_eof_ = got == 0;
  return !at_eof_;
}

void BlockBuffer::adopt(char* data, std::size_t size) {
  block_ = data;
  end_ = data + size;
  // Nothing more is read: a refill returns false before it touches the
  // caller's bytes.
  at_eof_ = true;
  lines_before_ = 0;
  last_byte_ = '\n';
  bytes_before_ = 0;
  token_line_ = 0;
}

void BlockBuffer::start_at(std::uint64_t offset, std::uint64_t lines_before, char last_byte,
                           std::uint64_t token_line) {
  bytes_before_ = offset;
  lines_before_ = lines_before;
  last_byte_ = last_byte;
  token_line_ = offset != 0 && !alphabet::is_space(last_byte) ? lines_before + 1 : token_line;
}

std::uint64_t BlockBuffer::line_at(const char* p) const { return lines_before_ + count_newlines(block_, p) + 1; }

std::uint64_t BlockBuffer::last_token_line() const {
  const char* last = end_;
  while (last != block_ && alphabet::is_space(last[-1])) --last;
  if (last != block_) return lines_before_ + count_newlines(block_, last) + 1;
  return std::max<std::uint64_t>(token_line_, 1);
}

std::uint64_t BlockBuffer::last_line() const {
  // The lines ended so far, and one more for a last line without a newline;
  // an empty input has one (empty) line.
  return std::max<std::uint64_t>(lines_before_ + (last_byte_ != alphabet::line_end), 1);
}

}  // namespace diag
