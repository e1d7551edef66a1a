// diag: how often pairs of integer points share a diagonal, counted in the
// caller's process.  The C++ interface of libdiag; diag.h is its C twin.
//
// A case is a list of points (x, y), each coordinate a signed 64-bit integer.
// Its pair total is the number of ordered pairs of different points on a
// common diagonal: for every diagonal x + y = s, and every diagonal y - x = d,
// with c points on it, c * (c - 1).  The sums and differences are exact: two
// points share a diagonal only when their true sums (or differences) are
// equal, however near +-2^63 the coordinates are.  Its statistic is the pair
// total divided by the square of the number of points (0 for no points).
//
// - The wide statistic is what diagwide writes: the exact total and n * n,
//   each rounded to double, then divided.
// - The narrow statistic is what diagnarrow writes: in single precision, for
//   cases of at most 65535 points whose pair total stays below 2^32; beyond
//   that range the call throws NarrowRangeError, with diagnarrow's words.
//
// Errors are exceptions: std::invalid_argument for arrays that don't fit
// together, NarrowRangeError (a std::overflow_error) for the narrow range,
// std::bad_alloc when memory runs out (CaseOutOfMemory, naming the case, from
// the calls over many cases).  A Tally whose add() threw is left empty, as
// after reset().
//
// Memory.  A Tally holds memory in proportion to the distinct diagonals of
// its case, never to the pairs.  reset() keeps what it holds for the next
// case within a bound and gives the rest back: for each kind of diagonal,
// 8 MiB for each of its two tables, 16 MiB of direct counts, 16 MiB for
// each of its two key logs and 1 MiB for a sorted list of its keys, 130 MiB
// at most in all.  So many small cases
// allocate nothing after the first.
//
// Threads.  A Tally is used by one thread at a time; different tallies and
// the free functions may be used by any number of threads at once.
#pragma once

#if __cplusplus < 202002L
#error "diag.hpp needs C++20 (-std=c++20); diag.h is the interface for C and older C++"
#else

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#define DIAG_API __attribute__((visibility("default")))

namespace diag {

// Pair totals: exact to 2^128.
using uint128 = unsigned __int128;

// The largest case the narrow statistic takes, and the first pair total it
// refuses.
inline constexpr std::uint64_t narrow_max_points = 65535;
inline constexpr std::uint64_t narrow_first_refused_pairs = std::uint64_t{1} << 32;

// A case beyond the narrow range.  what() says why, in diagnarrow's words
// ("its 70000 points are beyond diagnarrow's range of 65535 points a case"),
// preceded by "case K: " when it comes from a call over many cases, where
// case_index() is K (counted from 0); otherwise case_index() is 0.
class DIAG_API NarrowRangeError : public std::overflow_error {
 public:
  NarrowRangeError(const std::string& what, std::size_t case_index);
  std::size_t case_index() const noexcept { return case_index_; }

 private:
  std::size_t case_index_;
};

// Memory ran out while a call over many cases counted case case_index()
// (counted from 0); what() is "case K: out of memory".
class DIAG_API CaseOutOfMemory : public std::bad_alloc {
 public:
  explicit CaseOutOfMemory(std::size_t case_index);
  const char* what() const noexcept override { return what_; }
  std::size_t case_index() const noexcept { return case_index_; }

 private:
  std::size_t case_index_;
  char what_[48];
};

// One case, given point by point or in spans, whose pair total and statistic
// may be asked for at any time.
class DIAG_API Tally {
 public:
  Tally();
  ~Tally();
  Tally(Tally&&) noexcept;
  Tally& operator=(Tally&&) noexcept;

  // A hint: the case will have `points` points in all.  A table may then
  // grow to its size at once.  Nothing goes wrong if fewer or more come.
  void expect(std::uint64_t points);

  void add(std::int64_t x, std::int64_t y);
  // Point i is (x[i], y[i]); the spans must be of the same length.
  void add(std::span<const std::int64_t> x, std::span<const std::int64_t> y);
  // Point i is (xy[2i], xy[2i + 1]); the length must be even.
  void add_interleaved(std::span<const std::int64_t> xy);

  // The points added since the tally was made or reset.
  std::uint64_t points() const;
  // The exact pair total of those points.
  uint128 pairs() const;
  // The wide statistic (as diagwide writes it).
  double statistic() const;
  // The narrow statistic and pair total (as diagnarrow writes them); they
  // throw NarrowRangeError beyond the narrow range.
  float narrow_statistic() const;
  std::uint32_t narrow_pairs() const;

  // Empties the tally for the next case, keeping its memory within the
  // bound above.
  void reset();

  // Adds the counts of `other` (which may be this tally): this tally then
  // gives the results of one fed the points of both, whatever routes their
  // keys took, and `other` is unchanged.  Time and memory in proportion to
  // the distinct diagonals of `other`.  std::invalid_argument, with this
  // tally as it was, when the two hold more than 2^63 - 1 points in all; a
  // merge that runs out of memory leaves this tally empty.
  void merge(const Tally& other);
  // The same for the counts of a saved form (below), without a tally made
  // of them first.  Bytes that are not one throw as load() does, changing
  // nothing.
  void merge(std::span<const unsigned char> saved);

  // The tally's counts as bytes to keep or send: the same on every machine
  // (diag.h describes them), at most 16 bytes a diagonal of each kind and
  // 96 bytes more.
  std::vector<unsigned char> save() const;
  // A tally of the counts of bytes that save() gave, here or elsewhere.
  // std::invalid_argument, starting "not a saved tally: ", for bytes that
  // are not such a tally: cut short, changed, or of another version.
  static Tally load(std::span<const unsigned char> bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One case in one call, with a tally of the calling thread kept from call
// to call.  A large case (65,536 points or more) counts its two kinds of
// diagonal on two threads unless `threads` is 1, and with six threads or
// more (`threads` 0: every CPU the process may use) each kind in slices,
// on up to `threads` threads (at most 16, and no more than those CPUs); a
// large case of scattered keys on every such thread, each keeping the keys
// of the points it reads.  The narrow range has no case that large.
DIAG_API uint128 pairs(std::span<const std::int64_t> x, std::span<const std::int64_t> y, unsigned threads = 0);
DIAG_API double statistic(std::span<const std::int64_t> x, std::span<const std::int64_t> y, unsigned threads = 0);
DIAG_API float narrow_statistic(std::span<const std::int64_t> x, std::span<const std::int64_t> y);
DIAG_API std::uint32_t narrow_pairs(std::span<const std::int64_t> x, std::span<const std::int64_t> y);

// The results of a pair total of `points` points, as the calls above give
// them: the narrow ones throw NarrowRangeError beyond the narrow range.
DIAG_API double statistic_of(uint128 pairs, std::uint64_t points);
DIAG_API float narrow_statistic_of(uint128 pairs, std::uint64_t points);
DIAG_API std::uint32_t narrow_pairs_of(uint128 pairs, std::uint64_t points);

// Many cases in one call.  Case k is the points offsets[k] to
// offsets[k + 1] - 1 of x and y; so `offsets` holds one more entry than
// there are cases, never decreasing, the last at most the points given, and
// `out` has room for a result a case.  The cases are counted on up to
// `threads` threads (0: as many as the CPUs the process may run on), each
// taking a run of whole cases (with one run, a call of one case or of few
// points, a large case is counted on those threads as the one-case calls
// count it); results land in their cases' places, and
// only when the call returns: a call that throws has written none, but for
// a narrow call that meets a case beyond the range, which throws
// NarrowRangeError for the first such case after writing the results
// before it.  Out of memory is CaseOutOfMemory for the first case that
// could not be counted.
struct Cases {
  std::span<const std::int64_t> x;
  std::span<const std::int64_t> y;
  std::span<const std::uint64_t> offsets;
};
DIAG_API void pairs(const Cases& cases, std::span<uint128> out, unsigned threads = 0);
DIAG_API void statistics(const Cases& cases, std::span<double> out, unsigned threads = 0);
DIAG_API void narrow_statistics(const Cases& cases, std::span<float> out, unsigned threads = 0);
DIAG_API void narrow_pairs(const Cases& cases, std::span<std::uint32_t> out, unsigned threads = 0);

// The library's version, "MAJOR.MINOR.PATCH".
DIAG_API const char* library_version();

}  // namespace diag

#endif  // C++20
