#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace diag::testing {

const std::vector<ProgramUnderTest>& both_programs() {
  // The order matters: the two accessors below pick their program by index.
  static const std::vector<ProgramUnderTest> programs = {{DIAGWIDE_PATH, "diagwide"},
                                                         {DIAGNARROW_PATH, "diagnarrow"}};
  return programs;
}
const ProgramUnderTest& wide_program() { return both_programs()[0]; }
const ProgramUnderTest& narrow_program() { return both_programs()[1]; }

namespace {

// Turns a failed setup call into an exception, so a broken harness is not mistaken for a wrong
// answer from the child.
void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test harness: ") + what + " failed");
}

// The caller owns the file and must unlink it.
std::string temp_file(const std::string& contents) {
  char name[] = "/tmp/diag-test-XXXXXX";
  int fd = mkstemp(name);
  need(fd >= 0, "mkstemp");
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t put = write(fd, contents.data() + done, contents.size() - done);
    need(put > 0, "write");
    done += static_cast<std::size_t>(put);
  }
  close(fd);
  return name;
}

// Returns only when every copy of the writing end is closed or a read fails. On Linux a terminal's
// master side ends by such a failure once the other side is closed.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// The shell's convention: exit code 3 gives 3, death by signal 9 gives 128 + 9 = 137.
int decode(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// The pointers borrow from path and args, which must outlive the vector; execv needs the null at
// the end.
std::vector<char*> argv_of(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Files rather than pipes carry the bytes both ways, so no input size or
// output size can deadlock the test against the child.
Result run_program(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                   const Options& options) {
  const bool piped = options.input_through_pipe;
  std::string in_path = piped ? "" : options.stdin_path.empty() ? temp_file(input) : options.stdin_path;
  std::string out_path = options.stdout_path.empty() ? temp_file("") : options.stdout_path;
  std::string err_path = temp_file("");
  std::vector<char*> argv = argv_of(path, args);
  int pipe_ends[2] = {-1, -1};
  // Close-on-exec rids the child of its copy of the writing end, which would otherwise keep it
  // from ever seeing the end of its input. The dup2 onto 0 does not carry the flag over.
  need(!piped || pipe2(pipe_ends, O_CLOEXEC) == 0, "pipe");
  pid_t pid = fork();
  need(pid >= 0, "fork");
  if (pid == 0) {
    int in = piped ? pipe_ends[0] : open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    // 126 means the redirection failed and 127 below that the exec did. _exit skips the exit
    // handlers and stdio buffers inherited from the parent.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process ignores
    // Zero means no limit. The hard limit is set too, so the child cannot raise it again, and a
    // crash under it leaves no core file.
    if (options.address_space_limit) {
      rlimit limit{options.address_space_limit, options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
    }
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  if (piped) {
    // All of it, unless the child stops reading (it ended early).
    close(pipe_ends[0]);
    // Without this, a child that ends early would kill the test process on the next write instead
    // of making the write fail.
    signal(SIGPIPE, SIG_IGN);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = write(pipe_ends[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(pipe_ends[1]);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Result r;
  r.status = decode(wstatus);
  // With a path of the caller's, the output stays in that file and r.out stays empty.
  if (options.stdout_path.empty()) {
    r.out = read_text(out_path);
    unlink(out_path.c_str());
  }
  r.err = read_text(err_path);
  unlink(err_path.c_str());
  if (options.stdin_path.empty()) unlink(in_path.c_str());
  return r;
}

Conversation::Conversation(const std::string& path, ChildSetup setup) {
  int to_child[2], from_child[2], err[2];
  need(pipe(to_child) == 0 && pipe(from_child) == 0, "pipe");
  if (setup.error_to_terminal) {
    // The parent reads the terminal's master side; raw mode keeps the bytes
    // as the child writes them (no \n to \r\n).
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    need(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "posix_openpt");
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    need(slave >= 0, "opening the terminal");
    termios mode{};
    need(tcgetattr(slave, &mode) == 0, "tcgetattr");
    cfmakeraw(&mode);
    need(tcsetattr(slave, TCSANOW, &mode) == 0, "tcsetattr");
    if (setup.columns != 0) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = setup.columns;
      need(ioctl(slave, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
    }
    // Same roles as a pipe's ends, reading then writing, so the code below serves both.
    err[0] = master;
    err[1] = slave;
  } else {
    need(pipe(err) == 0, "pipe");
  }
  // Each end of a pipe has its own flags, so only the child's side stops blocking; the parent's
  // reads and writes still wait.
  if (setup.nonblocking_input) need(fcntl(to_child[0], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  if (setup.nonblocking_output) need(fcntl(from_child[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  std::vector<char*> argv = argv_of(path, setup.args);
  pid_ = fork();
  need(pid_ >= 0, "fork");
  if (pid_ == 0) {
    if (setup.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    dup2(to_child[0], 0);
    // With output on the terminal, both streams arrive at err_, and out_ reports its end at once.
    dup2(setup.output_to_terminal ? err[1] : from_child[1], 1);
    dup2(err[1], 2);
    // A leftover copy of to_child[1] would keep the child's own input from ever ending.
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], err[0], err[1]}) close(fd);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // Likewise here: while the parent held the child's writing ends, reading to the end would never
  // finish.
  close(to_child[0]);
  close(from_child[1]);
  close(err[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  err_ = err[0];
}

// Closing comes before waiting: a child reading its input sees the end, and one blocked on a full
// pipe has its write fail. The wait itself has no time limit.
Conversation::~Conversation() {
  close_input();
  if (out_ >= 0) close(out_);
  close(err_);
  if (pid_ > 0) wait_status();
}

void Conversation::send(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t put = write(in_, text.data() + sent, text.size() - sent);
    need(put > 0, "sending to the child");
    sent += static_cast<std::size_t>(put);
  }
}

// Unlike send, a refused write is no error here, for children that may stop reading early.
void Conversation::send_some(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t put = write(in_, text.data() + sent, text.size() - sent);
    if (put <= 0) return;
    sent += static_cast<std::size_t>(put);
  }
}

void Conversation::close_input() {
  if (in_ >= 0) close(in_);
  // Marks it closed, so a second call, such as the destructor's, does nothing.
  in_ = -1;
}

int Conversation::input_pipe_bytes() const { return fcntl(in_, F_GETPIPE_SZ); }

void Conversation::close_output() {
  close(out_);
  out_ = -1;
}

std::string Conversation::read_line(std::chrono::milliseconds deadline) { return read_line_from(out_, deadline); }
std::string Conversation::read_error_line(std::chrono::milliseconds deadline) {
  return read_line_from(err_, deadline);
}

// A child can be reaped only once, so the status found here is kept in ended_ for wait_status; a
// negative value means not reaped yet.
bool Conversation::running() {
  if (pid_ <= 0 || ended_ >= 0) return false;
  int w = 0;
  if (waitpid(pid_, &w, WNOHANG) != pid_) return true;
  ended_ = w;
  return false;
}

// Reads byte by byte so that nothing past the newline is taken from later reads. On a timeout or
// the end of the stream it returns what it has, without a newline.
std::string Conversation::read_line_from(int fd, std::chrono::milliseconds deadline) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (line.empty() || line.back() != '\n') {
    // The deadline covers the whole line: of 100 ms, a byte arriving after 60 leaves 40 for the
    // rest.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

std::string Conversation::read_all() { return read_to_end(out_); }
std::string Conversation::read_error() { return read_to_end(err_); }

int Conversation::wait_status() {
  int w = ended_;
  if (w < 0) waitpid(pid_, &w, 0);
  // Keeps the destructor from waiting a second time.
  pid_ = -1;
  return decode(w);
}

InputFolder::InputFolder() {
  char name[] = "/tmp/diag-files-XXXXXX";
  need(mkdtemp(name) != nullptr, "mkdtemp");
  dir_ = name;
}

InputFolder::~InputFolder() { std::filesystem::remove_all(dir_); }

std::string InputFolder::put(const std::string& name, const std::string& contents) {
  std::string path = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the path is returned. An existing file of that name is replaced.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

}  // namespace diag::testing
