// The split reader: the tokens of a regular file, or of a stream (a pipe, a
// terminal, a socket), parsed a block at a time by any number of threads, and
// read in order exactly as a TokenReader reads them.
//
// Contract:
// - Reads as a TokenReader over the same bytes would: the same counts and
//   coordinates, the same faults with the same lines and tokens, the same
//   end of input (read_count, read_points, fault and line_of_last_end with
//   the same meanings; tokens_in_hand, points_in_hand and take where a
//   TokenReader looks ahead and takes, without the copy).
// - The file, from offset `from` to its size `to` when it was looked at, is
//   cut into blocks of `block_bytes`.  A token belongs to the block that
//   holds its first byte; a block's parse reads on past its end, up to
//   `overhang` bytes, to the white space that ends its last token.
// - A stream is read in order, one block at a time, each of what has come
//   (up to `block_bytes`): by the reading thread when it needs the next block
//   and no one has read it, waiting for input if it must; by any other thread
//   (help()) only when input is there to read, so that no thread but the
//   reading one ever waits for input.  A block ends after its last white
//   space; the bytes after it begin the next block, and a token longer than
//   `overhang` is the plain reader's.
// - Blocks are parsed in order, each by whichever thread claims it first:
//   the reading thread when it needs the next block and no one has claimed
//   it, and any other (help(), from a thread with nothing to count) up to
//   `slots` blocks ahead of the one being read.  The reading thread never
//   waits for input; it waits only for a block that another thread is
//   parsing.
// - Only what a block's reader settles as coordinates is taken from the
//   blocks.  At the first token a block can't settle (a fault, a number
//   beyond a coordinate's range, one that runs past the overhang), at a
//   count the parsed value can't be (a sign, "-0", beyond the limit), at the
//   end of the file and at anything the blocks disagree on (a file that
//   changed under them), reading goes on with a plain TokenReader from just
//   after the token before, over the descriptor (for a stream: over the
//   bytes read already, then the descriptor unless it has ended), numbering
//   lines as if it had read everything before: so every fault, and the end
//   of the input, are its, word for word.
// - --progress hears of each block as the reading thread finishes it, and of
//   the plain reader's reads after that.  `before_read`, when given, runs
//   before each block of a file is read, before each read of a stream by the
//   reading thread, and before each read of the plain reader.
//
// Each slot's parse writes its tokens' values; the slot's bytes stay in
// place until the reading thread gives the slot back, so that a line number,
// or the place a plain reader takes over, can be found in them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_io.hpp"
#include "base/point.hpp"
#include "input/reader_kernels.hpp"
#include "input/split_blocks.hpp"
#include "input/token_reader.hpp"

namespace diag {

class SplitTokens {
 public:
  // `what`, `before_read` and `progress` are the plain reader's, as for
  // FdSource.  help() must not run once this is destroyed: whoever calls it
  // is joined first.
  SplitTokens(int fd, std::string what, std::uint64_t from, std::uint64_t to, const SplitShape& shape = {},
              std::function<void()> before_read = {}, ReadWatcher* progress = nullptr,
              const ReaderKernel& kernel = best_reader_kernel());
  // A stream, read from where the descriptor is.
  struct Stream {};
  SplitTokens(Stream, int fd, std::string what, const SplitShape& shape = {}, std::function<void()> before_read = {},
              ReadWatcher* progress = nullptr, const ReaderKernel& kernel = best_reader_kernel());
  ~SplitTokens();
  SplitTokens(const SplitTokens&) = delete;
  SplitTokens& operator=(const SplitTokens&) = delete;

  // As TokenReader's.
  bool read_count(std::uint64_t& count, std::uint64_t limit = UINT64_MAX);
  std::size_t read_points(Point* points, std::size_t count);
  const Fault& fault() const { return plain_ ? plain_->fault() : no_fault_; }
  std::uint64_t line_of_last_end() const;
  // As TokenReader's, once the input has ended (a plain reader reads its
  // end).
  std::uint64_t line_of_last_token() const { return plain_ ? plain_->line_of_last_token() : 1; }

  // Looking ahead, as TokenReader::look_ahead does, but without a copy: up
  // to `max` tokens from the cursor on, read as coordinates, at `values`,
  // which stay put until the next read or take().  Never waits for input;
  // may stop short of a token that the reads above then read.
  std::size_t tokens_in_hand(const std::int64_t*& values, std::size_t max);
  // The same for up to `max` whole points, at `points` (16 bytes each, x
  // then y); 0 where the next point is not in hand whole.
  std::size_t points_in_hand(const void*& points, std::size_t max);
  // Takes the first `n` of the tokens in hand, as if read.
  void take(std::size_t n);

  // Any other thread's side: parses the next block if one may be parsed
  // now; false when none may.  When `when_free` is set, it is called
  // whenever a block may be parsed that could not be before.
  bool help();
  void ring_when_free(std::function<void()> when_free) { when_free_ = std::move(when_free); }

  // Where the blocks gave way to a plain reader, if they have, for the
  // tests.
  std::optional<std::uint64_t> plain_from() const { return plain_from_; }

 private:
  using Slot = SplitSlot;

  // Every slot's buffers, for a shape of at least a byte a block and a slot.
  void make_slots(const SplitShape& shape);

  // The block being read has a next token; false once a plain reader has
  // taken over (then read from it).
  bool have_token();
  // Fills block `k`'s slot from the source, parses it and says it is ready.
  void parse(std::uint64_t k) noexcept;
  static void parse_content(Slot& slot);
  static void find_minus_zeros(Slot& slot);
  // Gives the block being read back, and takes the next one.
  void next_block();
  // A plain reader takes over at the start of the current block's token
  // `token` (its count when past the last).
  void go_plain(std::size_t token);
  void go_plain_at(std::uint64_t offset, std::uint64_t lines_before, std::optional<char> before);

  int fd_;
  std::string what_;
  std::uint64_t from_;
  std::function<void()> before_read_;
  ReadWatcher* progress_;
  const ReaderKernel& kernel_;
  std::unique_ptr<char[]> arena_;
  // Shared by the threads, and the source of their blocks: a file's or a
  // stream's (split_blocks.hpp).
  BlockClaims claims_;
  std::unique_ptr<BlockSource> source_;
  std::function<void()> when_free_;

  // The reading thread's own: the block being read (its slot held), the
  // next token in it, the newlines before it and where it should start.
  std::uint64_t block_ = 0;
  Slot* slot_ = nullptr;
  std::size_t pos_ = 0;
  std::uint64_t lines_before_ = 0;
  // The line of the last token of the blocks read whole (0: none), for a
  // plain reader that takes over after white space.
  std::uint64_t token_line_ = 0;
  std::uint64_t expected_start_;
  // What the plain reader looked ahead at last, for tokens_in_hand().
  std::int64_t looked_values_[max_look_ahead];
  const char* looked_ends_[max_look_ahead];

  std::optional<std::uint64_t> plain_from_;
  std::unique_ptr<ByteSource> plain_source_;
  std::optional<TokenReader> plain_;
  Fault no_fault_;
};

}  // namespace diag
