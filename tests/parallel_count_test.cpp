// Counting a case on two threads: every point reaches both kinds exactly
// once and in order, a fault of the input stops the hand-over, and what
// either thread throws leaves the call with the worker joined.
#include "parallel_count.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "memory_io.hpp"

namespace diag {
namespace {

// Stands in for one kind of diagonal: keeps the points it is given, and
// throws std::bad_alloc once it has been given `fail_after` of them.
struct Recorder {
  std::vector<Point> points;
  std::size_t fail_after = SIZE_MAX;
  void add(const Point* p, std::size_t count) {
    if (points.size() + count > fail_after) throw std::bad_alloc();
    points.insert(points.end(), p, p + count);
  }
};

struct RecordingTally {
  using Differences = Recorder;
  Recorder sum_side, difference_side;
  Recorder& sums() { return sum_side; }
  Recorder& differences() { return difference_side; }
};

std::string points_text(int n) {
  std::string text;
  for (int k = 0; k < n; ++k) text += std::to_string(k) + " " + std::to_string(-k) + "\n";
  return text;
}

TEST(ParallelCount, EveryPointReachesBothKindsInOrder) {
  for (std::size_t chunk_points : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    for (int n : {1, 4, 5, 1000}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk_points) + " n " + std::to_string(n));
      MemorySource source(points_text(n), 7);
      TokenReader in(source, 16);
      RecordingTally tally;
      auto read = count_in_parallel(in, tally, 0, static_cast<std::uint64_t>(n), chunk_points);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, 2u * static_cast<unsigned>(n));
      ASSERT_EQ(tally.sum_side.points.size(), static_cast<std::size_t>(n));
      ASSERT_EQ(tally.difference_side.points.size(), static_cast<std::size_t>(n));
      for (int k = 0; k < n; ++k) {
        EXPECT_EQ(tally.sum_side.points[k].x, k);
        EXPECT_EQ(tally.difference_side.points[k].x, k);
        EXPECT_EQ(tally.difference_side.points[k].y, -k);
      }
    }
  }
}

TEST(ParallelCount, AFaultOfTheInputStopsTheHandOver) {
  // 10 points, then a bad y: 21 coordinates read of the 24 the count claims.
  MemorySource source(points_text(10) + "10 x\n", 5);
  TokenReader in(source, 8);
  RecordingTally tally;
  auto read = count_in_parallel(in, tally, 0, 12, 3);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, 21u);
  EXPECT_EQ(in.fault().kind, TokenFault::not_integer);
  // Counting starts where the caller left off.
  MemorySource rest(points_text(4));
  TokenReader in_rest(rest);
  RecordingTally later;
  EXPECT_EQ(count_in_parallel(in_rest, later, 96, 100, 2), 8u);
}

TEST(ParallelCount, WhatEitherThreadThrowsLeavesTheCall) {
  // 998: the worker fails on the last chunk, after this thread has handed
  // everything over, so only the wait for the worker at the end can see it.
  for (std::size_t fail_after : {std::size_t{0}, std::size_t{5}, std::size_t{900}, std::size_t{998}}) {
    SCOPED_TRACE(fail_after);
    {
      MemorySource source(points_text(1000));
      TokenReader in(source);
      RecordingTally tally;
      tally.difference_side.fail_after = fail_after;  // the worker's side
      EXPECT_THROW(count_in_parallel(in, tally, 0, 1000, 4), std::bad_alloc);
    }
    {
      MemorySource source(points_text(1000));
      TokenReader in(source);
      RecordingTally tally;
      tally.sum_side.fail_after = fail_after;  // this thread's side
      EXPECT_THROW(count_in_parallel(in, tally, 0, 1000, 4), std::bad_alloc);
      // The worker was joined: nothing touches the tally any more.
      std::size_t counted = tally.difference_side.points.size();
      EXPECT_LE(counted, 1000u);
    }
  }
}

}  // namespace
}  // namespace diag
