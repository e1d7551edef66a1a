// Counting a large case on two threads: this thread reads the points and
// counts their sum diagonals, while a worker counts their difference
// diagonals.  The two kinds share no table, so the only thing the threads
// share is the points themselves, handed over in chunks.
//
// Contract of count_in_parallel():
// - Reads points `from` to `n - 1` of a case into the tally, exactly as the
//   single-threaded loop would: the totals, and so every line, are the same
//   whatever the thread count.
// - Returns how many coordinates it read: 2 * (n - from), or fewer when the
//   next one is a fault (the tally is then left to be dropped).
// - Whatever ends the case (its end, a fault of the input, a fault thrown
//   while reading or counting), the worker is stopped and joined before the
//   call returns or the exception leaves it; what the worker threw (out of
//   memory) is thrown again here.
// - Reads happen on this thread only, so the output is still flushed before
//   every read that may wait.
// - When no thread can be started it reads nothing and says so, and the
//   caller counts the case alone.
//
// Hand-over.  The chunks live in a ring.  The reader fills a chunk, publishes
// it (a release store of the number of chunks published), then counts its
// sums while the worker counts its differences; it refills a chunk only once
// the worker has said (a release store of the number counted) that it is
// done with it.  Both sides wait with std::atomic::wait, which spins briefly
// and then sleeps in the kernel, so a thread that runs ahead costs no CPU.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "point.hpp"
#include "token_reader.hpp"

namespace diag {

// How cases may be split across threads.
struct Parallelism {
  // Threads a case may use; the split uses two.
  unsigned threads = 1;
  // A case goes on two threads once this many of its points have been read
  // and it claims at least as many more: the count alone is not trusted.
  std::uint64_t from_points = std::uint64_t{1} << 15;
  // Points handed over at a time (64 KiB of points).
  std::size_t chunk_points = 4096;
  // Whether a case whose tables still fit in cache is split too.  Counting
  // into such tables costs next to nothing (one point five million times),
  // so the programs look again at twice as many points instead; the tests
  // split every case, to reach the hand-over on small inputs.
  bool split_cached = false;
};

// The decision to split one case, taken as its points are read: a case goes
// on two threads once it has shown `from_points` points and claims at least
// as many more (the count alone is not trusted, so a case that claims many
// points and has few is never split), and its counting is not too cheap to
// share; while its tables still fit in cache it is looked at again at twice
// as many points.
class SplitDecision {
 public:
  explicit SplitDecision(const Parallelism& parallelism)
      : parallelism_(parallelism), look_at_(parallelism.threads < 2 ? UINT64_MAX : parallelism.from_points) {}

  // Whether the decision is due after `read` points: cheap, for every batch.
  bool due(std::uint64_t read) const { return read >= look_at_; }

  // When due: whether to split now, with `n` points claimed and the tally's
  // tables `cached` or not.  Once it says yes, or never again, it stays
  // quiet for the rest of the case.
  bool split_now(std::uint64_t read, std::uint64_t n, bool cached) {
    if (n - read < parallelism_.from_points) {
      look_at_ = UINT64_MAX;
      return false;
    }
    if (cached && !parallelism_.split_cached) {
      look_at_ = std::max(2 * read, read + 1);
      return false;
    }
    look_at_ = UINT64_MAX;
    return true;
  }

 private:
  const Parallelism& parallelism_;
  std::uint64_t look_at_;
};

// The worker's side: counts the difference diagonals of every chunk it is
// handed, in order.  `Differences` has add(const Point*, std::size_t).
template <class Differences>
class DifferenceWorker {
 public:
  static constexpr std::size_t ring = 4;

  // Throws std::system_error when no thread can be started.
  DifferenceWorker(Differences& differences, std::size_t chunk_points)
      : differences_(differences),
        chunk_points_(chunk_points),
        storage_(new Point[ring * chunk_points]),
        thread_([this] { run(); }) {}

  ~DifferenceWorker() {
    if (thread_.joinable()) {
      close();
      thread_.join();
    }
  }
  DifferenceWorker(const DifferenceWorker&) = delete;
  DifferenceWorker& operator=(const DifferenceWorker&) = delete;

  // The chunk to fill next, once the worker is done with it.
  Point* next_chunk() {
    for (;;) {
      std::uint64_t counted = counted_.load(std::memory_order_acquire);
      if (counted + ring > published_count_) break;
      counted_.wait(counted, std::memory_order_acquire);
    }
    if (failed_.load(std::memory_order_acquire)) finish();  // throws what the worker threw
    return storage_.get() + (published_count_ % ring) * chunk_points_;
  }

  // Hands the chunk last given by next_chunk() over, with `count` points.
  void publish(std::size_t count) {
    sizes_[published_count_ % ring] = count;
    published_.store(++published_count_, std::memory_order_release);
    published_.notify_one();
  }

  // Waits until every chunk handed over is counted; throws what the worker
  // threw.
  void finish() {
    close();
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Set in published_ once no more chunks will come.
  static constexpr std::uint64_t closed = std::uint64_t{1} << 63;
  // counted_ once the worker has failed: no chunk waits for it any more.
  static constexpr std::uint64_t gave_up = closed;

  void close() {
    published_.fetch_or(closed, std::memory_order_release);
    published_.notify_one();
  }

  void run() {
    try {
      for (std::uint64_t next = 0;;) {
        std::uint64_t published = published_.load(std::memory_order_acquire);
        if ((published & ~closed) == next) {
          if (published & closed) return;
          published_.wait(published, std::memory_order_acquire);
          continue;
        }
        std::size_t slot = next % ring;
        differences_.add(storage_.get() + slot * chunk_points_, sizes_[slot]);
        counted_.store(++next, std::memory_order_release);
        counted_.notify_one();
      }
    } catch (...) {
      failure_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
      counted_.store(gave_up, std::memory_order_release);
      counted_.notify_one();
    }
  }

  Differences& differences_;
  std::size_t chunk_points_;
  std::unique_ptr<Point[]> storage_;
  std::size_t sizes_[ring] = {};
  std::uint64_t published_count_ = 0;  // the reader's own count
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> counted_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once everything above is ready
};

// Nothing when no thread can be started; nothing has been read then.
template <class Tally>
std::optional<std::uint64_t> count_in_parallel(TokenReader& in, Tally& tally, std::uint64_t from,
                                               std::uint64_t n, std::size_t chunk_points) {
  using Worker = DifferenceWorker<typename Tally::Differences>;
  std::unique_ptr<Worker> worker;
  try {
    worker = std::make_unique<Worker>(tally.differences(), chunk_points);
  } catch (const std::system_error&) {
    return std::nullopt;  // a process limit: the caller goes on alone
  }
  for (std::uint64_t i = from; i < n;) {
    std::size_t m = n - i < chunk_points ? static_cast<std::size_t>(n - i) : chunk_points;
    Point* chunk = worker->next_chunk();
    std::size_t read = in.read_points(chunk, m);
    if (read < 2 * m) return 2 * (i - from) + read;
    worker->publish(m);
    tally.sums().add(chunk, m);
    i += m;
  }
  worker->finish();
  return 2 * (n - from);
}

}  // namespace diag
