// How many threads the programs run, decided once, and what follows from
// the count: the batches in flight, the partitions of a large case, the
// blocks of a split file parsed ahead, whether a stream is split, and for
// each input its reader and whether it takes more than one thread.  Plain
// functions, tested as rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "input/split_tokens.hpp"
#include "run/case_batches.hpp"

namespace diag {

// Without --threads: the CPUs the process may run on, up to the most that
// the bench found still paying (doc/design.md: 8 against 4 on 8 CPUs and on
// 15, and 15 against 8 on 15, where small cases lost).
inline constexpr unsigned max_default_threads = 8;
inline unsigned default_threads(unsigned available_cpus) {
  return std::clamp(available_cpus, 1u, max_default_threads);
}

// How many slices each kind of a large case is split into on `threads`
// threads (key_slices.hpp): one (a thread a kind) below eight threads, and
// from eight on a part a helper for all but one, which with the reading
// thread parses and sorts, up to max_kind_slices.  On fewer threads the
// parts left too few to parse and sort for them, and past four slices keys
// that fill a range densely lost more to the parts' steps than scattered
// keys gained (doc/design.md).
inline constexpr unsigned sliced_from_threads = 8;
inline constexpr unsigned max_kind_slices = 4;
inline unsigned kind_slices_for(unsigned threads) {
  return threads < sliced_from_threads ? 1 : std::min((threads - 2) / 2, max_kind_slices);
}

// With the kinds in slices, a part's steps are small (a slice of a batch):
// its idle home is rung for runs of this many batches, unless the reader
// may wait after them.
inline constexpr unsigned sliced_part_run = 4;

// The shape of the case loop on `threads` threads: a large case's two kinds
// counted apart from two threads on, each in kind_slices_for() slices, and
// two batches in flight a thread and four more, so that every thread has
// one to count while the reader fills the next (at most max_ring: a batch
// and what is made of it take about 120 KiB, and 260 KiB with its points
// sorted by slice).
inline constexpr std::size_t max_ring = 132;
inline Pipelining pipelining_for(unsigned threads) {
  Pipelining shape;
  shape.threads = std::max(threads, 1u);
  shape.kinds_apart = shape.threads > 1;
  shape.kind_slices = kind_slices_for(shape.threads);
  shape.least_part_run = shape.kind_slices > 1 ? sliced_part_run : 1;
  shape.ring = std::min<std::size_t>(2 * std::size_t{shape.threads} + 4, max_ring);
  return shape;
}

// The blocks of a split file that may be parsed ahead of the reader: two a
// thread, and two more, so that no thread waits for a block to parse while
// the reader is still in one (at most max_ring: a block takes about 330 KiB).
inline SplitShape split_for(unsigned threads, SplitShape shape = {}) {
  shape.slots = std::min<std::size_t>(2 * std::size_t{std::max(threads, 1u)} + 2, max_ring);
  return shape;
}

// Whether a stream (a pipe, a terminal) is parsed by every thread, or by the
// reading thread alone while the others count: every thread from four CPUs
// on.  The stream's writer needs a CPU too: on two the split lost on the
// bench, and on three its gain lay within the spread (doc/design.md).
inline bool streams_split(unsigned threads, unsigned available_cpus) { return threads > 1 && available_cpus >= 4; }

// Whether a second thread pays for an input with what regular_range says of
// it: for anything that is not a regular file (its bytes come as they come,
// and the counting overlaps the waiting), and for a regular file long enough
// to be split.  Below that, starting a thread costs more than it could save
// (doc/design.md).
inline bool second_thread_pays(const std::optional<SplitRange>& range, const SplitShape& shape) {
  return !range || range->to - range->from >= shape.least_bytes;
}

// Which reader an input takes, and on how many threads its cases run: a
// regular file worth splitting, or a stream where the plan splits streams,
// is parsed by whichever thread is free (SplitTokens); anything else is
// read by the reading thread alone (TokenReader), the others counting.
enum class ReaderKind { plain, split_file, split_stream };
struct InputPlan {
  ReaderKind reader = ReaderKind::plain;
  Pipelining pipelining;
};
inline InputPlan plan_input(const std::optional<SplitRange>& range, const Pipelining& pipelining,
                            const SplitShape& split, bool split_streams) {
  InputPlan plan;
  plan.pipelining = second_thread_pays(range, split) ? pipelining : pipelining_for(1);
  if (plan.pipelining.threads > 1 && range)
    plan.reader = ReaderKind::split_file;
  else if (plan.pipelining.threads > 1 && !range && split_streams)
    plan.reader = ReaderKind::split_stream;
  return plan;
}

}  // namespace diag
