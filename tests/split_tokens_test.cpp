// The split reader against the plain one: the same lines, statuses and
// messages for every input, from a file and through a pipe, with blocks so
// small that tokens, points and cases cross them everywhere, on one thread
// (the reading thread parses every block) and on more (the counting threads
// parse blocks ahead).
#include "input/split_tokens.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory_io.hpp"
#include "run/case_driver.hpp"
#include "run/thread_plan.hpp"
#include "run/thread_plan.hpp"

namespace diag {
namespace {

struct Outcome {
  std::string out;
  ExitStatus status;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << static_cast<int>(o.status) << ", message \"" << o.message << "\", lines:\n" << o.out;
}

// A regular file in memory holding `prefix` then `bytes`, its offset after
// the prefix: a split reader starts where the descriptor is, as it would on
// standard input part read by another program.
class MemoryFile {
 public:
  MemoryFile(const std::string& bytes, const std::string& prefix = "") : fd_(::memfd_create("input", 0)) {
    std::string all = prefix + bytes;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    ::lseek(fd_, static_cast<off_t>(prefix.size()), SEEK_SET);
  }
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

template <class P>
Outcome plain(const std::string& input, bool pairs = false, bool bare = false) {
  MemorySource source(input);
  MemorySink sink;
  LineWriter out(sink);
  TokenReader in(source);
  DiagonalTally<typename P::Count> tally;
  CaseResult result = run_cases<P>(in, out, tally, {.format = {.pairs = pairs}, .bare_points = bare});
  out.flush();
  return {sink.text, result.status, result.message};
}

// A pipe whose other end writes `bytes` in pieces of 1 to `piece` bytes
// (all at once for 0), so that the reads end everywhere, then closes.
class WrittenPipe {
 public:
  WrittenPipe(std::string bytes, std::size_t piece, std::uint64_t seed) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    fd_ = ends[0];
    writer_ = std::thread([bytes = std::move(bytes), piece, seed, w = ends[1]] {
      std::mt19937_64 rng(seed);
      for (std::size_t at = 0; at < bytes.size();) {
        std::size_t n = piece ? std::min<std::size_t>(1 + rng() % piece, bytes.size() - at) : bytes.size() - at;
        ssize_t put = ::write(w, bytes.data() + at, n);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
        if (piece && rng() % 4 == 0) std::this_thread::yield();
      }
      ::close(w);
    });
  }
  // What the reader left is drained, so that the writer ends.
  ~WrittenPipe() {
    char sink[4096];
    while (::read(fd_, sink, sizeof sink) > 0) {
    }
    writer_.join();
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::thread writer_;
};

enum class From { file, pipe };

struct Split {
  Outcome outcome;
  std::optional<std::uint64_t> plain_from;  // where the plain reader took over
};

template <class P>
Split split(const std::string& input, const SplitShape& shape, const Pipelining& pipelining,
            const std::string& prefix = "", bool pairs = false,
            const ReaderKernel& kernel = best_reader_kernel(), bool bare = false, From from = From::file,
            std::size_t piece = 0) {
  MemorySink sink;
  LineWriter out(sink);
  DiagonalTally<typename P::Count> tally;
  auto run = [&](SplitTokens& in) {
    CaseResult result =
        run_cases<P>(in, out, tally, {.format = {.pairs = pairs}, .bare_points = bare, .pipelining = pipelining});
    out.flush();
    return Split{{sink.text, result.status, result.message}, in.plain_from()};
  };
  if (from == From::pipe) {
    WrittenPipe pipe(input, piece, input.size() + shape.block_bytes);
    SplitTokens in(SplitTokens::Stream{}, pipe.fd(), "input", shape, {}, nullptr, kernel);
    return run(in);
  }
  MemoryFile file(input, prefix);
  SplitTokens in(file.fd(), "input", prefix.size(), prefix.size() + input.size(), shape, {}, nullptr, kernel);
  Split s = run(in);
  if (s.plain_from) *s.plain_from -= prefix.size();
  return s;
}

const std::vector<SplitShape> shapes = {
    {.block_bytes = 1, .overhang = 64, .slots = 1},  {.block_bytes = 2, .overhang = 0, .slots = 2},
    {.block_bytes = 3, .overhang = 2, .slots = 3},   {.block_bytes = 5, .overhang = 64, .slots = 2},
    {.block_bytes = 7, .overhang = 5, .slots = 4},   {.block_bytes = 16, .overhang = 64, .slots = 2},
    {.block_bytes = 64, .overhang = 1, .slots = 4},  {.block_bytes = 100, .overhang = 64, .slots = 3},
    {.block_bytes = 1 << 16, .overhang = 4096, .slots = 4},
};
const std::vector<SplitShape> pipe_shapes = {
    {.block_bytes = 2, .overhang = 0, .slots = 2},
    {.block_bytes = 7, .overhang = 5, .slots = 4},
    {.block_bytes = 64, .overhang = 1, .slots = 4},
    {.block_bytes = 1 << 16, .overhang = 4096, .slots = 4},
};
// 1, 2, 3 and 8 threads, each helping with the parse whenever it has
// nothing to count.
constexpr Pipelining one_thread{.threads = 1, .batch_points = 3, .batch_cases = 2, .ring = 2};
constexpr Pipelining two_threads{.threads = 2, .batch_points = 3, .batch_cases = 2, .ring = 2};
constexpr Pipelining three_threads{.threads = 3, .batch_points = 3, .batch_cases = 2, .ring = 3, .kinds_apart = true};
constexpr Pipelining eight_threads{.threads = 8, .batch_points = 3, .batch_cases = 2, .ring = 4, .kinds_apart = true};
// The programs' own shape on eight threads: each kind in slices.
const Pipelining default_eight = pipelining_for(8);

std::string shape_name(const SplitShape& s, const Pipelining& p) {
  return "blocks of " + std::to_string(s.block_bytes) + ", overhang " + std::to_string(s.overhang) + ", " +
         std::to_string(s.slots) + " slots, " + std::to_string(p.threads) + " thread(s), batches of " +
         std::to_string(p.batch_points);
}

template <class P>
void expect_same_everywhere(const std::string& input, const std::string& prefix = "") {
  Outcome want = plain<P>(input);
  for (const SplitShape& shape : shapes)
    for (const Pipelining& pipelining : {one_thread, two_threads, three_threads, eight_threads, default_eight}) {
      SCOPED_TRACE(shape_name(shape, pipelining));
      EXPECT_EQ(split<P>(input, shape, pipelining, prefix).outcome, want);
    }
  if (!prefix.empty()) return;
  // Through a pipe, written at once and in pieces of a few bytes, which end
  // the reads anywhere whatever the blocks: a few shapes are enough.
  for (const SplitShape& shape : pipe_shapes)
    for (const Pipelining& pipelining : {one_thread, three_threads, eight_threads, default_eight})
      for (std::size_t piece : {0, 7}) {
        SCOPED_TRACE(shape_name(shape, pipelining) + ", through a pipe in pieces of up to " + std::to_string(piece));
        EXPECT_EQ(split<P>(input, shape, pipelining, "", false, best_reader_kernel(), false, From::pipe, piece).outcome,
                  want);
      }
}

TEST(SplitTokens, ReadsEveryInputAsThePlainReaderDoes) {
  std::string large = "3000\n";
  for (int k = 0; k < 3000; ++k) large += std::to_string(k * 7919 % 1000 - 500) + " " + std::to_string(k % 37) + "\n";
  std::string many, signed_midway;
  for (int k = 0; k < 300; ++k) {
    many += std::to_string(k % 5) + "\n";
    for (int j = 0; j < k % 5; ++j) many += std::to_string(j) + " " + std::to_string(-j * k) + "\n";
    // A count the blocks leave to the plain reader, which reads on from
    // there through every block read after it.
    if (k == 150) signed_midway = many + "+2\n1 1\n2 2\n";
  }
  signed_midway += many.substr(signed_midway.size() - 12);
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"empty", ""},
      {"white space only", " \n\t\r\n"},
      {"cases", "2\n0 0\n1 1\n0\n1\n5 7\n3 0 0 1 1 2 2\n"},
      {"no newline at the end", "2\n0 0\n1 1"},
      {"a last count without points", "2\n0 0\n1 1\n3"},
      {"CRLF and tabs", "2\r\n0\t0\r\n1 1\r\n"},
      {"signs", "+2\n-5 +5\n+5 -5\n"},
      {"minus zero coordinates", "2\n-0 0\n0 -0\n"},
      {"minus zero count", "1\n0 0\n-0\n"},
      {"minus zero count after zeros", "0\n0\n0\n-00\n"},
      {"negative count", "1\n0 0\n-3\n1 1\n"},
      {"a count of many digits", "00000000000000000000002\n1 1\n2 2\n"},
      {"a coordinate of many digits", "2\n-0000000000000000000000000000007 7\n0000000000000000000000000000000000001 3\n"},
      {"the largest coordinates", "2\n9223372036854775807 -9223372036854775808\n-9223372036854775808 9223372036854775807\n"},
      {"a coordinate out of range", "2\n0 0\n9223372036854775808 0\n"},
      {"a count out of range", "1\n0 0\n99999999999999999999\n"},
      {"a count beyond the range", "1\n0 0\n18446744073709551615\n"},
      {"not a number", "2\n0 0\n1 x1\n"},
      {"a stray byte", "2\n0 0\n1 1\n\x01"},
      {"a byte-order mark", "\xef\xbb\xbf" "1\n0 0\n"},
      {"a byte-order mark later", "1\n0 0\n\xef\xbb\xbf"},
      {"input ends inside a case", "3\n0 0\n1 1\n"},
      {"input ends inside a point", "3\n0 0\n1 1\n2"},
      {"a long token", "1\n0 " + std::string(300, '1') + "\n"},
      {"a long run of zeros", "1\n0 " + std::string(300, '0') + "5\n2\n1 1\n1 1\n"},
      {"a large case", large},
      {"a large case cut short", large.substr(0, large.size() - 9)},
      {"a fault late in a large case", large.substr(0, large.size() / 2) + " ? " + large.substr(large.size() / 2)},
      {"many small cases", many},
      {"many small cases, then a fault", many + "2\n1 1\n1 -\n"},
      {"a signed count amid many small cases", signed_midway},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    expect_same_everywhere<WideProgram>(input);
    expect_same_everywhere<NarrowProgram>(input);
  }
  // Standard input part read already: lines count from where the reader
  // starts, and the prefix is never read.
  expect_same_everywhere<WideProgram>("2\n0 0\n1 x\n", "junk that is not read\n");
}

// A stray byte placed at every block boundary of a large input, just before,
// on and just after it: the fault is the plain reader's, word for word, with
// its line, case and point, from a file and through a pipe.
TEST(SplitTokens, AFaultAtEveryBlockBoundaryIsThePlainReadersFault) {
  std::string clean = "2\n1 1\n2 2\n1500\n";
  for (int k = 0; k < 1500; ++k) clean += std::to_string(k * 7919 % 1000 - 500) + " " + std::to_string(k % 37) + "\n";
  clean += "3\n0 0\n1 1\n2 2\n";
  const SplitShape shape{.block_bytes = 257, .overhang = 16, .slots = 4};
  for (std::size_t boundary = shape.block_bytes; boundary < clean.size(); boundary += shape.block_bytes)
    for (std::size_t at : {boundary - 1, boundary, boundary + 1}) {
      const std::string input = clean.substr(0, at) + "x" + clean.substr(at);
      const Outcome want = plain<WideProgram>(input);
      ASSERT_EQ(want.status, ExitStatus::bad_input);
      SCOPED_TRACE("a stray byte at " + std::to_string(at) + ": " + want.message);
      EXPECT_EQ(split<WideProgram>(input, shape, three_threads).outcome, want);
      EXPECT_EQ(split<WideProgram>(input, shape, three_threads, "", false, best_reader_kernel(), false, From::pipe)
                    .outcome,
                want);
    }
}

TEST(SplitTokens, RefusesACaseBeyondTheNarrowRangeOnItsLine) {
  // The counter's refusal, with the line of the case's last point, found in
  // the block that holds it.
  std::string input = "1\n0 0\n92683\n";
  for (int k = 0; k < 92683; ++k) input += "5 5\n";
  input += "1\n1 1\n";
  Outcome want = plain<NarrowProgram>(input);
  ASSERT_EQ(want.status, ExitStatus::bad_input);
  for (const SplitShape& shape : {SplitShape{.block_bytes = 97, .overhang = 8, .slots = 3}, SplitShape{}})
    for (const Pipelining& pipelining : {one_thread, two_threads, three_threads, eight_threads, default_eight}) {
      SCOPED_TRACE(shape_name(shape, pipelining));
      EXPECT_EQ(split<NarrowProgram>(input, shape, pipelining).outcome, want);
      EXPECT_EQ(
          split<NarrowProgram>(input, shape, pipelining, "", false, best_reader_kernel(), false, From::pipe).outcome,
          want);
    }
}

// The faults whose line is that of the input's last token (bare points: a
// lone x, and diagnarrow's refusals of the one case), with white space after
// that token running to, into and across block boundaries: the plain reader
// takes over after it, in a later block or past blocks of white space alone,
// and names the same line as a plain reader of the whole input.
TEST(SplitTokens, NamesTheLastTokensLineWhateverWhiteSpaceFollows) {
  std::string box;  // 46342 points at one place: a pair total past 2^32
  for (int k = 0; k < 46342; ++k) box += "7 7\n";
  const std::vector<std::tuple<const char*, std::string, bool>> endings = {
      {"a lone x", "1 2\n3\n4 5\n6 7 8\n9", false},
      {"a lone x after a point on its line", "1 2\n3 4 5", false},
      {"a pair total beyond diagnarrow's", box, true},
  };
  for (const auto& [name, text, large] : endings) {
    for (const char* white : {" ", "\n", "\r\n\t"}) {
      for (std::size_t blocks_of_white : {0, 1, 2, 3}) {
        for (const SplitShape& shape : shapes) {
          if (large && (shape.block_bytes < 64 || white[0] != '\n' || blocks_of_white % 2 == 1)) continue;
          // White space to just short of, to and just past a block's end
          // (and, past the first block, of blocks of nothing else).
          for (std::size_t more : {std::size_t{0}, std::size_t{1}, shape.block_bytes - 1}) {
            std::string input = text;
            const std::size_t want = blocks_of_white * shape.block_bytes + more;
            while (input.size() < text.size() + want) input += white;
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(input.size() - text.size()) +
                         " bytes of white space");
            for (const Pipelining& pipelining : {one_thread, two_threads, eight_threads}) {
              SCOPED_TRACE(shape_name(shape, pipelining));
              if (!large) {
                EXPECT_EQ(split<WideProgram>(input, shape, pipelining, "", false, best_reader_kernel(), true).outcome,
                          plain<WideProgram>(input, false, true));
              }
              const Outcome want_narrow = plain<NarrowProgram>(input, false, true);
              ASSERT_EQ(want_narrow.status, ExitStatus::bad_input);
              for (From from : {From::file, From::pipe}) {
                // Through a pipe: the shapes of most blocks, on eight threads
                // (the box in the largest blocks alone: its tiny batches take
                // long on many threads, and the refusal through a pipe is
                // tested above).
                if (from == From::pipe &&
                    (shape.block_bytes < 64 || pipelining.threads != 8 || (large && shape.block_bytes < 1 << 16)))
                  continue;
                EXPECT_EQ(
                    split<NarrowProgram>(input, shape, pipelining, "", false, best_reader_kernel(), true, from).outcome,
                    want_narrow);
              }
            }
          }
        }
      }
    }
  }
}

// A stream read ahead into every slot before its cases are read: a plain
// reader that takes over part way (at a fault, at a token too long for the
// blocks, at the end) reads what the blocks left, then the stream.
TEST(SplitTokens, ReadsAStreamReadAheadAsThePlainReaderDoes) {
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"a fault", "1\n0 0\n2\n1 1\n2 x\n3\n4 4\n5 5\n6 6\n1\n7 7\n"},
      {"a long token", "1\n0 0\n2\n1 1\n2 " + std::string(40, '0') + "2\n3\n4 4\n5 5\n6 6\n"},
      {"a token cut by the end", "1\n0 0\n2\n1 1\n2 2\n3\n4 4\n5 5\n6 6\n1\n5 55"},
  };
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    const Outcome want = plain<WideProgram>(input);
    for (std::size_t block : {1, 3, 4, 6}) {
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ASSERT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      // Open: the stream has not ended when the plain reader takes over.
      SplitTokens in(SplitTokens::Stream{}, ends[0], "input", {.block_bytes = block, .overhang = 8, .slots = 16});
      std::size_t ahead = 0;
      while (in.help()) ++ahead;
      EXPECT_GE(ahead, 4u);
      ::close(ends[1]);
      MemorySink sink;
      LineWriter out(sink);
      DiagonalTally<WideProgram::Count> tally;
      CaseResult result = run_cases<WideProgram>(in, out, tally, {.pipelining = one_thread});
      out.flush();
      EXPECT_EQ((Outcome{sink.text, result.status, result.message}), want) << "blocks of " << block;
      ::close(ends[0]);
    }
  }
}

TEST(SplitTokens, TakesTokensFromTheBlocksUntilTheEnd) {
  // A clean input goes to the plain reader only after its last token, and
  // one with a fault only after the token before the fault's (in the white
  // space between): everything before is read from the blocks.
  std::string input = "4\n1 2\n3 4\n5 6\n7 8\n2\n-1 1\n1 -1\n";
  std::string faulty = input + "1\n2 y\n";
  for (const SplitShape& shape : {SplitShape{.block_bytes = 3, .overhang = 8, .slots = 2}, SplitShape{}})
    for (const Pipelining& pipelining : {one_thread, two_threads, eight_threads}) {
      for (From from : {From::file, From::pipe}) {
        SCOPED_TRACE(shape_name(shape, pipelining) + (from == From::pipe ? ", through a pipe" : ""));
        auto clean = split<WideProgram>(input, shape, pipelining, "", false, best_reader_kernel(), false, from).plain_from;
        ASSERT_TRUE(clean);
        EXPECT_GE(*clean, input.size() - 1);
        auto at_fault =
            split<WideProgram>(faulty, shape, pipelining, "", false, best_reader_kernel(), false, from).plain_from;
        ASSERT_TRUE(at_fault);
        EXPECT_GE(*at_fault, input.size() + 3);
        EXPECT_LE(*at_fault, input.size() + 4);
      }
    }
}

TEST(SplitTokens, AgreesWithThePlainReaderOnRandomInputs) {
  std::mt19937_64 rng(20261217);
  const char* spaces[] = {" ", "\n", "  ", "\t", "\r\n", " \n ", "\n\n"};
  auto coordinate = [&]() -> std::string {
    switch (rng() % 8) {
      case 0: return std::to_string(static_cast<std::int64_t>(rng()));
      case 1: return "-0";
      case 2: return "+" + std::to_string(rng() % 100);
      case 3: return std::string(rng() % 30, '0') + std::to_string(rng() % 10);
      default: return std::to_string(static_cast<int>(rng() % 21) - 10);
    }
  };
  for (int round = 0; round < 400; ++round) {
    std::string input;
    int cases = static_cast<int>(rng() % 12);
    for (int c = 0; c < cases; ++c) {
      std::uint64_t n = rng() % 4 == 0 ? rng() % 300 : rng() % 6;
      input += (rng() % 10 == 0 ? "+" : "") + std::to_string(n) + spaces[rng() % 7];
      for (std::uint64_t i = 0; i < 2 * n; ++i) input += coordinate() + spaces[rng() % 7];
    }
    // A fault in one round in four: a stray byte, a token cut, a sign alone.
    if (rng() % 4 == 0 && !input.empty()) {
      const char* faults[] = {"x", "-", "?", "1-1", "99999999999999999999"};
      std::size_t at = rng() % input.size();
      input.insert(at, std::string(" ") + faults[rng() % 5] + " ");
    }
    if (rng() % 3 == 0 && !input.empty()) input.pop_back();
    SplitShape shape{.block_bytes = 1 + rng() % 40, .overhang = rng() % 50, .slots = 1 + rng() % 4};
    Pipelining pipelining{.threads = static_cast<unsigned>(1 + rng() % 8), .batch_points = 1 + rng() % 7,
                          .batch_cases = 1 + rng() % 3, .ring = 1 + rng() % 3,
                          .kinds_apart = rng() % 2 != 0, .look_ahead = rng() % 300};
    const ReaderKernel& kernel = round % 2 ? best_reader_kernel() : portable_reader_kernel();
    // Every other round through a pipe, written in pieces of random sizes.
    const From from = round % 4 < 2 ? From::file : From::pipe;
    const std::size_t piece = round % 4 == 3 ? 1 + rng() % 20 : 0;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + shape_name(shape, pipelining) +
                 (from == From::pipe ? ", through a pipe in pieces of up to " + std::to_string(piece) : "") +
                 ", input: " + input);
    bool pairs = round % 3 == 0;
    ASSERT_EQ(split<WideProgram>(input, shape, pipelining, "", pairs, kernel, false, from, piece).outcome,
              plain<WideProgram>(input, pairs));
    ASSERT_EQ(split<NarrowProgram>(input, shape, pipelining, "", pairs, kernel, false, from, piece).outcome,
              plain<NarrowProgram>(input, pairs));
  }
}

// A token longer than the overhang ends the blocks through a pipe as from a
// file: the plain reader takes it over whole, wherever it falls around a
// block's end and the overhang's, and reads it as it would (a coordinate
// with thousands of leading zeros is a number; a number of thousands of
// digits is refused, on its line).
TEST(SplitTokens, ATokenLongerThanTheOverhangIsThePlainReadersThroughAPipe) {
  constexpr Pipelining four_threads{.threads = 4, .batch_points = 3, .batch_cases = 2, .ring = 3, .kinds_apart = true};
  const std::vector<SplitShape> small = {{.block_bytes = 7, .overhang = 5, .slots = 4},
                                         {.block_bytes = 64, .overhang = 1, .slots = 4}};
  struct Row {
    SplitShape shape;
    std::vector<std::size_t> lengths;  // of the long token
  };
  const SplitShape real = split_for(8);
  const std::vector<Row> rows = {
      {small[0], {4, 5, 6, 7, 12, 13, 40}},
      {small[1], {1, 2, 63, 64, 65, 200}},
      {real, {real.overhang - 1, real.overhang, real.overhang + 1, real.block_bytes - 1, real.block_bytes,
              real.block_bytes + 1, 60000, real.block_bytes + real.overhang + 1}},
  };
  for (const Row& row : rows)
    for (std::size_t length : row.lengths)
      // Where the token begins: at a block's start, just before its end, and
      // a little way in.
      for (std::size_t lead : {std::size_t{0}, row.shape.block_bytes - 1, row.shape.block_bytes / 2 + 3}) {
        const std::string pad = lead > 5 ? std::string(lead - 5, ' ') : "";
        const std::string zeros(length, '0');
        const std::string good = "2\n" + pad + "1 " + zeros + "7\n" + zeros + "5 -" + zeros + "3\n1\n1 2\n";
        const std::size_t token_at = 2 + pad.size() + 2;
        const std::string refused = "1\n" + pad + "1\n" + std::string(length, '9') + "\n";
        for (const std::string& input : {good, refused}) {
          const Outcome want = plain<WideProgram>(input);
          for (const Pipelining& pipelining : {one_thread, two_threads, four_threads, eight_threads, default_eight}) {
            SCOPED_TRACE(shape_name(row.shape, pipelining) + ", a token of " + std::to_string(length) +
                         " bytes after " + std::to_string(lead) + (&input == &good ? "" : ", refused"));
            const Split got =
                split<WideProgram>(input, row.shape, pipelining, "", false, best_reader_kernel(), false, From::pipe, 0);
            EXPECT_EQ(got.outcome, want);
            // A token that no block and its overhang can hold is the plain
            // reader's from its first byte on.
            if (&input == &good && length + 1 > row.shape.block_bytes + row.shape.overhang) {
              ASSERT_TRUE(got.plain_from);
              EXPECT_LE(*got.plain_from, token_at);
            }
          }
        }
      }
}

TEST(SplitTokens, ReadsOnlyLargeRegularFiles) {
  SplitShape shape{.least_bytes = 10};
  MemoryFile small("1\n0 0\n"), large("2\n0 0\n1 1\n", "xx");
  EXPECT_FALSE(range_to_split(small.fd(), shape));
  auto range = range_to_split(large.fd(), shape);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->from, 2u);
  EXPECT_EQ(range->to, 12u);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(range_to_split(pipe_ends[0], SplitShape{.least_bytes = 0}));
  EXPECT_FALSE(regular_range(pipe_ends[0]));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_TRUE(regular_range(small.fd()));
}

}  // namespace
}  // namespace diag
