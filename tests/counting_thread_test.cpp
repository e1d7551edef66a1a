// The counting thread's rule on who counts the sums: the reading side takes
// them over while they go to a key log, and only then; the totals are the
// same whichever side counts them.
#include "memory_io.hpp"
#include "models.hpp"
#include "run/counting_thread.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace diag {
namespace {

TEST(CountingThread, TheReadingSideTakesTheSumsWhileTheyLog) {
  EXPECT_TRUE(sums_on_reader(true));
  EXPECT_FALSE(sums_on_reader(false));

  // Sizes at which a few hundred scattered points log, and every table
  // counts in the batched way, as out of the cache.
  const TallySizes sizes{.table = {.first_capacity = 2}, .cached_capacity = 0, .direct_from = 64,
                         .direct_budget = 4096, .log_from = 4, .log_first_room = 1,
                         .log_chunk_keys = 2, .log_part_keys = 4, .costs = RouteCosts::every_route_pays()};
  std::mt19937_64 rng(5);
  struct Row {
    const char* name;
    std::vector<Point> points;
    bool taken;
  };
  std::vector<Row> rows = {{"scattered keys, which log", {}, true},
                           {"points in a box, their few keys in a table", {}, false},
                           {"one point again and again, in the table", {}, false}};
  for (int i = 0; i < 600; ++i) {
    rows[0].points.push_back({static_cast<std::int64_t>(rng() >> 2), static_cast<std::int64_t>(rng() >> 2)});
    rows[1].points.push_back({static_cast<std::int64_t>(rng() % 9), static_cast<std::int64_t>(rng() % 9)});
    rows[2].points.push_back({3, -7});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemorySink sink;
    LineWriter out(sink);
    DiagonalTally<std::uint64_t> tally(rng(), sizes);
    CaseCounter<WideProgram> counter(tally, out, LineFormat{.pairs = true});
    const Pipelining shape{.two_threads = true, .batch_points = 3, .batch_cases = 2, .ring = 2};
    std::uint64_t taken;
    {
      CountOnThread<WideProgram> route(counter, tally, shape);
      Batch* batch = route.first();
      for (const Point& p : row.points) {
        if (batch->room() == 0) batch = route.next(batch, false);
        ASSERT_NE(batch, nullptr);
        batch->open_count = row.points.size();
        batch->points[batch->size++] = p;
      }
      batch->ends[batch->end_count++] = CaseEnd{batch->size, row.points.size(), 0};
      ASSERT_TRUE(route.finish(batch));
      taken = route.sums_taken();
    }
    out.flush();
    std::vector<std::pair<std::int64_t, std::int64_t>> model_points;
    for (const Point& p : row.points) model_points.emplace_back(p.x, p.y);
    EXPECT_EQ(sink.text, std::to_string(static_cast<std::uint64_t>(model::pair_total(model_points))) + "\n");
    EXPECT_EQ(taken > 0, row.taken) << taken;
  }
}

}  // namespace
}  // namespace diag
