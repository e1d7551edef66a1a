// The whole program, for either of the two: its arguments, its inputs and
// standard output, the case loop over each input, and the mapping of every
// way it can end to an exit status.  Each main is one call of program_main.
#pragma once

#include <unistd.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/available_cpus.hpp"
#include "base/byte_io.hpp"
#include "base/memory_reserve.hpp"
#include "base/shown_text.hpp"
#include "command_line.hpp"
#include "output/progress.hpp"
#include "run/case_driver.hpp"
#include "run/thread_plan.hpp"

namespace diag {

// Runs the cases of every input in turn, each a whole input of its own: a
// path, or "-" for standard input.  Stops at the first fault; a fault of a
// file's input is prefixed with its path ("cases.txt: line 7: ...").
template <class P>
CaseResult run_inputs(const std::vector<std::string_view>& inputs, LineWriter& out,
                      DiagonalTally<typename P::Count>& tally, const CaseOptions& options,
                      Progress* progress = nullptr) {
  static const std::vector<std::string_view> standard_input = {"-"};
  // Every line is out before a read that may wait (standard input, a pipe,
  // a terminal), so none is held back while the program does; a regular
  // file never waits, and its lines gather, unless the answers go to a
  // terminal (lines_before_every_read).
  WaitingHook waiting;
  auto before_read = [&waiting] { waiting(); };
  CaseOptions each = options;
  // A large regular file is parsed by every thread, and so is a stream where
  // the plan says; a small file is read and counted on one.  The lines go out before every read of an
  // input that may wait (not a regular file, standard input included).
  auto run = [&](int fd, const std::string& what) {
    const std::optional<SplitRange> range = regular_range(fd);
    if (!range) widen_pipe(fd);
    std::function<void()> hook;
    if (!range || options.lines_before_every_read) hook = before_read;
    CaseOptions here = each;
    const InputPlan plan = plan_input(range, each.pipelining, each.split, each.split_streams);
    here.pipelining = plan.pipelining;
    if (plan.reader == ReaderKind::split_file) {
      SplitTokens in(fd, what, range->from, range->to, each.split, std::move(hook), progress);
      return run_cases<P>(in, out, tally, here, &waiting);
    }
    if (plan.reader == ReaderKind::split_stream) {
      SplitTokens in(SplitTokens::Stream{}, fd, what, each.split, std::move(hook), progress);
      return run_cases<P>(in, out, tally, here, &waiting);
    }
    FdSource source(fd, what, std::move(hook), progress);
    TokenReader in(source);
    return run_cases<P>(in, out, tally, here, &waiting);
  };
  for (std::string_view input : inputs.empty() ? standard_input : inputs) {
    each.format.input = input;
    CaseResult result;
    if (input == "-") {
      result = run(STDIN_FILENO, "can't read standard input");
    } else {
      std::string path(input);
      std::string shown = shown_file_name(input);
      InputFile file(path);
      result = run(file.fd(), shown);
      if (result.status != ExitStatus::success) result.message = shown + ": " + result.message;
    }
    if (result.status != ExitStatus::success) return result;
  }
  return {};
}

// The whole program: arguments, the inputs and standard output, the case
// loop, and the mapping of every way it can end to an exit status.
template <class P>
int program_main_guarded(int argc, char** argv) {
  Invocation invocation;
  if (auto done = handle_arguments(P::info, argc, argv, invocation)) return static_cast<int>(*done);
  FdSink sink(STDOUT_FILENO);
  LineWriter out(sink);
  std::optional<Progress> progress;
  if (invocation.progress)
    progress.emplace(P::info.name, Progress::total_of(invocation.inputs), out, STDERR_FILENO);
  if (progress && progress->shares_terminal_with(STDOUT_FILENO)) out.guard_with(&*progress);
  // Before a message: the lines made so far go out, and a status line ends.
  auto wind_up = [&] {
    out.flush();
    if (progress) progress->finish();
  };
  return run_guarded(
      P::info.name,
      [&] {
        DiagonalTally<typename P::Count> tally;
        CaseOptions options;
        options.format = {.pairs = invocation.pairs,
                          .digits = invocation.digits,
                          .records = invocation.format == "tsv"    ? Records::tsv
                                     : invocation.format == "json" ? Records::json
                                                                   : Records::none,
                          .digits_given = invocation.digits_given};
        if (options.format.records == Records::tsv) out.put_text(tsv_header);
        options.bare_points = invocation.points;
        options.lines_before_every_read = ::isatty(STDOUT_FILENO) == 1;
        // The threads, decided once: as many as asked for, or as the
        // process may run on, up to the most that pay.
        const unsigned cpus = available_cpus();
        const unsigned threads = invocation.threads ? invocation.threads : default_threads(cpus);
        options.pipelining = pipelining_for(threads);
        options.split = split_for(threads);
        options.split_streams = streams_split(threads, cpus);
        CaseResult result =
            run_inputs<P>(invocation.inputs, out, tally, options, progress ? &*progress : nullptr);
        wind_up();
        if (result.status != ExitStatus::success) diagnose(P::info.name, result.message);
        return result.status;
      },
      wind_up);
}

// The program as its main calls it: memory that runs out before the case
// loop's own guard (the arguments, the output's buffers) is the same status
// 3 and message, never an abort.
template <class P>
int program_main(int argc, char** argv) {
  if (!hold_memory_reserve()) {
    diagnose(P::info.name, "out of memory");
    return static_cast<int>(ExitStatus::environment);
  }
  try {
    return program_main_guarded<P>(argc, argv);
  } catch (const std::bad_alloc&) {
    diagnose(P::info.name, "out of memory");
    return static_cast<int>(ExitStatus::environment);
  }
}

}  // namespace diag
