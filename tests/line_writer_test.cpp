// The line writer: "%g" formatting against the C library, and when output
// leaves the buffer.
#include "memory_io.hpp"
#include "models.hpp"
#include "output/line_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace diag {
namespace {

using model::printf_g;

std::string ours(double v, int digits = 6) {
  char text[max_line_chars];
  return std::string(text, format_statistic(v, text, digits));
}

std::string ours(u128 v) {
  char text[max_line_chars];
  return std::string(text, format_count(v, text));
}

// Decimal digits of a 128-bit value, one long division by ten at a time.
std::string decimal(u128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

TEST(FormatStatistic, MatchesPrintfOnChosenValues) {
  const std::vector<double> values = {
      0.0, 0.5, 2.0 / 3, 1.0, 2e-6, 4.0 / 121, 2.0 / 9, 1.6, 4.0 / 3,
      // rounding of the binary value at six digits
      2.0 * 400000 * 399999 / (400000.0 * 400000), 2498.0 / (4998.0 * 4998), 1.999995,
      0.0001, 0.00009999995, 0.000099999949, 999999.5, 999999.4, 1e6, 123456.5, 0.1 + 0.2,
      1.0 / 7, 5e-324, 1.7976931348623157e308, 1e-5, 1e-4, 9.999995e-5, 2.0, 1.99999999,
      // the single-precision quotients as the narrow program widens them
      static_cast<double>(4.0f / 121.0f), static_cast<double>(106.0f / 324.0f),
      INFINITY, -0.0};
  for (double v : values) EXPECT_EQ(ours(v), printf_g(v)) << v;
}

TEST(FormatStatistic, MatchesPrintfOnRandomQuotients) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Quotients of the kind the programs make: a pair total over n squared.
    std::uint64_t n = 1 + rng() % 100000;
    std::uint64_t total = rng() % (2 * n * n + 1);
    double q = static_cast<double>(total) / static_cast<double>(n * n);
    ASSERT_EQ(ours(q), printf_g(q)) << total << "/" << n << "^2";
    double r;
    std::uint64_t bits = rng();
    std::memcpy(&r, &bits, sizeof r);
    if (std::isfinite(r)) {
      ASSERT_EQ(ours(r), printf_g(r)) << bits;
    }
  }
}

TEST(FormatStatistic, MatchesPrintfAtEveryPrecision) {
  // --digits 1 to 17: the programs' quotients and random doubles, each at
  // every precision, against snprintf("%.*g").
  std::mt19937_64 rng(17);
  const std::vector<double> chosen = {0.0, 0.5, 2.0 / 3, 1.0, 2e-6, 4.0 / 121, 1.999995, 0.0001, 9.5, 99.5,
                                      999999.5, 1e16, 1.0 / 3e5, static_cast<double>(4.0f / 121.0f), 2.0};
  for (int digits = 1; digits <= 17; ++digits) {
    SCOPED_TRACE(digits);
    for (double v : chosen) EXPECT_EQ(ours(v, digits), printf_g(v, digits)) << v;
    for (int i = 0; i < 20000; ++i) {
      std::uint64_t n = 1 + rng() % 100000;
      double q = static_cast<double>(rng() % (2 * n * n + 1)) / static_cast<double>(n * n);
      ASSERT_EQ(ours(q, digits), printf_g(q, digits)) << q;
    }
  }
}

TEST(FormatCount, WritesEveryTotalExactly) {
  // Pair totals of any size: around the 19-digit pieces, 2^64 and 2^128.
  const u128 ten19 = 10000000000000000000u;
  const std::vector<u128> chosen = {0, 1, 9, 10, 4294883880u, ten19 - 1, ten19, ten19 + 1,
                                    u128{UINT64_MAX}, u128{1} << 64, (u128{1} << 64) + 1, ten19 * ten19 - 1,
                                    ten19 * ten19, ten19 * ten19 * 7 + 5, ~u128{0} - 1, ~u128{0}};
  for (u128 v : chosen) EXPECT_EQ(ours(v), decimal(v));
  EXPECT_EQ(ours(~u128{0}), "340282366920938463463374607431768211455");
  std::mt19937_64 rng(19);
  for (int i = 0; i < 100000; ++i) {
    u128 v = (u128{rng()} << 64 | rng()) >> (rng() % 128);
    ASSERT_EQ(ours(v), decimal(v));
  }
  // A line: the count and a newline, the count of lines kept.
  MemorySink sink;
  LineWriter out(sink);
  out.put_count(~u128{0});
  out.put_statistic(0.5);
  out.flush();
  EXPECT_EQ(sink.text, "340282366920938463463374607431768211455\n0.5\n");
  EXPECT_EQ(out.lines(), 2u);
}

// Records: the fields in order, names escaped as TSV and JSON need them, the
// statistic with the digits asked for or, in JSON by default, the shortest
// that give the double back; a record longer than the buffer whole, after
// the lines before it.
TEST(LineWriter, RecordsInTsvAndJson) {
  const LineFormat tsv{.records = Records::tsv}, json{.records = Records::json};
  const LineFormat tsv3{.digits = 3, .records = Records::tsv, .digits_given = true};
  const LineFormat json3{.digits = 3, .records = Records::json, .digits_given = true};
  const u128 huge = (u128{1} << 64) + 5;
  struct Row {
    LineFormat format;
    std::string_view input;
    u128 pairs;
    double statistic;
    std::string line;
  };
  const Row rows[] = {
      {tsv, "-", 2, 2.0 / 3, "-\t7\t11\t2\t0.666667\n"},
      {tsv3, "a.txt", 2, 2.0 / 3, "a.txt\t7\t11\t2\t0.667\n"},
      {json, "-", 2, 2.0 / 3, "{\"input\":\"-\",\"case\":7,\"points\":11,\"pairs\":2,\"statistic\":0.6666666666666666}\n"},
      {json3, "-", 2, 2.0 / 3, "{\"input\":\"-\",\"case\":7,\"points\":11,\"pairs\":2,\"statistic\":0.667}\n"},
      {json, "-", 0, 0.0, "{\"input\":\"-\",\"case\":7,\"points\":11,\"pairs\":0,\"statistic\":0}\n"},
      {json, "-", 2, 2e-06, "{\"input\":\"-\",\"case\":7,\"points\":11,\"pairs\":2,\"statistic\":2e-06}\n"},
      {tsv, "-", huge, 1.5, "-\t7\t11\t18446744073709551621\t1.5\n"},
      {tsv, "a\tb\nc\\d\"", 1, 1, "a\\tb\\nc\\\\d\"\t7\t11\t1\t1\n"},
      {json, std::string_view("a\"b\\c\n\x01\xc3\xa9", 9), 1, 1,
       "{\"input\":\"a\\\"b\\\\c\\u000a\\u0001\xc3\xa9\",\"case\":7,\"points\":11,\"pairs\":1,\"statistic\":1}\n"},
      // A name that is not UTF-8 goes as its bytes, in base64; TSV keeps them.
      {json, "caf\xe9.txt", 1, 1, "{\"input\":{\"bytes\":\"Y2Fm6S50eHQ=\"},\"case\":7,\"points\":11,\"pairs\":1,\"statistic\":1}\n"},
      {json, "\xc0\xaf", 1, 1, "{\"input\":{\"bytes\":\"wK8=\"},\"case\":7,\"points\":11,\"pairs\":1,\"statistic\":1}\n"},
      {json, "\xed\xa0\x80", 1, 1, "{\"input\":{\"bytes\":\"7aCA\"},\"case\":7,\"points\":11,\"pairs\":1,\"statistic\":1}\n"},
      {tsv, "caf\xe9.txt", 1, 1, "caf\xe9.txt\t7\t11\t1\t1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    MemorySink sink;
    LineWriter out(sink);
    LineFormat format = row.format;
    format.input = row.input;
    out.put_record(format, 7, 11, row.pairs, row.statistic);
    out.flush();
    EXPECT_EQ(sink.text, row.line);
    EXPECT_EQ(out.lines(), 1u);
  }
  MemorySink sink;
  LineWriter out(sink, 64);
  const std::string long_name(500, 'n');
  LineFormat format = tsv;
  format.input = long_name;
  out.put_text(tsv_header);
  out.put_statistic(0.5);
  out.put_record(format, 1, 2, 2, 0.5);
  out.put_count(3);
  out.flush();
  EXPECT_EQ(sink.text, std::string(tsv_header) + "\n0.5\n" + long_name + "\t1\t2\t2\t0.5\n3\n");
  EXPECT_EQ(out.lines(), 3u);  // the header is no case's
}

// Every JSON record reads back under a strict parser, and its name as the
// bytes it was: names of random bytes of every value, and of UTF-8 text with
// sequences of every length, cut short and run together.
TEST(LineWriter, JsonRecordsGiveEveryNameBackByteForByte) {
  std::mt19937_64 rng(17);
  const std::string pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x82", "\xf4\x90\x80\x80",
                                "\"", "\\", "\n", "\x7f", "\xed\x9f\xbf", "\xee\x80\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    const std::size_t length = rng() % 12;
    for (std::size_t i = 0; i < length; ++i) {
      if (round % 2)
        name += static_cast<char>(rng() % 256);
      else
        name += pieces[rng() % std::size(pieces)];
    }
    SCOPED_TRACE(::testing::PrintToString(name));
    MemorySink sink;
    LineWriter out(sink);
    LineFormat format{.records = Records::json};
    format.input = name;
    out.put_record(format, 3, 4, 2, 0.125);
    out.flush();
    ASSERT_FALSE(sink.text.empty());
    ASSERT_EQ(sink.text.back(), '\n');
    model::JsonFields fields;
    ASSERT_TRUE(model::parse_json_object(sink.text.substr(0, sink.text.size() - 1), fields)) << sink.text;
    std::string back;
    if (const std::string* text = fields.find("input")) {
      back = *text;
    } else {
      const std::string* bytes = fields.find("input.bytes");
      ASSERT_NE(bytes, nullptr) << sink.text;
      ASSERT_TRUE(model::decode_base64(*bytes, back));
    }
    EXPECT_EQ(back, name);
    ASSERT_NE(fields.find("statistic"), nullptr);
    EXPECT_EQ(*fields.find("statistic"), "0.125");
  }
}

TEST(LineWriter, GathersLinesUntilFlushedOrFull) {
  MemorySink sink;
  LineWriter out(sink, 64);
  out.put_statistic(0.5);
  out.put_statistic(0.0);
  EXPECT_EQ(sink.writes, 0u);
  EXPECT_TRUE(out.pending());
  out.flush();
  EXPECT_EQ(sink.text, "0.5\n0\n");
  EXPECT_EQ(sink.writes, 1u);
  out.flush();  // nothing pending: no empty write
  EXPECT_EQ(sink.writes, 1u);

  // A full buffer goes out by itself, and no line is split or lost.
  std::string want;
  for (int i = 0; i < 100; ++i) {
    double v = i / 7.0;
    out.put_statistic(v);
    want += printf_g(v) + "\n";
  }
  out.flush();
  EXPECT_EQ(sink.text, "0.5\n0\n" + want);
  EXPECT_GT(sink.writes, 3u);
}

TEST(LineWriter, AFailedWriteIsNotRepeated) {
  struct FailingSink : ByteSink {
    int calls = 0;
    void write(const char*, std::size_t) override {
      ++calls;
      throw EnvironmentError("can't write");
    }
  } sink;
  LineWriter out(sink);
  out.put_statistic(1.0);
  EXPECT_THROW(out.flush(), EnvironmentError);
  EXPECT_FALSE(out.pending());
  out.flush();
  EXPECT_EQ(sink.calls, 1);
}

}  // namespace
}  // namespace diag
