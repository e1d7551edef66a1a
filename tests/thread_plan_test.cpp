// The thread plan as rows: the default count from the CPUs, and what each
// count brings (the kinds of a large case apart from two threads on, the
// batches in flight and the blocks parsed ahead, each bounded).
#include "run/thread_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace diag {
namespace {

TEST(ThreadPlan, TheDefaultIsTheCpusUpToTheMostThatPay) {
  struct Row {
    unsigned cpus, threads;
  };
  for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{3, 3}, Row{4, 4}, Row{8, 4}, Row{1024, 4}}) {
    SCOPED_TRACE(row.cpus);
    EXPECT_EQ(default_threads(row.cpus), row.threads);
  }
}

TEST(ThreadPlan, EachCountItsShape) {
  struct Row {
    unsigned threads;
    bool kinds_apart;
    std::size_t ring, parse_slots;
  };
  for (const Row& row : {Row{0, false, 6, 4}, Row{1, false, 6, 4}, Row{2, true, 8, 6}, Row{4, true, 12, 10},
                         Row{8, true, 20, 18}, Row{1024, true, max_ring, max_ring}}) {
    SCOPED_TRACE(row.threads);
    const Pipelining shape = pipelining_for(row.threads);
    EXPECT_EQ(shape.threads, row.threads == 0 ? 1u : row.threads);
    EXPECT_EQ(shape.kinds_apart, row.kinds_apart);
    EXPECT_EQ(shape.ring, row.ring);
    EXPECT_EQ(split_for(row.threads).slots, row.parse_slots);
  }
}

TEST(ThreadPlan, AStreamIsSplitFromFourCpusOn) {
  struct Row {
    unsigned threads, cpus;
    bool split;
  };
  for (const Row& row : {Row{1, 8, false}, Row{2, 2, false}, Row{4, 2, false}, Row{3, 3, false}, Row{2, 4, true},
                         Row{4, 4, true}, Row{4, 8, true}, Row{1, 1, false}}) {
    SCOPED_TRACE(std::to_string(row.threads) + " threads on " + std::to_string(row.cpus) + " CPUs");
    EXPECT_EQ(streams_split(row.threads, row.cpus), row.split);
  }
}

}  // namespace
}  // namespace diag
