// The case loop's scheduling (step_graph.hpp).
#include "run/step_graph.hpp"

#include <algorithm>

namespace diag {

StepGraph::StepGraph(std::uint64_t ring, unsigned parts, unsigned threads, bool reader_may_be_home,
                     unsigned least_run, bool parts_after_own)
    : ring_(std::max<std::uint64_t>(ring, 1)),
      parts_(std::max(parts, 1u)),
      least_run_(std::max(least_run, 1u)),
      parts_after_own_(parts_after_own),
      reader_may_be_home_(reader_may_be_home),
      batches_(ring_),
      state_(std::max(threads, 1u), idle_state),
      part_next_(parts_, 0),
      part_busy_(parts_, 0),
      part_owner_(parts_, 0) {
  state_[0] = busy;  // it is reading
}

// Each partition's home keeps its tables in one thread's caches: a helper,
// or the reading thread when there is none.  With one helper and part 0
// logging (scattered keys, whose adds are cache misses and whose count at
// the case's end is the one large step there), the reading thread is part
// 0's home, so that each thread logs one kind.
unsigned StepGraph::home(unsigned part) const {
  if (helpers_ == 0) return 0;
  if (reader_may_be_home_ && helpers_ == 1 && part == 0 && sums_logging_) return 0;
  return 1 + part % helpers_;
}

void StepGraph::wake_if_idle(unsigned thread, Wakes& wakes) {
  if (state_[thread] != idle_state) return;
  state_[thread] = rung;
  wakes.add(thread);
}

void StepGraph::wake_one_helper(Wakes& wakes) {
  // From a different helper each time, so that work spreads over them.
  for (unsigned i = 0; i < helpers_; ++i) {
    const unsigned thread = 1 + (next_wake_ + i) % helpers_;
    if (state_[thread] == idle_state) {
      next_wake_ = thread % helpers_;
      wake_if_idle(thread, wakes);
      return;
    }
  }
}

std::pair<std::uint64_t, std::uint64_t> StepGraph::waiting_run(std::uint64_t next) const {
  std::uint64_t from = std::max(next, committed_);
  while (from < filled_ && !at(from).crosses) ++from;
  std::uint64_t to = from;
  while (to < filled_ && at(to).crosses && (at(to).own_done || !parts_after_own_)) ++to;
  return {from, to};
}

void StepGraph::ring_parts(Wakes& wakes) {
  for (unsigned p = 0; p < parts_; ++p) {
    if (part_busy_[p]) continue;  // its runner claims again when done
    const auto [from, to] = waiting_run(part_next_[p]);
    if (!run_rings(from, to)) continue;
    // A home already rung takes the part first, before what it was rung
    // for: another is rung for that.
    const unsigned h = home(p);
    if (state_[h] == rung && h != 0)
      wake_one_helper(wakes);
    else
      wake_if_idle(h, wakes);
  }
}

Wakes StepGraph::hand_over(BatchNeeds needs) {
  Steps& s = at(filled_);
  const bool own_first = needs.crosses && parts_after_own_;
  s.crosses = needs.crosses;
  s.own_taken = s.own_done = !needs.whole_cases && !own_first;
  s.finish_taken = s.finished = false;
  s.parts_left = needs.crosses ? parts_ : 0;
  ++filled_;
  reader_waiting_ = false;
  if (needs.flush) flushed_to_ = filled_;
  Wakes wakes;
  if (stopped_) return wakes;
  // Its parts, once it has what they take; with the reader about to wait
  // (for input after a flush batch, or for room), every part waiting is
  // rung for, whatever this batch holds, and otherwise each once it has
  // gathered least_run batches.
  const bool deferring = least_run_ > 1 || parts_after_own_;
  if ((needs.crosses && !own_first) || (deferring && (needs.flush || !room()))) ring_parts(wakes);
  // Its own step, or its finish when it needs nothing else.
  if (needs.whole_cases || !needs.crosses || own_first) wake_one_helper(wakes);
  return wakes;
}

Step StepGraph::claim(unsigned thread) {
  if (stopped_ || filled_ == committed_) {
    state_[thread] = idle_state;
    return {};
  }
  if (!writing_ && at(committed_).finished) {
    writing_ = true;  // one writer at a time, from its claim on
    return given(thread, {StepKind::commit, committed_});
  }
  for (std::uint64_t seq = committed_; seq < filled_; ++seq) {
    Steps& s = at(seq);
    if (finish_ready(s)) {
      s.finish_taken = true;
      return given(thread, {StepKind::finish, seq});
    }
  }
  for (unsigned i = 0; i < parts_; ++i) {
    // Each claim looks from a different partition, so that threads spread
    // over them.
    const unsigned p = (i + next_part_) % parts_;
    if (part_busy_[p] || home(p) != thread) continue;
    const auto [from, to] = waiting_run(part_next_[p]);
    part_next_[p] = from;
    if (to > from) {
      part_busy_[p] = 1;
      part_owner_[p] = thread;
      next_part_ = p + 1;
      return given(thread, {StepKind::part, from, to, p});
    }
  }
  for (std::uint64_t seq = committed_; seq < filled_; ++seq) {
    Steps& s = at(seq);
    if (!s.own_taken) {
      s.own_taken = true;
      return given(thread, {StepKind::own, seq});
    }
  }
  state_[thread] = idle_state;
  return {};
}

Wakes StepGraph::part_counted(unsigned part, std::uint64_t batch) {
  (void)part;
  Steps& s = at(batch);
  --s.parts_left;
  Wakes wakes;
  // The run goes on to its next batch: someone else makes these lines.
  if (!stopped_ && finish_ready(s)) wake_one_helper(wakes);
  return wakes;
}

AfterStep StepGraph::done(const Step& step, bool refused, bool sums_logging) {
  AfterStep after;
  switch (step.kind) {
    case StepKind::none:
      break;
    case StepKind::own: {
      Steps& s = at(step.batch);
      s.own_done = true;
      if (!stopped_ && s.crosses && parts_after_own_) ring_parts(after.wakes);
      if (!stopped_ && finish_ready(s)) {
        s.finish_taken = true;
        after.next = {StepKind::finish, step.batch};
      }
      break;
    }
    case StepKind::finish:
      at(step.batch).finished = true;
      // The head may be finished with no one to write it: the finisher does.
      if (!writing_ && !stopped_ && committed_ < filled_ && at(committed_).finished) {
        writing_ = true;
        after.next = {StepKind::commit, committed_};
      }
      break;
    case StepKind::commit:
      if (refused) {
        writing_ = false;
        stopped_ = true;
        after.wakes.all = true;
        break;
      }
      ++committed_;
      // The writer goes on while the head is finished.
      if (!stopped_ && committed_ < filled_ && at(committed_).finished) {
        after.next = {StepKind::commit, committed_};
      } else {
        writing_ = false;
      }
      // The reading thread may wait for room, or for every batch written.
      wake_if_idle(0, after.wakes);
      break;
    case StepKind::part: {
      const unsigned p = step.part, reporter = part_owner_[p];
      part_next_[p] = step.to;
      part_busy_[p] = 0;
      if (p == 0) sums_logging_ = sums_logging;
      if (stopped_) break;
      // Batches may have come for it meanwhile, and its home may have moved
      // with what the run counted.  A home that reports this claims again; a
      // helper that is home now hears of them if idle (a busy one claims
      // again).  The reading thread takes its runs as it hands batches over
      // and as it waits for room or the end, and may wait for input after a
      // flush batch: with one among those waiting, or after them, the
      // reporter goes on with them, or a line could wait for input.
      const auto [from, to] = waiting_run(step.to);
      if (from == to) break;
      const unsigned h = home(p);
      if (h == reporter) break;
      if (h != 0) {
        wake_if_idle(h, after.wakes);
        break;
      }
      if (flushed_to_ <= from) break;  // the reading thread hands another over first
      part_busy_[p] = 1;
      part_next_[p] = from;
      after.next = {StepKind::part, from, to, p};
      break;
    }
  }
  return after;
}

Wakes StepGraph::reader_waits() {
  Wakes wakes;
  reader_waiting_ = true;
  if (!stopped_) ring_parts(wakes);
  return wakes;
}

Wakes StepGraph::fail() {
  stopped_ = true;
  Wakes wakes;
  wakes.all = true;
  return wakes;
}

Wakes StepGraph::close() {
  closing_ = true;
  Wakes wakes;
  wakes.all = true;
  return wakes;
}

Wakes StepGraph::wake_idle() {
  Wakes wakes;
  wake_one_helper(wakes);
  return wakes;
}

}  // namespace diag
