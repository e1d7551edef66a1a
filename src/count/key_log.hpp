// A key log: the keys of one kind of diagonal in a large case whose keys are
// nearly all new (scattered diagonals), kept as they come and counted only
// when the pair total is asked for.
//
// Contract:
// - add(key) logs one occurrence of the key.  pair_total() and distinct()
//   are those of every key logged since clear(): the sum of c * (c - 1) over
//   the distinct keys, exact, and how many distinct keys there are.  Asking
//   counts the log and leaves it as it was, so adds may go on after it;
//   asking again with no add in between costs nothing.
// - repeats_much() says, by an estimate kept as keys come, that the log holds
//   more than `most_per_key` entries a distinct key: it then takes more
//   memory than a table of its keys would, and its user moves them to one
//   (for_each, then clear).
// - plan(keys), while the log is empty, says how many keys it may come to
//   hold (a hint: any number may come).
// - count_parts(first, last, scratch) counts parts [first, last) of
//   parts() alone, touching nothing of the log, so that threads may count
//   ranges of them at once; take_count(sum) takes the sum of every range's
//   as the log's count, good until the next add.  count_parts_of counts a
//   range of several logs alike together, as one log of all their entries.
// - for_each(f) calls f(key) for every entry, in no particular order.
// - clear() empties the log and forgets the plan; it keeps the log's mapping,
//   pages faulted in and all, for the next case if it is at most
//   `keep_bytes`, and gives it back otherwise.
//
// Why.  In a table of millions of scattered keys every new key is a cache
// miss and, in 4 KiB pages, a TLB miss as well, and the misses of one thread
// overlap only so far however early they are asked for.  A log splits its
// keys as they come into parts by the top bits of a hash, planned at about
// 2048 keys a part, each part a list of chunks of 128 entries.  Counting it
// is then two passes over each part in memory that stays in cache: its keys
// mark cells of two bit arrays (taken once, taken again), and only the keys
// of cells taken again, a few percent when nearly all are new, go to a
// small table; a key alone in its cell was logged once.  The count is what
// the case's line waits for.
//
// Layout: the chunks lie in one mapping, grown in place by doubling, in the
// order they were started; a part's chunks are linked by next_.  A part's
// tail is where its next entry goes; a tail on a chunk's border means the
// part has no chunk yet or a full one, so a fresh chunk comes first.  Every
// chunk but a part's last is full.
//
// Memory: 8 bytes an entry, and up to a chunk (1 KiB) more a part, with at
// most 4096 parts, and up to 256 KiB more of the mapping faulted in ahead of
// the chunks started (the rest of a room just doubled is not, so that a log
// takes the memory of its entries, not of its room); a table of scattered
// keys takes 12 bytes a slot at up to three quarters full.  A log of
// repeated keys would grow with the points instead of the keys, hence the
// estimate: a HyperLogLog sketch of 4096 registers (below), plenty to tell a
// log of new keys from one of repeats.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "base/zeroed_memory.hpp"
#include "count/count_table.hpp"

namespace diag {

// An estimate of the number of distinct hashes added: HyperLogLog.  The top
// bits of a hash pick a register, which keeps the longest run of leading
// zeros seen in the rest.
//
// The estimate needs every bit of what it is given to look random, and the
// tables' seeded multiply-and-fold is not that strong: on keys in arithmetic
// progression, or alike in their low 32 bits (k * 2^32), its bits below the
// top are far from independent, and estimates of 1M such keys ranged from a
// tenth to nearly twice the truth from seed to seed.  So each hash is mixed
// again first (the finalizer of MurmurHash3), and with 4096 registers the
// estimate's standard error is 1.6 %.
//
// The registers are taken when the first hash comes, not when the sketch is
// made: most tallies never log, and many small ones may live at once.
class DistinctSketch {
 public:
  void add(std::uint64_t h) {
    if (!started()) [[unlikely]]
      registers_ = std::make_unique<std::uint8_t[]>(registers);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    // The marker bit bounds the run at 64 - index_bits zeros: a rank fits a
    // byte.
    auto rank = static_cast<std::uint8_t>(__builtin_clzll((h << index_bits) | (std::uint64_t{1} << (index_bits - 1))) + 1);
    std::uint8_t& r = registers_[h >> (64 - index_bits)];
    if (rank > r) r = rank;
  }
  double estimate() const {
    if (!started()) return 0;
    constexpr double m = registers;
    double sum = 0;
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < registers; ++i) {
      const std::uint8_t r = registers_[i];
      sum += inverse_powers[r];
      zeros += r == 0;
    }
    double e = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    // Few keys: linear counting of the empty registers is the better guess.
    if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
    return e;
  }
  void clear() {
    if (started()) std::fill_n(registers_.get(), registers, 0);
  }
  bool started() const { return registers_ != nullptr; }

 private:
  static constexpr unsigned index_bits = 12;
  static constexpr std::size_t registers = std::size_t{1} << index_bits;
  // 2^-r for every rank a register can hold (at most 64 - index_bits + 1),
  // so that a look is a pass over the registers and no call of ldexp.
  static constexpr std::array<double, 65> inverse_powers = [] {
    std::array<double, 65> powers{};
    double p = 1;
    for (double& power : powers) {
      power = p;
      p /= 2;
    }
    return powers;
  }();
  std::unique_ptr<std::uint8_t[]> registers_;
};

template <class Count, std::uint32_t SlotLimit = UINT32_MAX>
class KeyLog {
 public:
  using PartTable = CountTable<Count, SlotLimit>;
  using Total = typename PartTable::Total;
  static constexpr double most_per_key = 2;
  // At most 2^max_part_bits parts: the adds write to no more than 4096
  // places at a time, whose lines (256 KiB) stay in the cache.
  static constexpr unsigned max_part_bits = 12;

  // `first_room`: the entries the log has room for when it starts (at least
  // a chunk), doubled as it fills.  `chunk_keys` (a power of two): the
  // entries of one chunk.  `part_keys`: the keys a part is planned to hold.
  // `keep_bytes`: the largest mapping that clear() keeps.
  KeyLog(std::uint64_t seed, std::size_t first_room, std::size_t chunk_keys = 128, std::size_t part_keys = 2048,
         std::size_t keep_bytes = 0)
      : hash_(seed),
        keep_bytes_(keep_bytes),
        table_seed_(seed ^ 0x94d049bb133111ebu),
        chunk_keys_(std::bit_ceil(std::max<std::size_t>(chunk_keys, 1))),
        first_chunks_(std::max<std::size_t>((first_room + chunk_keys_ - 1) / chunk_keys_, 1)),
        part_keys_(std::max<std::size_t>(part_keys, 1)) {
    plan(0);
  }
  ~KeyLog() { give_back(); }
  KeyLog(const KeyLog&) = delete;
  KeyLog& operator=(const KeyLog&) = delete;

  // The keys the log may come to hold (at most: a hint): it splits them into
  // parts of about part_keys each.  Only while the log is empty.
  void plan(std::size_t keys) {
    unsigned bits = 0;
    while (bits < max_part_bits && (keys >> bits) > part_keys_) ++bits;
    part_bits_ = bits;
    tails_.assign(std::size_t{1} << bits, 0);
    heads_.assign(std::size_t{1} << bits, no_chunk);
  }

  std::size_t size() const { return size_; }

  void add(std::uint64_t key) {
    std::uint64_t h = hash_(key);
    sketch_.add(h);
    // The top bits pick the part (as they pick a register in the
    // sketch, which matters to neither).  A tail on a chunk's border has
    // either no chunk yet or a full one: a fresh chunk comes first.
    std::size_t part = (h >> 1) >> (63 - part_bits_);
    std::size_t& tail = tails_[part];
    if ((tail & (chunk_keys_ - 1)) == 0) [[unlikely]]
      tail = new_chunk(part, tail);
    keys_[tail++] = key;
    ++size_;
    counted_ = false;
  }

  bool repeats_much() const { return static_cast<double>(size_) > most_per_key * sketch_.estimate(); }
  // The estimate of distinct keys that repeats_much() judges by.
  double estimated_distinct() const { return sketch_.estimate(); }

  Total pair_total() const {
    count();
    return total_;
  }
  std::size_t distinct() const {
    count();
    return distinct_;
  }

  // The pair total and distinct keys of parts [first, last): the parts are
  // independent, so that threads may count ranges of them at once, each in
  // memory of its own (`scratch`, which a thread keeps from range to range
  // so that its pages come in once), while no key is added.
  struct PartCount {
    Total total = 0;
    std::size_t distinct = 0;
  };
  // A chunk's entries, as counted.
  struct Run {
    const std::uint64_t* first;
    std::uint32_t entries;
  };
  struct CountScratch {
    std::vector<Run> order;            // the chunks in the order counted
    std::vector<std::size_t> ends;     // where each part's chunks end in it
    std::vector<std::uint64_t> once, twice;
    std::vector<std::uint32_t> cells;
    // The table of the keys that share cells, made by the first count (any
    // log's seed does: it is seeded apart from every log's parts).
    std::unique_ptr<PartTable> table;
  };
  std::size_t parts() const { return tails_.size(); }
  PartCount count_parts(std::size_t first, std::size_t last, CountScratch& scratch) const {
    const KeyLog* self = this;
    return count_parts_of(&self, 1, first, last, scratch);
  }
  // The pair total and distinct keys of parts [first, last) of `count` logs
  // alike (made with the same seed and chunks, and planned alike, so that
  // part p of each holds the same keys' entries) taken together: of every
  // key in any of them, as one log of all their entries would count it.
  static PartCount count_parts_of(const KeyLog* const* logs, std::size_t count, std::size_t first, std::size_t last,
                                  CountScratch& scratch) {
    PartCount r;
    const KeyLog& a = *logs[0];
    const std::size_t chunk_keys = a.chunk_keys_;
    // The chunks in the order they are counted, part after part (each
    // part's from every log), and the entries of each.
    std::vector<Run>& order = scratch.order;
    order.clear();
    std::vector<std::size_t>& ends = scratch.ends;
    ends.assign(last - first, 0);
    std::size_t largest = 0;
    for (std::size_t part = first; part < last; ++part) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const KeyLog& log = *logs[i];
        for (std::uint32_t c = log.heads_[part]; c != no_chunk; c = log.next_[c]) {
          const bool last_chunk = log.next_[c] == no_chunk;
          const auto m = static_cast<std::uint32_t>(last_chunk ? log.entries_in_last(part) : chunk_keys);
          order.push_back({log.keys_ + std::size_t{c} * chunk_keys, m});
          n += m;
        }
      }
      ends[part - first] = order.size();
      largest = std::max(largest, n);
    }
    if (largest == 0) return r;
    // A part's keys first mark their cells (about 16 a key, by the hash's
    // bits after the part's), each as taken once or more than once.  A key
    // alone in its cell was logged once; only the keys of cells taken more
    // than once (a repeat, or a few keys sharing a cell) go to the table,
    // which the parts share; its hash is seeded apart from the parts'.
    unsigned cell_bits = 6;
    while ((std::size_t{1} << cell_bits) < 16 * largest) ++cell_bits;
    const std::size_t words = (std::size_t{1} << cell_bits) / 64;
    std::vector<std::uint64_t>&once = scratch.once, &twice = scratch.twice;
    once.assign(words, 0);
    twice.assign(words, 0);
    std::vector<std::uint32_t>& cells = scratch.cells;
    if (cells.size() < largest) cells.resize(largest);
    if (!scratch.table)
      scratch.table = std::make_unique<PartTable>(a.table_seed_, TableSizes{.first_capacity = 16, .mapped_from = SIZE_MAX});
    PartTable& table = *scratch.table;
    std::size_t k = 0;
    for (std::size_t part = first; part < last; ++part) {
      const std::size_t begin = k, end = ends[part - first];
      std::uint32_t* cell = cells.data();
      for (; k < end; ++k) {
        // The chunks lie apart, long out of the cache: each is asked for a
        // few chunks ahead.
        if (k + ahead_chunks < order.size()) {
          const std::uint64_t* later = order[k + ahead_chunks].first;
          for (std::size_t i = 0; i < chunk_keys; i += line_keys) __builtin_prefetch(later + i);
        }
        a.mark(order[k].first, order[k].entries, cell_bits, cell, once.data(), twice.data());
        cell += order[k].entries;
      }
      if (begin == end) continue;
      std::size_t alone = 0;
      cell = cells.data();
      for (std::size_t j = begin; j < end; ++j) {
        alone += sift(order[j].first, order[j].entries, cell, twice.data(), table);
        cell += order[j].entries;
      }
      r.total += table.pair_total();
      r.distinct += alone + table.size();
      table.reset();
      std::fill_n(once.begin(), words, 0);
      std::fill_n(twice.begin(), words, 0);
    }
    return r;
  }
  // Takes the count of every part, made by count_parts.
  void take_count(PartCount c) {
    total_ = c.total;
    distinct_ = c.distinct;
    counted_ = true;
  }
  bool counted() const { return counted_; }

  // Calls f(key) for every entry, part by part.
  template <class F>
  void for_each(F f) const {
    for (std::size_t part = 0; part < tails_.size(); ++part)
      for_each_in(part, [&](const std::uint64_t* first, const std::uint64_t* last) {
        for (; first != last; ++first) f(*first);
      });
  }

  // Calls f(key, count) for every distinct key logged, part by part: each
  // part's keys counted in a small table of their own.
  template <class F>
  void for_each_count(F f) const {
    PartTable table(table_seed_, TableSizes{.first_capacity = 16, .mapped_from = SIZE_MAX});
    for (std::size_t part = 0; part < tails_.size(); ++part) {
      for_each_in(part, [&](const std::uint64_t* first, const std::uint64_t* last) {
        for (; first != last; ++first) table.add(*first);
      });
      table.for_each(f);
      table.reset();
    }
  }

  void clear() {
    // The entries are never read past the parts' tails: the chunks need no
    // clearing.
    if (chunks_room_ * chunk_keys_ * sizeof(std::uint64_t) > keep_bytes_) give_back();
    // Nothing logged since the last clear: the common case between cases.
    if (size_ == 0 && part_bits_ == 0) return;
    chunks_ = 0;
    next_.clear();
    size_ = 0;
    plan(0);
    sketch_.clear();
    counted_ = true;
    total_ = 0;
    distinct_ = 0;
  }

  // The bytes of the mapping kept.  For tests.
  std::size_t kept_bytes() const { return chunks_room_ * chunk_keys_ * sizeof(std::uint64_t); }

 private:
  void give_back() {
    release(keys_, chunks_room_ * chunk_keys_ * sizeof(std::uint64_t), true);
    keys_ = nullptr;
    chunks_ = chunks_room_ = 0;
    populated_bytes_ = 0;
    next_.clear();
    next_.shrink_to_fit();
  }

  static constexpr std::uint32_t no_chunk = UINT32_MAX;

  // Gives the part a fresh chunk after its last (if any) and returns the
  // chunk's first entry.
  std::size_t new_chunk(std::size_t part, std::size_t tail) {
    if (chunks_ == chunks_room_) grow();
    auto chunk = static_cast<std::uint32_t>(chunks_++);
    const std::size_t chunk_bytes = chunk_keys_ * sizeof(std::uint64_t);
    if (chunks_ * chunk_bytes > populated_bytes_) {
      // The chunks are started in order: the next step's pages come in with
      // one call, so that no more of the room is faulted in than the log is
      // about to fill (just after a doubling, half of it).
      const std::size_t end = std::min(chunks_room_ * chunk_bytes,
                                       std::max(populated_bytes_ + populate_step, chunks_ * chunk_bytes));
      populate_zeroed(reinterpret_cast<char*>(keys_) + populated_bytes_, end - populated_bytes_);
      populated_bytes_ = end;
    }
    next_.push_back(no_chunk);
    if (heads_[part] == no_chunk)
      heads_[part] = chunk;
    else
      next_[(tail - 1) / chunk_keys_] = chunk;
    return std::size_t{chunk} * chunk_keys_;
  }

  void grow() {
    std::size_t room = chunks_room_ == 0 ? first_chunks_ : 2 * chunks_room_;
    if (room > no_chunk) throw std::bad_alloc();
    const std::size_t chunk_bytes = chunk_keys_ * sizeof(std::uint64_t);
    keys_ = static_cast<std::uint64_t*>(chunks_room_ == 0 ? allocate_zeroed(room * chunk_bytes, true, false)
                                                           : extend_zeroed(keys_, chunks_room_ * chunk_bytes,
                                                                           room * chunk_bytes, false));
    chunks_room_ = room;
    next_.reserve(room);
  }

  // Calls f(first, last) for each run of the part's entries, chunk by chunk.
  template <class F>
  void for_each_in(std::size_t part, F f) const {
    std::uint32_t chunk = heads_[part];
    if (chunk == no_chunk) return;
    const std::size_t last_chunk = (tails_[part] - 1) / chunk_keys_;
    while (chunk != last_chunk) {
      const std::uint64_t* first = keys_ + std::size_t{chunk} * chunk_keys_;
      f(first, first + chunk_keys_);
      chunk = next_[chunk];
    }
    f(keys_ + last_chunk * chunk_keys_, keys_ + tails_[part]);
  }

  // Counts the log part by part (see the note at the top).
  [[gnu::noinline]] void count() const {
    if (counted_) return;
    CountScratch scratch;
    scratch.order.reserve(chunks_);
    const PartCount c = count_parts(0, tails_.size(), scratch);
    total_ = c.total;
    distinct_ = c.distinct;
    counted_ = true;
  }
  // Marks the cells of n keys, and keeps them in `cells`.
  void mark(const std::uint64_t* keys, std::size_t n, unsigned cell_bits, std::uint32_t* cells, std::uint64_t* once,
            std::uint64_t* twice) const {
    const SeededHash hash = hash_;
    const unsigned skip = part_bits_;
    for (std::size_t i = 0; i < n; ++i) {
      auto c = static_cast<std::uint32_t>((hash(keys[i]) << skip) >> (64 - cell_bits));
      cells[i] = c;
      std::uint64_t bit = std::uint64_t{1} << (c & 63);
      std::uint64_t o = once[c >> 6];
      twice[c >> 6] |= o & bit;
      once[c >> 6] = o | bit;
    }
  }
  // Counts in the table the keys of cells taken more than once; returns how
  // many keys were alone in theirs.
  static std::size_t sift(const std::uint64_t* keys, std::size_t n, const std::uint32_t* cells,
                          const std::uint64_t* twice, PartTable& table) {
    std::size_t alone = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t c = cells[i];
      if (twice[c >> 6] >> (c & 63) & 1)
        table.add(keys[i]);
      else
        ++alone;
    }
    return alone;
  }
  static constexpr std::size_t ahead_chunks = 4;
  // The room is faulted in this many bytes at a time as chunks are started.
  static constexpr std::size_t populate_step = std::size_t{256} << 10;
  static constexpr std::size_t line_keys = 64 / sizeof(std::uint64_t);

  // The entries in the part's last chunk (it has one).
  std::size_t entries_in_last(std::size_t part) const { return (tails_[part] - 1) % chunk_keys_ + 1; }

  SeededHash hash_;
  std::size_t keep_bytes_;
  std::uint64_t table_seed_;
  std::size_t chunk_keys_;
  std::size_t first_chunks_;
  std::size_t part_keys_;
  unsigned part_bits_ = 0;
  // Chunks of chunk_keys_ entries, mapped and grown in place; next_[c]: the
  // chunk after c in its part.  tails_[p]: where part p's next entry goes,
  // in its last chunk (on a chunk's border: none yet, or full); heads_[p]:
  // its first chunk.
  std::uint64_t* keys_ = nullptr;
  std::size_t chunks_ = 0;
  std::size_t chunks_room_ = 0;
  // The bytes of the room, from its start, faulted in so far.
  std::size_t populated_bytes_ = 0;
  std::vector<std::uint32_t> next_;
  std::vector<std::size_t> tails_;
  std::vector<std::uint32_t> heads_;
  std::size_t size_ = 0;
  DistinctSketch sketch_;
  // The last count, good while no key has been added since.
  mutable bool counted_ = true;
  mutable Total total_ = 0;
  mutable std::size_t distinct_ = 0;
};

}  // namespace diag
