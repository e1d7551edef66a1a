// The reader's kernels, directly: digit runs and values for every token
// length with every kind of byte on either side, and the vector classifiers
// of the kernel list against the alphabet, on every byte value.
#include "input/digit_kernels.hpp"
#include "input/reader_kernels.hpp"
#include "input/token_alphabet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace diag {
namespace {

using namespace kernels;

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

TEST(ReaderKernels, ClassifiersAgreeWithTheAlphabet) {
  // Every byte value at every one of the 64 places, through every vector
  // kernel the CPU runs; the expectation comes from the alphabet itself.
  std::vector<char> bytes(64 + 64);
  std::mt19937_64 rng(5);
  int classifiers = 0;
  for (const ReaderKernel& kernel : reader_kernels()) {
    if (!kernel.classify || !kernel.supported()) continue;
    ++classifiers;
    SCOPED_TRACE(std::string(kernel.name));
    for (int round = 0; round < 64 * 4; ++round) {
      for (auto& b : bytes) b = static_cast<char>(rng());
      for (int i = 0; i < 64; ++i)
        if (rng() % 2) bytes[static_cast<std::size_t>(i)] = static_cast<char>((round + i) % 256);
      ByteClasses want{0, 0, 0, 0};
      for (unsigned i = 0; i < 64; ++i) {
        char c = bytes[i];
        std::uint64_t bit = std::uint64_t{1} << i;
        if (alphabet::is_space(c)) want.space |= bit;
        if (alphabet::is_sign(c)) want.sign |= bit;
        if (c == alphabet::minus) want.minus |= bit;
        if (!alphabet::is_space(c) && !alphabet::is_sign(c) && !alphabet::is_digit(c)) want.bad |= bit;
      }
      ASSERT_EQ(kernel.classify(bytes.data()), want) << round;
    }
  }
  // Only the portable kernel has none.
  EXPECT_EQ(classifiers + 1, std::count_if(reader_kernels().begin(), reader_kernels().end(),
                                           [](const ReaderKernel& k) { return k.supported(); }));
}

TEST(ReaderKernels, TheListEndsWithThePortableKernelAndTheBestRunsHere) {
  auto list = reader_kernels();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(&list.back(), &portable_reader_kernel());
  EXPECT_TRUE(portable_reader_kernel().supported());
  EXPECT_TRUE(best_reader_kernel().supported());
  // The best is the first the CPU runs.
  for (const ReaderKernel& k : list) {
    if (k.supported()) {
      EXPECT_EQ(&k, &best_reader_kernel());
      break;
    }
  }
}

}  // namespace
}  // namespace diag
