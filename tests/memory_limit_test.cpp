// The programs under address-space limits stepped from where they can start
// to where the input fits, as real processes: for inputs whose failing
// allocation falls in the first batch, a later batch, a case crossing many
// batches and the split reader's slots, at 1, 2, 3 and 8 threads, from a
// file and through a pipe.  Every run ends with status 0 and every line, or
// status 3 with one message: "case K: out of memory" after exactly the lines
// of the cases before K, or a plain "out of memory" after whole lines of the
// unlimited run; never a signal, an abort or a lost line.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

#ifdef DIAG_SANITIZED
TEST(MemoryLimits, EveryRunEndsWithEveryLineOrTheLinesBeforeTheCaseThatFailed) {
  GTEST_SKIP() << "sanitizer builds reserve too much address space for a memory limit";
}
#else
using diag::testing::InputFolder;
using diag::testing::Options;
using diag::testing::ProgramUnderTest;
using diag::testing::Result;
using diag::testing::run_program;

std::string small_cases(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "2\n0 0\n1 1\n";
  return text;
}

// A case of points scattered far apart, so that each is a key of its own.
std::string scattered_case(int points, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string text = std::to_string(points) + "\n";
  for (int i = 0; i < points; ++i)
    text += std::to_string(static_cast<std::int64_t>(rng() >> 1) - (std::int64_t{1} << 61)) + " " +
            std::to_string(static_cast<std::int64_t>(rng() >> 1) - (std::int64_t{1} << 61)) + "\n";
  return text;
}

struct Shape {
  const char* name;
  std::string input;
};

std::vector<Shape> shapes() {
  return {
      // The large case begins in the first batch, after a small one.
      {"first batch", small_cases(1) + scattered_case(5000, 1)},
      // After thousands of small cases, over several batches.
      {"later batch", small_cases(5000) + scattered_case(5000, 2)},
      // A large case crossing many batches, in a file the split reader takes.
      {"crossing case", small_cases(50) + scattered_case(60000, 3) + small_cases(3)},
  };
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from + 1));
  return lines;
}

// What a run under a limit may end with, against the run without one.
// Empty when it is sound, else what is wrong.
std::string judge(const Result& r, const Result& full, const std::string& name, const std::string& file) {
  if (r.status == 0) return r.out == full.out && r.err.empty() ? "" : "status 0 with other output";
  if (r.status != 3) return "status " + std::to_string(r.status) + ": " + r.err;
  const std::string where = file.empty() ? "" : file + ": ";
  const std::vector<std::string> all = lines_of(full.out), got = lines_of(r.out);
  if (!r.out.empty() && r.out.back() != '\n') return "a partial line";
  const std::string err = r.err, named = name + ": " + where + "case ", end = ": out of memory\n";
  if (err.rfind(named, 0) == 0 && err.size() > named.size() + end.size() &&
      err.compare(err.size() - end.size(), end.size(), end) == 0) {
    const std::string number = err.substr(named.size(), err.size() - named.size() - end.size());
    if (number.find_first_not_of("0123456789") != std::string::npos) return "the message: " + err;
    const std::size_t before = std::stoul(number) - 1;
    if (got.size() != before || before > all.size())
      return "case " + number + " failed, and " + std::to_string(got.size()) + " lines came";
    for (std::size_t i = 0; i < before; ++i)
      if (got[i] != all[i]) return "line " + std::to_string(i + 1) + " differs";
    return "";
  }
  if (err != name + ": out of memory\n") return "the message: " + err;
  if (got.size() > all.size()) return "more than the lines";
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != all[i]) return "line " + std::to_string(i + 1) + " differs";
  return "";
}

constexpr unsigned long long kib = 1024;

TEST(MemoryLimits, EveryRunEndsWithEveryLineOrTheLinesBeforeTheCaseThatFailed) {
  InputFolder folder;
  for (const Shape& shape : shapes()) {
    std::string file_name = shape.name;
    for (char& c : file_name) c = c == ' ' ? '-' : c;
    const std::string path = folder.put(file_name + ".txt", shape.input);
    for (const ProgramUnderTest& program : diag::testing::both_programs()) {
      for (const char* threads : {"1", "2", "3", "8"}) {
        for (bool piped : {false, true}) {
          SCOPED_TRACE(std::string(shape.name) + ", " + program.name + ", threads " + threads +
                       (piped ? ", through a pipe" : ", a file"));
          const std::vector<std::string> args =
              piped ? std::vector<std::string>{"--threads", threads} : std::vector<std::string>{"--threads", threads, path};
          const std::string input = piped ? shape.input : "";
          const std::string file = piped ? "" : path;
          auto run = [&](unsigned long long limit) {
            Options o;
            o.address_space_limit = limit;
            o.input_through_pipe = piped;
            return run_program(program.path, args, input, o);
          };
          const Result full = run(0);
          ASSERT_EQ(full.status, 0) << full.err;
          // The least limit the program starts at (below it the loader
          // fails, status 127), and the least it answers everything at.
          unsigned long long low = 1024 * kib, high = 1024 * 1024 * kib;
          while (high - low > 16 * kib) {
            const unsigned long long mid = (low + high) / 2;
            (run(mid).status == 127 ? low : high) = mid;
          }
          const unsigned long long starts = high;
          low = starts;
          high = 1024 * 1024 * kib;
          while (high - low > 16 * kib) {
            const unsigned long long mid = (low + high) / 2;
            const Result r = run(mid);
            const std::string wrong = judge(r, full, program.name, file);
            ASSERT_EQ(wrong, "") << "at " << mid / kib << " KiB";
            (r.status == 0 ? high : low) = mid;
          }
          const unsigned long long fits = high;
          // Then limits stepped evenly between, and a little past.
          const int steps = 24;
          for (int i = 0; i <= steps; ++i) {
            const unsigned long long limit = starts + (fits - starts + 64 * kib) * static_cast<unsigned>(i) / steps;
            const std::string wrong = judge(run(limit), full, program.name, file);
            ASSERT_EQ(wrong, "") << "at " << limit / kib << " KiB (it starts at " << starts / kib
                                 << " KiB and fits at " << fits / kib << " KiB)";
          }
        }
      }
    }
  }
}
#endif

}  // namespace
