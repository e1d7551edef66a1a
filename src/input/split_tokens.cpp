// The split reader's reading side (split_tokens.hpp): the blocks' parse,
// on whichever thread fills them, and the reading thread's walk through
// them in order, up to where a plain reader takes over.  Where the blocks'
// bytes come from is the source's (split_blocks.hpp).
#include "input/split_tokens.hpp"

#include <algorithm>
#include <cstring>

#include "input/block_buffer.hpp"
#include "input/token_alphabet.hpp"

namespace diag {

SplitTokens::SplitTokens(int fd, std::string what, std::uint64_t from, std::uint64_t to, const SplitShape& shape,
                         std::function<void()> before_read, ReadWatcher* progress, const ReaderKernel& kernel)
    : fd_(fd),
      what_(std::move(what)),
      from_(from),
      before_read_(std::move(before_read)),
      progress_(progress),
      kernel_(kernel),
      expected_start_(from) {
  make_slots(shape);
  source_ = file_blocks(claims_, fd_, what_, from, to, before_read_, progress_);
}

SplitTokens::SplitTokens(Stream, int fd, std::string what, const SplitShape& shape, std::function<void()> before_read,
                         ReadWatcher* progress, const ReaderKernel& kernel)
    : fd_(fd),
      what_(std::move(what)),
      from_(0),
      before_read_(std::move(before_read)),
      progress_(progress),
      kernel_(kernel),
      expected_start_(0) {
  make_slots(shape);
  source_ = stream_blocks(claims_, fd_, what_, before_read_, progress_);
}

void SplitTokens::make_slots(const SplitShape& shape) {
  claims_.shape = shape;
  claims_.shape.block_bytes = std::max<std::size_t>(claims_.shape.block_bytes, 1);
  claims_.shape.slots = std::max<std::size_t>(claims_.shape.slots, 1);
  // Every slot's buffers in one piece, taken before any byte is read, so
  // that no thread needs memory for a block once reading has begun; pages
  // no block reaches are never touched.
  const std::size_t each = Slot::arena_size(claims_.shape);
  arena_.reset(new char[each * claims_.shape.slots]);
  for (std::size_t i = 0; i < claims_.shape.slots; ++i)
    claims_.slots.push_back(std::make_unique<Slot>(claims_.shape, kernel_, arena_.get() + i * each));
}

SplitTokens::~SplitTokens() = default;

bool SplitTokens::help() {
  std::uint64_t k;
  if (!source_->claim_ahead(k)) return false;
  parse(k);
  return true;
}

void SplitTokens::parse(std::uint64_t k) noexcept {
  Slot& slot = claims_.slot(k);
  try {
    source_->fill(slot, k);
    parse_content(slot);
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
      if (before_read_ && source_->hook_before_each_block()) before_read_();
      // The block to read next: parsed already, by this thread now if no
      // one has claimed it, or soon by the thread that has.
      // Rather than wait for another thread, this one parses the blocks
      // after it that no one has claimed yet.
      Slot& slot = claims_.slot(block_);
      for (std::uint64_t r; (r = slot.ready.load(std::memory_order_acquire)) != block_ + 1;) {
        if (help()) continue;
        if (source_->read_own(block_))
          parse(block_);
        else
          slot.ready.wait(r, std::memory_order_acquire);
      }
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
  claims_.given_back.store(block_, std::memory_order_release);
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
  claims_.stopped.store(true, std::memory_order_release);
  BlockSource::Rest rest = source_->rest_from(offset, block_, before);
  plain_source_ = std::move(rest.source);
  plain_.emplace(*plain_source_, TokenReader::default_block_size, kernel_);
  plain_->start_at(offset - from_, lines_before, rest.before, token_line_);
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
