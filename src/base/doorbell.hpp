// Wakes threads that wait for any of several things.  Whoever makes one of
// them happen rings; a waiter takes seen() before it looks at them all, and
// if none is there, waits until the rings move on from what it saw, so that
// a ring between its look and its wait is never missed.  A ring wakes one
// waiter: each thread of the case loop has a bell of its own, and a waker
// that leaves more to do than it takes rings again.
//
// Waits are std::atomic::wait, which spins briefly and then sleeps in the
// kernel, so a thread with nothing to do costs no CPU.  The count
// is 32 bits, which the standard library waits on in place (a futex on the
// count itself): a wider one is waited on through a table shared by every
// atomic of the process, where libstdc++ 12's notify_one may wake a waiter
// for another atomic and leave this one asleep (seen: a helper asleep with
// the bell 122 rings on from what it saw, a case's line never written).
// It wraps after 2^32 rings, which a waiter's one look never spans.
#pragma once

#include <atomic>
#include <cstdint>

namespace diag {

class Doorbell {
 public:
  std::uint32_t seen() const { return rings_.load(std::memory_order_acquire); }
  void ring() {
    rings_.fetch_add(1, std::memory_order_acq_rel);
    rings_.notify_one();
  }
  void wait(std::uint32_t seen) const { rings_.wait(seen, std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> rings_{0};
};

}  // namespace diag
