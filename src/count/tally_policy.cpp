#include "count/tally_policy.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "count/direct_counts.hpp"

namespace diag {

namespace {

// Direct counting takes keys that fill at least one place in this many.
constexpr std::uint64_t least_fill = 128;
// The room a direct array leaves beyond the keys seen, on either side: a
// sixteenth of their range at an early look, where a few thousand random
// points in a box have not yet reached its corners, a 1024th at the later
// ones.
constexpr unsigned early_margin = 16;
constexpr unsigned margin = 1024;
// An eighth at the mid look, from a few dozen keys: random points in a
// box of 16M points, whose sums and differences thin out towards the ends
// of their range, left enough of them beyond a sixteenth's room to cost
// 2-3 % (doc/design.md).
constexpr unsigned mid_margin = 8;
// How many times cheaper than a table past the cache an array must be to
// be taken at the mid look of a large case (see decide()).
constexpr double mid_sure = 2;
// A log that holds more entries a distinct key than this takes more memory
// than a table of its keys would.
constexpr double most_per_key = 2;

constexpr std::size_t slot_bytes = sizeof(SlotStore::Slot);
constexpr std::size_t place_bytes = sizeof(DirectCounts<>::Place);

bool large(const KindSeen& s, const TallySizes& z) { return s.promised >= z.large_case; }
// A case of `promised` points is looked at early (large enough, with logs
// and the early look on) and at the mid look (enough points for it); the
// mid look comes before the slots of mid_until.
bool early_case(std::uint64_t promised, const TallySizes& z) {
  return z.log_from != 0 && z.early_look_from != 0 && promised >= z.large_case;
}
std::size_t mid_until(std::uint64_t promised, const TallySizes& z) {
  return early_case(promised, z) ? std::min(z.early_look_from, z.direct_from) : z.direct_from;
}
bool mid_case(std::uint64_t promised, const TallySizes& z) {
  return z.mid_case != 0 && promised >= z.mid_case && z.mid_look_from < mid_until(promised, z);
}

// The keys the table would come to hold, for a large or mid case: as many
// more as the points still to come would bring at the share of new keys so
// far (0 when that says nothing).
std::uint64_t projected_keys(const KindSeen& s, const TallySizes& z) {
  if (!(large(s, z) || mid_case(s.promised, z)) || s.points == 0 || s.promised <= s.points) return 0;
  const double keys = static_cast<double>(s.keys) * (static_cast<double>(s.promised) / static_cast<double>(s.points));
  // A count near 2^64 rounds up to it as a double, which no 64-bit integer
  // holds.
  return keys < 0x1p64 ? static_cast<std::uint64_t>(keys) : UINT64_MAX;
}

// Direct counts over the range of the keys so far, widened by 1/`room` of it
// on either side, if its array fits the budget and `keys` keys would fill
// one place in least_fill of it.  In 128 bits, so that no step wraps, and
// kept within the 64-bit keys.
std::optional<Decision> direct_range(const KindSeen& s, const TallySizes& z, unsigned room, std::uint64_t keys) {
  const __int128 low = s.low, high = s.high;
  const __int128 span = high - low + 1;
  const __int128 base = std::max<__int128>(low - span / room, INT64_MIN);
  const __int128 end = std::min<__int128>(high + 1 + span / room, __int128{INT64_MAX} + 1);
  const __int128 length = end - base;
  const __int128 budget = std::max<__int128>(z.direct_budget, 2 * __int128(s.slots) * slot_bytes);
  if (length * place_bytes > budget || span > __int128(keys) * least_fill) return std::nullopt;
  return Decision{Route::direct, static_cast<std::int64_t>(base), static_cast<std::uint64_t>(length)};
}

// The range of the keys a sorted list would hold: the range seen, with an
// eighth of it to spare either side, as at the mid look's arrays; 0 when no
// key has been seen.
__int128 sort_span(const KindSeen& s) {
  if (s.low > s.high) return 0;
  const __int128 span = __int128{s.high} - s.low + 1;
  return span + 2 * (span / mid_margin);
}
// The passes of 11 bits that sorting keys over that range takes.
unsigned sort_passes(const KindSeen& s) {
  unsigned bits = 0;
  for (__int128 span = sort_span(s) - 1; span > 0; span >>= 1) ++bits;
  return std::max(1u, (bits + 10) / 11);
}
// Whether a sorted list may take the kind's keys: a case that promises
// fewer points than a list holds and keys enough to leave the first cache,
// with every key in the range a list of 32-bit offsets holds around any one
// of them.
bool sorts(const KindSeen& s, const TallySizes& z) {
  return z.sort_most != 0 && s.promised < z.sort_most && keys_at_end(s) >= z.sort_from_keys &&
         s.low <= s.high && sort_span(s) <= __int128{1} << 31;
}

// Nearly every point so far a new key, of either width (sums of 19-digit
// coordinates leave 64 bits about as often as not), and at least as many
// points again to come (by the untrusted count: a wrong one costs a log of
// the keys that do come, no more).
bool nearly_all_new(const KindSeen& s) {
  return !s.declined && 2 * (std::uint64_t{s.keys} + s.wide_keys) >= s.points && s.promised >= 2 * s.points;
}

// The slots of a table that holds `keys` (keys_held()); in floating point,
// since a count may promise more keys than a size_t's table could hold.
double slots_for(std::uint64_t keys) {
  double slots = 1;
  while (slots < 0x1p62 && static_cast<double>(keys_held(static_cast<std::size_t>(slots))) < static_cast<double>(keys))
    slots *= 2;
  return slots;
}

}  // namespace

std::uint64_t points_to_come(const KindSeen& s) {
  if (s.promised == 0) return UINT64_MAX;
  return s.promised > s.points ? s.promised - s.points : 0;
}

std::uint64_t keys_at_end(const KindSeen& s) {
  const double keys = static_cast<double>(s.keys) + static_cast<double>(s.wide_keys);
  if (s.points == 0) return static_cast<std::uint64_t>(keys);
  const double rate = std::min(1.0, keys / static_cast<double>(s.points));
  double end = keys + rate * static_cast<double>(points_to_come(s));
  if (s.low <= s.high && s.wide_keys == 0) {
    const double span = static_cast<double>(s.high) - static_cast<double>(s.low) + 1;
    end = std::max(keys, std::min(end, span * 1.125));
  }
  return end < 0x1p64 ? static_cast<std::uint64_t>(end) : UINT64_MAX;
}

double table_cost(const KindSeen& s, const TallySizes& z) {
  const RouteCosts& c = z.costs;
  const double slots = slots_for(keys_at_end(s));
  const double cached = static_cast<double>(std::max<std::size_t>(z.cached_capacity, 1));
  const double far = std::max(cached, static_cast<double>(c.far_slots));
  const double near_doublings = std::max(0.0, std::log2(std::min(slots, far) / cached));
  const double far_doublings = std::max(0.0, std::log2(slots / far));
  return static_cast<double>(points_to_come(s)) *
         (c.table_point_ns + c.near_doubling_ns * near_doublings + c.far_doubling_ns * far_doublings);
}

double direct_cost(const KindSeen& s, std::uint64_t length, const TallySizes& z) {
  const RouteCosts& c = z.costs;
  const double bytes = static_cast<double>(length) * static_cast<double>(place_bytes);
  const double byte_ns = bytes <= static_cast<double>(c.cached_array_bytes) ? c.cached_byte_ns : c.direct_byte_ns;
  return static_cast<double>(points_to_come(s)) * c.direct_point_ns + bytes * byte_ns +
         static_cast<double>(s.keys) * c.move_key_ns;
}

double cached_table_cost(const KindSeen& s, const TallySizes& z) {
  if (slots_for(keys_at_end(s)) > static_cast<double>(z.cached_capacity)) return table_cost(s, z);
  return static_cast<double>(points_to_come(s)) * z.costs.cached_point_ns;
}

double log_cost(const KindSeen& s, const TallySizes& z) {
  return static_cast<double>(points_to_come(s)) * z.costs.log_point_ns;
}

double sort_cost(const KindSeen& s, const TallySizes& z) {
  return static_cast<double>(points_to_come(s)) *
         (z.costs.sort_point_ns + z.costs.sort_pass_ns * static_cast<double>(sort_passes(s)));
}

std::size_t keys_to_reserve(std::size_t slots, std::size_t keys, std::uint64_t points, std::uint64_t promised,
                            const TallySizes& z) {
  if (slots < z.jump_from || slots >= z.direct_from || points == 0 || promised <= points) return 0;
  // In 128 bits: the count is anything up to 2^64 - 1.
  const u128 left = promised - points;
  const u128 coming = keys + std::min(left, u128{keys} * left / points);
  // At most what half of direct_from's slots hold.
  const u128 most = keys_held(z.direct_from / 2);
  const std::size_t wanted = static_cast<std::size_t>(std::min(coming, most));
  // Doubling holds this many already.
  return wanted > keys_held(slots) * 2 ? wanted : 0;
}

std::size_t log_plan(std::uint64_t points, std::uint64_t promised) {
  const u128 most = u128{points} * log_plan_factor;
  return static_cast<std::size_t>(std::min<u128>(std::min<u128>(promised, most), SIZE_MAX));
}

std::size_t first_look(const TallySizes& z, std::uint64_t promised) {
  if (mid_case(promised, z)) return z.mid_look_from;
  if (early_case(promised, z)) return std::min(z.direct_from, z.early_look_from);
  return z.direct_from;
}

std::size_t next_look(const TallySizes& z, std::size_t slots, std::uint64_t promised) {
  if (slots >= z.direct_from) return 2 * slots;
  // The mid look comes once; then the early look in a large case, else the
  // look at direct_from.
  if (mid_case(promised, z) && slots < mid_until(promised, z))
    return early_case(promised, z) ? std::min(z.direct_from, z.early_look_from) : z.direct_from;
  return std::min(2 * slots, z.direct_from);
}

std::size_t next_log_look(std::size_t entries) { return entries + entries / 4 + 64; }

namespace {

// Whether a route costs less than the table for the rest of the case.
bool pays(const Decision& direct, const KindSeen& s, const TallySizes& z) {
  return direct_cost(s, direct.length, z) < table_cost(s, z);
}
bool log_pays(const KindSeen& s, const TallySizes& z) { return log_cost(s, z) < table_cost(s, z); }

}  // namespace

Decision decide(const KindSeen& s, const TallySizes& z) {
  if (s.logging)
    return {static_cast<double>(s.log_entries) > most_per_key * s.log_distinct ? Route::tables : Route::log};
  if (s.keys == 0) return {};
  if (mid_case(s.promised, z) && s.slots < mid_until(s.promised, z)) {
    // The mid look: dense keys go direct by the keys the case's points
    // would bring, where the array costs less than the table.  Judged by a
    // few dozen keys, whose range moves from case to case: where the early
    // look comes after it for a table past the cache, only an array that
    // costs less than half the table goes now (a kind that went direct in
    // one case and not in the next grew its table again through every
    // doubling), and the early look judges the close ones by more keys.
    if (s.direct || s.slots < z.mid_look_from) return {};
    auto direct = direct_range(s, z, mid_margin, projected_keys(s, z));
    // Keys a sorted list may take go to an array if it costs less, else to
    // the list where it costs less than a table near the cache: the list's
    // memory is its points', a few bytes each, so none of a table's cost
    // past the cache (nor the margin asked of an array past it) applies.
    // Array and list, taken in turn from case to case, cost no more than
    // either; a table taken in between would grow again through every
    // doubling.
    if (sorts(s, z)) {
      const double sorted = sort_cost(s, z);
      if (direct && direct_cost(s, direct->length, z) < sorted) return *direct;
      if (sorted < static_cast<double>(points_to_come(s)) * z.costs.cached_point_ns) return {Route::sort};
    }
    if (!direct) return {};
    const bool past_cache = slots_for(keys_at_end(s)) > static_cast<double>(z.cached_capacity);
    const double sure = past_cache && early_case(s.promised, z) ? mid_sure : 1;
    if (sure * direct_cost(s, direct->length, z) < cached_table_cost(s, z)) return *direct;
    return {};
  }
  if (s.slots < z.direct_from) {
    // The early look, in a large case only: dense keys go direct by the keys
    // their points would bring, and keys spread wider than every point the
    // case promises could fill (so never counted directly) log.
    if (z.log_from == 0 || z.early_look_from == 0 || s.slots < z.early_look_from || !large(s, z)) return {};
    if (!s.direct) {
      if (auto direct = direct_range(s, z, early_margin, projected_keys(s, z)); direct && pays(*direct, s, z))
        return *direct;
    }
    const __int128 span = __int128{s.high} - s.low + 1;
    if (span > __int128{s.promised} * least_fill && nearly_all_new(s) && log_pays(s, z)) return {Route::log};
    return {};
  }
  // Once keys are counted directly, the table holds those beyond the array,
  // which may still be worth a log.
  if (!s.direct) {
    if (auto direct = direct_range(s, z, margin, s.keys); direct && pays(*direct, s, z)) return *direct;
  }
  if (z.log_from != 0 && s.slots >= z.log_from && nearly_all_new(s) && log_pays(s, z)) return {Route::log};
  return {};
}

}  // namespace diag
