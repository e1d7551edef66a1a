// Independent models that the tests and the fuzz target check the programs
// against: the pair total of a case by ordered maps over exact 128-bit keys,
// and C's own "%g".
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/pair_total.hpp"

namespace diag::model {

using Points = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The sum over both kinds of diagonal of c * (c - 1), where c counts the
// points with the same true x + y (or y - x), computed in 128 bits.
u128 pair_total(const Points& points);

// `n` random points, each coordinate uniform in [-half, half].
Points random_box(std::mt19937_64& rng, std::size_t n, std::int64_t half);

// snprintf("%.*g") of the value, without a newline.
std::string printf_g(double value, int precision = 6);

// A strict reading of one JSON text (RFC 8259) that is an object of names and
// values, each a string, a number or an object of the same kind (nested
// names are joined with a dot): false for anything the grammar does not
// allow, a string that is not UTF-8 or holds a raw control byte among them.
// Strings come back as their bytes, numbers as written.
struct JsonFields {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string* find(const std::string& name) const;
};
bool parse_json_object(const std::string& text, JsonFields& out);
// The bytes of base64 text (RFC 4648, with padding); false for anything else.
bool decode_base64(const std::string& text, std::string& out);

}  // namespace diag::model
