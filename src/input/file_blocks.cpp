// The blocks of a regular file (split_blocks.hpp): block k nominally holds
// the bytes [from + k * block_bytes, from + (k + 1) * block_bytes), read at
// its offset by whichever thread claims it, in any order.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "input/split_blocks.hpp"

namespace diag {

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

namespace {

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

class FileBlocks final : public BlockSource {
 public:
  FileBlocks(BlockClaims& claims, int fd, const std::string& what, std::uint64_t from, std::uint64_t to,
             const std::function<void()>& before_read, ReadWatcher* progress)
      : c_(claims),
        fd_(fd),
        what_(what),
        from_(from),
        to_(std::max(from, to)),
        blocks_(std::max<std::uint64_t>((to_ - from_ + c_.shape.block_bytes - 1) / c_.shape.block_bytes, 1)),
        before_read_(before_read),
        progress_(progress) {}

  bool claim_ahead(std::uint64_t& k) override {
    k = c_.next_claim.load(std::memory_order_relaxed);
    for (;;) {
      if (c_.stopped.load(std::memory_order_acquire) || k >= blocks_ || !c_.room_for(k)) return false;
      if (c_.next_claim.compare_exchange_weak(k, k + 1, std::memory_order_acq_rel)) return true;
    }
  }

  bool read_own(std::uint64_t) override { return false; }
  bool hook_before_each_block() const override { return true; }

  // The cut, in offsets of the file.  Block k's content starts after the
  // token that runs in from the block before, if one does, and ends after
  // the white space that ends the last token that starts before its nominal
  // end.  The block before reads the same bytes around its start and so
  // ends its content exactly where this one starts it.
  void fill(SplitSlot& slot, std::uint64_t k) override {
    using alphabet::is_space;
    const SplitShape& shape = c_.shape;
    slot.last = slot.failed = false;
    const std::uint64_t begin = from_ + k * shape.block_bytes;
    const std::uint64_t end = std::min<std::uint64_t>(to_, begin + shape.block_bytes);
    const std::uint64_t read_from = k == 0 ? begin : begin - 1;
    const std::uint64_t read_to = std::min<std::uint64_t>(to_, end + shape.overhang);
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
      // A last token without white space after it is the plain reader's,
      // which knows whether the file goes on.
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
  }

  // Not in hand: the byte before `offset` is read, if need be, and the
  // plain reader goes on over the descriptor from `offset`.
  Rest rest_from(std::uint64_t offset, std::uint64_t, std::optional<char> before) override {
    char last_byte = '\n';
    if (before)
      last_byte = *before;
    else if (offset > from_)
      read_at(fd_, &last_byte, 1, offset - 1, what_);
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
      throw EnvironmentError(what_ + ": " + std::strerror(errno));
    return {std::make_unique<FdSource>(fd_, what_, before_read_, progress_), last_byte};
  }

 private:
  BlockClaims& c_;
  int fd_;
  const std::string& what_;
  std::uint64_t from_, to_, blocks_;
  const std::function<void()>& before_read_;
  ReadWatcher* progress_;
};

}  // namespace

std::unique_ptr<BlockSource> file_blocks(BlockClaims& claims, int fd, const std::string& what, std::uint64_t from,
                                         std::uint64_t to, const std::function<void()>& before_read,
                                         ReadWatcher* progress) {
  return std::make_unique<FileBlocks>(claims, fd, what, from, to, before_read, progress);
}

}  // namespace diag
