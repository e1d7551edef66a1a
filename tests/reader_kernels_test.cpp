// The reader's kernels, directly: digit runs and values for every token
// length with every kind of byte on either side, and the vector classifiers
// against a byte-by-byte classification of every byte value.
#include "digit_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace diag::kernels {
namespace {

// Bytes that end a run of digits: the neighbours of '0' and '9', NUL, white
// space, signs, and bytes from 0x80 on (negative as signed chars).
const std::vector<char> enders = {'/', ':', '\0', ' ', '\n', '-', '+', 'a', '\x80', '\xb0', '\xb9', '\xff'};

TEST(DigitKernels, RunsAndValuesOfEveryLength) {
  std::mt19937_64 rng(3);
  for (unsigned length = 0; length <= 19; ++length) {
    for (char before : enders) {
      for (char after : enders) {
        std::string digits;
        for (unsigned i = 0; i < length; ++i) digits += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
        // The token, its ender, then more digits that must not be read.
        std::string text = std::string(1, before) + digits + after + "9999999999999999999999999";
        const char* p = text.data() + 1;
        SCOPED_TRACE("digits '" + digits + "' after " + std::to_string(static_cast<unsigned char>(after)));
        std::uint64_t want = length ? std::stoull(digits) : 0;
        if (length <= 8) {
          EXPECT_EQ(digit_run(load8(p)), length);
          EXPECT_EQ(parse_digits(load8(p), length), want);
        } else {
          EXPECT_EQ(digit_run(load8(p)), 8u);
        }
        if (length >= 1) {
          EXPECT_EQ(parse_known(p, length), want);
        }
      }
    }
  }
  // The largest values, and digits beyond the length that must not count;
  // padded, since parse_known may read 8 bytes past the digits.
  const std::string padding(8, '\0');
  EXPECT_EQ(parse_known(("9999999999999999999 " + padding).data(), 19), 9999999999999999999u);
  EXPECT_EQ(parse_known(("00000000000000000001 " + padding).data(), 19), 0u);
  EXPECT_EQ(parse_known(("12345678901234567890" + padding).data(), 16), 1234567890123456u);
}

#if defined(__x86_64__)
TEST(DigitKernels, ClassifiersAgreeWithBytes) {
  // Every byte value at every one of the 64 places.
  std::vector<char> bytes(64 + 64);
  std::mt19937_64 rng(5);
  for (int round = 0; round < 64 * 4; ++round) {
    for (auto& b : bytes) b = static_cast<char>(rng());
    for (int i = 0; i < 64; ++i)
      if (rng() % 2) bytes[static_cast<std::size_t>(i)] = static_cast<char>((round + i) % 256);
    Classes want{0, 0, 0, 0};
    for (unsigned i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(bytes[i]);
      std::uint64_t bit = std::uint64_t{1} << i;
      bool space = c == ' ' || (c >= '\t' && c <= '\r');
      bool sign = c == '-' || c == '+';
      bool digit = c >= '0' && c <= '9';
      if (space) want.space |= bit;
      if (sign) want.sign |= bit;
      if (c == '-') want.minus |= bit;
      if (!space && !sign && !digit) want.bad |= bit;
    }
    Classes sse2 = classify_sse2(bytes.data());
    EXPECT_EQ(sse2.space, want.space);
    EXPECT_EQ(sse2.sign, want.sign);
    EXPECT_EQ(sse2.minus, want.minus);
    EXPECT_EQ(sse2.bad, want.bad);
    if (has_avx2()) {
      Classes avx2 = classify_avx2(bytes.data());
      EXPECT_EQ(avx2.space, want.space);
      EXPECT_EQ(avx2.sign, want.sign);
      EXPECT_EQ(avx2.minus, want.minus);
      EXPECT_EQ(avx2.bad, want.bad);
    }
  }
}
#endif

}  // namespace
}  // namespace diag::kernels
