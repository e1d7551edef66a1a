#include "models.hpp"

#include <cstdio>
#include <map>

namespace diag::model {

u128 pair_total(const Points& points) {
  std::map<__int128, std::uint64_t> sums, differences;
  for (auto [x, y] : points) {
    ++sums[__int128{x} + y];
    ++differences[__int128{y} - x];
  }
  u128 total = 0;
  for (const auto* tally : {&sums, &differences})
    for (const auto& [key, c] : *tally) total += u128{c} * (c - 1);
  return total;
}

std::string printf_g(double value, int precision) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", precision, value);
  return text;
}

}  // namespace diag::model
