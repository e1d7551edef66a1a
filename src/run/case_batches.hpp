// What the reading side of the case loop hands to the counting side: a batch
// of points in input order, and where cases end among them.
//
// A case's points may span batches: those after the last end of a batch
// belong to the case that the next batch goes on with.  An empty case is an
// end with no points before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/pair_total.hpp"
#include "base/point.hpp"
#include "input/token_reader.hpp"

namespace diag {

struct CaseEnd {
  std::uint32_t at;     // how many of the batch's points come before the end
  std::uint64_t count;  // the case's count
  // The line on which the case's last point ends, where a program may refuse
  // the case's pair total and must say where; 0 when not looked up.
  std::uint64_t line;
};

// How cases flow: on how many threads, in batches of how many points and
// cases, how many batches may be in flight, and whether the two kinds of a
// case larger than a batch are counted apart.  The programs take the plan of
// their thread count (thread_plan.hpp); the tests make the batches tiny, so
// that cases and points cross them everywhere.
struct Pipelining {
  unsigned threads = 1;  // in all, the reading thread's included
  std::size_t batch_points = 4096;  // 64 KiB of points: they stay in cache
  std::size_t batch_cases = 1024;
  std::size_t ring = 4;  // batches in flight
  // How a case larger than a batch is counted: both kinds of diagonal on one
  // thread at a time, or each kind on one.
  bool kinds_apart = false;
  // With kinds apart: how many parts each kind's keys are split into by
  // slice (key_slices.hpp), each counted by one thread at a time.
  unsigned kind_slices = 1;
  // The batches a part gathers before its idle home is rung for them,
  // unless the reader may wait after them (step_graph.hpp).
  unsigned least_part_run = 1;
  // How many tokens the reader looks ahead at a time for runs of small cases,
  // at most max_look_ahead (token_reader.hpp).
  std::size_t look_ahead = max_look_ahead;
  // A key log of at least this many entries is counted at its case's end
  // with the help of idle threads, in ranges of whole parts of about this
  // many entries (log_count_help.hpp); 0: alone.
  std::size_t help_log_from = std::size_t{1} << 17;
  std::size_t help_range_entries = std::size_t{1} << 14;
};

struct Batch {
  // The arrays are left uninitialised: only what is filled is read.
  explicit Batch(const Pipelining& shape)
      : points(new Point[shape.batch_points]),
        ends(new CaseEnd[shape.batch_cases]),
        point_room(shape.batch_points),
        end_room(shape.batch_cases) {}

  std::unique_ptr<Point[]> points;
  std::unique_ptr<CaseEnd[]> ends;
  std::size_t point_room;
  std::size_t end_room;
  std::uint32_t size = 0;
  std::uint32_t end_count = 0;
  // The count of the case that the points after the last end belong to (0
  // when none do; the largest count for bare points): the count the counting
  // side tells the tally of a case in progress.
  std::uint64_t open_count = 0;
  // The reader may wait for input after this batch: its lines go out at once.
  bool flush = false;

  std::size_t room() const { return point_room - size; }
  bool ends_full() const { return end_count == end_room; }
  void clear() {
    size = 0;
    end_count = 0;
    open_count = 0;
    flush = false;
  }
};

// Walks a batch case by case: run(points, count, case_count) for each run of
// one case's points, in order (a run may be empty), and at_end(end) where a
// case ends, which returns false to stop the walk; the walk then returns
// false too.  The points after the last end belong to the case of
// open_count.
template <class B, class Run, class AtEnd>
bool for_each_case(B& batch, Run run, AtEnd at_end) {
  std::uint32_t from = 0;
  for (std::uint32_t e = 0; e < batch.end_count; ++e) {
    CaseEnd& end = batch.ends[e];
    run(batch.points.get() + from, std::size_t{end.at - from}, end.count);
    from = end.at;
    if (!at_end(end)) return false;
  }
  run(batch.points.get() + from, std::size_t{batch.size - from}, batch.open_count);
  return true;
}

}  // namespace diag
