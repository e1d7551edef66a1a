// The kernels that count equal pairs among the keys of a small case: one
// list, in order of preference, each with its name, its CPU test and its
// entry point, the best one the CPU runs picked once (as the reader's
// kernels are, reader_kernels.hpp).
//
// Contract of every kernel's equal_pairs(a, b, n): the number of pairs
// i < j < n with a[i] == a[j], plus those with b[i] == b[j].  n is at most max_keys; the arrays hold max_keys keys, and the
// kernels may read those from n up to the next multiple of four (which the
// caller sets to anything) but never count them.  All kernels give the same
// count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace diag {

struct PairKernel {
  static constexpr std::size_t max_keys = 32;
  std::string_view name;
  bool (*supported)();  // whether this CPU runs it
  std::uint64_t (*equal_pairs)(const std::uint64_t* a, const std::uint64_t* b, std::size_t n);
  // Up to how many keys it is the faster way than the tables, at most
  // max_keys, as measured for each kernel (doc/design.md).
  std::size_t pays_up_to;
};

// Every kernel, the most preferred first; the last is the portable one.
std::span<const PairKernel> pair_kernels();

// The first kernel of the list that this CPU runs, picked once.
const PairKernel& best_pair_kernel();

}  // namespace diag
