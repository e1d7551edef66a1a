#include "input/split_tokens.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "input/block_buffer.hpp"
#include "input/token_alphabet.hpp"

namespace diag {

namespace {

// What a slot's reader reads when it runs out of its block: nothing, ever
// (BlockBuffer::adopt never asks).
class NoBytes final : public ByteSource {
 public:
  std::size_t read(char*, std::size_t) override { return 0; }
};
NoBytes no_bytes;

// Reads `size` bytes at `offset`, fewer only where the file ends; throws on
// a fault of the descriptor.
std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset, const std::string& what) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EnvironmentError(what + ": " + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// What a plain reader reads after a stream's blocks: the bytes they read and
// did not take, then the descriptor, unless it has ended.
class HeldThenFd final : public ByteSource {
 public:
  HeldThenFd(std::string held, std::optional<FdSource> rest, ReadWatcher* progress)
      : held_(std::move(held)), rest_(std::move(rest)), progress_(progress) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (pos_ < held_.size()) {
      std::size_t n = std::min(capacity, held_.size() - pos_);
      std::memcpy(buffer, held_.data() + pos_, n);
      pos_ += n;
      if (progress_) progress_->read(n);
      return n;
    }
    return rest_ ? rest_->read(buffer, capacity) : 0;
  }

 private:
  std::string held_;
  std::size_t pos_ = 0;
  std::optional<FdSource> rest_;
  ReadWatcher* progress_;
};

}  // namespace

// A block's parse.  `bytes` holds the file from one byte before the block's
// nominal start (the byte that says whether a token runs in from the block
// before) to the overhang past its nominal end, then room for the padding;
// the reader's lead comes before it.  A stream's block holds the byte before
// it, then the bytes the block before left, then what was read.
// `content` to `content + size` are the block's own bytes: from the first
// token that starts in it to the white space byte after its last one.
struct SplitTokens::Slot {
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

  Slot(const SplitShape& shape, const ReaderKernel& kernel, char* arena)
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
  std::uint64_t start = 0;  // the offset of `content` in the file
  std::uint64_t newlines = 0;
  // The tokens that start "-0", in order: one that reads as 0 can't be a
  // count, and the plain reader says so.
  std::vector<std::uint32_t> minus_zeros;
  bool minus_zeros_found = false;  // by the reading thread, when it needs them
  // A plain reader takes over after the tokens parsed: at the end of the
  // file, at a token the parse could not settle, or at a failed read.
  bool last = false;
  bool failed = false;  // the read failed: nothing here is the file's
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
};

std::optional<SplitRange> regular_range(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || info.st_size < at) return std::nullopt;
  return SplitRange{static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(info.st_size)};
}

std::optional<SplitRange> range_to_split(int fd, const SplitShape& shape) {
  std::optional<SplitRange> range = regular_range(fd);
  if (range && range->to - range->from < shape.least_bytes) return std::nullopt;
  return range;
}

SplitTokens::SplitTokens(int fd, std::string what, std::uint64_t from, std::uint64_t to, const SplitShape& shape,
                         std::function<void()> before_read, ReadWatcher* progress, const ReaderKernel& kernel)
    : fd_(fd),
      what_(std::move(what)),
      from_(from),
      to_(std::max(from, to)),
      shape_(shape),
      before_read_(std::move(before_read)),
      progress_(progress),
      kernel_(kernel),
      expected_start_(from) {
  shape_.block_bytes = std::max<std::size_t>(shape_.block_bytes, 1);
  shape_.slots = std::max<std::size_t>(shape_.slots, 1);
  blocks_ = std::max<std::uint64_t>((to_ - from_ + shape_.block_bytes - 1) / shape_.block_bytes, 1);
  // Every slot's buffers in one piece, taken before any byte is read, so
  // that no thread needs memory for a block once reading has begun; pages
  // no block reaches are never touched.
  const std::size_t each = Slot::arena_size(shape_);
  arena_.reset(new char[each * shape_.slots]);
  for (std::size_t i = 0; i < shape_.slots; ++i)
    slots_.push_back(std::make_unique<Slot>(shape_, kernel_, arena_.get() + i * each));
}

SplitTokens::SplitTokens(Stream, int fd, std::string what, const SplitShape& shape, std::function<void()> before_read,
                         ReadWatcher* progress, const ReaderKernel& kernel)
    : SplitTokens(fd, std::move(what), 0, 0, shape, std::move(before_read), progress, kernel) {
  stream_ = true;
  blocks_ = UINT64_MAX;
  to_ = UINT64_MAX;
  // Room for the most a block can leave, so that keeping it never fails
  // once the bytes are read.
  carry_.reserve(shape_.overhang + shape_.block_bytes);
}

SplitTokens::~SplitTokens() = default;

bool SplitTokens::help() {
  if (stream_) return help_stream();
  std::uint64_t k = next_claim_.load(std::memory_order_relaxed);
  for (;;) {
    if (stopped_.load(std::memory_order_acquire) || k >= blocks_ ||
        k >= given_back_.load(std::memory_order_acquire) + shape_.slots)
      return false;
    if (next_claim_.compare_exchange_weak(k, k + 1, std::memory_order_acq_rel)) break;
  }
  parse(k);
  return true;
}

void SplitTokens::parse(std::uint64_t k) noexcept {
  Slot& slot = *slots_[k % shape_.slots];
  try {
    if (stream_)
      parse_content(slot);
    else
      parse_into(slot, k);
  } catch (...) {
    // A failed read: the plain reader reads the same place again and says
    // what is wrong, if it still is.
    slot.failed = true;
    slot.last = true;
    slot.count = 0;
  }
  slot.ready.store(k + 1, std::memory_order_release);
  slot.ready.notify_all();
}

// The cut, in offsets of the file.  Block k nominally holds [begin, end);
// its content starts after the token that runs in from the block before, if
// one does, and ends after the white space that ends the last token that
// starts before `end`.  The block before reads the same bytes around `begin`
// and so ends its content exactly where this one starts it.
void SplitTokens::parse_into(Slot& slot, std::uint64_t k) {
  using alphabet::is_space;
  slot.last = slot.failed = false;
  const std::uint64_t begin = from_ + k * shape_.block_bytes;
  const std::uint64_t end = std::min<std::uint64_t>(to_, begin + shape_.block_bytes);
  const std::uint64_t read_from = k == 0 ? begin : begin - 1;
  const std::uint64_t read_to = std::min<std::uint64_t>(to_, end + shape_.overhang);
  char* b = slot.bytes;
  const std::size_t got = read_at(fd_, b, static_cast<std::size_t>(read_to - read_from), read_from, what_);
  const std::size_t nominal_begin = static_cast<std::size_t>(begin - read_from);
  // A file that ends sooner than it did when it was looked at ends here.
  const bool final = end == to_ || got < end - read_from;
  const std::size_t nominal_end = std::min<std::size_t>(got, static_cast<std::size_t>(end - read_from));

  std::size_t s = nominal_begin;
  if (k > 0 && (got == 0 || !is_space(b[0]))) {
    while (s < got && !is_space(b[s])) ++s;
    s = std::min(s + 1, got);
  }
  std::size_t e;
  auto after_last_space = [&](std::size_t limit) {
    std::size_t i = limit;
    while (i > s && !is_space(b[i - 1])) --i;
    return i;
  };
  if (s >= nominal_end) {
    // No token starts here: the one that runs in covers the whole block.
    e = s;
    slot.last = final;
  } else if (final) {
    // A last token without white space after it is the plain reader's, which
    // knows whether the file goes on.
    e = after_last_space(got);
    slot.last = true;
  } else if (is_space(b[nominal_end - 1])) {
    e = nominal_end;
  } else {
    e = nominal_end;
    while (e < got && !is_space(b[e])) ++e;
    if (e < got) {
      ++e;
    } else {
      // The last token runs past the overhang: the plain reader reads it.
      e = after_last_space(nominal_end);
      slot.last = true;
    }
  }
  slot.content = b + s;
  slot.size = e - s;
  slot.start = read_from + s;
  parse_content(slot);
}

void SplitTokens::parse_content(Slot& slot) {
  slot.count = 0;
  slot.minus_zeros.clear();
  slot.minus_zeros_found = false;
  std::memset(slot.content + slot.size, 0, BlockBuffer::padding);
  slot.newlines = count_newlines(slot.content, slot.content + slot.size);

  // The tokens, read as points (pairs of coordinates) in one go; the read
  // ends at the end of the content, or at a token the reader faults, where
  // the parse ends too.
  TokenReader& r = slot.reader;
  r.adopt(slot.content, slot.size);
  std::size_t n = r.read_points(reinterpret_cast<Point*>(slot.values), slot.max_tokens / 2 + 1);
  if (r.fault().kind != TokenFault::end_of_input) slot.last = true;
  slot.count = n;
}

bool SplitTokens::fill(Slot& slot, bool may_wait) {
  using alphabet::is_space;
  char* const c = slot.bytes + 1;
  slot.bytes[0] = carry_before_;
  std::memcpy(c, carry_.data(), carry_.size());
  std::size_t have = carry_.size();
  const std::size_t room = have + shape_.block_bytes;
  bool ended = false, failed = false, waited = !may_wait;
  // What has come, up to the room; the first read waits if it may.
  while (have < room) {
    if (waited && !readable_now(fd_)) break;
    ssize_t n = ::read(fd_, c + have, room - have);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      waited = true;
    } else if (n == 0) {
      ended = true;
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (would_block(errno)) {
      // A descriptor in non-blocking mode: the reading thread waits for it
      // as a blocking one would; any other thread leaves it.
      if (waited) break;
      if (!wait_until_readable(fd_)) {
        failed = true;
        break;
      }
    } else {
      // The plain reader reads here again, and says what is wrong.
      failed = true;
      break;
    }
  }
  if (have == carry_.size() && !ended && !failed) return false;
  std::size_t e = have;
  while (e > 0 && !is_space(c[e - 1])) --e;
  slot.content = c;
  slot.size = e;
  slot.start = filled_to_;
  // The last block: at the end, at a failed read, and before a token too
  // long to carry, all of which the plain reader reads.
  slot.last = ended || failed || have - e > shape_.overhang;
  slot.failed = false;
  if (e > 0) carry_before_ = c[e - 1];
  carry_.assign(c + e, have - e);
  filled_to_ += e;
  stream_over_ = slot.last;
  stream_ended_ = ended;
  return true;
}

bool SplitTokens::help_stream() {
  std::unique_lock lock(fill_mutex_, std::try_to_lock);
  if (!lock) return false;
  const std::uint64_t k = next_claim_.load(std::memory_order_relaxed);
  if (stream_over_ || stopped_.load(std::memory_order_acquire) ||
      k >= given_back_.load(std::memory_order_acquire) + shape_.slots)
    return false;
  if (!fill(*slots_[k % shape_.slots], false)) return false;
  next_claim_.store(k + 1, std::memory_order_release);
  lock.unlock();
  parse(k);
  return true;
}

bool SplitTokens::fill_own() {
  if (next_claim_.load(std::memory_order_acquire) != block_) return false;
  // Lines out before a read that may wait.
  if (before_read_) before_read_();
  std::unique_lock lock(fill_mutex_);
  if (next_claim_.load(std::memory_order_relaxed) != block_ || stream_over_) return false;
  fill(*slots_[block_ % shape_.slots], true);
  next_claim_.store(block_ + 1, std::memory_order_release);
  lock.unlock();
  parse(block_);
  return true;
}

// A token "-0..." reads as 0 or less, and only one that reads as 0 could be
// taken for a count: so a block is looked at, for a minus sign after white
// space and before a zero, only when a count in it reads as 0.
void SplitTokens::find_minus_zeros(Slot& slot) {
  using alphabet::is_space;
  slot.minus_zeros_found = true;
  const char* const begin = slot.content;
  const char* const end = begin + slot.size;
  // Tokens counted up to `counted`, so that each is counted once.
  const char* counted = begin;
  std::size_t tokens = 0;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, alphabet::minus, static_cast<std::size_t>(end - p)))); ++p) {
    if (p[1] != '0' || (p != begin && !is_space(p[-1]))) continue;
    for (; counted < p; ++counted) tokens += !is_space(*counted) && (counted == begin || is_space(counted[-1]));
    slot.minus_zeros.push_back(static_cast<std::uint32_t>(tokens));
  }
}

bool SplitTokens::have_token() {
  if (plain_) return false;
  for (;;) {
    if (!slot_) {
      // Before each block of a file as before each read of the plain
      // reader; before a stream's own reads only (fill_own).
      if (before_read_ && !stream_) before_read_();
      // The block to read next: parsed already, by this thread now if no
      // one has claimed it, or soon by the thread that has.
      // Rather than wait for another thread, this one parses the blocks
      // after it that no one has claimed yet.
      Slot& slot = *slots_[block_ % shape_.slots];
      for (std::uint64_t r; (r = slot.ready.load(std::memory_order_acquire)) != block_ + 1;)
        if (!help() && !(stream_ && fill_own())) slot.ready.wait(r, std::memory_order_acquire);
      slot_ = &slot;
      pos_ = 0;
      if (slot.failed || slot.start != expected_start_) {
        // A failed read, or a file that changed between two reads of the
        // same bytes: the plain reader goes on from the end of the block
        // before, which was read whole.
        go_plain_at(expected_start_, lines_before_, std::nullopt);
        return false;
      }
    }
    if (pos_ < slot_->count) return true;
    if (slot_->last) {
      go_plain(slot_->count);
      return false;
    }
    next_block();
  }
}

void SplitTokens::next_block() {
  const Slot& slot = *slot_;
  if (slot.count != 0) {
    // The line of the block's last token: of its last byte that is not white
    // space, found back from the block's end over the white space there
    // (bytes of a token begun in the block before come first, so a token
    // begun here lies after them).
    const char* const end = slot.content + slot.size;
    const char* last = end;
    while (last != slot.content && alphabet::is_space(last[-1])) --last;
    token_line_ = lines_before_ + slot.newlines - count_newlines(last, end) + 1;
  }
  lines_before_ += slot_->newlines;
  expected_start_ = slot_->start + slot_->size;
  if (progress_) progress_->read(static_cast<std::size_t>(slot_->size));
  slot_ = nullptr;
  ++block_;
  given_back_.store(block_, std::memory_order_release);
  if (when_free_) when_free_();
}

void SplitTokens::go_plain(std::size_t token) {
  const Slot& slot = *slot_;
  const char* at = slot.token_start(token);
  std::uint64_t lines = lines_before_ + count_newlines(slot.content, at);
  // Before the first block's content there is nothing: as after a newline.
  // Any other block's bytes begin before its content.
  char before = slot.start == from_ && at == slot.content ? '\n' : at[-1];
  if (progress_) progress_->read(static_cast<std::size_t>(at - slot.content));
  // The last token before: in this block (`at` is just past it), or in one
  // before it.
  if (token != 0) token_line_ = lines + 1;
  go_plain_at(slot.offset_of(at), lines, before);
}

void SplitTokens::go_plain_at(std::uint64_t offset, std::uint64_t lines_before, std::optional<char> before) {
  stopped_.store(true, std::memory_order_release);
  if (stream_) {
    // The bytes from `offset` on that the blocks hold: the rest of the
    // block in hand, every block read after it (all read whole, since each
    // is claimed only once read), and what the last of them left.
    std::string held;
    bool ended;
    {
      std::lock_guard lock(fill_mutex_);
      stream_over_ = true;
      const Slot& in_hand = *slots_[block_ % shape_.slots];
      held.assign(in_hand.content + (offset - in_hand.start), in_hand.content + in_hand.size);
      for (std::uint64_t k = block_ + 1; k < next_claim_.load(std::memory_order_relaxed); ++k)
        held.append(slots_[k % shape_.slots]->content, slots_[k % shape_.slots]->size);
      held += carry_;
      ended = stream_ended_;
    }
    std::optional<FdSource> rest;
    if (!ended) rest.emplace(fd_, what_, before_read_, progress_);
    plain_source_ = std::make_unique<HeldThenFd>(std::move(held), std::move(rest), progress_);
    plain_.emplace(*plain_source_, TokenReader::default_block_size, kernel_);
    plain_->start_at(offset - from_, lines_before, before.value_or('\n'), token_line_);
    plain_from_ = offset;
    slot_ = nullptr;
    return;
  }
  // Not in hand: the byte itself, if any.
  char last_byte = '\n';
  if (before)
    last_byte = *before;
  else if (offset > from_)
    read_at(fd_, &last_byte, 1, offset - 1, what_);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    throw EnvironmentError(what_ + ": " + std::strerror(errno));
  plain_source_ = std::make_unique<FdSource>(fd_, what_, before_read_, progress_);
  plain_.emplace(*plain_source_, TokenReader::default_block_size, kernel_);
  plain_->start_at(offset - from_, lines_before, last_byte, token_line_);
  plain_from_ = offset;
  slot_ = nullptr;
}

bool SplitTokens::read_count(std::uint64_t& count, std::uint64_t limit) {
  if (have_token()) {
    std::int64_t v = slot_->values[pos_];
    bool minus_zero = false;
    if (v == 0) {
      if (!slot_->minus_zeros_found) find_minus_zeros(*slot_);
      minus_zero = std::binary_search(slot_->minus_zeros.begin(), slot_->minus_zeros.end(), std::uint32_t(pos_));
    }
    if (v >= 0 && static_cast<std::uint64_t>(v) <= limit && !minus_zero) [[likely]] {
      count = static_cast<std::uint64_t>(v);
      ++pos_;
      return true;
    }
    go_plain(pos_);
  }
  return plain_->read_count(count, limit);
}

std::size_t SplitTokens::read_points(Point* points, std::size_t count) {
  static_assert(sizeof(Point) == 2 * sizeof(std::int64_t));
  const std::size_t wanted = 2 * count;
  std::size_t got = 0;
  while (got < wanted && have_token()) {
    std::size_t m = std::min(wanted - got, slot_->count - pos_);
    std::memcpy(reinterpret_cast<char*>(points) + 8 * got, slot_->values + pos_, 8 * m);
    pos_ += m;
    got += m;
  }
  if (got == wanted) return got;
  // The plain reader goes on, from the middle of a point if need be.
  if (got % 2) {
    if (!plain_->read_coordinate(points[got / 2].y)) return got;
    ++got;
  }
  return got + plain_->read_points(points + got / 2, (wanted - got) / 2);
}

std::size_t SplitTokens::tokens_in_hand(const std::int64_t*& values, std::size_t max) {
  if (have_token()) {
    values = slot_->values + pos_;
    return std::min(max, slot_->count - pos_);
  }
  values = looked_values_;
  return plain_->look_ahead(looked_values_, looked_ends_, std::min(max, std::size(looked_values_)));
}

std::size_t SplitTokens::points_in_hand(const void*& points, std::size_t max) {
  if (!have_token()) return 0;
  points = slot_->values + pos_;
  return std::min(max, (slot_->count - pos_) / 2);
}

void SplitTokens::take(std::size_t n) {
  if (plain_)
    plain_->take_to(looked_ends_[n - 1]);
  else
    pos_ += n;
}

std::uint64_t SplitTokens::line_of_last_end() const {
  if (plain_) return plain_->line_of_last_end();
  // The line of the last byte of the token read last, which lies in the
  // block in hand: a block is given up only when a token of the next is read.
  return lines_before_ + count_newlines(slot_->content, slot_->token_start(pos_)) + 1;
}

}  // namespace diag
