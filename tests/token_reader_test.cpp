// The token reader: values and limits, the token grammar, tokens split across
// reads and blocks, line numbers and the display of bad tokens.
#include "input/token_reader.hpp"
#include "memory_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace diag {
namespace {

// What one read gave: a value, or a fault with its line and token.
struct Outcome {
  bool ok;
  std::int64_t coordinate = 0;
  std::uint64_t count = 0;
  TokenFault fault = TokenFault::none;
  std::uint64_t line = 0;
  std::string token;
};

Outcome read_one(TokenReader& in, bool as_count) {
  Outcome o{};
  o.ok = as_count ? in.read_count(o.count) : in.read_coordinate(o.coordinate);
  o.fault = in.fault().kind;
  o.line = in.fault().line;
  o.token = in.fault().token;
  return o;
}

// Every (read size, block size) pairing the tests run an input through: one
// byte at a time, odd splits, and the default block.
const std::vector<std::pair<std::size_t, std::size_t>> splits = {
    {1, 1}, {1, 64}, {2, 3}, {3, 7}, {7, 5}, {SIZE_MAX, 16}, {SIZE_MAX, TokenReader::default_block_size}};

enum class Read { coordinate, count };

struct TokenCase {
  Read as;
  std::string text;
  bool ok;
  std::int64_t value;  // a count's value is its unsigned form
  TokenFault fault;
};

TEST(TokenReader, TokensAndTheirLimits) {
  constexpr Read coordinate = Read::coordinate, count = Read::count;
  const std::vector<TokenCase> cases = {
      {coordinate, "0", true, 0, TokenFault::none},
      {coordinate, "-0", true, 0, TokenFault::none},
      {coordinate, "+7", true, 7, TokenFault::none},
      {coordinate, "007", true, 7, TokenFault::none},
      {coordinate, "-000000000000000000000000000000042", true, -42, TokenFault::none},
      {coordinate, "12345678", true, 12345678, TokenFault::none},
      {coordinate, "123456789", true, 123456789, TokenFault::none},
      {coordinate, "1234567890123456", true, 1234567890123456, TokenFault::none},
      {coordinate, "12345678901234567", true, 12345678901234567, TokenFault::none},
      {coordinate, "9223372036854775807", true, INT64_MAX, TokenFault::none},
      {coordinate, "-9223372036854775808", true, INT64_MIN, TokenFault::none},
      {coordinate, "9223372036854775808", false, 0, TokenFault::out_of_range},
      {coordinate, "-9223372036854775809", false, 0, TokenFault::out_of_range},
      {coordinate, "18446744073709551615", false, 0, TokenFault::out_of_range},
      {coordinate, "99999999999999999999999999", false, 0, TokenFault::out_of_range},
      {coordinate, "1.5", false, 0, TokenFault::not_integer},
      {coordinate, "1e3", false, 0, TokenFault::not_integer},
      {coordinate, "0x10", false, 0, TokenFault::not_integer},
      {coordinate, "12abc", false, 0, TokenFault::not_integer},
      {coordinate, "1,2", false, 0, TokenFault::comma_separated},
      {coordinate, "+-1", false, 0, TokenFault::not_integer},
      {coordinate, "--1", false, 0, TokenFault::not_integer},
      {coordinate, "1-", false, 0, TokenFault::not_integer},
      {coordinate, "-", false, 0, TokenFault::not_integer},
      {coordinate, "+", false, 0, TokenFault::not_integer},
      {coordinate, "x", false, 0, TokenFault::not_integer},
      {coordinate, "99999999999999999999999x", false, 0, TokenFault::not_integer},
      {coordinate, "1\x80", false, 0, TokenFault::not_integer},
      {coordinate, std::string("5\0", 2), false, 0, TokenFault::not_integer},
      {coordinate, "", false, 0, TokenFault::end_of_input},
      {coordinate, " \t\r\n\v\f", false, 0, TokenFault::end_of_input},
      {count, "0", true, 0, TokenFault::none},
      {count, "+5", true, 5, TokenFault::none},
      {count, "00000000000000000000000000000000000000003", true, 3, TokenFault::none},
      {count, "10000000000000000000", true, static_cast<std::int64_t>(10000000000000000000u), TokenFault::none},
      {count, "18446744073709551615", true, -1, TokenFault::none},
      {count, "18446744073709551616", false, 0, TokenFault::out_of_range},
      {count, "18446744073709551620", false, 0, TokenFault::out_of_range},
      {count, "99999999999999999999", false, 0, TokenFault::out_of_range},
      {count, "100000000000000000000", false, 0, TokenFault::out_of_range},
      {count, "-0", false, 0, TokenFault::negative_count},
      {count, "-3", false, 0, TokenFault::negative_count},
      {count, "-99999999999999999999", false, 0, TokenFault::out_of_range},
      {count, "3.0", false, 0, TokenFault::not_integer},
      // A clean end of input is no fault where a count is expected: it is
      // how the input ends.
      {count, "", false, 0, TokenFault::none},
      {count, "  \r\n", false, 0, TokenFault::none},
  };
  for (const auto& c : cases) {
    for (const std::string& pad : {std::string(), std::string("\n"), std::string(" \t")}) {
      for (auto [chunk, block] : splits) {
        SCOPED_TRACE(std::string(c.as == count ? "count" : "coordinate") + " '" + c.text + "' pad " +
                     std::to_string(pad.size()) + " chunk " + std::to_string(chunk) + " block " +
                     std::to_string(block));
        MemorySource source(pad + c.text + pad, chunk);
        TokenReader in(source, block);
        Outcome o = read_one(in, c.as == count);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.fault, c.fault);
        if (c.ok) {
          EXPECT_EQ(c.as == count ? static_cast<std::int64_t>(o.count) : o.coordinate, c.value);
        }
      }
    }
  }
}

// Random tokens, valid and not, against a plain reference parser, through
// every split: the fast path and the careful path must agree everywhere.
TEST(TokenReader, RandomTokensMatchAReferenceParser) {
  std::mt19937_64 rng(12345);
  auto reference = [](const std::string& t, std::int64_t& v) -> TokenFault {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    if (i == t.size()) return TokenFault::not_integer;
    __int128 magnitude = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return TokenFault::not_integer;
      magnitude = magnitude * 10 + (t[i] - '0');
      if (magnitude > (__int128{1} << 64)) magnitude = __int128{1} << 64;  // saturate
    }
    __int128 value = negative ? -magnitude : magnitude;
    if (value < INT64_MIN || value > INT64_MAX) return TokenFault::out_of_range;
    v = static_cast<std::int64_t>(value);
    return TokenFault::none;
  };
  const std::string alphabet = "0000123456789-+.x";
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> tokens;
    std::string text;
    int count = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < count; ++k) {
      std::string t;
      std::size_t length = 1 + rng() % 24;
      bool clean = rng() % 4 != 0;
      if (clean && rng() % 2) t += (rng() % 2) ? '-' : '+';
      for (std::size_t j = 0; j < length; ++j)
        t += clean ? static_cast<char>('0' + rng() % 10) : alphabet[rng() % alphabet.size()];
      tokens.push_back(t);
      text += t;
      text += " \n\t\r"[rng() % 4];
    }
    for (auto [chunk, block] : splits) {
      MemorySource source(text, chunk);
      TokenReader in(source, block);
      for (const auto& t : tokens) {
        SCOPED_TRACE("token '" + t + "' chunk " + std::to_string(chunk));
        std::int64_t expected = 0;
        TokenFault want = reference(t, expected);
        Outcome o = read_one(in, false);
        ASSERT_EQ(o.fault, want);
        if (want != TokenFault::none) break;  // nothing is read after a fault
        ASSERT_EQ(o.coordinate, expected);
      }
    }
  }
}

TEST(TokenReader, ReadsASequenceAcrossEveryKindOfWhiteSpace) {
  const std::string text = "3\r\n1 -2\t3\v4\f5\r6\n\n  7  8";
  const std::vector<std::int64_t> want = {1, -2, 3, 4, 5, 6, 7, 8};
  for (auto [chunk, block] : splits) {
    MemorySource source(text, chunk);
    TokenReader in(source, block);
    std::uint64_t n = 0;
    ASSERT_TRUE(in.read_count(n));
    EXPECT_EQ(n, 3u);
    for (std::int64_t w : want) {
      std::int64_t v = 0;
      ASSERT_TRUE(in.read_coordinate(v));
      EXPECT_EQ(v, w);
    }
    EXPECT_FALSE(in.read_count(n));
    EXPECT_EQ(in.fault().kind, TokenFault::none);
  }
}

TEST(TokenReader, NumbersLinesOfFaults) {
  struct LineCase {
    std::string text;
    int good_tokens;  // read before the fault
    std::uint64_t line;
    std::string token;
  };
  const std::vector<LineCase> cases = {
      {"1.5", 0, 1, "\"1.5\""},
      {"1\n2\n3\nzz\n", 3, 4, "\"zz\""},
      {"1\r\n2\r\n\r\n bad", 2, 4, "\"bad\""},
      // Input that ends too soon is reported on its last line.
      {"1 2\n", 2, 1, ""},
      {"1\n2", 2, 2, ""},
      {"", 0, 1, ""},
      {"\n\n\n", 0, 3, ""},
      {"\n\n9223372036854775808", 0, 3, "\"9223372036854775808\""},
      // Quotes and backslashes are escaped, and so is every byte that is
      // not printable ASCII.
      {"\"5\"", 0, 1, "\"\\\"5\\\"\""},
      {"a\\b\t", 0, 1, "\"a\\\\b\""},
      {"\xe2\x82\xac" "1", 0, 1, "\"\\xe2\\x82\\xac1\""},
      // Only \n ends a line: \v, \f and \r are white space within one.
      {"1\v\f\vzz", 1, 1, "\"zz\""},
      {"1\v\f\v", 1, 1, ""},
      {"1\r2\r\rzz", 2, 1, "\"zz\""},
  };
  for (const auto& c : cases) {
    for (auto [chunk, block] : splits) {
      SCOPED_TRACE("input '" + c.text + "' chunk " + std::to_string(chunk));
      MemorySource source(c.text, chunk);
      TokenReader in(source, block);
      std::int64_t v = 0;
      for (int k = 0; k < c.good_tokens; ++k) ASSERT_TRUE(in.read_coordinate(v));
      ASSERT_FALSE(in.read_coordinate(v));
      EXPECT_EQ(in.fault().line, c.line);
      EXPECT_EQ(in.fault().token, c.token);
    }
  }
}

TEST(TokenReader, LongTokensReadAndDisplayShortened) {
  // A megabyte of leading zeros is still a valid small number.
  std::string zeros(1 << 20, '0');
  {
    MemorySource source(zeros + "5 -" + zeros + "7", 4096);
    TokenReader in(source, 1000);
    std::int64_t v = 0;
    ASSERT_TRUE(in.read_coordinate(v));
    EXPECT_EQ(v, 5);
    ASSERT_TRUE(in.read_coordinate(v));
    EXPECT_EQ(v, -7);
  }
  // A long bad token shows its first bytes only, and bytes that a terminal
  // would act on are escaped.
  std::string junk = "\x1b[31m\"" + std::string(100, 'a');
  MemorySource source("1\n" + junk + "\n", 3);
  TokenReader in(source, 8);
  std::int64_t v = 0;
  ASSERT_TRUE(in.read_coordinate(v));
  ASSERT_FALSE(in.read_coordinate(v));
  EXPECT_EQ(in.fault().kind, TokenFault::not_integer);
  EXPECT_EQ(in.fault().line, 2u);
  std::string shown = "\"\\x1b[31m\\\"" + std::string(TokenReader::shown_token_bytes - 6, 'a') + "...\"";
  EXPECT_EQ(in.fault().token, shown);
}

TEST(TokenReader, ReadsNoMoreThanItNeeds) {
  // Interactive use: the first value is available after the first read that
  // completes it, without waiting for the rest of the input.
  MemorySource source("12 34 56", 3);  // "12 ", "34 ", "56"
  TokenReader in(source, 1024);
  std::int64_t v = 0;
  ASSERT_TRUE(in.read_coordinate(v));
  EXPECT_EQ(v, 12);
  EXPECT_EQ(source.reads(), 1u);
  ASSERT_TRUE(in.read_coordinate(v));
  EXPECT_EQ(source.reads(), 2u);
}

// The kernels this CPU runs.
std::vector<const ReaderKernel*> kernels_here() {
  std::vector<const ReaderKernel*> here;
  for (const ReaderKernel& k : reader_kernels())
    if (k.supported()) here.push_back(&k);
  return here;
}

// Everything read_points() gives for an input, `per_call` points at a time.
struct PointsRead {
  std::vector<std::int64_t> values;
  TokenFault fault;
  std::uint64_t line;
  std::string token;
  bool operator==(const PointsRead&) const = default;
};

PointsRead read_all_points(const std::string& text, std::size_t chunk, std::size_t block,
                           const ReaderKernel& kernel, std::size_t per_call) {
  MemorySource source(text, chunk);
  TokenReader in(source, block, kernel);
  std::vector<Point> points(per_call);
  PointsRead r;
  for (;;) {
    std::size_t got = in.read_points(points.data(), per_call);
    for (std::size_t k = 0; k < got; ++k) r.values.push_back(k % 2 ? points[k / 2].y : points[k / 2].x);
    if (got < 2 * per_call) break;
  }
  r.fault = in.fault().kind;
  r.line = in.fault().line;
  r.token = in.fault().token;
  return r;
}

// The same input read by looking ahead `per_look` tokens at a time, taking a
// prefix of them (as many as `rng` says, often all), then one point the
// ordinary way, over and over: the values, in order, and the fault must be
// those of the ordinary reads alone.
PointsRead look_and_read_all(const std::string& text, std::size_t chunk, std::size_t block,
                             const ReaderKernel& kernel, std::size_t per_look, std::mt19937_64& rng) {
  MemorySource source(text, chunk);
  TokenReader in(source, block, kernel);
  std::vector<std::int64_t> values(per_look);
  std::vector<const char*> ends(per_look);
  PointsRead r;
  for (;;) {
    std::size_t got = in.look_ahead(values.data(), ends.data(), per_look);
    std::size_t take = rng() % 2 ? got : rng() % (got + 1);
    r.values.insert(r.values.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(take));
    if (take > 0) in.take_to(ends[take - 1]);
    Point point;
    std::size_t read = in.read_points(&point, 1);
    if (read > 0) r.values.push_back(point.x);
    if (read > 1) r.values.push_back(point.y);
    if (read < 2) break;
  }
  r.fault = in.fault().kind;
  r.line = in.fault().line;
  r.token = in.fault().token;
  return r;
}

// Long enough inputs that the vector kernels take whole windows, with every
// kind of token among them: each kernel reads what the portable one reads,
// fault, line and token included, however the input is split, and whether
// it reads point by point or looks ahead first.
TEST(TokenReader, KernelsReadTheSame) {
  std::mt19937_64 rng(777);
  const std::vector<std::string> odd = {"1.5", "-", "+", "+-1", "1-", "12abc", "0x10", std::string("5\0", 2),
                                        "\x80", "99999999999999999999", "9223372036854775808",
                                        "-9223372036854775809", "-9223372036854775808", "9223372036854775807",
                                        "00000000000000000000000000042", "-0000000000000000000000000000000000000000"
                                        "000000000000000000000000000000000000007", "+000123", "-0", "\"q\""};
  const std::string spaces[] = {" ", "\n", "\t", "\r\n", "\v", "\f", std::string(70, ' '), "  \n  "};
  bool short_tokens = false;
  auto number = [&] {
    std::string t;
    switch (rng() % 3) {
      case 0: t = "-"; break;
      case 1: if (rng() % 4 == 0) t = "+"; break;
      default: break;
    }
    if (rng() % 8 == 0) t += std::string(rng() % 4, '0');
    // Short tokens in half the rounds: the vector kernels join those four
    // at a time.
    std::size_t length = 1 + (short_tokens ? rng() % 8 : rng() % (rng() % 16 ? 19 : 21));
    for (std::size_t j = 0; j < length; ++j) t += static_cast<char>('0' + (j == 0 ? 1 + rng() % 9 : rng() % 10));
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    int tokens = 10 + static_cast<int>(rng() % 300);
    // Odd tokens (faults, or valid ones the vector kernels leave to the
    // portable path) somewhere among the others: in one round in three, one
    // token in ten.
    bool with_odd = round % 3 == 0;
    short_tokens = round % 2 == 1;
    for (int k = 0; k < tokens; ++k) {
      text += with_odd && rng() % 10 == 0 ? odd[rng() % odd.size()] : number();
      text += rng() % 6 == 0 ? spaces[rng() % std::size(spaces)] : std::string(rng() % 2 ? " " : "\n");
    }
    if (rng() % 4 == 0) text.pop_back();  // no white space after the last token
    std::size_t per_call = std::vector<std::size_t>{1, 3, 16, 64, 4096}[rng() % 5];
    auto [chunk, block] = std::vector<std::pair<std::size_t, std::size_t>>{
        {SIZE_MAX, TokenReader::default_block_size}, {SIZE_MAX, 100}, {37, 64}, {1000, 200}, {7, 5}}[rng() % 5];
    SCOPED_TRACE("round " + std::to_string(round) + " per call " + std::to_string(per_call) + " chunk " +
                 std::to_string(chunk) + " block " + std::to_string(block) + ": " + text);
    PointsRead want = read_all_points(text, chunk, block, portable_reader_kernel(), per_call);
    for (const ReaderKernel* kernel : kernels_here()) {
      SCOPED_TRACE(std::string(kernel->name));
      ASSERT_EQ(read_all_points(text, chunk, block, *kernel, per_call), want);
      ASSERT_EQ(look_and_read_all(text, chunk, block, *kernel, std::vector<std::size_t>{1, 5, 256}[rng() % 3], rng),
                want);
    }
  }
}

// Looking ahead reads every token the block in hand settles (the vector
// kernels all but its last 64 bytes), and stops at one it doesn't, without
// moving the cursor or recording a fault.
TEST(TokenReader, LooksAheadAsFarAsTheBlockInHandGoes) {
  std::string clean;
  for (int k = 0; k < 1000; ++k) clean += std::to_string(k * 7919 % 100000 - 50000) + (k % 2 ? "\n" : " ");
  for (const ReaderKernel* kernel : kernels_here()) {
    SCOPED_TRACE(std::string(kernel->name));
    std::int64_t values[300];
    const char* ends[300];
    MemorySource source(clean);
    TokenReader in(source, TokenReader::default_block_size, *kernel);
    // The first block is read by the first ordinary read.
    std::int64_t first = 0;
    ASSERT_TRUE(in.read_coordinate(first));
    ASSERT_EQ(in.look_ahead(values, ends, 300), 300u);
    for (int k = 0; k < 300; ++k) ASSERT_EQ(values[k], (k + 1) * 7919 % 100000 - 50000) << k;
    EXPECT_EQ(in.look_ahead(values, ends, 300), 300u);  // the cursor has not moved
    in.take_to(ends[299]);
    ASSERT_TRUE(in.read_coordinate(first));
    EXPECT_EQ(first, 301 * 7919 % 100000 - 50000);

    // Up to a fault, and none of it recorded.
    MemorySource faulty(std::string("1 2 3 4 x 5 ") + std::string(100, ' '));
    TokenReader at_fault(faulty, TokenReader::default_block_size, *kernel);
    ASSERT_TRUE(at_fault.read_coordinate(first));
    EXPECT_EQ(at_fault.look_ahead(values, ends, 300), 3u);
    EXPECT_EQ(at_fault.fault().kind, TokenFault::none);
  }
}

}  // namespace
}  // namespace diag
