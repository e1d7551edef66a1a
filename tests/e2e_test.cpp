// End to end: the built programs run on input bytes, with their standard
// output, exit status and standard error checked.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "models.hpp"

namespace {

using namespace diag::testing;

const std::string wide = wide_program().path;
const std::string narrow = narrow_program().path;

// A line of the programs: "%g" and a newline.
std::string line_of(double v) { return diag::model::printf_g(v) + "\n"; }

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

struct EndToEndCase {
  const char* name;
  std::string input;
  std::string out;
  int status;
  std::string err_start;  // empty: standard error must be empty
  std::vector<std::string> args = {};
};

TEST(EndToEnd, BothProgramsOnInputBytes) {
  const std::vector<EndToEndCase> cases = {
      {"empty input", "", "", 0, ""},
      {"white space only", "\n \t\r\n", "", 0, ""},
      {"several cases", "2\n0 0\n1 1\n0\n1\n5 7\n", "0.5\n0\n0\n", 0, ""},
      {"no final newline", "3 0 0 1 1 2 2", "0.666667\n", 0, ""},
      {"a letter for a count", "2\n0 0\n1 1\nq\n", "0.5\n", 1,
       "PROG: line 4: case 2: expected a count, found \"q\" (not an integer)\n"},
      {"input ends inside a case", "2 0 0 1 1\n5\n", "0.5\n", 1,
       "PROG: line 2: case 2: expected x of point 1 of 5, found end of input\n"},
      {"a fraction", "1\n0 1.5\n", "", 1, "PROG: line 2: case 1: expected y of point 1 of 1, found \"1.5\" (not an integer)\n"},
      // diagwide finds the input too short, diagnarrow the count too large.
      {"a huge count and one point", "1000000000000000 1 1", "", 1, "PROG: line 1: case 1: "},
      {"a negative count", "-2 0 0 1 1", "", 1, "PROG: line 1: case 1: expected a count, found \"-2\""},
      {"a byte-order mark", "\xef\xbb\xbf" "1 0 0\n", "", 1,
       "PROG: line 1: case 1: expected a count, found \"\\xef\\xbb\\xbf1\" (the input starts with a UTF-8 "
       "byte-order mark)\n"},
      {"the same bytes later are no mark", "1 0 0\n\xef\xbb\xbf" "1 0 0\n", "0\n", 1,
       "PROG: line 2: case 2: expected a count, found \"\\xef\\xbb\\xbf1\" (not an integer)\n"},
      // The first bytes of a compressed file, and commas, say what went wrong.
      {"gzip", std::string("\x1f\x8b\x08\0\0\0", 6), "", 1,
       "PROG: line 1: case 1: expected a count, found \"\\x1f\\x8b\\x08\\x00\\x00\\x00\" (the input looks "
       "compressed with gzip: decompress it into the program, as gzip -dc FILE does)\n"},
      {"bzip2", "BZh91AY&SY", "", 1, "PROG: line 1: case 1: expected a count, found \"BZh91AY&SY\" (the input looks "
       "compressed with bzip2: decompress it into the program, as bzip2 -dc FILE does)\n"},
      {"xz", std::string("\xfd" "7zXZ\0", 6), "", 1, "PROG: line 1: case 1: expected a count, found "
       "\"\\xfd7zXZ\\x00\" (the input looks compressed with xz: decompress it into the program, as xz -dc FILE does)\n"},
      {"zstd", "\x28\xb5\x2f\xfd\x04", "", 1, "PROG: line 1: case 1: expected a count, found \"(\\xb5/\\xfd\\x04\" "
       "(the input looks compressed with zstd: decompress it into the program, as zstd -dc FILE does)\n"},
      {"gzip's bytes later are no hint", "1 0 0\n\x1f\x8b\n", "0\n", 1,
       "PROG: line 2: case 2: expected a count, found \"\\x1f\\x8b\" (not an integer)\n"},
      {"a CSV header", "x,y\n0,0\n", "", 1, "PROG: line 1: case 1: expected a count, found \"x,y\" (the input looks "
       "comma-separated: drop a header line and turn the commas into spaces, as tail -n +2 FILE | tr , ' ' does)\n"},
      {"a comma in a point", "2\n0,0\n", "", 1, "PROG: line 2: case 1: expected x of point 1 of 2, found \"0,0\" (the "
       "input looks comma-separated: drop a header line and turn the commas into spaces, as tail -n +2 FILE | tr , ' ' "
       "does)\n"},
      // --pairs: the totals themselves; an empty case has none.
      {"pair totals", "2\n0 0\n1 1\n0\n1\n5 7\n3 0 0 1 1 2 2\n2 3 3 3 3\n", "2\n0\n0\n6\n4\n", 0, "",
       {"--pairs"}},
      {"pair totals with a fault", "2 0 0 1 1\n1 x\n", "2\n", 1, "PROG: line 2: case 2: expected x", {"--pairs"}},
      // --digits, the last one given counting.
      {"four digits", "3 0 0 1 1 2 2\n2 0 0 1 1\n", "0.6667\n0.5\n", 0, "", {"--digits", "4"}},
      {"the last digits count", "3 0 0 1 1 2 2\n", "0.67\n", 0, "", {"--digits=7", "--digits", "2"}},
      {"the last threads count", "3 0 0 1 1 2 2\n", "0.666667\n", 0, "", {"--threads", "7", "--threads=1"}},
      // --format: a record a case, TSV under one header, or JSON.
      {"tsv records", "2 0 0 1 1\n0\n", "input\tcase\tpoints\tpairs\tstatistic\n-\t1\t2\t2\t0.5\n-\t2\t0\t0\t0\n", 0, "",
       {"--format", "tsv"}},
      {"json records", "2 0 0 1 1\n", "{\"input\":\"-\",\"case\":1,\"points\":2,\"pairs\":2,\"statistic\":0.5}\n", 0, "",
       {"--format=json"}},
      {"json records of bare points, four digits", "0 0 1 1 2 2\n",
       "{\"input\":\"-\",\"case\":1,\"points\":3,\"pairs\":6,\"statistic\":0.6667}\n", 0, "",
       {"--points", "--form", "json", "--digits", "4", "--pairs"}},
      {"tsv records, then a fault", "2 0 0 1 1\nx\n", "input\tcase\tpoints\tpairs\tstatistic\n-\t1\t2\t2\t0.5\n", 1,
       "PROG: line 2: case 2: expected a count, found \"x\" (not an integer)\n", {"--format", "tsv"}},
  };
  for (const auto& c : cases) {
    for (const auto& [path, name] : both_programs()) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      Result r = run_program(path, c.args, c.input);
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
  for (const auto& [path, name] : both_programs()) {
    SCOPED_TRACE(name);
    for (const char* flag : {"--help", "-h"}) {
      Result help = run_program(path, {flag}, "");
      EXPECT_EQ(help.status, 0);
      EXPECT_TRUE(starts_with(help.out, std::string("Usage: ") + name + " "));
      EXPECT_NE(help.out.find("Exit status"), std::string::npos);
      EXPECT_NE(help.out.find("  3  "), std::string::npos);
      EXPECT_EQ(help.err, "");
    }

    Result version = run_program(path, {"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(name) + " " DIAG_VERSION "\n");

    // --help and --version win over anything else on the line, the first of
    // them given, whatever the rest would say; a long option may be any
    // prefix of its own.
    struct Wins {
      std::vector<std::string> args;
      bool help;
    };
    for (const Wins& w : std::vector<Wins>{{{"--threads", "2", "--help"}, true},
                                            {{"--bogus", "--help"}, true},
                                            {{"--help", "--version"}, true},
                                            {{"--version", "-h"}, false},
                                            {{"missing.txt", "--vers"}, false},
                                            {{"--pairs", "--digits", "3", "--he"}, true}}) {
      SCOPED_TRACE(w.args.front() + " ... " + w.args.back());
      Result r = run_program(path, w.args, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, w.help ? run_program(path, {"--help"}, "").out : version.out);
    }
    EXPECT_EQ(run_program(path, {"--pair", "--th=1", EXAMPLES_DIR "/cases.txt", "--prog"}, "").out, "2\n0\n2\n4\n");
    // After "--", "--help" is a file's name.
    EXPECT_EQ(run_program(path, {"--", "--help"}, "").err, std::string(name) + ": --help: No such file or directory\n");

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
             {{"--p"}, "ambiguous option '--p': --pairs, --progress or --points"},
             {{"--thread=2", "--x"}, "unknown option '--x'"},
             {{"--pairs", "-xy"}, "unknown option '-x'"},
             {{"--th"}, "--threads needs a number"},
             {{"--digits", "0"}, "--digits needs a number from 1 to DIGITS, not '0'"},
             {{"--digits=18"}, "--digits needs a number from 1 to DIGITS, not '18'"},
             {{"--digits", "-3"}, "--digits needs a number from 1 to DIGITS, not '-3'"},
             {{"--digits"}, "--digits needs a number"},
             {{"--pairs", "--digits", "3"}, "--pairs and --digits can't be combined"},
             {{"--digits=3", "x.txt", "--pairs"}, "--pairs and --digits can't be combined"},
             {{"--pairs=1"}, "--pairs takes no value"},
             {{"--format", "csv"}, "--format needs tsv or json, not 'csv'"},
             {{"--format"}, "--format needs tsv or json"},
             {{"--help=1"}, "--help takes no value"},
         }) {
      SCOPED_TRACE(u.what);
      Result usage = run_program(path, u.args, "1 0 0\n");
      EXPECT_EQ(usage.status, 2);
      EXPECT_EQ(usage.out, "");  // nothing was read or computed
      std::string what = u.what;
      if (auto at = what.find("DIGITS"); at != std::string::npos)
        what.replace(at, 6, name == std::string("diagwide") ? "17" : "9");
      EXPECT_EQ(usage.err, std::string(name) + ": " + what + " (see '" + name + " --help')\n");
    }
    // Digits enough to give each program's quotient back exactly, and no more.
    std::string most = name == std::string("diagwide") ? "17" : "9";
    EXPECT_EQ(run_program(path, {"--digits", most}, "2 0 0 1 1\n").out, "0.5\n");
    EXPECT_EQ(run_program(path, {"--digits", std::to_string(std::stoi(most) + 1)}, "").status, 2);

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

// The synopsis of a man page, as man shows it: one line per .br, the words of
// .B and .I lines apart, the fonts of .BR, .RB, .IR and .RI alternating with
// nothing between.
std::vector<std::string> man_synopsis(const std::string& page) {
  std::size_t from = page.find(".SH SYNOPSIS\n");
  std::size_t to = page.find(".SH ", from + 1);
  std::vector<std::string> lines(1);
  std::size_t at = from + std::string(".SH SYNOPSIS\n").size();
  while (at < to) {
    std::size_t end = page.find('\n', at);
    std::string line = page.substr(at, end - at);
    at = end + 1;
    if (line == ".br") {
      lines.emplace_back();
      continue;
    }
    std::string macro = line.substr(0, line.find(' '));
    // The arguments, each a word or a quoted string.
    std::vector<std::string> args;
    for (std::size_t i = macro.size(); i < line.size();) {
      if (line[i] == ' ') {
        ++i;
      } else if (line[i] == '"') {
        std::size_t close = line.find('"', i + 1);
        args.push_back(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        std::size_t space = line.find(' ', i);
        if (space == std::string::npos) space = line.size();
        args.push_back(line.substr(i, space - i));
        i = space;
      }
    }
    std::string text;
    for (const auto& a : args) text += (macro.size() == 2 && !text.empty() ? " " : "") + a;
    for (std::size_t dash; (dash = text.find("\\-")) != std::string::npos;) text.replace(dash, 2, "-");
    std::string& current = lines.back();
    current += (current.empty() ? "" : " ") + text;
  }
  return lines;
}

// The synopsis in --help: the usage lines, "Usage: " and its indent taken off.
std::vector<std::string> help_synopsis(const std::string& help) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < help.size();) {
    std::size_t end = help.find('\n', at);
    std::string line = help.substr(at, end - at);
    at = end + 1;
    if (starts_with(line, "Usage: ")) {
      lines.push_back(line.substr(7));
    } else if (!lines.empty() && starts_with(line, "       ")) {
      lines.push_back(line.substr(7));
    } else if (!lines.empty()) {
      break;
    }
  }
  return lines;
}

// The synopsis in the README: the lines of its "Usage" block that start with
// a program's name, comments taken off.
std::vector<std::string> readme_synopsis(const std::string& readme, const std::string& name) {
  std::size_t from = readme.find("## Usage");
  std::size_t block = readme.find("```sh\n", from) + 6;
  std::size_t block_end = readme.find("```", block);
  std::vector<std::string> lines;
  for (std::size_t at = block; at < block_end;) {
    std::size_t end = readme.find('\n', at);
    std::string line = readme.substr(at, end - at);
    at = end + 1;
    if (!starts_with(line, name + " ")) continue;
    line = line.substr(0, line.find('#'));
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

// --help, the man pages and the README describe the same synopsis, options
// and exit statuses, and the man pages the version that --version prints.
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
  for (const auto& [path, name] : both_programs()) {
    SCOPED_TRACE(name);
    std::vector<std::string> from_help = help_synopsis(run_program(path, {"--help"}, "").out);
    ASSERT_EQ(from_help.size(), 2u);
    // The man page gives both programs' lines, each program's in turn; the
    // README gives diagwide's.  Compared with the name as diagwide.
    std::vector<std::string> from_page = man_synopsis(wide_page), own;
    for (const auto& line : from_page)
      if (starts_with(line, name + " ")) own.push_back(line);
    EXPECT_EQ(own.size(), from_page.size() / 2);
    for (auto* lines : {&own, &from_help})
      for (auto& line : *lines) line = "diagwide" + line.substr(name.size());
    EXPECT_EQ(from_help, readme_synopsis(readme, "diagwide"));
    EXPECT_EQ(own, from_help);
  }
  auto roff = [](std::string option) {  // "--help" as the man page writes it
    for (std::size_t at = 0; (at = option.find('-', at)) != std::string::npos; at += 2) option.insert(at, "\\");
    return option;
  };
  for (const char* option :
       {"--points", "--format", "--threads", "--pairs", "--digits", "--progress", "-h", "--help", "--version", "--"}) {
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

// A large case goes on every thread, in parts; the lines, the messages and
// the statuses are the same whatever the thread count.
TEST(EndToEnd, ThreadsChangeNothingButTheTime) {
  std::string large = "200000\n";
  for (int k = 0; k < 200000; ++k) {
    long long x = (k * 7919LL) % 20011 - 10005, y = (k * 104729LL) % 30011 - 15005;
    if (k % 1000 == 0) x = k % 2000 ? INT64_MAX : INT64_MIN;
    large += std::to_string(x) + " " + std::to_string(y) + "\n";
  }
  std::string input = "2 0 0 1 1\n" + large + "0\n" + large;
  // The same case cut short inside the part that the threads count.
  std::string cut = "1 5 5\n" + large.substr(0, large.find('\n', large.size() / 2) + 1) + "3 x\n";
  InputFolder files;
  const std::string input_file = files.put("input.txt", input), cut_file = files.put("cut.txt", cut);
  for (const auto& [path, name] : both_programs()) {
    SCOPED_TRACE(name);
    Result alone = run_program(path, {"--threads", "1"}, input);
    Result cut_alone = run_program(path, {"--threads=1"}, cut);
    // diagnarrow refuses the large case; diagwide counts it.
    EXPECT_EQ(alone.status, std::string(name) == "diagwide" ? 0 : 1);
    EXPECT_EQ(cut_alone.status, 1);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--threads", "2"}, {"--threads", "3"}, {"--threads=8"}}) {
      SCOPED_TRACE(args.empty() ? "default" : args.back());
      Result r = run_program(path, args, input);
      EXPECT_EQ(r.out, alone.out);
      EXPECT_EQ(r.status, alone.status);
      EXPECT_EQ(r.err, alone.err);
      Result c = run_program(path, args, cut);
      EXPECT_EQ(c.out, cut_alone.out);
      EXPECT_EQ(c.err, cut_alone.err);
    }
    // From regular files, which every thread parses a block at a time:
    // as an operand (its messages name it) and as standard input.
    const std::string prog = std::string(name) + ": ";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--threads", "1"}, {"--threads", "2"}, {"--threads", "3"}, {"--threads=8"}}) {
      SCOPED_TRACE((args.empty() ? "default" : args.back()) + " from files");
      for (const auto& [file, pipe] : {std::pair{input_file, alone}, {cut_file, cut_alone}}) {
        std::vector<std::string> operand = args;
        operand.push_back(file);
        Result r = run_program(path, operand, "");
        EXPECT_EQ(r.out, pipe.out);
        EXPECT_EQ(r.status, pipe.status);
        EXPECT_EQ(r.err, pipe.err.empty() ? "" : prog + file + ": " + pipe.err.substr(prog.size()));
        Options from_file;
        from_file.stdin_path = file;
        Result s = run_program(path, args, "", from_file);
        EXPECT_EQ(s.out, pipe.out);
        EXPECT_EQ(s.status, pipe.status);
        EXPECT_EQ(s.err, pipe.err);
      }
    }
  }
}

TEST(EndToEnd, FileOperands) {
  InputFolder files;
  std::string a = files.put("a.txt", "2\n0 0\n1 1\n");
  std::string b = files.put("b.txt", "0\n1\n5 7\n");
  std::string dashed = files.put("-x", "3 0 0 1 1 2 2\n");
  std::string short_file = files.put("short.txt", "1 0 0\n\n5\n1 1\n");
  std::string bad = files.put("bad.txt", "0\n0\n2\n0 0\n1 1.5\n");
  std::string missing = files.dir() + "/missing.txt";
  std::string odd_name = files.put("bad\nname.txt", "1 x\n");
  for (const auto& [path, name] : both_programs()) {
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
         prog + bad + ": line 5: case 3: expected y of point 2 of 2, found \"1.5\" (not an integer)\n"},
        {"standard input keeps its messages", {a, "-"}, "1\n0 x\n", "0.5\n", 1,
         prog + "line 2: case 1: expected y of point 1 of 1, found \"x\" (not an integer)\n"},
        {"a missing file", {a, missing, b}, "", "0.5\n", 3, prog + missing + ": No such file or directory\n"},
        {"a directory", {b, files.dir()}, "", "0\n0\n", 3, prog + files.dir() + ": Is a directory\n"},
        // Names are quoted as the core utilities quote them when they are
        // empty or hold white space, control bytes or bytes that are not
        // UTF-8 (UTF-8 text goes as it is).
        {"an empty name", {a, ""}, "", "0.5\n", 3, prog + "'': No such file or directory\n"},
        {"a name that is not UTF-8", {files.dir() + "/missing\xe9.txt"}, "", "", 3,
         prog + "'" + files.dir() + "/missing'$'\\351''.txt': No such file or directory\n"},
        {"a name in UTF-8", {files.dir() + "/caf\xc3\xa9.txt"}, "", "", 3,
         prog + files.dir() + "/caf\xc3\xa9.txt: No such file or directory\n"},
        {"a name with a cut sequence and a newline", {files.dir() + "/a\xe2\x82\n\xc3\xa9"}, "", "", 3,
         prog + "'" + files.dir() + "/a'$'\\342\\202\\n''\xc3\xa9': No such file or directory\n"},
        {"a name with a space", {files.dir() + "/no such.txt"}, "", "", 3,
         prog + "'" + files.dir() + "/no such.txt': No such file or directory\n"},
        {"a name with a newline", {odd_name}, "", "", 1,
         prog + "'" + files.dir() + "/bad'$'\\n''name.txt': line 1: case 1: expected x of point 1 of 1, found \"x\" "
         "(not an integer)\n"},
        // Standard input is read once: a second - finds it at its end.
        {"- twice", {"-", a, "-"}, "1 3 3\n", "0\n0.5\n", 0, ""},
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

// --points: each input one case of bare points, a line for each, whatever
// the threads and however the input arrives (a large file is parsed by
// every thread); its faults name the file.
TEST(EndToEnd, BarePointsAreOneCaseAFile) {
  InputFolder files;
  std::string three = files.put("three.txt", "0 0\n1 1\n2 2\n");
  std::string empty = files.put("empty.txt", "");
  std::string odd = files.put("odd.txt", "0 0\n1 2\n2\n");
  // Large enough for the threads to parse, its lone x before blank lines.
  std::string large_odd = files.put("large-odd.txt", std::string(2 << 20, ' ') + "\n0 0\n5\n\n\n");
  std::string large_points, large_counted = "150000\n";
  for (int k = 0; k < 150000; ++k) {
    long long x = (k * 7919LL) % 20011 - 10005, y = (k * 104729LL) % 30011 - 15005;
    large_points += std::to_string(x) + " " + std::to_string(y) + "\n";
  }
  large_counted += large_points;
  std::string large = files.put("large.txt", large_points);
  const std::string answer = run_program(wide, {"--pairs"}, large_counted).out;
  ASSERT_NE(answer, "0\n");
  for (const std::vector<std::string>& threads : {std::vector<std::string>{}, {"--threads", "1"}}) {
    SCOPED_TRACE(threads.empty() ? "default threads" : "--threads 1");
    auto args = [&](std::vector<std::string> more) {
      std::vector<std::string> all = threads;
      all.push_back("--points");
      all.insert(all.end(), more.begin(), more.end());
      return all;
    };
    Result r = run_program(wide, args({three, empty, "-"}), "0 0 1 2 2 1");
    EXPECT_EQ(r.out, "0.666667\n0\n0.222222\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run_program(wide, args({"--pairs", large}), "").out, answer);
    EXPECT_EQ(run_program(wide, args({"--pairs"}), large_points).out, answer);
    Result bad = run_program(wide, args({three, odd, three}), "");
    EXPECT_EQ(bad.out, "0.666667\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "diagwide: " + odd + ": line 3: expected y of point 3, found end of input\n");
    EXPECT_EQ(run_program(wide, args({large_odd}), "").err,
              "diagwide: " + large_odd + ": line 3: expected y of point 2, found end of input\n");
  }
}

TEST(EndToEnd, FaultsOfTheEnvironment) {
  for (const auto& [path, name] : both_programs()) {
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
  // A small case, then millions of points on distinct diagonals: the
  // tallies outgrow a 64 MiB address space, while the program itself needs
  // far less.  Keys in a range that grows with the case (the first few
  // thousand counted directly, the rest logged beyond the array), and keys
  // scattered far apart, which go to logs of 8 bytes a key: four and three
  // million run out as the logs grow, on any thread or several at once (each
  // run of more threads again, as which runs out first varies); two million
  // scattered fit, on one thread or two (eight threads' stacks alone take
  // most of the limit, and start as many as it leaves room for).
  struct Flood {
    bool scattered;
    std::int64_t points;
    std::vector<std::string> threads;
    bool fits;
  };
  const Flood floods[] = {{false, 4000000, {"1", "2", "8"}, false},
                          {true, 3000000, {"1", "2", "2", "3", "8", "8"}, false},
                          {true, 2000000, {"1", "2"}, true}};
  for (const Flood& flood : floods) {
    std::string input = "1 0 0\n" + std::to_string(flood.points) + "\n";
    for (std::int64_t k = 0; k < flood.points; ++k) {
      std::int64_t x = flood.scattered ? (k << 22) + k % 7 : k;
      input += std::to_string(x) + " " + std::to_string(3 * k) + "\n";
    }
    for (const std::string& threads : flood.threads) {
      SCOPED_TRACE(std::to_string(flood.points) + (flood.scattered ? " scattered" : " in a range") + ", threads " +
                   threads);
      Options limited;
      limited.address_space_limit = 64ull << 20;
      // diagnarrow shares this path, but its cases are too small to exhaust
      // a limit that still lets the program start.
      Result r = run_program(wide, {"--threads", threads}, input, limited);
      if (flood.fits) {
        EXPECT_EQ(r.out, "0\n0\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.out, "0\n");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "diagwide: case 2: out of memory\n");
      }
    }
  }
#endif
}

TEST(EndToEnd, AnswersEachCaseBeforeTheNextIsSent) {
  using namespace std::chrono_literals;
  for (const auto& [path, name] : both_programs()) {
    SCOPED_TRACE(name);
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

// A pipe the programs read is widened to 1 MiB, where the system lets them
// (fs.pipe-max-size, or a privileged user): its writer waits for room less
// often.  Seen from the writer's end once the child has read.
TEST(EndToEnd, TheInputPipeIsWidened) {
  using namespace std::chrono_literals;
  int most = 0;
  if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    if (std::fscanf(f, "%d", &most) != 1) most = 0;
    std::fclose(f);
  }
  const bool allowed = most >= (1 << 20) || geteuid() == 0;
  for (const auto& [path, name] : both_programs()) {
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string(name) + " --threads " + threads);
      Conversation talk(path, {.args = {"--threads", threads}});
      const int before = talk.input_pipe_bytes();
      talk.send("1\n0 0\n");
      EXPECT_EQ(talk.read_line(10s), "0\n");
      EXPECT_EQ(talk.input_pipe_bytes(), allowed ? std::max(before, 1 << 20) : before);
      talk.close_input();
      EXPECT_EQ(talk.wait_status(), 0);
    }
  }
}

TEST(EndToEnd, AnswersALargeCaseBeforeTheNextIsSent) {
  // Counted in parts on every thread, the case's answer still comes as soon
  // as its last point is in, and nothing comes before.
  using namespace std::chrono_literals;
  std::string points;
  for (int k = 0; k < 100000; ++k) points += std::to_string(k) + " " + std::to_string(2 * k) + "\n";
  Conversation talk(wide);
  talk.send("100001\n" + points);
  EXPECT_EQ(talk.read_line(300ms), "");
  talk.send("0 0\n");
  EXPECT_EQ(talk.read_line(10s), line_of(4.0 / (100001.0 * 100001.0)));  // (0, 0) twice
  talk.send("1 3 3\n");
  EXPECT_EQ(talk.read_line(10s), "0\n");
  talk.close_input();
  EXPECT_EQ(talk.wait_status(), 0);
}

// --progress: the status line on a terminal, rewritten in place and ended at
// the end; on a pipe, a line an update; standard output the same either way.
TEST(EndToEnd, ProgressGoesToStandardErrorOnly) {
  using namespace std::chrono_literals;
  const std::string part = "2\n0 0\n1 1\n3 0 0 1 1 2 2\n";
  const std::string want_out = "0.5\n0.666667\n0.5\n0.666667\n0.5\n0.666667\n";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
    Conversation talk(wide, {.error_to_terminal = terminal, .args = {"--progress"}});
    // Three parts, each a while after the last: a status line for each.
    for (int i = 0; i < 3; ++i) {
      talk.send(part);
      EXPECT_EQ(talk.read_line(10s), "0.5\n");
      EXPECT_EQ(talk.read_line(10s), "0.666667\n");
      std::this_thread::sleep_for(700ms);
    }
    talk.close_input();
    EXPECT_EQ(talk.read_all(), "");
    EXPECT_EQ(talk.wait_status(), 0);
    std::string err = talk.read_error();
    // The updates, then the last line: 3 parts of 24 bytes, 6 cases.
    std::size_t updates = std::count(err.begin(), err.end(), terminal ? '\r' : '\n');
    EXPECT_GE(updates, 3u) << err;
    EXPECT_EQ(err.back(), '\n') << err;
    std::string last = "diagwide: 72 B, 6 cases, ";
    EXPECT_NE(err.find(last), std::string::npos) << err;
    if (terminal) {
      // Each update takes the line back to its start and erases what is left.
      EXPECT_EQ(err.front(), '\r');
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("/s\x1b[K\r"), std::string::npos) << err;
      EXPECT_TRUE(err.ends_with("/s\x1b[K\n")) << err;
    } else {
      EXPECT_EQ(err.find('\r'), std::string::npos) << err;
      EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    }
  }
  // Regular files: of how many bytes, and how far; the lines as ever.
  InputFolder files;
  std::string a = files.put("a.txt", part), b = files.put("b.txt", part + part);
  for (const auto& [path, name] : both_programs()) {
    SCOPED_TRACE(name);
    Result plain = run_program(path, {a, b}, "");
    Result shown = run_program(path, {"--progress", a, b}, "");
    EXPECT_EQ(shown.out, plain.out);
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(starts_with(shown.err, name + ": 72 B of 72 B (100%), 6 cases, ")) << shown.err;
    EXPECT_TRUE(shown.err.ends_with("/s\n")) << shown.err;
    // A fault: the status line ends before the message.
    Result bad = run_program(path, {"--progress", a, "-"}, "1 x\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(starts_with(bad.err, name + ": 28 B of 28 B (100%), 2 cases, ")) << bad.err;
    EXPECT_TRUE(bad.err.ends_with("/s\n" + name + ": line 1: case 1: expected x of point 1 of 1, found \"x\" "
                                  "(not an integer)\n"))
        << bad.err;
  }
}

// Both streams on one terminal of 30 columns: the status line is taken away
// before answers go out and drawn again after them, so that every answer
// starts a line of its own, and it is cut to the width, so that it never
// wraps; what is left once the status lines are taken out is the answers.
TEST(EndToEnd, ProgressBesideTheAnswersOnOneTerminal) {
  using namespace std::chrono_literals;
  const std::string part = "2\n0 0\n1 1\n3 0 0 1 1 2 2\n";
  for (const std::vector<std::string>& threads : {std::vector<std::string>{"--threads", "1"}, {"--threads", "2"}}) {
    SCOPED_TRACE(threads.back());
    std::vector<std::string> args = threads;
    args.push_back("--progress");
    Conversation talk(wide, {.error_to_terminal = true, .output_to_terminal = true, .columns = 30, .args = args});
    for (int i = 0; i < 3; ++i) {
      talk.send(part);
      std::this_thread::sleep_for(700ms);
    }
    talk.close_input();
    EXPECT_EQ(talk.wait_status(), 0);
    const std::string screen = talk.read_error();
    const std::string erase = "\x1b[K";
    std::string answers;
    std::size_t drawn = 0;
    for (std::size_t at = 0; at < screen.size();) {
      if (screen[at] == '\r') {
        // A status line, or its taking away: "\r", at most 29 columns, erase.
        std::size_t end = screen.find(erase, at);
        ASSERT_NE(end, std::string::npos) << screen;
        EXPECT_LE(end - at - 1, 29u) << screen.substr(at, end - at);
        drawn += end > at + 1;
        at = end + erase.size();
        continue;
      }
      // An answer, or the newline that ends the last status line: at the
      // start of a line, never after a status line still drawn.
      std::size_t end = screen.find('\n', at);
      ASSERT_NE(end, std::string::npos) << screen;
      if (at > 0 && screen[at - 1] != '\n') {
        EXPECT_TRUE(screen.compare(at - 4, 4, "\r" + erase) == 0 || end == at) << screen;
      }
      answers += screen.substr(at, end + 1 - at);
      at = end + 1;
    }
    EXPECT_GE(drawn, 3u) << screen;
    EXPECT_EQ(answers, "0.5\n0.666667\n0.5\n0.666667\n0.5\n0.666667\n\n") << screen;
  }
}

// With the answers on a terminal, a file operand's answers come as its cases
// end, not when the file does: the first is on the screen while the second,
// a case of four million points, is still being read, on one thread or two
// (a file this large is parsed by both).
TEST(EndToEnd, AnswersFromAFileReachATerminalAsEachCaseEnds) {
  using namespace std::chrono_literals;
  InputFolder files;
  std::string text = "2\n0 0\n1 1\n4000000\n";
  for (int k = 0; k < 4000000; ++k) text += std::to_string(k) + " " + std::to_string(3 * k % 1000003) + "\n";
  const std::string path = files.put("big.txt", text);
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    Conversation talk(wide, {.error_to_terminal = true, .output_to_terminal = true, .args = {"--threads", threads, path}});
    EXPECT_EQ(talk.read_error_line(30s), "0.5\n");
    // Nothing else yet: the second answer is not written with the first.
    EXPECT_EQ(talk.read_error_line(20ms), "");
    EXPECT_TRUE(talk.running());
    EXPECT_EQ(talk.read_error_line(30s), "0\n");
    EXPECT_EQ(talk.wait_status(), 0);
  }
}

// A status line too long for the terminal drops whole fields from its end:
// the rate first, then the cases, then the total; the bytes read and the
// program's name stay longest.
TEST(EndToEnd, AStatusLineFitsTheTerminalByWholeFields) {
  InputFolder files;
  const std::string path = files.put("two.txt", "2\n0 0\n1 1\n0\n1 5 5\n");  // 18 bytes, 3 cases
  struct Width {
    unsigned short columns;
    std::string line;  // the last status line, its rate as R
  };
  const Width widths[] = {{8, ""},
                          {10, "diagwide:"},
                          {20, "diagwide: 18 B"},
                          {30, "diagwide: 18 B of 18 B (100%)"},
                          {40, "diagwide: 18 B of 18 B (100%), 3 cases"},
                          {80, "diagwide: 18 B of 18 B (100%), 3 cases, R"}};
  for (const Width& w : widths) {
    SCOPED_TRACE(std::to_string(w.columns) + " columns");
    Conversation talk(wide, {.error_to_terminal = true, .columns = w.columns, .args = {"--progress", path}});
    EXPECT_EQ(talk.read_all(), "0.5\n0\n0\n");
    EXPECT_EQ(talk.wait_status(), 0);
    std::string screen = talk.read_error();
    // "\r", the line, erase to its end, the newline that ends it.
    ASSERT_GE(screen.size(), 5u) << screen;
    ASSERT_EQ(screen.substr(screen.size() - 4), "\x1b[K\n") << screen;
    std::string line = screen.substr(screen.rfind('\r') + 1);
    line.resize(line.size() - 4);
    EXPECT_LE(line.size(), w.columns - 1u);
    const std::size_t rate = line.rfind(", ");
    if (w.line.ends_with("R") && rate != std::string::npos && line.ends_with("/s")) line = line.substr(0, rate + 2) + "R";
    EXPECT_EQ(line, w.line);
  }
}

TEST(EndToEnd, AnswersCasesOfOnePointFedOneAtATimeOnTwoThreads) {
  // Each case is read on one thread and counted on the other; its line is
  // out before the next byte is sent, however the case arrives.
  using namespace std::chrono_literals;
  for (const auto& [path, name] : both_programs()) {
    SCOPED_TRACE(name);
    Conversation talk(path, {.args = {"--threads", "2"}});
    for (int k = 0; k < 200; ++k) {
      std::string one = "1\n" + std::to_string(k) + " " + std::to_string(-k) + "\n";
      if (k % 3 == 0) {
        // A byte at a time: no answer until the last one.
        for (std::size_t i = 0; i + 1 < one.size(); ++i) talk.send(one.substr(i, 1));
        if (k % 30 == 0) {
          EXPECT_EQ(talk.read_line(50ms), "");
        }
        talk.send(one.substr(one.size() - 1));
      } else {
        talk.send(one);
      }
      ASSERT_EQ(talk.read_line(10s), "0\n") << k;
    }
    talk.send("2 3 3 3 3\n");
    EXPECT_EQ(talk.read_line(10s), "1\n");
    talk.close_input();
    EXPECT_EQ(talk.wait_status(), 0);
    EXPECT_EQ(talk.read_error(), "");
  }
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
  for (const auto& [path, name] : both_programs()) {
    SCOPED_TRACE(name);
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
