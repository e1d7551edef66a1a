// Where the threads of a run of cases run.
//
// Contract:
// - move_off_cpu(cpu), called by a thread, moves it to another CPU it is
//   allowed on than `cpu` and then allows it every CPU it was allowed
//   before, so that it stays where it landed only until the scheduler moves
//   it.  It does nothing where the thread may run on one CPU alone, where
//   `cpu` is not one of its CPUs (or is negative: unknown), and where the
//   system refuses.
// - A CpuSpread keeps a few threads apart: each calls here(me), its number,
//   now and then (a step at a time); a thread that finds itself on a CPU
//   where another last said it was moves off it (move_off_cpu), at most
//   once a millisecond.
//
// Why.  Linux starts a new thread on its creator's CPU, and a thread woken
// by another lands on the waker's CPU, where the two then take turns for
// milliseconds with another CPU idle (the figures are in doc/design.md).
// Moving off costs one system call and leaves the scheduler in charge from
// then on; no thread is pinned.  A look is one getcpu call, far less than a
// step takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace diag {

// The CPU the calling thread runs on, or -1.
int current_cpu();

void move_off_cpu(int cpu);

class CpuSpread {
 public:
  // Threads 0 to threads - 1; the first `looked` of them are looked at.
  explicit CpuSpread(unsigned threads);
  void here(unsigned me);

 private:
  static constexpr unsigned looked = 64;
  unsigned threads_;
  // Where each thread last said it was, -1 before it has.  Only a hint: a
  // stale CPU costs one needless move, and the next look sets it right.
  std::unique_ptr<std::atomic<int>[]> cpus_;
  // When each last moved, in microseconds of the steady clock.
  std::unique_ptr<std::atomic<std::int64_t>[]> moved_;
};

}  // namespace diag
