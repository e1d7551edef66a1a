// The counting side of the case loop: counts each batch's points into the
// tally and writes the line of every case that ends in it.
//
// Contract of CaseCounter::count():
// - Counts the points of the batch, case by case, and writes each ended
//   case's line in the line format: its pair total, or its statistic (the
//   program's division); an empty case writes 0.
// - A case whose pair total is beyond the program's range is refused: no
//   line, the message in refusal(), nothing after it counted.
// - A batch whose sums the reading side counted (Batch::sums_counted) has
//   them at its case ends, and the counter counts the differences alone;
//   the sums of the last case of such a batch may still be being counted
//   (LateSums), and are waited for at that case's end.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "count/diagonal_tally.hpp"
#include "count/programs.hpp"
#include "input/fault_messages.hpp"
#include "output/line_writer.hpp"
#include "run/case_batches.hpp"

namespace diag {

// A sums total that the reading side counts after handing its batch over
// (CountOnThread::publish): the counter waits for it at that case's end.
struct LateSums {
  static constexpr int settled = 0, pending = 1, lost = 2;
  std::atomic<int> state{settled};
  // What counting them threw, set before `state` says lost.
  std::exception_ptr failure;

  // Waits until the total is in; throws what counting it threw.
  void await() const {
    int s;
    while ((s = state.load(std::memory_order_acquire)) == pending) state.wait(pending, std::memory_order_acquire);
    if (s == lost) std::rethrow_exception(failure);
  }
};

// The counting side: counts a batch's points into the tally and writes the
// line of each case that ends in the batch.
template <class P>
class CaseCounter {
 public:
  CaseCounter(DiagonalTally<typename P::Count>& tally, LineWriter& out, const LineFormat& format)
      : tally_(tally), out_(out), format_(format) {}

  // Returns false, with the message in refusal(), at a case beyond the
  // program's range; nothing after it is counted.
  bool count(const Batch& batch) {
    const bool sums_counted = batch.sums_counted;
    bool counted = for_each_case(
        batch,
        [&](const Point* points, std::size_t count, std::uint64_t case_points) {
          add(points, count, case_points, sums_counted);
        },
        [&](const CaseEnd& end) { return finish_case(end, sums_counted); });
    if (!counted) return false;
    if (batch.flush) out_.flush();
    return true;
  }

  const std::string& refusal() const { return refusal_; }

  // The reading side may hand a batch over before the sums total of its
  // last case is in: `late` says when it is.
  void await_sums_on(const LateSums* late) { late_sums_ = late; }

 private:
  using Tally = DiagonalTally<typename P::Count>;

  // `case_points`: the count of the case the points belong to.
  void add(const Point* points, std::size_t count, std::uint64_t case_points, bool sums_counted) {
    if (count == 0) return;
    // A whole case of a few points, without the tables.
    if (count == case_points && tally_.count_few(points, count, sums_counted, few_total_)) {
      few_ = true;
      return;
    }
    if (sums_counted) {
      tally_.differences().expect(case_points);
      tally_.differences().add(points, count);
      return;
    }
    tally_.expect(case_points);
    tally_.add(points, count);
  }

  bool finish_case(const CaseEnd& end, bool sums_counted) {
    ++cases_;
    if (end.count == 0) {
      write(0, 0);
      return true;
    }
    u128 total;
    if (few_) {
      total = few_total_ + (sums_counted ? end.sums_total : 0);
      few_ = false;
    } else if (sums_counted) {
      // The differences first: the sums total may still be being counted.
      u128 differences = tally_.differences().pair_total();
      if (late_sums_) late_sums_->await();
      total = end.sums_total + differences;
      tally_.differences().reset();
    } else {
      total = tally_.pair_total();
      tally_.reset();
    }
    if constexpr (P::max_pair_total < ~u128{0}) {
      if (total > P::max_pair_total) {
        refusal_ = where(end.line, cases_) + P::refuse_pair_total(end.count);
        return false;
      }
    }
    write(total, end.count);
    return true;
  }

  // A case's line: its pair total, or its statistic (0 for an empty case),
  // or its record.
  void write(u128 total, std::uint64_t n) {
    if (format_.records != Records::none)
      out_.put_record(format_, cases_, n, total, n == 0 ? 0.0 : P::statistic(total, n));
    else if (format_.pairs)
      out_.put_count(total);
    else
      out_.put_statistic(n == 0 ? 0.0 : P::statistic(total, n), format_.digits);
  }

  Tally& tally_;
  LineWriter& out_;
  LineFormat format_;
  std::uint64_t cases_ = 0;  // the cases finished, for the number in a refusal
  // The case in progress was counted whole by count_few(), to this total.
  bool few_ = false;
  u128 few_total_ = 0;
  std::string refusal_;
  const LateSums* late_sums_ = nullptr;
};

}  // namespace diag
