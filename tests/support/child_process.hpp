// Runs a program as a child process with given bytes on standard input and
// collects its standard output, standard error and exit status.
#pragma once

#include <string>
#include <vector>

namespace diag::testing {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct Options {
  // Where standard input and output come from, when not the usual pipes:
  // a path to open instead ("/dev/full", a directory).
  std::string stdin_path;
  std::string stdout_path;
  // Address-space limit in bytes (setrlimit RLIMIT_AS), 0 for none.
  unsigned long long address_space_limit = 0;
};

Result run_program(const std::string& path, const std::vector<std::string>& args,
                   const std::string& input, const Options& options = {});

}  // namespace diag::testing
