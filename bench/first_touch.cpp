// How long this machine takes to touch fresh memory: maps N MiB (default
// 100) of new anonymous pages, writes one byte per page, then writes all of
// it again.  The first pass pays the page faults, the second only the stores.
// Then the same for a second mapping whose pages are faulted in by one
// madvise(MADV_POPULATE_WRITE) call, as the count tables do.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  std::size_t size = mib << 20;
  auto start = std::chrono::steady_clock::now();
  auto* p = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) return 1;
  for (std::size_t i = 0; i < size; i += 4096) p[i] = 1;
  auto touched = std::chrono::steady_clock::now();
  std::memset(p, 2, size);
  auto written = std::chrono::steady_clock::now();
  auto* q = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (q == MAP_FAILED) return 1;
  auto mapped = std::chrono::steady_clock::now();
#ifdef MADV_POPULATE_WRITE
  madvise(q, size, MADV_POPULATE_WRITE);
#endif
  auto populated = std::chrono::steady_clock::now();
  std::memset(q, 2, size);
  auto written_again = std::chrono::steady_clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("%zu MiB: first touch page by page %.1f ms, write again %.1f ms\n", mib, ms(start, touched),
              ms(touched, written));
  std::printf("%zu MiB: populated in one call %.1f ms, write %.1f ms\n", mib, ms(mapped, populated),
              ms(populated, written_again));
}
