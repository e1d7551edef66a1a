#include "count/count_table.hpp"

#include <sys/random.h>

#include <cassert>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "base/zeroed_memory.hpp"

namespace diag {

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  // No getrandom (an old kernel, a seccomp filter): the library's device.
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

SlotStore::SlotStore(std::uint64_t seed, const TableSizes& sizes)
    : sizes_(sizes), hash_(seed) {
  assert(sizes_.first_capacity >= 2 && (sizes_.first_capacity & (sizes_.first_capacity - 1)) == 0);
  take_block(sizes_.first_capacity);
  adopt(slots_, sizes_.first_capacity);
}

SlotStore::~SlotStore() { release(slots_, block_bytes_, mapped_); }

const SlotStore::Slot* SlotStore::find(std::uint64_t key) const {
  for (std::size_t i = home(hash(key));; i = (i + 1) & mask_) {
    if (slots_[i].count == 0) return nullptr;
    if (slots_[i].key == key) return &slots_[i];
  }
}

std::size_t SlotStore::longest_probe() const {
  std::size_t longest = 0;
  for (std::size_t i = 0; i <= mask_; ++i) {
    if (slots_[i].count == 0) continue;
    longest = std::max(longest, (i - home(hash(slots_[i].key))) & mask_);
  }
  return longest;
}

void SlotStore::settle_block(bool smaller) {
  if (block_bytes_ > sizes_.keep_bytes) {
    Slot* const old = slots_;
    const std::size_t old_bytes = block_bytes_;
    const bool old_mapped = mapped_;
    try {
      take_block(sizes_.first_capacity);
    } catch (const std::bad_alloc&) {
      // No room for the small block: the large one stays, emptied.
      std::memset(static_cast<void*>(slots_), 0, capacity() * sizeof(Slot));
      return;
    }
    release(old, old_bytes, old_mapped);
    adopt(slots_, sizes_.first_capacity);
  } else if (smaller) {
    adopt(slots_, sizes_.first_capacity);
  }
}

bool SlotStore::is_mapped(std::size_t capacity) const { return capacity * sizeof(Slot) >= sizes_.mapped_from; }

void SlotStore::take_block(std::size_t capacity) {
  // The block first: a table whose new block can't be had keeps its old
  // one, its size and its kind as they were.
  const bool mapped = is_mapped(capacity);
  const std::size_t bytes = capacity * sizeof(Slot);
  slots_ = static_cast<Slot*>(allocate_zeroed(bytes, mapped));
  mapped_ = mapped;
  block_bytes_ = bytes;
}

void SlotStore::adopt(Slot* slots, std::size_t capacity) {
  slots_ = slots;
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
  grow_at_ = keys_held(capacity);
}

void SlotStore::reserve(std::size_t keys) {
  if (keys <= grow_at_) return;
  std::size_t next = 2 * capacity();
  while (keys_held(next) < keys) next *= 2;
  grow(next);
}

void SlotStore::grow(std::size_t new_capacity) {
  Slot* old = slots_;
  std::size_t old_capacity = capacity();
  const std::size_t new_bytes = new_capacity * sizeof(Slot);
  ++growths_;
  // Within the block the slots past the old capacity are zero already; a
  // mapped block grows in place.
  if (new_bytes <= block_bytes_ || mapped_) {
    if (new_bytes > block_bytes_) {
      old = static_cast<Slot*>(extend_zeroed(old, block_bytes_, new_bytes));
      block_bytes_ = new_bytes;
    }
    adopt(old, new_capacity);
    rehash_in_place(old_capacity);
    return;
  }
  const std::size_t old_bytes = block_bytes_;
  const bool old_mapped = mapped_;
  take_block(new_capacity);
  adopt(slots_, new_capacity);
  for (std::size_t j = 0; j < old_capacity; ++j) {
    if (old[j].count != 0) place(old[j]);
  }
  release(old, old_bytes, old_mapped);
}

// Puts a key that is not in the table yet into the first free slot from its
// home on.
void SlotStore::place(const Slot& entry) {
  std::size_t i = home(hash(entry.key));
  while (slots_[i].count != 0) i = (i + 1) & mask_;
  slots_[i] = entry;
}

// The table has just grown in place by a factor of 2^k: its first
// old_capacity slots hold the old layout, the rest is empty.  A key's new
// home is about 2^k times its old one, never lower, so walking the old slots
// from the top down and moving each key to its new place never lands on a
// key that is still to be moved: all of those lie below.  The few keys that don't fit that walk (one whose new
// home lies below its old slot, which only a long collision run near the
// bottom can cause, or one whose run would wrap past the top) wait aside
// and are placed the ordinary way at the end.  Every key moved by the walk
// has its run of occupied slots, from its home to itself, complete when it
// lands, and later moves never empty a slot above the current one, so the
// probing order stays intact.
void SlotStore::rehash_in_place(std::size_t old_capacity) {
  std::vector<Slot> aside;
  // After a jump, neighbouring keys land lines apart, in memory nothing has
  // touched since it was faulted in: each key's new slot is asked for
  // `ahead` old slots before the walk gets to it, so that the misses overlap.
  constexpr std::size_t ahead = 16;
  for (std::size_t i = old_capacity; i-- > 0;) {
    if (i >= ahead && slots_[i - ahead].count != 0) prefetch(hash(slots_[i - ahead].key));
    if (slots_[i].count == 0) continue;
    Slot entry = slots_[i];
    slots_[i].count = 0;
    std::size_t t = home(hash(entry.key));
    if (t < i) {
      aside.push_back(entry);
      continue;
    }
    while (t <= mask_ && slots_[t].count != 0) ++t;
    if (t > mask_) {
      aside.push_back(entry);
      continue;
    }
    slots_[t] = entry;
  }
  for (const Slot& entry : aside) place(entry);
}

}  // namespace diag
