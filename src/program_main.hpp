// The whole program, for either of the two: its arguments, its inputs and
// standard output, the case loop over each input, and the mapping of every
// way it can end to an exit status.  Each main is one call of program_main.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "byte_io.hpp"
#include "case_driver.hpp"
#include "command_line.hpp"

namespace diag {

// Runs the cases of every input in turn, each a whole input of its own: a
// path, or "-" for standard input.  Stops at the first fault; a fault of a
// file's input is prefixed with its path ("cases.txt: line 7: ...").
template <class P>
CaseResult run_inputs(const std::vector<std::string_view>& inputs, LineWriter& out,
                      DiagonalTally<typename P::Count>& tally, const Parallelism& parallelism) {
  static const std::vector<std::string_view> standard_input = {"-"};
  // Lines go out before every read that may wait (standard input, a pipe,
  // a terminal), so none is held back while the program does.
  auto flush = [&out] { out.flush(); };
  for (std::string_view input : inputs.empty() ? standard_input : inputs) {
    CaseResult result;
    if (input == "-") {
      FdSource source(STDIN_FILENO, "can't read standard input", flush);
      TokenReader in(source);
      result = run_cases<P>(in, out, tally, parallelism);
    } else {
      std::string path(input);
      InputFile file(path);
      FdSource source(file.fd(), path, file.regular() ? std::function<void()>() : flush);
      TokenReader in(source);
      result = run_cases<P>(in, out, tally, parallelism);
      if (result.status != ExitStatus::success) result.message = path + ": " + result.message;
    }
    if (result.status != ExitStatus::success) return result;
  }
  return {};
}

// The whole program: arguments, the inputs and standard output, the case
// loop, and the mapping of every way it can end to an exit status.
template <class P>
int program_main(int argc, char** argv) {
  Invocation invocation;
  if (auto done = handle_arguments(P::info, argc, argv, invocation)) return static_cast<int>(*done);
  FdSink sink(STDOUT_FILENO);
  LineWriter out(sink);
  return run_guarded(
      P::info.name,
      [&] {
        DiagonalTally<typename P::Count> tally;
        Parallelism parallelism;
        parallelism.threads = invocation.threads ? invocation.threads : available_cpus();
        CaseResult result = run_inputs<P>(invocation.inputs, out, tally, parallelism);
        out.flush();
        if (result.status != ExitStatus::success) diagnose(P::info.name, result.message);
        return result.status;
      },
      [&out] { out.flush(); });
}

}  // namespace diag
