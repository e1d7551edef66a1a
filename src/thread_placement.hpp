// Where a new thread starts running.
//
// Contract: move_off_cpu(cpu), called by a thread, moves it to another CPU
// it is allowed on than `cpu` and then allows it every CPU it was allowed
// before, so that it stays where it landed only until the scheduler moves
// it.  It does nothing where the thread may run on one CPU alone, where
// `cpu` is not one of its CPUs (or is negative: unknown), and where the
// system refuses.
//
// Why.  Linux starts a new thread on its creator's CPU, and on the virtual
// machines measured it took 2 to 24 ms (in 6 runs of 6) to move the counting
// thread to the idle one: the two threads shared a CPU for up to a third of
// a case of a million 19-digit points.  Moving it off at its start costs one
// system call and leaves the scheduler in charge from then on; the thread is
// not pinned.
#pragma once

namespace diag {

// The CPU the calling thread runs on, or -1.
int current_cpu();

void move_off_cpu(int cpu);

}  // namespace diag
