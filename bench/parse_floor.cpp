// The parse-only floor: the least a program must do to read the input.  It
// reads standard input with read(2) in 1 MiB blocks and sums every integer in
// a plain digit loop: no validation, no tally, no output but the sum.  The
// benchmark shows diagwide's time as a multiple of this one's.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main() {
  static char buffer[1 << 20];
  std::uint64_t sum = 0, value = 0, tokens = 0;
  bool negative = false, in_number = false;
  for (;;) {
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = buffer[i];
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
      }
    }
  }
  if (in_number) sum += negative ? 0 - value : value, ++tokens;
  std::printf("%llu integers, sum %llu\n", static_cast<unsigned long long>(tokens),
              static_cast<unsigned long long>(sum));
}
