// The saved form of a tally (saved_tally.hpp; the bytes are described in
// include/diag/diag.h).
//
// Invariants of load(): the check is verified before any count is read, so
// every later refusal is of bytes this library would not have written; no
// count is added that would take a kind past most_points, so pair totals
// stay exact whatever the bytes say.
#include "library/saved_tally.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace diag::library {

namespace {

constexpr unsigned char magic[8] = {'d', 'i', 'a', 'g', 't', 'a', 'l', 'y'};
constexpr std::uint32_t format_version = 1;
constexpr std::size_t header_bytes = 24;
constexpr std::size_t check_bytes = 8;
// The smallest form: the header, two empty kinds (four words each), the check.
constexpr std::size_t least_bytes = header_bytes + 2 * 4 * 8 + check_bytes;

std::invalid_argument refused(const std::string& why) { return std::invalid_argument("not a saved tally: " + why); }

std::size_t varint_bytes(std::uint64_t v) { return v < 128 ? 1 : (std::bit_width(v) + 6) / 7; }

std::uint64_t load_u64(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
  }
}

// Bytes written through a pointer into room made ahead (ensure()), the
// vector trimmed to what was written at the end.
class Writer {
 public:
  void ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) >= n) return;
    const std::size_t used = size();
    bytes_.resize(std::max(2 * bytes_.size(), used + n));
    at_ = bytes_.data() + used;
    end_ = bytes_.data() + bytes_.size();
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - bytes_.data()); }
  // Each after ensure() of room for it: 4, 8, at most 10 bytes.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *at_++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *at_++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void varint(std::uint64_t v) {
    for (; v >= 128; v >>= 7) *at_++ = static_cast<unsigned char>((v & 127) | 128);
    *at_++ = static_cast<unsigned char>(v);
  }
  void byte(unsigned char b) { *at_++ = b; }
  void u64_at(std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) bytes_[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  void append(const Writer& other) {
    if (other.size() == 0) return;  // (its bytes may be none at all)
    ensure(other.size());
    std::memcpy(at_, other.bytes_.data(), other.size());
    at_ += other.size();
  }
  std::span<const unsigned char> written() const { return {bytes_.data(), size()}; }
  std::vector<unsigned char> take() {
    bytes_.resize(size());
    return std::move(bytes_);
  }

 private:
  std::vector<unsigned char> bytes_;
  unsigned char* at_ = nullptr;
  unsigned char* end_ = nullptr;
};

class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = load_u64(at_);
    at_ += 8;
    return v;
  }
  const unsigned char* here() const { return at_; }
  void skip(std::size_t n) { at_ += n; }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      need(1);
      const std::uint64_t b = *at_++;
      if (shift == 63 && b > 1) break;
      v |= (b & 127) << shift;
      if (b < 128) return v;
    }
    throw refused("a count runs past 64 bits");
  }

 private:
  void need(std::size_t n) const {
    if (left() < n) throw refused("its counts run past its end");
  }
  const unsigned char* at_;
  const unsigned char* end_;
};

// Whether a kind's direct counts go as a run, the run's bytes, and its
// places: from the first counted to the last (the array's room beyond the
// keys it took is not the counts').
struct KindPlan {
  bool run = false;
  std::size_t run_bytes = 0;
  std::uint64_t first = 0, length = 0;
};
template <class Counter>
KindPlan plan_kind(const Counter& kind) {
  std::uint64_t end = kind.direct_length();
  const auto* places = end != 0 ? kind.direct_places() : nullptr;
  std::uint64_t first = 0;
  while (first < end && places[first] == 0) ++first;
  while (end > first && places[end - 1] == 0) --end;
  if (first == end) return {};
  // A place below 128 is its count and its varint's one byte.
  std::size_t run_bytes = 0, key_bytes = 0;
  for (std::uint64_t i = first; i < end; ++i) {
    const std::uint64_t p = places[i];
    if (p < 128) {
      run_bytes += 1;
      key_bytes += p != 0 ? 9 : 0;
    } else {
      const std::uint64_t c = kind.direct_count_at(i);
      run_bytes += varint_bytes(c);
      key_bytes += 8 + varint_bytes(c);
    }
  }
  return {run_bytes <= key_bytes, run_bytes, first, end - first};
}

// The bytes a kind will take, near enough to make room once: its run, and
// its other keys at 9 bytes (most counts are below 128).
template <class Counter>
std::size_t expected_bytes(const Counter& kind, const KindPlan& plan) {
  std::size_t keys = kind.table().size() + kind.wide_table().size() + kind.log_entries() + kind.sorted_entries();
  if (!plan.run) keys += plan.length;
  return 32 + plan.run_bytes + 9 * keys;
}

// One kind: its run (or none), then its keys of 64 bits, then its wide keys.
template <class Counter>
void write_kind(const Counter& kind, const KindPlan& plan, Writer& w) {
  constexpr std::size_t most_entry = 8 + 10;
  const std::size_t run_bytes = plan.run_bytes;
  const bool run = plan.run;
  const auto* places = run ? kind.direct_places() : nullptr;
  const std::uint64_t base = run ? kind.direct_base() + plan.first : 0;
  w.ensure(24 + (run ? run_bytes : 0));
  w.u64(base);
  w.u64(run ? plan.length : 0);
  if (run)
    for (std::uint64_t i = plan.first; i < plan.first + plan.length; ++i) {
      const std::uint64_t p = places[i];
      if (p < 128)
        w.byte(static_cast<unsigned char>(p));
      else
        w.varint(kind.direct_count_at(i));
    }
  const std::size_t keys_at = w.size();
  w.u64(0);
  Writer wide;
  std::uint64_t keys = 0, wide_keys = 0;
  // The direct counts again only when they were not written as a run.
  kind.for_each_count(
      [&](std::uint64_t key, std::uint64_t count, bool is_wide) {
        Writer& to = is_wide ? wide : w;
        to.ensure(most_entry);
        to.u64(key);
        to.varint(count);
        ++(is_wide ? wide_keys : keys);
      },
      !run);
  w.u64_at(keys_at, keys);
  w.ensure(8);
  w.u64(wide_keys);
  w.append(wide);
}

// Reads one kind's counts and returns the points they stand for; adds them
// to `kind` unless it is null (a first pass that only checks).  Every
// refusal comes in the first pass.
template <class Counter>
std::uint64_t read_kind(Reader& r, Counter* kind, const char* name) {
  std::uint64_t points = 0;
  std::size_t since_look = 0;
  auto count_in = [&](std::uint64_t c) {
    if (c > most_points - points)
      throw refused("its " + std::string(name) + " hold more points than a tally holds (2^63 - 1)");
    points += c;
  };
  auto add = [&](std::uint64_t key, std::uint64_t count, bool wide) {
    count_in(count);
    if (!kind) return;
    kind->add_count(key, count, wide);
    if (++since_look == Counter::batch) {
      since_look = 0;
      kind->after_adds();
    }
  };
  const std::uint64_t base = r.u64(), length = r.u64();
  // Every count takes a byte at least.
  if (length > r.left()) throw refused("its run of " + std::string(name) + " is longer than its bytes");
  // An empty kind counts the run's range directly from the start.
  if (kind && kind->may_take_range(base, length)) kind->take_range(base, length);
  for (std::uint64_t i = 0; i < length;) {
    // Stretches of one-byte counts at once, the longer varints one by one.
    const unsigned char* bytes = r.here();
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(length - i, r.left()));
    std::size_t n = 0;
    while (n < most && bytes[n] < 128) ++n;
    if (n == 0) {
      if (const std::uint64_t c = r.varint()) add(base + i, c, false);
      ++i;
      continue;
    }
    if (kind) {
      kind->add_run(base + i, bytes, n);
    }
    std::uint64_t c = 0;
    for (std::size_t k = 0; k < n; ++k) c += bytes[k];
    count_in(c);
    r.skip(n);
    i += n;
  }
  for (bool wide : {false, true}) {
    const std::uint64_t n = r.u64();
    if (n > r.left() / 9) throw refused("it lists more " + std::string(name) + " than its bytes hold");
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t key = r.u64(), count = r.varint();
      if (count == 0) throw refused("a key of its " + std::string(name) + " has a count of 0");
      add(key, count, wide);
    }
  }
  if (kind) kind->after_adds();
  return points;
}

// Reads the counts of a saved form after its header; with a tally, adds
// them.  Returns the points.
std::uint64_t read_counts(std::span<const unsigned char> body, std::uint64_t points, CaseTally* tally) {
  Reader r(body.subspan(header_bytes));
  using Sums = std::remove_reference_t<decltype(tally->counts().sums())>;
  using Differences = std::remove_reference_t<decltype(tally->counts().differences())>;
  const std::uint64_t sums = read_kind<Sums>(r, tally ? &tally->counts().sums() : nullptr, "sums");
  const std::uint64_t differences =
      read_kind<Differences>(r, tally ? &tally->counts().differences() : nullptr, "differences");
  if (sums != points || differences != points)
    throw refused("its counts of sums and of differences stand for " + std::to_string(sums) + " and " +
                  std::to_string(differences) + " points, not its " + std::to_string(points));
  if (r.left() != 0) throw refused("it has " + std::to_string(r.left()) + " bytes after its counts");
  return points;
}

}  // namespace

std::uint64_t saved_check(std::span<const unsigned char> bytes) {
  // Two running sums of the 64-bit words (the last padded with zeros): the
  // first catches any changed word, the second, which weighs each word by
  // its distance from the end, words moved or swapped.
  std::uint64_t a = 1, b = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    a += load_u64(bytes.data() + i);
    b += a;
  }
  if (i < bytes.size()) {
    unsigned char last[8] = {};
    std::memcpy(last, bytes.data() + i, bytes.size() - i);
    a += load_u64(last);
    b += a;
  }
  return a ^ std::rotl(b, 32);
}

std::vector<unsigned char> save(const CaseTally& tally) {
  const auto& sums = tally.counts().sums();
  const auto& differences = tally.counts().differences();
  const KindPlan sum_plan = plan_kind(sums), difference_plan = plan_kind(differences);
  Writer w;
  w.ensure(header_bytes + expected_bytes(sums, sum_plan) + expected_bytes(differences, difference_plan) +
           check_bytes);
  for (unsigned char c : magic) w.byte(c);
  w.u32(format_version);
  w.u32(0);
  w.u64(tally.points());
  write_kind(sums, sum_plan, w);
  write_kind(differences, difference_plan, w);
  const std::uint64_t check = saved_check(w.written());
  w.ensure(check_bytes);
  w.u64(check);
  return w.take();
}

void merge_saved(std::span<const unsigned char> bytes, CaseTally& tally) {
  if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
    throw refused("its bytes do not begin with \"diagtaly\"");
  if (bytes.size() < least_bytes)
    throw refused("its " + std::to_string(bytes.size()) + " bytes are fewer than the least a tally takes (" +
                  std::to_string(least_bytes) + "); cut short?");
  const std::uint32_t version = static_cast<std::uint32_t>(load_u64(bytes.data() + 8));
  const std::uint32_t reserved = static_cast<std::uint32_t>(load_u64(bytes.data() + 8) >> 32);
  if (version != format_version || reserved != 0)
    throw refused("it is of version " + std::to_string(version) + (reserved != 0 ? " (with flags)" : "") +
                  "; this library reads version " + std::to_string(format_version));
  const auto body = bytes.first(bytes.size() - check_bytes);
  if (saved_check(body) != load_u64(bytes.data() + body.size()))
    throw refused("its check does not match its bytes: they were changed or cut short");
  const std::uint64_t points = load_u64(bytes.data() + 16);
  if (points > most_points) throw refused("it says it holds more points than a tally holds (2^63 - 1)");
  read_counts(body, points, nullptr);
  if (points > most_points - tally.points())
    throw std::invalid_argument("the merged tally would hold " + std::to_string(tally.points()) + " + " +
                                std::to_string(points) + " points, more than a tally holds (2^63 - 1)");
  try {
    read_counts(body, points, &tally);
    tally.set_points(tally.points() + points);
  } catch (...) {
    tally.reset();
    throw;
  }
}

void load(std::span<const unsigned char> bytes, CaseTally& tally) {
  tally.reset();
  merge_saved(bytes, tally);
}

}  // namespace diag::library
