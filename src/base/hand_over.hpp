// Hands work from one thread to another in order, through a ring of slots
// that are filled, handed over, used and given back, again and again.
//
// Contract (one producer thread, one consumer thread):
// - The producer takes a slot with to_fill() (it waits until the consumer
//   has given one back), fills it and hands it over with publish(); close()
//   says that nothing more will come.
// - The consumer takes the next published slot with to_use() (it waits until
//   one is published), uses it and gives it back with used(); to_use()
//   returns null once the producer has closed and every slot is used.
// - Either side may give up: the consumer with stop() (a fault it found, or
//   one thrown on its side), after which the producer's to_fill() returns
//   null; the producer with close(), which is how it ends in every case.
// - drained() waits, on the producer's side, until every published slot is
//   used or the consumer has stopped.
// - A consumer with other work besides polls instead: poll() takes the next
//   published slot if there is one, without waiting, and a Doorbell (below)
//   given to the ring is rung by every publish() and close().
//
// Counts, not indices, go back and forth: `published_` and `used_` only
// grow, slot i % ring is the i-th, and release stores publish a slot's
// contents with its count.  Waits are std::atomic::wait, which spins briefly
// and then sleeps in the kernel, so a side that runs ahead costs no CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace diag {

// Wakes a thread that waits for any of several things.  Whoever makes one of
// them happen rings; the waiter takes seen() before it looks at them all,
// and if none is there, waits until the rings move on from what it saw, so
// that a ring between its look and its wait is never missed.
class Doorbell {
 public:
  std::uint64_t seen() const { return rings_.load(std::memory_order_acquire); }
  void ring() {
    rings_.fetch_add(1, std::memory_order_acq_rel);
    rings_.notify_one();
  }
  void wait(std::uint64_t seen) const { rings_.wait(seen, std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> rings_{0};
};

template <class Slot>
class HandOver {
 public:
  explicit HandOver(std::vector<Slot>& slots, Doorbell* doorbell = nullptr)
      : slots_(slots), ring_(slots.size()), doorbell_(doorbell) {}

  // The producer's side.
  Slot* to_fill() {
    for (;;) {
      std::uint64_t used = used_.load(std::memory_order_acquire);
      if (used & stopped) return nullptr;
      if (filled_ - used < ring_) break;
      used_.wait(used, std::memory_order_acquire);
    }
    return &slots_[filled_ % ring_];
  }
  // Whether to_fill() would give a slot at once (or null, the consumer
  // having stopped) rather than wait.
  bool room() const {
    std::uint64_t used = used_.load(std::memory_order_acquire);
    return (used & stopped) || filled_ - used < ring_;
  }
  void publish() {
    tell(published_, ++filled_);
    if (doorbell_) doorbell_->ring();
  }
  void close() {
    flag(published_, closed);
    if (doorbell_) doorbell_->ring();
  }
  // Whether the consumer has stopped.
  bool stopped_early() const { return used_.load(std::memory_order_acquire) & stopped; }
  void drained() {
    for (;;) {
      std::uint64_t used = used_.load(std::memory_order_acquire);
      if ((used & stopped) || used == filled_) return;
      used_.wait(used, std::memory_order_acquire);
    }
  }

  // The consumer's side.
  Slot* to_use() {
    for (;;) {
      std::uint64_t published = published_.load(std::memory_order_acquire);
      if ((published & ~closed) != taken_) return &slots_[taken_ % ring_];
      if (published & closed) return nullptr;
      published_.wait(published, std::memory_order_acquire);
    }
  }
  // Without waiting: the next published slot, or null, with `over` set once
  // the producer has closed and every slot is used.
  Slot* poll(bool& over) {
    std::uint64_t published = published_.load(std::memory_order_acquire);
    over = false;
    if ((published & ~closed) != taken_) return &slots_[taken_ % ring_];
    over = (published & closed) != 0;
    return nullptr;
  }
  void used() { tell(used_, ++taken_); }
  void stop() { flag(used_, stopped); }

 private:
  // A new count, or a flag set in it, released to the other side and woken.
  static void tell(std::atomic<std::uint64_t>& count, std::uint64_t value) {
    count.store(value, std::memory_order_release);
    count.notify_one();
  }
  static void flag(std::atomic<std::uint64_t>& count, std::uint64_t bit) {
    count.fetch_or(bit, std::memory_order_release);
    count.notify_one();
  }

  // Flags in the counts' top bits: no count gets near them.
  static constexpr std::uint64_t closed = std::uint64_t{1} << 63;
  static constexpr std::uint64_t stopped = std::uint64_t{1} << 63;

  std::vector<Slot>& slots_;
  const std::uint64_t ring_;
  Doorbell* doorbell_;
  std::uint64_t filled_ = 0;  // the producer's own count of published slots
  std::uint64_t taken_ = 0;   // the consumer's own count of used slots
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace diag
