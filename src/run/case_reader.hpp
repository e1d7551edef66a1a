// The reading side of the case loop: reads counts and points, and hands them
// over in batches (case_batches.hpp) to the counting side.
//
// Contract of CaseReader::read():
// - Reads a count, then that many points, into batches, and marks where each
//   case ends; an empty case is an end with no points.
// - A clean end of input where a count is expected ends with success.
// - A fault of the input (a token that is not an integer, a number out of
//   range, input ending inside a case, a count beyond the program's range)
//   ends with status 1 and its message, with nothing of the case in progress
//   handed over and nothing more read.
// - The count is untrusted: nothing is sized by it, and a count with fewer
//   points after it fails as soon as the input ends.
// - Before a read that may wait for input (the `waiting` hook its byte
//   source calls), the batch so far goes over, its lines to be flushed.
// - A case that the program may refuse for its pair total goes over with the
//   line its last point ends on, and the reader waits for the counter's word
//   on it before it reads on.
// - Reading bare points (read_bare()), the whole input is one case of x y
//   pairs with no count: it ends where the input does, and an empty input is
//   an empty case; a lone x at the end is a fault (y expected, the end of
//   input found), on the x's line.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "base/exit_status.hpp"
#include "count/programs.hpp"
#include "input/fault_messages.hpp"
#include "input/split_tokens.hpp"
#include "input/token_reader.hpp"
#include "run/case_batches.hpp"

namespace diag {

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

// A token reader that shares its parsing between the threads (SplitTokens):
// it hands out what it has parsed where it lies, help() parses ahead, and it
// says when there is more of that to do.
template <class In>
concept SharesParsing = requires(In& in, std::function<void()> when_free) {
  in.help();
  in.ring_when_free(when_free);
};
static_assert(SharesParsing<SplitTokens> && !SharesParsing<TokenReader>);

// Where the reading side hands its batches (a route): the counting side,
// CountOnWorkers (counting_workers.hpp), whose threads the reading one joins
// while it waits.
// - first(): the batch to fill first.
// - next(full, flush): hands `full` over (with `flush`, its lines go out at
//   once) and returns the batch to fill next; null once the counter has
//   stopped.
// - drained(): waits until the counter has counted every batch handed over;
//   false when it has stopped instead.
// - finish(last): hands the last batch over (null: the counter has stopped)
//   and waits until everything is counted; false when the counter stopped
//   at a refusal.  Throws what counting threw.
// - abandon(last): the same after a fault of the environment while reading,
//   which the caller goes on to throw: the cases read before it still get
//   their lines where they can, and what counting throws now gives way to
//   that fault.
template <class R>
concept BatchRoute = requires(R& r, Batch* b, bool flush) {
  { r.first() } -> std::same_as<Batch*>;
  { r.next(b, flush) } -> std::same_as<Batch*>;
  { r.drained() } -> std::same_as<bool>;
  { r.finish(b) } -> std::same_as<bool>;
  r.abandon(b);
};

// The reading side: reads counts and points into batches.  Points are read a
// few of the tally's batches at a time into a staging array and copied into
// the batch from there, so that the batch is whole whenever the waiting hook
// hands it over in the middle of a read.
//
// `In` reads the tokens: a TokenReader, or a SplitTokens over a regular file
// (split_tokens.hpp), which reads the same.
template <class P, class In, BatchRoute Route>
class CaseReader {
 public:
  CaseReader(In& in, Route& route, Batch* first, const Pipelining& shape)
      : in_(in), route_(route), batch_(first), look_ahead_(std::min(shape.look_ahead, max_look_ahead)) {}

  // Reads the whole input as one case of bare points; as read() returns.
  CaseResult read_bare() {
    auto bad_input = [](std::string message) { return CaseResult{ExitStatus::bad_input, std::move(message)}; };
    // No count: the tally takes the case as one that may be large (the
    // largest count), which its policy bounds as it bounds any count.
    open_count_ = UINT64_MAX;
    std::uint64_t n = 0;
    for (;;) {
      if constexpr (splits) {
        const void* points;
        if (std::size_t m = in_.points_in_hand(points, SIZE_MAX)) {
          if (!append(points, m)) return {};
          in_.take(2 * m);
          n += m;
          continue;
        }
      }
      std::size_t read = in_.read_points(staged_, std::size(staged_));
      if (!batch_) return {};
      if (!append(staged_, read / 2)) return {};
      n += read / 2;
      if (read == 2 * std::size(staged_)) continue;
      const Fault& fault = in_.fault();
      if (fault.kind == TokenFault::end_of_input && read % 2 == 0) break;
      if (fault.kind != TokenFault::end_of_input)
        return bad_input(describe_point_fault(fault, read % 2 ? 'y' : 'x', n + 1));
      // A lone x at the end: the message names its line.
      Fault lone = fault;
      lone.line = in_.line_of_last_token();
      return bad_input(describe_point_fault(lone, 'y', n + 1));
    }
    // The input has ended: its last point ends on the line of its last
    // token.
    const std::uint64_t last_line = in_.line_of_last_token();
    if constexpr (P::max_count < UINT64_MAX) {
      if (n > P::max_count) return bad_input(where(last_line) + P::refuse_points(n));
    }
    bool may_be_refused = false;
    if constexpr (P::max_pair_total < ~u128{0}) may_be_refused = n > P::max_count_within_pair_total;
    end_case(n, may_be_refused, last_line);
    return {};
  }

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
        if (!room_for(n)) return {};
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
      if (!room_for(c)) return false;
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

  // A case of `n` points that fits in a batch begins in a batch with room
  // for all of it, so that it can be counted whole, apart from the cases
  // around it; false once the counter has stopped.
  bool room_for(std::uint64_t n) {
    if (batch_->room() < n && n <= batch_->point_room && batch_->size > 0) batch_ = route_.next(batch_, false);
    return batch_ != nullptr;
  }

  // Ends the case of `n` points whose last point was appended last (and
  // ended on `line`, where the caller knows it).
  bool end_case(std::uint64_t n, bool may_be_refused, std::uint64_t line = 0) {
    CaseEnd end{batch_->size, n, 0};
    if (may_be_refused) end.line = line ? line : in_.line_of_last_end();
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
    // The counter may have stopped while the tokens were read: a read, or a
    // block of a split file, hands the batch over first when lines are to
    // go out before it (waiting()).
    if (!batch_) return false;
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
  Route& route_;
  Batch* batch_;
  std::uint64_t open_count_ = 0;  // the count of the case being read
  // The reader's vector kernels take whole windows of input, so longer reads
  // waste fewer of them; a kilobyte of points stays in cache.
  Point staged_[64];
  // The tokens the fast path looks ahead at, and the cursor after each.
  std::size_t look_ahead_;
  std::int64_t tokens_[max_look_ahead];
  const char* token_ends_[max_look_ahead];
};

}  // namespace diag
