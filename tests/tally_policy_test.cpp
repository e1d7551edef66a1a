// The tally's policy as a table of rows: what a kind of diagonal has seen,
// and where its keys go next, at thresholds made small.
#include "count/tally_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace diag {
namespace {

// Direct counting and logs from 64 slots, an early look at 8 in a case of
// at least 1000 points, direct arrays of 4096 bytes; costs under which every
// route pays while a point is to come (the cost model has rows of its own,
// at the programs' sizes).
constexpr TallySizes small{.direct_from = 64, .direct_budget = 4096, .log_from = 64, .large_case = 1000,
                           .early_look_from = 8, .jump_from = 8, .costs = RouteCosts::every_route_pays()};

struct Row {
  const char* name;
  KindSeen seen;
  Route route;
  std::int64_t base = 0;
  std::uint64_t length = 0;
};

KindSeen table(std::size_t slots, std::size_t keys, std::int64_t low, std::int64_t high, std::uint64_t points,
               std::uint64_t promised) {
  KindSeen s;
  s.slots = slots;
  s.keys = keys;
  s.low = low;
  s.high = high;
  s.points = points;
  s.promised = promised;
  return s;
}
KindSeen direct(KindSeen s) {
  s.direct = true;
  return s;
}
KindSeen wide(KindSeen s, std::size_t wide_keys) {
  s.wide_keys = wide_keys;
  return s;
}
KindSeen declined(KindSeen s) {
  s.declined = true;
  return s;
}
KindSeen logging(std::size_t entries, double distinct) {
  KindSeen s = table(64, 0, INT64_MAX, INT64_MIN, entries, 2 * entries);
  s.logging = true;
  s.log_entries = entries;
  s.log_distinct = distinct;
  return s;
}

constexpr std::int64_t far = std::int64_t{1} << 50;

// Each row's decision: its route, and for a direct one its range.
template <std::size_t N>
void expect_routes(const Row (&rows)[N], const TallySizes& sizes) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Decision d = decide(row.seen, sizes);
    EXPECT_EQ(d.route, row.route);
    if (row.route == Route::direct) {
      EXPECT_EQ(d.base, row.base);
      EXPECT_EQ(d.length, row.length);
    }
  }
}

TEST(TallyPolicy, RoutesTheKeysByWhatTheyHaveSeen) {
  const Row rows[] = {
      // The look at direct_from: keys that fill their range at one place in
      // 128 or more go direct, over the range and a 1024th of it either side.
      {"a box, filled", table(64, 40, 0, 99, 50, 60), Route::direct, 0, 100},
      {"a range of 128 places a key", table(64, 16, 0, 2047, 100, 0), Route::direct, -2, 2052},
      {"a range of one more", table(64, 16, 0, 2048, 100, 0), Route::table},
      {"a range whose array passes the budget", table(64, 40, 0, 4100, 100, 0), Route::table},
      {"a budget of the table's next doubling", table(1024, 700, 0, 24000, 800, 0), Route::direct, -23,
       24001 + 46},
      {"keys up to the largest", table(64, 11, INT64_MAX - 10, INT64_MAX, 11, 0), Route::direct, INT64_MAX - 10,
       11},
      {"keys down to the smallest", table(64, 11, INT64_MIN, INT64_MIN + 10, 11, 0), Route::direct, INT64_MIN, 11},
      // Scattered keys log where nearly every point brought one and as many
      // points again are promised.
      {"scattered, nearly all new", table(64, 40, -far, far, 50, 100), Route::log},
      {"scattered, half of the points new keys", table(64, 25, -far, far, 50, 100), Route::log},
      {"scattered, fewer than half new", table(64, 24, -far, far, 50, 100), Route::table},
      {"scattered, half of them beyond 64 bits", wide(table(64, 13, -far, far, 50, 100), 12), Route::log},
      {"scattered, fewer than half new of both widths", wide(table(64, 12, -far, far, 50, 100), 12),
       Route::table},
      {"scattered, one point short of as many again", table(64, 40, -far, far, 50, 99), Route::table},
      {"scattered, no count said", table(64, 40, -far, far, 50, 0), Route::table},
      {"scattered, a log given back this case", declined(table(64, 40, -far, far, 50, 100)), Route::table},
      {"scattered, beyond direct counts", direct(table(64, 40, -far, far, 50, 100)), Route::log},
      {"a box beyond direct counts", direct(table(64, 40, 0, 99, 50, 60)), Route::table},
      {"no keys", table(64, 0, INT64_MAX, INT64_MIN, 50, 100), Route::table},
      // The early look, in a large case: keys judged by the promised
      // points at the rate new ones came, with a 16th to spare either side.
      {"early, a box the case would fill", table(8, 6, 0, 2047, 6, 1000), Route::direct, -128, 2304},
      {"early, a box its points so far fill", table(8, 6, 0, 2047, 6, 999), Route::table},
      {"early, a box under the largest count", table(8, 6, 0, 2047, 6, UINT64_MAX), Route::direct, -128, 2304},
      {"early, keys spread wider than the case could fill", table(8, 6, 0, 128000, 6, 1000), Route::log},
      {"early, keys the case could just fill", table(8, 6, 0, 127999, 6, 1000), Route::table},
      {"early, spread wide in a smaller case", table(8, 6, -far, far, 6, 999), Route::table},
      {"early, spread wide, few of them new", table(8, 2, -far, far, 6, 1000), Route::table},
      {"early, spread wide beyond direct counts", direct(table(8, 6, -far, far, 6, 1000)), Route::log},
      {"before the early look", table(4, 3, -far, far, 3, 1000), Route::table},
      // A log goes back to the tables once it holds more than two entries
      // a distinct key, by its estimate.
      {"a log of two entries a key", logging(200, 100), Route::log},
      {"a log of one more", logging(201, 100), Route::tables},
  };
  expect_routes(rows, small);
}

TEST(TallyPolicy, ThresholdsTurnedOffTakeTheirRoutesAway) {
  TallySizes no_logs = small;
  no_logs.log_from = 0;
  EXPECT_EQ(decide(table(64, 40, -far, far, 50, 100), no_logs).route, Route::table);
  EXPECT_EQ(decide(table(8, 6, 0, 2047, 6, 1000), no_logs).route, Route::table);
  TallySizes no_early = small;
  no_early.early_look_from = 0;
  EXPECT_EQ(decide(table(8, 6, 0, 128000, 6, 1000), no_early).route, Route::table);
  EXPECT_EQ(decide(table(64, 40, -far, far, 50, 100), no_early).route, Route::log);
}

// The cost model at the programs' own sizes and costs: a route is taken
// only where the rest of the case pays for it.  Keys like those of random
// points in a box of side 2 * 10^6 (a range of about 3.9 * 10^6) and of
// scattered 19-digit points, at the early look (the first 3135 keys of a
// table reaching 2^13 slots) and at the look at 2^17 slots, in cases of
// every size around the points where a route starts to pay (a direct array
// from about 115,000 points, a log from about 197,000, where the tables
// would pass 2^18 slots).
TEST(TallyPolicy, TakesARouteOnlyWhereTheRestOfTheCasePaysForIt) {
  const TallySizes standard;
  constexpr std::int64_t box = 1950000;
  auto early_box = [&](std::uint64_t promised) { return table(8192, 3135, -box, box, 3136, promised); };
  auto late_box = [&](std::uint64_t promised) { return table(131072, 49153, -box, box, 49600, promised); };
  auto early_far = [&](std::uint64_t promised) { return table(8192, 3135, -far, far, 3136, promised); };
  auto late_far = [&](std::uint64_t promised) { return table(131072, 49153, -far, far, 49200, promised); };
  const Row rows[] = {
      {"a box, a case of 50000", early_box(50000), Route::table},
      {"a box, a case of 100000", early_box(100000), Route::table},
      {"a box, a case of 131072", early_box(131072), Route::direct, -2193750, 4387501},
      {"a box, a case of 250000", early_box(250000), Route::direct, -2193750, 4387501},
      {"a box, two million", early_box(2000000), Route::direct, -2193750, 4387501},
      {"a box, no count said: no early look", early_box(0), Route::table},
      {"a box late in a case of 50000", late_box(50000), Route::table},
      {"a box late in a case of 150000", late_box(150000), Route::table},
      // The 49153 keys to move into the array tip it.
      {"a box late in a case of 175000", late_box(175000), Route::table},
      {"a box late in a case of 250000", late_box(250000), Route::direct, -1953808, 3907617},
      // A table past 2^18 slots, its keys over 16 * 10^6 values: an array of
      // the whole budget and 196609 keys to move cost more than the 100000
      // points to come would save.
      {"a wide box late, 100000 points to come", table(524288, 196609, -8000000, 8000000, 200000, 300000),
       Route::table},
      {"a wide box late, 400000 points to come", table(524288, 196609, -8000000, 8000000, 200000, 600000),
       Route::direct, -8015625, 16031251},
      {"far apart, a case of 100000", early_far(100000), Route::table},
      {"far apart, a case of 131072", early_far(131072), Route::table},
      {"far apart, a case of 180000", early_far(180000), Route::table},
      {"far apart, a case of 250000", early_far(250000), Route::log},
      {"far apart, a million", early_far(1000000), Route::log},
      // Keys that so many points could fill wait for the late look.
      {"far apart, the largest count", early_far(UINT64_MAX), Route::table},
      {"far apart late under the largest count", late_far(UINT64_MAX), Route::log},
      {"far apart late in a case of 150000", late_far(150000), Route::table},
      {"far apart late in a case of 250000", late_far(250000), Route::log},
  };
  expect_routes(rows, standard);
}

// The mid look at the programs' sizes: the first 49 keys of a case (its
// table reaching 128 slots), in boxes like those of random points of side
// 2 * 10^4, 2 * 10^5 and 2 * 10^6, the array with an eighth of the range to
// spare on either side.  A short array pays from a few hundred points
// against a table that stays in cache; against one that would grow past
// it, by the costs of the early look (an array of 475 KB in a case of
// 32767, not of 10000); a range the case's points could not fill never; the
// keys of a large case are looked at so too, before its early look, which
// judges those whose array costs more than half the table.
TEST(TallyPolicy, ACaseGoesDirectAtTheMidLookWhereItsArrayPays) {
  const TallySizes standard;
  auto mid = [](std::int64_t half, std::uint64_t promised) { return table(128, 49, -half, half, 50, promised); };
  const Row rows[] = {
      {"a short range, a case of 6000", mid(19000, 6000), Route::direct, -23750, 47501},
      {"a short range, a case of 600", mid(19000, 600), Route::direct, -23750, 47501},
      {"a short range, a case of 300", mid(19000, 300), Route::table},
      {"a short range, a case of 255: no mid look", mid(19000, 255), Route::table},
      {"a short range, no count said", mid(19000, 0), Route::table},
      {"a short range, before the look", table(64, 40, -19000, 19000, 40, 6000), Route::table},
      {"a short range, counted directly already", direct(mid(19000, 6000)), Route::table},
      {"a short range, a large case", mid(19000, 2000000), Route::direct, -23750, 47501},
      {"a range past the cache, a case of 6000", mid(190000, 6000), Route::sort},
      {"a range past the cache, a case of 32767", mid(190000, 32767), Route::direct, -237500, 475001},
      {"a range its points could not fill", mid(1900000, 30000), Route::sort},
      {"a wide range, two million points", mid(1900000, 2000000), Route::direct, -2375000, 4750001},
      // An array that would cost less than the table, but not half: the
      // early look judges it by more keys.
      {"a wide range, a case of 150000", mid(1900000, 150000), Route::table},
      {"a wide range, a case of 250000", mid(1900000, 250000), Route::direct, -2375000, 4750001},
      {"keys far apart, two million points", mid(far, 2000000), Route::table},
  };
  expect_routes(rows, standard);
}

TEST(TallyPolicy, KeysTooFarApartForAnArrayGoToASortedListAtTheMidLook) {
  const TallySizes standard;
  auto mid = [](std::int64_t half, std::uint64_t promised) { return table(128, 49, -half, half, 50, promised); };
  TallySizes no_lists;
  no_lists.sort_most = 0;
  const Row rows[] = {
      // Random points in a box of side 2 * 10^6, whose array costs more than
      // the list: from keys enough to leave the first cache up to the
      // list's room, in cases below 2^17 points.
      {"a wide range, a case of 6000", mid(1900000, 6000), Route::sort},
      {"a wide range, a case of 1100", mid(1900000, 1100), Route::sort},
      {"a wide range, a case of 1000: a table within the first cache", mid(1900000, 1000), Route::table},
      {"a wide range, a case of 50000", mid(1600000, 50000), Route::sort},
      // Where the array's clearing is shared by enough points, it costs less.
      {"a wide range, a case of 100000", mid(1600000, 100000), Route::direct, -2000000, 4000001},
      {"a wide range, a case of 131072: more than a list holds", mid(1600000, 131072), Route::table},
      // The passes of the sort: a range past 2^22 takes three, and its
      // array costs less.
      {"a range past 2^22, a case of 100000", mid(1900000, 100000), Route::direct, -2375000, 4750001},
      // An array that costs less than the list takes the keys.
      {"a short range, a case of 6000", mid(19000, 6000), Route::direct, -23750, 47501},
      // Keys a list of 32-bit offsets could not hold around one of them.
      {"a range of 2^31 with its room", mid((std::int64_t{1} << 30) * 4 / 5, 6000), Route::sort},
      {"a range past 2^31 with its room", mid((std::int64_t{1} << 30) * 9 / 10, 6000), Route::table},
      {"keys far apart", mid(far, 6000), Route::table},
      {"no count said", mid(1900000, 0), Route::table},
      {"before the look", table(64, 40, -1900000, 1900000, 40, 6000), Route::table},
      {"counted directly already", direct(mid(1900000, 6000)), Route::table},
  };
  expect_routes(rows, standard);
  // With lists turned off, the same keys stay in their table.
  const Row without[] = {
      {"a wide range, a case of 6000", mid(1900000, 6000), Route::table},
      {"a wide range, a case of 50000", mid(1600000, 50000), Route::table},
  };
  expect_routes(without, no_lists);
}

TEST(TallyPolicy, CostsTheRestOfTheCase) {
  const TallySizes standard;
  // The points to come, and the keys at the end: at the rate new keys came,
  // within the range seen (with an eighth to spare) when that is narrower.
  EXPECT_EQ(points_to_come(table(8192, 3000, 0, 1 << 30, 4000, 10000)), 6000u);
  EXPECT_EQ(points_to_come(table(8192, 3000, 0, 1 << 30, 4000, 0)), UINT64_MAX);
  EXPECT_EQ(points_to_come(table(8192, 3000, 0, 1 << 30, 4000, 3000)), 0u);
  EXPECT_EQ(keys_at_end(table(8192, 3000, 0, 1 << 30, 4000, 10000)), 7500u);
  EXPECT_EQ(keys_at_end(table(8192, 3000, 0, 3999, 4000, 100000)), 4500u);
  EXPECT_EQ(keys_at_end(wide(table(8192, 3000, 0, 3999, 4000, 100000), 1000)), 4000u + 96000u);
  // A table that stays in cache, one of 2^18 slots (5 doublings past it),
  // and one of 2^20 (two more, far): 2, 2 + 5 and 2 + 5 + 24 ns a point.
  EXPECT_DOUBLE_EQ(table_cost(table(8192, 1000, 0, 1 << 30, 1000, 3000), standard), 2000 * 2.0);
  EXPECT_DOUBLE_EQ(table_cost(table(8192, 1000, 0, 1 << 30, 1000, 150000), standard), 149000 * 7.0);
  EXPECT_DOUBLE_EQ(table_cost(table(8192, 1000, 0, 1 << 30, 1000, 700000), standard), 699000 * 31.0);
  // A direct array costs its points, its bytes (less where they stay in
  // cache, up to 256 KiB) and the keys moved into it; a log its points; a
  // table near the cache 10 ns a point.
  EXPECT_DOUBLE_EQ(direct_cost(table(8192, 1000, 0, 1 << 30, 1000, 3000), 1000000, standard),
                   2000 * 2.0 + 1000000 * 0.12 + 1000 * 10.0);
  EXPECT_DOUBLE_EQ(direct_cost(table(8192, 1000, 0, 1 << 30, 1000, 3000), 262144, standard),
                   2000 * 2.0 + 262144 * 0.04 + 1000 * 10.0);
  EXPECT_DOUBLE_EQ(direct_cost(table(8192, 1000, 0, 1 << 30, 1000, 3000), 262145, standard),
                   2000 * 2.0 + 262145 * 0.12 + 1000 * 10.0);
  EXPECT_DOUBLE_EQ(log_cost(table(8192, 1000, 0, 1 << 30, 1000, 3000), standard), 2000 * 15.0);
  EXPECT_DOUBLE_EQ(cached_table_cost(table(512, 256, 0, 1 << 30, 300, 3000), standard), 2700 * 10.0);
  // A sorted list: 2 ns a point and 2.5 a pass of 11 bits of the range seen
  // with an eighth to spare either side (up to 2^11 keys with it: one
  // pass; more: two).
  EXPECT_DOUBLE_EQ(sort_cost(table(512, 256, 0, 1637, 300, 3000), standard), 2700 * 4.5);
  EXPECT_DOUBLE_EQ(sort_cost(table(512, 256, 0, 1638, 300, 3000), standard), 2700 * 4.5);
  EXPECT_DOUBLE_EQ(sort_cost(table(512, 256, 0, 1639, 300, 3000), standard), 2700 * 7.0);
  EXPECT_DOUBLE_EQ(sort_cost(table(512, 256, 0, 1 << 26, 300, 3000), standard), 2700 * 9.5);
}

TEST(TallyPolicy, ReservesWhatTheCaseWouldNeedBelowTheLook) {
  // From 8 slots up to direct_from (64), a table makes room at once for the
  // keys the promised points would bring at the rate new ones came, up to
  // half of direct_from's slots (24 keys in 32), so that the look at 64
  // slots comes first; 0 where doubling (12 keys in 16) does as well.
  struct Growth {
    const char* name;
    std::size_t slots, keys;
    std::uint64_t points, promised;
    std::size_t reserve;
  };
  const Growth rows[] = {
      {"every point a new key", 8, 6, 6, 20, 20},
      {"every point new, as far as the look allows", 8, 6, 6, 100, 24},
      {"every point new, under the largest count", 8, 6, 6, UINT64_MAX, 24},
      {"a key in ten points", 8, 6, 60, 100, 0},
      {"a key in two points", 8, 6, 12, 100, 24},
      {"no more points to come", 8, 6, 6, 6, 0},
      {"no count said", 8, 6, 6, 0, 0},
      {"no points yet", 8, 0, 0, 100, 0},
      {"below jump_from", 4, 3, 3, 100, 0},
      {"at the look", 64, 40, 40, 1000, 0},
  };
  for (const Growth& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keys_to_reserve(row.slots, row.keys, row.points, row.promised, small), row.reserve);
  }
}

TEST(TallyPolicy, SchedulesItsLooks) {
  EXPECT_EQ(first_look(small, 999), 64u);
  EXPECT_EQ(first_look(small, 1000), 8u);
  TallySizes no_early = small;
  no_early.early_look_from = 0;
  EXPECT_EQ(first_look(no_early, 1000), 64u);
  // At the programs' sizes: a case of 256 points or more looked at once at
  // 128 slots, then at direct_from, or at the early look in a large case.
  const TallySizes standard;
  EXPECT_EQ(first_look(standard, 0), std::size_t{1} << 17);
  EXPECT_EQ(first_look(standard, 255), std::size_t{1} << 17);
  EXPECT_EQ(first_look(standard, 256), 128u);
  EXPECT_EQ(first_look(standard, 32768), 128u);
  EXPECT_EQ(next_look(standard, 128, 32767), std::size_t{1} << 17);
  EXPECT_EQ(next_look(standard, 128, 32768), 8192u);
  EXPECT_EQ(next_look(standard, 8192, 32768), 16384u);
  TallySizes no_mid = standard;
  no_mid.mid_case = 0;
  EXPECT_EQ(first_look(no_mid, 32767), std::size_t{1} << 17);
  EXPECT_EQ(first_look(no_mid, 32768), 8192u);
  EXPECT_EQ(next_look(small, 8, 1000), 16u);
  EXPECT_EQ(next_look(small, 32, 1000), 64u);
  EXPECT_EQ(next_look(small, 64, 1000), 128u);
  EXPECT_EQ(next_log_look(0), 64u);
  // A log plans for the case's points, or for 16 times those seen if fewer.
  EXPECT_EQ(log_plan(6000, 90000), 90000u);
  EXPECT_EQ(log_plan(6000, UINT64_MAX), 96000u);
  EXPECT_EQ(log_plan(UINT64_MAX, UINT64_MAX), SIZE_MAX);
  EXPECT_EQ(next_log_look(1000), 1314u);
}

}  // namespace
}  // namespace diag
