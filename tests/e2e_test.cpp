// End to end: the built programs run on input bytes, with their standard
// output, exit status and standard error checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"

namespace {

using diag::testing::Options;
using diag::testing::Result;
using diag::testing::run_program;

const std::string wide = DIAGWIDE_PATH;
const std::string narrow = DIAGNARROW_PATH;

std::string printf_g(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g\n", v);
  return text;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

struct EndToEndCase {
  const char* name;
  std::string input;
  std::string out;
  int status;
  std::string err_start;  // empty: standard error must be empty
};

TEST(EndToEnd, BothProgramsOnInputBytes) {
  const std::vector<EndToEndCase> cases = {
      {"empty input", "", "", 0, ""},
      {"white space only", "\n \t\r\n", "", 0, ""},
      {"several cases", "2\n0 0\n1 1\n0\n1\n5 7\n", "0.5\n0\n0\n", 0, ""},
      {"no final newline", "3 0 0 1 1 2 2", "0.666667\n", 0, ""},
      {"a letter for a count", "2\n0 0\n1 1\nq\n", "0.5\n", 1,
       "PROG: line 4: case 2: expected a count, found \"q\"\n"},
      {"input ends inside a case", "2 0 0 1 1\n5\n", "0.5\n", 1,
       "PROG: line 2: case 2: expected x of point 1 of 5, found end of input\n"},
      {"a fraction", "1\n0 1.5\n", "", 1, "PROG: line 2: case 1: expected y of point 1 of 1, found \"1.5\"\n"},
      // diagwide finds the input too short, diagnarrow the count too large.
      {"a huge count and one point", "1000000000000000 1 1", "", 1, "PROG: line 1: case 1: "},
      {"a negative count", "-2 0 0 1 1", "", 1, "PROG: line 1: case 1: expected a count, found \"-2\""},
  };
  for (const auto& c : cases) {
    for (const auto& [path, name] : {std::pair{wide, "diagwide"}, std::pair{narrow, "diagnarrow"}}) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      Result r = run_program(path, {}, c.input);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, c.status);
      std::string err = c.err_start;
      if (starts_with(err, "PROG")) err.replace(0, 4, name);
      if (err.empty())
        EXPECT_EQ(r.err, "");
      else
        EXPECT_TRUE(starts_with(r.err, err)) << r.err;
      // One diagnostic line at most.
      EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
  }
}

TEST(EndToEnd, WhereTheProgramsDiffer) {
  Result w = run_program(wide, {}, "11 0 0 1 1 10 0 11 1 100 0 200 0 300 0 400 0 500 0 600 0 700 0\n");
  Result n = run_program(narrow, {}, "11 0 0 1 1 10 0 11 1 100 0 200 0 300 0 400 0 500 0 600 0 700 0\n");
  EXPECT_EQ(w.out, "0.0330579\n");
  EXPECT_EQ(n.out, "0.0330578\n");
  Result big = run_program(narrow, {}, "1 0 0\n4294967296\n");
  EXPECT_EQ(big.out, "0\n");
  EXPECT_EQ(big.status, 1);
  EXPECT_TRUE(starts_with(big.err, "diagnarrow: line 2: case 2: the count \"4294967296\" is beyond"));
  EXPECT_EQ(run_program(wide, {}, "1 0 0\n4294967296\n").status, 1);  // too few points, not too many
}

// Points in groups on difference diagonals (a group of k adds k (k - 1) to
// the pair total), padded with points that share nothing, all sums distinct.
std::string grouped_case(int n, const std::vector<int>& groups) {
  std::string text = std::to_string(n) + "\n";
  int g = 0, placed = 0;
  for (int k : groups) {
    for (int j = 0; j < k; ++j, ++placed) {
      long long x = 100000LL * placed;
      text += std::to_string(x) + " " + std::to_string(x + 1000LL * g) + "\n";
    }
    ++g;
  }
  for (; placed < n; ++placed, ++g) {
    long long x = 100000LL * placed;
    text += std::to_string(x) + " " + std::to_string(x + 1000LL * g) + "\n";
  }
  return text;
}

TEST(EndToEnd, WideAndNarrowSideBySide) {
  struct SideBySide {
    int n;
    std::vector<int> groups;
    std::string wide, narrow;
  };
  // Where they agree, and where single precision moves the sixth digit (the
  // latter found by a search over all pair totals of cases up to 24 points).
  const std::vector<SideBySide> cases = {
      {2, {2}, "0.5", "0.5"},
      {3, {3}, "0.666667", "0.666667"},
      {9, {3}, "0.0740741", "0.0740741"},
      {1000, {2}, "2e-06", "2e-06"},
      {11, {2, 2}, "0.0330579", "0.0330578"},
      {13, {6, 7}, "0.426036", "0.426035"},
      {17, {2, 3, 11}, "0.408304", "0.408305"},
      {18, {2, 2, 4, 10}, "0.32716", "0.327161"},
      {21, {2, 2, 2, 2, 2, 3, 4, 4}, "0.0907029", "0.090703"},
      {22, {2, 2, 5, 11}, "0.27686", "0.276859"},
      {23, {2, 2, 2, 4, 13}, "0.328922", "0.328923"},
  };
  std::string input, want_wide, want_narrow;
  for (const auto& c : cases) {
    input += grouped_case(c.n, c.groups);
    want_wide += c.wide + "\n";
    want_narrow += c.narrow + "\n";
  }
  Result w = run_program(wide, {}, input);
  Result n = run_program(narrow, {}, input);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(w.out, want_wide);
  EXPECT_EQ(n.out, want_narrow);
}

TEST(EndToEnd, NarrowRangeEdges) {
  auto copies = [](int n) {
    std::string text = std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) text += "3 4\n";
    return text;
  };
  Result in_range = run_program(narrow, {}, copies(46341));
  EXPECT_EQ(in_range.out, "1.99996\n");
  EXPECT_EQ(in_range.status, 0);
  Result beyond = run_program(narrow, {}, "0\n" + copies(46342));
  EXPECT_EQ(beyond.out, "0\n");
  EXPECT_EQ(beyond.status, 1);
  EXPECT_TRUE(starts_with(beyond.err,
                          "diagnarrow: line 46344: case 2: the pair total of its 46342 points reaches 2^32"));
  EXPECT_EQ(run_program(wide, {}, copies(46342)).out, "1.99996\n");

  std::string most = "65535\n", over = "65536\n";
  for (int k = 0; k < 65536; ++k) {
    std::string point = std::to_string(k) + " " + std::to_string(k) + "\n";
    if (k < 65535) most += point;
    over += point;
  }
  Result fits = run_program(narrow, {}, most);
  EXPECT_EQ(fits.status, 0);
  EXPECT_EQ(fits.out, "0.999985\n");
  Result refused = run_program(narrow, {}, over);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(starts_with(refused.err, "diagnarrow: line 1: case 1: the count \"65536\" is beyond"));
  EXPECT_EQ(run_program(wide, {}, over).out, "0.999985\n");
}

TEST(EndToEnd, CommandLine) {
  for (const auto& [path, name] : {std::pair{wide, "diagwide"}, std::pair{narrow, "diagnarrow"}}) {
    SCOPED_TRACE(name);
    for (const char* flag : {"--help", "-h"}) {
      Result help = run_program(path, {flag}, "");
      EXPECT_EQ(help.status, 0);
      EXPECT_TRUE(starts_with(help.out, std::string("Usage: ") + name + " [FILE]...\n"));
      EXPECT_NE(help.out.find("Exit status"), std::string::npos);
      EXPECT_NE(help.out.find("  3  "), std::string::npos);
      EXPECT_EQ(help.err, "");
    }

    Result version = run_program(path, {"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(name) + " " DIAG_VERSION "\n");

    struct Usage {
      std::vector<std::string> args;
      std::string what;
    };
    for (const Usage& u : std::vector<Usage>{
             {{"--frobnicate"}, "unknown option '--frobnicate'"},
             {{"-x", "cases.txt"}, "unknown option '-x'"},
             {{"--threads", "0"}, "--threads needs a number from 1 to 1024, not '0'"},
             {{"cases.txt", "--threads=x"}, "--threads needs a number from 1 to 1024, not 'x'"},
             {{"--threads=2k"}, "--threads needs a number from 1 to 1024, not '2k'"},
             {{"--threads"}, "--threads needs a number"},
             {{"--help", "--threads", "2"}, "--help takes no other arguments"},
             {{"--help", "extra"}, "--help takes no other arguments"},
             {{"--version", "-"}, "--version takes no other arguments"},
             {{"--help", "--version"}, "--help and --version can't be combined"},
             {{"--version", "-h"}, "--help and --version can't be combined"},
         }) {
      Result usage = run_program(path, u.args, "1 0 0\n");
      EXPECT_EQ(usage.status, 2);
      EXPECT_EQ(usage.out, "");  // nothing was read or computed
      EXPECT_EQ(usage.err, std::string(name) + ": " + u.what + " (see '" + name + " --help')\n");
    }

    // --help and --version report a write fault like any other.
    Options full;
    full.stdout_path = "/dev/full";
    for (const char* flag : {"--help", "--version"}) {
      Result r = run_program(path, {flag}, "", full);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, std::string(name) + ": can't write standard output: No space left on device\n");
    }
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --help, the man pages and the README describe the same options and exit
// statuses, and the man pages the version that --version prints.
TEST(EndToEnd, DocumentationAgrees) {
  std::string wide_page = read_text(DOC_DIR "/diagwide.1");
  std::string narrow_page = read_text(DOC_DIR "/diagnarrow.1");
  std::string readme = read_text(DOC_DIR "/../README.md");
  ASSERT_FALSE(wide_page.empty());
  // One text for both programs; only the title line differs.
  EXPECT_EQ(wide_page.substr(wide_page.find('\n')), narrow_page.substr(narrow_page.find('\n')));
  EXPECT_TRUE(starts_with(wide_page, ".TH DIAGWIDE 1 \"December 2026\" \"diag " DIAG_VERSION "\""));
  EXPECT_TRUE(starts_with(narrow_page, ".TH DIAGNARROW 1 \"December 2026\" \"diag " DIAG_VERSION "\""));

  std::string help = run_program(wide, {"--help"}, "").out;
  auto roff = [](std::string option) {  // "--help" as the man page writes it
    for (std::size_t at = 0; (at = option.find('-', at)) != std::string::npos; at += 2) option.insert(at, "\\");
    return option;
  };
  for (const char* option : {"--threads", "-h", "--help", "--version", "--"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(help.find(std::string(" ") + option), std::string::npos);
    EXPECT_NE(wide_page.find(roff(option)), std::string::npos);
    EXPECT_NE(readme.find(std::string("`") + option), std::string::npos);
  }
  for (const char* status : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(status);
    EXPECT_NE(help.find(std::string("  ") + status + "  "), std::string::npos);
    EXPECT_NE(wide_page.find(std::string(".B ") + status + "\n"), std::string::npos);
    EXPECT_NE(readme.find(std::string("| ") + status + " |"), std::string::npos);
  }
  EXPECT_NE(help.find("141"), std::string::npos);
  EXPECT_NE(wide_page.find(".B 141\n"), std::string::npos);
  EXPECT_NE(readme.find("| 141 |"), std::string::npos);
}

// A large case goes on two threads; the lines, the messages and the statuses
// are the same whatever the thread count.
TEST(EndToEnd, ThreadsChangeNothingButTheTime) {
  std::string large = "200000\n";
  for (int k = 0; k < 200000; ++k) {
    long long x = (k * 7919LL) % 20011 - 10005, y = (k * 104729LL) % 30011 - 15005;
    if (k % 1000 == 0) x = k % 2000 ? INT64_MAX : INT64_MIN;
    large += std::to_string(x) + " " + std::to_string(y) + "\n";
  }
  std::string input = "2 0 0 1 1\n" + large + "0\n" + large;
  // The same case cut short inside the part that two threads count.
  std::string cut = "1 5 5\n" + large.substr(0, large.find('\n', large.size() / 2) + 1) + "3 x\n";
  for (const auto& [path, name] : {std::pair{wide, "diagwide"}, std::pair{narrow, "diagnarrow"}}) {
    SCOPED_TRACE(name);
    Result alone = run_program(path, {"--threads", "1"}, input);
    Result cut_alone = run_program(path, {"--threads=1"}, cut);
    // diagnarrow refuses the large case; diagwide counts it.
    EXPECT_EQ(alone.status, std::string(name) == "diagwide" ? 0 : 1);
    EXPECT_EQ(cut_alone.status, 1);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--threads", "2"}, {"--threads=8"}}) {
      SCOPED_TRACE(args.empty() ? "default" : args.back());
      Result r = run_program(path, args, input);
      EXPECT_EQ(r.out, alone.out);
      EXPECT_EQ(r.status, alone.status);
      EXPECT_EQ(r.err, alone.err);
      Result c = run_program(path, args, cut);
      EXPECT_EQ(c.out, cut_alone.out);
      EXPECT_EQ(c.err, cut_alone.err);
    }
  }
}

// A folder of input files for one test, removed with it.
class InputFolder {
 public:
  InputFolder() {
    char name[] = "/tmp/diag-files-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
  }
  ~InputFolder() { std::filesystem::remove_all(dir_); }
  // Writes a file and returns its path.
  std::string put(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(EndToEnd, FileOperands) {
  InputFolder files;
  std::string a = files.put("a.txt", "2\n0 0\n1 1\n");
  std::string b = files.put("b.txt", "0\n1\n5 7\n");
  std::string dashed = files.put("-x", "3 0 0 1 1 2 2\n");
  std::string short_file = files.put("short.txt", "1 0 0\n\n5\n1 1\n");
  std::string bad = files.put("bad.txt", "0\n0\n2\n0 0\n1 1.5\n");
  std::string missing = files.dir() + "/missing.txt";
  for (const auto& [path, name] : {std::pair{wide, "diagwide"}, std::pair{narrow, "diagnarrow"}}) {
    SCOPED_TRACE(name);
    const std::string prog = std::string(name) + ": ";
    struct Operands {
      const char* what;
      std::vector<std::string> args;
      std::string stdin_text;
      std::string out;
      int status;
      std::string err;
    };
    const std::vector<Operands> cases = {
        {"one file", {a}, "", "0.5\n", 0, ""},
        {"files in order", {a, b, a}, "", "0.5\n0\n0\n0.5\n", 0, ""},
        {"- is standard input, in its place", {b, "-", a}, "1 3 3\n", "0\n0\n0\n0.5\n", 0, ""},
        {"no operand is standard input", {}, "2 0 0 1 1\n", "0.5\n", 0, ""},
        {"-- ends the options", {"--", dashed, a}, "", "0.666667\n0.5\n", 0, ""},
        // A case does not go on into the next file; lines and cases are
        // counted within the file, and the files after a fault are not read.
        {"a file that ends inside a case", {a, short_file, b}, "", "0.5\n0\n", 1,
         prog + short_file + ": line 4: case 2: expected x of point 2 of 5, found end of input\n"},
        {"a bad token in a file", {b, bad, missing}, "", "0\n0\n0\n0\n", 1,
         prog + bad + ": line 5: case 3: expected y of point 2 of 2, found \"1.5\"\n"},
        {"standard input keeps its messages", {a, "-"}, "1\n0 x\n", "0.5\n", 1,
         prog + "line 2: case 1: expected y of point 1 of 1, found \"x\"\n"},
        {"a missing file", {a, missing, b}, "", "0.5\n", 3, prog + missing + ": No such file or directory\n"},
        {"a directory", {b, files.dir()}, "", "0\n0\n", 3, prog + files.dir() + ": Is a directory\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Result r = run_program(path, c.args, c.stdin_text);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(EndToEnd, FaultsOfTheEnvironment) {
  for (const auto& [path, name] : {std::pair{wide, "diagwide"}, std::pair{narrow, "diagnarrow"}}) {
    SCOPED_TRACE(name);
    Options full;
    full.stdout_path = "/dev/full";
    Result r = run_program(path, {}, "1 0 0\n", full);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, std::string(name) + ": can't write standard output: No space left on device\n");
    // Nothing to write: nothing fails.
    EXPECT_EQ(run_program(path, {}, "", full).status, 0);

    Options directory;
    directory.stdin_path = "/";
    r = run_program(path, {}, "", directory);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, std::string(name) + ": can't read standard input: Is a directory\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(EndToEnd, OutOfMemoryIsReportedAfterEarlierLines) {
#ifdef DIAG_SANITIZED
  GTEST_SKIP() << "sanitizer builds reserve too much address space for a memory limit";
#else
  // A small case, then two million points on distinct diagonals: the tallies
  // outgrow a 64 MiB address space, while the program itself needs far less.
  std::string input = "1 0 0\n2000000\n";
  for (int k = 0; k < 2000000; ++k) input += std::to_string(k) + " " + std::to_string(3 * k) + "\n";
  Options limited;
  limited.address_space_limit = 64ull << 20;
  // diagnarrow shares this path, but its cases are too small to exhaust a
  // limit that still lets the program start.
  Result r = run_program(wide, {}, input, limited);
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "diagwide: out of memory\n");
#endif
}

struct ChildSetup {
  bool ignore_sigpipe = false;
  // Hand the child its standard input or output in O_NONBLOCK mode, as a
  // parent may.
  bool nonblocking_input = false;
  bool nonblocking_output = false;
};

// A child with pipes on both ends, for tests that talk to it as it runs.
class Conversation {
 public:
  explicit Conversation(const std::string& path, ChildSetup setup = {}) {
    int to_child[2], from_child[2], err[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    EXPECT_EQ(pipe(err), 0);
    if (setup.nonblocking_input) {
      EXPECT_EQ(fcntl(to_child[0], F_SETFL, O_NONBLOCK), 0);
    }
    if (setup.nonblocking_output) {
      EXPECT_EQ(fcntl(from_child[1], F_SETFL, O_NONBLOCK), 0);
    }
    bool ignore_sigpipe = setup.ignore_sigpipe;
    pid_ = fork();
    if (pid_ == 0) {
      if (ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      dup2(err[1], 2);
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], err[0], err[1]}) close(fd);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    close(err[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    err_ = err[0];
  }
  ~Conversation() {
    close_input();
    if (out_ >= 0) close(out_);
    close(err_);
    if (pid_ > 0) wait_status();
  }

  void send(const std::string& text) {
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Sends what the child still takes; stops quietly once it has gone.
  void send_some(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      ssize_t put = write(in_, text.data() + sent, text.size() - sent);
      if (put <= 0) return;
      sent += static_cast<std::size_t>(put);
    }
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void close_output() {
    close(out_);
    out_ = -1;
  }
  // Reads until a newline arrives or the deadline passes; returns what came.
  std::string read_line(std::chrono::milliseconds deadline) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (line.empty() || line.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (read(out_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  // Read until the child closes its output, or its standard error.
  std::string read_all() { return read_to_end(out_); }
  std::string read_error() { return read_to_end(err_); }
  int wait_status() {
    int w = 0;
    waitpid(pid_, &w, 0);
    pid_ = -1;
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  }

 private:
  static std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

TEST(EndToEnd, AnswersEachCaseBeforeTheNextIsSent) {
  using namespace std::chrono_literals;
  for (const std::string& path : {wide, narrow}) {
    SCOPED_TRACE(path);
    Conversation talk(path);
    talk.send("2\n0 0\n");
    // The case is not complete: no answer may appear yet.
    EXPECT_EQ(talk.read_line(200ms), "");
    talk.send("1 1\n");
    EXPECT_EQ(talk.read_line(10s), "0.5\n");
    talk.send("0\n");
    EXPECT_EQ(talk.read_line(10s), "0\n");
    talk.send("3\n0 0\n1 1\n2 2\n");
    EXPECT_EQ(talk.read_line(10s), "0.666667\n");
    talk.close_input();
    EXPECT_EQ(talk.read_line(10s), "");
    EXPECT_EQ(talk.wait_status(), 0);
    EXPECT_EQ(talk.read_error(), "");
  }
}

TEST(EndToEnd, AnswersALargeCaseBeforeTheNextIsSent) {
  // Counted on two threads, the case's answer still comes as soon as its
  // last point is in, and nothing comes before.
  using namespace std::chrono_literals;
  std::string points;
  for (int k = 0; k < 100000; ++k) points += std::to_string(k) + " " + std::to_string(2 * k) + "\n";
  Conversation talk(wide);
  talk.send("100001\n" + points);
  EXPECT_EQ(talk.read_line(300ms), "");
  talk.send("0 0\n");
  EXPECT_EQ(talk.read_line(10s), printf_g(4.0 / (100001.0 * 100001.0)));  // (0, 0) twice
  talk.send("1 3 3\n");
  EXPECT_EQ(talk.read_line(10s), "0\n");
  talk.close_input();
  EXPECT_EQ(talk.wait_status(), 0);
}

TEST(EndToEnd, AClosedPipeEndsQuietly) {
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "1\n5 7\n";
  for (bool ignore_sigpipe : {false, true}) {
    SCOPED_TRACE(ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE default");
    Conversation talk(wide, {.ignore_sigpipe = ignore_sigpipe});
    talk.send("1 0 0\n");
    EXPECT_EQ(talk.read_line(std::chrono::seconds(10)), "0\n");
    talk.close_output();
    // The rest of the cases make lines that nobody reads.  Once the child has
    // gone, writing to it fails with EPIPE: that is expected, so the parent
    // ignores SIGPIPE while it sends.
    signal(SIGPIPE, SIG_IGN);
    talk.send_some(many);
    talk.close_input();
    int status = talk.wait_status();
    EXPECT_TRUE(status == 128 + SIGPIPE || status == 3) << status;
    EXPECT_EQ(talk.read_error(), "");
    signal(SIGPIPE, SIG_DFL);
  }
}

TEST(EndToEnd, NonBlockingDescriptorsAreWaitedOn) {
  using namespace std::chrono_literals;
  // A child that gives up early closes its input: sending to it then fails,
  // which the checks below report, rather than killing the test.
  signal(SIGPIPE, SIG_IGN);
  for (const std::string& path : {wide, narrow}) {
    SCOPED_TRACE(path);
    {
      // Standard input empty at first, then a case at a time.
      Conversation talk(path, {.nonblocking_input = true});
      std::this_thread::sleep_for(200ms);
      talk.send("2\n0 0\n1 1\n");
      EXPECT_EQ(talk.read_line(10s), "0.5\n");
      std::this_thread::sleep_for(100ms);
      talk.send("0\n");
      EXPECT_EQ(talk.read_line(10s), "0\n");
      talk.close_input();
      EXPECT_EQ(talk.wait_status(), 0);
      EXPECT_EQ(talk.read_error(), "");
    }
    {
      // Standard output read slowly: far more lines than a pipe holds.
      constexpr int cases = 200000;
      Conversation talk(path, {.nonblocking_output = true});
      std::string input;
      for (int i = 0; i < cases; ++i) input += "1\n5 7\n";
      std::thread sender([&] {
        talk.send_some(input);
        talk.close_input();
      });
      std::this_thread::sleep_for(300ms);
      std::string out = talk.read_all();
      sender.join();
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), cases);
      EXPECT_EQ(out.find_first_not_of("0\n"), std::string::npos);
      EXPECT_EQ(talk.wait_status(), 0);
      EXPECT_EQ(talk.read_error(), "");
    }
  }
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
