// The counting thread: with two threads, the counting side of the case loop
// (case_counter.hpp) runs on a thread of its own, fed by the reading side
// through a ring of batches (hand_over.hpp), so that reading and counting
// overlap; and the rule on which side counts the sums of a large case.
//
// Contract (a BatchRoute, case_reader.hpp):
// - Batches are counted in the order handed over, and the lines written in
//   that order; a batch with `flush` has its lines out once it is counted.
// - What the counter throws (out of memory, an unwritable output) is kept
//   and thrown again on the reading thread by finish(), once the counter has
//   been joined; the counter is joined whatever is thrown.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/hand_over.hpp"
#include "base/thread_placement.hpp"
#include "count/diagonal_tally.hpp"
#include "run/case_batches.hpp"
#include "run/case_counter.hpp"
#include "run/case_reader.hpp"

namespace diag {

// The rule on which side counts the sums of a case in progress, from what
// they have come to: the reading side while they go to a key log, the
// counter otherwise.
inline bool sums_on_reader(bool logging) { return logging; }

// With two threads: the counter on a thread of its own, fed through a ring.
// What it throws (out of memory, an unwritable output) is kept and thrown
// again on the reading thread once it has been joined.
//
// Idle time.  When the reading side has work to share (`idle`: the parse of
// a block ahead, split_tokens.hpp), the counter does it whenever no batch is
// waiting, and the doorbell wakes it for either; the reading side does it
// whenever the ring has no room for the next batch.
//
// Sharing the counting.  Reading is most of the work for most inputs, and
// the counter keeps up.  Where counting is the larger part, the reading
// thread takes the sums over, counting them in each batch before it hands
// the batch over, and the counter counts the differences alone: while the
// sums of a large case go to a key log (scattered keys, whose adds are cache
// misses and whose count at the case's end is the one large step there),
// so that each thread logs one kind and counts its log at the end
// (sums_on_reader below).
template <class P>
class CountOnThread final : public BatchRoute {
 public:
  using Tally = DiagonalTally<typename P::Count>;

  // Throws std::system_error when no thread can be started.
  CountOnThread(CaseCounter<P>& counter, Tally& tally, const Pipelining& shape, std::function<bool()> idle = {})
      : counter_(counter),
        tally_(tally),
        idle_(std::move(idle)),
        slots_(make_slots(shape)),
        ring_(slots_, &doorbell_),
        sums_on_reader_(shape.sums_on_reader),
        cpus_(reader_side),
        thread_([this] {
          cpus_.here(counter_side);
          counter_.await_sums_on(&late_sums_);
          run();
        }) {}
  // Only an exception on its way out leaves the counter running here; what
  // the counter threw too gives way to it.
  ~CountOnThread() { abandon(nullptr); }

  Batch* first() override { return ring_.to_fill(); }
  // How often the reading side has taken the sums over.  For tests.
  std::uint64_t sums_taken() const { return sums_taken_; }
  // Rung when the counter's idle work may have more to do.
  Doorbell& doorbell() { return doorbell_; }
  Batch* next(Batch* full, bool flush) override {
    cpus_.here(reader_side);
    CaseEnd* unsettled = nullptr;
    if (sums_here_) unsettled = count_sums(*full);
    full->flush = flush;
    bool inside_a_case = full->end_count == 0;
    publish(unsettled);
    // Rather than wait for room, this side does the idle work itself (the
    // parse of blocks ahead).
    while (idle_ && !ring_.room() && idle_()) {
    }
    Batch* batch = ring_.to_fill();
    if (!inside_a_case) {
      // A case ended: the counter has the sums again from the next batch
      // on (this side touched them last before this hand-over).
      sums_here_ = false;
    } else if (batch && !sums_here_ && (always_here() || sums_logged_.load(std::memory_order_relaxed))) {
      // Everything handed over is counted before this side touches the sums.
      if (!drained()) return nullptr;
      sums_here_ = true;
      ++sums_taken_;
    } else if (sums_here_ && !always_here() && !sums_on_reader(tally_.sums().logging())) {
      // The log gave its keys back to the tables: the counter takes the sums
      // back from the next batch.
      sums_here_ = false;
    }
    if (batch) batch->clear();
    return batch;
  }
  bool drained() override {
    ring_.drained();
    return !ring_.stopped_early();
  }
  void abandon(Batch* last) noexcept override {
    try {
      finish(last);
    } catch (...) {
    }
  }

  // Hands the last batch over (if any), waits for the counter to finish and
  // joins it; throws what counting this side's sums of the batch threw, or
  // else what the counter threw.  Returns false when it stopped at a
  // refusal.  The counter is joined whatever is thrown: both sides run out
  // of memory at about the same time in a large case, and a thread left
  // running would end the process.
  bool finish(Batch* last) override {
    if (!thread_.joinable()) return !refused_;
    std::exception_ptr here;
    if (last) {
      try {
        CaseEnd* unsettled = sums_here_ ? count_sums(*last) : nullptr;
        last->flush = true;
        publish(unsettled);
      } catch (...) {
        here = std::current_exception();
      }
    }
    ring_.close();
    thread_.join();
    if (here) std::rethrow_exception(here);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return !refused_;
  }

 private:
  bool always_here() const { return sums_on_reader_ == Pipelining::SumsOnReader::always; }

  static std::vector<Batch> make_slots(const Pipelining& shape) {
    std::vector<Batch> slots;
    slots.reserve(shape.ring);
    for (std::size_t i = 0; i < shape.ring; ++i) slots.emplace_back(shape);
    return slots;
  }

  // Counts the batch's sums, with their totals at its case ends; returns
  // the end whose total is left to publish(), if any: the batch's last,
  // with nothing after it, of a case whose sums went to a key log.  Counting
  // a log is the one large step of a case's end, and the counter has one of
  // its own to count (the differences'): handing the batch over first lets
  // the two go side by side.
  CaseEnd* count_sums(Batch& batch) {
    auto& sums = tally_.sums();
    CaseEnd* unsettled = nullptr;
    for_each_case(
        batch,
        [&](const Point* points, std::size_t count, std::uint64_t case_points) {
          // A run of no points begins nothing: the sums of the case before
          // stay as they are until the next case's first points.
          if (count == 0) return;
          sums.expect(case_points);
          sums.add(points, count);
        },
        [&](CaseEnd& end) {
          if (&end == &batch.ends[batch.end_count - 1] && end.at == batch.size && sums.logging()) {
            unsettled = &end;
            return true;
          }
          end.sums_total = sums.pair_total();
          sums.reset();
          return true;
        });
    batch.sums_counted = true;
    return unsettled;
  }

  // Hands a batch over, then counts the total that count_sums() left, if
  // any, and says so to the counter (LateSums), which waits for it at that
  // end.  The sums are this side's until then: the counter has them back
  // from the next batch on.  What the count throws (out of memory) goes to
  // the counter, which throws it in turn and stops, as if it had thrown it
  // itself: the batch is handed over already, so this side must not.
  void publish(CaseEnd* unsettled) {
    if (unsettled) late_sums_.state.store(LateSums::pending, std::memory_order_relaxed);
    ring_.publish();
    if (!unsettled) return;
    int state = LateSums::settled;
    try {
      unsettled->sums_total = tally_.sums().pair_total();
      tally_.sums().reset();
    } catch (...) {
      late_sums_.failure = std::current_exception();
      state = LateSums::lost;
    }
    late_sums_.state.store(state, std::memory_order_release);
    late_sums_.state.notify_one();
  }

  void run() {
    try {
      for (;;) {
        std::uint64_t seen = doorbell_.seen();
        bool over;
        if (Batch* batch = ring_.poll(over)) {
          cpus_.here(counter_side);
          const bool sums_counted = batch->sums_counted;
          if (!counter_.count(*batch)) {
            refused_ = true;
            ring_.stop();
            return;
          }
          if (!sums_counted)
            sums_logged_.store(sums_on_reader(tally_.sums().logging()), std::memory_order_relaxed);
          ring_.used();
          continue;
        }
        if (over) return;
        if (idle_ && idle_()) continue;
        doorbell_.wait(seen);
      }
    } catch (...) {
      failure_ = std::current_exception();
      ring_.stop();
    }
  }

  CaseCounter<P>& counter_;
  Tally& tally_;
  std::function<bool()> idle_;
  Doorbell doorbell_;
  std::vector<Batch> slots_;
  HandOver<Batch> ring_;
  Pipelining::SumsOnReader sums_on_reader_;
  bool sums_here_ = false;
  // The counter's word, after each batch whose sums it counted, that the
  // rule gives the sums to this side.  Only a hint: the sums change hands
  // through drained() as ever, and a stale word costs a batch counted on
  // the other side.
  std::atomic<bool> sums_logged_{false};
  std::uint64_t sums_taken_ = 0;
  LateSums late_sums_;
  // The two threads, each a batch at a time, so that they don't share a CPU
  // (thread_placement.hpp).
  static constexpr unsigned reader_side = 0, counter_side = 1;
  CpuPair cpus_;
  bool refused_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace diag
