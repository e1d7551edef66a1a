// A large case counted on many threads at once, each kind of diagonal in
// slices (key_slices.hpp): libdiag's one-case calls, whose points lie in
// the caller's memory, all of them there before the count begins.
//
// Contract:
// - case_slices(n, threads, cpus) is the one place that decides how many
//   slices each kind of a case of n points is split into: 1 (not sliced)
//   below `slices_from` points or with fewer than `sliced_from_threads`
//   threads, else half the threads, at most `most_case_slices`.  The
//   threads are `threads`, no more than the `cpus` the process may use
//   (`threads` 0: all of them): the threads wait for one another every
//   round, and one that waits for a CPU holds up all.
// - count_in_slices(tally, slices, points, k) gives the pair total of a
//   case of its own, from an empty tally, counted by 2 k parts (the sums
//   and the differences of each of k slices), each a counter of its own:
//   slice 0 the tally's kinds, the others kept in `slices` from case to case
//   (KindSlices). It leaves the tally and every slice empty, the tally's
//   kinds taking every key again, whatever it throws.  With no thread to
//   start, fewer threads count the same parts.
//
// How.  The points go in rounds.  In a round, each of the W threads sorts
// a chunk of its own (chunk_points points) by the slice of each kind's key;
// once every thread has, each counts its parts: for part p, slice p / 2 of
// kind p % 2 from every thread's chunk.  Two sets of chunks alternate, so
// that a thread sorts the next round's chunk while others still count
// this one's, and one wait a round holds every thread in step: a chunk
// is written only after every thread has counted the round that read it
// last.  A key goes to one part only, so no counter is written by two
// threads, and the slices' direct arrays each fault in and clear their own
// blocks (DirectCounts::only_slice): memory stays that of the distinct keys.
#pragma once

#include <algorithm>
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
#include "count/case_count.hpp"
#include "count/diagonal_tally.hpp"
#include "count/key_slices.hpp"

namespace diag {

// Points: from this many on, with six threads or more, a case counts its
// kinds in slices.  With four, dense keys lose to the kinds apart on two
// threads, whose adds are cheaper than the sort (doc/design.md has the
// figures on both sides of each).
inline constexpr std::uint64_t slices_from = std::uint64_t{1} << 16;
inline constexpr unsigned sliced_from_threads = 6;
inline constexpr unsigned most_case_slices = 8;

inline unsigned case_slices(std::uint64_t n, unsigned threads, unsigned cpus, std::uint64_t from = slices_from) {
  const unsigned t = threads == 0 ? cpus : std::min(threads, cpus);
  if (n < from || t < sliced_from_threads) return 1;
  return std::min(t / 2, most_case_slices);
}

// Points a thread sorts a round: enough that the wait a round is small
// beside the round, few enough that the chunks stay in the caches
// (doc/design.md has the sizes tried).
inline constexpr std::size_t chunk_points = 16384;

inline void sort_by_slices(const PointPairs& p, std::size_t from, std::size_t n, unsigned slices,
                           const SlicedPoints (&sorted)[2], std::uint8_t* ids) {
  sort_by_slices(p.points + from, n, slices, sorted, ids);
}
inline void sort_by_slices(const PointColumns& p, std::size_t from, std::size_t n, unsigned slices,
                           const SlicedPoints (&sorted)[2], std::uint8_t* ids) {
  sort_by_slices(p.x + from, p.y + from, n, slices, sorted, ids);
}

// The counters of slices 1 and up of a tally's kinds, and the threads'
// chunks: made as first needed, kept for the next case.
template <class Count>
class KindSlices {
 public:
  using Tally = DiagonalTally<Count>;
  using Sums = typename Tally::Sums;
  using Differences = typename Tally::Differences;

  // One thread's chunk of a round, sorted by slice.
  struct Chunk {
    std::unique_ptr<Point[]> points[2]{std::make_unique<Point[]>(chunk_points),
                                       std::make_unique<Point[]>(chunk_points)};
    std::unique_ptr<std::uint8_t[]> ids = std::make_unique<std::uint8_t[]>(2 * chunk_points);
    std::uint32_t starts[2][max_slices + 1] = {};
    // Where slice j of kind k lies.
    const Point* begin(unsigned k, unsigned j) const { return points[k].get() + starts[k][j]; }
    std::size_t size(unsigned k, unsigned j) const { return starts[k][j + 1] - starts[k][j]; }
  };

  // Readies `slices` slices a kind like `tally`'s and two sets of
  // `workers` chunks.  Each list grows on its own, so that one left short
  // by a throw (no memory) is made up the next time.
  void ready(const Tally& tally, unsigned slices, unsigned workers) {
    while (sums_.size() + 1 < slices) {
      const std::uint64_t seed = random_seed();
      sums_.push_back(std::make_unique<Sums>(seed, seed ^ Tally::wide_sum_seed, tally.sizes()));
    }
    while (differences_.size() + 1 < slices) {
      const std::uint64_t seed = random_seed();
      differences_.push_back(std::make_unique<Differences>(seed ^ Tally::difference_seed,
                                                           seed ^ Tally::wide_difference_seed, tally.sizes()));
    }
    for (auto& set : chunks_)
      while (set.size() < workers) set.push_back(std::make_unique<Chunk>());
  }
  // The slices a kind that both kinds have counters for (slice 0 the tally's).
  unsigned made() const { return static_cast<unsigned>(std::min(sums_.size(), differences_.size())) + 1; }
  Sums& sums(Tally& tally, unsigned j) { return j == 0 ? tally.sums() : *sums_[j - 1]; }
  Differences& differences(Tally& tally, unsigned j) { return j == 0 ? tally.differences() : *differences_[j - 1]; }
  Chunk& chunk(std::size_t round, unsigned worker) { return *chunks_[round % 2][worker]; }

 private:
  std::vector<std::unique_ptr<Sums>> sums_;
  std::vector<std::unique_ptr<Differences>> differences_;
  std::vector<std::unique_ptr<Chunk>> chunks_[2];
};

namespace sliced_case_detail {

// What the threads share: the plan, the wait of each round, and what
// failed.  A thread marks its own failure before it waits; the wait's
// completion reads every mark while no thread runs, so that every thread
// sees the same answer and all stop after the same round.
struct Rounds {
  struct Check {
    Rounds* rounds;
    void operator()() noexcept {
      for (const auto& f : rounds->failures)
        if (f) rounds->stop = true;
    }
  };
  std::vector<std::exception_ptr> failures;
  bool stop = false;
  unsigned workers = 1;
  std::optional<std::barrier<Check>> wait;
  std::latch planned{1};
};

}  // namespace sliced_case_detail

template <class Count, class Points>
u128 count_in_slices(DiagonalTally<Count>& tally, KindSlices<Count>& slices, const Points& points, unsigned k) {
  const std::size_t n = points.size;
  const unsigned parts = 2 * k;
  // Every counter of the k slices that exists (ready() may have thrown
  // before making them all).
  auto each_counter = [&](auto f) {
    for (unsigned j = 0; j < std::min(k, slices.made()); ++j) {
      f(slices.sums(tally, j), j);
      f(slices.differences(tally, j), j);
    }
  };
  auto empty_all = [&] {
    each_counter([](auto& counter, unsigned) { counter.reset(); });
    tally.sums().only_slice(0, 1);
    tally.differences().only_slice(0, 1);
  };
  sliced_case_detail::Rounds shared;
  std::vector<u128> part_totals;
  std::vector<std::thread> threads;
  try {
    shared.failures.resize(parts);
    part_totals.resize(parts, 0);
    threads.reserve(parts - 1);
    slices.ready(tally, k, parts);
    each_counter([&](auto& counter, unsigned j) {
      counter.only_slice(j, k);
      counter.expect(std::max<std::uint64_t>(n / k, 1));
    });
  } catch (...) {
    empty_all();
    throw;
  }

  auto work = [&](unsigned w) {
    const unsigned workers = shared.workers;
    const std::size_t round_points = std::size_t{workers} * chunk_points;
    const std::size_t rounds = (n + round_points - 1) / round_points;
    for (std::size_t r = 0; r < rounds; ++r) {
      auto& chunk = slices.chunk(r, w);
      if (!shared.failures[w]) {
        const std::size_t from = std::min(n, (r * workers + w) * chunk_points);
        const std::size_t m = std::min(chunk_points, n - from);
        sort_by_slices(points, from, m, k, {{chunk.points[0].get(), chunk.starts[0]}, {chunk.points[1].get(), chunk.starts[1]}},
                       chunk.ids.get());
      }
      shared.wait->arrive_and_wait();
      if (shared.stop) return;
      try {
        for (unsigned p = w; p < parts && !shared.failures[w]; p += workers) {
          const unsigned kind = p % 2, j = p / 2;
          for (unsigned q = 0; q < workers; ++q) {
            const auto& from = slices.chunk(r, q);
            if (kind == 0)
              slices.sums(tally, j).add(from.begin(0, j), from.size(0, j));
            else
              slices.differences(tally, j).add(from.begin(1, j), from.size(1, j));
          }
        }
      } catch (...) {
        shared.failures[w] = std::current_exception();
      }
    }
    // Each part's total (a log is counted here) and its reset, on the
    // thread that counted it.
    try {
      for (unsigned p = w; p < parts && !shared.failures[w]; p += workers) {
        if (p % 2 == 0) {
          part_totals[p] = slices.sums(tally, p / 2).pair_total();
          slices.sums(tally, p / 2).reset();
        } else {
          part_totals[p] = slices.differences(tally, p / 2).pair_total();
          slices.differences(tally, p / 2).reset();
        }
      }
    } catch (...) {
      shared.failures[w] = std::current_exception();
    }
  };

  for (unsigned w = 1; w < parts; ++w) {
    try {
      threads.emplace_back([&shared, &work, w] {
        shared.planned.wait();
        if (w < shared.workers) work(w);
      });
    } catch (...) {
      break;  // no more threads: those started count every part
    }
  }
  shared.workers = static_cast<unsigned>(threads.size()) + 1;
  shared.wait.emplace(shared.workers, sliced_case_detail::Rounds::Check{&shared});
  shared.planned.count_down();
  work(0);
  for (auto& t : threads) t.join();

  for (const auto& f : shared.failures)
    if (f) {
      empty_all();
      std::rethrow_exception(f);
    }
  u128 total = 0;
  for (const u128 t : part_totals) total += t;
  empty_all();
  return total;
}

}  // namespace diag
