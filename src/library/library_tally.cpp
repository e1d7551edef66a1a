// The library's tally of one case (include/diag/diag.hpp): the programs'
// DiagonalTally with its points counted, the programs' divisions, and the
// narrow program's range as an exception.
//
// Invariants: State::points is the number of points the tally holds; a
// tally whose add threw is emptied before the exception leaves, so the two
// never disagree.
#include "library/library_tally.hpp"

#include <cstdio>

#include "base/available_cpus.hpp"
#include "count/programs.hpp"
#include "library/saved_tally.hpp"
#include "version.hpp"

namespace diag {

NarrowRangeError::NarrowRangeError(const std::string& what, std::size_t case_index)
    : std::overflow_error(what), case_index_(case_index) {}

// The text is formatted into the object's own what_ array, so reporting that memory ran out needs
// no std::string; snprintf cuts the text to the array's size and still ends it with a null.
CaseOutOfMemory::CaseOutOfMemory(std::size_t case_index) : case_index_(case_index) {
  std::snprintf(what_, sizeof what_, "case %zu: out of memory", case_index);
}

namespace library {

namespace {

// The library's words after diagnarrow's: what the caller may do instead.
constexpr const char* instead = "; the wide statistic takes it";

// `add` may throw after some of its points are already in the counts, and these can't be taken out
// again one by one, so the whole tally is emptied and the same exception goes on to the caller.
template <class Add>
void add_or_empty(CaseTally& tally, Add add) {
  try {
    add();
  } catch (...) {
    tally.reset();
    throw;
  }
}

}  // namespace

void check_lengths(std::size_t x, std::size_t y) {
  if (x != y)
    throw std::invalid_argument("x has " + std::to_string(x) + " values and y has " + std::to_string(y) +
                                "; a point takes one of each");
}

void CaseTally::add(const std::int64_t* x, const std::int64_t* y, std::size_t n) {
  add_or_empty(*this, [&] {
    add_points(tally_, PointColumns{x, y, n});
    points_ += n;
  });
}

void CaseTally::add(const Point* points, std::size_t n) {
  add_or_empty(*this, [&] {
    tally_.add(points, n);
    points_ += n;
  });
}

u128 CaseTally::whole_case(const std::int64_t* x, const std::int64_t* y, std::size_t n, unsigned threads,
                           KindSlices<std::uint64_t>* slices) {
  const PointColumns points{x, y, n};
  if (slices && n >= slices_from) {
    const unsigned cpus = available_cpus();
    if (const auto total = count_logged_of(x, y, n, threads, cpus)) return *total;
    const unsigned k = case_slices(n, threads, cpus);
    if (k > 1) return count_in_slices_of(tally_, *slices, points, k);
  }
  return count_case(tally_, points, threads);
}

void CaseTally::merge(const CaseTally& other) {
  // Tested before anything is added, so a refusal keeps the counts. With points_ at most_points -
  // 5, another tally of 5 points is taken and one of 6 is refused.
  if (other.points_ > most_points - points_)
    throw std::invalid_argument("the merged tally would hold " + std::to_string(points_) + " + " +
                                std::to_string(other.points_) + " points, more than a tally holds (2^63 - 1)");
  add_or_empty(*this, [&] {
    tally_.merge(other.tally_);
    points_ += other.points_;
  });
}

void CaseTally::reset() {
  tally_.reset();
  points_ = 0;
}

// The count is tested before the total, so passing a total of 0 asks about the number of points
// alone, as the one-case narrow calls do before counting.
std::string narrow_refusal(u128 total, std::uint64_t n) {
  if (n > NarrowProgram::max_count) return NarrowProgram::points_beyond(n) + instead;
  if (total > NarrowProgram::max_pair_total) return NarrowProgram::pair_total_beyond(n) + instead;
  return {};
}

std::uint32_t narrow_pairs_of(u128 total, std::uint64_t n, std::size_t case_index, bool name_case) {
  std::string refusal = narrow_refusal(total, n);
  if (!refusal.empty())
    throw NarrowRangeError(name_case ? "case " + std::to_string(case_index) + ": " + refusal : refusal, case_index);
  // Reached only by totals of at most NarrowProgram::max_pair_total.
  return static_cast<std::uint32_t>(total);
}

float narrow_statistic_of(u128 total, std::uint64_t n, std::size_t case_index, bool name_case) {
  // Called for its throw alone; the statistic below is worked out from the full total.
  narrow_pairs_of(total, n, case_index, name_case);
  return n == 0 ? 0.0f : static_cast<float>(NarrowProgram::statistic(total, n));
}

double wide_statistic_of(u128 total, std::uint64_t n) { return n == 0 ? 0.0 : WideProgram::statistic(total, n); }

// Each thread gets its own tally, built at its first call and reused by later ones. whole_case()
// leaves it empty, so no case sees the counts of the one before.
CaseTally& this_threads_tally() {
  thread_local CaseTally tally;
  return tally;
}

}  // namespace library

using library::CaseTally;

struct Tally::State {
  CaseTally tally;
};

Tally::Tally() : state_(std::make_unique<State>()) {}
// Defaulted here, after State is complete, because destroying the state needs its full definition.
// A moved-from Tally has handed its state over and may only be destroyed or assigned to.
Tally::~Tally() = default;
Tally::Tally(Tally&&) noexcept = default;
Tally& Tally::operator=(Tally&&) noexcept = default;

void Tally::expect(std::uint64_t points) { state_->tally.expect(points); }

// The two parameters serve as arrays of one value each.
void Tally::add(std::int64_t x, std::int64_t y) { state_->tally.add(&x, &y, 1); }

void Tally::add(std::span<const std::int64_t> x, std::span<const std::int64_t> y) {
  library::check_lengths(x.size(), y.size());
  state_->tally.add(x.data(), y.data(), x.size());
}

void Tally::add_interleaved(std::span<const std::int64_t> xy) {
  // Six values are three points; seven are refused before any is counted.
  if (xy.size() % 2 != 0)
    throw std::invalid_argument("an interleaved span holds x and y of every point: " + std::to_string(xy.size()) +
                                " values is not a whole number of points");
  state_->tally.add(reinterpret_cast<const Point*>(xy.data()), xy.size() / 2);
}

std::uint64_t Tally::points() const { return state_->tally.points(); }
uint128 Tally::pairs() const { return state_->tally.pairs(); }
double Tally::statistic() const { return library::wide_statistic_of(pairs(), points()); }
float Tally::narrow_statistic() const { return library::narrow_statistic_of(pairs(), points(), 0, false); }
std::uint32_t Tally::narrow_pairs() const { return library::narrow_pairs_of(pairs(), points(), 0, false); }
void Tally::reset() { state_->tally.reset(); }

void Tally::merge(const Tally& other) {
  // CaseTally::merge() must not be given its own tally, so the counts are first copied by merging
  // them into an empty twin. Merging the twin back doubles each count: a key held 3 times is then
  // held 6 times.
  if (&other == this) {
    Tally twin;
    twin.merge(other);
    state_->tally.merge(twin.state_->tally);
    return;
  }
  state_->tally.merge(other.state_->tally);
}

void Tally::merge(std::span<const unsigned char> saved) { library::merge_saved(saved, state_->tally); }

std::vector<unsigned char> Tally::save() const { return library::save(state_->tally); }

Tally Tally::load(std::span<const unsigned char> bytes) {
  Tally loaded;
  library::load(bytes, loaded.state_->tally);
  return loaded;
}

namespace {

u128 one_case(std::span<const std::int64_t> x, std::span<const std::int64_t> y, unsigned threads = 1) {
  library::check_lengths(x.size(), y.size());
  return library::this_threads_tally().whole_case(x.data(), y.data(), x.size(), threads,
                                                  &library::this_threads_slices());
}

}  // namespace

uint128 pairs(std::span<const std::int64_t> x, std::span<const std::int64_t> y, unsigned threads) {
  return one_case(x, y, threads);
}

double statistic(std::span<const std::int64_t> x, std::span<const std::int64_t> y, unsigned threads) {
  return library::wide_statistic_of(one_case(x, y, threads), x.size());
}

float narrow_statistic(std::span<const std::int64_t> x, std::span<const std::int64_t> y) {
  library::check_lengths(x.size(), y.size());
  // Refuses by size before the work of counting. Unequal lengths are reported first, so they give
  // std::invalid_argument whatever the size.
  if (x.size() > NarrowProgram::max_count) throw NarrowRangeError(library::narrow_refusal(0, x.size()), 0);
  return library::narrow_statistic_of(one_case(x, y), x.size(), 0, false);
}

std::uint32_t narrow_pairs(std::span<const std::int64_t> x, std::span<const std::int64_t> y) {
  library::check_lengths(x.size(), y.size());
  if (x.size() > NarrowProgram::max_count) throw NarrowRangeError(library::narrow_refusal(0, x.size()), 0);
  return library::narrow_pairs_of(one_case(x, y), x.size(), 0, false);
}

double statistic_of(uint128 pairs, std::uint64_t points) { return library::wide_statistic_of(pairs, points); }
float narrow_statistic_of(uint128 pairs, std::uint64_t points) {
  return library::narrow_statistic_of(pairs, points, 0, false);
}
std::uint32_t narrow_pairs_of(uint128 pairs, std::uint64_t points) {
  return library::narrow_pairs_of(pairs, points, 0, false);
}

const char* library_version() { return version.data(); }

}  // namespace diag
