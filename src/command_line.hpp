// The command-line surface shared by both programs: arguments, --help and
// --version, diagnostics, exit statuses, and the last line of defence against
// faults of the environment.
//
// Every diagnostic goes through diagnose(), which writes one line to standard
// error prefixed with the program's name, as in "diagwide: line 3: ...".
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/exit_status.hpp"
#include "count/programs.hpp"

namespace diag {

// Writes "NAME: MESSAGE\n" to standard error in one write.
void diagnose(std::string_view program, std::string_view message);

// What the arguments ask for: the inputs in order, each a path or "-" for
// standard input; none means standard input alone.
struct Invocation {
  std::vector<std::string_view> inputs;
  // --threads N; 0 when not given.
  unsigned threads = 0;
  // --pairs: exact pair totals instead of statistics.
  bool pairs = false;
  // --digits N: significant digits of the statistic, and whether given.
  int digits = 6;
  bool digits_given = false;
  // --progress: a status line on standard error.
  bool progress = false;
  // --points: each input is one case of bare points.
  bool points = false;
  // --format: "tsv" or "json" records; empty for the plain lines.
  std::string_view format;
};

// Handles the arguments: [OPTION]... [FILE]..., where "--" ends the options
// and "-" alone is standard input; --threads and --digits take their number
// as the next argument or after "=", and the last one given wins.  Returns
// the status to end with when they end the program (--help, --version, a
// usage error), nothing when the program should go on to read
// `invocation.inputs`.
std::optional<ExitStatus> handle_arguments(const ProgramInfo& info, int argc, char** argv,
                                           Invocation& invocation);

// Runs `body` and turns what escapes it into a status: an environment fault
// or memory exhaustion is reported and gives status 3 after `flush` has tried
// to put out the lines already made; a closed output pipe ends quietly.
int run_guarded(std::string_view program, const std::function<ExitStatus()>& body,
                const std::function<void()>& flush);

}  // namespace diag
