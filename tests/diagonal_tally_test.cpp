// The diagonal tally: pair totals of small fixtures, exact keys at the edges
// of the 64-bit range, large cases against a map, and reuse from case to
// case; each through the direct and the batched path and through tables that
// start tiny and grow in place.
#include "count/diagonal_tally.hpp"
#include "models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace diag {
namespace {

using model::Points;
constexpr std::int64_t kMax = INT64_MAX;
constexpr std::int64_t kMin = INT64_MIN;

// The table layouts every fixture runs through: the programs' own; batched
// from the first point; and tables that start at two slots and grow many
// times, mapped (in place, by mremap) or not.
struct Layout {
  const char* name;
  TallySizes sizes;
};
constexpr TableSizes tiny{.first_capacity = 2};
// Small thresholds leave no route worth its cost by the programs' own
// costs: these make every route pay.
constexpr RouteCosts pays = RouteCosts::every_route_pays();
// The programs' sizes without the mid look, for the looks that come after
// it (a case of dense keys would otherwise go direct before them).
constexpr TallySizes no_mid_look{.mid_case = 0};
const std::vector<Layout> layouts = {
    {"default", {}},
    {"batched", {.cached_capacity = 0}},
    {"tiny, mapped", {.table = {.first_capacity = 2, .mapped_from = 0}, .cached_capacity = 0}},
    {"tiny, malloc", {.table = tiny, .cached_capacity = 0}},
    // Direct counting considered from four slots on, for ranges of up to
    // 1024 keys: most fixtures switch to it early, and keys beyond the
    // range go on in the table.
    {"direct", {.table = tiny, .cached_capacity = 0, .direct_from = 4, .direct_budget = 4096, .costs = pays}},
    {"direct, unbatched", {.table = tiny, .direct_from = 4, .direct_budget = 4096, .costs = pays}},
    // Keys logged from a table of four slots on, wherever they are nearly all
    // new (the tally is told the count of every case), in logs grown from
    // room for one key, in chunks of two and parts of four.
    {"logged", {.table = tiny, .cached_capacity = 0, .direct_from = 4, .direct_budget = 4096, .log_from = 4,
                .log_first_room = 1, .log_chunk_keys = 2, .log_part_keys = 4, .costs = pays}},
    // The same, with nothing kept from one case to the next: every table,
    // array and log given back at its case's end.
    {"logged, nothing kept", {.table = {.first_capacity = 2, .mapped_from = 0, .keep_bytes = 0},
                              .cached_capacity = 0, .direct_from = 4, .direct_budget = 4096, .log_from = 4,
                              .log_first_room = 1, .log_chunk_keys = 2, .log_part_keys = 4,
                              .log_keep_bytes = 0, .costs = pays}},
    // Every case that says its count of four points or more looked at for
    // direct counting once, at four slots, as a case below large_case is.
    {"mid look", {.table = tiny, .direct_budget = 4096, .large_case = UINT64_MAX, .mid_case = 4,
                  .mid_look_from = 4, .costs = pays}},
    // The same, with keys that a sorted list may take going to one, in
    // lists of at most 64 entries.
    {"sorted", {.table = tiny, .direct_budget = 4096, .large_case = UINT64_MAX, .mid_case = 4, .mid_look_from = 4,
                .sort_most = 64, .sort_from_keys = 1, .costs = pays}},
};

// Adds the points a batch at a time, so that the tally looks at its tables
// after each.
template <class Count>
void add_batches(DiagonalTally<Count>& tally, const Points& points) {
  constexpr std::size_t batch = DiagonalTally<Count>::batch;
  for (std::size_t i = 0; i < points.size(); i += batch) {
    Point some[batch];
    std::size_t m = std::min(batch, points.size() - i);
    for (std::size_t j = 0; j < m; ++j) some[j] = {points[i + j].first, points[i + j].second};
    tally.add(some, m);
  }
}
// The same, for a whole case: the tally is told its count first.
template <class Count>
void add_all(DiagonalTally<Count>& tally, const Points& points) {
  tally.expect(points.size());
  add_batches(tally, points);
}

// Adds the points as the driver hands them over, in runs of any length (here
// of lengths that cross the tally's batches and fall short of them): to both
// kinds at once, or, `apart`, to each kind on its own, as the two threads do
// when the reading side counts the sums.
template <class Count>
u128 total_in_runs(DiagonalTally<Count>& tally, const Points& points, bool apart) {
  constexpr std::size_t lengths[] = {1, 64, 65, 17, 300, 4096, 63};
  std::vector<Point> run;
  if (apart) {
    tally.sums().expect(points.size());
    tally.differences().expect(points.size());
  } else {
    tally.expect(points.size());
  }
  for (std::size_t i = 0, r = 0; i < points.size(); ++r) {
    std::size_t m = std::min(lengths[r % std::size(lengths)], points.size() - i);
    run.clear();
    for (std::size_t j = 0; j < m; ++j) run.push_back({points[i + j].first, points[i + j].second});
    if (apart) {
      tally.sums().add(run.data(), m);
      tally.differences().add(run.data(), m);
    } else {
      tally.add(run.data(), m);
    }
    i += m;
  }
  u128 total = tally.pair_total();
  tally.reset();
  return total;
}

template <class Count>
u128 total_of(DiagonalTally<Count>& tally, const Points& points) {
  add_all(tally, points);
  u128 total = tally.pair_total();
  tally.reset();
  return total;
}

struct TallyCase {
  const char* name;
  Points points;
  std::uint64_t total;
};

const std::vector<TallyCase> cases = {
    {"one point", {{5, 7}}, 0},
    {"one difference diagonal", {{0, 0}, {1, 1}, {2, 2}}, 6},
    {"the same point twice", {{3, 3}, {3, 3}}, 4},
    {"one sum diagonal", {{-1, 1}, {1, -1}}, 2},
    {"mixed", {{0, 0}, {1, 2}, {2, 1}}, 2},
    {"eleven points",
     {{0, 0}, {1, 1}, {10, 0}, {11, 1}, {100, 0}, {200, 0}, {300, 0}, {400, 0}, {500, 0},
      {600, 0}, {700, 0}},
     4},
    // Sums and differences that leave the 64-bit range are kept exact: these
    // pairs would share a diagonal if the keys wrapped.
    {"sum wraps onto another", {{kMax, 1}, {kMin, 0}}, 0},
    {"difference wraps onto another", {{-1, kMax}, {0, kMin}}, 0},
    {"sums beyond both ends, one difference", {{kMax, kMax}, {kMin, kMin}}, 2},
    {"equal sums beyond the top", {{kMax, kMax}, {kMax, kMax}, {kMax - 1, kMax}, {kMax, kMax - 1}}, 2 + 2 + 2},
    {"equal sums beyond the bottom", {{kMin, kMin}, {kMin + 1, kMin - 0}, {kMin, kMin + 1}}, 2},
    {"equal differences beyond both ends", {{kMin, kMax}, {kMin + 1, kMax}, {kMax, kMin}, {kMax, kMin + 1}},
     2 + 2},  // the sums -1 and 0 are shared
    {"extreme but equal", {{kMin, kMax}, {kMin, kMax}}, 4},
};

TEST(DiagonalTally, PairTotalsOfFixtures) {
  for (const auto& layout : layouts) {
    DiagonalTally<std::uint64_t> wide(7, layout.sizes);
    DiagonalTally<std::uint32_t> narrow(7, layout.sizes);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(layout.name) + ": " + c.name);
      EXPECT_EQ(static_cast<std::uint64_t>(total_of(wide, c.points)), c.total);
      EXPECT_EQ(static_cast<std::uint64_t>(total_of(narrow, c.points)), c.total);
    }
  }
}

// Runs of one point, counted a run at a time: runs of 1 to past the longest
// counted in one go (4096), across the batches of add_all() and the runs of
// total_in_runs(), of points whose keys fit and of points whose sums leave
// 64 bits, each point coming back in later runs.  Through every layout, in
// both widths, against the model.
TEST(DiagonalTally, RunsOfOnePointCountAsItsPoints) {
  const std::pair<std::int64_t, std::int64_t> pool[] = {{3, 4}, {kMax, kMax}, {-2, 9}, {kMin, -5}, {0, 0}};
  const std::size_t lengths[] = {1, 2, 63, 64, 65, 4095, 4096, 4097, 9000, 3, 1, 130};
  Points points;
  for (std::size_t r = 0; r < 2 * std::size(lengths); ++r)
    points.insert(points.end(), lengths[r % std::size(lengths)], pool[r % std::size(pool)]);
  // Single points between runs too.
  for (std::size_t i = 0; i < 300; ++i) points.push_back(pool[i % 3]);
  const u128 want = model::pair_total(points);
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    DiagonalTally<std::uint64_t> wide(7, layout.sizes);
    EXPECT_EQ(total_of(wide, points), want);
    EXPECT_EQ(total_in_runs(wide, points, false), want);
    EXPECT_EQ(total_in_runs(wide, points, true), want);
    DiagonalTally<std::uint32_t> narrow(7, layout.sizes);
    EXPECT_EQ(total_of(narrow, points), want);
  }
}

// Cases large enough that the default tables outgrow the cache and take the
// batched path, with keys beyond 64 bits among ordinary ones.
TEST(DiagonalTally, LargeCasesWithExtremeKeysMatchAMap) {
  std::mt19937_64 rng(99);
  const std::vector<std::int64_t> extremes = {kMax, kMax - 1, kMax - 2, kMin, kMin + 1, kMin + 2,
                                              std::int64_t{1} << 62, -(std::int64_t{1} << 62)};
  // 19998 points on diagonals of their own, then two whose sums are
  // INT64_MAX + 1 and INT64_MIN: equal once wrapped, different in truth.
  Points apart;
  for (std::int64_t k = 0; k < 19998; ++k) apart.emplace_back(k, 3 * k);
  apart.emplace_back(kMax, 1);
  apart.emplace_back(kMin, 0);
  // Random points of which one coordinate in five is extreme.
  Points mixed;
  for (int k = 0; k < 20000; ++k) {
    auto coordinate = [&] {
      return rng() % 5 == 0 ? extremes[rng() % extremes.size()]
                            : static_cast<std::int64_t>(rng() % 2000001) - 1000000;
    };
    std::int64_t x = coordinate();
    mixed.emplace_back(x, coordinate());
  }
  // Dense keys first (direct counting takes them), then keys far beyond
  // them, extremes among them, and the dense ones again.
  Points dense_then_scattered;
  for (int k = 0; k < 8000; ++k)
    dense_then_scattered.emplace_back(static_cast<std::int64_t>(rng() % 301) - 150,
                                      static_cast<std::int64_t>(rng() % 301) - 150);
  for (std::size_t k = 0; k < 12000; ++k) {
    std::int64_t x = k % 3 == 0 ? static_cast<std::int64_t>(rng() % 301) - 150 : mixed[k].first;
    dense_then_scattered.emplace_back(x, mixed[k].second);
  }
  // Keys all new for a while (a log takes them), then ten points over and
  // over (the log hands them to the table).
  Points scattered_then_repeated(mixed.begin(), mixed.begin() + 3000);
  for (int k = 0; k < 20000; ++k) scattered_then_repeated.push_back(mixed[k % 10]);
  for (const auto& layout : layouts) {
    DiagonalTally<std::uint64_t> wide(11, layout.sizes);
    DiagonalTally<std::uint32_t> narrow(11, layout.sizes);
    for (const auto& [name, points] :
         {std::pair{"apart", &apart}, std::pair{"mixed", &mixed},
          std::pair{"dense, then scattered", &dense_then_scattered},
          std::pair{"scattered, then repeated", &scattered_then_repeated}}) {
      SCOPED_TRACE(std::string(layout.name) + ": " + name);
      u128 want = model::pair_total(*points);
      EXPECT_EQ(total_of(wide, *points), want);
      EXPECT_EQ(total_of(narrow, *points), want);
      // In fresh tallies, whose tables grow through the look at direct
      // counting in the middle of a run.
      for (bool kinds_apart : {false, true}) {
        SCOPED_TRACE(kinds_apart ? "in runs, kinds apart" : "in runs");
        DiagonalTally<std::uint64_t> fresh_wide(11, layout.sizes);
        DiagonalTally<std::uint32_t> fresh_narrow(11, layout.sizes);
        EXPECT_EQ(total_in_runs(fresh_wide, *points, kinds_apart), want);
        EXPECT_EQ(total_in_runs(fresh_narrow, *points, kinds_apart), want);
      }
    }
  }
  EXPECT_EQ(model::pair_total(apart), 0u);
}

// Tallies of the parts of a case, merged in any order, give the total of
// the whole, whatever routes each part's keys took and the merged tally's
// took: the parts are counted in tallies of every layout (tables, direct
// arrays, logs; counts past a slot's or a direct count's place), merged
// into a fresh tally, into one another, and into a tally that then goes on
// counting points.
TEST(DiagonalTally, MergedPartsGiveTheTotalOfTheWhole) {
  std::mt19937_64 rng(5);
  auto coordinate = [&](std::uint64_t range) {
    return static_cast<std::int64_t>(rng() % range) - static_cast<std::int64_t>(range / 2);
  };
  Points box, scattered, edges, piled;
  for (int k = 0; k < 6000; ++k) box.emplace_back(coordinate(201), coordinate(201));
  for (int k = 0; k < 6000; ++k) scattered.emplace_back(static_cast<std::int64_t>(rng()), coordinate(2000001));
  for (int k = 0; k < 3000; ++k)
    edges.emplace_back(k % 2 ? kMax - static_cast<std::int64_t>(rng() % 8) : kMin + static_cast<std::int64_t>(rng() % 8),
                       k % 3 ? kMax - k % 5 : kMin + k % 7);
  // Points on a few diagonals, hundreds each: counts past 255 (a direct
  // count's place) and past the small slot limit below.
  for (int k = 0; k < 4000; ++k) piled.emplace_back(coordinate(3), coordinate(3));
  Points mixed = box;
  mixed.insert(mixed.end(), scattered.begin(), scattered.end());
  mixed.insert(mixed.end(), edges.begin(), edges.end());
  const std::pair<const char*, const Points*> shapes[] = {
      {"box", &box}, {"scattered", &scattered}, {"beyond 64 bits", &edges}, {"piled", &piled},
      {"box, scattered, beyond 64 bits", &mixed}};
  // Parts as a case may be cut: halves, three uneven runs, every other point.
  auto cut = [](const Points& points, int way) {
    std::vector<Points> parts(way == 1 ? 3 : 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
      std::size_t part = way == 0   ? i >= points.size() / 2
                         : way == 1 ? (i >= points.size() / 7) + (i >= points.size() * 5 / 6)
                                    : i % 2;
      parts[part].push_back(points[i]);
    }
    return parts;
  };
  using Limited = DiagonalTally<std::uint64_t, 7>;
  bool direct = false, logged = false;
  for (std::size_t l = 0; l < layouts.size(); ++l) {
    for (const auto& [name, points] : shapes) {
      const u128 want = model::pair_total(*points);
      for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(std::string(layouts[l].name) + ": " + name + ", cut " + std::to_string(way));
        const std::vector<Points> parts = cut(*points, way);
        // Part j in layout l + j: parts that took different routes.
        std::vector<std::unique_ptr<DiagonalTally<std::uint64_t>>> tallies;
        std::vector<std::unique_ptr<Limited>> limited;
        for (std::size_t j = 0; j < parts.size(); ++j) {
          const TallySizes& sizes = layouts[(l + j) % layouts.size()].sizes;
          tallies.push_back(std::make_unique<DiagonalTally<std::uint64_t>>(3 + j, sizes));
          add_all(*tallies.back(), parts[j]);
          direct |= tallies.back()->sums().direct_length() != 0;
          logged |= tallies.back()->differences().logging();
          limited.push_back(std::make_unique<Limited>(3 + j, sizes));
          for (auto& [x, y] : parts[j]) limited.back()->add(x, y);
        }
        DiagonalTally<std::uint64_t> forward(1, layouts[l].sizes);
        for (auto& part : tallies) forward.merge(*part);
        EXPECT_EQ(forward.pair_total(), want);
        std::set<__int128> sums;
        for (auto& [x, y] : *points) sums.insert(__int128{x} + y);
        EXPECT_EQ(forward.distinct_sums(), sums.size());
        // Backward, into the last part: its own counts stay, the others join.
        for (std::size_t j = tallies.size() - 1; j-- > 0;) tallies.back()->merge(*tallies[j]);
        EXPECT_EQ(tallies.back()->pair_total(), want);
        for (std::size_t j = limited.size() - 1; j-- > 0;) limited.back()->merge(*limited[j]);
        EXPECT_EQ(limited.back()->pair_total(), want);
        // The first part merged, then the other parts' points added.
        DiagonalTally<std::uint64_t> then_points(2, layouts[l].sizes);
        then_points.merge(*tallies[0]);
        for (std::size_t j = 1; j < parts.size(); ++j) add_batches(then_points, parts[j]);
        EXPECT_EQ(then_points.pair_total(), want);
      }
    }
  }
  EXPECT_TRUE(direct);
  EXPECT_TRUE(logged);
}

// A large case whose keys are nearly all new goes to key logs, and one that
// turns to repeats leaves them for the tables: both seen happening, in the
// programs' own sizes, with the totals and the diagonals of a map.
// A kind of diagonal judges its keys by the points it has seen, not by how
// its user hands them over: fed a large case's first points in one call or
// a few at a time, it holds the same table, takes the same route and has
// the same total.  (In one call into a cached table, the table once doubled
// past the look that sends such a case to a direct array: two threads, each
// counting a kind of a batch at a time, rehashed 7 times as much as one.)
TEST(DiagonalTally, AKindJudgesByItsPointsNotByItsCalls) {
  std::mt19937_64 rng(41);
  struct Shape {
    const char* name;
    std::int64_t span;
  };
  for (const Shape& shape : {Shape{"random ±10^6, 120000 promised", 1'000'000}, Shape{"dense, ±500", 500},
                             Shape{"scattered", kMax / 4}}) {
    SCOPED_TRACE(shape.name);
    std::vector<Point> points(8192);
    for (Point& p : points)
      p = {static_cast<std::int64_t>(rng() % (2 * static_cast<std::uint64_t>(shape.span) + 1)) - shape.span,
           static_cast<std::int64_t>(rng() % (2 * static_cast<std::uint64_t>(shape.span) + 1)) - shape.span};
    DiagonalTally<std::uint64_t> whole(5), pieces(5);
    whole.sums().expect(120000);
    pieces.sums().expect(120000);
    whole.sums().add(points.data(), points.size());
    for (std::size_t i = 0; i < points.size(); i += 7)
      pieces.sums().add(points.data() + i, std::min<std::size_t>(7, points.size() - i));
    EXPECT_EQ(whole.sums().table().capacity(), pieces.sums().table().capacity());
    // The same route; its range is that of the keys seen at the look, which
    // comes at the end of a batch of either's calls, a few keys apart.
    EXPECT_EQ(whole.sums().direct_length() != 0, pieces.sums().direct_length() != 0);
    EXPECT_EQ(whole.sums().logging(), pieces.sums().logging());
    EXPECT_EQ(whole.sums().pair_total(), pieces.sums().pair_total());
  }
}

TEST(DiagonalTally, ScatteredKeysGoToLogsAndRepeatsBackToTheTables) {
  std::mt19937_64 rng(5);
  Points points;
  // Over the whole range: a quarter of the sums and of the differences
  // leave 64 bits, and go to logs of their own.  Enough points that their
  // tables would leave the cache, where a log costs less.
  for (int k = 0; k < 300000; ++k)
    points.emplace_back(static_cast<std::int64_t>(rng()), static_cast<std::int64_t>(rng()));
  for (bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "then repeated" : "all new");
    // A few keys twice before the logs begin, which take them with their
    // counts; then, repeated, each of the points three more times: more
    // than twice as many entries as keys.
    Points all(points.begin(), points.begin() + 500);
    all.insert(all.end(), points.begin(), points.end());
    if (repeated)
      for (int t = 0; t < 3; ++t) all.insert(all.end(), points.begin(), points.end());
    DiagonalTally<std::uint64_t> tally(8);
    tally.expect(all.size());
    const std::size_t first = points.size();
    std::vector<Point> some;
    for (std::size_t i = 0; i < all.size(); i += 4096) {
      some.clear();
      for (std::size_t j = i; j < std::min(all.size(), i + 4096); ++j) some.push_back({all[j].first, all[j].second});
      tally.add(some.data(), some.size());
      if (i + 4096 == 81920) {
        // Past the looks at the main tables (the early one at 2^13 slots).
        EXPECT_TRUE(tally.sums().logging());
        EXPECT_TRUE(tally.differences().logging());
      }
    }
    EXPECT_EQ(tally.sums().logging(), !repeated);
    EXPECT_EQ(tally.differences().logging(), !repeated);
    EXPECT_EQ(tally.pair_total(), model::pair_total(all));
    EXPECT_EQ(tally.distinct_sums(), first);
    EXPECT_EQ(tally.distinct_differences(), first);
    tally.reset();
    EXPECT_FALSE(tally.sums().logging());
    tally.add(1, 1);
    tally.add(1, 1);
    EXPECT_EQ(tally.pair_total(), 4u);
  }
}

// Keys further apart than the case's points could ever fill go to logs long
// before the tables reach the first look at direct counting, but only in a
// case that promises enough points; keys in a box wait for that look.
TEST(DiagonalTally, FarApartKeysLogEarlyInALargeCase) {
  std::mt19937_64 rng(6);
  Points far, box;
  for (int k = 0; k < 30000; ++k) {
    far.emplace_back(static_cast<std::int64_t>(rng() >> 2), static_cast<std::int64_t>(rng() >> 2));
    box.emplace_back(static_cast<std::int64_t>(rng() % 100001) - 50000,
                     static_cast<std::int64_t>(rng() % 100001) - 50000);
  }
  const TallySizes standard;
  struct Shape {
    const char* name;
    const Points* points;
    std::uint64_t promised;
    bool logs;
  };
  // A million points promised would take tables far out of the cache.
  const Shape shapes[] = {{"far apart", &far, 1000000, true},
                          {"far apart, a smaller case", &far, standard.large_case - 1, false},
                          {"in a box", &box, 1000000, false}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    DiagonalTally<std::uint64_t> tally(9);
    // The count promises more points than come, as a count may.
    tally.expect(shape.promised);
    std::vector<Point> some;
    for (auto [x, y] : *shape.points) some.push_back({x, y});
    for (std::size_t i = 0; i < some.size(); i += 1000) tally.add(some.data() + i, 1000);
    EXPECT_EQ(tally.sums().logging(), shape.logs);
    EXPECT_EQ(tally.differences().logging(), shape.logs);
    EXPECT_EQ(tally.pair_total(), model::pair_total(*shape.points));
    std::set<__int128> sums;
    for (auto [x, y] : *shape.points) sums.insert(__int128{x} + y);
    EXPECT_EQ(tally.distinct_sums(), sums.size());
  }
}

// A run of cases alike costs memory once: the tables, direct arrays and
// logs that the first case took are kept for the next, which fills them
// again without taking more, and whatever passes its bound goes back when
// its case ends.
TEST(DiagonalTally, KeepsWhatACaseTookForTheNextWithinTheBounds) {
  std::mt19937_64 rng(13);
  Points box, scattered;
  for (int k = 0; k < 3000; ++k) {
    box.emplace_back(static_cast<std::int64_t>(rng() % 201) - 100, static_cast<std::int64_t>(rng() % 201) - 100);
    scattered.emplace_back(static_cast<std::int64_t>(rng() >> 2), static_cast<std::int64_t>(rng() >> 2));
  }
  const TallySizes kept{.table = {.first_capacity = 2, .mapped_from = 0}, .cached_capacity = 0, .direct_from = 4,
                        .direct_budget = 4096, .log_from = 4, .log_first_room = 1, .log_chunk_keys = 2,
                        .log_part_keys = 4, .costs = pays};
  TallySizes none = kept;
  none.table.keep_bytes = 0;
  none.log_keep_bytes = 0;
  for (const auto& [name, sizes, keeps] : {std::tuple{"kept", &kept, true}, {"nothing kept", &none, false}}) {
    SCOPED_TRACE(name);
    for (const Points* points : {&box, &scattered}) {
      DiagonalTally<std::uint64_t> tally(21, *sizes);
      std::size_t after_first = 0;
      for (int round = 0; round < 3; ++round) {
        add_all(tally, *points);
        EXPECT_EQ(tally.pair_total(), model::pair_total(*points));
        tally.reset();
        EXPECT_EQ(tally.pair_total(), 0u);
        const std::size_t now = tally.sums().kept_bytes() + tally.differences().kept_bytes();
        if (round == 0) after_first = now;
        // The direct arrays, within the budget, are kept either way.
        if (keeps) {
          EXPECT_EQ(now, after_first);
        } else {
          // The four tables' first two slots, and the direct arrays.
          EXPECT_LE(now, 4 * 2 * sizeof(SlotStore::Slot) + (points == &box ? 2 * sizes->direct_budget : 0));
        }
      }
      if (keeps) {
        EXPECT_GT(after_first, 4 * 2 * sizeof(SlotStore::Slot) + (points == &box ? 0 : 2 * sizes->direct_budget));
      }
    }
  }
}

// A count that promises far more points than come (the largest, as for
// bare points) plans a log for the points that did come, not for the count:
// 250,000 scattered 19-digit points take tables and logs of 11 MiB, where
// parts planned for the count (4096 a log, each with chunks of its own) take
// 21.
TEST(DiagonalTally, ALogUnderALyingCountIsPlannedForThePointsSeen) {
  std::mt19937_64 rng(31);
  std::vector<Point> points;
  const std::int64_t low = 1000000000000000000, span = 8000000000000000000;
  for (int k = 0; k < 250000; ++k) {
    auto coordinate = [&] {
      const std::int64_t v = low + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
      return rng() % 2 ? v : -v;
    };
    points.push_back({coordinate(), coordinate()});
  }
  DiagonalTally<std::uint64_t> tally(4);
  tally.expect(UINT64_MAX);
  for (std::size_t i = 0; i < points.size(); i += 4096)
    tally.add(points.data() + i, std::min<std::size_t>(4096, points.size() - i));
  EXPECT_TRUE(tally.sums().logging());
  EXPECT_TRUE(tally.differences().logging());
  const std::size_t bytes = tally.sums().kept_bytes() + tally.differences().kept_bytes();
  EXPECT_LE(bytes, std::size_t{16} << 20) << bytes;
  EXPECT_EQ(tally.pair_total(), 0u);
}

TEST(DiagonalTally, CountsDenseKeysDirectly) {
  // Random points in a box: their sums and differences fill a range, and
  // the tally switches to counting them in an array once its table is large
  // enough to be worth it; scattered keys never do.
  std::mt19937_64 rng(4);
  Points box, scattered;
  for (int k = 0; k < 150000; ++k) {
    box.emplace_back(static_cast<std::int64_t>(rng() % 100001) - 50000,
                     static_cast<std::int64_t>(rng() % 100001) - 50000);
    scattered.emplace_back(static_cast<std::int64_t>(rng() >> 2), static_cast<std::int64_t>(rng() >> 2));
  }
  // One point 70000 times among them: its counts pass the direct array's
  // mark and go on in its side map.
  box.insert(box.end(), 70000, {7, -3});
  std::shuffle(box.begin(), box.end(), rng);
  for (const auto& [name, points, direct] : {std::tuple{"box", &box, true}, {"scattered", &scattered, false}}) {
    SCOPED_TRACE(name);
    DiagonalTally<std::uint64_t> tally(3);
    add_all(tally, *points);
    EXPECT_EQ(tally.sums().direct_length() != 0, direct);
    EXPECT_EQ(tally.differences().direct_length() != 0, direct);
    EXPECT_EQ(tally.pair_total(), model::pair_total(*points));
    tally.reset();
    EXPECT_EQ(tally.sums().direct_length(), 0u);
    EXPECT_EQ(tally.pair_total(), 0u);
  }
}

TEST(DiagonalTally, DenseKeysOfALargeCaseGoDirectAtTheFirstLook) {
  // A case that says it has two million points, of which the first 80000
  // lie in a box of side 2 * 10^6 (sums and differences over 4 * 10^6
  // values, which a table of a few thousand keys would not show to be
  // dense): its tables jump by the count, yet reach the look at direct
  // counting as full as doubling leaves them, and go direct there, before
  // any table of their count's size is taken.
  std::mt19937_64 rng(8);
  Points box;
  for (int k = 0; k < 80000; ++k)
    box.emplace_back(static_cast<std::int64_t>(rng() % 2000001) - 1000000,
                     static_cast<std::int64_t>(rng() % 2000001) - 1000000);
  DiagonalTally<std::uint64_t> tally(9, no_mid_look);
  tally.expect(2000000);
  std::vector<Point> some;
  for (auto [x, y] : box) some.push_back({x, y});
  for (std::size_t i = 0; i < some.size(); i += 4096)
    tally.add(some.data() + i, std::min<std::size_t>(4096, some.size() - i));
  EXPECT_NE(tally.sums().direct_length(), 0u);
  EXPECT_NE(tally.differences().direct_length(), 0u);
  EXPECT_LE(tally.sums().table().growths(), 12u);
  EXPECT_EQ(tally.pair_total(), model::pair_total(box));
}

// Dense keys of a case that promises many points go direct at the early
// look, from a table of a few thousand keys, by the keys its points would
// bring at the rate they have come; a case that promises few waits for the
// look at direct_from, and keys that could never fill their range go to logs
// as before, and so do the keys past the array when they are so spread.
TEST(DiagonalTally, DenseKeysOfALargeCaseGoDirectAtTheEarlyLook) {
  std::mt19937_64 rng(12);
  Points box, far;
  for (int k = 0; k < 20000; ++k) {
    box.emplace_back(static_cast<std::int64_t>(rng() % 2000001) - 1000000,
                     static_cast<std::int64_t>(rng() % 2000001) - 1000000);
    far.emplace_back(static_cast<std::int64_t>(rng() >> 2), static_cast<std::int64_t>(rng() >> 2));
  }
  // Points on a line, each with sums and differences of its own, under the
  // largest count: the keys to come, as many as the count, pass 2^64 as a
  // double.
  Points line;
  for (int k = 0; k < 20000; ++k) line.emplace_back(k, 0);
  // A case whose first points lie in the box and the rest far apart: the
  // box's keys go direct, and the far keys beyond the array, nearly all new,
  // to logs, with the direct counts kept.
  Points mixed(box.begin(), box.begin() + 4000);
  mixed.insert(mixed.end(), far.begin(), far.end());
  mixed.insert(mixed.end(), box.begin(), box.begin() + 100);
  // Then points at the box's corners and beyond, past any array's room.
  for (std::int64_t d : {1000000, 1100000, 3000000, -3000000, 40000000})
    for (int copies = 0; copies < 3; ++copies) {
      box.emplace_back(d, d);
      box.emplace_back(d, -d);
    }
  const TallySizes standard;
  struct Shape {
    const char* name;
    const Points* points;
    std::uint64_t promised;
    bool direct, logs;
  };
  // The box's 20000 points bring about 20000 keys of each kind over a range
  // of 4 * 10^6: a tenth of what a table must hold before direct_from's look
  // takes them, but two million points at that rate would fill it.
  const Shape shapes[] = {{"a box, two million points promised", &box, 2000000, true, false},
                          {"a line, the largest count", &line, UINT64_MAX, true, false},
                          {"a box, its own count", &box, box.size(), false, false},
                          {"far apart, two million points promised", &far, 2000000, false, true},
                          {"a box, then far apart", &mixed, 2000000, true, true}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    DiagonalTally<std::uint64_t> tally(5, no_mid_look);
    tally.expect(shape.promised);
    std::vector<Point> some;
    for (auto [x, y] : *shape.points) some.push_back({x, y});
    for (std::size_t i = 0; i < some.size(); i += 1000)
      tally.add(some.data() + i, std::min<std::size_t>(1000, some.size() - i));
    EXPECT_EQ(tally.sums().direct_length() != 0, shape.direct);
    EXPECT_EQ(tally.differences().direct_length() != 0, shape.direct);
    EXPECT_EQ(tally.sums().logging(), shape.logs);
    if (shape.direct) {
      EXPECT_LT(tally.sums().table().capacity(), standard.direct_from);
    }
    EXPECT_EQ(tally.pair_total(), model::pair_total(*shape.points));
    std::set<__int128> sums;
    for (auto [x, y] : *shape.points) sums.insert(__int128{x} + y);
    EXPECT_EQ(tally.distinct_sums(), sums.size());
  }
}

// A case whose count says it has enough points to fill a short range goes
// direct at its one mid look, a few dozen keys in, at the programs' own
// sizes, and so does a large case whose keys are too few to reach its early
// look; one that could not fill its range, a wider range than stays in
// cache for as few points, a case too small or without a count stay in the
// table.  Cases one after another through one tally, as a thread's own
// tally takes them: a table that stays in cache keeps its slots when its
// kind goes direct, so the next case's table does not grow.
// Where a kind's keys went at the mid look, judged by the counter's state
// at the case's end.
enum class Went { table, direct, sorted };
template <class Kind>
Went where_went(const Kind& kind) {
  if (kind.direct_length() != 0) return Went::direct;
  return kind.sorting() ? Went::sorted : Went::table;
}

TEST(DiagonalTally, TheMidLookSendsDenseKeysDirectAndScatteredOnesToASortedList) {
  std::mt19937_64 rng(21);
  auto random = [&](std::size_t n, std::int64_t half) { return model::random_box(rng, n, half); };
  struct Shape {
    const char* name;
    Points points;
    std::uint64_t promised;  // 0: the case's own count
    Went went;
  };
  const Shape shapes[] = {
      {"6000 points in a box of side 2 * 10^4", random(6000, 10000), 0, Went::direct},
      {"the same again", random(6000, 10000), 0, Went::direct},
      {"1000 points in that box", random(1000, 10000), 0, Went::direct},
      {"30000 points in a box of side 2 * 10^5", random(30000, 100000), 0, Went::direct},
      {"3000 points there: the array past the cache", random(3000, 100000), 0, Went::sorted},
      {"6000 points in a box of side 2 * 10^6: too few to fill it", random(6000, 1000000), 0, Went::sorted},
      {"the same again", random(6000, 1000000), 0, Went::sorted},
      {"50000 points there", random(50000, 1000000), 0, Went::sorted},
      {"1000 points there: a table within the first cache", random(1000, 1000000), 0, Went::table},
      {"6000 points in a box of side 2 * 10^12: too far apart for a list", random(6000, 1000000000000), 0,
       Went::table},
      {"200000 points in a box of side 2 * 10^6: more than a list holds", random(200000, 1000000), 0,
       Went::direct},
      {"500 points in the small box", random(500, 10000), 0, Went::direct},
      {"200 points there: below the mid look", random(200, 10000), 0, Went::table},
      {"6000 points, no count said", random(6000, 10000), UINT64_MAX, Went::table},
      {"6000 points promised, 400 come", random(400, 10000), 6000, Went::direct},
      {"6000 points promised, 400 come, scattered", random(400, 1000000), 6000, Went::sorted},
      {"40000 points in a box of side 1400: too few keys for the early look", random(40000, 700), 0, Went::direct},
      {"3000 points of the small box, two million promised", random(3000, 10000), 2000000, Went::direct},
  };
  DiagonalTally<std::uint64_t> tally(5);
  std::size_t growths = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::uint64_t promised = shape.promised == 0 ? shape.points.size() : shape.promised;
    tally.expect(promised == UINT64_MAX ? 0 : promised);
    add_batches(tally, shape.points);
    EXPECT_EQ(where_went(tally.sums()), shape.went);
    EXPECT_EQ(where_went(tally.differences()), shape.went);
    EXPECT_EQ(tally.pair_total(), model::pair_total(shape.points));
    std::set<__int128> sums;
    for (auto [x, y] : shape.points) sums.insert(__int128{x} + y);
    EXPECT_EQ(tally.distinct_sums(), sums.size());
    // The second case of a shape grows no table: a direct kind's table
    // keeps its slots, and a sorting kind's keys never reach it.
    if (shape.name == std::string("the same again")) {
      EXPECT_EQ(tally.sums().table().growths(), growths);
    }
    growths = tally.sums().table().growths();
    tally.reset();
  }
  // Sums far apart beside differences close together: one kind sorts while
  // the other counts directly, each on its own from the look on.
  Points line;
  for (const auto& [x, y] : random(6000, 1000000)) line.push_back({x, x + (y & 63)});
  tally.expect(line.size());
  add_batches(tally, line);
  EXPECT_EQ(where_went(tally.sums()), Went::sorted);
  EXPECT_EQ(where_went(tally.differences()), Went::direct);
  EXPECT_EQ(tally.pair_total(), model::pair_total(line));
}

// A sorted list that can't hold a key, or holds all it may, sends its keys to
// the table, which counts the rest of the case exactly; a tally that merges
// one, or saves its counts, finds every key of its list.
TEST(DiagonalTally, ASortedListGivesItsKeysToTheTableWhenItCantTakeOne) {
  std::mt19937_64 rng(33);
  auto random = [&](std::size_t n, std::int64_t half) { return model::random_box(rng, n, half); };
  auto then = [](Points a, const Points& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const TallySizes sizes{.sort_most = 8192};
  struct Shape {
    const char* name;
    Points points;
    std::uint64_t promised;  // 0: the case's own count
    bool sorting;            // still at the end
  };
  const Shape shapes[] = {
      {"a list to the end", random(6000, 1000000), 0, true},
      {"keys 2^40 away after the list began", then(random(3000, 1000000), random(3000, std::int64_t{1} << 40)), 0,
       false},
      {"keys just within 2^31 of the list's", then(random(3000, 1000000), {{0, std::int64_t{1} << 30}}), 0, true},
      {"more points than a list holds, under a count of 6000", random(20000, 1000000), 6000, false},
      {"as many as it holds", random(8192, 1000000), 6000, true},
      {"sums beyond 64 bits beside the list", then(random(5000, 1000000), Points(600, {kMax, kMax})), 0, true},
      {"repeated points", then(random(3000, 1000000), Points(3000, {7, -7})), 0, true},
  };
  DiagonalTally<std::uint64_t> tally(7, sizes);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    tally.expect(shape.promised == 0 ? shape.points.size() : shape.promised);
    add_batches(tally, shape.points);
    EXPECT_EQ(tally.sums().sorting(), shape.sorting);
    EXPECT_LE(tally.sums().sorted_entries(), sizes.sort_most);
    const u128 expected = model::pair_total(shape.points);
    EXPECT_EQ(tally.pair_total(), expected);
    std::set<__int128> sums;
    for (auto [x, y] : shape.points) sums.insert(__int128{x} + y);
    EXPECT_EQ(tally.distinct_sums(), sums.size());
    // Merged into a tally of its own, and into one whose kinds sort a case
    // of their own (a key counted more than once there goes to its table);
    // and its counts read back.
    DiagonalTally<std::uint64_t> merged(8, sizes);
    merged.merge(tally);
    EXPECT_EQ(merged.pair_total(), expected);
    DiagonalTally<std::uint64_t> sorting(9, sizes);
    const Points own = random(3000, 1000000);
    sorting.expect(6000);
    add_batches(sorting, own);
    ASSERT_TRUE(sorting.sums().sorting());
    sorting.merge(tally);
    EXPECT_EQ(sorting.pair_total(), model::pair_total(then(own, shape.points)));
    u128 from_counts = 0;
    tally.sums().for_each_count([&](std::uint64_t, std::uint64_t c, bool) { from_counts += u128{c} * (c - 1); });
    tally.differences().for_each_count(
        [&](std::uint64_t, std::uint64_t c, bool) { from_counts += u128{c} * (c - 1); });
    EXPECT_EQ(from_counts, expected);
    tally.reset();
  }
}

TEST(DiagonalTally, KeysBeyond64BitsGrowByTheCaseCountToo) {
  // A case of 2000 points, given one at a time, half of whose sums leave 64
  // bits: each table that takes keys jumps from eight slots to the size it
  // ends at (2048 for the two halves of the sums, 4096 for the differences,
  // all apart), judging by the share of the points that brought it a new key.
  Points points;
  for (std::int64_t k = 0; k < 2000; ++k) points.push_back({k % 2 == 0 ? kMax - k : k, 2 * k + 1});
  const TallySizes sizes{
      .table = {.first_capacity = 2}, .cached_capacity = 0, .direct_from = SIZE_MAX, .jump_from = 8, .mid_case = 0};
  DiagonalTally<std::uint64_t> tally(4, sizes);
  tally.expect(points.size());
  for (auto [x, y] : points) tally.add(x, y);
  EXPECT_EQ(tally.pair_total(), 0u);
  const auto& sums = tally.sums();
  const auto& differences = tally.differences();
  EXPECT_EQ(sums.table().size(), 1000u);
  EXPECT_EQ(sums.wide_table().size(), 1000u);
  EXPECT_EQ(differences.table().size(), 2000u);
  // 2 -> 4 -> 8 slots by doubling, then one jump.
  EXPECT_EQ(sums.table().growths(), 3u);
  EXPECT_EQ(sums.wide_table().growths(), 3u);
  EXPECT_EQ(differences.table().growths(), 3u);
}

TEST(DiagonalTally, CountsAtTheDirectLimitMoveOverExactly) {
  // A key with exactly as many points as the direct array's mark when direct
  // counting starts: its count must move to the side map, not stand in the
  // array as the mark with nothing behind it.  Tables start at two slots and
  // look at direct counting at eight: the fourth distinct key gets there.
  const TallySizes sizes{.table = tiny, .direct_from = 8, .direct_budget = 4096, .costs = pays};
  constexpr std::size_t mark = std::numeric_limits<DiagonalCounter<Diagonal::sum, std::uint64_t>::Direct::Place>::max();
  for (std::size_t copies : {mark - 1, mark, mark + 1, 3 * mark}) {
    SCOPED_TRACE(copies);
    // The copies, then the keys that start direct counting, then more
    // copies, each part in batches of its own.
    const Points parts[] = {Points(copies, {0, 0}), {{1, 0}, {2, 0}, {3, 0}}, Points(5, {0, 0})};
    DiagonalTally<std::uint64_t> tally(5, sizes);
    Points all;
    for (const Points& part : parts) all.insert(all.end(), part.begin(), part.end());
    tally.expect(all.size());
    for (const Points& part : parts) add_batches(tally, part);
    EXPECT_NE(tally.sums().direct_length(), 0u);
    EXPECT_EQ(tally.pair_total(), model::pair_total(all));
  }
}

// Whole cases of a few points, counted pair by pair, through every kernel
// this CPU runs: the fixtures, and random cases of up to 33 points from a
// pool where keys leave 64 bits, against the model.
TEST(DiagonalTally, FewPointsCountedPairByPair) {
  auto leaves_64_bits = [](const Points& points) {
    for (auto [x, y] : points) {
      std::int64_t k;
      if (__builtin_sub_overflow(y, x, &k) || __builtin_add_overflow(x, y, &k)) return true;
    }
    return false;
  };
  for (const PairKernel& kernel : pair_kernels()) {
    if (!kernel.supported()) continue;
    SCOPED_TRACE(std::string(kernel.name));
    DiagonalTally<std::uint64_t> tally(13, {}, kernel);
    EXPECT_EQ(tally.few_points(), kernel.pays_up_to);
    auto few = [&](const Points& points, u128& total) {
      std::vector<Point> some;
      for (auto [x, y] : points) some.push_back({x, y});
      return tally.count_few(some.data(), some.size(), total);
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      u128 total = 7;
      ASSERT_EQ(few(c.points, total), !leaves_64_bits(c.points));
      if (!leaves_64_bits(c.points)) {
        EXPECT_EQ(total, c.total);
      }
    }
    std::mt19937_64 rng(17);
    const std::vector<std::int64_t> pool = {0, 1, -1, 2, 5, kMax, kMin, kMax / 2 + 1, -(kMax / 2) - 1};
    for (int round = 0; round < 4000; ++round) {
      Points points;
      std::size_t n = rng() % 34;
      for (std::size_t i = 0; i < n; ++i) points.emplace_back(pool[rng() % pool.size()], pool[rng() % pool.size()]);
      SCOPED_TRACE("round " + std::to_string(round));
      u128 total = 7;
      bool counted = few(points, total);
      ASSERT_EQ(counted, n <= tally.few_points() && !leaves_64_bits(points));
      if (!counted) continue;
      EXPECT_EQ(total, model::pair_total(points));
    }
    // Turned off, or asked for more than the kernel pays for.
    u128 total = 0;
    std::vector<Point> same(40, Point{3, 4});
    const std::size_t most = kernel.pays_up_to;
    DiagonalTally<std::uint64_t> larger(1, {.few_points = 1000}, kernel);
    EXPECT_FALSE(larger.count_few(same.data(), most + 1, total));
    ASSERT_TRUE(larger.count_few(same.data(), most, total));
    EXPECT_EQ(total, u128{2 * most * (most - 1)});
    EXPECT_FALSE(DiagonalTally<std::uint64_t>(1, {.few_points = 0}, kernel).count_few(same.data(), 2, total));
  }
}

// The pair kernels directly, on keys with many equal among them and
// anything at all in the keys they may read past n: every kernel counts
// what the portable one (the last of the list) counts.
TEST(DiagonalTally, PairKernelsCountTheSame) {
  std::mt19937_64 rng(23);
  const PairKernel& portable = pair_kernels().back();
  ASSERT_EQ(portable.name, "portable");
  for (int round = 0; round < 20000; ++round) {
    std::uint64_t a[PairKernel::max_keys], b[PairKernel::max_keys];
    std::size_t n = rng() % (PairKernel::max_keys + 1);
    std::uint64_t spread = 1 + rng() % 8;
    for (std::size_t i = 0; i < PairKernel::max_keys; ++i) {
      a[i] = i < n ? rng() % spread : rng() % 2;
      b[i] = i < n ? (rng() % spread) << 63 : rng() % 2;
    }
    std::uint64_t want = portable.equal_pairs(a, b, n);
    for (const PairKernel& kernel : pair_kernels()) {
      if (kernel.supported()) {
        ASSERT_EQ(kernel.equal_pairs(a, b, n), want) << kernel.name << " " << round;
      }
    }
  }
}

TEST(DiagonalTally, KeepsSumAndDifferenceKeysApart) {
  DiagonalTally<std::uint64_t> tally;
  // (0,0), (1,1), (2,2): one difference diagonal, three sum diagonals.
  for (std::int64_t k = 0; k < 3; ++k) tally.add(k, k);
  EXPECT_EQ(tally.distinct_sums(), 3u);
  EXPECT_EQ(tally.distinct_differences(), 1u);
}

TEST(DiagonalTally, ResetStartsEmptyAndStaysCorrectAfterALargeCase) {
  DiagonalTally<std::uint64_t> tally(42);
  for (std::int64_t k = 0; k < 100000; ++k) tally.add(k, 3 * k);  // all keys distinct
  EXPECT_EQ(tally.pair_total(), 0u);
  std::size_t grown = tally.sum_table().capacity();
  tally.reset();
  EXPECT_EQ(tally.distinct_sums(), 0u);
  EXPECT_EQ(tally.pair_total(), 0u);
  // A small case after it: the large storage is not kept for it.
  tally.add(1, 1);
  tally.add(1, 1);
  EXPECT_EQ(tally.pair_total(), 4u);
  tally.reset();
  EXPECT_LT(tally.sum_table().capacity(), grown);
}

// A reset between cases leaves nothing of the last case, in every layout,
// for the next case counted of both kinds at once or of each on its own,
// with its count given or not.  The next case's points repeat the last
// case's, so anything left shows in the total.
TEST(DiagonalTally, ResetLeavesNothingOfTheLastCase) {
  Points last;
  for (std::int64_t k = 0; k < 3000; ++k) last.push_back({k % 700, 3 * k});
  const Points next = {{0, 0}, {1, 2}, {2, 1}, {0, 0}};  // sums 0 and 3, each twice
  const u128 next_total = model::pair_total(next);
  std::vector<Point> next_points;
  for (auto [x, y] : next) next_points.push_back({x, y});
  const std::size_t n = next_points.size();
  for (const auto& layout : layouts) {
    for (bool expected : {false, true}) {
      for (bool apart : {false, true}) {
        SCOPED_TRACE(std::string(layout.name) + (expected ? ", expected" : "") + (apart ? ", apart" : ""));
        DiagonalTally<std::uint64_t> tally(9, layout.sizes);
        add_all(tally, last);
        tally.reset();
        EXPECT_EQ(tally.pair_total(), 0u);
        EXPECT_EQ(tally.distinct_sums() + tally.distinct_differences(), 0u);
        if (apart) {
          if (expected) tally.sums().expect(n);
          tally.sums().add(next_points.data(), n);
          if (expected) tally.differences().expect(n);
          tally.differences().add(next_points.data(), n);
        } else {
          if (expected) tally.expect(n);
          tally.add(next_points.data(), n);
        }
        EXPECT_EQ(tally.pair_total(), next_total);
        EXPECT_EQ(tally.distinct_sums(), 2u);
      }
    }
  }
}

TEST(DiagonalTally, SeedsDifferAndDoNotChangeTotals) {
  DiagonalTally<std::uint64_t> a(1), b(0xdeadbeef);
  EXPECT_NE(a.sum_table().hash(7), b.sum_table().hash(7));
  EXPECT_NE(random_seed(), random_seed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(total_of(a, c.points), total_of(b, c.points));
  }
}

}  // namespace
}  // namespace diag
