// Many cases in one call: the spans checked, the cases cut into runs, the
// runs counted on threads, and the results (library_cases.hpp).
#include "library/library_cases.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/available_cpus.hpp"
#include "count/programs.hpp"
#include "library/library_tally.hpp"

namespace diag::library {

// Counts many cases on several threads and gives the results as if they had been counted in order.
// The public functions at the end hand count_cases() a function that makes a result from a case's
// pair total. It checks the spans, takes a number of workers from plan_workers() and one run of
// neighbouring cases a worker from split_cases(), and counts the first run on the calling thread.
// Workers share the vector of results, each writing its own places, and a FirstFailure, whose
// lowest failed case decides, once all threads are joined, what is copied out and thrown.
unsigned plan_workers(std::uint64_t points, std::size_t cases, unsigned asked, unsigned cpus) {
  std::uint64_t workers = asked != 0 ? asked : std::max(cpus, 1u);
  // Small calls get fewer threads: points worth two and a half times points_a_thread allow 2
  // workers, however many were asked for. The inner maximum keeps at least one.
  workers = std::min<std::uint64_t>(workers, std::max<std::uint64_t>(1, points / points_a_thread));
  // A case is never split, so workers beyond the number of cases would have nothing to do.
  workers = std::min<std::uint64_t>(workers, std::max<std::size_t>(1, cases));
  return static_cast<unsigned>(workers);
}

std::vector<std::size_t> split_cases(std::span<const std::uint64_t> offsets, unsigned workers) {
  // Run w is the cases from starts[w] up to starts[w + 1], and may be empty. Offsets need not
  // begin at 0, hence the subtraction of the first.
  const std::size_t cases = offsets.empty() ? 0 : offsets.size() - 1;
  // The work before case k: its points and a weight a case.
  auto work_before = [&](std::size_t k) { return offsets[k] - offsets[0] + case_weight * k; };
  const std::uint64_t work = cases == 0 ? 0 : work_before(cases);
  std::vector<std::size_t> starts(workers + 1, cases);
  starts[0] = 0;
  std::size_t k = 0;
  for (unsigned w = 1; w < workers; ++w) {
    // The product is taken in 128 bits, since work * w may pass 64.
    const std::uint64_t target = static_cast<std::uint64_t>(static_cast<u128>(work) * w / workers);
    while (k < cases && work_before(k) < target) ++k;
    // The case start nearest the target: a large case goes to the run that
    // it fills least past its share.
    if (k > starts[w - 1] && target - work_before(k - 1) < work_before(k) - target) --k;
    // Leaving case_weight aside, offsets 0, 40, 95, 100 and two workers give a target of 50: the
    // loop stops at k = 2 (95), but 40 is nearer, so the second run starts at case 1. Being past
    // starts[w - 1] means the loop has stepped, so the target lies between the two starts compared
    // and neither unsigned difference wraps; it also keeps the starts from decreasing.
    starts[w] = k;
  }
  return starts;
}

namespace {

void check(const Cases& cases, std::size_t results) {
  check_lengths(cases.x.size(), cases.y.size());
  const std::span<const std::uint64_t> offsets = cases.offsets;
  const std::size_t count = offsets.empty() ? 0 : offsets.size() - 1;
  if (results < count)
    throw std::invalid_argument("room for " + std::to_string(results) + " results, and " + std::to_string(count) +
                                " cases");
  // Equal offsets are an empty case and pass. Offsets that never decrease and a last one within
  // the points put every case within them, so the workers index without further tests.
  for (std::size_t k = 0; k < count; ++k)
    if (offsets[k + 1] < offsets[k])
      throw std::invalid_argument("offsets decrease at case " + std::to_string(k) + ": " +
                                  std::to_string(offsets[k]) + ", then " + std::to_string(offsets[k + 1]));
  if (!offsets.empty() && offsets.back() > cases.x.size())
    throw std::invalid_argument("the last offset is " + std::to_string(offsets.back()) + ", past the " +
                                std::to_string(cases.x.size()) + " points given");
}

// The first failure of any worker, by case.
class FirstFailure {
 public:
  // The lock keeps the case and its exception a pair. A failure at case 7 gives way to a later one
  // at case 3, and one at case 9 is then dropped.
  void record(std::size_t k, std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (k < case_.load(std::memory_order_relaxed)) {
      case_.store(k, std::memory_order_relaxed);
      failure_ = std::move(failure);
    }
  }
  // Cases after this one need not be counted.
  bool after_failure(std::size_t k) const { return k > case_.load(std::memory_order_relaxed); }
  // Reads failure_ without the lock, so it is for use after the workers are joined.
  bool failed() const { return failure_ != nullptr; }
  std::size_t first_case() const { return case_.load(std::memory_order_relaxed); }
  [[noreturn]] void rethrow() const { std::rethrow_exception(failure_); }

 private:
  std::mutex mutex_;
  // SIZE_MAX stands for no failure: no case comes after it. Workers read it without the lock, and
  // a stale value costs only some needless counting.
  std::atomic<std::size_t> case_{SIZE_MAX};
  std::exception_ptr failure_;
};

}  // namespace

template <class Result>
void count_cases(const Cases& cases, std::span<Result> out, unsigned threads, const ResultOf<Result>& result_of,
                 std::uint64_t max_points, const std::function<void(std::uint64_t, std::size_t)>& refuse) {
  check(cases, out.size());
  const std::span<const std::uint64_t> offsets = cases.offsets;
  const std::size_t count = offsets.empty() ? 0 : offsets.size() - 1;
  if (count == 0) return;
  // The results are counted apart and land in `out` only once the call has
  // succeeded (or, before a narrow refusal, those before it).
  std::vector<Result> counted(count);
  FirstFailure failure;
  // With one run, the threads the call may use count its large cases.
  const unsigned workers = plan_workers(offsets.back() - offsets.front(), count, threads, available_cpus());
  const unsigned case_threads = workers > 1 ? 1 : threads;
  auto run = [&](std::size_t begin, std::size_t end, CaseTally& tally, KindSlices<std::uint64_t>* slices) {
    for (std::size_t k = begin; k < end && !failure.after_failure(k); ++k) {
      try {
        const std::uint64_t n = offsets[k + 1] - offsets[k];
        if (n > max_points) refuse(n, k);
        counted[k] = result_of(tally.whole_case(cases.x.data() + offsets[k], cases.y.data() + offsets[k], n,
                                                case_threads, slices),
                               n, k);
      } catch (const std::bad_alloc&) {
        failure.record(k, std::make_exception_ptr(CaseOutOfMemory(k)));
        return;
      } catch (...) {
        failure.record(k, std::current_exception());
        return;
      }
    }
  };

  const std::vector<std::size_t> starts = split_cases(offsets, workers);
  std::vector<std::thread> started;
  std::vector<unsigned> left_here;  // runs whose thread could not be started
  for (unsigned w = 1; w < workers; ++w) {
    try {
      started.emplace_back([&, w] {
        std::unique_ptr<CaseTally> tally;
        try {
          tally = std::make_unique<CaseTally>();
        } catch (...) {
          failure.record(starts[w], std::make_exception_ptr(CaseOutOfMemory(starts[w])));
          return;
        }
        run(starts[w], starts[w + 1], *tally, nullptr);
      });
    } catch (const std::system_error&) {
      left_here.push_back(w);
    }
  }
  run(starts[0], starts[1], this_threads_tally(), workers == 1 ? &this_threads_slices() : nullptr);
  for (unsigned w : left_here) run(starts[w], starts[w + 1], this_threads_tally(), nullptr);
  for (std::thread& thread : started) thread.join();
  std::size_t written = count;
  if (failure.failed()) {
    written = 0;
    try {
      failure.rethrow();
    } catch (const NarrowRangeError&) {
      written = failure.first_case();
    } catch (...) {
    }
  }
  std::copy(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(written), out.begin());
  if (failure.failed()) failure.rethrow();
}

// The template's body is in this file, so other files can link only to the result types
// instantiated here.
template void count_cases<u128>(const Cases&, std::span<u128>, unsigned, const ResultOf<u128>&, std::uint64_t,
                                const std::function<void(std::uint64_t, std::size_t)>&);
template void count_cases<double>(const Cases&, std::span<double>, unsigned, const ResultOf<double>&,
                                  std::uint64_t, const std::function<void(std::uint64_t, std::size_t)>&);
template void count_cases<float>(const Cases&, std::span<float>, unsigned, const ResultOf<float>&, std::uint64_t,
                                 const std::function<void(std::uint64_t, std::size_t)>&);
template void count_cases<std::uint32_t>(const Cases&, std::span<std::uint32_t>, unsigned,
                                         const ResultOf<std::uint32_t>&, std::uint64_t,
                                         const std::function<void(std::uint64_t, std::size_t)>&);

}  // namespace diag::library

namespace diag {

namespace {

// A case beyond the narrow range's points, refused before it is counted.
[[noreturn]] void refuse_narrow_points(std::uint64_t n, std::size_t k) {
  // k goes into the exception as well as the words, so a caller can read the case as a number.
  throw NarrowRangeError("case " + std::to_string(k) + ": " + library::narrow_refusal(0, n), k);
}

}  // namespace

void pairs(const Cases& cases, std::span<uint128> out, unsigned threads) {
  library::count_cases<u128>(cases, out, threads, [](u128 total, std::uint64_t, std::size_t) { return total; });
}

void statistics(const Cases& cases, std::span<double> out, unsigned threads) {
  library::count_cases<double>(cases, out, threads, [](u128 total, std::uint64_t n, std::size_t) {
    return library::wide_statistic_of(total, n);
  });
}

void narrow_statistics(const Cases& cases, std::span<float> out, unsigned threads) {
  // What the result function throws is caught in the run and recorded under its case, just like a
  // refusal by size.
  library::count_cases<float>(
      cases, out, threads,
      [](u128 total, std::uint64_t n, std::size_t k) { return library::narrow_statistic_of(total, n, k, true); },
      NarrowProgram::max_count, refuse_narrow_points);
}

void narrow_pairs(const Cases& cases, std::span<std::uint32_t> out, unsigned threads) {
  library::count_cases<std::uint32_t>(
      cases, out, threads,
      [](u128 total, std::uint64_t n, std::size_t k) { return library::narrow_pairs_of(total, n, k, true); },
      NarrowProgram::max_count, refuse_narrow_points);
}

}  // namespace diag
