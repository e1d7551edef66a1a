// The C interface (include/diag/diag.h) over the C++ one: every call that
// can fail runs inside one translation of exceptions into statuses, which
// also keeps the words for diag_message().  Invariant: no exception leaves
// a function of this file.
#include "diag/diag.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag/diag.hpp"

// Calls that return a status first test the pointers they need and answer DIAG_INVALID_ARGUMENT
// for a missing one; only then does the C++ work run, inside guarded(), which turns an exception
// into a status and leaves its words in last_message. result_call() and cases_call() hold the
// tests shared by calls that give a tally's result and by those that take many cases. A caller
// gets a handle from diag_tally_new() or diag_tally_load(), passes it to the other tally calls and
// ends it with diag_tally_free().
struct diag_tally {
  diag::Tally tally;
};

namespace {

// One string a thread, so a failure elsewhere cannot change the words a caller is about to read.
// Success does not clear it: the words belong to the latest failure, not to the latest call.
thread_local std::string last_message;

diag_status fail(diag_status status, const char* words) noexcept {
  try {
    last_message = words;
  } catch (...) {
    // No memory for the words: the status says it.
  }
  return status;
}

// Handlers are tried from the top, so a type must stand above its bases: with std::exception
// first, a bad argument would come back as DIAG_NO_MEMORY.
template <class Body>
diag_status guarded(Body body) noexcept {
  try {
    body();
    return DIAG_OK;
  } catch (const diag::NarrowRangeError& refusal) {
    return fail(DIAG_NARROW_RANGE, refusal.what());
  } catch (const std::invalid_argument& wrong) {
    return fail(DIAG_INVALID_ARGUMENT, wrong.what());
  } catch (const diag::CaseOutOfMemory& none) {
    return fail(DIAG_NO_MEMORY, none.what());
  } catch (const std::bad_alloc&) {
    return fail(DIAG_NO_MEMORY, "out of memory");
  } catch (const std::exception& other) {
    // Nothing else is thrown below; should it be, it is a lack of resources
    // (a thread), not the caller's fault.
    return fail(DIAG_NO_MEMORY, other.what());
  } catch (...) {
    return fail(DIAG_NO_MEMORY, "unknown failure");
  }
}

diag_status no_values(const char* what) noexcept { return fail(DIAG_INVALID_ARGUMENT, what); }

// A tally's result into *out: both must be there.
template <class Result, class Body>
diag_status result_call(const diag_tally* tally, Result* out, Body body) noexcept {
  // With both pointers NULL the message names the tally, the first one tested.
  if (!tally) return no_values("tally is NULL");
  if (!out) return no_values("out is NULL");
  return guarded(body);
}

template <class Result, class Call>
diag_status cases_call(const int64_t* x, const int64_t* y, size_t n, const uint64_t* offsets, size_t cases,
                       Result* out, size_t* failed_case, Call call) noexcept {
  if (n != 0 && (x == nullptr || y == nullptr)) return no_values("x or y is NULL and n is not 0");
  // Needed even for no cases: a list for `cases` cases has one entry more, so 3 cases take 4
  // offsets and case k runs from offsets[k] up to offsets[k + 1].
  if (offsets == nullptr) return no_values("offsets is NULL");
  if (cases != 0 && out == nullptr) return no_values("out is NULL and cases is not 0");
  return guarded([&] {
    try {
      call(diag::Cases{{x, n}, {y, n}, {offsets, cases + 1}}, std::span<Result>(out, cases));
    } catch (const diag::NarrowRangeError& refusal) {
      // Written for a narrow refusal and left alone otherwise. The exception is thrown on so that
      // guarded() still makes the status and the words from it.
      if (failed_case != nullptr) *failed_case = refusal.case_index();
      throw;
    }
  });
}

}  // namespace

extern "C" {

// Takes an int, so a number outside the enumeration is answered too. The names are literals and
// need no freeing.
const char* diag_status_name(int status) {
  switch (status) {
    case DIAG_OK: return "DIAG_OK";
    case DIAG_INVALID_ARGUMENT: return "DIAG_INVALID_ARGUMENT";
    case DIAG_NARROW_RANGE: return "DIAG_NARROW_RANGE";
    case DIAG_NO_MEMORY: return "DIAG_NO_MEMORY";
    default: return "unknown status";
  }
}

// Points into this thread's string: the next failure on the thread may change or move it, so a
// caller who needs the words longer must copy them. Before any failure it is an empty string.
const char* diag_message(void) { return last_message.c_str(); }

const char* diag_version(void) { return diag::library_version(); }

diag_tally* diag_tally_new(void) {
  try {
    return new diag_tally{};
  } catch (...) {
    // There is no status to return here, so NULL tells of the failure and only the words are kept.
    fail(DIAG_NO_MEMORY, "out of memory");
    return nullptr;
  }
}

void diag_tally_free(diag_tally* tally) { delete tally; }

void diag_tally_reset(diag_tally* tally) {
  // A call without a status has no way to report NULL, so it does nothing then.
  if (tally) tally->tally.reset();
}

void diag_tally_expect(diag_tally* tally, uint64_t points) {
  if (tally) tally->tally.expect(points);
}

diag_status diag_tally_add(diag_tally* tally, int64_t x, int64_t y) {
  if (!tally) return no_values("tally is NULL");
  return guarded([&] { tally->tally.add(x, y); });
}

diag_status diag_tally_add_arrays(diag_tally* tally, const int64_t* x, const int64_t* y, size_t n) {
  if (!tally) return no_values("tally is NULL");
  if (n != 0 && (x == nullptr || y == nullptr)) return no_values("x or y is NULL and n is not 0");
  return guarded([&] { tally->tally.add({x, n}, {y, n}); });
}

diag_status diag_tally_add_interleaved(diag_tally* tally, const int64_t* xy, size_t n) {
  if (!tally) return no_values("tally is NULL");
  if (n != 0 && xy == nullptr) return no_values("xy is NULL and n is not 0");
  // n counts points, not numbers: n = 3 covers xy[0] to xy[5].
  return guarded([&] { tally->tally.add_interleaved({xy, 2 * n}); });
}

uint64_t diag_tally_points(const diag_tally* tally) { return tally ? tally->tally.points() : 0; }

diag_status diag_tally_pairs(const diag_tally* tally, diag_pairs* out) {
  return result_call(tally, out, [&] {
    // The low half goes first: a total of 2^64 + 5 is stored as 5, then 1.
    diag::uint128 total = tally->tally.pairs();
    *out = {static_cast<uint64_t>(total), static_cast<uint64_t>(total >> 64)};
  });
}

diag_status diag_tally_statistic(const diag_tally* tally, double* out) {
  return result_call(tally, out, [&] { *out = tally->tally.statistic(); });
}

diag_status diag_tally_narrow_statistic(const diag_tally* tally, float* out) {
  // The assignment comes after the call returns, so a refusal leaves *out as it was.
  return result_call(tally, out, [&] { *out = tally->tally.narrow_statistic(); });
}

diag_status diag_tally_narrow_pairs(const diag_tally* tally, uint32_t* out) {
  return result_call(tally, out, [&] { *out = tally->tally.narrow_pairs(); });
}

diag_status diag_tally_merge(diag_tally* tally, const diag_tally* other) {
  if (!tally) return no_values("tally is NULL");
  if (!other) return no_values("other is NULL");
  return guarded([&] { tally->tally.merge(other->tally); });
}

diag_status diag_tally_merge_saved(diag_tally* tally, const unsigned char* bytes, size_t size) {
  if (!tally) return no_values("tally is NULL");
  if (!bytes && size != 0) return no_values("bytes is NULL and size is not 0");
  return guarded([&] { tally->tally.merge(std::span<const unsigned char>(bytes, size)); });
}

diag_status diag_tally_save(const diag_tally* tally, unsigned char* bytes, size_t room, size_t* size) {
  // Tested ahead of result_call(), which would call the missing pointer "out".
  if (!size) return no_values("size is NULL");
  return result_call(tally, size, [&] {
    const std::vector<unsigned char> saved = tally->tally.save();
    *size = saved.size();
    // The asking call: NULL and no room give the size alone, with DIAG_OK. The size is stored
    // before the room is tested, so a call with too little room learns it as well: for 80 bytes
    // saved and room for 50, *size is 80, nothing is copied and the status is
    // DIAG_INVALID_ARGUMENT.
    if (bytes == nullptr && room == 0) return;
    if (bytes == nullptr) throw std::invalid_argument("bytes is NULL and room is not 0");
    if (room < saved.size())
      throw std::invalid_argument("the saved tally takes " + std::to_string(saved.size()) + " bytes; room is " +
                                  std::to_string(room));
    std::memcpy(bytes, saved.data(), saved.size());
  });
}

diag_status diag_tally_load(const unsigned char* bytes, size_t size, diag_tally** out) {
  if (!out) return no_values("out is NULL");
  if (!bytes && size != 0) return no_values("bytes is NULL and size is not 0");
  return guarded([&] {
    // *out is set only once the load has succeeded; until then the unique_ptr owns the tally.
    // After release() it is the caller's to free.
    auto loaded = std::make_unique<diag_tally>(diag_tally{diag::Tally::load({bytes, size})});
    *out = loaded.release();
  });
}

diag_status diag_cases_pairs(const int64_t* x, const int64_t* y, size_t n, const uint64_t* offsets, size_t cases,
                             diag_pairs* out, unsigned threads) {
  // The totals are counted into 128-bit places, then split: diag_pairs is
  // not laid out as unsigned __int128 is.
  return cases_call(x, y, n, offsets, cases, out, nullptr, [&](const diag::Cases& c, std::span<diag_pairs> results) {
    // Allocated inside the guarded body, so running out of memory here becomes a status. The
    // results are filled only after diag::pairs() returns, so a failure leaves them untouched.
    std::vector<diag::uint128> totals(cases);
    diag::pairs(c, totals, threads);
    for (size_t k = 0; k < cases; ++k)
      results[k] = {static_cast<uint64_t>(totals[k]), static_cast<uint64_t>(totals[k] >> 64)};
  });
}

diag_status diag_cases_statistics(const int64_t* x, const int64_t* y, size_t n, const uint64_t* offsets,
                                  size_t cases, double* out, unsigned threads) {
  return cases_call(x, y, n, offsets, cases, out, nullptr,
                    [&](const diag::Cases& c, std::span<double> results) { diag::statistics(c, results, threads); });
}

diag_status diag_cases_narrow_statistics(const int64_t* x, const int64_t* y, size_t n, const uint64_t* offsets,
                                         size_t cases, float* out, unsigned threads, size_t* failed_case) {
  // After a refusal at case 2, *failed_case is 2, and out[0] and out[1] hold their results.
  return cases_call(x, y, n, offsets, cases, out, failed_case, [&](const diag::Cases& c, std::span<float> results) {
    diag::narrow_statistics(c, results, threads);
  });
}

diag_status diag_cases_narrow_pairs(const int64_t* x, const int64_t* y, size_t n, const uint64_t* offsets,
                                    size_t cases, uint32_t* out, unsigned threads, size_t* failed_case) {
  return cases_call(x, y, n, offsets, cases, out, failed_case,
                    [&](const diag::Cases& c, std::span<uint32_t> results) {
                      diag::narrow_pairs(c, results, threads);
                    });
}

}  // extern "C"
