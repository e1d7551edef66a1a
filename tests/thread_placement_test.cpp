// Moving a thread off a CPU: it lands elsewhere, and keeps every CPU it was
// allowed before; a spread of threads moves the one that finds itself on
// another's CPU.
#include "base/thread_placement.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace diag {
namespace {

bool same(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

// Puts the calling thread on `cpu`, then gives it `allowed` back, and says
// whether it is still there: it stays until the scheduler moves it, which on
// an idle machine it does not do at once, but on a busy one (the tests run
// side by side) may; the tests then try again.
bool land_on(int cpu, const cpu_set_t& allowed) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  sched_setaffinity(0, sizeof only, &only);
  sched_setaffinity(0, sizeof allowed, &allowed);
  return current_cpu() == cpu;
}

constexpr int attempts = 1000;

TEST(ThreadPlacement, MovesOffTheCreatorsCpuAndKeepsItsMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: nowhere to move to";
  const int creator = current_cpu();
  ASSERT_GE(creator, 0);
  bool landed_there = false;
  int landed = -1;
  cpu_set_t after;
  std::thread thread([&] {
    // Onto the creator's CPU first, as a new thread often starts.
    for (int attempt = 0; attempt < attempts && !landed_there; ++attempt) {
      if (!land_on(creator, allowed)) continue;
      landed_there = true;
      move_off_cpu(creator);
      landed = current_cpu();
      sched_getaffinity(0, sizeof after, &after);
    }
  });
  thread.join();
  ASSERT_TRUE(landed_there);
  EXPECT_NE(landed, creator);
  EXPECT_TRUE(CPU_ISSET(landed, &allowed));
  EXPECT_TRUE(same(after, allowed));

  // Nothing to do for an unknown CPU, or one the thread may not run on.
  std::thread unknown([&] {
    move_off_cpu(-1);
    move_off_cpu(CPU_SETSIZE);
    sched_getaffinity(0, sizeof after, &after);
  });
  unknown.join();
  EXPECT_TRUE(same(after, allowed));
}

TEST(ThreadPlacement, ASpreadMovesTheThreadThatFindsItselfOnAnothersCpu) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: nowhere to move to";
  bool done = false;
  int first = -1, apart = -1, alone = -1;
  cpu_set_t after;
  std::thread thread([&] {
    for (int attempt = 0; attempt < attempts && !done; ++attempt) {
      first = current_cpu();
      CpuSpread spread(3);
      spread.here(0);  // thread 0 is here
      // Thread 2, on the same CPU (as after a wake-up there), moves off it.
      if (!land_on(first, allowed)) continue;
      spread.here(2);
      apart = current_cpu();
      sched_getaffinity(0, sizeof after, &after);
      // Thread 0, back on its CPU, which thread 2 left, stays there.
      if (!land_on(first, allowed)) continue;
      spread.here(0);
      alone = current_cpu();
      // Moved by the scheduler since (onto side 1's CPU, say): again.
      done = alone == first;
    }
  });
  thread.join();
  ASSERT_TRUE(done);
  EXPECT_NE(apart, first);
  EXPECT_TRUE(same(after, allowed));
  EXPECT_EQ(alone, first);
  // A thread beyond those looked at is left where it is.
  CpuSpread none(0);
  none.here(0);
}

}  // namespace
}  // namespace diag
