// The tally's policy: where the keys of one kind of diagonal go next, from
// what that kind has seen so far.  The counters (diagonal_tally.hpp) keep
// the record, ask at the looks this policy schedules, and apply the answer;
// nothing here counts a key.
//
// The ways of counting a kind's keys, and when each pays:
// - a hash table (count_table.hpp): any keys; the start of every case.
// - direct counts over a range (direct_counts.hpp): keys that fill a range
//   densely (random points in a box), a byte a key and no hashing.  Taken
//   once a case, when the table's keys lie in a range whose array fits the
//   budget and that the keys fill at one place in `least_fill`; the keys
//   outside the range stay in the table.
// - a sorted key list (sorted_keys.hpp): keys too far apart for a direct
//   array in a case of a few thousand points up to `sort_most`, whose table
//   would stay near the cache, a probe waiting on the last an add; the list
//   is sorted and counted at the case's end.  Taken at the mid look only,
//   where it costs less than the table and any array; keys that fall far
//   from the list's (or past `sort_most` of them) send its keys to the
//   table for the rest of the case.
// - a key log (key_log.hpp): scattered keys in a large case, each point a
//   new key, whose table would be a cache miss an add; the log is counted
//   once, at the case's end.  Taken when the table has left the cache and
//   nearly every point so far brought a new key, with as many points again
//   promised; given back to the tables (`tables`) once the log holds more
//   than `most_per_key` entries a distinct key, by its estimate.
//
// Looks.  A kind is looked at when its main table reaches `first_look`
// slots and at every doubling after, and while it logs, each time the logs
// have grown by a quarter.  In a large case (one that promises at least
// `large_case` points) the first look comes early, at `early_look_from`
// slots: the keys are judged by as many as the promised points would bring
// at the rate new keys have come, so that dense keys go direct and keys
// spread too far for that log before their table grows large.  Before
// that, a case that promises at least `mid_case` points is looked at once,
// at `mid_look_from` slots, for direct counting or a sorted list, judged
// the same way: a table near the cache costs a probe an add, each waiting
// on the last (`cached_point_ns`), where a short array costs little to
// clear (`cached_byte_ns`) and a sorted list a few passes over its points;
// so cases of a few thousand points in a box go direct, and so do large
// ones whose keys are too few to reach the early look, while keys too far
// apart for an array, in cases below `sort_most` points, are sorted.
//
// Cost.  A route is taken only where it is cheaper for the rest of the case
// than the table, by the cost model below (RouteCosts): a table costs its
// points, more the larger it will grow; a direct array costs its range, to
// clear, and the keys moved into it; a log costs its points.  The points to
// come are those the case promises beyond the points seen; a case that has
// said no count has no end in sight, so every route pays.
//
// The count that a case promises is the input's word: a count of points
// that never come costs at most a direct array of the budget, or a log
// planned for more parts than it fills.
#pragma once

#include <cstddef>
#include <cstdint>

#include "count/count_table.hpp"
#include "count/pair_kernels.hpp"

namespace diag {

// What the ways of counting cost, in nanoseconds, for one kind of diagonal:
// the constants of the cost model, fixed by the bench's case-size sweep
// (doc/design.md).  A table's cost a point grows with the slots it will end
// with: a little for each doubling past cached_capacity while it stays
// within the caches (up to far_slots), much more for each doubling past
// that, where its adds and growths go to memory.
struct RouteCosts {
  double table_point_ns = 2;       // a point into a table that stays in cache
  double near_doubling_ns = 1;     // more a point, a doubling up to far_slots
  double far_doubling_ns = 12;     // more a point, a doubling past far_slots
  std::size_t far_slots = std::size_t{1} << 18;
  double direct_point_ns = 2;      // a point into a direct array
  double direct_byte_ns = 0.12;    // a byte of a direct array, cleared for its case and after
  double move_key_ns = 10;         // a key moved from the table into the array
  double log_point_ns = 15;        // a point logged, and counted at the case's end
  // A point into a table near the cache: its probe waits on the one
  // before (the cached path, or a table not much larger).
  double cached_point_ns = 10;
  // A byte of a direct array of at most cached_array_bytes, cleared: an
  // array that stays in the caches, from case to case.
  double cached_byte_ns = 0.04;
  std::size_t cached_array_bytes = std::size_t{256} << 10;
  // A point into a sorted key list: its append and its run's count
  // (sort_point_ns), and its share of the sort at the case's end, a pass
  // of 11 bits of its range each (sort_pass_ns).
  double sort_point_ns = 2;
  double sort_pass_ns = 2.5;

  // Costs under which every route pays as soon as a point is to come: for
  // tests and the fuzz target, whose small thresholds would otherwise leave
  // no route worth its cost.
  static constexpr RouteCosts every_route_pays() {
    return {.table_point_ns = 1, .near_doubling_ns = 0, .far_doubling_ns = 0, .direct_point_ns = 0,
            .direct_byte_ns = 0, .move_key_ns = 0, .log_point_ns = 0, .cached_point_ns = 1,
            .cached_byte_ns = 0, .sort_point_ns = 0, .sort_pass_ns = 0};
  }
};

// The sizes that shape a tally: its tables', when it batches, and the
// thresholds of its policy, each in the unit its name gives.  The programs
// use the defaults; the tests and the fuzz target make them tiny, so that
// small inputs reach the batched path, direct counting and the logs.
struct TallySizes {
  TableSizes table = {};
  // Slots: a kind of diagonal counts without batching while its main table
  // has at most this many (8192 slots are 96 KiB: they stay in cache).
  std::size_t cached_capacity = 8192;
  // Slots: the first look at direct counting and at logging, and every
  // doubling after.  The look costs nothing: the table keeps the range of
  // its keys as they come.
  std::size_t direct_from = std::size_t{1} << 17;
  // Bytes: a direct array takes this many at most, or as many as the table
  // would take after its next doubling, whichever is more.
  std::size_t direct_budget = std::size_t{16} << 20;
  // Points: a whole case of at most this many, and at most as many as the
  // kernel that compares them pays for (PairKernel::pays_up_to), is counted
  // by comparing its keys pair by pair, without the tables
  // (DiagonalTally::count_few); 0 turns that off.
  std::size_t few_points = PairKernel::max_keys;
  static constexpr std::size_t max_few_points = PairKernel::max_keys;
  // Slots: a table has at least this many when its keys go to a log; 0
  // turns logging off.
  std::size_t log_from = std::size_t{1} << 17;
  // Points: a case that promises at least this many is large: it is looked
  // at early, and its keys may log.
  std::uint64_t large_case = std::uint64_t{1} << 15;
  // Slots: the early look of a large case; 0 turns it off.
  std::size_t early_look_from = std::size_t{1} << 13;
  // Slots: a table of at least this many and below direct_from grows at once
  // to the size the case's points would need at the rate new keys have come,
  // up to half of direct_from (so that the look there comes first and finds
  // it as full as doubling leaves it); a smaller or larger one doubles.
  std::size_t jump_from = std::size_t{1} << 13;
  // The entries a key log has room for when it starts, the entries of one of
  // its chunks, and the keys it plans a part for (key_log.hpp).
  std::size_t log_first_room = std::size_t{1} << 16;
  std::size_t log_chunk_keys = 128;
  std::size_t log_part_keys = 2048;
  // Bytes: a key log's mapping of at most this many outlives its case, for
  // the next to fill with no call to the kernel (direct arrays are kept up
  // to direct_budget, tables up to table.keep_bytes).
  std::size_t log_keep_bytes = std::size_t{16} << 20;
  // Points: a case that promises at least this many is looked at once, at
  // mid_look_from slots (before any other look), for direct counting; 0
  // turns that off.
  std::uint64_t mid_case = 256;
  std::size_t mid_look_from = 128;
  // Entries: a sorted key list (sorted_keys.hpp) holds at most this many,
  // and is taken at the mid look only in a case that promises fewer points;
  // 0 turns it off.
  std::size_t sort_most = std::size_t{1} << 17;
  // Keys: the mid look takes a sorted list only where the kind's keys would
  // come to at least this many (fewer stay in a table within the first
  // cache, where a probe is quick).
  std::size_t sort_from_keys = 1024;
  RouteCosts costs = {};
};

// What one kind of diagonal has seen when it is looked at.
struct KindSeen {
  std::size_t slots = 0;      // its main table's capacity
  std::size_t keys = 0;       // the keys in its main table
  std::size_t wide_keys = 0;  // the keys beyond 64 bits, in a table of their own
  // The range of the main table's keys, as signed values (low > high: none).
  std::int64_t low = INT64_MAX, high = INT64_MIN;
  std::uint64_t points = 0;    // the points of the case given so far
  std::uint64_t promised = 0;  // the case's count (0: not said)
  bool direct = false;         // keys in a range are counted directly
  bool logging = false;        // the keys go to logs
  bool declined = false;       // a log gave its keys back this case
  std::size_t log_entries = 0;  // while logging, the entries of the logs
  double log_distinct = 0;      // and their estimate of distinct keys
};

enum class Route {
  table,   // the keys stay where they go now (the table, with any direct counts)
  direct,  // count the keys in [base, base + length) directly from now on
  log,     // log the keys from now on (or go on logging)
  tables,  // the logs give their keys back to the tables, for the rest of the case
  sort,    // keep the keys in a sorted key list from now on, counted at the case's end
};

struct Decision {
  Route route = Route::table;
  // For Route::direct: the range, as signed keys; it never wraps.
  std::int64_t base = 0;
  std::uint64_t length = 0;
};

// The policy: where the kind's keys go next, at a look.
Decision decide(const KindSeen& seen, const TallySizes& sizes);

// The cost model's parts, for decide() and its tests.  The points still to
// come (UINT64_MAX when no count was said); the keys of both widths the
// kind's tables will hold at the end, at the rate new keys have come (and
// within the range seen so far, with an eighth to spare, when that range
// is narrower); the
// cost of the rest of the case in the tables, in a direct array over
// `length` keys, and in a log, in nanoseconds.
std::uint64_t points_to_come(const KindSeen& seen);
std::uint64_t keys_at_end(const KindSeen& seen);
double table_cost(const KindSeen& seen, const TallySizes& sizes);
double direct_cost(const KindSeen& seen, std::uint64_t length, const TallySizes& sizes);
double log_cost(const KindSeen& seen, const TallySizes& sizes);
// The rest of the case in a sorted key list, for keys whose range is the
// one seen with room to spare (the passes its sort takes).
double sort_cost(const KindSeen& seen, const TallySizes& sizes);
// The rest of the case in its table as the mid look prices it: at
// cached_point_ns a point where the table would end within cached_capacity
// slots, else as table_cost() (where the bench found direct arrays past the
// cache losing on eight threads what they gained on one).
double cached_table_cost(const KindSeen& seen, const TallySizes& sizes);

// The keys a table of `slots` holding `keys` should make room for at once,
// in a case of `promised` points of which `points` have come: as many more
// as the points still to come would bring at the share of new keys so far,
// within the bounds of jump_from; 0 when doubling does as well.
std::size_t keys_to_reserve(std::size_t slots, std::size_t keys, std::uint64_t points, std::uint64_t promised,
                            const TallySizes& sizes);

// The keys a log that starts now plans its parts for (KeyLog::plan): as many
// as the case promises, but no more than `log_plan_factor` times the points
// seen, so that a count of points that never come plans no more parts than
// the points that did come could fill.
inline constexpr std::uint64_t log_plan_factor = 16;
std::size_t log_plan(std::uint64_t points, std::uint64_t promised);

// The slots at which a kind's table is first looked at, in a case that
// promises `promised` points.
std::size_t first_look(const TallySizes& sizes, std::uint64_t promised);
// After a look at a table of `slots`, in a case that promises `promised`
// points, the slots of the next.
std::size_t next_look(const TallySizes& sizes, std::size_t slots, std::uint64_t promised);
// While logging, the entries of the logs at the next look.
std::size_t next_log_look(std::size_t entries);

}  // namespace diag
