// Tallies that leave their process: merged, saved and loaded through the
// C++ and C interfaces, against the model.  Shapes of every route (a direct
// array, a table, a key log, keys beyond 64 bits); the saved form written
// here from its description in diag.h alone, so that the bytes are what the
// header says; and bytes that are not a saved tally (changed, cut short,
// of another version, claiming too many points) refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/diag.hpp"
#include "library/library_tally.hpp"
#include "library/saved_tally.hpp"
#include "models.hpp"

namespace {

using diag::u128;
using diag::model::Points;
using Bytes = std::vector<unsigned char>;

constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

struct Shape {
  std::string name;
  Points points;
};

// Large enough for the programs' own sizes to take each route: a box
// (direct arrays), 19-digit points (key logs), a few thousand spread keys
// (tables), a few thousand random points in a box too wide to fill (sorted
// lists), and coordinates near +-2^63 (keys beyond 64 bits).
std::vector<Shape> shapes() {
  std::mt19937_64 rng(11);
  std::vector<Shape> all;
  Points box, scattered, spread, wide_box, edges;
  for (int i = 0; i < 200000; ++i)
    box.emplace_back(static_cast<std::int64_t>(rng() % 100001) - 50000,
                     static_cast<std::int64_t>(rng() % 100001) - 50000);
  // Diagonals of the box with hundreds of points: counts past a direct
  // count's byte, and varints of more than one byte in a run.
  for (int i = 0; i < 1000; ++i) box.emplace_back(7, i % 3 == 0 ? 7 : -7);
  // Spread through the box, so that every part of it has some.
  std::shuffle(box.begin(), box.end(), rng);
  for (int i = 0; i < 200000; ++i)
    scattered.emplace_back(static_cast<std::int64_t>(rng()), static_cast<std::int64_t>(rng()));
  for (int i = 0; i < 5000; ++i)
    spread.emplace_back(static_cast<std::int64_t>(rng() % 100000), static_cast<std::int64_t>(rng() % 7) * 1000);
  for (int i = 0; i < 6000; ++i)
    wide_box.emplace_back(static_cast<std::int64_t>(rng() % 2000001) - 1000000,
                          static_cast<std::int64_t>(rng() % 2000001) - 1000000);
  for (int i = 0; i < 4000; ++i) {
    const auto a = static_cast<std::int64_t>(rng() % 40), b = static_cast<std::int64_t>(rng() % 40);
    edges.emplace_back(rng() % 2 ? most - a : least + a, rng() % 2 ? most - b : least + b);
  }
  all.push_back({"box", box});
  all.push_back({"scattered 19-digit", scattered});
  all.push_back({"spread", spread});
  all.push_back({"a box too wide to fill", wide_box});
  all.push_back({"near +-2^63", edges});
  all.push_back({"one point", {{3, -4}}});
  all.push_back({"none", {}});
  return all;
}

diag::Tally tally_of(const Points& points, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::vector<std::int64_t> x, y;
  for (std::size_t i = from; i < std::min(to, points.size()); ++i) {
    x.push_back(points[i].first);
    y.push_back(points[i].second);
  }
  diag::Tally tally;
  tally.expect(x.size());
  tally.add(x, y);
  return tally;
}

// The counts of each kind of diagonal, by true key.
std::map<__int128, std::uint64_t> kind_counts(const Points& points, bool sums) {
  std::map<__int128, std::uint64_t> counts;
  for (auto [x, y] : points) ++counts[sums ? __int128{x} + y : __int128{y} - x];
  return counts;
}

// The pair total of those counts, each `times` over.
u128 total_of(const std::map<__int128, std::uint64_t> kinds[2], std::uint64_t times = 1) {
  u128 total = 0;
  for (int kind = 0; kind < 2; ++kind)
    for (auto [key, c] : kinds[kind]) total += u128{times * c} * (times * c - 1);
  return total;
}

// The saved form as diag.h describes it, written from its words alone: no
// runs, every key listed, the check as the header gives it.
struct FormWriter {
  Bytes bytes;
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void varint(std::uint64_t v) {
    do {
      unsigned char b = v & 0x7f;
      v >>= 7;
      bytes.push_back(v ? b | 0x80 : b);
    } while (v);
  }
};
std::uint64_t check_of(const Bytes& bytes) {
  std::uint64_t a = 1, b = bytes.size();
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k) word |= std::uint64_t{bytes[i + k]} << (8 * k);
    a += word;
    b += a;
  }
  return a ^ ((b << 32) | (b >> 32));
}
Bytes form_of(std::uint64_t points, const std::map<__int128, std::uint64_t> kinds[2], std::uint32_t version = 1) {
  FormWriter w;
  for (char c : std::string("diagtaly")) w.bytes.push_back(static_cast<unsigned char>(c));
  w.u64(version);  // and flags 0
  w.u64(points);
  for (int kind = 0; kind < 2; ++kind) {
    w.u64(0);
    w.u64(0);
    for (bool wide : {false, true}) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
      for (auto [key, count] : kinds[kind])
        if ((key < least || key > most) == wide) keys.emplace_back(static_cast<std::uint64_t>(key), count);
      w.u64(keys.size());
      for (auto [key, count] : keys) {
        w.u64(key);
        w.varint(count);
      }
    }
  }
  w.u64(check_of(w.bytes));
  return w.bytes;
}

std::string refusal_of(const Bytes& bytes) {
  try {
    diag::Tally::load(bytes);
  } catch (const std::invalid_argument& refused) {
    return refused.what();
  }
  return "";
}

TEST(SavedTally, HalvesMergedInAnyOrderGiveTheWhole) {
  std::set<std::string> routes;
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const Points& p = shape.points;
    const std::map<__int128, std::uint64_t> kinds[2] = {kind_counts(p, true), kind_counts(p, false)};
    const u128 want = total_of(kinds);
    const std::uint64_t n = p.size();
    // The routes each shape's tally takes in the programs' sizes, to see
    // that every route is merged and saved here.
    {
      diag::library::CaseTally whole;
      whole.expect(n);
      for (auto [x, y] : p) whole.add(&x, &y, 1);
      const auto& sums = whole.counts().sums();
      if (sums.direct_length() != 0) routes.insert("direct");
      if (sums.logging()) routes.insert("log");
      if (sums.sorting()) routes.insert("sorted");
      if (sums.table().size() != 0) routes.insert("table");
      if (sums.wide_table().size() != 0) routes.insert("beyond 64 bits");
    }
    for (std::size_t cut : {n / 2, n / 5, std::size_t{0}}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      diag::Tally a = tally_of(p, 0, cut), b = tally_of(p, cut);
      diag::Tally ab = tally_of(p, 0, cut), ba = tally_of(p, cut), into_empty;
      ab.merge(b);
      ba.merge(a);
      into_empty.merge(b);
      into_empty.merge(a);
      for (const diag::Tally* merged : {&ab, &ba, &into_empty}) {
        EXPECT_EQ(merged->points(), n);
        EXPECT_TRUE(merged->pairs() == want);
        EXPECT_EQ(merged->statistic(), diag::statistic_of(want, n));
      }
      EXPECT_EQ(a.points(), cut);  // unchanged by being merged
      // Through the saved form: each half saved and loaded, then merged;
      // and a half's bytes merged as they are into the other half's tally,
      // whose direct range (if any) is its own.
      diag::Tally loaded = diag::Tally::load(a.save());
      loaded.merge(diag::Tally::load(b.save()));
      EXPECT_TRUE(loaded.pairs() == want);
      EXPECT_EQ(loaded.points(), n);
      diag::Tally bytes_in = tally_of(p, 0, cut);
      const Bytes saved_b = b.save();
      bytes_in.merge(std::span<const unsigned char>(saved_b));
      EXPECT_TRUE(bytes_in.pairs() == want);
      EXPECT_EQ(bytes_in.points(), n);
      diag::Tally other_way = tally_of(p, cut);
      const Bytes saved_a = a.save();
      other_way.merge(std::span<const unsigned char>(saved_a));
      EXPECT_TRUE(other_way.pairs() == want);
    }
    // A tally merged with itself holds every point twice.
    diag::Tally twice = tally_of(p);
    twice.merge(twice);
    EXPECT_TRUE(twice.pairs() == total_of(kinds, 2));
    EXPECT_EQ(twice.points(), 2 * n);
  }
  EXPECT_EQ(routes, (std::set<std::string>{"beyond 64 bits", "direct", "log", "sorted", "table"}));
}

TEST(SavedTally, TheFormIsWhatTheHeaderDescribesAndAtMost16BytesAKey) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const Points& p = shape.points;
    const std::map<__int128, std::uint64_t> kinds[2] = {kind_counts(p, true), kind_counts(p, false)};
    const u128 want = total_of(kinds);
    // Bytes written from the header's words load to the model's total.
    const diag::Tally from_words = diag::Tally::load(form_of(p.size(), kinds));
    EXPECT_EQ(from_words.points(), p.size());
    EXPECT_TRUE(from_words.pairs() == want);
    // The library's own bytes: as small as promised, loaded to the same
    // total, and a loaded tally goes on counting.
    const Bytes saved = tally_of(p).save();
    const std::size_t keys = kinds[0].size() + kinds[1].size();
    EXPECT_LE(saved.size(), 96 + 16 * keys);
    // A box's dense keys go as a run, a byte or two a key.
    if (shape.name == "box") {
      EXPECT_LT(saved.size(), 96 + 2 * keys);
    }
    EXPECT_EQ(std::memcmp(saved.data(), "diagtaly", 8), 0);
    diag::Tally loaded = diag::Tally::load(saved);
    EXPECT_TRUE(loaded.pairs() == want);
    loaded.add(3, -4);
    // (3, -4) joins the sum -1 and the difference -7.
    auto count_of = [&](int kind, __int128 key) {
      auto it = kinds[kind].find(key);
      return it == kinds[kind].end() ? u128{0} : u128{it->second};
    };
    EXPECT_TRUE(loaded.pairs() == want + 2 * count_of(0, -1) + 2 * count_of(1, -7));
    // Saving is the same for a loaded tally: the form is the counts'.
    EXPECT_EQ(diag::Tally::load(saved).save().size(), saved.size());
  }
}

TEST(SavedTally, BytesThatAreNotASavedTallyAreRefused) {
  Points points;
  for (int i = 0; i < 40; ++i) points.emplace_back(i % 6, (i * 7) % 5 - (i % 3 == 0 ? most : 0));
  const Bytes saved = tally_of(points).save();
  const std::string prefix = "not a saved tally: ";
  // Every byte changed, in every bit; every cut; a byte more.
  for (std::size_t i = 0; i < saved.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes changed = saved;
      changed[i] ^= static_cast<unsigned char>(1u << bit);
      ASSERT_EQ(refusal_of(changed).rfind(prefix, 0), 0u) << "byte " << i << ", bit " << bit;
    }
  for (std::size_t size = 0; size < saved.size(); ++size)
    ASSERT_EQ(refusal_of(Bytes(saved.begin(), saved.begin() + size)).rfind(prefix, 0), 0u) << size << " bytes";
  Bytes longer = saved;
  longer.push_back(0);
  EXPECT_EQ(refusal_of(longer).rfind(prefix, 0), 0u);

  // Well-formed bytes whose content can't be: each refusal says why.
  const std::map<__int128, std::uint64_t> one[2] = {{{5, 1}}, {{-5, 1}}};
  const std::map<__int128, std::uint64_t> huge[2] = {{{5, std::uint64_t{1} << 63}}, {{-5, std::uint64_t{1} << 63}}};
  const std::map<__int128, std::uint64_t> zero[2] = {{{5, 0}, {6, 1}}, {{-5, 1}}};
  struct Row {
    const char* name;
    Bytes bytes;
    const char* says;
  };
  const Row rows[] = {
      {"another version", form_of(1, one, 2), "version 2"},
      {"counts that don't add up to its points", form_of(2, one), "stand for 1 and 1 points, not its 2"},
      {"more points than a tally holds", form_of(std::uint64_t{1} << 63, huge), "2^63 - 1"},
      {"a count of 0", form_of(1, zero), "count of 0"},
      {"another file", Bytes{'P', 'K', 3, 4}, "do not begin with"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string refusal = refusal_of(row.bytes);
    EXPECT_EQ(refusal.rfind(prefix, 0), 0u) << refusal;
    EXPECT_NE(refusal.find(row.says), std::string::npos) << refusal;
  }
  EXPECT_EQ(refusal_of(form_of(1, one)), "");

  // Tallies whose points together pass 2^63 - 1 don't merge; exact pair
  // totals up to there.
  const std::uint64_t big = std::uint64_t{1} << 62;
  const std::map<__int128, std::uint64_t> piled[2] = {{{0, big}}, {{0, big}}};
  diag::Tally a = diag::Tally::load(form_of(big, piled));
  EXPECT_TRUE(a.pairs() == 2 * u128{big} * (big - 1));
  const std::map<__int128, std::uint64_t> less[2] = {{{0, big - 1}}, {{0, big - 1}}};
  diag::Tally b = diag::Tally::load(form_of(big - 1, less));
  a.merge(b);
  EXPECT_TRUE(a.pairs() == 2 * u128{2 * big - 1} * (2 * big - 2));
  EXPECT_THROW(a.merge(b), std::invalid_argument);
  EXPECT_EQ(a.points(), 2 * big - 1);  // a refused merge leaves the tally as it was
  EXPECT_THROW(a.merge(std::span<const unsigned char>(form_of(big - 1, less))), std::invalid_argument);
  Bytes cut_short = tally_of(points).save();
  cut_short.pop_back();
  EXPECT_THROW(a.merge(std::span<const unsigned char>(cut_short)), std::invalid_argument);
  EXPECT_EQ(a.points(), 2 * big - 1);
}

TEST(SavedTally, TheCInterface) {
  Points points;
  for (int i = 0; i < 500; ++i) points.emplace_back(i % 17, i % 23);
  const u128 want = diag::model::pair_total(points);
  diag_tally* a = diag_tally_new();
  diag_tally* b = diag_tally_new();
  for (std::size_t i = 0; i < points.size(); ++i)
    ASSERT_EQ(diag_tally_add(i < 200 ? a : b, points[i].first, points[i].second), DIAG_OK);
  ASSERT_EQ(diag_tally_merge(a, b), DIAG_OK);
  diag_pairs pairs{};
  ASSERT_EQ(diag_tally_pairs(a, &pairs), DIAG_OK);
  EXPECT_TRUE(((u128{pairs.high} << 64) | pairs.low) == want);

  std::size_t size = 0;
  ASSERT_EQ(diag_tally_save(a, nullptr, 0, &size), DIAG_OK);
  ASSERT_GT(size, 96u);
  Bytes bytes(size + 1, 0xee);
  std::size_t asked = 0;
  EXPECT_EQ(diag_tally_save(a, bytes.data(), size - 1, &asked), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(asked, size);
  EXPECT_EQ(bytes[0], 0xee);  // nothing written without room for all
  ASSERT_EQ(diag_tally_save(a, bytes.data(), bytes.size(), &asked), DIAG_OK);
  EXPECT_EQ(bytes[size], 0xee);

  diag_tally* loaded = nullptr;
  ASSERT_EQ(diag_tally_load(bytes.data(), size, &loaded), DIAG_OK);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(diag_tally_points(loaded), points.size());
  diag_pairs again{};
  ASSERT_EQ(diag_tally_pairs(loaded, &again), DIAG_OK);
  EXPECT_EQ(again.low, pairs.low);

  // The bytes merged as they are, into a tally of its own.
  ASSERT_EQ(diag_tally_merge_saved(loaded, bytes.data(), size), DIAG_OK);
  EXPECT_EQ(diag_tally_points(loaded), 2 * points.size());
  EXPECT_EQ(diag_tally_merge_saved(loaded, bytes.data(), size - 1), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_points(loaded), 2 * points.size());
  EXPECT_EQ(diag_tally_merge_saved(nullptr, bytes.data(), size), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_merge_saved(loaded, nullptr, size), DIAG_INVALID_ARGUMENT);

  diag_tally* untouched = loaded;
  bytes[30] ^= 1;
  EXPECT_EQ(diag_tally_load(bytes.data(), size, &untouched), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(untouched, loaded);
  EXPECT_EQ(std::string(diag_message()).rfind("not a saved tally: ", 0), 0u) << diag_message();

  // NULLs, as every call takes them.
  EXPECT_EQ(diag_tally_merge(nullptr, b), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_merge(a, nullptr), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_save(nullptr, nullptr, 0, &size), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_save(a, nullptr, 0, nullptr), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_save(a, nullptr, 10, &size), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_load(bytes.data(), size, nullptr), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(diag_tally_load(nullptr, 10, &untouched), DIAG_INVALID_ARGUMENT);
  EXPECT_EQ(untouched, loaded);
  diag_tally_free(a);
  diag_tally_free(b);
  diag_tally_free(loaded);
}

}  // namespace
