// Wakes threads that wait for any of several things.  Whoever makes one of
// them happen rings; a waiter takes seen() before it looks at them all, and
// if none is there, waits until the rings move on from what it saw, so that
// a ring between its look and its wait is never missed.  A ring wakes the
// bell's one waiter: each thread of the case loop has a bell of its own,
// rung when the step graph (run/step_graph.hpp) names it.
//
// The wait is the kernel's futex on the count itself, asked for directly:
// std::atomic::wait in libstdc++ 12 keeps its own count of waiters, shared
// by the atomics that hash alike, and a ring it skips as unheard leaves the
// waiter asleep (doc/design.md has the fault this was).  A ring makes the
// system call only while the waiter says it waits.  The count wraps, which
// a waiter's one look never spans.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace diag {

class Doorbell {
 public:
  std::uint32_t seen() const { return rings_.load(std::memory_order_seq_cst); }
  void ring() {
    rings_.fetch_add(1, std::memory_order_seq_cst);
    // Sequentially consistent with the waiter's store of `waiting_` and its
    // load of the count: either it sees this ring, or this sees it wait.
    if (waiting_.load(std::memory_order_seq_cst) != 0) futex(FUTEX_WAKE_PRIVATE, 1);
  }
  void wait(std::uint32_t seen) {
    waiting_.store(1, std::memory_order_seq_cst);
    // The kernel sleeps only while the count is still `seen`; a wake, a
    // signal or a spurious return looks again.
    while (rings_.load(std::memory_order_seq_cst) == seen) futex(FUTEX_WAIT_PRIVATE, seen);
    waiting_.store(0, std::memory_order_relaxed);
  }

 private:
  long futex(int op, std::uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&rings_), op, value, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> rings_{0};
  std::atomic<std::uint32_t> waiting_{0};
};

}  // namespace diag
