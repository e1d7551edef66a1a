// The counting side of the case loop, on any number of threads: the batches
// the reader hands over, in input order, are counted by whichever thread is
// free, and their lines written in input order.
//
// Contract (a BatchRoute, case_reader.hpp):
// - Each case's line is its pair total, or its statistic (the program's
//   division), or its record; an empty case's is 0.  Lines come out in input
//   order, whatever the threads; a batch handed over with `flush` has its
//   lines out once it and every batch before it are counted, on whichever
//   thread counts it last, without waiting for the reader.
// - A case whose pair total is beyond the program's range is refused: the
//   lines before it go out, not its own nor any after it, and refusal() has
//   the message.
// - What a thread throws (out of memory, an unwritable output) stops the
//   counting, and finish() throws it on the reading thread once every
//   thread has been joined, after the line of every case before the one
//   whose step failed (unless it was the output that failed): what those
//   cases still lack is counted then, on the reading thread, in input
//   order, as far as memory allows.
// - A thread that can't be started is done without: the reading thread
//   counts whatever no other does, and everything when none could start.
//
// How a batch is counted.  Its whole cases (those that begin and end in it)
// go to the tally of the thread that takes the batch (the `own` step): small
// cases pair by pair, the rest through the tables.  The points of a case that
// crosses the batch's bounds go to the program's tally (the one given), in
// partitions that each count in turn their share of every batch, one thread
// at a time: both kinds of diagonal in one, or the sums in one and the
// differences in another (Pipelining::kinds_apart), so that no key is counted
// in two places and memory stays that of the distinct keys.  At a crossing
// case's end its pair total is the sum of the partitions'.  Once a batch is
// counted its lines are made (`finish`, on any thread, in a line writer of
// its own) and written out in batch order, by one thread at a time
// (`commit`).
//
// Threads.  The reading thread hands batches over, and while it waits for
// room it counts too (with no other thread, it counts each batch as it hands
// it over).  Each partition has a home thread, a helper, so that its tables
// stay in one thread's caches; with one helper, the reader is the sums' home
// while they go to a key log.  The other steps are anyone's: helpers take
// them in the order commit, finish, partitions, own, else the reader's parse
// ahead (`idle`), and sleep on a doorbell of their own when there is none.
// The steps' bookkeeping is under one mutex; their work is not.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/doorbell.hpp"
#include "base/pair_total.hpp"
#include "base/thread_placement.hpp"
#include "count/diagonal_tally.hpp"
#include "input/fault_messages.hpp"
#include "output/line_writer.hpp"
#include "run/case_batches.hpp"
#include "run/case_reader.hpp"

namespace diag {

template <class P>
class CountOnWorkers final : public BatchRoute {
 public:
  using Tally = DiagonalTally<typename P::Count>;

  // `tally` counts the crossing cases, and lends its sizes and kernel to the
  // threads' own tallies.  `idle`, when set, is work to
  // do when there is no counting (the split reader's help()).  Starts
  // shape.threads - 1 threads, or as many as can be had.
  CountOnWorkers(Tally& tally, LineWriter& out, const LineFormat& format, const Pipelining& shape,
                 std::function<bool()> idle = {})
      : tally_(tally),
        out_(out),
        format_(format),
        idle_(std::move(idle)),
        kinds_apart_(shape.kinds_apart),
        parts_(kinds_apart_ ? 2 : 1),
        ring_(std::max<std::size_t>(shape.ring, 1)),
        cpus_(std::max(shape.threads, 1u)),
        part_next_(parts_, 0),
        part_busy_(parts_, 0) {
    for (std::size_t i = 0; i < ring_; ++i) slots_.push_back(std::make_unique<Slot>(shape, parts_));
    const unsigned threads = std::max(shape.threads, 1u);
    for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(tally));
    for (unsigned i = 1; i < threads; ++i) {
      Worker& w = *workers_[i];
      try {
        w.thread = std::thread([this, &w, i] { work(w, i); });
      } catch (const std::system_error&) {
        break;
      }
      std::lock_guard lock(m_);
      ++helpers_;
    }
  }
  // Only an exception on its way out leaves threads running here; what they
  // threw gives way to it.
  ~CountOnWorkers() override { abandon(nullptr); }

  Batch* first() override { return &slot(0).batch; }

  Batch* next(Batch* full, bool flush) override {
    full->flush = flush;
    if (helpers_ > 0) cpus_.here(0);
    hand_over();
    // The sums, when this thread is their home, as each batch goes over.
    if (kinds_apart_ && helpers_ == 1) {
      std::unique_lock lock(m_);
      if (home(0) == 0) {
        const Claim c = claim(0);
        if (c.step != Step::none) run(*workers_[0], c, lock);
      }
    }
    // With no other thread, each batch is counted as it is handed over.
    wait_until([this] { return filled_ - committed_ < ring_ && (helpers_ > 0 || committed_ == filled_); });
    std::lock_guard lock(m_);
    if (stopped_) return nullptr;
    Batch& batch = slot(filled_).batch;
    batch.clear();
    return &batch;
  }

  bool drained() override {
    wait_until([this] { return committed_ == filled_; });
    std::lock_guard lock(m_);
    return !stopped_;
  }

  // Hands the last batch over (if any), waits for everything to be counted
  // and written, and joins the threads; throws what a thread threw.  False
  // when it stopped at a refusal.
  bool finish(Batch* last) override {
    if (joined_) return !refused_;
    bool stopped;
    {
      std::lock_guard lock(m_);
      stopped = stopped_;
    }
    if (last && !stopped) hand_over();
    wait_until([this] { return committed_ == filled_; });
    join();
    if (failure_) {
      write_counted();
      std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    return !refused_;
  }
  void abandon(Batch* last) noexcept override {
    try {
      finish(last);
    } catch (...) {
    }
  }

  const std::string& refusal() const { return refusal_; }
  // After finish() has thrown: the case (counted from 1) whose step ran out
  // of what it needed, or UINT64_MAX when the fault was in no case's step.
  std::uint64_t failed_case() const { return failed_case_; }
  // Wakes a helper thread, for work that any may take: for the split
  // reader, when a block may be parsed that could not be before.
  void wake_any() {
    if (helpers_ == 0) return;
    const unsigned i = 1 + next_wake_.fetch_add(1, std::memory_order_relaxed) % helpers_;
    workers_[i]->bell.ring();
  }
  // The threads started besides the reading one.  For tests.
  unsigned helpers() const { return helpers_; }

 private:
  // A batch in flight, with what its steps make.
  struct Slot {
    Slot(const Pipelining& shape, unsigned parts)
        : batch(shape), totals(new u128[shape.batch_cases]), part_totals(parts, 0), part_state(parts, 0) {}
    Batch batch;
    // Each end's pair total; the first's from the partitions when it closes
    // a crossing case.
    std::unique_ptr<u128[]> totals;
    std::vector<u128> part_totals;
    std::string text;  // the lines, made by finish
    std::uint64_t lines = 0;
    std::string refusal;
    // Each partition's progress on this batch (PartState), and the ends
    // whose totals the own step has made: what a fault leaves undone.
    std::vector<char> part_state;
    std::uint32_t own_counted = 0;
    // Set at the hand-over, by the reading thread.
    std::uint64_t first_case = 0;  // the cases ended before this batch
    // [0, head): the points of the crossing case the batch begins inside;
    // [tail_from, size): those of the case it ends inside.
    std::uint32_t head = 0, tail_from = 0;
    bool closes = false;   // its first end ends a case begun before it
    bool crosses = false;  // it has work for the partitions
    // The steps (under the lock).
    bool own_taken = false, own_done = false, finish_taken = false, finished = false, refused = false;
    unsigned parts_left = 0;
  };

  struct Worker {
    explicit Worker(const Tally& like) : tally(random_seed(), like.sizes(), like.pair_kernel()), lines(sink) {}
    Tally tally;  // for the whole cases of the batches it takes
    LineSink sink;
    LineWriter lines;  // the lines of a batch, into its text
    // Rung when there may be a step for it; each thread sleeps on its own.
    Doorbell bell;
    std::thread thread;
  };

  enum class Step { none, commit, finish, part, own };
  // A partition's progress on a batch: its head counted and the case it
  // closes totalled, its tail counted too, or a fault on the way.
  enum PartState : char { part_begun = 0, part_closed = 1, part_done = 2, part_failed = 3 };
  struct Claim {
    Step step = Step::none;
    Slot* slot = nullptr;
    unsigned part = 0;
    std::uint64_t from = 0, to = 0;  // a partition's run of batches
  };

  Slot& slot(std::uint64_t seq) { return *slots_[seq % ring_]; }

  // The batch being filled goes over: where its cases begin and end, and
  // which steps it needs.
  void hand_over() {
    std::lock_guard lock(m_);
    Slot& s = slot(filled_);
    const Batch& b = s.batch;
    const bool inside = crossing_;
    s.first_case = cases_;
    cases_ += b.end_count;
    if (b.end_count > 0) {
      s.closes = inside;
      s.head = inside ? b.ends[0].at : 0;
      s.tail_from = b.ends[b.end_count - 1].at;
      crossing_ = b.size > s.tail_from;
    } else {
      // No end: all of it goes on with the case before, or begins one.
      s.closes = false;
      s.head = inside ? b.size : 0;
      s.tail_from = inside ? b.size : 0;
      crossing_ = inside || b.size > 0;
    }
    s.crosses = s.head > 0 || s.closes || b.size > s.tail_from;
    s.parts_left = s.crosses ? parts_ : 0;
    const bool whole_cases = b.end_count > (s.closes ? 1u : 0u);
    s.own_taken = s.own_done = !whole_cases;
    s.finish_taken = s.finished = s.refused = false;
    s.own_counted = 0;
    std::fill(s.part_state.begin(), s.part_state.end(), part_begun);
    ++filled_;
    if (s.crosses) wake_homes();
    wake_any();  // for its own step, or its finish
  }

  // A partition is counted by one thread (its home), so that its tallies
  // stay in that thread's caches: a helper, or the reading thread when no
  // helper could be started.
  // With one helper and the kinds apart, the reading thread takes the sums
  // while they go to a key log (scattered keys, whose adds are cache misses
  // and whose count at the case's end is the one large step there), so that
  // each thread logs one kind; otherwise the reader only reads.  (Looked at
  // only while no thread counts the sums, under the lock.)
  unsigned home(unsigned p) const {
    if (helpers_ == 0) return 0;
    if (kinds_apart_ && helpers_ == 1 && p == 0 && !part_busy_[0] && tally_.sums().logging()) return 0;
    return 1 + p % helpers_;
  }
  void wake_homes() {
    for (unsigned p = 0; p < parts_; ++p) workers_[home(p)]->bell.ring();
  }
  void wake_all() {
    for (auto& w : workers_) w->bell.ring();
  }

  // Takes the next step there is for thread `me`, under the lock.
  Claim claim(unsigned me) {
    if (stopped_ || filled_ == committed_) return {};
    if (!writing_ && slot(committed_).finished) {
      writing_ = true;  // one writer at a time, from its claim on
      return {Step::commit};
    }
    for (std::uint64_t seq = committed_; seq < filled_; ++seq) {
      Slot& s = slot(seq);
      if (!s.finish_taken && s.own_done && s.parts_left == 0) {
        s.finish_taken = true;
        return {Step::finish, &s};
      }
    }
    for (unsigned i = 0; i < parts_; ++i) {
      // Each looks at the partitions from a different one, so that threads
      // spread over them.
      const unsigned p = (i + next_part_) % parts_;
      if (part_busy_[p] || home(p) != me) continue;
      std::uint64_t& from = part_next_[p];
      from = std::max(from, committed_);
      while (from < filled_ && !slot(from).crosses) ++from;
      std::uint64_t to = from;
      while (to < filled_ && slot(to).crosses) ++to;
      if (to > from) {
        part_busy_[p] = 1;
        next_part_ = p + 1;
        return {Step::part, nullptr, p, from, to};
      }
    }
    for (std::uint64_t seq = committed_; seq < filled_; ++seq) {
      Slot& s = slot(seq);
      if (!s.own_taken) {
        s.own_taken = true;
        return {Step::own, &s};
      }
    }
    return {};
  }

  // Does a claimed step, then records it done; called and returns with the
  // lock held.  What the step throws stops everything and is kept.
  void run(Worker& w, const Claim& c, std::unique_lock<std::mutex>& lock) {
    if (c.step == Step::own || c.step == Step::finish) wake_any();  // there may be another
    if (c.step == Step::commit) {
      commit(lock);
      return;
    }
    lock.unlock();
    // The case the step is at, for a fault.
    std::uint64_t at = 0;
    try {
      if (c.step == Step::own)
        own(w, *c.slot, UINT32_MAX, at);
      else if (c.step == Step::finish)
        make_lines(w, *c.slot, UINT32_MAX, at);
      else
        for (std::uint64_t seq = c.from; seq < c.to; ++seq) {
          count_part(c.part, slot(seq), at);
          // Each batch as it is counted, so that a fault later in the run
          // leaves the batches before it whole.
          std::lock_guard done(m_);
          --slot(seq).parts_left;
        }
    } catch (...) {
      lock.lock();
      fail(std::current_exception(), at);
      return;
    }
    lock.lock();
    // Each step leaves the next to whoever is woken for it, or takes it: the
    // reading thread may stop taking steps once it has room, and a finished
    // batch at the head must not wait for a ring that no one sends.
    if (c.step == Step::own) {
      c.slot->own_done = true;
      wake_any();
    } else if (c.step == Step::finish) {
      c.slot->finished = true;
      if (!writing_ && !stopped_ && committed_ < filled_ && slot(committed_).finished) {
        writing_ = true;
        commit(lock);
      }
    } else {
      part_next_[c.part] = c.to;
      part_busy_[c.part] = 0;
      // Its home may have changed with what the run counted (the sums' log),
      // and the new home must hear of the batches waiting for it.
      workers_[home(c.part)]->bell.ring();
      wake_any();
    }
  }

  // Under the lock: the first failure is kept, with the earliest case a
  // step failed at, and everything stops.
  void fail(std::exception_ptr e, std::uint64_t at = UINT64_MAX) {
    if (!failure_) failure_ = std::move(e);
    failed_case_ = std::min(failed_case_, at);
    stopped_ = true;
    wake_all();
  }

  // Writes the lines of every finished batch at the head, in order; one
  // thread at a time (`writing_`).
  void commit(std::unique_lock<std::mutex>& lock) {
    while (!stopped_ && committed_ < filled_ && slot(committed_).finished) {
      Slot& s = slot(committed_);
      lock.unlock();
      try {
        out_.put_lines(s.text, s.lines);
        if (s.batch.flush) out_.flush();
      } catch (...) {
        lock.lock();
        writing_ = false;
        output_failed_ = true;
        fail(std::current_exception());
        return;
      }
      lock.lock();
      if (s.refused) {
        refusal_ = s.refusal;
        refused_ = true;
        stopped_ = true;
        break;
      }
      ++committed_;
    }
    writing_ = false;
    // The reader may wait for room, and the batches after these for this
    // writer.
    workers_[0]->bell.ring();
    wake_any();
  }

  // After a fault, with every thread joined: the line of every case before
  // the one a step failed at, in order (none once the output itself has
  // failed).  What those cases still lack (a partition's share, a whole
  // case the own step did not reach) is counted here, in input order; a
  // fault on the way moves the failed case earlier.  What this throws gives
  // way to the fault.
  void write_counted() noexcept {
    if (output_failed_ || refused_) return;
    try {
      Worker& w = *workers_[0];
      w.tally.reset();  // a step of its own may have failed in it
      std::vector<char> broken(parts_, 0);  // partitions whose tallies a fault left
      for (; committed_ < filled_; ++committed_) {
        Slot& s = slot(committed_);
        if (!s.finished) {
          if (s.finish_taken || ends_before_failure(s) == 0) return;
          complete(w, s, broken);
          std::uint64_t at = 0;
          try {
            make_lines(w, s, ends_before_failure(s), at);
          } catch (...) {
            // No memory for the batch's text (the fault may have left
            // none): its lines go straight to the output, whose buffer
            // is its own.
            put_lines(s, ends_before_failure(s), out_);
            return;
          }
        }
        out_.put_lines(s.text, s.lines);
        if (s.refused || s.lines < s.batch.end_count) return;
      }
    } catch (...) {
    }
  }

  // The ends of a batch whose cases come before the failed one.
  std::uint32_t ends_before_failure(const Slot& s) const {
    if (failed_case_ <= s.first_case + 1) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(s.batch.end_count, failed_case_ - 1 - s.first_case));
  }

  // After a fault: counts what the batch's cases before the failed one
  // lack, and each partition's share of it for the batches after.
  void complete(Worker& w, Slot& s, std::vector<char>& broken) {
    std::uint64_t at = 0;
    for (unsigned p = 0; p < parts_ && s.crosses; ++p) {
      if (s.part_state[p] == part_failed) broken[p] = 1;
      if (broken[p] || s.part_state[p] == part_done) continue;
      try {
        count_part(p, s, at);
      } catch (...) {
        failed_case_ = std::min(failed_case_, at);
        broken[p] = 1;
      }
    }
    try {
      own(w, s, ends_before_failure(s), at);
    } catch (...) {
      failed_case_ = std::min(failed_case_, at);
      w.tally.reset();
    }
  }

  // Runs steps, or waits for them, until `done()` holds (under the lock) or
  // everything has stopped: the reading thread's way of waiting.
  template <class Done>
  void wait_until(Done done) {
    Worker& me = *workers_[0];
    for (;;) {
      const std::uint32_t seen = me.bell.seen();
      {
        std::unique_lock lock(m_);
        if (stopped_ || done()) return;
        const Claim c = claim(0);
        if (c.step != Step::none) {
          run(me, c, lock);
          continue;
        }
      }
      if (idle_ && idle_()) continue;
      me.bell.wait(seen);
    }
  }

  // A helper thread: the reader's parse ahead first, which everything else
  // waits for (and which has only so many blocks it may run ahead), else
  // steps, else sleep, until joined.
  void work(Worker& w, unsigned me) {
    cpus_.here(me);  // off the creator's CPU, where a new thread starts
    for (;;) {
      const std::uint32_t seen = w.bell.seen();
      cpus_.here(me);
      {
        std::unique_lock lock(m_);
        if (closing_) return;
        const Claim c = claim(me);
        if (c.step != Step::none) {
          run(w, c, lock);
          continue;
        }
      }
      if (idle_ && idle_()) continue;
      w.bell.wait(seen);
    }
  }

  void join() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
    }
    wake_all();
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
    joined_ = true;
  }

  // The own step: the whole cases, from the first it has not counted up to
  // end `limit`; `at` is the case it counts.
  void own(Worker& w, Slot& s, std::uint32_t limit, std::uint64_t& at) {
    const Batch& b = s.batch;
    for (std::uint32_t e = s.own_counted; e < std::min(limit, b.end_count); ++e) {
      const std::uint32_t from = e == 0 ? 0 : b.ends[e - 1].at;
      at = s.first_case + e + 1;
      if (e > 0 || !s.closes) s.totals[e] = count_whole(w.tally, b.points.get() + from, b.ends[e].at - from);
      s.own_counted = e + 1;
    }
  }

  static u128 count_whole(Tally& t, const Point* points, std::size_t n) {
    if (n == 0) return 0;
    u128 total;
    if (t.count_few(points, n, false, total)) return total;
    t.expect(n);
    t.add(points, n);
    total = t.pair_total();
    t.reset();
    return total;
  }

  // A partition's share of a batch: the head's points, the end of the case
  // they close (its total), then the tail's, which begin or go on with the
  // next case.
  // `at` is the case it counts; a fault marks the partition failed on the
  // batch.
  void count_part(unsigned p, Slot& s, std::uint64_t& at) {
    const Batch& b = s.batch;
    const std::uint64_t head_count = s.closes ? b.ends[0].count : b.open_count;
    try {
      if (parts_ == 1)
        count_kind(tally_, s, head_count, 0, at);
      else if (p == 0)
        count_kind(tally_.sums(), s, head_count, 0, at);
      else
        count_kind(tally_.differences(), s, head_count, 1, at);
    } catch (...) {
      s.part_state[p] = part_failed;
      throw;
    }
  }

  // A crossing case's points in a partition's tally (both kinds, or one).
  template <class Kind>
  static void count_kind(Kind& kind, Slot& s, std::uint64_t head_count, unsigned p, std::uint64_t& at) {
    const Batch& b = s.batch;
    at = s.first_case + 1;
    if (s.head > 0) {
      kind.expect(head_count);
      kind.add(b.points.get(), s.head);
    }
    if (s.closes) {
      s.part_totals[p] = kind.pair_total();
      kind.reset();
    }
    s.part_state[p] = part_closed;
    at = s.first_case + b.end_count + 1;
    if (b.size > s.tail_from) {
      kind.expect(b.open_count);
      kind.add(b.points.get() + s.tail_from, b.size - s.tail_from);
    }
    s.part_state[p] = part_done;
  }

  // The finish step: the lines of the batch's first `limit` ends, into its
  // text, up to a refusal.
  void make_lines(Worker& w, Slot& s, std::uint32_t limit, std::uint64_t& at) {
    at = s.first_case + 1;
    if (s.closes) {
      u128 total = 0;
      for (unsigned p = 0; p < parts_; ++p) total += s.part_totals[p];
      s.totals[0] = total;
    }
    s.text.clear();
    w.sink.target = &s.text;
    s.lines = put_lines(s, limit, w.lines);
    w.lines.flush();
  }

  // The lines of the batch's first `limit` ends, to `out`, up to a refusal;
  // returns how many.  (Its totals are whole: make_lines() has summed a
  // closing case's parts.)
  std::uint32_t put_lines(Slot& s, std::uint32_t limit, LineWriter& out) {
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
  LineWriter& out_;
  LineFormat format_;
  std::function<bool()> idle_;
  bool kinds_apart_;
  unsigned parts_;
  std::size_t ring_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;  // [0]: the reading thread's
  unsigned helpers_ = 0;
  std::atomic<unsigned> next_wake_{0};
  // The threads, each a step at a time, so that no two share a CPU.
  CpuSpread cpus_;

  std::mutex m_;
  // Under m_: batches handed over and written (sequence numbers; slot
  // seq % ring), each partition's next batch and whether a thread has it.
  std::uint64_t filled_ = 0, committed_ = 0;
  std::vector<std::uint64_t> part_next_;
  std::vector<char> part_busy_;
  unsigned next_part_ = 0;
  bool writing_ = false, stopped_ = false, closing_ = false, output_failed_ = false;
  // The reading thread's: the cases ended before the batch being filled,
  // and whether its first points go on with a case begun before it.
  std::uint64_t cases_ = 0;
  bool crossing_ = false;
  bool joined_ = false;
  bool refused_ = false;
  std::string refusal_;
  std::exception_ptr failure_;
  // Under m_ while threads run: the earliest case a failed step was at.
  std::uint64_t failed_case_ = UINT64_MAX;
};

}  // namespace diag
