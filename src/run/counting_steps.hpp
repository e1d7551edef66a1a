// The bodies of the case loop's steps (step_graph.hpp names them): what
// each does to a batch in flight, on whichever thread runs it.  No step
// here waits for another step or for input, nor chooses; each touches only
// its batch, its partition or its thread's own tally, which the graph gives
// to one thread at a time.
//
// - own:    with the kinds in slices, first the crossing points sorted by
//           slice for the parts; then the batch's whole cases (those that
//           begin and end in it), each in the tally of the thread that runs
//           it: small cases pair by pair, the rest through the tables.
// - part p: the points of the case that crosses the batch's bounds, in the
//           program's tally: both kinds in one partition, or the sums in
//           the even parts and the differences in the odd ones
//           (Pipelining::kinds_apart), each kind's keys split by slice
//           (key_slices.hpp) over Pipelining::kind_slices parts of its own,
//           so that no key is counted in two places and memory stays that
//           of the distinct keys.  At a crossing case's end its pair total
//           is the sum of the partitions'; once the input is all read, a
//           partition's large key logs are counted with the help of idle
//           threads (log_count_help.hpp), for ranges of their parts.
// - finish: the batch's lines, into its text, up to a refusal (a pair total
//           beyond the program's range).
// - commit: the text to the output (the shell's, one thread at a time).
// After a fault, write_counted() writes, in order, the line of every case
// before the one a step failed at, counting what those cases still lack.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/pair_total.hpp"
#include "count/case_count.hpp"
#include "count/diagonal_tally.hpp"
#include "count/key_slices.hpp"
#include "input/fault_messages.hpp"
#include "output/line_writer.hpp"
#include "run/case_batches.hpp"
#include "run/log_count_help.hpp"
#include "run/step_graph.hpp"

namespace diag {

// Where a batch's cases begin and end, found as it is handed over: `inside`
// says whether its first points go on with a case begun before it.
struct BatchBounds {
  // [0, head): the points of the crossing case the batch begins inside;
  // [tail_from, size): those of the case it ends inside.
  std::uint32_t head = 0, tail_from = 0;
  bool closes = false;   // its first end ends a case begun before it
  bool crosses = false;  // it has work for the partitions
  bool whole_cases = false;
  bool inside_after = false;  // the next batch goes on with a case
};

inline BatchBounds bounds_of(const Batch& b, bool inside) {
  BatchBounds r;
  if (b.end_count > 0) {
    r.closes = inside;
    r.head = inside ? b.ends[0].at : 0;
    r.tail_from = b.ends[b.end_count - 1].at;
    r.inside_after = b.size > r.tail_from;
  } else {
    // No end: all of it goes on with the case before, or begins one.
    r.head = inside ? b.size : 0;
    r.tail_from = inside ? b.size : 0;
    r.inside_after = inside || b.size > 0;
  }
  r.crosses = r.head > 0 || r.closes || b.size > r.tail_from;
  r.whole_cases = b.end_count > (r.closes ? 1u : 0u);
  return r;
}

template <class P>
class CountingSteps {
 public:
  using Tally = DiagonalTally<typename P::Count>;

  // A batch in flight, with what its steps make.
  struct Slot {
    Slot(const Pipelining& shape, unsigned parts)
        : batch(shape), totals(new u128[shape.batch_cases]), part_totals(parts, 0), part_state(parts, 0) {
      if (parts > 2) {
        ids.reset(new std::uint8_t[2 * shape.batch_points]);
        for (auto& kind : by_slice) {
          kind.points.reset(new Point[shape.batch_points]);
          kind.head.resize(parts / 2 + 1);
          kind.tail.resize(parts / 2 + 1);
        }
      }
    }
    Batch batch;
    BatchBounds bounds;
    std::uint64_t first_case = 0;  // the cases ended before this batch
    // Each end's pair total; the first's from the partitions when it closes
    // a crossing case.
    std::unique_ptr<u128[]> totals;
    std::vector<u128> part_totals;
    std::string text;  // the lines, made by finish
    std::uint64_t lines = 0;
    bool refused = false;
    std::string refusal;
    // Each partition's progress on this batch (PartState), and the ends
    // whose totals the own step has made: what a fault leaves undone.
    std::vector<char> part_state;
    std::uint32_t own_counted = 0;
    // With the kinds in slices: the crossing points sorted by the slice of
    // each kind's key, by the own step (the head's in [0, head), the tail's
    // in [tail_from, size)), and where each slice's begin in each.
    struct BySlice {
      std::unique_ptr<Point[]> points;
      std::vector<std::uint32_t> head, tail;
    };
    BySlice by_slice[2];
    std::unique_ptr<std::uint8_t[]> ids;  // room for the sort's slice ids
    bool sorted = false;
  };

  // A thread's own: the tally of the whole cases it counts, and the writer
  // of a batch's lines into its text.
  struct Own {
    explicit Own(const Tally& like) : tally(random_seed(), like.sizes(), like.pair_kernel()), lines(sink) {}
    Tally tally;
    LineSink sink;
    LineWriter lines;
  };

  using Sums = typename Tally::Sums;
  using Differences = typename Tally::Differences;
  using Log = typename Sums::Log;
  static_assert(std::is_same_v<Log, typename Differences::Log>);

  // The partitions of a crossing case: one, or each kind's slices.
  static unsigned parts_of(const Pipelining& shape) {
    return shape.kinds_apart ? 2 * std::max(shape.kind_slices, 1u) : 1;
  }

  // Slice 0 of each kind is the tally's own; the others are counters made
  // like it, each with seeds of its own.
  CountingSteps(Tally& tally, const LineFormat& format, const Pipelining& shape)
      : tally_(tally),
        format_(format),
        parts_(parts_of(shape)),
        slices_(shape.kinds_apart ? std::max(shape.kind_slices, 1u) : 1) {
    for (unsigned i = 1; i < slices_; ++i) {
      const std::uint64_t seed = random_seed();
      sum_slices_.push_back(std::make_unique<Sums>(seed, seed ^ Tally::wide_sum_seed, tally.sizes()));
      difference_slices_.push_back(std::make_unique<Differences>(
          seed ^ Tally::difference_seed, seed ^ Tally::wide_difference_seed, tally.sizes()));
    }
    for (unsigned i = 0; i < slices_ && slices_ > 1; ++i) {
      (i == 0 ? tally.sums() : *sum_slices_[i - 1]).only_slice(i, slices_);
      (i == 0 ? tally.differences() : *difference_slices_[i - 1]).only_slice(i, slices_);
    }
  }

  // The tally's own kinds take every key again, for whatever counts with it
  // next (their arrays are clear: only their slice's blocks were used).
  ~CountingSteps() {
    tally_.sums().only_slice(0, 1);
    tally_.differences().only_slice(0, 1);
  }
  CountingSteps(const CountingSteps&) = delete;
  CountingSteps& operator=(const CountingSteps&) = delete;

  unsigned parts() const { return parts_; }
  Tally& tally() { return tally_; }
  // The partitions' logs are counted with `help` from then on (set before
  // any step).
  void share_log_counts(LogCountHelp<Log>* help) { help_ = help; }

  // Readies a slot for the batch handed over in it.
  static void hand_over(Slot& s, const BatchBounds& bounds, std::uint64_t first_case) {
    s.bounds = bounds;
    s.first_case = first_case;
    s.refused = false;
    s.own_counted = 0;
    s.sorted = false;
    std::fill(s.part_state.begin(), s.part_state.end(), part_begun);
  }

  // The own step's first share, with the kinds in slices: a crossing
  // batch's points sorted by slice for the parts (once; it cannot fail).
  void sort_for_parts(Slot& s) const {
    if (slices_ > 1 && s.bounds.crosses && !s.sorted) {
      sort_slices(s);
      s.sorted = true;
    }
  }

  // The own step: the whole cases, from the first it has not counted up to
  // end `limit`; `at` is the case it counts.
  void own(Own& w, Slot& s, std::uint32_t limit, std::uint64_t& at) const {
    const Batch& b = s.batch;
    for (std::uint32_t e = s.own_counted; e < std::min(limit, b.end_count); ++e) {
      const std::uint32_t from = e == 0 ? 0 : b.ends[e - 1].at;
      at = s.first_case + e + 1;
      if (e > 0 || !s.bounds.closes) s.totals[e] = count_case(w.tally, PointPairs{b.points.get() + from, b.ends[e].at - from});
      s.own_counted = e + 1;
    }
  }

  // A partition's share of a batch: the head's points, the end of the case
  // they close (its total), then the tail's, which begin or go on with the
  // next case.  `at` is the case it counts; a fault marks the partition
  // failed on the batch.
  void part(unsigned p, Slot& s, std::uint64_t& at) {
    const Batch& b = s.batch;
    const std::uint64_t head_count = s.bounds.closes ? b.ends[0].count : b.open_count;
    try {
      const unsigned slice = p / 2;
      if (parts_ == 1)
        count_kind(tally_, s, head_count, 0, at);
      else if (p % 2 == 0)
        count_kind(slice == 0 ? tally_.sums() : *sum_slices_[slice - 1], s, head_count, p, at);
      else
        count_kind(slice == 0 ? tally_.differences() : *difference_slices_[slice - 1], s, head_count, p, at);
    } catch (...) {
      s.part_state[p] = part_failed;
      throw;
    }
  }

  // Whether part 0's kind logs its keys now (read by the thread that has
  // just counted it).
  bool sums_logging() const { return parts_ > 1 && tally_.sums().logging(); }

  // The finish step: the lines of the batch's first `limit` ends, into its
  // text, up to a refusal.
  void finish(Own& w, Slot& s, std::uint32_t limit, std::uint64_t& at) const {
    at = s.first_case + 1;
    if (s.bounds.closes) {
      u128 total = 0;
      for (unsigned p = 0; p < parts_; ++p) total += s.part_totals[p];
      s.totals[0] = total;
    }
    s.text.clear();
    w.sink.target = &s.text;
    s.lines = put_lines(s, limit, w.lines);
    w.lines.flush();
  }

  // After a fault, with every thread joined: the line of every case before
  // `failed_case` (counted from 1), in order, from the graph's first batch
  // not written on.  What those cases still lack (a partition's share, a
  // whole case the own step did not reach) is counted here, in input order;
  // a fault on the way moves the failed case earlier.  What this throws
  // gives way to the fault.
  template <class SlotAt>
  void write_counted(Own& w, SlotAt slot_at, const StepGraph& graph, std::uint64_t& failed_case,
                     LineWriter& out) noexcept {
    try {
      w.tally.reset();  // a step of its own may have failed in it
      std::vector<char> broken(parts_, 0);  // partitions whose tallies a fault left
      for (std::uint64_t seq = graph.committed(); seq < graph.filled(); ++seq) {
        Slot& s = slot_at(seq);
        if (!graph.finished(seq)) {
          if (graph.finish_taken(seq) || ends_before(s, failed_case) == 0) return;
          complete(w, s, broken, failed_case);
          std::uint64_t at = 0;
          try {
            finish(w, s, ends_before(s, failed_case), at);
          } catch (...) {
            // No memory for the batch's text (the fault may have left
            // none): its lines go straight to the output, whose buffer
            // is its own.
            put_lines(s, ends_before(s, failed_case), out);
            return;
          }
        }
        out.put_lines(s.text, s.lines);
        if (s.refused || s.lines < s.batch.end_count) return;
      }
    } catch (...) {
    }
  }

 private:
  // A partition's progress on a batch: its head counted and the case it
  // closes totalled, its tail counted too, or a fault on the way.
  enum PartState : char { part_begun = 0, part_closed = 1, part_done = 2, part_failed = 3 };

  // A crossing case's points in a partition's tally (both kinds, or one
  // kind's slice).
  template <class Kind>
  void count_kind(Kind& kind, Slot& s, std::uint64_t head_count, unsigned p, std::uint64_t& at) {
    const Batch& b = s.batch;
    at = s.first_case + 1;
    if (s.bounds.head > 0) {
      kind.expect(share(head_count));
      add_share(kind, p, s, 0, s.bounds.head, true);
    }
    if (s.bounds.closes) {
      if constexpr (!std::is_same_v<Kind, Tally>)
        if (help_) kind.for_each_log([this](Log& log) { help_->count(log); });
      s.part_totals[p] = kind.pair_total();
      kind.reset();
    }
    s.part_state[p] = part_closed;
    at = s.first_case + b.end_count + 1;
    if (b.size > s.bounds.tail_from) {
      kind.expect(share(b.open_count));
      add_share(kind, p, s, s.bounds.tail_from, b.size - s.bounds.tail_from, false);
    }
    s.part_state[p] = part_done;
  }

  // A slice's share of a case's count, for its policy (a hint; 0 says
  // none), and of its points.
  std::uint64_t share(std::uint64_t count) const {
    return slices_ == 1 || count == 0 ? count : std::max<std::uint64_t>(count / slices_, 1);
  }
  // The points of [from, from + n), the head's or the tail's: all of them,
  // or those of part p's slice, which the own step has sorted out.
  template <class Kind>
  void add_share(Kind& kind, unsigned p, const Slot& s, std::uint32_t from, std::uint32_t n, bool head) {
    if (slices_ == 1) return kind.add(s.batch.points.get() + from, n);
    const auto& sorted = s.by_slice[p % 2];
    const std::vector<std::uint32_t>& starts = head ? sorted.head : sorted.tail;
    const unsigned slice = p / 2;
    kind.add(sorted.points.get() + from + starts[slice], starts[slice + 1] - starts[slice]);
  }

  // The own step's share of a crossing batch with the kinds in slices: its
  // crossing points sorted by slice, for the parts to take.
  void sort_slices(Slot& s) const {
    const Batch& b = s.batch;
    auto& [sums, differences] = s.by_slice;
    sort_by_slices(b.points.get(), s.bounds.head, slices_,
                   {{sums.points.get(), sums.head.data()}, {differences.points.get(), differences.head.data()}},
                   s.ids.get());
    const std::uint32_t from = s.bounds.tail_from;
    sort_by_slices(b.points.get() + from, b.size - from, slices_,
                   {{sums.points.get() + from, sums.tail.data()},
                    {differences.points.get() + from, differences.tail.data()}},
                   s.ids.get());
  }

  // The ends of a batch whose cases come before the failed one.
  static std::uint32_t ends_before(const Slot& s, std::uint64_t failed_case) {
    if (failed_case <= s.first_case + 1) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(s.batch.end_count, failed_case - 1 - s.first_case));
  }

  // After a fault: counts what the batch's cases before the failed one
  // lack, and each partition's share of it for the batches after.
  void complete(Own& w, Slot& s, std::vector<char>& broken, std::uint64_t& failed_case) {
    std::uint64_t at = 0;
    sort_for_parts(s);
    for (unsigned p = 0; p < parts_ && s.bounds.crosses; ++p) {
      if (s.part_state[p] == part_failed) broken[p] = 1;
      if (broken[p] || s.part_state[p] == part_done) continue;
      try {
        part(p, s, at);
      } catch (...) {
        failed_case = std::min(failed_case, at);
        broken[p] = 1;
      }
    }
    try {
      own(w, s, ends_before(s, failed_case), at);
    } catch (...) {
      failed_case = std::min(failed_case, at);
      w.tally.reset();
    }
  }

  // The lines of the batch's first `limit` ends, to `out`, up to a refusal;
  // returns how many.  (Its totals are whole: finish() has summed a closing
  // case's parts.)
  std::uint32_t put_lines(Slot& s, std::uint32_t limit, LineWriter& out) const {
    const Batch& b = s.batch;
    std::uint32_t lines = 0;
    for (std::uint32_t e = 0; e < std::min(limit, b.end_count); ++e) {
      const CaseEnd& end = b.ends[e];
      const std::uint64_t case_number = s.first_case + e + 1;
      const u128 total = s.totals[e];
      if constexpr (P::max_pair_total < ~u128{0}) {
        if (total > P::max_pair_total) {
          s.refused = true;
          s.refusal = where(end.line, case_number) + P::refuse_pair_total(end.count);
          break;
        }
      }
      write(out, case_number, end.count, total);
      ++lines;
    }
    return lines;
  }

  void write(LineWriter& out, std::uint64_t case_number, std::uint64_t n, u128 total) const {
    if (format_.records != Records::none)
      out.put_record(format_, case_number, n, total, n == 0 ? 0.0 : P::statistic(total, n));
    else if (format_.pairs)
      out.put_count(total);
    else
      out.put_statistic(n == 0 ? 0.0 : P::statistic(total, n), format_.digits);
  }

  Tally& tally_;
  LineFormat format_;
  unsigned parts_;
  unsigned slices_;
  std::vector<std::unique_ptr<Sums>> sum_slices_;
  std::vector<std::unique_ptr<Differences>> difference_slices_;
  LogCountHelp<Log>* help_ = nullptr;
};

}  // namespace diag
