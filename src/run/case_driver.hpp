// The case driver: the loop over cases, written once for both programs and
// parameterised by the program (programs.hpp): the reader, the counter and
// how they meet, on as many threads as the plan gives.
//
// Contract of run_cases():
// - Reads a count, then that many points, counts them, and writes the
//   case's line (counting_workers.hpp); an empty case writes 0 and reads no
//   points.
// - A clean end of input where a count is expected ends with status 0.
// - Any fault of the input (a token that is not an integer, a number out of
//   range, input ending inside a case, a case beyond the program's range)
//   ends with status 1 and a one-line message, without a line for the case in
//   progress and without reading further.  Every earlier line has been handed
//   to the writer.
// - No line waits for input that comes after its case: before the reader
//   may wait for input (the `waiting` hook its byte source calls), every
//   line of a case read so far is written and flushed.
// - A fault of the environment (an unreadable input, an unwritable output,
//   no memory) is thrown, after the lines of the cases read before it; but
//   memory that runs out while a case is counted ends with status 3 and
//   "case K: out of memory", after the line of every case before K.
//
// How cases flow.  One way, whatever the threads: a CaseReader
// (case_reader.hpp) reads counts and points into batches, and CountOnWorkers
// (counting_workers.hpp) counts each batch's points, on as many threads as
// the options give, and writes the line of every case that ends in it, in
// input order.  Faults of the input are the reader's; a pair total beyond the
// program's range is the counter's, and the reader waits for the counter
// after every case that could have one, so that the refusal comes before any
// further read.
#pragma once

#include <functional>
#include <new>
#include <string>
#include <utility>

#include "count/diagonal_tally.hpp"
#include "input/split_tokens.hpp"
#include "output/line_writer.hpp"
#include "run/case_batches.hpp"
#include "run/case_reader.hpp"
#include "run/counting_workers.hpp"

namespace diag {

// What a run of cases writes, and how it may use threads.
struct CaseOptions {
  LineFormat format = {};
  // The input is one case of bare points, with no count (--points).
  bool bare_points = false;
  Pipelining pipelining = {};
  // How a large regular file's parse is split, and whether a stream's is.
  SplitShape split = {};
  bool split_streams = false;
  // The lines so far go out before every read of a regular file too (and
  // every block of a split one), not only before a read that may wait: for
  // standard output on a terminal, where each answer is to be seen as its
  // case ends.
  bool lines_before_every_read = false;
};

template <class P, class In>
CaseResult run_cases(In& in, LineWriter& out, DiagonalTally<typename P::Count>& tally,
                     const CaseOptions& options = {}, WaitingHook* waiting = nullptr) {
  // A reader with parsing to give away gives it to whichever thread has
  // nothing to count.
  std::function<bool()> idle;
  if constexpr (SharesParsing<In>) idle = [&in] { return in.help(); };
  CountOnWorkers<P> route(tally, out, options.format, options.pipelining, std::move(idle));
  // The reader wakes a counting thread while they are there to hear it;
  // the waiting hook hands the batch so far over while the reader is in a
  // read.  Both are cleared on every way out, since the reader goes with
  // this call.
  struct Unhook {
    In& in;
    WaitingHook* waiting;
    ~Unhook() {
      if constexpr (SharesParsing<In>) in.ring_when_free({});
      if (waiting) waiting->call = nullptr;
    }
  } unhook{in, waiting};
  if constexpr (SharesParsing<In>) in.ring_when_free([&route] { route.wake_any(); });
  CaseReader<P, In, CountOnWorkers<P>> reader(in, route, route.first(), options.pipelining);
  if (waiting) waiting->call = [&reader] { reader.waiting(); };
  CaseResult result;
  try {
    result = options.bare_points ? reader.read_bare() : reader.read();
  } catch (...) {
    // A fault of the environment while reading.
    route.abandon(reader.current());
    throw;
  }
  // The cases of the last batch come before the end or the fault that
  // stopped the reader; a refusal among them comes first.
  bool within_range;
  try {
    within_range = route.finish(reader.current());
  } catch (const std::bad_alloc&) {
    // Memory ran out counting a case: the lines before it are out, and the
    // message names it.
    if (route.failed_case() == UINT64_MAX) throw;
    return {ExitStatus::environment, "case " + std::to_string(route.failed_case()) + ": out of memory"};
  }
  if (!within_range) return {ExitStatus::bad_input, route.refusal()};
  return result;
}

}  // namespace diag
