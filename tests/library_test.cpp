// The library's C++ and C interfaces against the model: the same shapes of
// case through a Tally (point by point, in spans, interleaved), the one-case
// calls, the many-case calls at several thread counts and the C calls; the
// narrow range at its edges; the errors each interface gives; the memory a
// tally keeps; and the two decisions of the many-case call as rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/diag.hpp"
#include "library/library_cases.hpp"
#include "library/library_tally.hpp"
#include "models.hpp"

namespace {

using diag::u128;
using diag::model::Points;

struct Shape {
  std::string name;
  Points points;
};

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

// The shapes that have broken tallies before: scattered keys, keys that
// collide in a hash's low bits, a box, runs of one point, and coordinates
// whose sums and differences leave 64 bits.
std::vector<Shape> shapes() {
  std::mt19937_64 rng(7);
  std::vector<Shape> all;
  Points scattered;
  for (int i = 0; i < 40000; ++i)
    scattered.emplace_back(static_cast<std::int64_t>(rng()), static_cast<std::int64_t>(rng()));
  all.push_back({"scattered 19-digit", scattered});
  Points crafted;
  for (std::int64_t k = 0; k < 30000; ++k) crafted.emplace_back(k << 32, (k % 7) << 32);
  all.push_back({"crafted multiples of 2^32", crafted});
  Points box;
  for (int i = 0; i < 60000; ++i)
    box.emplace_back(static_cast<std::int64_t>(rng() % 301) - 150, static_cast<std::int64_t>(rng() % 301) - 150);
  all.push_back({"box of 301", box});
  Points runs;
  for (int i = 0; i < 20000; ++i) runs.emplace_back(i / 5000, 3);
  all.push_back({"runs of one point", runs});
  Points edges;
  for (int i = 0; i < 5000; ++i) {
    const auto a = static_cast<std::int64_t>(rng() % 50);
    const auto b = static_cast<std::int64_t>(rng() % 50);
    edges.emplace_back(rng() % 2 ? most - a : least + a, rng() % 2 ? most - b : least + b);
  }
  all.push_back({"near +-2^63", edges});
  all.push_back({"one point", {{least, most}}});
  all.push_back({"none", {}});
  Points few;
  for (int i = 0; i < 30; ++i) few.emplace_back(i % 4, (i * 7) % 5);
  all.push_back({"thirty points", few});
  return all;
}

std::vector<std::int64_t> xs(const Points& points) {
  std::vector<std::int64_t> x;
  for (auto& p : points) x.push_back(p.first);
  return x;
}
std::vector<std::int64_t> ys(const Points& points) {
  std::vector<std::int64_t> y;
  for (auto& p : points) y.push_back(p.second);
  return y;
}

double wide_of(u128 total, std::uint64_t n) {
  return n == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(u128{n} * n);
}

u128 of(const diag_pairs& pairs) { return (u128{pairs.high} << 64) | pairs.low; }

TEST(Library, EveryWayInGivesTheModelsTotal) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const u128 expected = diag::model::pair_total(shape.points);
    const std::uint64_t n = shape.points.size();
    const auto x = xs(shape.points), y = ys(shape.points);

    diag::Tally one_by_one, spans, interleaved;
    for (auto& [px, py] : shape.points) one_by_one.add(px, py);
    // Spans of uneven lengths, so that a span ends everywhere in a run.
    for (std::size_t i = 0; i < n;) {
      const std::size_t length = std::min<std::size_t>(n - i, 1 + i % 1500);
      spans.add(std::span(x).subspan(i, length), std::span(y).subspan(i, length));
      i += length;
    }
    std::vector<std::int64_t> xy;
    for (auto& [px, py] : shape.points) xy.insert(xy.end(), {px, py});
    interleaved.expect(n);
    interleaved.add_interleaved(xy);
    for (diag::Tally* tally : {&one_by_one, &spans, &interleaved}) {
      EXPECT_EQ(tally->points(), n);
      EXPECT_TRUE(tally->pairs() == expected);
      EXPECT_EQ(tally->statistic(), wide_of(expected, n));
    }
    EXPECT_TRUE(diag::pairs(x, y) == expected);
    EXPECT_EQ(diag::statistic(x, y), wide_of(expected, n));

    // The tally counts the next case from nothing after reset().
    one_by_one.reset();
    EXPECT_EQ(one_by_one.points(), 0u);
    EXPECT_TRUE(one_by_one.pairs() == 0);
    one_by_one.add(x, y);
    EXPECT_TRUE(one_by_one.pairs() == expected);

    diag_tally* c = diag_tally_new();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(diag_tally_add_arrays(c, x.data(), y.data(), n), DIAG_OK);
    diag_pairs pairs{};
    double statistic = -1;
    ASSERT_EQ(diag_tally_pairs(c, &pairs), DIAG_OK);
    ASSERT_EQ(diag_tally_statistic(c, &statistic), DIAG_OK);
    EXPECT_TRUE(of(pairs) == expected);
    EXPECT_EQ(statistic, wide_of(expected, n));
    EXPECT_EQ(diag_tally_points(c), n);
    diag_tally_reset(c);
    ASSERT_EQ(diag_tally_add_interleaved(c, xy.data(), n), DIAG_OK);
    ASSERT_EQ(diag_tally_pairs(c, &pairs), DIAG_OK);
    EXPECT_TRUE(of(pairs) == expected);
    diag_tally_free(c);
  }
}

// A case large enough for its two kinds to be counted on two threads, or in
// slices on many (given six CPUs or more; tests/case_count_test.cpp counts
// slices on any machine), gives the total it gives on one, and the model's.
TEST(Library, ALargeCaseOnManyThreadsGivesTheModelsTotal) {
  std::mt19937_64 rng(5);
  Points points;
  const std::size_t n = std::max(diag::kinds_apart_from, diag::slices_from) + 1000;
  for (std::size_t i = 0; i < n; ++i) {
    // Scattered sums, crowded differences, and some of both beyond 64 bits.
    const auto a = static_cast<std::int64_t>(rng() % 100000);
    points.emplace_back(i % 64 == 0 ? most - a : a * 1000003, a * 1000003 + static_cast<std::int64_t>(rng() % 3));
  }
  const u128 expected = diag::model::pair_total(points);
  const auto x = xs(points), y = ys(points);
  EXPECT_TRUE(diag::pairs(x, y) == expected);
  EXPECT_TRUE(diag::pairs(x, y, 1) == expected);
  EXPECT_EQ(diag::statistic(x, y, 2), wide_of(expected, n));
  for (const unsigned threads : {6u, 7u, 16u}) EXPECT_TRUE(diag::pairs(x, y, threads) == expected) << threads;
  // As the one case of a call over many, and beside a small one.
  const std::vector<std::uint64_t> one{0, n}, two{0, 3, n};
  const u128 head = diag::model::pair_total(Points(points.begin(), points.begin() + 3));
  const u128 tail = diag::model::pair_total(Points(points.begin() + 3, points.end()));
  for (const unsigned threads : {0u, 1u, 2u, 8u}) {
    std::vector<u128> totals(2, 1);
    diag::pairs({x, y, one}, std::span(totals).first(1), threads);
    EXPECT_TRUE(totals[0] == expected) << threads;
    diag::pairs({x, y, two}, totals, threads);
    EXPECT_TRUE(totals[0] == head && totals[1] == tail) << threads;
  }
  // The tally of the thread is empty again: a small case after it.
  const std::vector<std::int64_t> three{1, 2, 3}, apart{5, 1, 9};
  EXPECT_TRUE(diag::pairs(three, apart) == 0);
  EXPECT_TRUE(diag::pairs(three, three) == 6);
}

// Every shape, and runs of small cases cut from them, as one call over many
// cases, at each thread count: each result in its case's place.
TEST(Library, ManyCasesAtEveryThreadCountMatchTheModel) {
  std::vector<std::int64_t> x, y;
  std::vector<std::uint64_t> offsets{0};
  std::vector<u128> expected;
  std::vector<double> expected_statistics;
  std::mt19937_64 rng(11);
  for (const Shape& shape : shapes()) {
    // The whole shape as one case, then cut into cases of 0 to 70 points.
    std::vector<Points> cases{shape.points};
    for (std::size_t i = 0; i < std::min<std::size_t>(shape.points.size(), 6000);) {
      const std::size_t length = std::min<std::size_t>(rng() % 71, shape.points.size() - i);
      cases.emplace_back(shape.points.begin() + static_cast<std::ptrdiff_t>(i),
                         shape.points.begin() + static_cast<std::ptrdiff_t>(i + length));
      i += length;
      if (length == 0) cases.emplace_back();
    }
    for (const Points& one : cases) {
      for (auto& [px, py] : one) {
        x.push_back(px);
        y.push_back(py);
      }
      offsets.push_back(x.size());
      expected.push_back(diag::model::pair_total(one));
      expected_statistics.push_back(wide_of(expected.back(), one.size()));
    }
  }
  const std::size_t cases = expected.size();
  for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<u128> totals(cases, 12345);
    diag::pairs({x, y, offsets}, totals, threads);
    std::vector<double> statistics(cases, -1);
    diag::statistics({x, y, offsets}, statistics, threads);
    std::vector<diag_pairs> c_totals(cases);
    ASSERT_EQ(diag_cases_pairs(x.data(), y.data(), x.size(), offsets.data(), cases, c_totals.data(), threads),
              DIAG_OK);
    std::vector<double> c_statistics(cases, -1);
    ASSERT_EQ(
        diag_cases_statistics(x.data(), y.data(), x.size(), offsets.data(), cases, c_statistics.data(), threads),
        DIAG_OK);
    for (std::size_t k = 0; k < cases; ++k) {
      ASSERT_TRUE(totals[k] == expected[k]) << "case " << k;
      ASSERT_TRUE(of(c_totals[k]) == expected[k]) << "case " << k;
      ASSERT_EQ(statistics[k], expected_statistics[k]) << "case " << k;
      ASSERT_EQ(c_statistics[k], expected_statistics[k]) << "case " << k;
    }
  }
}

TEST(Library, TheNarrowRangeAtItsEdges) {
  struct Row {
    std::size_t points;
    bool distinct;  // all on different diagonals (else all one point)
    bool refused;
    const char* words;
  };
  const Row rows[] = {
      {65535, true, false, ""},
      {65536, true, true, "its 65536 points are beyond diagnarrow's range of 65535 points a case"},
      // 2 * 46341 * 46340 = 4294883880, below 2^32; one point more reaches it.
      {46341, false, false, ""},
      {46342, false, true, "the pair total of its 46342 points reaches 2^32, beyond diagnarrow's range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.points));
    std::vector<std::int64_t> x(row.points), y(row.points, 0);
    for (std::size_t i = 0; i < row.points; ++i) x[i] = row.distinct ? static_cast<std::int64_t>(2 * i) : 5;
    diag::Tally tally;
    tally.add(x, y);
    const u128 total = tally.pairs();
    if (!row.refused) {
      const auto square = static_cast<float>(static_cast<std::uint32_t>(row.points * row.points));
      const float expected = static_cast<float>(static_cast<std::uint32_t>(total)) / square;
      EXPECT_EQ(tally.narrow_statistic(), expected);
      EXPECT_EQ(tally.narrow_pairs(), static_cast<std::uint32_t>(total));
      EXPECT_EQ(diag::narrow_statistic(x, y), expected);
      EXPECT_EQ(diag::narrow_pairs(x, y), static_cast<std::uint32_t>(total));
      continue;
    }
    for (auto call : {+[](const diag::Tally& t, std::span<const std::int64_t>, std::span<const std::int64_t>) {
                        (void)t.narrow_statistic();
                      },
                      +[](const diag::Tally& t, std::span<const std::int64_t>, std::span<const std::int64_t>) {
                        (void)t.narrow_pairs();
                      },
                      +[](const diag::Tally&, std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
                        (void)diag::narrow_statistic(a, b);
                      },
                      +[](const diag::Tally&, std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
                        (void)diag::narrow_pairs(a, b);
                      }}) {
      try {
        call(tally, x, y);
        ADD_FAILURE() << "not refused";
      } catch (const diag::NarrowRangeError& refusal) {
        EXPECT_EQ(std::string(refusal.what()), std::string(row.words) + "; the wide statistic takes it");
      }
    }
    // The wide results are there all the same.
    EXPECT_EQ(tally.statistic(), wide_of(total, row.points));
    diag_tally* c = diag_tally_new();
    ASSERT_EQ(diag_tally_add_arrays(c, x.data(), y.data(), x.size()), DIAG_OK);
    float narrow = -1;
    std::uint32_t narrow_total = 7;
    EXPECT_EQ(diag_tally_narrow_statistic(c, &narrow), DIAG_NARROW_RANGE);
    EXPECT_EQ(std::string(diag_message()), std::string(row.words) + "; the wide statistic takes it");
    EXPECT_EQ(diag_tally_narrow_pairs(c, &narrow_total), DIAG_NARROW_RANGE);
    EXPECT_EQ(narrow, -1);  // nothing written on a failure
    EXPECT_EQ(narrow_total, 7u);
    diag_tally_free(c);
  }
}

// Of many cases, the first beyond the range is the one named, whichever
// thread met it and whatever others met later.
TEST(Library, ManyCasesNameTheFirstCaseBeyondTheNarrowRange) {
  std::vector<std::int64_t> x, y;
  std::vector<std::uint64_t> offsets{0};
  auto add_case = [&](std::size_t n, bool one_point) {
    for (std::size_t i = 0; i < n; ++i) {
      x.push_back(one_point ? 1 : static_cast<std::int64_t>(3 * i));
      y.push_back(0);
    }
    offsets.push_back(x.size());
  };
  for (int k = 0; k < 300; ++k) add_case(40, false);
  add_case(46342, true);  // case 300: its pair total
  for (int k = 0; k < 300; ++k) add_case(40, false);
  add_case(70000, false);  // case 601: its points
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<float> out(offsets.size() - 1, -1);
    try {
      diag::narrow_statistics({x, y, offsets}, out, threads);
      ADD_FAILURE() << "not refused";
    } catch (const diag::NarrowRangeError& refusal) {
      EXPECT_EQ(refusal.case_index(), 300u);
      EXPECT_EQ(std::string(refusal.what()),
                "case 300: the pair total of its 46342 points reaches 2^32, beyond diagnarrow's range; the wide "
                "statistic takes it");
    }
    for (std::size_t k = 0; k < 300; ++k) ASSERT_EQ(out[k], 0.0f) << k;
    std::size_t failed = 0;
    std::vector<std::uint32_t> totals(offsets.size() - 1);
    EXPECT_EQ(diag_cases_narrow_pairs(x.data(), y.data(), x.size(), offsets.data(), offsets.size() - 1,
                                      totals.data(), threads, &failed),
              DIAG_NARROW_RANGE);
    EXPECT_EQ(failed, 300u);
  }
  // Without case 300, case 601 is refused for its points, before counting.
  std::vector<std::uint64_t> later(offsets.begin() + 301, offsets.end());
  std::vector<float> out(later.size() - 1);
  try {
    diag::narrow_statistics({x, y, later}, out, 2);
    ADD_FAILURE() << "not refused";
  } catch (const diag::NarrowRangeError& refusal) {
    EXPECT_EQ(refusal.case_index(), 300u);  // counted from the first offset given
    EXPECT_NE(std::string(refusal.what()).find("its 70000 points are beyond"), std::string::npos);
  }
}

TEST(Library, ArgumentsThatDontFitTogether) {
  const std::vector<std::int64_t> three{1, 2, 3}, two{1, 2};
  const std::vector<std::uint64_t> good{0, 1, 3}, decreasing{0, 2, 1}, past{0, 2, 4};
  std::vector<double> out(2), short_out(1);
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* words;
  };
  diag::Tally tally;
  const Row rows[] = {
      {"spans of two lengths", [&] { tally.add(three, two); }, "x has 3 values and y has 2"},
      {"one case of two lengths", [&] { (void)diag::statistic(three, two); }, "x has 3 values and y has 2"},
      {"an odd interleaved span", [&] { tally.add_interleaved(three); }, "3 values is not a whole number"},
      {"offsets that decrease", [&] { diag::statistics({three, three, decreasing}, out); },
       "offsets decrease at case 1: 2, then 1"},
      {"an offset past the points", [&] { diag::statistics({three, three, past}, out); },
       "the last offset is 4, past the 3 points given"},
      {"too little room", [&] { diag::statistics({three, three, good}, short_out); },
       "room for 1 results, and 2 cases"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& wrong) {
      EXPECT_NE(std::string(wrong.what()).find(row.words), std::string::npos) << wrong.what();
    }
  }
  EXPECT_EQ(tally.points(), 0u);

  // The C interface: statuses, words, and nothing written.
  std::vector<double> c_out(2, -1);
  EXPECT_EQ(diag_cases_statistics(three.data(), three.data(), 3, decreasing.data(), 2, c_out.data(), 1),
            DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(diag_message()), "offsets decrease at case 1: 2, then 1");
  EXPECT_EQ(diag_cases_statistics(nullptr, three.data(), 3, good.data(), 2, c_out.data(), 1), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_cases_statistics(three.data(), three.data(), 3, nullptr, 2, c_out.data(), 1), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_cases_statistics(three.data(), three.data(), 3, good.data(), 2, nullptr, 1), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(c_out, (std::vector<double>{-1, -1}));
  // No points and no cases need no arrays.
  const std::uint64_t zero = 0;
  EXPECT_EQ(diag_cases_statistics(nullptr, nullptr, 0, &zero, 0, nullptr, 0), DIAG_OK);
  diag_tally* c = diag_tally_new();
  EXPECT_EQ(diag_tally_add_arrays(c, nullptr, nullptr, 0), DIAG_OK);
  EXPECT_EQ(diag_tally_add_arrays(c, nullptr, three.data(), 1), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_add_interleaved(c, nullptr, 1), DIAG_INVALID_ARGUMENT);
  diag_tally_free(c);
  diag_tally_free(nullptr);

  EXPECT_STREQ(diag_status_name(DIAG_OK), "DIAG_OK");
  EXPECT_STREQ(diag_status_name(DIAG_INVALID_ARGUMENT), "DIAG_INVALID_ARGUMENT");
  EXPECT_STREQ(diag_status_name(DIAG_NARROW_RANGE), "DIAG_NARROW_RANGE");
  EXPECT_STREQ(diag_status_name(DIAG_NO_MEMORY), "DIAG_NO_MEMORY");
  EXPECT_STREQ(diag_status_name(99), "unknown status");
  EXPECT_STREQ(diag_version(), diag::library_version());
}

// Every C call that takes a pointer, with each of its pointers NULL in turn:
// a status, never a crash, and nothing written.
TEST(Library, EveryCCallRefusesANullPointer) {
  diag_tally* t = diag_tally_new();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(diag_tally_add(t, 1, 1), DIAG_OK);
  const std::int64_t v[2] = {1, 2};
  const std::uint64_t offsets[2] = {0, 2};
  diag_pairs pairs{7, 7};
  double d = -1;
  float f = -1;
  std::uint32_t u = 7;
  std::size_t failed = 99;
  struct Row {
    const char* name;
    std::function<diag_status()> call;
  };
  const Row rows[] = {
      {"add, tally", [&] { return diag_tally_add(nullptr, 1, 1); }},
      {"add_arrays, tally", [&] { return diag_tally_add_arrays(nullptr, v, v, 2); }},
      {"add_arrays, x", [&] { return diag_tally_add_arrays(t, nullptr, v, 2); }},
      {"add_arrays, y", [&] { return diag_tally_add_arrays(t, v, nullptr, 2); }},
      {"add_interleaved, tally", [&] { return diag_tally_add_interleaved(nullptr, v, 1); }},
      {"add_interleaved, xy", [&] { return diag_tally_add_interleaved(t, nullptr, 1); }},
      {"pairs, tally", [&] { return diag_tally_pairs(nullptr, &pairs); }},
      {"pairs, out", [&] { return diag_tally_pairs(t, nullptr); }},
      {"statistic, tally", [&] { return diag_tally_statistic(nullptr, &d); }},
      {"statistic, out", [&] { return diag_tally_statistic(t, nullptr); }},
      {"narrow_statistic, tally", [&] { return diag_tally_narrow_statistic(nullptr, &f); }},
      {"narrow_statistic, out", [&] { return diag_tally_narrow_statistic(t, nullptr); }},
      {"narrow_pairs, tally", [&] { return diag_tally_narrow_pairs(nullptr, &u); }},
      {"narrow_pairs, out", [&] { return diag_tally_narrow_pairs(t, nullptr); }},
      {"cases_pairs, x", [&] { return diag_cases_pairs(nullptr, v, 2, offsets, 1, &pairs, 1); }},
      {"cases_pairs, y", [&] { return diag_cases_pairs(v, nullptr, 2, offsets, 1, &pairs, 1); }},
      {"cases_pairs, offsets", [&] { return diag_cases_pairs(v, v, 2, nullptr, 1, &pairs, 1); }},
      {"cases_pairs, out", [&] { return diag_cases_pairs(v, v, 2, offsets, 1, nullptr, 1); }},
      {"cases_statistics, x", [&] { return diag_cases_statistics(nullptr, v, 2, offsets, 1, &d, 1); }},
      {"cases_statistics, offsets", [&] { return diag_cases_statistics(v, v, 2, nullptr, 1, &d, 1); }},
      {"cases_statistics, out", [&] { return diag_cases_statistics(v, v, 2, offsets, 1, nullptr, 1); }},
      {"cases_narrow_statistics, y",
       [&] { return diag_cases_narrow_statistics(v, nullptr, 2, offsets, 1, &f, 1, &failed); }},
      {"cases_narrow_statistics, out",
       [&] { return diag_cases_narrow_statistics(v, v, 2, offsets, 1, nullptr, 1, &failed); }},
      {"cases_narrow_pairs, offsets",
       [&] { return diag_cases_narrow_pairs(v, v, 2, nullptr, 1, &u, 1, &failed); }},
      {"cases_narrow_pairs, out", [&] { return diag_cases_narrow_pairs(v, v, 2, offsets, 1, nullptr, 1, &failed); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), DIAG_INVALID_ARGUMENT);
    EXPECT_NE(std::string(diag_message()).find("NULL"), std::string::npos) << diag_message();
  }
  EXPECT_EQ(pairs.low, 7u);
  EXPECT_EQ(d, -1);
  EXPECT_EQ(f, -1);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(failed, 99u);
  // The calls without a status do nothing with a NULL tally.
  diag_tally_reset(nullptr);
  diag_tally_expect(nullptr, 10);
  EXPECT_EQ(diag_tally_points(nullptr), 0u);
  diag_tally_free(nullptr);
  EXPECT_EQ(diag_tally_points(t), 1u);  // untouched by the refused adds
  diag_tally_free(t);
}

// Over many cases through C: case 0 begins at offsets[0], whatever comes
// before it; the first refused case is counted over the whole call, in
// whichever worker's run it falls; *failed_case and the results after it are
// left alone.
TEST(Library, ManyCasesThroughCNameTheirCasesOverTheWholeCall) {
  // 60 cases of 10000 points after 5 points that are no case's: enough
  // points for eight workers.
  std::vector<std::int64_t> x, y;
  for (int i = 0; i < 5; ++i) x.push_back(0), y.push_back(0);
  std::vector<std::uint64_t> offsets{5};
  for (int k = 0; k < 60; ++k) {
    for (int i = 0; i < 10000; ++i) x.push_back(3 * i), y.push_back(k % 3 == 0 ? -3 * i : 5 * i);
    offsets.push_back(x.size());
  }
  // Every third case has its points on one diagonal (x + y = 0): 10000 * 9999
  // pairs; the others none.
  const std::uint32_t on_one = 10000u * 9999u;
  const float on_one_statistic = diag::narrow_statistic_of(on_one, 10000);
  const std::size_t cases = offsets.size() - 1;
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<std::uint32_t> totals(cases, 7);
    std::size_t failed = 1234;
    ASSERT_EQ(diag_cases_narrow_pairs(x.data(), y.data(), x.size(), offsets.data(), cases, totals.data(), threads,
                                      &failed),
              DIAG_OK);
    EXPECT_EQ(failed, 1234u);  // only a refusal writes it
    for (std::size_t k = 0; k < cases; ++k) ASSERT_EQ(totals[k], k % 3 == 0 ? on_one : 0u) << k;
  }
  // One case beyond the range, at the start, the middle or the end of the
  // call: 46342 points on one point (refused for its pair total, once
  // counted) or 70000 (refused for its points, before).
  for (auto [refused, size] : {std::pair<std::size_t, std::size_t>{0, 46342}, {cases / 2, 46342},
                               {cases - 1, 46342}, {0, 70000}, {cases / 2, 70000}, {cases - 1, 70000}}) {
    std::vector<std::int64_t> bx(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(offsets[refused]));
    std::vector<std::int64_t> by(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(offsets[refused]));
    bx.insert(bx.end(), size, 1);
    by.insert(by.end(), size, 1);
    std::vector<std::uint64_t> boffsets(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(refused + 1));
    boffsets.push_back(bx.size());
    for (std::size_t k = refused + 1; k < cases; ++k) {
      bx.insert(bx.end(), x.begin() + static_cast<std::ptrdiff_t>(offsets[k]),
                x.begin() + static_cast<std::ptrdiff_t>(offsets[k + 1]));
      by.insert(by.end(), y.begin() + static_cast<std::ptrdiff_t>(offsets[k]),
                y.begin() + static_cast<std::ptrdiff_t>(offsets[k + 1]));
      boffsets.push_back(bx.size());
    }
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE("refused " + std::to_string(refused) + " of " + std::to_string(size) + " points, threads " +
                   std::to_string(threads));
      std::vector<float> out(cases, -1);
      std::size_t failed = 1234;
      ASSERT_EQ(diag_cases_narrow_statistics(bx.data(), by.data(), bx.size(), boffsets.data(), cases, out.data(),
                                             threads, &failed),
                DIAG_NARROW_RANGE);
      EXPECT_EQ(failed, refused);
      EXPECT_EQ(std::string(diag_message()).rfind("case " + std::to_string(refused) + ": ", 0), 0u) << diag_message();
      for (std::size_t k = 0; k < cases; ++k)
        ASSERT_EQ(out[k], k >= refused ? -1.0f : (k % 3 == 0 ? on_one_statistic : 0.0f)) << k;
    }
  }
}

// A tally keeps memory from case to case only within its bound; a small
// case after a large one counts in what was kept.
TEST(Library, ResetGivesBackWhatIsBeyondTheBound) {
  diag::library::CaseTally tally;
  std::mt19937_64 rng(3);
  const std::size_t n = 3'000'000;
  std::vector<std::int64_t> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<std::int64_t>(rng());
    y[i] = static_cast<std::int64_t>(rng());
  }
  tally.add(x.data(), y.data(), n);
  const std::size_t during = tally.kept_bytes();
  tally.reset();
  EXPECT_LE(tally.kept_bytes(), diag::library::kept_bytes_bound());
  EXPECT_LT(tally.kept_bytes(), during / 2) << during;
  EXPECT_EQ(tally.points(), 0u);
  Points first;
  for (std::size_t i = 0; i < 1000; ++i) first.emplace_back(x[i] % 100, y[i] % 100);
  for (auto& [px, py] : first) tally.add(&px, &py, 1);
  EXPECT_TRUE(tally.pairs() == diag::model::pair_total(first));
}

TEST(Library, WorkersArePlannedByPointsAndCpus) {
  using diag::library::plan_workers;
  struct Row {
    std::uint64_t points;
    std::size_t cases;
    unsigned asked, cpus, workers;
  };
  const std::uint64_t unit = diag::library::points_a_thread;
  const Row rows[] = {
      {0, 0, 0, 8, 1},          {unit - 1, 100, 0, 8, 1},   {unit, 100, 0, 8, 1},
      {2 * unit, 100, 0, 8, 2}, {100 * unit, 100, 0, 8, 8}, {100 * unit, 100, 3, 8, 3},
      {100 * unit, 100, 16, 8, 16},  // asked for: given, even past the CPUs
      {100 * unit, 5, 0, 8, 5},      // no more workers than cases
      {100 * unit, 1, 0, 8, 1},      {100 * unit, 100, 0, 0, 1},
  };
  for (const Row& row : rows)
    EXPECT_EQ(plan_workers(row.points, row.cases, row.asked, row.cpus), row.workers)
        << row.points << " points, " << row.cases << " cases, " << row.asked << " asked, " << row.cpus << " cpus";
}

TEST(Library, RunsOfCasesAreBalancedByTheirWork) {
  using diag::library::split_cases;
  // Case weights: 8 a case besides its points.
  struct Row {
    std::vector<std::uint64_t> offsets;
    unsigned workers;
    std::vector<std::size_t> starts;
  };
  const Row rows[] = {
      {{0, 10, 20, 30, 40}, 2, {0, 2, 4}},
      {{0, 1000, 1001, 1002, 1003}, 2, {0, 1, 4}},  // one large case, then small ones
      {{0, 1, 2, 3, 1000}, 2, {0, 3, 4}},
      {{0, 10, 20}, 4, {0, 1, 1, 2, 2}},  // runs may be empty
      {{5, 15, 25}, 2, {0, 1, 2}},        // offsets need not start at 0
      {{0}, 3, {0, 0, 0, 0}},
  };
  for (const Row& row : rows) EXPECT_EQ(split_cases(row.offsets, row.workers), row.starts);
}

}  // namespace
