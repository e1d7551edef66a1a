// A point of a case: two signed 64-bit coordinates, x then y, in input order.
#pragma once

#include <cstdint>

namespace diag {

struct Point {
  std::int64_t x;
  std::int64_t y;
};

}  // namespace diag
