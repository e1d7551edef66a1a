// The case loop's scheduling, as plain data: which batch in flight needs
// which step, which thread may take it, and whom to wake.  Nothing here
// runs a step, takes a lock or rings a bell: the thread shell
// (counting_workers.hpp) calls every function under its one lock, runs the
// steps it is given without the lock, and rings the bells it is told to.
//
// Threads are numbered: 0 is the reading thread, 1..helpers() the others.
// Batches are numbered from 0 in the order they are handed over; at most
// `ring` are in flight (handed over, not yet written).
//
// Each batch needs these steps (whichever apply to it):
// - own:    its whole cases counted, by any thread; with `parts_after_own`,
//           every crossing batch has one, which first sorts its crossing
//           points for the parts;
// - part p: its share of the crossing case(s) counted into partition p, by
//           p's home only, batches in order (a run of them a claim), with
//           `parts_after_own` only once the batch's own step is done;
// - finish: its lines made, once its own step and every part are done;
// - commit: its lines written, in batch order, by one thread at a time.
// A claim takes, in this order: the commit of the head if it is finished and
// no one writes; the first finish ready; a run of a partition whose home is
// the claimer; the first own step.  Steps of a stopped graph are not given.
//
// Every wait, who waits for what, and who rings it:
//
// | who waits                  | for                               | rung by (the event that returns the wake)         |
// |----------------------------|-----------------------------------|---------------------------------------------------|
// | the reading thread         | room in the ring; all written     | done(commit), as each batch is written            |
// | a helper                   | an own or a finish step           | hand_over(); part_counted(); wake_idle()         |
// | a helper                   | a run of the part it is home of   | hand_over(); done(own) (see below); reader_waits()|
// |                            |                                   | done(part) that moves the home to it              |
// | a helper                   | a block to parse (outside here)   | wake_idle(), called by the reader as it frees one |
// | every thread               | the stop, or the close            | fail(); done(commit) of a refused batch; close()  |
//
// A part's idle home is rung when its waiting run has `least_run` batches,
// or at once where the reading thread may wait after them: a batch handed
// over with `flush` at or after the run's first, a full ring (it waits for
// room), or reader_waits() (it waits for every batch, until it reads on).
// With least_run 1 that is every crossing hand-over, as it always was.
//
// Who is woken.  A thread whose last claim found nothing is idle; the
// graph wakes idle threads only, and marks each it wakes as rung, so that
// the next wake goes to another.  A busy thread is never rung: it claims
// again when its step is done, and finds what came meanwhile.  The reading
// thread is woken only for what it alone waits for (the rows above), never
// for the steps that any helper may take; with no helper it takes every
// step itself as it waits.  It takes a run of the part it is home of as it
// hands a batch over and while it waits for room or for the end; it may
// wait for input only after a batch handed over with `flush`.  So when a
// part's home moves to it with batches waiting, the thread whose run just
// ended goes on with them if a flush batch is among them or after them
// (the reading thread may be in a read), and otherwise leaves them to the
// reading thread's next hand-over.
//
// Invariants the shell relies on:
// - A step made ready by an event is either handed to the thread that
//   reported it (done()'s `next`, which it runs at once) or woken for: the
//   finisher of the head commits it when no one writes, the writer goes on
//   to the next finished batch, the thread whose own step readies the
//   finish makes the lines, a part's runner goes on when the home moves to
//   the reading thread.  No step waits for a ring that no one sends.
// - A partition is counted by one thread at a time, batch after batch, so
//   that its keys are in one place; a batch is finished only after every
//   part has counted its share.
// - After fail() nothing more is given; batches are written in order and
//   none after a refused one.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace diag {

enum class StepKind : std::uint8_t { none, commit, finish, part, own };

struct Step {
  StepKind kind = StepKind::none;
  std::uint64_t batch = 0;  // the batch; for a part, the first of its run
  std::uint64_t to = 0;     // a part's run: batches [batch, to)
  unsigned part = 0;
  friend bool operator==(const Step&, const Step&) = default;
};

// The threads to ring after an event: a few, or all of them.  (An event
// names at most a home a part, one helper and the reading thread; past
// room for them, it rings all rather than lose one.)
struct Wakes {
  bool all = false;
  unsigned count = 0;
  std::array<unsigned, 4> threads{};
  void add(unsigned thread) {
    for (unsigned i = 0; i < count; ++i)
      if (threads[i] == thread) return;
    if (count < threads.size())
      threads[count++] = thread;
    else
      all = true;
  }
  bool any() const { return all || count > 0; }
};

// What done() answers: a step the reporting thread takes at once (already
// claimed for it), and the threads to ring.
struct AfterStep {
  Step next;
  Wakes wakes;
};

// What a batch needs, given as it is handed over.
struct BatchNeeds {
  bool whole_cases = false;  // it has cases of its own to count
  bool crosses = false;      // it has points for the partitions
  // The reading thread may wait for input after it (its lines go out at
  // once): every wait for input comes after such a batch.
  bool flush = false;
};

class StepGraph {
 public:
  // `threads` in all, the reading one included; `parts` partitions; the
  // reading thread is the home of part 0 when `reader_may_be_home` and the
  // sums log (see sums_logging()).
  // `least_run`: the batches a part's idle home is left to gather before it
  // is rung for them, unless the reader may wait after them (for input
  // after a flush batch, for room, or for the end: reader_waits()).
  // `parts_after_own`: a crossing batch's parts wait for its own step,
  // which every crossing batch then has (the parts take what it sorts).
  StepGraph(std::uint64_t ring, unsigned parts, unsigned threads, bool reader_may_be_home = false,
            unsigned least_run = 1, bool parts_after_own = false);

  // A helper thread has started: the next thread number.  Until then the
  // reading thread is everyone's home.
  void helper_started() { ++helpers_; }
  unsigned helpers() const { return helpers_; }

  // Events.
  Wakes hand_over(BatchNeeds needs);
  Step claim(unsigned thread);
  // A part's run has counted its share of one batch (a run reports each
  // batch as it goes, so that the batch may be finished meanwhile).
  Wakes part_counted(unsigned part, std::uint64_t batch);
  // A step is done.  For a part: `sums_logging` says whether part 0's kind
  // logs its keys now (which moves part 0's home).  For a commit:
  // `refused` stops everything once the batch's lines are out.
  AfterStep done(const Step& step, bool refused = false, bool sums_logging = false);
  // The reading thread is about to wait for every batch to be written:
  // the homes of the parts with batches waiting are rung.
  Wakes reader_waits();
  // A step failed, or the output did: nothing more is given.
  Wakes fail();
  // The threads are to end: everyone is rung.
  Wakes close();
  // There is work for an idle helper outside the graph (a block to parse).
  Wakes wake_idle();
  // The reading thread goes back to reading: it is busy, not idle.
  void resume_reading() {
    state_[0] = busy;
    reader_waiting_ = false;
  }

  // What the shell waits for.
  bool room() const { return filled_ - committed_ < ring_; }
  bool drained() const { return filled_ == committed_; }
  bool stopped() const { return stopped_; }
  bool closing() const { return closing_; }
  std::uint64_t filled() const { return filled_; }
  std::uint64_t committed() const { return committed_; }
  // Whether a batch in flight has its lines made, or begun to be made.
  bool finished(std::uint64_t batch) const { return at(batch).finished; }
  bool finish_taken(std::uint64_t batch) const { return at(batch).finish_taken; }
  // Where part p's next run starts, and its home: for the tests.
  unsigned home(unsigned part) const;
  bool idle(unsigned thread) const { return state_[thread] == idle_state; }
  // Whether the reading thread waits for every batch (reader_waits()).
  bool reader_waiting() const { return reader_waiting_; }

 private:
  struct Steps {
    bool crosses = false;
    bool own_taken = false, own_done = false;
    bool finish_taken = false, finished = false;
    unsigned parts_left = 0;
  };
  enum State : char { busy, idle_state, rung };

  Steps& at(std::uint64_t batch) { return batches_[batch % ring_]; }
  const Steps& at(std::uint64_t batch) const { return batches_[batch % ring_]; }
  bool finish_ready(const Steps& s) const { return !s.finish_taken && s.own_done && s.parts_left == 0; }
  // A part's run waiting from batch `next` on: the first crossing batch not
  // written, and the crossing batches after it ([from, to); empty: none).
  std::pair<std::uint64_t, std::uint64_t> waiting_run(std::uint64_t next) const;
  // Whether part p's idle home is rung for its waiting run [from, to).
  bool run_rings(std::uint64_t from, std::uint64_t to) const {
    return to > from && (to - from >= least_run_ || from < flushed_to_ || !room() || reader_waiting_);
  }
  // Rings the homes of the parts whose waiting runs run_rings().
  void ring_parts(Wakes& wakes);
  // Rings `thread` if it is idle.
  void wake_if_idle(unsigned thread, Wakes& wakes);
  // Rings one idle helper, if there is one.
  void wake_one_helper(Wakes& wakes);
  Step given(unsigned thread, Step step) {
    state_[thread] = busy;
    return step;
  }

  std::uint64_t ring_;
  unsigned parts_;
  unsigned least_run_;
  bool parts_after_own_;
  bool reader_may_be_home_;
  unsigned helpers_ = 0;
  std::vector<Steps> batches_;
  std::vector<State> state_;
  std::vector<std::uint64_t> part_next_;
  std::vector<char> part_busy_;
  std::vector<unsigned> part_owner_;  // the thread running each busy part
  unsigned next_part_ = 0;
  unsigned next_wake_ = 0;
  std::uint64_t filled_ = 0, committed_ = 0;
  std::uint64_t flushed_to_ = 0;  // the batches up to the last handed over with `flush`
  bool writing_ = false, stopped_ = false, closing_ = false, sums_logging_ = false;
  bool reader_waiting_ = false;  // from reader_waits() to resume_reading()
};

}  // namespace diag
