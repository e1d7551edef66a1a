// A large case of scattered keys counted on many threads at once, each
// logging the keys of its own share of the points in key logs of its own:
// libdiag's one-case calls, whose points lie in the caller's memory.
//
// Contract:
// - logged_workers(n, threads, cpus): the threads a case of n points is
//   logged on, 1 for none (too few points for the threads, or one thread).
// - scattered_case(x, y, n) decides, by the keys of the first
//   `scattered_sample` points, whether a case's keys are scattered as a
//   tally would log them: of both kinds, at least half the keys apart and
//   spread more than 2^31 wide (beyond a direct array or a sorted list).
// - LoggedCase<Count>::count(x, y, n, workers, seed) gives the pair total: each
//   of `workers` threads (the calling one included; fewer when no more can
//   start) logs the keys of its share of the points, both kinds and both
//   widths, into logs alike across the threads (one hash a kind and width,
//   one plan), and then the threads count ranges of parts, part p of every
//   thread's log of a kind and width together (KeyLog::count_parts_of), so
//   that no key is counted in two places.  It gives nothing when a
//   thread's logs come to repeat much (more than two entries a distinct
//   key by their estimate, looked at every `look_every` points): the
//   caller then counts the case its own way.  Whatever it throws (no
//   memory), no thread is left running and the logs' memory is given back.
// - Memory: 8 bytes an entry and up to a chunk a part a log; a key that
//   repeats across the threads' shares is an entry in each (at most
//   `workers` entries a key, within the caller's 16 bytes a point).
//
// Why.  With the kinds in slices (sliced_case.hpp) every point is sorted
// by slice and moved to the thread of its slice, every round; scattered
// keys need no such move, since part p of every log holds the same keys:
// each thread keeps the keys it reads, and the parts are counted at the end
// wherever a thread is free.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/pair_total.hpp"
#include "base/point.hpp"
#include "count/diagonal_tally.hpp"
#include "count/sliced_case.hpp"

namespace diag {

inline constexpr std::size_t scattered_sample = 4096;
// Points: from this many on a case of scattered keys is logged on every
// thread the call may use (`threads`, 0: every CPU, no more than `cpus`)
// where the call would count it with its kinds apart on two of three
// threads or more; from logged_beside_from on where it would count it on
// two threads of two, or in slices (from sliced_from_threads).  Below,
// the tables of the other ways cost less than the logs, their memory and
// their threads (doc/design.md has the figures on both sides of each).
inline constexpr std::uint64_t logged_from = std::uint64_t{1} << 18;
inline constexpr std::uint64_t logged_beside_from = std::uint64_t{1} << 22;
inline unsigned logged_workers(std::uint64_t n, unsigned threads, unsigned cpus) {
  const unsigned t = threads == 0 ? cpus : std::min(threads, cpus);
  if (t < 2) return 1;
  const std::uint64_t from = t == 2 || t >= sliced_from_threads ? logged_beside_from : logged_from;
  return n < from ? 1 : t;
}

inline bool scattered_case(const std::int64_t* x, const std::int64_t* y, std::size_t n) {
  const std::size_t m = std::min(n, scattered_sample);
  if (m < 2) return false;
  std::vector<std::uint64_t> keys(m);
  for (int kind = 0; kind < 2; ++kind) {
    bool wide = false;
    for (std::size_t i = 0; i < m; ++i) {
      const Point p{x[i], y[i]};
      wide |= kind == 0 ? DiagonalCounter<Diagonal::sum, std::uint64_t>::key_of(p, keys[i])
                        : DiagonalCounter<Diagonal::difference, std::uint64_t>::key_of(p, keys[i]);
    }
    // Keys that left 64 bits (wrapped) are far from the others: spread.
    std::sort(keys.begin(), keys.end(), [](std::uint64_t a, std::uint64_t b) {
      return static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b);
    });
    if (!wide && keys.back() - keys.front() <= (std::uint64_t{1} << 31)) return false;
    // At least half of them apart, as a tally's keys are when it logs
    // (tally_policy.cpp, nearly_all_new).
    const auto distinct = static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    if (2 * distinct < m) return false;
  }
  return true;
}

template <class Count>
class LoggedCase {
 public:
  using Log = typename DiagonalTally<Count>::Sums::Log;
  using PartCount = typename Log::PartCount;
  // The points a thread logs between looks at its logs' repeats, and the
  // least entries of a log looked at (fewer say little).
  static constexpr std::size_t look_every = std::size_t{1} << 16;
  static constexpr std::size_t least_looked = 4096;
  // A range of parts counted at a time: about this many entries.
  static constexpr std::size_t range_entries = std::size_t{1} << 14;

  static std::optional<u128> count(const std::int64_t* x, const std::int64_t* y, std::size_t n, unsigned workers,
                                   std::uint64_t seed) {
    Shared shared;
    shared.x = x;
    shared.y = y;
    shared.n = n;
    std::vector<std::thread> threads;
    // However this ends, the threads started are let go and joined.
    struct Join {
      Shared& shared;
      std::vector<std::thread>& threads;
      bool released = false, joined = false;
      void release() {
        if (!released) shared.planned.count_down();
        released = true;
      }
      void operator()() {
        release();
        if (joined) return;
        joined = true;
        for (auto& t : threads) t.join();
      }
      ~Join() { (*this)(); }
    } join{shared, threads};
    try {
      threads.reserve(std::max(workers, 1u) - 1);
      for (unsigned w = 1; w < workers; ++w)
        threads.emplace_back([&shared, w] {
          shared.planned.wait();
          if (w < shared.workers) work(shared, w);
        });
    } catch (...) {
      // No more threads: those started share the points.
    }
    const auto started = static_cast<unsigned>(threads.size()) + 1;
    // Until here no thread works (shared.workers is 0); a throw lets them go.
    shared.logs.reserve(started);
    for (unsigned w = 0; w < started; ++w) shared.logs.push_back(std::make_unique<Logs>(seed, n / started));
    shared.failures.resize(started);
    shared.totals.resize(started, 0);
    shared.wait.emplace(started);
    shared.workers = started;
    join.release();
    work(shared, 0);
    join();
    for (const auto& f : shared.failures)
      if (f) std::rethrow_exception(f);
    if (shared.repeats) return std::nullopt;
    u128 total = 0;
    for (const u128 t : shared.totals) total += t;
    return total;
  }

 private:
  // One thread's logs: each kind of diagonal in both widths.
  struct Logs {
    // Room from the start for every key of the share within 64 bits, and
    // the chunks the parts leave part full (a sixteenth more, at 2048 keys
    // and a chunk of 128 a part): a log that doubles remaps its room, which
    // holds up every thread's page faults.
    Logs(std::uint64_t seed, std::size_t share)
        : of{Log(seed ^ 0x8cb92ba72f3d8dd7u, room(share)), Log(seed ^ 0x2545f4914f6cdd1du, wide_room),
             Log(seed ^ 0x9e3779b97f4a7c15u, room(share)), Log(seed ^ 0xbf58476d1ce4e5b9u, wide_room)} {
      for (Log& log : of) log.plan(share);
    }
    static std::size_t room(std::size_t share) { return share + share / 16 + 128; }
    static constexpr std::size_t wide_room = std::size_t{1} << 16;
    Log of[4];  // sums, wide sums, differences, wide differences
    bool repeat_much() const {
      for (const Log& log : of)
        if (log.size() >= least_looked && log.repeats_much()) return true;
      return false;
    }
  };

  struct Shared {
    const std::int64_t* x = nullptr;
    const std::int64_t* y = nullptr;
    std::size_t n = 0;
    unsigned workers = 0;
    std::vector<std::unique_ptr<Logs>> logs;
    std::vector<std::exception_ptr> failures;
    std::vector<u128> totals;
    std::atomic<bool> stop{false};  // a thread failed, or its logs repeat much
    bool repeats = false;           // read after the wait
    std::atomic<bool> repeats_seen{false};
    std::atomic<std::size_t> next_range{0};  // the first range of parts no thread has taken
    std::optional<std::barrier<>> wait;
    std::latch planned{1};
  };

  static void work(Shared& shared, unsigned w) {
    const unsigned workers = shared.workers;
    Logs& mine = *shared.logs[w];
    try {
      // The thread's share, in runs of look_every points.
      const std::size_t to = shared.n * (w + 1) / workers;
      for (std::size_t i = shared.n * w / workers; !shared.stop.load(std::memory_order_relaxed) && i < to;) {
        const std::size_t end = std::min(to, i + look_every);
        for (; i < end; ++i) {
          const Point p{shared.x[i], shared.y[i]};
          std::uint64_t key;
          const bool wide_sum = DiagonalCounter<Diagonal::sum, Count>::key_of(p, key);
          mine.of[wide_sum ? 1 : 0].add(key);
          const bool wide_difference = DiagonalCounter<Diagonal::difference, Count>::key_of(p, key);
          mine.of[wide_difference ? 3 : 2].add(key);
        }
        if (mine.repeat_much()) {
          shared.repeats_seen = true;
          shared.stop = true;
        }
      }
    } catch (...) {
      shared.failures[w] = std::current_exception();
      shared.stop = true;
    }
    shared.wait->arrive_and_wait();
    if (shared.stop.load()) {
      if (w == 0) shared.repeats = shared.repeats_seen.load();
      shared.wait->arrive_and_wait();
      shared.logs[w].reset();
      return;
    }
    // Ranges of parts of each kind and width, taken in turn by whichever
    // thread is free.
    try {
      const Log& first = shared.logs[0]->of[0];
      const std::size_t parts = first.parts();
      std::size_t entries = 0;
      for (const auto& logs : shared.logs)
        for (const Log& log : logs->of) entries += log.size();
      const std::size_t per_log =
          std::clamp<std::size_t>(entries / 4 / range_entries, 1, std::max<std::size_t>(parts, 1));
      const std::size_t items = 4 * per_log;
      std::vector<const Log*> alike(workers);
      typename Log::CountScratch scratch;
      u128 total = 0;
      for (std::size_t item; (item = shared.next_range.fetch_add(1)) < items;) {
        const unsigned which = static_cast<unsigned>(item / per_log);
        const std::size_t r = item % per_log;
        for (unsigned v = 0; v < workers; ++v) alike[v] = &shared.logs[v]->of[which];
        const PartCount c = Log::count_parts_of(alike.data(), workers, parts * r / per_log, parts * (r + 1) / per_log,
                                                scratch);
        total += c.total;
      }
      shared.totals[w] = total;
    } catch (...) {
      shared.failures[w] = std::current_exception();
    }
    // Once every thread has counted, each gives its own logs back, so that
    // their pages go at once.
    shared.wait->arrive_and_wait();
    shared.logs[w].reset();
  }
};

}  // namespace diag
