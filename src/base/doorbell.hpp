// Wakes threads that wait for any of several things.  Whoever makes one of
// them happen rings; a waiter takes seen() before it looks at them all, and
// if none is there, waits until the rings move on from what it saw, so that
// a ring between its look and its wait is never missed.  A ring wakes one
// waiter (ring_all() every one): a waker that leaves more to do than it
// takes rings again.
//
// Waits are std::atomic::wait, which spins briefly and then sleeps in the
// kernel, so a thread with nothing to do costs no CPU.
#pragma once

#include <atomic>
#include <cstdint>

namespace diag {

class Doorbell {
 public:
  std::uint64_t seen() const { return rings_.load(std::memory_order_acquire); }
  void ring() {
    rings_.fetch_add(1, std::memory_order_acq_rel);
    rings_.notify_one();
  }
  void ring_all() {
    rings_.fetch_add(1, std::memory_order_acq_rel);
    rings_.notify_all();
  }
  void wait(std::uint64_t seen) const { rings_.wait(seen, std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> rings_{0};
};

}  // namespace diag
