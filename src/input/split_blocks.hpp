// Where the split reader's blocks come from (split_tokens.hpp): a regular
// file (file_blocks.cpp), read at any offset by whichever thread claims a
// block, or a stream (stream_blocks.cpp), read in order, one block at a
// time, waiting for input on the reading thread only.  Both fill the same
// slots, which the split reader parses and reads.
//
// Contract of a BlockSource:
// - claim_ahead(k) claims the next block for a thread that helps, if one may
//   be claimed now: none once stopped, none past the file's last block, none
//   `slots` or more ahead of the blocks given back, and for a stream none
//   unless input is there to read (no such thread ever waits for input).
// - read_own(k) is the reading thread's, when it needs block k and no one
//   has claimed it: a stream's claims it and reads it, waiting for input if
//   it must; a file's claims nothing (claim_ahead gives the reading thread
//   its block as it gives any).
// - fill(slot, k) makes the bytes of a claimed block its slot's content, on
//   the claiming thread, outside any lock; it may throw (a failed read),
//   which the reader takes as a block whose bytes are not the input's.
// - rest_from() is what a plain reader reads once the blocks give way to it
//   at `offset`: every byte from there on, whether the blocks hold it
//   already or the descriptor still has it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_io.hpp"
#include "input/block_buffer.hpp"
#include "input/reader_kernels.hpp"
#include "input/token_alphabet.hpp"
#include "input/token_reader.hpp"

namespace diag {

// How a file is cut: the programs use the defaults; the tests make blocks
// tiny, so that tokens and cases cross them everywhere.
struct SplitShape {
  std::size_t block_bytes = std::size_t{1} << 16;  // 64 KiB: parsed in cache
  std::size_t overhang = 4096;
  std::size_t slots = 4;
  // Files shorter than this are read by a plain TokenReader: splitting pays
  // only once the parse is long enough to share.
  std::uint64_t least_bytes = std::uint64_t{1} << 20;
};

// What is left to read of an open regular file: from its offset to its size
// (none for anything else, which may wait for input).
struct SplitRange {
  std::uint64_t from, to;
};
std::optional<SplitRange> regular_range(int fd);
// The part of an open file a split reader would read: what regular_range
// says, when it is at least `shape.least_bytes`.
std::optional<SplitRange> range_to_split(int fd, const SplitShape& shape);

// What a slot's reader reads when it runs out of its block: nothing, ever
// (BlockBuffer::adopt never asks).
class NoBytes final : public ByteSource {
 public:
  std::size_t read(char*, std::size_t) override { return 0; }
};

// A block's bytes and its parse.  A file's block holds the file from one
// byte before the block's nominal start (the byte that says whether a token
// runs in from the block before) to the overhang past its nominal end, then
// room for the padding; the reader's lead comes before it.  A stream's block
// holds the byte before it, then the bytes the block before left, then what
// was read.  `content` to `content + size` are the block's own bytes: from
// the first token that starts in it to the white space byte after its last
// one.
struct SplitSlot {
  // A token and the white space after it take two bytes at least; one point
  // more than the bytes can hold makes every read of the block end short, at
  // its end or at a fault.
  static std::size_t capacity_of(const SplitShape& shape) { return shape.block_bytes + shape.overhang + 1; }
  static std::size_t max_tokens_of(const SplitShape& shape) { return capacity_of(shape) / 2 + 1; }
  // What a slot takes of the arena: its bytes (the lead zeroed, since the
  // reader may look back into it), then its values, 64-byte aligned.
  static std::size_t bytes_size(const SplitShape& shape) {
    return (BlockBuffer::lead + capacity_of(shape) + BlockBuffer::padding + 63) / 64 * 64;
  }
  static std::size_t arena_size(const SplitShape& shape) {
    return bytes_size(shape) + (8 * (max_tokens_of(shape) + 2) + 63) / 64 * 64;
  }

  SplitSlot(const SplitShape& shape, const ReaderKernel& kernel, char* arena)
      : capacity(capacity_of(shape)),
        bytes(arena + BlockBuffer::lead),
        max_tokens(max_tokens_of(shape)),
        values(reinterpret_cast<std::int64_t*>(arena + bytes_size(shape))),
        reader(no_bytes, 1, kernel) {
    std::memset(arena, 0, BlockBuffer::lead);
  }

  std::size_t capacity;
  char* bytes;
  std::size_t max_tokens;
  std::int64_t* values;
  TokenReader reader;

  std::size_t count = 0;  // the tokens parsed
  char* content = nullptr;
  std::size_t size = 0;
  std::uint64_t start = 0;  // the offset of `content` in the input
  std::uint64_t newlines = 0;
  // The tokens that start "-0", in order: one that reads as 0 can't be a
  // count, and the plain reader says so.
  std::vector<std::uint32_t> minus_zeros;
  bool minus_zeros_found = false;  // by the reading thread, when it needs them
  // A plain reader takes over after the tokens parsed: at the end of the
  // input, at a token the parse could not settle, or at a failed read.
  bool last = false;
  bool failed = false;  // the read failed: nothing here is the input's
  // The block number + 1 once parsed, released by the thread that parsed it.
  std::atomic<std::uint64_t> ready{0};

  std::uint64_t offset_of(const char* p) const { return start + static_cast<std::uint64_t>(p - content); }
  // Just past token t - 1 (the content's start for t = 0): where a plain
  // reader takes over at token t, and where token t - 1's line is.  Found
  // by walking the tokens, which only those rare places need; the padding's
  // zero bytes end the walk.
  const char* token_start(std::size_t t) const {
    const char* p = content;
    const char* const end = content + size;
    for (std::size_t i = 0; i < t; ++i) {
      while (alphabet::is_space(*p)) ++p;
      while (p < end && !alphabet::is_space(*p)) ++p;
    }
    return p;
  }

 private:
  static inline NoBytes no_bytes;
};

// What the threads share of the blocks: the slots, the next block to be
// claimed, the blocks given back by the reading thread, and whether the
// blocks have stopped for good (a plain reader has taken over).
struct BlockClaims {
  SplitShape shape;
  std::vector<std::unique_ptr<SplitSlot>> slots;
  std::atomic<std::uint64_t> next_claim{0};
  std::atomic<std::uint64_t> given_back{0};
  std::atomic<bool> stopped{false};

  SplitSlot& slot(std::uint64_t k) { return *slots[k % shape.slots]; }
  // Whether block k lies within the slots ahead of the blocks given back.
  bool room_for(std::uint64_t k) const { return k < given_back.load(std::memory_order_acquire) + shape.slots; }
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual bool claim_ahead(std::uint64_t& k) = 0;
  virtual bool read_own(std::uint64_t k) = 0;
  virtual void fill(SplitSlot& slot, std::uint64_t k) = 0;
  // Whether `before_read` runs before each block the reading thread reads
  // (a file's), or only before its own reads of the input (a stream's).
  virtual bool hook_before_each_block() const = 0;
  // From `offset` on, where the block the reading thread holds (k) or one
  // before it ends: `before` is the byte before `offset` when known.
  // Stops the blocks.
  struct Rest {
    std::unique_ptr<ByteSource> source;
    char before;
  };
  virtual Rest rest_from(std::uint64_t offset, std::uint64_t k, std::optional<char> before) = 0;
};

// The blocks of a regular file, from `from` to `to`.
std::unique_ptr<BlockSource> file_blocks(BlockClaims& claims, int fd, const std::string& what, std::uint64_t from,
                                         std::uint64_t to, const std::function<void()>& before_read,
                                         ReadWatcher* progress);
// The blocks of a stream.
std::unique_ptr<BlockSource> stream_blocks(BlockClaims& claims, int fd, const std::string& what,
                                           const std::function<void()>& before_read, ReadWatcher* progress);

}  // namespace diag
