// A case of scattered keys logged on many threads, each its share: the
// pair total of the model whatever the threads and however the keys repeat
// within and across the shares; nothing when they repeat much; and the
// sample that decides which cases go this way, as rows.
#include "count/logged_case.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "support/models.hpp"

namespace diag {
namespace {

struct Columns {
  std::vector<std::int64_t> x, y;
  void add(std::int64_t a, std::int64_t b) {
    x.push_back(a);
    y.push_back(b);
  }
  model::Points points() const {
    model::Points p;
    for (std::size_t i = 0; i < x.size(); ++i) p.emplace_back(x[i], y[i]);
    return p;
  }
};

TEST(LoggedCase, CountsAsTheModelDoesOnEveryThreadCount) {
  std::mt19937_64 rng(23);
  auto wide = [&] { return static_cast<std::int64_t>(rng()); };
  auto apart = [&] { return static_cast<std::int64_t>(rng() >> 2) - (std::int64_t{1} << 61); };
  struct Shape {
    const char* name;
    std::size_t n;
    std::function<void(Columns&, std::size_t)> make;
  };
  const std::size_t big = 3 * LoggedCase<std::uint64_t>::look_every + 123;
  const Shape shapes[] = {
      {"scattered, all apart", big, [&](Columns& c, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) c.add(apart(), apart());
       }},
      {"keys beyond 64 bits, half of the sums", big, [&](Columns& c, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) c.add(wide(), wide());
       }},
      // (A third: a log of each key twice would be judged to repeat much.)
      {"the first third again, in other threads' shares", big, [&](Columns& c, std::size_t n) {
         for (std::size_t i = 0; i < 2 * n / 3; ++i) c.add(apart(), apart());
         for (std::size_t i = 0; c.x.size() < n; ++i) c.add(c.x[i], c.y[i]);
       }},
      {"neighbours sharing a sum, points again close by", big, [&](Columns& c, std::size_t n) {
         while (c.x.size() < n) {
           const std::size_t i = c.x.size();
           if (i % 5 == 4)
             c.add(c.x[i - 1] + 1, c.y[i - 1] - 1);
           else if (i % 7 == 6 && i > 1000)
             c.add(c.x[i - 1000], c.y[i - 1000]);
           else
             c.add(wide(), wide());
         }
       }},
      {"fewer points than a thread's run", 5000, [&](Columns& c, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) c.add(apart(), i % 3 ? apart() : c.y.empty() ? 0 : c.y.back());
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Columns c;
    shape.make(c, shape.n);
    const u128 want = model::pair_total(c.points());
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(workers);
      const auto got = LoggedCase<std::uint64_t>::count(c.x.data(), c.y.data(), c.x.size(), workers, rng());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(LoggedCase, LogsOnlyWhereItCostsLessThanTheOtherWays) {
  struct Row {
    std::uint64_t n;
    unsigned threads, cpus, workers;
  };
  const std::uint64_t from = logged_from, beside = logged_beside_from;
  const Row rows[] = {
      // Beside the kinds apart on two of three threads or more.
      {from - 1, 4, 8, 1}, {from, 4, 8, 4}, {from, 3, 8, 3}, {from, 0, 4, 4}, {from, 8, 4, 4}, {from, 5, 15, 5},
      // Beside two threads, or the slices from six.
      {beside - 1, 2, 8, 1}, {beside, 2, 8, 2}, {beside, 0, 2, 2}, {from, 2, 8, 1},
      {beside - 1, 8, 8, 1}, {beside, 8, 8, 8}, {beside, 6, 15, 6}, {from, 6, 8, 1}, {beside, 0, 15, 15},
      // One thread.
      {beside, 1, 8, 1}, {beside, 0, 1, 1}, {beside, 8, 1, 1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(logged_workers(r.n, r.threads, r.cpus), r.workers) << r.n << " " << r.threads << " " << r.cpus;
}

TEST(LoggedCase, GivesNothingWhenTheKeysComeToRepeatMuch) {
  // Scattered first, then one point over and over: the thread with those
  // says so after a run, and the caller counts the case its own way.
  std::mt19937_64 rng(29);
  Columns c;
  for (int i = 0; i < 10000; ++i) c.add(static_cast<std::int64_t>(rng()), static_cast<std::int64_t>(rng()));
  while (c.x.size() < 6 * LoggedCase<std::uint64_t>::look_every) c.add(5, 7);
  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    EXPECT_FALSE(LoggedCase<std::uint64_t>::count(c.x.data(), c.y.data(), c.x.size(), workers, rng()).has_value());
  }
}

TEST(LoggedCase, TheSampleSendsOnlyScatteredKeysOfBothKindsToTheLogs) {
  std::mt19937_64 rng(31);
  struct Row {
    const char* name;
    std::function<std::pair<std::int64_t, std::int64_t>(std::size_t)> point;
    bool scattered;
  };
  auto r = [&](std::int64_t half) { return static_cast<std::int64_t>(rng() % (2 * half + 1)) - half; };
  const Row rows[] = {
      {"19-digit", [&](std::size_t) { return std::pair{r(999999999999999999), r(999999999999999999)}; }, true},
      {"beyond 64 bits", [&](std::size_t) { return std::pair{static_cast<std::int64_t>(rng()), static_cast<std::int64_t>(rng())}; }, true},
      {"within 2^31 of each other", [&](std::size_t) { return std::pair{r(1 << 29), r(1 << 29)}; }, false},
      {"random +-10^6 (repeats)", [&](std::size_t) { return std::pair{r(1000000), r(1000000)}; }, false},
      {"one difference", [&](std::size_t) { const auto x = r(999999999999999999 / 2); return std::pair{x, x + 3}; }, false},
      {"half the sums alike", [&](std::size_t i) {
         static std::int64_t last = 0;
         const auto x = r(999999999999999999 / 2);
         const auto p = i % 2 ? std::pair{last - x, x} : std::pair{x, r(999999999999999999 / 2)};
         if (i % 2 == 0) last = p.first + p.second;
         return p;
       }, true},
      {"most of the sums alike", [&](std::size_t i) {
         const auto x = r(999999999999999999 / 2);
         return i % 4 ? std::pair{-x, x} : std::pair{x, r(999999999999999999 / 2)};
       }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Columns c;
    for (std::size_t i = 0; i < scattered_sample + 100; ++i) {
      const auto [x, y] = row.point(i);
      c.add(x, y);
    }
    EXPECT_EQ(scattered_case(c.x.data(), c.y.data(), c.x.size()), row.scattered);
  }
  const std::int64_t one[] = {7};
  EXPECT_FALSE(scattered_case(one, one, 1));
}

}  // namespace
}  // namespace diag
