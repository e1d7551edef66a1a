// Moving a new thread off its creator's CPU: it lands elsewhere, and keeps
// every CPU it was allowed before.
#include "thread_placement.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace diag {
namespace {

bool same(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

TEST(ThreadPlacement, MovesOffTheCreatorsCpuAndKeepsItsMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: nowhere to move to";
  const int creator = current_cpu();
  ASSERT_GE(creator, 0);
  int before = -1, landed = -1;
  cpu_set_t after;
  std::thread thread([&] {
    // Onto the creator's CPU first, as a new thread often starts, with the
    // whole mask back.
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(creator, &only);
    sched_setaffinity(0, sizeof only, &only);
    sched_setaffinity(0, sizeof allowed, &allowed);
    before = current_cpu();
    move_off_cpu(creator);
    landed = current_cpu();
    sched_getaffinity(0, sizeof after, &after);
  });
  thread.join();
  ASSERT_EQ(before, creator);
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

}  // namespace
}  // namespace diag
