// A log's count shared with helper threads: every part counted once, in
// whatever ranges and on whatever threads, the sum taken once; ranges a
// helper fails on counted again by the asker; an asker that fails leaves
// no helper in its log.  Real threads, against a log that records each
// part's counts, and against a key log and a map.
#include "run/log_count_help.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/pair_total.hpp"
#include "count/key_log.hpp"

namespace diag {
namespace {

thread_local bool on_helper = false;

// A log of `parts` parts, part i of weight i + 1 and one key, that records
// how often each part is counted, and fails where told.
struct RecordingLog {
  struct PartCount {
    u128 total = 0;
    std::size_t distinct = 0;
  };
  struct CountScratch {};

  RecordingLog(std::size_t parts, std::size_t entries) : parts_(parts), size_(entries), times_(new std::atomic<int>[parts]) {
    for (std::size_t i = 0; i < parts; ++i) times_[i] = 0;
  }
  std::size_t parts() const { return parts_; }
  std::size_t size() const { return size_; }
  bool counted() const { return counted_; }
  PartCount count_parts(std::size_t first, std::size_t last, CountScratch&) const {
    if (withdrawn) late = true;
    if ((on_helper && helpers_fail) || (!on_helper && asker_fails)) throw std::bad_alloc();
    PartCount c;
    for (std::size_t i = first; i < last; ++i) {
      ++times_[i];
      c.total += i + 1;
      ++c.distinct;
    }
    return c;
  }
  void take_count(PartCount c) {
    taken = c;
    counted_ = true;
  }
  int times(std::size_t part) const { return times_[part]; }

  std::size_t parts_, size_;
  std::unique_ptr<std::atomic<int>[]> times_;
  bool counted_ = false;
  PartCount taken;
  std::atomic<bool> helpers_fail{false};
  bool asker_fails = false;
  // Set once count() has returned: a range counted after it is a helper
  // left in the log.
  std::atomic<bool> withdrawn{false};
  mutable std::atomic<bool> late{false};
};

// Threads that help whenever there is a range, until stopped.
template <class Log>
struct Helpers {
  Helpers(LogCountHelp<Log>& help, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this, &help] {
        on_helper = true;
        typename Log::CountScratch scratch;
        while (!stop)
          if (!help.help(scratch)) std::this_thread::yield();
      });
  }
  ~Helpers() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

TEST(LogCountHelp, CountsEveryPartOnceWhateverTheRangesAndHelpers) {
  struct Row {
    const char* name;
    std::size_t parts, entries, range_entries;
    unsigned helpers;
    bool helpers_fail;
  };
  const Row rows[] = {
      {"two parts, two ranges, no helper", 2, 100, 50, 0, false},
      {"two parts, one helper", 2, 100, 50, 1, false},
      {"seven parts in three ranges", 7, 300, 100, 3, false},
      {"as many ranges as parts", 64, 1 << 20, 1, 3, false},
      {"more parts than ranges may be", 1000, 1 << 20, 1, 3, false},
      {"uneven ranges", 1000, 1000, 17, 2, false},
      {"every helper fails", 100, 1 << 20, 1, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int round = 0; round < 20; ++round) {
      RecordingLog log(row.parts, row.entries);
      log.helpers_fail = row.helpers_fail;
      std::atomic<unsigned> rung{0};
      LogCountHelp<RecordingLog> help(1, row.range_entries, [&](unsigned most) { rung += most; });
      help.open();
      {
        Helpers<RecordingLog> helpers(help, row.helpers);
        help.count(log);
        log.withdrawn = true;
      }
      ASSERT_TRUE(log.counted());
      EXPECT_FALSE(log.late);
      u128 want = 0;
      for (std::size_t i = 0; i < row.parts; ++i) {
        ASSERT_EQ(log.times(i), 1) << "part " << i;
        want += i + 1;
      }
      EXPECT_EQ(log.taken.total, want);
      EXPECT_EQ(log.taken.distinct, row.parts);
      const std::size_t ranges = std::min({row.parts, row.entries / row.range_entries, std::size_t{64}});
      EXPECT_EQ(rung, ranges - 1);
    }
  }
}

TEST(LogCountHelp, LeavesALogItShouldNotShareToCountItself) {
  struct Row {
    const char* name;
    std::size_t parts, entries;
    bool open, counted;
  };
  const Row rows[] = {
      {"before the input is all read", 100, 1000, false, false},
      {"below the least entries", 100, 99, true, false},
      {"one part", 1, 1000, true, false},
      {"too few entries for two ranges", 100, 199, true, false},
      {"counted already", 100, 1000, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingLog log(row.parts, row.entries);
    log.counted_ = row.counted;
    bool rung = false;
    LogCountHelp<RecordingLog> help(100, 100, [&](unsigned) { rung = true; });
    if (row.open) help.open();
    Helpers<RecordingLog> helpers(help, 2);
    help.count(log);
    EXPECT_EQ(log.counted(), row.counted);
    EXPECT_FALSE(rung);
    for (std::size_t i = 0; i < row.parts; ++i) EXPECT_EQ(log.times(i), 0);
  }
  // Off altogether.
  RecordingLog log(100, 1000);
  LogCountHelp<RecordingLog> help(0, 1, {});
  help.open();
  help.count(log);
  EXPECT_FALSE(log.counted());
}

TEST(LogCountHelp, AnAskerThatFailsLeavesTheLogUncountedAndNoHelperInIt) {
  for (unsigned helpers_n : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers_n);
    for (int round = 0; round < 50; ++round) {
      // The helpers fail too, so that the asker is left ranges to count
      // (helpers quick enough would take them all).
      RecordingLog log(64, 1 << 20);
      log.asker_fails = true;
      log.helpers_fail = true;
      LogCountHelp<RecordingLog> help(1, 1, {});
      help.open();
      Helpers<RecordingLog> helpers(help, helpers_n);
      EXPECT_THROW(help.count(log), std::bad_alloc);
      log.withdrawn = true;
      EXPECT_FALSE(log.counted());
      // The job is off the board: nothing more is taken from it.
      typename RecordingLog::CountScratch scratch;
      EXPECT_FALSE(help.help(scratch));
      std::this_thread::yield();
      EXPECT_FALSE(log.late);
    }
  }
}

TEST(LogCountHelp, AKeyLogCountedWithHelpCountsAsAMapDoes) {
  using Log = KeyLog<std::uint64_t>;
  std::mt19937_64 rng(5);
  LogCountHelp<Log> help(1000, 500, {});
  help.open();
  Helpers<Log> helpers(help, 3);
  Log log(rng(), 1, 4, 64);
  for (std::size_t n : {1000u, 30000u, 200000u}) {
    SCOPED_TRACE(n);
    std::unordered_map<std::uint64_t, std::uint64_t> model;
    log.plan(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Nearly all new, some repeated, some alike in their low half.
      const std::uint64_t key = i % 7 == 0 ? rng() % 50 : (i % 3 == 0 ? rng() << 32 : rng());
      log.add(key);
      ++model[key];
    }
    u128 want = 0;
    for (auto [key, c] : model) want += u128{c} * (c - 1);
    help.count(log);
    ASSERT_TRUE(log.counted());
    EXPECT_EQ(u128{log.pair_total()}, want);
    EXPECT_EQ(log.distinct(), model.size());
    log.clear();
  }
}

}  // namespace
}  // namespace diag
