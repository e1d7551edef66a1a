// Where the two threads of a run of cases run.
//
// Contract:
// - move_off_cpu(cpu), called by a thread, moves it to another CPU it is
//   allowed on than `cpu` and then allows it every CPU it was allowed
//   before, so that it stays where it landed only until the scheduler moves
//   it.  It does nothing where the thread may run on one CPU alone, where
//   `cpu` is not one of its CPUs (or is negative: unknown), and where the
//   system refuses.
// - A CpuPair keeps two threads apart: each calls here(side), its side 0 or
//   1, now and then (a batch at a time), the one that makes it as it does;
//   a thread that finds itself on the CPU where the other last said it was
//   moves off it (move_off_cpu).
//
// Why.  Linux starts a new thread on its creator's CPU, and on the virtual
// machines measured it took 2 to 24 ms (in 6 runs of 6) to move the counting
// thread to the idle one: the two threads shared a CPU for up to a third of
// a case of a million 19-digit points.  Moving it off at its start costs one
// system call and leaves the scheduler in charge from then on; the thread is
// not pinned.  But the same happens later, after a wait: a thread woken by
// the other landed on the waker's CPU, and the two then took turns on it for
// 8 to 30 ms with the other CPU idle (perf sched: 4 runs of 30 of random,
// 19-digit and crafted points).  So each side looks where it is at every batch: one getcpu call,
// a few nanoseconds against the tens of microseconds a batch takes.
#pragma once

#include <atomic>

namespace diag {

// The CPU the calling thread runs on, or -1.
int current_cpu();

void move_off_cpu(int cpu);

class CpuPair {
 public:
  // The calling thread is side `creator`, and says where it is.
  explicit CpuPair(unsigned creator) { here(creator); }
  void here(unsigned side);

 private:
  // Where each side last said it was, -1 before it has.  Only a hint: a
  // stale CPU costs one needless move, and the next look sets it right.
  std::atomic<int> cpus_[2] = {-1, -1};
};

}  // namespace diag
