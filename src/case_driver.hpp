// The case driver: the loop over cases, written once for both programs and
// parameterised by the program (programs.hpp).
//
// Contract of run_cases():
// - Reads a count, then that many points, counts them, and writes the
//   case's statistic, or with `pairs` its exact pair total; an empty case
//   writes 0 and reads no points.
// - A clean end of input where a count is expected ends with status 0.
// - Any fault of the input (a token that is not an integer, a number out of
//   range, input ending inside a case, a case beyond the program's range)
//   ends with status 1 and a one-line message, without a line for the case in
//   progress and without reading further.  Every earlier line has been handed
//   to the writer.
// - The count is untrusted: nothing is sized by it (a large table takes it
//   as a hint for a bounded step of growth), and a count with fewer points
//   after it fails as soon as the input ends.
// - No line waits for input that comes after its case: before the reader
//   may wait for input (the `waiting` hook its byte source calls), every
//   line of a case read so far is written and flushed.
//
// How cases flow.  One way, whatever the threads: a CaseReader reads counts
// and points into batches (case_batches.hpp), and a CaseCounter counts each
// batch's points and writes the line of every case that ends in it.  With
// one thread the counter takes each batch as it is handed over; with two,
// the counter runs on a thread of its own and batches go through a ring
// (hand_over.hpp), so that reading and counting overlap.  Faults of the
// input are the reader's; a pair total beyond the program's range is the
// counter's, and the reader waits for the counter after every case that
// could have one, so that the refusal comes before any further read.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "case_batches.hpp"
#include "command_line.hpp"
#include "diagonal_tally.hpp"
#include "hand_over.hpp"
#include "line_writer.hpp"
#include "programs.hpp"
#include "split_tokens.hpp"
#include "thread_placement.hpp"
#include "token_reader.hpp"

namespace diag {

// What a run of cases writes, and how it may use threads.
struct CaseOptions {
  bool pairs = false;  // each case's pair total instead of its statistic
  Pipelining pipelining = {};
  // With two threads, how a large regular file's parse is split.
  SplitShape split = {};
};

// How a run of cases ended: the status, and for a fault its message (without
// the program's name).
struct CaseResult {
  ExitStatus status = ExitStatus::success;
  std::string message;
};

// What a byte source calls before a read that may wait for input.
struct WaitingHook {
  std::function<void()> call;
  void operator()() const {
    if (call) call();
  }
};

// Messages for the faults of the input, "line L: case C: ...".
std::string where(std::uint64_t line, std::uint64_t case_number);
std::string describe_count_fault(const Fault& fault, std::uint64_t case_number);
std::string describe_point_fault(const Fault& fault, std::uint64_t case_number, char axis, std::uint64_t point,
                                 std::uint64_t count);

// A token reader that shares its parsing between the threads (SplitTokens):
// it hands out what it has parsed where it lies, help() parses ahead, and it
// rings the counter's doorbell when there is more of that to do.
template <class In>
concept SharesParsing = requires(In& in, Doorbell* doorbell) {
  in.help();
  in.ring_when_free(doorbell);
};
static_assert(SharesParsing<SplitTokens> && !SharesParsing<TokenReader>);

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
  CaseCounter(DiagonalTally<typename P::Count>& tally, LineWriter& out, bool pairs)
      : tally_(tally), out_(out), pairs_(pairs) {}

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
      if (pairs_)
        out_.put_count(0);
      else
        out_.put_statistic(0.0);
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
      tally_.differences().reset_before_reuse();
    } else {
      total = tally_.pair_total();
      tally_.reset_before_reuse();
    }
    if constexpr (P::max_pair_total < ~u128{0}) {
      if (total > P::max_pair_total) {
        refusal_ = where(end.line, cases_) + P::refuse_pair_total(end.count);
        return false;
      }
    }
    if (pairs_)
      out_.put_count(total);
    else
      out_.put_statistic(P::statistic(total, end.count));
    return true;
  }

  Tally& tally_;
  LineWriter& out_;
  bool pairs_;
  std::uint64_t cases_ = 0;  // the cases finished, for the number in a refusal
  // The case in progress was counted whole by count_few(), to this total.
  bool few_ = false;
  u128 few_total_ = 0;
  std::string refusal_;
  const LateSums* late_sums_ = nullptr;
};

// Where the reading side hands its batches: the counter on this thread, or
// the ring to the counter's thread.
class BatchRoute {
 public:
  virtual ~BatchRoute() = default;
  // Hands `full` over (with `flush`, its lines go out at once) and returns
  // the batch to fill next; null once the counter has stopped.
  virtual Batch* next(Batch* full, bool flush) = 0;
  // Waits until the counter has counted every batch handed over; false when
  // it has stopped instead.
  virtual bool drained() = 0;
};

// The reading side: reads counts and points into batches.  Points are read a
// few of the tally's batches at a time into a staging array and copied into
// the batch from there, so that the batch is whole whenever the waiting hook
// hands it over in the middle of a read.
//
// `In` reads the tokens: a TokenReader, or a SplitTokens over a regular file
// (split_tokens.hpp), which reads the same.
template <class P, class In>
class CaseReader {
 public:
  CaseReader(In& in, BatchRoute& route, Batch* first, const Pipelining& shape)
      : in_(in), route_(route), batch_(first), look_ahead_(std::min(shape.look_ahead, Pipelining::max_look_ahead)) {}

  // Before a read that may wait: the batch so far goes over, lines flushed.
  void waiting() {
    if (batch_) batch_ = route_.next(batch_, true);
  }

  // Reads every case; returns the result of a fault of the input, or success
  // at the end of the input or once the counter has stopped.  The last batch
  // is left for the caller to hand over: current().
  CaseResult read() {
    auto bad_input = [](std::string message) { return CaseResult{ExitStatus::bad_input, std::move(message)}; };
    for (std::uint64_t case_number = 1;; ++case_number) {
      // Whole cases, and the start of the next, from the tokens in hand; then
      // the case they leave off at, or the next, read token by token.
      bool open = false;
      std::uint64_t n = 0, i = 0;
      if (!take_cases(case_number, open, n, i)) return {};
      if (!open) {
        bool counted = in_.read_count(n, P::max_count);
        if (!batch_) return {};
        if (!counted) {
          const Fault& fault = in_.fault();
          if (fault.kind == TokenFault::none) return {};
          if constexpr (P::max_count < UINT64_MAX) {
            // Beyond the program's range, whether or not it fits in 64 bits.
            if (fault.kind == TokenFault::beyond_limit || fault.kind == TokenFault::out_of_range)
              return bad_input(where(fault.line, case_number) + P::refuse_count(fault.token));
          }
          return bad_input(describe_count_fault(fault, case_number));
        }
        open_count_ = n;
      }
      while (i < n) {
        if constexpr (splits) {
          // Points parsed already are appended from where they lie.
          const void* points;
          if (std::size_t m = in_.points_in_hand(points, n - i)) {
            if (!append(points, m)) return {};
            in_.take(2 * m);
            i += m;
            continue;
          }
        }
        std::size_t m = n - i < std::size(staged_) ? static_cast<std::size_t>(n - i) : std::size(staged_);
        std::size_t read = in_.read_points(staged_, m);
        if (!batch_) return {};
        if (read < 2 * m) [[unlikely]]
          return bad_input(describe_point_fault(in_.fault(), case_number, read % 2 ? 'y' : 'x',
                                                i + read / 2 + 1, n));
        if (!append(staged_, m)) return {};
        i += m;
      }
      // A case that may be refused says where its last point ends, and the
      // counter's word on it comes before anything more is read.
      bool may_be_refused = false;
      if constexpr (P::max_pair_total < ~u128{0}) may_be_refused = n > P::max_count_within_pair_total;
      if (!end_case(n, may_be_refused)) return {};
    }
  }

  // The batch being filled, for the caller to hand over at the end; null once
  // the counter has stopped.
  Batch* current() const { return batch_; }

 private:
  // A split reader hands out what it has parsed where it lies, instead of
  // copying it out (tokens_in_hand, points_in_hand, take).
  static constexpr bool splits = SharesParsing<In>;

  // The largest count the fast path below takes: any case that can't be
  // refused, whose count is a token of a coordinate's range.
  static constexpr std::uint64_t fast_count_limit = [] {
    if constexpr (P::max_pair_total < ~u128{0})
      return std::min<std::uint64_t>(P::max_count, P::max_count_within_pair_total);
    else
      return std::min<std::uint64_t>(P::max_count, INT64_MAX);
  }();

  // The fast path for runs of small cases: the tokens the block in hand
  // holds, read in one go (TokenReader::look_ahead), taken as counts and
  // points.  It takes every whole case among them and the start of the case
  // they end in (then `open`: the case of count `n`, `done` points read),
  // and stops at a count it doesn't take (zero, signed, beyond the limit),
  // which the careful reads then read, with whatever follows.  It never
  // waits for input, so a case whose last point is in hand is ended here.
  // `case_number` counts the cases it ends.  False once the counter has
  // stopped.
  bool take_cases(std::uint64_t& case_number, bool& open, std::uint64_t& n, std::uint64_t& done) {
    const std::int64_t* tokens = tokens_;
    std::size_t got;
    if constexpr (splits)
      got = in_.tokens_in_hand(tokens, look_ahead_);
    else
      got = in_.look_ahead(tokens_, token_ends_, look_ahead_);
    std::size_t t = 0;  // the tokens taken
    while (t < got) {
      const std::int64_t count = tokens[t];
      if (count < 1 || static_cast<std::uint64_t>(count) > fast_count_limit) break;
      const auto c = static_cast<std::uint64_t>(count);
      const std::size_t in_hand = (got - t - 1) / 2;
      open_count_ = c;
      if (in_hand < c) {
        // The case goes on past the tokens in hand.
        if (!append(tokens + t + 1, in_hand)) return false;
        t += 1 + 2 * in_hand;
        open = true;
        n = c;
        done = in_hand;
        break;
      }
      if (!append(tokens + t + 1, static_cast<std::size_t>(c))) return false;
      t += 1 + 2 * static_cast<std::size_t>(c);
      if (!end_case(c, false)) return false;
      ++case_number;
    }
    if (t > 0) {
      if constexpr (splits)
        in_.take(t);
      else
        in_.take_to(token_ends_[t - 1]);
    }
    return true;
  }

  // Ends the case of `n` points whose last point was appended last.
  bool end_case(std::uint64_t n, bool may_be_refused) {
    CaseEnd end{batch_->size, n, 0};
    if (may_be_refused) end.line = in_.line_of_last_end();
    batch_->ends[batch_->end_count++] = end;
    if (batch_->ends_full() || may_be_refused) {
      batch_ = route_.next(batch_, may_be_refused);
      if (may_be_refused && !route_.drained()) batch_ = nullptr;
      if (!batch_) return false;
    }
    return true;
  }

  // `points`: `count` points as 16 bytes each, x then y (Point's layout),
  // from the staging array or straight from the tokens.
  bool append(const void* points, std::size_t count) {
    static_assert(sizeof(Point) == 2 * sizeof(std::int64_t));
    const char* bytes = static_cast<const char*>(points);
    while (count > 0) {
      if (batch_->room() == 0) {
        batch_ = route_.next(batch_, false);
        if (!batch_) return false;
      }
      std::size_t m = std::min(count, batch_->room());
      batch_->open_count = open_count_;
      std::memcpy(static_cast<void*>(batch_->points.get() + batch_->size), bytes, m * sizeof(Point));
      batch_->size += static_cast<std::uint32_t>(m);
      bytes += m * sizeof(Point);
      count -= m;
    }
    return true;
  }

  In& in_;
  BatchRoute& route_;
  Batch* batch_;
  std::uint64_t open_count_ = 0;  // the count of the case being read
  // The reader's vector kernels take whole windows of input, so longer reads
  // waste fewer of them; a kilobyte of points stays in cache.
  Point staged_[64];
  // The tokens the fast path looks ahead at, and the cursor after each.
  std::size_t look_ahead_;
  std::int64_t tokens_[Pipelining::max_look_ahead];
  const char* token_ends_[Pipelining::max_look_ahead];
};

// With one thread: every batch is counted as it is handed over.
template <class P>
class CountHere final : public BatchRoute {
 public:
  CountHere(CaseCounter<P>& counter, const Pipelining& shape) : counter_(counter), batch_(shape) {}
  Batch* first() { return &batch_; }
  Batch* next(Batch* full, bool flush) override {
    full->flush = flush;
    broken_ = true;  // until the count is through: what it throws leaves it so
    if (!counter_.count(*full)) return nullptr;
    broken_ = false;
    full->clear();
    return full;
  }
  bool drained() override { return true; }
  // Whether a count threw: its batch is half counted.
  bool broken() const { return broken_; }

 private:
  CaseCounter<P>& counter_;
  Batch batch_;
  bool broken_ = false;
};

// With two threads: the counter on a thread of its own, fed through a ring.
// What it throws (out of memory, an unwritable output) is kept and thrown
// again on the reading thread once it has been joined.
//
// Idle time.  When the reading side has work to share (`idle`: the parse of
// a block ahead, split_tokens.hpp), the counter does it whenever no batch is
// waiting, and the doorbell wakes it for either; the reading side does it
// whenever the ring has no room for the next batch.
//
// Sharing the counting.  Reading is most of the work for most inputs, and
// the counter keeps up.  Where counting is the larger part (scattered keys,
// whose tables are cache misses), the reading thread takes the sums over for
// the rest of a large case, counting them in each batch before it hands the
// batch over, and the counter counts the differences alone: the policy below.
template <class P>
class CountOnThread final : public BatchRoute {
 public:
  using Tally = DiagonalTally<typename P::Count>;

  // Throws std::system_error when no thread can be started.
  CountOnThread(CaseCounter<P>& counter, Tally& tally, const Pipelining& shape, std::function<bool()> idle = {})
      : counter_(counter),
        tally_(tally),
        idle_(std::move(idle)),
        slots_(make_slots(shape)),
        ring_(slots_, &doorbell_),
        sums_on_reader_(shape.sums_on_reader),
        cpus_(reader_side),
        last_(Clock::now()),
        thread_([this] {
          cpus_.here(counter_side);
          counter_.await_sums_on(&late_sums_);
          run();
        }) {}
  // Only an exception on its way out leaves the counter running here; what
  // the counter threw too gives way to it.
  ~CountOnThread() {
    try {
      finish();
    } catch (...) {
    }
  }

  Batch* first() { return ring_.to_fill(); }
  // Rung when the counter's idle work may have more to do.
  Doorbell& doorbell() { return doorbell_; }
  Batch* next(Batch* full, bool flush) override {
    cpus_.here(reader_side);
    CaseEnd* unsettled = nullptr;
    if (sums_here_) {
      auto from = Clock::now();
      unsettled = count_sums(*full);
      summing_ += Clock::now() - from;
    }
    full->flush = flush;
    bool inside_a_case = full->end_count == 0;
    publish(unsettled);
    // Rather than wait for room, this side does the idle work itself (the
    // parse of blocks ahead), which counts as working below.
    while (idle_ && !ring_.room() && idle_()) {
    }
    auto asked = Clock::now();
    Batch* batch = ring_.to_fill();
    auto given = Clock::now();
    working_ += asked - last_;
    waiting_ += given - asked;
    last_ = given;
    if (!inside_a_case) {
      // A case ended: the counter has the sums again from the next batch
      // on (this side touched them last before this hand-over), and the
      // next large case is judged afresh.
      sums_here_ = false;
      judge_afresh();
    } else if (batch && !sums_here_ && (counter_behind() || sums_logged_.load(std::memory_order_relaxed))) {
      // Everything handed over is counted before this side touches the sums.
      if (!drained()) return nullptr;
      sums_here_ = true;
      judge_afresh();
    } else if (sums_here_ && sums_are_little()) {
      // The case's counting has become cheap (its keys went to direct
      // counts, say): the counter takes the sums back from the next batch.
      sums_here_ = false;
      judge_afresh();
    }
    if (batch) batch->clear();
    return batch;
  }
  bool drained() override {
    ring_.drained();
    return !ring_.stopped_early();
  }

  // Hands the last batch over (if any), waits for the counter to finish and
  // joins it; throws what counting this side's sums of the batch threw, or
  // else what the counter threw.  Returns false when it stopped at a
  // refusal.  The counter is joined whatever is thrown: both sides run out
  // of memory at about the same time in a large case, and a thread left
  // running would end the process.
  bool finish(Batch* last = nullptr) {
    if (!thread_.joinable()) return !refused_;
    std::exception_ptr here;
    if (last) {
      try {
        CaseEnd* unsettled = sums_here_ ? count_sums(*last) : nullptr;
        last->flush = true;
        publish(unsettled);
      } catch (...) {
        here = std::current_exception();
      }
    }
    ring_.close();
    thread_.join();
    if (here) std::rethrow_exception(here);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return !refused_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The policy, judged over at least `judged_after` of a case.  This side
  // takes the sums when it has waited for the counter longer than it has
  // worked: the counter is more than twice as slow, and counting half of it
  // here makes the case go faster, though this side reads more slowly.  It
  // gives them back once they take less than half of its work: then the
  // counter, with both kinds, is no slower than this side reading alone.
  static constexpr std::chrono::milliseconds judged_after{10};
  bool counter_behind() const {
    if (sums_on_reader_ == Pipelining::SumsOnReader::always) return true;
    return working_ + waiting_ >= judged_after && waiting_ > working_;
  }
  bool sums_are_little() const {
    if (sums_on_reader_ == Pipelining::SumsOnReader::always) return false;
    return working_ >= judged_after && 2 * summing_ < working_;
  }
  void judge_afresh() { working_ = waiting_ = summing_ = {}; }

  static std::vector<Batch> make_slots(const Pipelining& shape) {
    std::vector<Batch> slots;
    slots.reserve(shape.ring);
    for (std::size_t i = 0; i < shape.ring; ++i) slots.emplace_back(shape);
    return slots;
  }

  // Counts the batch's sums, with their totals at its case ends; returns
  // the end whose total is left to publish(), if any: the batch's last,
  // with nothing after it, of a case whose sums went to a key log.  Counting
  // a log is the one large step of a case's end, and the counter has one of
  // its own to count (the differences'): handing the batch over first lets
  // the two go side by side.
  CaseEnd* count_sums(Batch& batch) {
    auto& sums = tally_.sums();
    CaseEnd* unsettled = nullptr;
    for_each_case(
        batch,
        [&](const Point* points, std::size_t count, std::uint64_t case_points) {
          // A run of no points begins nothing: the sums of the case before
          // stay as they are until the next case's first points.
          if (count == 0) return;
          sums.expect(case_points);
          sums.add(points, count);
        },
        [&](CaseEnd& end) {
          if (&end == &batch.ends[batch.end_count - 1] && end.at == batch.size && sums.logging()) {
            unsettled = &end;
            return true;
          }
          end.sums_total = sums.pair_total();
          sums.reset_before_reuse();
          return true;
        });
    batch.sums_counted = true;
    return unsettled;
  }

  // Hands a batch over, then counts the total that count_sums() left, if
  // any, and says so to the counter (LateSums), which waits for it at that
  // end.  The sums are this side's until then: the counter has them back
  // from the next batch on.  What the count throws (out of memory) goes to
  // the counter, which throws it in turn and stops, as if it had thrown it
  // itself: the batch is handed over already, so this side must not.
  void publish(CaseEnd* unsettled) {
    if (unsettled) late_sums_.state.store(LateSums::pending, std::memory_order_relaxed);
    ring_.publish();
    if (!unsettled) return;
    int state = LateSums::settled;
    try {
      unsettled->sums_total = tally_.sums().pair_total();
      tally_.sums().reset_before_reuse();
    } catch (...) {
      late_sums_.failure = std::current_exception();
      state = LateSums::lost;
    }
    late_sums_.state.store(state, std::memory_order_release);
    late_sums_.state.notify_one();
  }

  void run() {
    try {
      for (;;) {
        std::uint64_t seen = doorbell_.seen();
        bool over;
        if (Batch* batch = ring_.poll(over)) {
          cpus_.here(counter_side);
          const bool sums_counted = batch->sums_counted;
          if (!counter_.count(*batch)) {
            refused_ = true;
            ring_.stop();
            return;
          }
          if (!sums_counted) sums_logged_.store(tally_.sums().logging(), std::memory_order_relaxed);
          ring_.used();
          continue;
        }
        if (over) return;
        if (idle_ && idle_()) continue;
        doorbell_.wait(seen);
      }
    } catch (...) {
      failure_ = std::current_exception();
      ring_.stop();
    }
  }

  CaseCounter<P>& counter_;
  Tally& tally_;
  std::function<bool()> idle_;
  Doorbell doorbell_;
  std::vector<Batch> slots_;
  HandOver<Batch> ring_;
  Pipelining::SumsOnReader sums_on_reader_;
  bool sums_here_ = false;
  // The counter's word that the sums of the case it counts go to a key log
  // (diagonal_tally.hpp): the reading side then takes them over, so that
  // each thread logs one kind and counts its log at the end.  Only a hint to
  // the policy: the sums change hands through drained() as ever.
  std::atomic<bool> sums_logged_{false};
  LateSums late_sums_;
  // The two threads, each a batch at a time, so that they don't share a CPU
  // (thread_placement.hpp).
  static constexpr unsigned reader_side = 0, counter_side = 1;
  CpuPair cpus_;
  Clock::time_point last_;
  Clock::duration working_{}, waiting_{}, summing_{};
  bool refused_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once everything above is ready
};

template <class P, class In>
CaseResult run_cases(In& in, LineWriter& out, DiagonalTally<typename P::Count>& tally,
                     const CaseOptions& options = {}, WaitingHook* waiting = nullptr) {
  CaseCounter<P> counter(tally, out, options.pairs);
  // The hook hands the batch so far over while the reader is in a read; it
  // is cleared on every way out, since the reader goes with this call.
  auto read_with_hook = [&](CaseReader<P, In>& reader) {
    struct Unhook {
      WaitingHook* hook;
      ~Unhook() {
        if (hook) hook->call = nullptr;
      }
    } unhook{waiting};
    if (waiting) waiting->call = [&reader] { reader.waiting(); };
    return reader.read();
  };
  auto refused = [&] { return CaseResult{ExitStatus::bad_input, counter.refusal()}; };

  if (options.pipelining.threads >= 2) {
    std::optional<CountOnThread<P>> route;
    // A reader with parsing to give away gives it to the counter's thread.
    std::function<bool()> idle;
    if constexpr (SharesParsing<In>) idle = [&in] { return in.help(); };
    try {
      route.emplace(counter, tally, options.pipelining, std::move(idle));
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the cases go on one thread.
    }
    if (route) {
      // The reader rings the counter's doorbell only while the counter is
      // there to hear it.
      struct Unring {
        In& in;
        ~Unring() {
          if constexpr (SharesParsing<In>) in.ring_when_free(nullptr);
        }
      } unring{in};
      if constexpr (SharesParsing<In>) in.ring_when_free(&route->doorbell());
      CaseReader<P, In> reader(in, *route, route->first(), options.pipelining);
      CaseResult result;
      try {
        result = read_with_hook(reader);
      } catch (...) {
        // A fault of the environment while reading: the cases read before it
        // still get their lines; what the counter throws then, if anything,
        // gives way to this.
        try {
          route->finish(reader.current());
        } catch (...) {
        }
        throw;
      }
      if (!route->finish(reader.current())) return refused();
      return result;
    }
  }
  CountHere<P> route(counter, options.pipelining);
  CaseReader<P, In> reader(in, route, route.first(), options.pipelining);
  CaseResult result;
  try {
    result = read_with_hook(reader);
  } catch (...) {
    // A fault of the environment while reading: the cases read before it
    // still get their lines.  One while counting leaves it at that.
    if (Batch* last = reader.current(); last && !route.broken()) route.next(last, false);
    throw;
  }
  // The cases of the last batch come before the end or the fault that
  // stopped the reader; a refusal among them comes first.
  Batch* last = reader.current();
  if (!last || !route.next(last, false)) return refused();
  return result;
}

}  // namespace diag
