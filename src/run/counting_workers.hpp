// The counting side of the case loop, on any number of threads: the thread
// shell over the step graph (step_graph.hpp), which decides every step and
// every wake, and the step bodies (counting_steps.hpp), which do the work.
// The shell starts, runs, wakes and joins the threads; it holds no choice of
// its own.
//
// Contract (a route, case_reader.hpp's BatchRoute):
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
// Threads.  The reading thread hands batches over, and while it waits for
// room it takes steps too (with no other thread, it counts each batch as it
// hands it over).  Helpers take steps, else the reader's parse ahead
// (`idle`), else a range of a large log being counted at the input's end
// (log_count_help.hpp), else sleep on a doorbell of their own until the
// graph names them.  The graph is under one mutex; the steps' work is not.
#pragma once

#include <algorithm>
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
#include "base/thread_placement.hpp"
#include "count/diagonal_tally.hpp"
#include "output/line_writer.hpp"
#include "run/case_batches.hpp"
#include "run/case_reader.hpp"
#include "run/counting_steps.hpp"
#include "run/step_graph.hpp"

namespace diag {

template <class P>
class CountOnWorkers {
 public:
  using Steps = CountingSteps<P>;
  using Tally = typename Steps::Tally;
  using Slot = typename Steps::Slot;

  // `tally` counts the crossing cases, and lends its sizes and kernel to the
  // threads' own tallies.  `idle`, when set, is work to do when there is no
  // step (the split reader's help()).  Starts shape.threads - 1 threads, or
  // as many as can be had.
  CountOnWorkers(Tally& tally, LineWriter& out, const LineFormat& format, const Pipelining& shape,
                 std::function<bool()> idle = {})
      : steps_(tally, format, shape),
        out_(out),
        idle_(std::move(idle)),
        ring_(std::max<std::size_t>(shape.ring, 1)),
        cpus_(std::max(shape.threads, 1u)),
        graph_(ring_, steps_.parts(), std::max(shape.threads, 1u), shape.kinds_apart, shape.least_part_run,
               steps_.parts() > 2),
        help_(shape.help_log_from, shape.help_range_entries, [this](unsigned most) { ring_idle(most); }) {
    for (std::size_t i = 0; i < ring_; ++i) slots_.push_back(std::make_unique<Slot>(shape, steps_.parts()));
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
      graph_.helper_started();
    }
    helpers_ = graph_.helpers();
    if (helpers_ > 0) steps_.share_log_counts(&help_);
  }
  // Only an exception on its way out leaves threads running here; what they
  // threw gives way to it.
  ~CountOnWorkers() { abandon(nullptr); }
  CountOnWorkers(const CountOnWorkers&) = delete;
  CountOnWorkers& operator=(const CountOnWorkers&) = delete;

  Batch* first() { return &slot(0).batch; }

  Batch* next(Batch* full, bool flush) {
    full->flush = flush;
    if (helpers_ > 0) cpus_.here(0);
    hand_over();
    // A part whose home is this thread, as each batch goes over.
    {
      std::unique_lock lock(m_);
      if (graph_.home(0) == 0 && helpers_ > 0) {
        const Step c = graph_.claim(0);
        if (c.kind != StepKind::none) run(*workers_[0], c, lock);
      }
    }
    // With no other thread, each batch is counted as it is handed over.
    wait_until([this] { return graph_.room() && (helpers_ > 0 || graph_.drained()); }, false);
    std::lock_guard lock(m_);
    graph_.resume_reading();
    if (graph_.stopped()) return nullptr;
    Batch& batch = slot(graph_.filled()).batch;
    batch.clear();
    return &batch;
  }

  bool drained() {
    reader_waits();
    wait_until([this] { return graph_.drained(); }, true);
    std::lock_guard lock(m_);
    graph_.resume_reading();
    return !graph_.stopped();
  }

  // Hands the last batch over (if any), waits for everything to be counted
  // and written, and joins the threads; throws what a thread threw.  False
  // when it stopped at a refusal.
  bool finish(Batch* last) {
    if (joined_) return !refused_;
    bool stopped;
    {
      std::lock_guard lock(m_);
      stopped = graph_.stopped();
    }
    help_.open();  // nothing more to read: idle threads may help count
    if (last && !stopped) hand_over();
    reader_waits();
    wait_until([this] { return graph_.drained(); }, true);
    join();
    if (failure_) {
      if (!output_failed_ && !refused_)
        steps_.write_counted(
            *workers_[0], [this](std::uint64_t seq) -> Slot& { return slot(seq); }, graph_, failed_case_, out_);
      std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    return !refused_;
  }
  void abandon(Batch* last) noexcept {
    try {
      finish(last);
    } catch (...) {
    }
  }

  const std::string& refusal() const { return refusal_; }
  // After finish() has thrown: the case (counted from 1) whose step ran out
  // of what it needed, or UINT64_MAX when the fault was in no case's step.
  std::uint64_t failed_case() const { return failed_case_; }
  // Wakes an idle helper, for work that any may take: for the split
  // reader, when a block may be parsed that could not be before.
  void wake_any() {
    if (helpers_ == 0) return;
    Wakes wakes;
    {
      std::lock_guard lock(m_);
      wakes = graph_.wake_idle();
    }
    ring(wakes);
  }
  // The threads started besides the reading one.  For tests.
  unsigned helpers() const { return helpers_; }

 private:
  struct Worker : Steps::Own {
    using Steps::Own::Own;
    // Rung when the graph names it; each thread sleeps on its own.
    Doorbell bell;
    // Its memory for its ranges of a log's count, kept while the loop runs.
    typename Steps::Log::CountScratch scratch;
    std::thread thread;
  };

  Slot& slot(std::uint64_t seq) { return *slots_[seq % ring_]; }

  void ring(const Wakes& wakes) {
    if (wakes.all) {
      for (auto& w : workers_) w->bell.ring();
      return;
    }
    for (unsigned i = 0; i < wakes.count; ++i) workers_[wakes.threads[i]]->bell.ring();
  }

  // Rings up to `most` idle threads, for a log's count that any may share:
  // helpers, and the reading thread if it waits for the counting.
  void ring_idle(unsigned most) {
    Wakes wakes;
    {
      std::lock_guard lock(m_);
      if (graph_.idle(0) && graph_.reader_waiting() && most > 0) {
        wakes.add(0);
        --most;
      }
      for (unsigned i = 0; i < std::min(most, helpers_); ++i) {
        const Wakes one = graph_.wake_idle();
        if (!one.any()) break;
        for (unsigned j = 0; j < one.count; ++j) wakes.add(one.threads[j]);
        wakes.all = wakes.all || one.all;
      }
    }
    ring(wakes);
  }

  void reader_waits() {
    Wakes wakes;
    {
      std::lock_guard lock(m_);
      wakes = graph_.reader_waits();
    }
    ring(wakes);
  }

  // The batch being filled goes over.
  void hand_over() {
    Wakes wakes;
    {
      std::lock_guard lock(m_);
      Slot& s = slot(graph_.filled());
      const BatchBounds bounds = bounds_of(s.batch, inside_);
      inside_ = bounds.inside_after;
      Steps::hand_over(s, bounds, cases_);
      cases_ += s.batch.end_count;
      wakes = graph_.hand_over({bounds.whole_cases, bounds.crosses, s.batch.flush});
    }
    ring(wakes);
  }

  // Runs a claimed step, and whatever the graph hands on to this thread
  // after it; called and returns with the lock held.  What a step throws
  // stops everything and is kept.
  void run(Worker& w, Step step, std::unique_lock<std::mutex>& lock) {
    while (step.kind != StepKind::none) {
      lock.unlock();
      std::uint64_t at = 0;  // the case the step is at, for a fault
      bool refused = false, sums_logging = false;
      try {
        switch (step.kind) {
          case StepKind::own:
            steps_.sort_for_parts(slot(step.batch));
            steps_.own(w, slot(step.batch), UINT32_MAX, at);
            break;
          case StepKind::finish:
            steps_.finish(w, slot(step.batch), UINT32_MAX, at);
            break;
          case StepKind::commit:
            refused = commit(slot(step.batch));
            break;
          case StepKind::part:
            for (std::uint64_t seq = step.batch; seq < step.to; ++seq) {
              steps_.part(step.part, slot(seq), at);
              // Each batch as it is counted, so that its lines may be made
              // meanwhile and a fault later in the run leaves it whole.
              Wakes wakes;
              {
                std::lock_guard done(m_);
                wakes = graph_.part_counted(step.part, seq);
              }
              ring(wakes);
            }
            if (step.part == 0) sums_logging = steps_.sums_logging();
            break;
          case StepKind::none:
            break;
        }
      } catch (...) {
        lock.lock();
        if (step.kind == StepKind::commit) output_failed_ = true;
        failure_ = failure_ ? failure_ : std::current_exception();
        failed_case_ = std::min(failed_case_, step.kind == StepKind::commit ? UINT64_MAX : at);
        const Wakes wakes = graph_.fail();
        lock.unlock();
        ring(wakes);
        lock.lock();
        return;
      }
      lock.lock();
      if (refused) refused_ = true;
      const AfterStep after = graph_.done(step, refused, sums_logging);
      if (after.wakes.any()) {
        lock.unlock();
        ring(after.wakes);
        lock.lock();
      }
      step = after.next;
    }
  }

  // Writes a finished batch's lines; true when it ends at a refusal.
  bool commit(Slot& s) {
    out_.put_lines(s.text, s.lines);
    if (s.batch.flush) out_.flush();
    if (s.refused) refusal_ = s.refusal;
    return s.refused;
  }

  // Runs steps, or waits for them, until `done()` holds (under the lock) or
  // everything has stopped: the reading thread's way of waiting.
  // With `all_read` (it waits for every batch, none to cut meanwhile) it
  // takes ranges of a log's count too; while it waits for room it does not,
  // since the batches it cuts are what every other step waits for.
  template <class Done>
  void wait_until(Done done, bool all_read) {
    Worker& me = *workers_[0];
    for (;;) {
      const std::uint32_t seen = me.bell.seen();
      {
        std::unique_lock lock(m_);
        if (graph_.stopped() || done()) return;
        const Step c = graph_.claim(0);
        if (c.kind != StepKind::none) {
          run(me, c, lock);
          continue;
        }
      }
      if ((idle_ && idle_()) || (all_read && help_.help(me.scratch))) continue;
      me.bell.wait(seen);
    }
  }

  // A helper thread: steps, else the reader's parse ahead, else sleep,
  // until joined.
  void work(Worker& w, unsigned me) {
    cpus_.here(me);  // off the creator's CPU, where a new thread starts
    for (;;) {
      const std::uint32_t seen = w.bell.seen();
      cpus_.here(me);
      {
        std::unique_lock lock(m_);
        if (graph_.closing()) return;
        const Step c = graph_.claim(me);
        if (c.kind != StepKind::none) {
          run(w, c, lock);
          continue;
        }
      }
      if ((idle_ && idle_()) || help_.help(w.scratch)) continue;
      w.bell.wait(seen);
    }
  }

  void join() {
    Wakes wakes;
    {
      std::lock_guard lock(m_);
      wakes = graph_.close();
    }
    ring(wakes);
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
    joined_ = true;
  }

  Steps steps_;
  LineWriter& out_;
  std::function<bool()> idle_;
  std::size_t ring_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;  // [0]: the reading thread's
  unsigned helpers_ = 0;  // set once, before any step
  // The threads, each a step at a time, so that no two share a CPU.
  CpuSpread cpus_;

  std::mutex m_;
  StepGraph graph_;  // under m_
  LogCountHelp<typename Steps::Log> help_;
  // The reading thread's: the cases ended before the batch being filled,
  // and whether its first points go on with a case begun before it.
  std::uint64_t cases_ = 0;
  bool inside_ = false;
  bool joined_ = false;
  // Under m_ while threads run.
  bool refused_ = false, output_failed_ = false;
  std::string refusal_;
  std::exception_ptr failure_;
  std::uint64_t failed_case_ = UINT64_MAX;  // the earliest case a failed step was at
};

}  // namespace diag
