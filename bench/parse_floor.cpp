// The parse-only floor: the least a program must do to read the input.  It
// reads standard input with read(2) in 1 MiB blocks and sums every integer in
// a plain digit loop: no validation, no tally, no output but the sum.  The
// benchmark shows diagwide's time as a multiple of this one's.
//
// With FROM and TO (byte offsets of a regular file on standard input), it
// reads only its share of a file cut at newlines: from just after the first
// newline at FROM - 1 or later (from the start for 0) to the first newline at
// TO - 1 or later, where the next share begins.
// Run as N copies at once on the N shares of a file, each on a CPU of its
// own, it is the floor of N CPUs.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  static char buffer[1 << 20];
  std::uint64_t sum = 0, value = 0, tokens = 0;
  bool negative = false, in_number = false;
  const bool ranged = argc == 3;
  const std::uint64_t from = ranged ? std::strtoull(argv[1], nullptr, 10) : 0;
  const std::uint64_t to = ranged ? std::strtoull(argv[2], nullptr, 10) : UINT64_MAX;
  std::uint64_t at = from;
  // A share after the first begins after the first newline at or past FROM - 1.
  bool skipping = ranged && from > 0;
  if (skipping) at = from - 1;
  for (;;) {
    ssize_t got = ranged ? pread(0, buffer, sizeof buffer, static_cast<off_t>(at)) : read(0, buffer, sizeof buffer);
    if (got <= 0) break;
    bool done = false;
    for (ssize_t i = 0; i < got; ++i, ++at) {
      char c = buffer[i];
      if (skipping) {
        skipping = c != '\n';
        continue;
      }
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        in_number = true;
      } else if (c == '-') {
        negative = true;
      } else {
        if (in_number) {
          sum += negative ? 0 - value : value;
          ++tokens;
        }
        value = 0;
        negative = in_number = false;
        // The share ends with the first newline at TO - 1 or after, where
        // the next share begins.
        if (c == '\n' && at + 1 >= to) {
          done = true;
          break;
        }
      }
    }
    if (done) break;
  }
  if (in_number) sum += negative ? 0 - value : value, ++tokens;
  std::printf("%llu integers, sum %llu\n", static_cast<unsigned long long>(tokens),
              static_cast<unsigned long long>(sum));
}
