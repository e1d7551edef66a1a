// The strong parse-only floor: what the programs' own reader alone costs,
// with nothing counted.  It reads its share of a regular file on standard
// input (FROM and TO, byte offsets, cut at newlines as bench_parse_floor
// cuts them) in 64 KiB blocks with pread, as the split parse reads, and
// parses every integer with the best vector kernel this CPU runs (64 bytes
// classified into masks at a time, eight digits joined at once), summing
// the values; no tally, no output but the sum.  Run as N copies at once on
// the N shares of a file, each on a CPU of its own, it is the strong floor
// of N CPUs, beside the naive one (bench_parse_floor).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "input/token_reader.hpp"

namespace {

// The share [from, to) of standard input, from just after the first newline
// at from - 1 or later (from the start for 0) to the first newline at to - 1
// or later.
class Share final : public diag::ByteSource {
 public:
  Share(std::uint64_t from, std::uint64_t to) : at_(from), to_(to) {
    if (from > 0) skip_to_line(from - 1);
  }
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (done_) return 0;
    const std::size_t want = capacity < block ? capacity : block;
    ssize_t got = ::pread(0, buffer, want, static_cast<off_t>(at_));
    if (got <= 0) return 0;
    std::size_t n = static_cast<std::size_t>(got);
    // Past `to - 1`: up to and including the first newline there.
    if (at_ + n >= to_) {
      std::size_t i = at_ < to_ ? static_cast<std::size_t>(to_ - 1 - at_) : 0;
      while (i < n && buffer[i] != '\n') ++i;
      if (i < n) {
        n = i + 1;
        done_ = true;
      }
    }
    at_ += n;
    return n;
  }

 private:
  static constexpr std::size_t block = std::size_t{1} << 16;
  void skip_to_line(std::uint64_t from) {
    char c[4096];
    at_ = from;
    for (;;) {
      ssize_t got = ::pread(0, c, sizeof c, static_cast<off_t>(at_));
      if (got <= 0) {
        done_ = true;
        return;
      }
      for (ssize_t i = 0; i < got; ++i)
        if (c[i] == '\n') {
          at_ += static_cast<std::uint64_t>(i) + 1;
          return;
        }
      at_ += static_cast<std::uint64_t>(got);
    }
  }
  std::uint64_t at_, to_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t from = argc == 3 ? std::strtoull(argv[1], nullptr, 10) : 0;
  const std::uint64_t to = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : UINT64_MAX;
  Share share(from, to);
  diag::TokenReader in(share, std::size_t{1} << 16);
  std::uint64_t sum = 0, tokens = 0;
  diag::Point points[1024];
  for (;;) {
    const std::size_t got = in.read_points(points, 1024);
    for (std::size_t i = 0; i < got / 2; ++i) sum += static_cast<std::uint64_t>(points[i].x + points[i].y);
    tokens += got;
    if (got < 2 * 1024) {
      // A lone last token (a count, say) or the end.
      std::int64_t v;
      if (got % 2 == 1) sum += static_cast<std::uint64_t>(points[got / 2].x);
      if (!in.read_coordinate(v)) break;
      sum += static_cast<std::uint64_t>(v);
      ++tokens;
    }
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(sum), static_cast<unsigned long long>(tokens));
  return 0;
}
