// The reader's kernels for points: one list, in order of preference, each
// with its name, its CPU test and its entry point.  The best one the CPU
// runs is picked once, on first use; the tests and the fuzz target go
// through the same list, so every kernel is checked against the others.
//
// Contract of every kernel's read_points(in, points, count): reads up to
// `count` points, x then y each, from the reader into `points`, and returns
// how many coordinates it read: 2 * count, or fewer when the next one is a
// fault, which the reader has then recorded.  All kernels read the same
// values and stop on the same faults, with the same lines and tokens.
//
// Contract of look_ahead(in, values, ends, max): reads up to `max` tokens
// from the reader's cursor on, each as a coordinate, into `values`, with the
// cursor after each in `ends`, without moving the cursor; it stops at or
// before the first token that its fast path can't settle from the block in
// hand, so that it never reads input and never records a fault.  Where
// kernels stop may differ; what they read never does.
//
// The vector kernels classify 64 bytes at a time (classify(p), one bit a
// byte: bit i for p[i]) and take every token that ends inside them straight
// from the bit masks; anything unusual goes to the reader's careful path.
// This file and its .cpp, with pair_kernels.* and the feature checks of
// first_supported.hpp, are the only places that know about CPU features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace diag {

class TokenReader;
struct Point;

// What 64 bytes hold, a bit a byte.
struct ByteClasses {
  std::uint64_t space;  // white space
  std::uint64_t sign;   // '-' or '+'
  std::uint64_t minus;  // '-'
  std::uint64_t bad;    // anything that is neither white space, a digit nor a sign
  bool operator==(const ByteClasses&) const = default;
};

struct ReaderKernel {
  std::string_view name;
  bool (*supported)();  // whether this CPU runs it
  std::size_t (*read_points)(TokenReader& in, Point* points, std::size_t count);
  std::size_t (*look_ahead)(TokenReader& in, std::int64_t* values, const char** ends, std::size_t max);
  // The kernel's classifier, for the tests; null for the portable kernel.
  ByteClasses (*classify)(const char* p);
};

// Every kernel, the most preferred first; the last one is the portable
// kernel, which runs everywhere.
std::span<const ReaderKernel> reader_kernels();

// The first kernel of the list that this CPU runs, picked once.
const ReaderKernel& best_reader_kernel();
const ReaderKernel& portable_reader_kernel();

}  // namespace diag
