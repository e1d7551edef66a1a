// How cases flow from the reader to the counters: before any read that may
// wait, every case read so far has its line out; faults of either side stop
// both, with the lines before them written; all of it on 1 to 8 threads.
#include "memory_io.hpp"
#include "models.hpp"
#include "run/case_driver.hpp"
#include "run/thread_plan.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace diag {
namespace {

// A sink that another thread may write while the test reads it.
class SharedSink final : public ByteSink {
 public:
  void write(const char* data, std::size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(data, size);
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// A source that hands its input out a piece at a time, like a pipe fed by a
// caller that sends a case and waits for its answer: before every read after
// the first it calls the waiting hook, and then the lines of every case
// complete in what it has handed out must reach the sink without another
// byte, and no more lines than those.
class ConversationSource final : public ByteSource {
 public:
  ConversationSource(std::vector<std::string> pieces, std::vector<std::string> lines_after, WaitingHook& hook,
                     const SharedSink& sink)
      : pieces_(std::move(pieces)), lines_after_(std::move(lines_after)), hook_(hook), sink_(sink) {}

  std::size_t read(char* buffer, std::size_t capacity) override {
    hook_();
    if (next_ > 0) {
      // What must be out now: the lines of the cases in pieces so far.
      const std::string& want = lines_after_[next_ - 1];
      // However long a loaded machine takes; the watchdog is for a line
      // that never comes.
      const auto watchdog = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (sink_.text().size() < want.size() && std::chrono::steady_clock::now() < watchdog)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(sink_.text(), want) << "before piece " << next_;
    }
    if (next_ == pieces_.size()) return 0;
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), capacity);
    std::copy(piece.begin(), piece.end(), buffer);
    return piece.size();
  }

 private:
  std::vector<std::string> pieces_;
  std::vector<std::string> lines_after_;
  WaitingHook& hook_;
  const SharedSink& sink_;
  std::size_t next_ = 0;
};

const std::vector<Pipelining> shapes = {
    {},
    {.threads = 1, .batch_points = 3, .batch_cases = 2, .ring = 2},
    pipelining_for(2),
    pipelining_for(8),
    {.threads = 2, .batch_points = 3, .batch_cases = 2, .ring = 2},
    {.threads = 2, .batch_points = 1, .batch_cases = 1, .ring = 1, .kinds_apart = true},
    {.threads = 3, .batch_points = 3, .batch_cases = 2, .ring = 3, .kinds_apart = true},
    {.threads = 8, .batch_points = 3, .batch_cases = 2, .ring = 4, .kinds_apart = true},
    {.threads = 3, .batch_points = 100, .batch_cases = 3, .ring = 3, .kinds_apart = true},
    {.threads = 8, .batch_points = 3, .batch_cases = 2, .ring = 6, .kinds_apart = true, .kind_slices = 3,
     .least_part_run = 2},
    {.threads = 3, .batch_points = 100, .batch_cases = 3, .ring = 4, .kinds_apart = true, .kind_slices = 2,
     .least_part_run = 3},
};

std::string shape_name(const Pipelining& p) {
  return std::to_string(p.threads) + " threads, batches of " + std::to_string(p.batch_points) + " points, " +
         std::to_string(p.batch_cases) + " cases, ring " + std::to_string(p.ring) + ", " +
         (p.kinds_apart ? "kinds apart in " + std::to_string(p.kind_slices) + " slices" : "kinds together");
}

TEST(CasePipeline, EveryLineIsOutBeforeTheReaderWaits) {
  // Pieces as a caller sends them: a case cut inside a point, cases that end
  // with their piece, a piece of several cases and the start of the next,
  // empty cases, a large case.
  std::string large = "5000\n";
  for (int k = 0; k < 5000; ++k) large += std::to_string(k) + " " + std::to_string(3 * k % 7) + "\n";
  const std::vector<std::string> pieces = {"2\n0 0\n1", " 1\n", "0\n", "3 0 0 1 1 2 2\n1 5 5\n2 3 ", "3 3 3\n",
                                           large, "0\n0\n"};
  const std::vector<std::string> lines_after = {
      "",
      "0.5\n",
      "0.5\n0\n",
      "0.5\n0\n0.666667\n0\n",
      "0.5\n0\n0.666667\n0\n1\n",
      "0.5\n0\n0.666667\n0\n1\n" + model::printf_g(static_cast<double>(model::pair_total([] {
                                                  model::Points points;
                                                  for (int k = 0; k < 5000; ++k) points.emplace_back(k, 3 * k % 7);
                                                  return points;
                                                }())) / 25e6) + "\n",
  };
  std::vector<std::string> all_lines = lines_after;
  all_lines.push_back(lines_after.back() + "0\n0\n");
  for (const Pipelining& shape : shapes) {
    SCOPED_TRACE(shape_name(shape));
    SharedSink sink;
    LineWriter out(sink);
    WaitingHook hook;
    ConversationSource source(pieces, all_lines, hook, sink);
    TokenReader in(source, 1 << 16);
    DiagonalTally<std::uint64_t> tally;
    CaseResult result = run_cases<WideProgram>(in, out, tally, {.pipelining = shape}, &hook);
    out.flush();
    EXPECT_EQ(result.status, ExitStatus::success) << result.message;
    EXPECT_EQ(sink.text(), all_lines.back());
    EXPECT_FALSE(hook.call) << "the hook outlives the reader";
  }
}

// The same through a pipe whose parse every thread shares: the test sends a
// piece, and the lines of every case complete in it must come without
// another byte.
TEST(CasePipeline, EveryLineIsOutBeforeASplitStreamWaits) {
  std::string large = "5000\n";
  for (int k = 0; k < 5000; ++k) large += std::to_string(k) + " " + std::to_string(3 * k % 7) + "\n";
  const std::vector<std::string> pieces = {"2\n0 0\n1", " 1\n", "0\n", "3 0 0 1 1 2 2\n1 5 5\n2 3 ", "3 3 3\n",
                                           large, "0\n0\n"};
  const std::string large_line = model::printf_g(static_cast<double>(model::pair_total([] {
                                   model::Points points;
                                   for (int k = 0; k < 5000; ++k) points.emplace_back(k, 3 * k % 7);
                                   return points;
                                 }())) / 25e6) + "\n";
  const std::vector<std::string> lines_after = {
      "", "0.5\n", "0.5\n0\n", "0.5\n0\n0.666667\n0\n", "0.5\n0\n0.666667\n0\n1\n",
      "0.5\n0\n0.666667\n0\n1\n" + large_line, "0.5\n0\n0.666667\n0\n1\n" + large_line + "0\n0\n",
  };
  for (const SplitShape& split : {SplitShape{.block_bytes = 7, .overhang = 4, .slots = 3}, split_for(8)})
    for (const Pipelining& shape : {pipelining_for(2), pipelining_for(3), pipelining_for(8), shapes[5]}) {
      SCOPED_TRACE(shape_name(shape) + ", blocks of " + std::to_string(split.block_bytes));
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      SharedSink sink;
      LineWriter out(sink);
      WaitingHook hook;
      CaseResult result;
      std::thread program([&] {
        SplitTokens in(SplitTokens::Stream{}, ends[0], "input", split, [&hook] { hook(); });
        DiagonalTally<std::uint64_t> tally;
        result = run_cases<WideProgram>(in, out, tally, {.pipelining = shape}, &hook);
        out.flush();
      });
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_EQ(::write(ends[1], pieces[i].data(), pieces[i].size()), static_cast<ssize_t>(pieces[i].size()));
        // The lines come however long a loaded machine takes; only a line
        // that never comes (the program waits for the next piece) meets the
        // watchdog, which no honest run comes near.
        const auto watchdog = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (sink.text().size() < lines_after[i].size() && std::chrono::steady_clock::now() < watchdog)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(sink.text(), lines_after[i]) << "after piece " << i;
      }
      ::close(ends[1]);
      program.join();
      ::close(ends[0]);
      EXPECT_EQ(result.status, ExitStatus::success) << result.message;
      EXPECT_EQ(sink.text(), lines_after.back());
    }
}

// A source that fails after its bytes, as a disk or a network may.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (done_) throw EnvironmentError("can't read: Input/output error");
    done_ = true;
    std::size_t n = std::min(capacity, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    return n;
  }

 private:
  std::string data_;
  bool done_ = false;
};

// A sink that fails from its `fail_from`-th write on.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(int fail_from) : fail_from_(fail_from) {}
  void write(const char* data, std::size_t size) override {
    if (++writes_ >= fail_from_) throw EnvironmentError("can't write standard output: No space left on device");
    text.append(data, size);
  }
  std::string text;

 private:
  int fail_from_;
  int writes_ = 0;
};

TEST(CasePipeline, FaultsOfEitherSideStopBothWithTheLinesBeforeThem) {
  for (const Pipelining& shape : shapes) {
    SCOPED_TRACE(shape_name(shape));
    {
      // The input can't be read on: the cases read before still get lines.
      FailingSource source("2 0 0 1 1\n0\n3 0 0 1 1");
      MemorySink sink;
      LineWriter out(sink);
      TokenReader in(source);
      DiagonalTally<std::uint64_t> tally;
      EXPECT_THROW(run_cases<WideProgram>(in, out, tally, {.pipelining = shape}), EnvironmentError);
      out.flush();
      EXPECT_EQ(sink.text, "0.5\n0\n");
    }
    {
      // The output can't be written: the counter's fault stops the reader.
      std::string many;
      // (More cases than the batches in flight on any shape hold.)
      for (int k = 0; k < 100000; ++k) many += "1 5 7\n";
      MemorySource source(many, 100);
      FailingSink sink(2);
      LineWriter out(sink, 64);
      TokenReader in(source, 100);
      DiagonalTally<std::uint64_t> tally;
      EXPECT_THROW(run_cases<WideProgram>(in, out, tally, {.pipelining = shape}), EnvironmentError);
      // It stopped long before the end of the input.
      EXPECT_LT(source.reads(), 100000u * 6 / 100 / 2);
    }
  }
}

TEST(CasePipeline, ARefusedPairTotalStopsTheReaderAtItsCase) {
  // 46342 copies of one point: diagnarrow refuses the case before reading
  // anything after it, whatever the threads, and the lines before it stay.
  std::string refused = "46342\n";
  for (int k = 0; k < 46342; ++k) refused += "3 4\n";
  std::string after;
  for (int k = 0; k < 1000; ++k) after += "1 5 5\n";
  std::string input = "1 0 0\n" + refused + after;
  for (const Pipelining& shape : shapes) {
    SCOPED_TRACE(shape_name(shape));
    // Read in pieces of 1000 bytes: nothing after the piece where the
    // refused case's last point ends.
    MemorySource source(input, 1000);
    MemorySink sink;
    LineWriter out(sink);
    TokenReader in(source, 1000);
    DiagonalTally<std::uint32_t> tally;
    CaseResult result = run_cases<NarrowProgram>(in, out, tally, {.pipelining = shape});
    out.flush();
    EXPECT_EQ(result.status, ExitStatus::bad_input);
    EXPECT_EQ(result.message,
              "line 46344: case 2: the pair total of its 46342 points reaches 2^32, beyond diagnarrow's range; "
              "diagwide handles it");
    EXPECT_EQ(sink.text, "0\n");
    EXPECT_EQ(source.reads(), (input.size() - after.size() - 1) / 1000 + 1);
  }
}

}  // namespace
}  // namespace diag
