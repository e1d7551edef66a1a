// A tally's saved form: the bytes that carry its counts from one process or
// machine to another (include/diag/diag.h describes them, byte by byte).
//
// Contract:
// - save(tally) gives the bytes of a tally's counts: its points and every
//   key of each kind of diagonal with its count.  Each kind's direct counts
//   are written as a run (a count a key of the range) where that takes
//   fewer bytes than writing their keys; every other key takes 8 bytes and
//   its count's varint, so at most 16 bytes a key a kind.
// - load(bytes, tally) counts them into an emptied tally, which then gives
//   the pair total and statistics of the tally saved (its keys may go by
//   other routes).  Bytes that are not a saved tally, a truncated or
//   corrupted one or one of another version, throw std::invalid_argument
//   saying which; the tally is then left empty.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "library/library_tally.hpp"

namespace diag::library {

std::vector<unsigned char> save(const CaseTally& tally);
void load(std::span<const unsigned char> bytes, CaseTally& tally);
// Adds the counts of a saved form to a tally, empty or not: the bytes are
// read through once to check them (refusals change nothing), then again to
// add.  A tally that runs out of memory on the way is left empty.
void merge_saved(std::span<const unsigned char> bytes, CaseTally& tally);

// The check of the form's last 8 bytes over the bytes before them.
std::uint64_t saved_check(std::span<const unsigned char> bytes);

}  // namespace diag::library
