// Joining ASCII digits into a number eight at a time, in a 64-bit register
// (SWAR): the digit step of every reading path.
//
// Contract:
// - digit_run(chunk) is the number of ASCII digits at the start of eight
//   bytes (in memory order), before the first byte that is not one.
// - parse_digits(chunk, run) is the value of the first `run` bytes of eight,
//   all digits (run from 0 to 8).
// - parse_known(p, length) is the value of `length` digits at p (1 to 19,
//   which always fit in 64 bits); it may read up to 8 bytes past them.
#pragma once

#include <cstdint>
#include <cstring>

namespace diag::kernels {

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// After the XOR a digit byte is 0..9; adding 0x76 sets the top bit of every
// byte from 10 to 127, and the OR catches bytes of 128 and above.  A carry
// out of a byte can only come from a non-digit byte and only disturbs the
// bytes after it, so the lowest flagged byte is exact.
inline unsigned digit_run(std::uint64_t chunk) {
  std::uint64_t x = chunk ^ 0x3030303030303030u;
  std::uint64_t flagged = ((x + 0x7676767676767676u) | x) & 0x8080808080808080u;
  return flagged == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(flagged)) >> 3;
}

// The digits are shifted to the top so that the zero bytes shifted in act as
// leading zeros; then each multiply joins neighbouring pairs of digits, of
// pairs, and of quads, the first (lowest) byte being the most significant
// digit.
// `run` from 1 to 8 (a shift by 64 bits would be undefined).
inline std::uint64_t parse_some_digits(std::uint64_t chunk, unsigned run) {
  std::uint64_t x = (chunk << (8 * (8 - run))) & 0x0F0F0F0F0F0F0F0Fu;
  x = (x * (10 * 256 + 1)) >> 8;
  x = ((x & 0x00FF00FF00FF00FFu) * (100 * 65536 + 1)) >> 16;
  return ((x & 0x0000FFFF0000FFFFu) * (10000 * 4294967296u + 1)) >> 32;
}

inline std::uint64_t parse_digits(std::uint64_t chunk, unsigned run) {
  return run == 0 ? 0 : parse_some_digits(chunk, run);
}

inline std::uint64_t pow10(unsigned k) {
  static constexpr std::uint64_t table[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  return table[k];
}

// 19 digits are below 10^19 < 2^64: no step can overflow.
inline std::uint64_t parse_known(const char* p, unsigned length) {
  if (length <= 8) return parse_some_digits(load8(p), length);
  std::uint64_t v = parse_some_digits(load8(p), 8);
  if (length <= 16) return v * pow10(length - 8) + parse_some_digits(load8(p + 8), length - 8);
  v = v * pow10(8) + parse_some_digits(load8(p + 8), 8);
  return v * pow10(length - 16) + parse_some_digits(load8(p + 16), length - 16);
}

}  // namespace diag::kernels
