// Mapped zeroed memory faults in only what it is asked to: a block mapped or
// grown without its pages keeps them out until populate_zeroed() brings a
// part in (from the page that holds the part's first byte), and a key log
// faults in its room as it fills it, not all of a room it has just doubled.
#include "base/zeroed_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>

#include "count/key_log.hpp"

namespace diag {
namespace {

constexpr std::size_t page = 4096;

// Whether each page of [memory, memory + pages * page) is resident.
std::vector<bool> resident(const void* memory, std::size_t pages) {
  std::vector<unsigned char> flags(pages);
  EXPECT_EQ(mincore(const_cast<void*>(memory), pages * page, flags.data()), 0);
  std::vector<bool> in(pages);
  for (std::size_t i = 0; i < pages; ++i) in[i] = flags[i] & 1;
  return in;
}

// Faulting pages in with one call is a hint the kernel may not take (before
// Linux 5.14); the checks that it was taken need it.
bool kernel_populates() {
#ifdef MADV_POPULATE_WRITE
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  bool ok = probe != MAP_FAILED && madvise(probe, page, MADV_POPULATE_WRITE) == 0;
  if (probe != MAP_FAILED) munmap(probe, page);
  return ok;
#else
  return false;
#endif
}

// The process's resident bytes, from /proc/self/statm.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ZeroedMemory, FaultsInOnlyThePagesAskedFor) {
  if (!kernel_populates() || sysconf(_SC_PAGESIZE) != page) GTEST_SKIP() << "the kernel can't fault pages in at once";
  constexpr std::size_t pages = 64;
  auto* block = static_cast<unsigned char*>(allocate_zeroed(pages * page, true, false));
  EXPECT_EQ(resident(block, pages), std::vector<bool>(pages, false));

  // A part that starts within a page and ends within another: those pages
  // and the ones between, no more.
  populate_zeroed(block + 5 * page + 100, 2 * page);
  std::vector<bool> expected(pages, false);
  expected[5] = expected[6] = expected[7] = true;
  EXPECT_EQ(resident(block, pages), expected);

  // Grown without its pages: the old ones and their bytes stay, the new ones
  // stay out until asked for, and read as zero.
  block[5 * page + 100] = 42;
  block = static_cast<unsigned char*>(extend_zeroed(block, pages * page, 2 * pages * page, false));
  EXPECT_EQ(block[5 * page + 100], 42);
  EXPECT_EQ(resident(block + pages * page, pages), std::vector<bool>(pages, false));
  populate_zeroed(block + pages * page, pages * page);
  EXPECT_EQ(resident(block + pages * page, pages), std::vector<bool>(pages, true));
  for (std::size_t i = pages * page; i < 2 * pages * page; ++i) ASSERT_EQ(block[i], 0) << i;
  release(block, 2 * pages * page, true);

  // By default a block comes with all of its pages.
  block = static_cast<unsigned char*>(allocate_zeroed(pages * page, true));
  EXPECT_EQ(resident(block, pages), std::vector<bool>(pages, true));
  release(block, pages * page, true);
}

TEST(ZeroedMemory, AKeyLogFaultsInTheRoomItFillsNotAllOfIt) {
  if (!kernel_populates()) GTEST_SKIP() << "the kernel can't fault pages in at once";
  // Room for 2^21 entries (16 MiB), of which a thousand keys fill a few
  // chunks: faulting in all of the room would take 16 MiB at once.
  const std::size_t before = resident_bytes();
  KeyLog<std::uint64_t> log(1, std::size_t{1} << 21);
  log.plan(1000);
  for (std::uint64_t key = 1; key <= 1000; ++key) log.add(key * 0x9e3779b97f4a7c15u);
  EXPECT_EQ(log.distinct(), 1000u);
  EXPECT_LT(resident_bytes() - before, std::size_t{4} << 20);
}

}  // namespace
}  // namespace diag
