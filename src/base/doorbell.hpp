// Wakes threads that wait for any of several things.  Whoever makes one of
// them happen rings; a waiter takes seen() before it looks at them all, and
// if none is there, waits until the rings move on from what it saw, so that
// a ring between its look and its wait is never missed.  A ring wakes one
// waiter (ring_all() every one): a waker that leaves more to do than it
// takes rings again.
//
// Waits spin a little, then are std::atomic::wait, which sleeps in the
// kernel, so a thread with nothing to do for long costs no CPU.  The count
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
  void ring_all() {
    rings_.fetch_add(1, std::memory_order_acq_rel);
    rings_.notify_all();
  }
  // Spins a while before it sleeps: on a virtual machine a sleeping CPU
  // takes tens of microseconds to wake, longer than most waits here last.
  void wait(std::uint32_t seen) const {
    for (unsigned i = 0; i < spins; ++i) {
      if (rings_.load(std::memory_order_acquire) != seen) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    rings_.wait(seen, std::memory_order_acquire);
  }
  static constexpr unsigned spins = 2000;

 private:
  std::atomic<std::uint32_t> rings_{0};
};

}  // namespace diag
