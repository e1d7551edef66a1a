// The diagonal tally of one case: how many points lie on each diagonal, and
// the pair total that follows from those counts.
//
// Contract:
// - add(points) files each point under its sum diagonal (x + y) and its
//   difference diagonal (y - x).  Two points share a diagonal only when the
//   true sums (or true differences) are equal: the keys never wrap.
// - pair_total() is the sum of c * (c - 1) over every diagonal of both kinds,
//   where c is the number of points on it, computed without wrapping.
// - reset() empties the tally for the next case.
// - The two kinds are counted apart (sums() and differences()), so that two
//   threads can count one each: nothing is shared between them.
//
// Exact keys.  The true sum of two signed 64-bit values needs 65 bits.  When
// it fits in 64 bits it is the key itself.  When it does not, the wrapped sum
// (the true sum modulo 2^64) is exact too, as long as such keys are kept
// apart from the ordinary ones: a sum above INT64_MAX wraps to
// [INT64_MIN, -2] and a sum below INT64_MIN wraps to [0, INT64_MAX], so the
// two directions of overflow never meet, and each true sum maps to one key.
// The same holds for differences.  Keys that overflowed therefore go to
// tables of their own.
//
// Speed.  Points come in runs: each key is hashed and its slot asked for a
// few points before it is counted, so that the cache misses of a large table
// overlap instead of following one another.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/point.hpp"
#include "count/count_table.hpp"
#include "count/direct_counts.hpp"
#include "count/key_log.hpp"
#include "count/pair_kernels.hpp"
#include "count/sorted_keys.hpp"
#include "count/tally_policy.hpp"

namespace diag {

enum class Diagonal { sum, difference };

// A run of `count` points (at most a batch) through a rolling window:
// prepare(j) asks for point j's slots, finish(j) counts them, `ahead` points
// later, so that misses stay in flight all through the run instead of
// draining at the end of every batch (a batch of asks, then a batch of
// counts, left the first count of each batch waiting a whole miss).  The
// window ends with the run: nothing is pending when the run is done.
//
// The steps given to it are always inlined, as it is, and so are the
// finish() and direct count adds they make: they are the whole of the
// batched loop, and g++ otherwise makes calls of them whenever the unit's
// inlining budget runs short.
#define DIAG_INLINE __attribute__((always_inline))
template <class Prepare, class Finish>
[[gnu::always_inline]] inline void rolling_window(std::size_t count, std::size_t ahead, Prepare prepare,
                                                  Finish finish) {
  std::size_t lead = std::min(ahead, count);
  for (std::size_t j = 0; j < lead; ++j) prepare(j);
  for (std::size_t j = lead; j < count; ++j) {
    prepare(j);
    finish(j - lead);
  }
  for (std::size_t j = count - lead; j < count; ++j) finish(j);
}

// Calls f(point, times) for each run of equal points in a row, `times` of
// them (at most longest_run).  A point that differs from the one before
// costs one compare.
inline constexpr std::size_t longest_run = 4096;
template <class F>
[[gnu::always_inline]] inline void for_each_run(const Point* points, std::size_t count, F f) {
  for (std::size_t j = 0; j < count;) {
    const Point& p = points[j];
    std::size_t end = j + 1;
    const std::size_t limit = std::min(count, j + longest_run);
    while (end < limit && points[end].x == p.x && points[end].y == p.y) ++end;
    f(p, static_cast<std::uint32_t>(end - j));
    j = end;
  }
}

// One kind of diagonal: the mechanism that the policy (tally_policy.hpp)
// steers.  Its keys that leave 64 bits go to a table of their own (see the
// note on exact keys above), the others to a count table; as the policy
// decides at its looks, keys in a range go to direct counts (those outside
// it stay in the table), keys go to key logs of both widths, counted when
// the case is over, or logs give their keys back to the tables for the rest
// of the case; or, at the mid look, the main table's keys go to a sorted
// list (keys beyond 64 bits stay in their table), counted when the case is
// over, until a key it can't hold sends them back.  A key is counted in one
// place only: the range of the direct counts never changes once taken.
template <Diagonal Kind, class Count, std::uint32_t SlotLimit = UINT32_MAX>
class DiagonalCounter {
 public:
  using Table = CountTable<Count, SlotLimit>;
  using Direct = DirectCounts<>;
  using Log = KeyLog<Count, SlotLimit>;
  // Points per batch: the adds between two looks at the table (after_adds).
  // `ahead`: how many slots are asked for before the first of them is
  // counted (points of one kind; both kinds take half as many points):
  // enough in flight to hide a cache miss, few enough that they are still in
  // cache when their turn comes.
  static constexpr std::size_t batch = 64;
  static constexpr std::size_t ahead = 16;

  DiagonalCounter(std::uint64_t seed, std::uint64_t wide_seed, const TallySizes& sizes)
      : sizes_(sizes),
        look_at_(first_look(sizes, 0)),
        keys_(seed, sizes.table),
        wide_keys_(wide_seed, sizes.table),
        direct_(sizes.direct_budget),
        log_(seed ^ log_seed, sizes.log_first_room, sizes.log_chunk_keys, sizes.log_part_keys, sizes.log_keep_bytes),
        wide_log_(wide_seed ^ log_seed, sizes.log_first_room, sizes.log_chunk_keys, sizes.log_part_keys,
                  sizes.log_keep_bytes),
        sorted_(sizes.sort_most) {}

  const TallySizes& sizes() const { return sizes_; }

  // Only the keys of one slice (key_slices.hpp) come to this counter.
  void only_slice(unsigned slice, unsigned slices) { direct_.only_slice(slice, slices); }

  // The point's key, wrapped; true when the true key leaves 64 bits.
  static bool key_of(const Point& p, std::uint64_t& key) {
    std::int64_t k;
    bool overflow = Kind == Diagonal::sum ? __builtin_add_overflow(p.x, p.y, &k)
                                          : __builtin_sub_overflow(p.y, p.x, &k);
    key = static_cast<std::uint64_t>(k);
    return overflow;
  }

  // A table that stays in cache has nothing to wait for: no batching.  A
  // logging kind takes the batched path too, whose first step logs.
  bool cached() const {
    return keys_.capacity() <= sizes_.cached_capacity && !direct_.active() && !logging_;
  }

  // For a kind whose table is cached(), so neither logging nor counting
  // directly: every key goes to a table.
  void add_one(const Point& p) {
    std::uint64_t key;
    (key_of(p, key) ? wide_keys_ : keys_).add(key);
  }

  // A batched add in two steps: prepare() hashes the key and asks for its
  // slot (or its direct count), finish() counts it once that has had time
  // to arrive.
  struct Pending {
    // null: a direct count, at `hash` (its offset), or with a hash of
    // `logged`, a key logged already
    Table* table;
    std::uint64_t key;
    std::uint64_t hash;
  };
  // No offset is this large: a direct array takes at most the budget.
  static constexpr std::uint64_t logged = UINT64_MAX;
  void prepare(const Point& p, Pending& pending) {
    const bool wide = key_of(p, pending.key);
    if (!wide) [[likely]] {
      std::uint64_t offset = direct_.offset_of(pending.key);
      if (direct_.covers_offset(offset)) {
        pending.table = nullptr;
        pending.hash = offset;
        direct_.prefetch(offset);
        return;
      }
    }
    // The keys beyond the direct counts, if any.
    if (logging_) {
      pending.table = nullptr;
      pending.hash = logged;
      (wide ? wide_log_ : log_).add(pending.key);
      return;
    }
    pending.table = wide ? &wide_keys_ : &keys_;
    pending.hash = pending.table->hash(pending.key);
    pending.table->prefetch(pending.hash);
  }
  [[gnu::always_inline]] void finish(const Pending& pending) {
    if (pending.table)
      pending.table->add(pending.key, pending.hash);
    else if (pending.hash != logged)
      direct_.add(pending.hash);
  }

  // `times` more of the point add_one() was just given (at most
  // Table::max_again), for a kind whose table is cached(): there are no
  // direct counts then, and the key is in one of the tables.
  void add_again(const Point& p, std::uint32_t times) {
    std::uint64_t key;
    (key_of(p, key) ? wide_keys_ : keys_).add_again(key, times);
  }

  // Says how many points the case being counted has in all, for the policy:
  // a table may grow to its size in one step, and a large case is looked at
  // early.  Only a hint: the count is the input's word, and points may stop
  // early.
  void expect(std::uint64_t case_points) {
    if (promised_ != case_points) {
      promised_ = case_points;
      if (points_ == 0) look_at_ = first_look(sizes_, promised_);
    }
  }
  // Keeps the count of points given so far; called before they are added,
  // with every add.
  void saw(std::size_t count) { points_ += count; }

  // Before `count` more points are added (saw() has counted them): a table
  // that may grow on the way grows at once to the size the policy asks for,
  // if it asks for more than doubling.  Both tables judge by every point of
  // the case before these and the share of them that brought each a new key
  // (a quarter of 19-digit points overflow).
  void grow_ahead(std::size_t count) {
    const std::uint64_t before = points_ - count;
    for (Table* table : {&keys_, &wide_keys_}) {
      if (table->room() >= count) continue;
      if (std::size_t keys = keys_to_reserve(table->capacity(), table->size(), before, promised_, sizes_))
        table->reserve(keys);
    }
  }

  // Adds any number of points, a batch at a time, as DiagonalTally::add
  // does for both kinds: in the cached table a run of equal points at a
  // time, else through the window.  A look at the table (after_adds) may
  // change where keys go, so it comes between batches, with nothing
  // pending; and it comes as soon as the keys reach it, not after however
  // many points one call brings (a call of a few thousand points into a
  // cached table would otherwise double it, rehashing, past the look that
  // sends a large case's keys to a direct array).
  void add(const Point* points, std::size_t count) {
    Pending pending[batch];
    for (std::size_t i = 0; i < count; i += batch) {
      const Point* run = points + i;
      const std::size_t n = std::min(batch, count - i);
      saw(n);
      grow_ahead(n);
      if (sorting_) {
        add_sorted(run, n);
      } else if (cached()) {
        add_cached(run, n);
      } else {
        rolling_window(
            n, ahead, [&](std::size_t j) DIAG_INLINE { prepare(run[j], pending[j]); },
            [&](std::size_t j) DIAG_INLINE { finish(pending[j]); });
      }
      after_adds();
    }
  }


  // For a kind that keeps its keys in a sorted list (sorting()): each key
  // goes to the list, or, past 64 bits, to its table.  Out of line, apart
  // from the batched loop (see rolling_window); prepare() never sees a
  // sorting kind.
  [[gnu::noinline]] void add_sorted(const Point* points, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
      std::uint64_t key;
      if (key_of(points[j], key)) [[unlikely]] {
        wide_keys_.add(key);
      } else if (!sorted_.add(key)) [[unlikely]] {
        stop_sorting();
        for (; j < count; ++j) add_one(points[j]);
        return;
      }
    }
  }
  // A run at a time, out of line, as DiagonalTally::add_cached is.
  static_assert(longest_run - 1 <= Table::max_again);
  [[gnu::noinline]] void add_cached(const Point* points, std::size_t count) {
    for_each_run(points, count, [&](const Point& p, std::uint32_t times) {
      add_one(p);
      if (times > 1) add_again(p, times - 1);
    });
  }

  // To be called after a run of adds: the table may have grown enough for
  // a look at direct counting (and at logging), or the log may have grown
  // enough for a look at its repeats.
  void after_adds() {
    if (logging_) {
      if (log_.size() + wide_log_.size() >= look_at_log_) [[unlikely]]
        look();
      return;
    }
    if (keys_.size() > keys_before(look_at_)) [[unlikely]]
      look();
  }

  // Merged counts.  for_each_count(f) calls f(key, count, wide) for every
  // key counted, `wide` for a key that left 64 bits (its wrapped value);
  // the direct counts come first, in key order.  add_count(key, count, wide)
  // counts a key `count` times more where the key's points would have
  // gone; after a run of them, after_adds() lets the policy look.  A logging
  // kind logs the key `count` times (its keys are nearly all single).
  // take_range(base, length), on an empty kind, counts the keys of that
  // range directly from the start, as a kind that had decided so would: the
  // keys of a merged or loaded direct array go straight to one.
  template <class F>
  void for_each_count(F f, bool with_direct = true) const {
    if (with_direct)
      for (std::uint64_t i = 0; i < direct_.length(); ++i)
        if (std::uint64_t c = direct_.count_at(i)) f(direct_.base() + i, c, false);
    keys_.for_each([&](std::uint64_t key, std::uint64_t c) { f(key, c, false); });
    wide_keys_.for_each([&](std::uint64_t key, std::uint64_t c) { f(key, c, true); });
    log_.for_each_count([&](std::uint64_t key, std::uint64_t c) { f(key, c, false); });
    wide_log_.for_each_count([&](std::uint64_t key, std::uint64_t c) { f(key, c, true); });
    sorted_.for_each_count([&](std::uint64_t key, std::uint64_t c) { f(key, c, false); });
  }
  [[gnu::noinline]] void add_count(std::uint64_t key, std::uint64_t count, bool wide) {
    points_ += count;
    if (!wide) {
      const std::uint64_t offset = direct_.offset_of(key);
      if (direct_.covers_offset(offset)) {
        direct_.add_count(offset, count);
        return;
      }
    }
    if (logging_) {
      Log& log = wide ? wide_log_ : log_;
      for (std::uint64_t c = 0; c < count; ++c) log.add(key);
      return;
    }
    if (sorting_ && !wide) {
      if (count == 1 && sorted_.add(key)) return;
      stop_sorting();
    }
    (wide ? wide_keys_ : keys_).add_count(key, count);
  }
  // Whether take_range() may take [base, base + length): the kind is empty
  // and the range within the direct budget and the signed keys.
  bool may_take_range(std::uint64_t base, std::uint64_t length) const {
    return points_ == 0 && !direct_.active() && !logging_ && !sorting_ && length != 0 &&
           length <= sizes_.direct_budget / sizeof(typename Direct::Place) &&
           static_cast<std::int64_t>(base) <= INT64_MAX - static_cast<std::int64_t>(length - 1);
  }
  void take_range(std::uint64_t base, std::uint64_t length) {
    direct_.start(base, length, 0);
    look_at_ = first_look(sizes_, promised_);
  }
  // Adds one-byte counts (each below 128, a run of a saved form) to the
  // keys first_key, first_key + 1, ...: place by place where the direct
  // counts cover them, key by key elsewhere.  Returns their points.
  std::uint64_t add_run(std::uint64_t first_key, const unsigned char* counts, std::size_t n) {
    std::uint64_t points = 0;
    std::size_t since_look = 0;
    for (std::size_t i = 0; i < n;) {
      const std::uint64_t offset = direct_.offset_of(first_key + i);
      if (direct_.covers_offset(offset)) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n - i, direct_.length() - offset));
        const std::uint64_t added = direct_.add_bytes(offset, counts + i, m);
        points_ += added;
        points += added;
        i += m;
        continue;
      }
      if (counts[i] != 0) {
        add_count(first_key + i, counts[i], false);
        points += counts[i];
        if (++since_look == batch) {
          since_look = 0;
          after_adds();
        }
      }
      ++i;
    }
    return points;
  }
  // The direct counts' places (Direct::mark: the count is in the side map).
  const typename Direct::Place* direct_places() const { return direct_.places(); }
  // The first key the direct counts hold (while direct_length() is not 0).
  std::uint64_t direct_base() const { return direct_.base(); }
  // The count of the key at `offset` from direct_base().
  std::uint64_t direct_count_at(std::uint64_t offset) const { return direct_.count_at(offset); }

  // Adds every count of `other`, a kind like this one; the policy looks
  // after every batch of keys, as it does between batches of points.
  void merge(const DiagonalCounter& other) {
    if (other.direct_length() != 0 && may_take_range(other.direct_base(), other.direct_length()))
      take_range(other.direct_base(), other.direct_length());
    // The other's direct counts that fall in this kind's range add place by
    // place; the rest of them go as keys.
    std::uint64_t first = 0, overlap = 0;
    if (direct_.active() && other.direct_.active()) {
      const std::int64_t low = std::max(static_cast<std::int64_t>(direct_.base()),
                                        static_cast<std::int64_t>(other.direct_.base()));
      const std::int64_t high =
          std::min(static_cast<std::int64_t>(direct_.base() + (direct_.length() - 1)),
                   static_cast<std::int64_t>(other.direct_.base() + (other.direct_.length() - 1)));
      if (low <= high) {
        first = static_cast<std::uint64_t>(low) - other.direct_.base();
        overlap = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
        points_ += direct_.add_from(other.direct_, first, overlap);
      }
    }
    std::size_t since_look = 0;
    auto take = [&](std::uint64_t key, std::uint64_t count, bool wide) {
      add_count(key, count, wide);
      if (++since_look == batch) {
        since_look = 0;
        after_adds();
      }
    };
    for (std::uint64_t i = 0; i < other.direct_.length(); ++i) {
      if (i == first && overlap != 0) {
        i += overlap - 1;
        continue;
      }
      if (std::uint64_t c = other.direct_.count_at(i)) take(other.direct_.base() + i, c, false);
    }
    other.keys_.for_each([&](std::uint64_t key, std::uint64_t c) { take(key, c, false); });
    other.wide_keys_.for_each([&](std::uint64_t key, std::uint64_t c) { take(key, c, true); });
    // A log's entries as they are, uncounted: it holds at most a few
    // entries a distinct key (repeats send its keys to a table), and
    // counting it first would cost more than adding each.
    other.log_.for_each([&](std::uint64_t key) { take(key, 1, false); });
    other.wide_log_.for_each([&](std::uint64_t key) { take(key, 1, true); });
    other.sorted_.for_each_count([&](std::uint64_t key, std::uint64_t c) { take(key, c, false); });
    after_adds();
  }

  // While logging, the log is counted here (KeyLog::pair_total).
  u128 pair_total() const {
    return u128{keys_.pair_total()} + wide_keys_.pair_total() + direct_.pair_total() + log_.pair_total() +
           wide_log_.pair_total() + sorted_.pair_total();
  }
  std::size_t distinct() const {
    std::size_t n = keys_.size() + wide_keys_.size() + log_.distinct() + wide_log_.distinct() + sorted_.distinct();
    for (std::uint64_t i = 0; i < direct_.length(); ++i) n += direct_.count_at(i) != 0;
    return n;
  }
  const Table& table() const { return keys_; }
  const Table& wide_table() const { return wide_keys_; }
  // The keys counted directly: how many the array holds room for (0: none).
  std::uint64_t direct_length() const { return direct_.length(); }
  // f(log) for each of its key logs while it logs: their count may be
  // shared out before the pair total is asked.
  template <class F>
  void for_each_log(F f) {
    if (logging_) {
      f(log_);
      f(wide_log_);
    }
  }
  // The entries of its key logs (at least their distinct keys).
  std::size_t log_entries() const { return log_.size() + wide_log_.size(); }
  // Whether the keys go to key logs.
  bool logging() const { return logging_; }
  // Whether the keys go to a sorted list, and its entries.
  bool sorting() const { return sorting_; }
  std::size_t sorted_entries() const { return sorted_.size(); }
  // The bytes its tables, direct array and logs hold, kept between cases
  // (within their bounds) or in use.  For tests.
  std::size_t kept_bytes() const {
    return keys_.block_bytes() + wide_keys_.block_bytes() + direct_.kept_bytes() + log_.kept_bytes() +
           wide_log_.kept_bytes() + sorted_.kept_bytes();
  }

  void reset() {
    keys_.reset();
    wide_keys_.reset();
    direct_.reset();
    log_.clear();
    wide_log_.clear();
    sorted_.clear();
    logging_ = false;
    sorting_ = false;
    log_declined_ = false;
    points_ = 0;
    promised_ = 0;
    look_at_ = first_look(sizes_, 0);
  }

 private:
  // The looks go by the keys, not by the table's capacity, which a table
  // keeps from one case to the next (and takes at once when asked to make
  // room): a table is judged by the slots that doubling would have given its
  // keys, and looked at when those reach look_at_.
  static constexpr std::size_t keys_before(std::size_t slots) { return keys_held(slots / 2); }
  std::size_t grown_slots() const {
    std::size_t slots = sizes_.table.first_capacity;
    while (keys_held(slots) < keys_.size()) slots *= 2;
    return slots;
  }

  // What the policy judges by (tally_policy.hpp).
  KindSeen seen() const {
    KindSeen s;
    s.slots = grown_slots();
    s.keys = keys_.size();
    s.wide_keys = wide_keys_.size();
    s.low = keys_.low();
    s.high = keys_.high();
    s.points = points_;
    s.promised = promised_;
    s.direct = direct_.active();
    s.logging = logging_;
    s.declined = log_declined_;
    if (logging_) {
      s.log_entries = log_.size() + wide_log_.size();
      s.log_distinct = log_.estimated_distinct() + wide_log_.estimated_distinct();
    }
    return s;
  }

  // A look: the policy's answer, applied, and the next look scheduled.
  // Direct counting starts at most once a case; the looks go on after it for
  // the keys beyond the array, which may log.
  [[gnu::noinline]] void look() {
    const Decision d = decide(seen(), sizes_);
    if (logging_) {
      if (d.route == Route::tables) {
        // This case logs no more; the tables count the rest of it, and are
        // looked at again from direct_from on.
        logging_ = false;
        log_declined_ = true;
        move_to_table(log_, keys_);
        move_to_table(wide_log_, wide_keys_);
        look_at_ = sizes_.direct_from;
      } else {
        look_at_log_ = next_log_look(log_.size() + wide_log_.size());
      }
      return;
    }
    look_at_ = next_look(sizes_, grown_slots(), promised_);
    if (d.route == Route::direct)
      start_direct(static_cast<std::uint64_t>(d.base), d.length);
    else if (d.route == Route::log)
      start_log();
    else if (d.route == Route::sort)
      start_sort();
  }

  // The main table's keys join a sorted list, each as often as it was
  // counted; a table that stays in cache keeps its slots (as for direct
  // counts).  Should a key not fit the list, nothing moves.
  [[gnu::noinline]] void start_sort() {
    sorted_.plan(static_cast<std::size_t>(std::min<std::uint64_t>(promised_, sorted_.most())));
    bool fits = true;
    keys_.for_each([&](std::uint64_t key, std::uint64_t count) {
      for (std::uint64_t c = 0; c < count && fits; ++c) fits = sorted_.add(key);
    });
    if (!fits) {
      sorted_.clear();
      return;
    }
    keys_.reset(keys_.capacity() > sizes_.cached_capacity);
    sorting_ = true;
  }
  // A key that the list can't take: the list's keys go to the main table,
  // which counts the rest of the case (and is looked at as it grows).
  [[gnu::noinline]] void stop_sorting() {
    sorting_ = false;
    sorted_.for_each([&](std::uint64_t key) { keys_.add(key); });
    sorted_.clear();
  }

  // The tables' keys join the logs, each as often as it was counted, and the
  // tables are given back.
  void start_log() {
    const std::size_t planned = log_plan(points_, promised_);
    log_.plan(planned);
    wide_log_.plan(planned);
    move_to_log(keys_, log_);
    move_to_log(wide_keys_, wide_log_);
    logging_ = true;
    look_at_log_ = next_log_look(log_.size() + wide_log_.size());
  }
  static void move_to_log(Table& table, Log& log) {
    table.for_each([&](std::uint64_t key, std::uint64_t count) {
      for (std::uint64_t c = 0; c < count; ++c) log.add(key);
    });
    table.reset(true);
  }
  static void move_to_table(Log& log, Table& table) {
    log.for_each([&](std::uint64_t key) { table.add(key); });
    log.clear();
  }

  // The keys move out through a compact list, so that a large table is
  // given back before the array's pages come in: less memory at the peak.
  // A table that stays in cache keeps its slots, for the next case to fill
  // without growing through every doubling again.
  void start_direct(std::uint64_t start, std::uint64_t length) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moving;
    moving.reserve(keys_.size());
    keys_.for_each([&](std::uint64_t key, std::uint64_t count) { moving.emplace_back(key - start, count); });
    u128 total = keys_.pair_total();
    keys_.reset(keys_.capacity() > sizes_.cached_capacity);
    direct_.start(start, length, total);
    for (auto [offset, count] : moving) direct_.set(offset, count);
    // The keys beyond the array start the table afresh, and are looked at
    // for a log as it grows (a case whose first points lie close together
    // and the rest far apart).
    look_at_ = first_look(sizes_, promised_);
  }

  // Apart from every table's seed.
  static constexpr std::uint64_t log_seed = 0xbf58476d1ce4e5b9u;

  TallySizes sizes_;
  std::size_t look_at_;
  Table keys_;
  Table wide_keys_;
  Direct direct_;
  Log log_;
  Log wide_log_;
  SortedKeys sorted_;
  bool logging_ = false;
  bool sorting_ = false;
  bool log_declined_ = false;  // the log gave its keys to the table this case
  std::size_t look_at_log_ = 0;
  std::uint64_t points_ = 0;    // the points of the case given so far
  std::uint64_t promised_ = 0;  // the case's count, from expect()
};

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class DiagonalTally {
 public:
  using Sums = DiagonalCounter<Diagonal::sum, Count, SlotLimit>;
  using Differences = DiagonalCounter<Diagonal::difference, Count, SlotLimit>;
  using Table = typename Sums::Table;
  // The points counted between two looks at the tables.
  static constexpr std::size_t batch = Sums::batch;

  // The four tables get seeds apart from one another: the golden ratio's
  // bits and multiples of them, so that no two tables place keys alike.
  static constexpr std::uint64_t difference_seed = 0x9e3779b97f4a7c15u;
  static constexpr std::uint64_t wide_sum_seed = 0x3c6ef372fe94f82au;
  static constexpr std::uint64_t wide_difference_seed = 0xdaa66d2c7ddf743fu;

  // `pairs`: the kernel that compares the keys of small cases.
  explicit DiagonalTally(std::uint64_t seed = random_seed(), const TallySizes& sizes = {},
                         const PairKernel& pairs = best_pair_kernel())
      : sums_(seed, seed ^ wide_sum_seed, sizes),
        differences_(seed ^ difference_seed, seed ^ wide_difference_seed, sizes),
        few_points_(std::min(sizes.few_points, pairs.pays_up_to)),
        pairs_(&pairs) {}

  // The largest case count_few() takes.
  std::size_t few_points() const { return few_points_; }
  // What it was made with, for a tally made alike.
  const TallySizes& sizes() const { return sums_.sizes(); }
  const PairKernel& pair_kernel() const { return *pairs_; }

  // The pair total of a whole case of a few points, into `total`, by
  // comparing every pair of its keys: for a handful of points that is fewer
  // steps than hashing them into the tables, and leaves nothing to clear.
  // Each diagonal of c points has c (c - 1) / 2 pairs on it, so the pair
  // total is twice the pairs with equal keys.  Returns false, with nothing counted, for a case of more than few_points() points
  // or one with a key beyond 64 bits (rare: the tables count those).
  bool count_few(const Point* points, std::size_t n, u128& total) const {
    if (n > few_points_) return false;
    std::uint64_t sums[TallySizes::max_few_points], differences[TallySizes::max_few_points];
    bool wide = false;
    for (std::size_t i = 0; i < n; ++i) {
      wide |= Differences::key_of(points[i], differences[i]);
      wide |= Sums::key_of(points[i], sums[i]);
    }
    if (wide) return false;
    // The kernels read the keys a few at a time, past n: those read are set.
    for (std::size_t i = n; i < TallySizes::max_few_points && i % 4 != 0; ++i) differences[i] = sums[i] = 0;
    std::uint64_t same = pairs_->equal_pairs(differences, sums, n);
    total = u128{2 * same};
    return true;
  }

  // Adds any number of points to both kinds of diagonal, a batch at a time:
  // the slots of both kinds are asked for in one rolling window (as in
  // DiagonalCounter::add), so that twice as many cache misses overlap as one
  // kind alone would have.
  void add(const Point* points, std::size_t count) {
    for (std::size_t i = 0; i < count; i += batch) {
      if (sums_.sorting() || differences_.sorting()) [[unlikely]] {
        add_sorting(points + i, count - i);
        return;
      }
      add_batch(points + i, std::min(batch, count - i));
    }
  }

  // The case's count, for both kinds (DiagonalCounter::expect).
  void expect(std::uint64_t case_points) {
    sums_.expect(case_points);
    differences_.expect(case_points);
  }

  void add(std::int64_t x, std::int64_t y) {
    Point p{x, y};
    add(&p, 1);
  }

  // No wrap is possible in practice: each kind of diagonal contributes at
  // most n (n - 1) < 2^128, so the sum of both stays below 2^128 while n is
  // below 2^63.5, and a case of that many points would need more than 2^65
  // bytes of input to get here.
  u128 pair_total() const { return sums_.pair_total() + differences_.pair_total(); }

  void reset() {
    sums_.reset();
    differences_.reset();
  }

  Sums& sums() { return sums_; }
  Differences& differences() { return differences_; }
  const Sums& sums() const { return sums_; }
  const Differences& differences() const { return differences_; }

  // Adds every count of `other` (this may not be `other`).
  void merge(const DiagonalTally& other) {
    sums_.merge(other.sums_);
    differences_.merge(other.differences_);
  }

  // For tests: the number of distinct diagonals of each kind, and a table.
  std::size_t distinct_sums() const { return sums_.distinct(); }
  std::size_t distinct_differences() const { return differences_.distinct(); }
  const Table& sum_table() const { return sums_.table(); }

 private:
  void add_batch(const Point* points, std::size_t count) {
    sums_.saw(count);
    differences_.saw(count);
    sums_.grow_ahead(count);
    differences_.grow_ahead(count);
    if (sums_.cached() && differences_.cached()) {
      add_cached(points, count);
    } else {
      typename Sums::Pending sum[batch];
      typename Differences::Pending difference[batch];
      rolling_window(
          count, Sums::ahead / 2,  // two slots a point
          [&](std::size_t j) DIAG_INLINE {
            sums_.prepare(points[j], sum[j]);
            differences_.prepare(points[j], difference[j]);
          },
          [&](std::size_t j) DIAG_INLINE {
            sums_.finish(sum[j]);
            differences_.finish(difference[j]);
          });
    }
    sums_.after_adds();
    differences_.after_adds();
  }

  // Once a kind sorts, each kind takes the rest of the points on its own
  // (DiagonalCounter::add): the sorting kind in a loop of its own, the other
  // as it would alone.  Apart from add_batch, whose loop stays as it is
  // (see rolling_window).
  [[gnu::noinline]] void add_sorting(const Point* points, std::size_t count) {
    sums_.add(points, count);
    differences_.add(points, count);
  }

  // Both kinds in cached tables, a run of equal points at a time.  Out of
  // line, apart from the batched loop above, whose inlining it disturbed
  // (see rolling_window).
  [[gnu::noinline]] void add_cached(const Point* points, std::size_t count) {
    for_each_run(points, count, [&](const Point& p, std::uint32_t times) {
      sums_.add_one(p);
      differences_.add_one(p);
      if (times > 1) {
        sums_.add_again(p, times - 1);
        differences_.add_again(p, times - 1);
      }
    });
  }

  Sums sums_;
  Differences differences_;
  std::size_t few_points_;
  const PairKernel* pairs_;
};

}  // namespace diag
