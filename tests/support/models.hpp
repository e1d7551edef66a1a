// Independent models that the tests and the fuzz target check the programs
// against: the pair total of a case by ordered maps over exact 128-bit keys,
// and C's own "%g".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pair_total.hpp"

namespace diag::model {

using Points = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The sum over both kinds of diagonal of c * (c - 1), where c counts the
// points with the same true x + y (or y - x), computed in 128 bits.
u128 pair_total(const Points& points);

// snprintf("%.*g") of the value, without a newline.
std::string printf_g(double value, int precision = 6);

}  // namespace diag::model
