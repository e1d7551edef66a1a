// The block buffer under the token reader: the input, one block at a time,
// and the line numbers of places in it.
//
// Contract:
// - begin() to end() is the data of the current block; refill() gives the
//   block up and reads the next one from the ByteSource, false at the end of
//   the input (the block is then empty).  The input is never held whole.
// - After end() come `padding` zero bytes: a zero sentinel that stops every
//   scan at end() at the latest, and room for a reader's loads of up to 64
//   bytes from any place before it.  Before begin() come `lead` bytes that
//   mean nothing but may be read: a reader may load the 32 bytes that end
//   at any place in the block.
// - line_at(p) is the line (counted from 1) of a place in the current block,
//   offset_of(p) its offset in the input;
//   last_line() is the input's last line once it has ended (a final line
//   without a newline counts), last_token_line() the line of its last byte
//   that is not white space (1 when there is none).  Only '\n' ends a line.
//
// Newlines are counted once per block, when the block is given up, so line
// numbers cost nothing while a block is read; line_at() counts the current
// block up to its place, which only messages ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_io.hpp"

namespace diag {

class BlockBuffer {
 public:
  static constexpr std::size_t padding = 64;
  static constexpr std::size_t lead = 32;

  BlockBuffer(ByteSource& source, std::size_t block_size);

  const char* begin() const { return block_; }
  const char* end() const { return end_; }

  // Gives the block up and reads the next one; false at the end of input.
  bool refill() { return refill(nullptr, nullptr); }
  // The same, for a reader still inside a token that starts at `mark` in
  // the block being given up: `mark_line` gets the token's line, counted on
  // the way rather than in a second pass.
  bool refill(const char* mark, std::uint64_t* mark_line);

  // Reads from `data` instead: `size` bytes held by the caller, after `lead`
  // bytes it may read and followed by `padding` zero bytes, as the whole of an input of its own; the source is
  // never read again.  A reader of a piece of a larger input uses this.
  void adopt(char* data, std::size_t size);
  // Numbers places as if `offset` bytes holding `lines_before` newlines, the
  // last of them `last_byte`, came before the first block, the last of them
  // that is not white space on line `token_line` (0: none): for a reader that
  // takes over an input part way through.  Before the first refill only.
  void start_at(std::uint64_t offset, std::uint64_t lines_before, char last_byte, std::uint64_t token_line);

  std::uint64_t line_at(const char* p) const;
  std::uint64_t last_line() const;
  std::uint64_t last_token_line() const;
  // The offset in the input of a place in the current block.
  std::uint64_t offset_of(const char* p) const { return bytes_before_ + static_cast<std::uint64_t>(p - block_); }

 private:
  ByteSource& source_;
  std::size_t block_size_;
  std::unique_ptr<char[]> storage_;
  char* block_;
  const char* end_;
  bool at_eof_ = false;
  // Newlines in all blocks already given up, and the last byte of the input
  // seen so far: together they number the lines.
  std::uint64_t lines_before_ = 0;
  char last_byte_ = '\n';
  // The bytes of all blocks already given up.
  std::uint64_t bytes_before_ = 0;
  // The line of the last byte that is not white space in the blocks given
  // up, or before the start (start_at); 0 while there is none.
  std::uint64_t token_line_ = 0;
};

// Newlines in [p, end).
std::uint64_t count_newlines(const char* p, const char* end);

}  // namespace diag
