// The line writer: "%g" formatting against the C library, and when output
// leaves the buffer.
#include "line_writer.hpp"
#include "memory_io.hpp"
#include "models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace diag {
namespace {

using model::printf_g;

std::string ours(double v) {
  char text[max_statistic_chars];
  return std::string(text, format_statistic(v, text));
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
