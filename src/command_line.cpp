#include "command_line.hpp"

#include <sys/uio.h>
#include <unistd.h>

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
  std::string text;
  text += "Usage: " + name + " < FILE\n";
  text += "       " + name + " --help | --version\n\n";
  text +=
      "Reads cases from standard input. A case is a count n, then n points, each\n"
      "point two integers x and y; tokens are separated by any white space. For\n"
      "each case writes one line: the number of ordered pairs of different points\n"
      "that share a diagonal (the same x+y, or the same y-x, once for each kind\n"
      "shared), divided by n*n, with six significant digits (as printf's %g).\n"
      "An empty case (n = 0) writes 0. Every line is out before the next read.\n\n";
  text += std::string(info.arithmetic) + "\n\n";
  text +=
      "Exit status:\n"
      "  0  all input read and every line written\n"
      "  1  bad input: a token that is not an integer, a number out of range,\n"
      "     or input that ends inside a case (earlier lines stay written)\n"
      "  2  usage error: an unexpected argument\n"
      "  3  standard input unreadable, standard output unwritable, or out of memory\n";
  return text;
}

bool write_stdout(const std::string& text) {
  try {
    FdSink(STDOUT_FILENO).write(text.data(), text.size());
    return true;
  } catch (const BrokenPipe&) {
    return false;
  } catch (const EnvironmentError&) {
    return false;
  }
}

}  // namespace

std::optional<ExitStatus> handle_arguments(const ProgramInfo& info, int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  std::string_view first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    if (write_stdout(help_text(info))) return ExitStatus::success;
    diagnose(info.name, "can't write standard output");
    return ExitStatus::environment;
  }
  if (argc == 2 && first == "--version") {
    if (write_stdout(std::string(info.name) + " " + std::string(version) + "\n")) return ExitStatus::success;
    diagnose(info.name, "can't write standard output");
    return ExitStatus::environment;
  }
  std::string name(info.name);
  diagnose(info.name, "unexpected argument '" + std::string(first) + "': " + name +
                          " reads standard input only, as in '" + name + " < FILE' (see " +
                          name + " --help)");
  return ExitStatus::usage;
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
