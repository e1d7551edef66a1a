#include "command_line.hpp"

#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>

#include <new>
#include <string>

#include "byte_io.hpp"
#include "version.hpp"

namespace diag {

void diagnose(std::string_view program, std::string_view message) {
  // One writev, no allocation: this also runs when memory has run out.
  iovec parts[4] = {{const_cast<char*>(program.data()), program.size()},
                    {const_cast<char*>(": "), 2},
                    {const_cast<char*>(message.data()), message.size()},
                    {const_cast<char*>("\n"), 1}};
  // Best effort: if standard error itself is gone there is nobody to tell.
  (void)!::writev(STDERR_FILENO, parts, 4);
}

namespace {

std::string help_text(const ProgramInfo& info) {
  std::string name(info.name);
  std::string digits = std::to_string(info.max_digits);
  std::string text;
  text += "Usage: " + name + " [--threads N] [--pairs | --digits N] [--progress] [FILE]...\n";
  text += "       " + name + " --help | --version\n\n";
  text +=
      "Reads cases from each FILE in turn, or from standard input when there is no\n"
      "FILE or a FILE is -. A case is a count n, then n points, each point two\n"
      "integers x and y; tokens are separated by any white space. For each case\n"
      "writes one line: the number of ordered pairs of different points that share\n"
      "a diagonal (the same x+y, or the same y-x, once for each kind shared),\n"
      "divided by n*n, with six significant digits (as printf's %g). An empty\n"
      "case (n = 0) writes 0. Every line is out before the next read of a pipe or\n"
      "terminal. Each FILE is a whole input: a case does not go on into the next.\n"
      "Standard input is read once: a second - finds it at its end.\n\n";
  text += std::string(info.arithmetic) + "\n\n";
  text +=
      "Options:\n"
      "      --threads N  use at most N threads (the default is the CPUs this\n"
      "                   process may run on; it uses up to two: one reads, one\n"
      "                   counts and writes the lines; the reading one counts sums\n"
      "                   too where counting is the slower part, and the counting\n"
      "                   one parses a large file ahead when it has nothing to\n"
      "                   count); --threads 1 reads and counts on one thread\n"
      "      --pairs      write each case's pair total, the number of ordered\n"
      "                   pairs itself, as an exact integer (0 for an empty case)\n"
      "      --digits N   write the statistic with N significant digits, 1 to " + digits + "\n"
      "                   (" + digits + " give the quotient back exactly); the default is 6\n"
      "      --progress   show bytes read (of how many, for regular files), cases\n"
      "                   and the rate on standard error while the input is read\n"
      "  -h, --help       print this help and exit\n"
      "      --version    print the version and exit\n"
      "      --           end of options: every later argument is a FILE\n"
      "Of a repeated --threads or --digits, the last one counts.\n\n"
      "Exit status:\n"
      "  0  all input read and every line written\n"
      "  1  bad input: a token that is not an integer, a number out of range,\n"
      "     or input that ends inside a case (earlier lines stay written)\n"
      "  2  usage error: an unknown option, a bad --threads or --digits number,\n"
      "     --pairs with --digits, or --help or --version with other arguments\n"
      "  3  an input unreadable (a FILE missing, a directory, not permitted),\n"
      "     standard output unwritable, or out of memory\n"
      "A closed output pipe ends the program without a message: killed by SIGPIPE\n"
      "(status 141 in the shell), or status 3 where SIGPIPE is ignored.\n";
  return text;
}

// Writes text that ends the program (--help, --version) and gives its status.
ExitStatus finish_with(std::string_view program, const std::string& text) {
  try {
    FdSink(STDOUT_FILENO).write(text.data(), text.size());
    return ExitStatus::success;
  } catch (const BrokenPipe&) {
    return ExitStatus::environment;  // nobody is listening: nothing to say
  } catch (const EnvironmentError& e) {
    diagnose(program, e.what());
    return ExitStatus::environment;
  }
}

// More would only ever wait: the work is split in two at most.
constexpr unsigned max_threads = 1024;

ExitStatus usage_error(std::string_view program, const std::string& what) {
  std::string name(program);
  diagnose(program, what + " (see '" + name + " --help')");
  return ExitStatus::usage;
}


// An option's number, from the next argument or after "=": the number, or
// nothing after a usage error has been reported.  `at` moves past a separate
// argument.
std::optional<unsigned> number_of(std::string_view program, std::string_view option, std::string_view arg,
                                  int argc, char** argv, int& at, unsigned low, unsigned high) {
  std::string_view number;
  if (arg == option) {
    if (at + 1 == argc) {
      usage_error(program, std::string(option) + " needs a number");
      return std::nullopt;
    }
    number = argv[++at];
  } else {
    number = arg.substr(option.size() + 1);
  }
  unsigned n = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (error != std::errc{} || end != number.data() + number.size() || n < low || n > high) {
    usage_error(program, std::string(option) + " needs a number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not '" + std::string(number) + "'");
    return std::nullopt;
  }
  return n;
}

bool is_option(std::string_view arg, std::string_view option) {
  return arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
}

}  // namespace

std::optional<ExitStatus> handle_arguments(const ProgramInfo& info, int argc, char** argv,
                                           Invocation& invocation) {
  bool help = false, show_version = false, options_done = false, digits_given = false;
  int others = 0;  // arguments other than --help and --version
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
      ++others;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--help" || arg == "-h") {
        help = true;
        continue;
      }
      if (arg == "--version") {
        show_version = true;
        continue;
      }
      ++others;
      if (is_option(arg, "--threads")) {
        auto n = number_of(info.name, "--threads", arg, argc, argv, i, 1, max_threads);
        if (!n) return ExitStatus::usage;
        invocation.threads = *n;
      } else if (is_option(arg, "--digits")) {
        auto n = number_of(info.name, "--digits", arg, argc, argv, i, 1, static_cast<unsigned>(info.max_digits));
        if (!n) return ExitStatus::usage;
        invocation.digits = static_cast<int>(*n);
        digits_given = true;
      } else if (arg == "--pairs") {
        invocation.pairs = true;
      } else if (arg == "--progress") {
        invocation.progress = true;
      } else {
        return usage_error(info.name, "unknown option '" + std::string(arg) + "'");
      }
    } else {
      ++others;
      invocation.inputs.push_back(arg);
    }
  }
  if (help && show_version) return usage_error(info.name, "--help and --version can't be combined");
  if ((help || show_version) && (others > 0 || argc > 2))
    return usage_error(info.name, std::string(help ? "--help" : "--version") + " takes no other arguments");
  if (help) return finish_with(info.name, help_text(info));
  if (show_version) return finish_with(info.name, std::string(info.name) + " " + std::string(version) + "\n");
  // The digits are of the statistic, which --pairs does not write.
  if (invocation.pairs && digits_given) return usage_error(info.name, "--pairs and --digits can't be combined");
  return std::nullopt;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

int run_guarded(std::string_view program, const std::function<ExitStatus()>& body,
                const std::function<void()>& flush) {
  // Lines made before a fault are still owed to the reader; a flush that fails
  // in turn has nothing more to say than the fault being reported.
  auto flush_quietly = [&flush] {
    try {
      flush();
    } catch (...) {
    }
  };
  try {
    return static_cast<int>(body());
  } catch (const BrokenPipe&) {
    // The reader went away (SIGPIPE was ignored, or the write would have
    // killed us): nobody is listening, so there is nothing to say.
    return static_cast<int>(ExitStatus::environment);
  } catch (const EnvironmentError& e) {
    flush_quietly();
    diagnose(program, e.what());
  } catch (const std::bad_alloc&) {
    flush_quietly();
    diagnose(program, "out of memory");
  }
  return static_cast<int>(ExitStatus::environment);
}

}  // namespace diag
