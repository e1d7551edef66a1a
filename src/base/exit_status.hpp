// The exit statuses of both programs, as --help, the README and the man
// page list them: the one place where a way of ending gets its number.
#pragma once

namespace diag {

enum class ExitStatus : int {
  success = 0,      // all input read, every line written
  bad_input = 1,    // malformed or out-of-range input, or input ended inside a case
  usage = 2,        // an unknown option, or options that can't be combined
  environment = 3,  // an input unreadable, output unwritable, or out of memory
};

}  // namespace diag
