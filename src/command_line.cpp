#include "command_line.hpp"

#include <getopt.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>

#include <new>
#include <string>

#include "base/byte_io.hpp"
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
  text += "Usage: " + name +
          " [--points] [--format tsv|json] [--threads N] [--pairs | --digits N] [--progress] [FILE]...\n";
  text += "       " + name + " --help | --version\n\n";
  text +=
      "Reads cases from each FILE in turn, or from standard input when there is no\n"
      "FILE or a FILE is -. A case is a count n, then n points, each point two\n"
      "integers x and y; tokens are separated by any white space. For each case\n"
      "writes one line: the number of ordered pairs of different points that share\n"
      "a diagonal (the same x+y, or the same y-x, once for each kind shared),\n"
      "divided by n*n, with six significant digits (as printf's %g). An empty\n"
      "case (n = 0) writes 0. Every line is out before the next read of a pipe or\n"
      "terminal, and as each case ends when the output is a terminal. Each FILE is\n"
      "a whole input: a case does not go on into the next.\n"
      "With --points, each FILE is one case of bare points, with no count.\n"
      "Standard input is read once: a second - finds it at its end.\n\n";
  text += std::string(info.arithmetic) + "\n\n";
  text +=
      "Options:\n"
      "      --points     read each FILE (or standard input) as one case of bare\n"
      "                   points, x y pairs with no count, and write one line for it\n"
      "      --format F   write a record for each case instead: its input (- for\n"
      "                   standard input), its number there, its points, its pair\n"
      "                   total and its statistic; F is tsv (tab-separated, under a\n"
      "                   header line) or json (a JSON object a line)\n"
      "      --threads N  read and count on N threads; the default is the CPUs\n"
      "                   the process may run on, at most 8; a regular file of\n"
      "                   less than 1 MiB is read and counted on one\n"
      "      --pairs      write each case's pair total, the number of ordered\n"
      "                   pairs itself, as an exact integer (0 for an empty case)\n"
      "      --digits N   write the statistic with N significant digits, 1 to " + digits + "\n"
      "                   (" + digits + " give the quotient back exactly); the default is 6\n"
      "      --progress   show bytes read (of how many, for regular files), cases\n"
      "                   and the rate on standard error while the input is read\n"
      "  -h, --help       print this help and exit, whatever else is given\n"
      "      --version    print the version and exit, whatever else is given\n"
      "      --           end of options: every later argument is a FILE\n"
      "A long option may be shortened to any prefix that is its own (--pair).\n"
      "Of a repeated --threads or --digits, the last one counts.\n\n"
      "Exit status:\n"
      "  0  all input read and every line written\n"
      "  1  bad input: a token that is not an integer, a number out of range,\n"
      "     or input that ends inside a case" +
      std::string(info.refuses_cases ? ", or a case beyond " + name + "'s range\n    " : "") +
      " (earlier lines stay written)\n"
      "  2  usage error: an unknown or ambiguous option, a bad --threads or\n"
      "     --digits number, or --pairs with --digits\n"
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

// A bound on --threads, far past any machine's CPUs: each thread is started
// and given its own tally and bell.
constexpr unsigned max_threads = 1024;

ExitStatus usage_error(std::string_view program, const std::string& what) {
  std::string name(program);
  diagnose(program, what + " (see '" + name + " --help')");
  return ExitStatus::usage;
}


// An option's number: the number, or nothing after a usage error has been
// reported.
std::optional<unsigned> number_of(std::string_view program, std::string_view option, std::string_view number,
                                  unsigned low, unsigned high) {
  unsigned n = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (error != std::errc{} || end != number.data() + number.size() || n < low || n > high) {
    usage_error(program, std::string(option) + " needs a number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not '" + std::string(number) + "'");
    return std::nullopt;
  }
  return n;
}

// The long options, as getopt_long takes them: a unique prefix of a name
// stands for it, and a value follows after "=" or as the next argument.
enum Code : int {
  threads_code = 256,
  digits_code,
  pairs_code,
  progress_code,
  points_code,
  format_code,
  version_code,
  help_code = 'h'
};
constexpr option long_options[] = {
    {"threads", required_argument, nullptr, threads_code},
    {"digits", required_argument, nullptr, digits_code},
    {"pairs", no_argument, nullptr, pairs_code},
    {"progress", no_argument, nullptr, progress_code},
    {"points", no_argument, nullptr, points_code},
    {"format", required_argument, nullptr, format_code},
    {"help", no_argument, nullptr, help_code},
    {"version", no_argument, nullptr, version_code},
    {nullptr, 0, nullptr, 0},
};
// In order ("-": an operand is returned as it comes, so that options may
// follow operands whatever POSIXLY_CORRECT says), with a missing value told
// apart (":"); "-h" is the one short option.
constexpr const char* short_options = "-:h";

// The long options that `arg` ("--name" or "--name=value") may stand for.
std::vector<std::string_view> candidates(std::string_view arg) {
  std::string_view name = arg.substr(2);
  name = name.substr(0, name.find('='));
  std::vector<std::string_view> found;
  for (const option* o = long_options; o->name; ++o) {
    std::string_view full = o->name;
    if (full == name) return {full};
    if (full.starts_with(name)) found.push_back(full);
  }
  return found;
}

// The usage error of an argument getopt_long turned down: an unknown short
// option (getopt_long says which in optopt), or a long option `arg`.
ExitStatus refuse(std::string_view program, std::string_view arg, int code) {
  if (optopt > 0 && optopt < 256 && optopt != help_code)
    return usage_error(program, "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
  std::vector<std::string_view> names = candidates(arg);
  if (names.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
      list += (i == 0 ? "--" : i + 1 == names.size() ? " or --" : ", --") + std::string(names[i]);
    return usage_error(program, "ambiguous option '" + std::string(arg) + "': " + list);
  }
  if (names.size() == 1 && code == ':')
    return usage_error(program, "--" + std::string(names[0]) + (names[0] == "format" ? " needs tsv or json" : " needs a number"));
  if (names.size() == 1 && arg.find('=') != std::string_view::npos)
    return usage_error(program, "--" + std::string(names[0]) + " takes no value");
  return usage_error(program, "unknown option '" + std::string(arg) + "'");
}

}  // namespace

std::optional<ExitStatus> handle_arguments(const ProgramInfo& info, int argc, char** argv,
                                           Invocation& invocation) {
  // --help and --version win over anything else on the line, the first of
  // them given; a first pass looks for them alone, quietly.
  opterr = 0;
  optind = 0;
  for (int code; (code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
    if (code == help_code) return finish_with(info.name, help_text(info));
    if (code == version_code)
      return finish_with(info.name, std::string(info.name) + " " + std::string(version) + "\n");
  }
  bool digits_given = false;
  optind = 0;
  for (int code; (code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
    switch (code) {
      case 1:  // an operand: a path, or "-"
        invocation.inputs.push_back(optarg);
        break;
      case threads_code: {
        auto n = number_of(info.name, "--threads", optarg, 1, max_threads);
        if (!n) return ExitStatus::usage;
        invocation.threads = *n;
        break;
      }
      case digits_code: {
        auto n = number_of(info.name, "--digits", optarg, 1, static_cast<unsigned>(info.max_digits));
        if (!n) return ExitStatus::usage;
        invocation.digits = static_cast<int>(*n);
        digits_given = true;
        break;
      }
      case pairs_code:
        invocation.pairs = true;
        break;
      case progress_code:
        invocation.progress = true;
        break;
      case points_code:
        invocation.points = true;
        break;
      case format_code: {
        std::string_view name = optarg;
        if (name != "tsv" && name != "json")
          return usage_error(info.name, "--format needs tsv or json, not '" + std::string(name) + "'");
        invocation.format = name;
        break;
      }
      default:  // '?' or ':': the argument it stopped at is the one before optind
        return refuse(info.name, argv[optind - 1], code);
    }
  }
  // After "--", every argument is an operand.
  for (int i = optind; i < argc; ++i) invocation.inputs.push_back(argv[i]);
  // The digits are of the statistic, which --pairs alone does not write; a
  // record holds both.
  if (invocation.pairs && digits_given && invocation.format.empty())
    return usage_error(info.name, "--pairs and --digits can't be combined");
  invocation.digits_given = digits_given;
  return std::nullopt;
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
