// The programs under test as child processes: run once on given bytes, or
// talked to as they run; and folders of input files.  A fault of the harness
// itself (a pipe, a fork, a write that fails) throws std::runtime_error,
// which fails the test that met it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace diag::testing {

// Both programs, for the tests that run each of them alike.
struct ProgramUnderTest {
  std::string path;
  std::string name;  // "diagwide"
};
const std::vector<ProgramUnderTest>& both_programs();
const ProgramUnderTest& wide_program();
const ProgramUnderTest& narrow_program();

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct Options {
  // Where standard input and output come from, when not the usual files:
  // a path to open instead ("/dev/full", a directory).
  std::string stdin_path;
  std::string stdout_path;
  // Address-space limit in bytes (setrlimit RLIMIT_AS), 0 for none.
  unsigned long long address_space_limit = 0;
  // The input through a pipe, written as the child reads it, rather than a
  // file.
  bool input_through_pipe = false;
};

// Runs the program to its end with `input` on standard input.
Result run_program(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                   const Options& options = {});

struct ChildSetup {
  bool ignore_sigpipe = false;
  // Hand the child its standard input or output in O_NONBLOCK mode, as a
  // parent may.
  bool nonblocking_input = false;
  bool nonblocking_output = false;
  // Standard error a terminal (a pseudo-terminal in raw mode), not a pipe.
  bool error_to_terminal = false;
  // Standard output that same terminal too: both are read by read_error().
  bool output_to_terminal = false;
  // The terminal's width in columns (0: the pseudo-terminal's own).
  unsigned short columns = 0;
  std::vector<std::string> args = {};
};

// A child with pipes on all three ends, for tests that talk to it as it
// runs.
class Conversation {
 public:
  explicit Conversation(const std::string& path, ChildSetup setup = {});
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Sends all of `text`.
  void send(const std::string& text);
  // Sends what the child still takes; stops quietly once it has gone.
  void send_some(const std::string& text);
  void close_input();
  void close_output();
  // The bytes the pipe to the child's standard input holds (F_GETPIPE_SZ).
  int input_pipe_bytes() const;
  // Reads until a newline arrives or the deadline passes; returns what came.
  std::string read_line(std::chrono::milliseconds deadline);
  // The same from standard error (the terminal, with error_to_terminal).
  std::string read_error_line(std::chrono::milliseconds deadline);
  // Whether the child has not ended yet (wait_status() still gives its
  // status once it has).
  bool running();
  // Reads until the child closes its output, or its standard error.
  std::string read_all();
  std::string read_error();
  int wait_status();

 private:
  std::string read_line_from(int fd, std::chrono::milliseconds deadline);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int ended_ = -1;  // the wait status of a child running() saw end
};

// A folder of input files for one test, removed with it.
class InputFolder {
 public:
  InputFolder();
  ~InputFolder();
  InputFolder(const InputFolder&) = delete;
  InputFolder& operator=(const InputFolder&) = delete;
  // Writes a file and returns its path.
  std::string put(const std::string& name, const std::string& contents);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The whole of a file.
std::string read_text(const std::string& path);

}  // namespace diag::testing
