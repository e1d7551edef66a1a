// A large key log's count at its case's end, shared with the threads that
// have nothing else to do.  The thread that asks for the count (a part's
// step, at the end of the case) splits the log's parts into ranges, rings
// idle threads, and counts ranges until none is left; a thread with no step
// that looks takes a range and counts it.  The parts are independent
// (key_log.hpp's count_parts), so the ranges may be counted in any order,
// on any thread, at once.
//
// Contract:
// - count(log) leaves the log counted (take_count) exactly as its own count
//   would: every part in one range, every range's count summed once.  The
//   ranges are whole parts, about `range_entries` entries each (a part may
//   hold many more keys than it was planned for).  A log counted already, of
//   fewer than `from_entries` entries, or too small for two ranges, is left
//   as it is (its pair total counts it).
// - help(scratch) counts one range of a log being counted, if any, and
//   says whether it did; it never waits.  `scratch` is the thread's memory
//   for counting, kept from call to call.
// - count() waits only for the ranges other threads have taken, each a
//   bounded count that waits for nothing: no line waits for input, nor for
//   a step, because of it.
// - A range a helper could not count (it ran out of memory) is counted
//   again by the asker.  Should the asker throw, the log is left uncounted,
//   and count() returns only once no helper is in a range of it: the job
//   lives on the asker's stack.
// - The log is only read meanwhile: no key is added while count() runs.
//
// When.  Only once open(): the shell opens it when the whole input has been
// read.  Before that the threads that would help are the ones that parse
// and cut the batches the partitions wait for, so that sharing the count
// only moves work from one busy thread to another, and costs more than it
// saves (doc/design.md has the figures).
//
// Ring: called by the asker with how many idle threads to ring at most
// (the shell rings idle helpers, and the reading thread once it waits for
// the end).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace diag {

template <class Log>
class LogCountHelp {
 public:
  using PartCount = typename Log::PartCount;
  using Scratch = typename Log::CountScratch;
  // At most this many ranges a log, and logs being counted at once (one a
  // partition at a time, of at most 8 partitions): no room to allocate.
  static constexpr std::size_t max_ranges = 64;
  static constexpr std::size_t max_jobs = 16;

  LogCountHelp(std::size_t from_entries, std::size_t range_entries, std::function<void(unsigned)> ring)
      : from_entries_(from_entries), range_entries_(std::max<std::size_t>(range_entries, 1)), ring_(std::move(ring)) {}
  LogCountHelp(const LogCountHelp&) = delete;
  LogCountHelp& operator=(const LogCountHelp&) = delete;

  // From now on count() shares its ranges (the input is all read: see
  // below).
  void open() { open_.store(true, std::memory_order_relaxed); }

  void count(Log& log) {
    if (!open_.load(std::memory_order_relaxed) || from_entries_ == 0 || log.counted() || log.size() < from_entries_)
      return;
    const std::size_t ranges = std::min({log.parts(), log.size() / range_entries_, max_ranges});
    if (ranges < 2) return;
    Job job{&log, ranges};
    if (!post(job)) return;
    // However the asker's share ends, no helper is left in a range of the
    // job when count() returns.
    struct Withdraw {
      LogCountHelp* help;
      Job& job;
      ~Withdraw() {
        if (help) help->withdraw(job);
      }
    } withdraw{this, job};
    if (ring_) ring_(static_cast<unsigned>(ranges - 1));
    Scratch scratch;
    for (std::size_t r; take(job, r);) {
      job.counts[r] = count_range(job, r, scratch);
      job.counted[r] = true;
    }
    withdraw.help = nullptr;
    this->withdraw(job);
    // Every range is counted, or was left by a helper that failed.
    PartCount sum;
    for (std::size_t r = 0; r < ranges; ++r) {
      const PartCount c = job.counted[r] ? job.counts[r] : count_range(job, r, scratch);
      sum.total += c.total;
      sum.distinct += c.distinct;
    }
    log.take_count(sum);
  }

  bool help(Scratch& scratch) {
    Job* job = nullptr;
    std::size_t r = 0;
    {
      std::lock_guard lock(m_);
      for (std::size_t j = 0; j < jobs_ && !job; ++j)
        if (jobs_at_[j]->next < jobs_at_[j]->ranges) job = jobs_at_[j];
      if (!job) return false;
      r = job->next++;
      ++job->running;
    }
    PartCount c;
    bool counted = true;
    try {
      c = count_range(*job, r, scratch);
    } catch (...) {
      counted = false;  // the asker counts it again
    }
    std::lock_guard lock(m_);
    if (counted) {
      job->counts[r] = c;
      job->counted[r] = true;
    }
    if (--job->running == 0) done_.notify_all();
    return true;
  }

 private:
  struct Job {
    Log* log;
    std::size_t ranges;
    // Under m_: the next range to take, and the helpers in a range.
    std::size_t next = 0;
    unsigned running = 0;
    // Range r's count, and whether it was made (read by the asker once no
    // helper runs).
    std::array<PartCount, max_ranges> counts{};
    std::array<bool, max_ranges> counted{};
  };

  PartCount count_range(const Job& job, std::size_t r, Scratch& scratch) const {
    const std::size_t parts = job.log->parts();
    return job.log->count_parts(parts * r / job.ranges, parts * (r + 1) / job.ranges, scratch);
  }
  bool post(Job& job) {
    std::lock_guard lock(m_);
    if (jobs_ == max_jobs) return false;
    jobs_at_[jobs_++] = &job;
    return true;
  }
  bool take(Job& job, std::size_t& r) {
    std::lock_guard lock(m_);
    if (job.next == job.ranges) return false;
    r = job.next++;
    return true;
  }
  // Takes the job off the board once no helper is in a range of it.
  void withdraw(Job& job) noexcept {
    std::unique_lock lock(m_);
    job.next = job.ranges;  // nothing more is taken
    done_.wait(lock, [&] { return job.running == 0; });
    const auto at = std::find(jobs_at_.begin(), jobs_at_.begin() + jobs_, &job);
    if (at != jobs_at_.begin() + jobs_) {
      *at = jobs_at_[jobs_ - 1];
      --jobs_;
    }
  }

  std::atomic<bool> open_{false};
  std::size_t from_entries_;
  std::size_t range_entries_;
  std::function<void(unsigned)> ring_;
  std::mutex m_;
  std::condition_variable done_;
  std::array<Job*, max_jobs> jobs_at_{};  // the jobs being counted, under m_
  std::size_t jobs_ = 0;
};

}  // namespace diag
