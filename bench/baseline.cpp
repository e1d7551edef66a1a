// The yardstick: the straightforward program a careful reader of the case
// format would write, with std::map tallies and synchronised iostreams, a
// flush after every line.  Kept for the benchmark only; not shipped.
#include <cstdint>
#include <iostream>
#include <map>

int main() {
  std::uint64_t n;
  std::int64_t x = 0, y = 0;
  while (std::cin >> n) {
    if (n == 0) {
      std::cout << 0 << '\n' << std::flush;
      continue;
    }
    std::map<std::int64_t, std::uint64_t> sums, differences;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::cin >> x >> y;
      ++sums[static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y))];
      ++differences[static_cast<std::int64_t>(static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(x))];
    }
    std::uint64_t total = 0;
    for (const auto& [key, c] : sums) total += c * c - c;
    for (const auto& [key, c] : differences) total += c * c - c;
    std::cout << static_cast<double>(total) / static_cast<double>(n * n) << '\n' << std::flush;
  }
}
