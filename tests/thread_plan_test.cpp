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
  for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{3, 3}, Row{4, 4}, Row{8, 8}, Row{9, 8}, Row{1024, 8}}) {
    SCOPED_TRACE(row.cpus);
    EXPECT_EQ(default_threads(row.cpus), row.threads);
  }
}

TEST(ThreadPlan, EachCountItsShape) {
  struct Row {
    unsigned threads;
    bool kinds_apart;
    unsigned slices, part_run;
    std::size_t ring, parse_slots;
  };
  for (const Row& row : {Row{0, false, 1, 1, 6, 4}, Row{1, false, 1, 1, 6, 4}, Row{2, true, 1, 1, 8, 6},
                         Row{4, true, 1, 1, 12, 10}, Row{7, true, 1, 1, 18, 16}, Row{8, true, 3, 4, 20, 18},
                         Row{10, true, 4, 4, 24, 22}, Row{15, true, 4, 4, 34, 32},
                         Row{1024, true, 4, 4, max_ring, max_ring}}) {
    SCOPED_TRACE(row.threads);
    const Pipelining shape = pipelining_for(row.threads);
    EXPECT_EQ(shape.threads, row.threads == 0 ? 1u : row.threads);
    EXPECT_EQ(shape.kinds_apart, row.kinds_apart);
    EXPECT_EQ(shape.kind_slices, row.slices);
    EXPECT_EQ(shape.least_part_run, row.part_run);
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

TEST(ThreadPlan, ASecondThreadPaysForInputsThatWaitAndForFilesWorthSplitting) {
  const SplitShape shape{.least_bytes = 1000};
  struct Row {
    const char* name;
    std::optional<SplitRange> range;
    bool pays;
  };
  const Row rows[] = {
      {"a pipe, a terminal", std::nullopt, true},
      {"an empty file", SplitRange{0, 0}, false},
      {"a byte short", SplitRange{0, 999}, false},
      {"as long as a split needs", SplitRange{0, 1000}, true},
      {"read from far in, a byte short", SplitRange{5000, 5999}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(second_thread_pays(row.range, shape), row.pays);
  }
}

TEST(ThreadPlan, EachInputItsReaderAndItsThreads) {
  const SplitShape shape{.least_bytes = 1000};
  struct Row {
    const char* name;
    std::optional<SplitRange> range;
    unsigned threads;
    bool split_streams;
    ReaderKind reader;
    unsigned threads_run;
  };
  const Row rows[] = {
      {"a large file on one thread", SplitRange{0, 5000}, 1, false, ReaderKind::plain, 1},
      {"a large file on four", SplitRange{0, 5000}, 4, false, ReaderKind::split_file, 4},
      {"a large file, streams split too", SplitRange{0, 5000}, 4, true, ReaderKind::split_file, 4},
      {"a small file on four: one thread", SplitRange{0, 999}, 4, true, ReaderKind::plain, 1},
      {"a stream on four, streams not split", std::nullopt, 4, false, ReaderKind::plain, 4},
      {"a stream on four, streams split", std::nullopt, 4, true, ReaderKind::split_stream, 4},
      {"a stream on one thread", std::nullopt, 1, true, ReaderKind::plain, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const InputPlan plan = plan_input(row.range, pipelining_for(row.threads), shape, row.split_streams);
    EXPECT_EQ(plan.reader, row.reader);
    EXPECT_EQ(plan.pipelining.threads, row.threads_run);
    EXPECT_EQ(plan.pipelining.kinds_apart, row.threads_run > 1);
  }
}

}  // namespace
}  // namespace diag
