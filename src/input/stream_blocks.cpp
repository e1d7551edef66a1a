// The blocks of a stream (split_blocks.hpp): a pipe, a terminal, a socket,
// read in order, one block at a time, each of what has come (up to
// block_bytes): by the reading thread when it needs the next block and no
// one has read it, waiting for input if it must; by any other thread only
// when input is there to read.  A block ends after its last white space; the
// bytes after it begin the next block, and a token longer than the overhang
// is the plain reader's.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "input/split_blocks.hpp"

namespace diag {

namespace {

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

class StreamBlocks final : public BlockSource {
 public:
  StreamBlocks(BlockClaims& claims, int fd, const std::string& what, const std::function<void()>& before_read,
               ReadWatcher* progress)
      : c_(claims), fd_(fd), what_(what), before_read_(before_read), progress_(progress) {
    // Room for the most a block can leave, so that keeping it never fails
    // once the bytes are read.
    carry_.reserve(c_.shape.overhang + c_.shape.block_bytes);
  }

  bool claim_ahead(std::uint64_t& k) override {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    k = c_.next_claim.load(std::memory_order_relaxed);
    if (over_ || c_.stopped.load(std::memory_order_acquire) || !c_.room_for(k)) return false;
    if (!read_block(c_.slot(k), false)) return false;
    c_.next_claim.store(k + 1, std::memory_order_release);
    return true;
  }

  bool read_own(std::uint64_t k) override {
    if (c_.next_claim.load(std::memory_order_acquire) != k) return false;
    // Lines out before a read that may wait.
    if (before_read_) before_read_();
    std::lock_guard lock(mutex_);
    if (c_.next_claim.load(std::memory_order_relaxed) != k || over_) return false;
    read_block(c_.slot(k), true);
    c_.next_claim.store(k + 1, std::memory_order_release);
    return true;
  }

  // Read already, as it was claimed.
  void fill(SplitSlot&, std::uint64_t) override {}
  bool hook_before_each_block() const override { return false; }

  // The bytes from `offset` on that the blocks hold: the rest of the block
  // in hand, every block read after it (all read whole, since each is
  // claimed only once read), and what the last of them left; then the
  // descriptor, unless it has ended.
  Rest rest_from(std::uint64_t offset, std::uint64_t k, std::optional<char> before) override {
    std::string held;
    bool ended;
    {
      std::lock_guard lock(mutex_);
      over_ = true;
      const SplitSlot& in_hand = c_.slot(k);
      held.assign(in_hand.content + (offset - in_hand.start), in_hand.content + in_hand.size);
      for (std::uint64_t j = k + 1; j < c_.next_claim.load(std::memory_order_relaxed); ++j)
        held.append(c_.slot(j).content, c_.slot(j).size);
      held += carry_;
      ended = ended_;
    }
    std::optional<FdSource> rest;
    if (!ended) rest.emplace(fd_, what_, before_read_, progress_);
    return {std::make_unique<HeldThenFd>(std::move(held), std::move(rest), progress_), before.value_or('\n')};
  }

 private:
  // Under mutex_: reads the next block into `slot`, waiting for input only
  // if `may_wait`; false when nothing came.
  bool read_block(SplitSlot& slot, bool may_wait) {
    using alphabet::is_space;
    char* const c = slot.bytes + 1;
    slot.bytes[0] = carry_before_;
    std::memcpy(c, carry_.data(), carry_.size());
    std::size_t have = carry_.size();
    const std::size_t room = have + c_.shape.block_bytes;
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
        // A descriptor in non-blocking mode: the reading thread waits for
        // it as a blocking one would; any other thread leaves it.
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
    slot.last = ended || failed || have - e > c_.shape.overhang;
    slot.failed = false;
    if (e > 0) carry_before_ = c[e - 1];
    carry_.assign(c + e, have - e);
    filled_to_ += e;
    over_ = slot.last;
    ended_ = ended;
    return true;
  }

  BlockClaims& c_;
  int fd_;
  const std::string& what_;
  const std::function<void()>& before_read_;
  ReadWatcher* progress_;
  // Under mutex_: what follows the last white space of the block read last
  // (`carry_`, after the byte `carry_before_`, at offset `filled_to_`)
  // begins the next.
  std::mutex mutex_;
  std::string carry_;
  char carry_before_ = '\n';
  std::uint64_t filled_to_ = 0;
  bool over_ = false;   // no more blocks: a block was the last
  bool ended_ = false;  // the stream said it ended
};

}  // namespace

std::unique_ptr<BlockSource> stream_blocks(BlockClaims& claims, int fd, const std::string& what,
                                           const std::function<void()>& before_read, ReadWatcher* progress) {
  return std::make_unique<StreamBlocks>(claims, fd, what, before_read, progress);
}

}  // namespace diag
