/* diag: how often pairs of integer points share a diagonal, from C.
 *
 * The C interface of libdiag (diag.hpp is the C++ one; both count alike).
 * A case is a list of points (x, y) of signed 64-bit coordinates; its pair
 * total is the number of ordered pairs of different points on a common
 * diagonal (the same x + y, or the same y - x), exact however near +-2^63
 * the coordinates are; its statistic is that total over the square of the
 * number of points (0 for none).  The wide statistic is diagwide's (double);
 * the narrow one diagnarrow's (float), for cases of at most 65535 points
 * whose pair total stays below 2^32, and DIAG_NARROW_RANGE beyond.
 *
 * Every call that can fail returns a diag_status; its results go through
 * pointers and are written only on DIAG_OK (and, by a narrow call over many
 * cases, those before the case it refuses).  diag_message() then says, in
 * words, what the last failure of the calling thread was.  A NULL tally or
 * result pointer is DIAG_INVALID_ARGUMENT; diag_tally_free, _reset and
 * _expect do nothing with a NULL tally, and diag_tally_points gives 0.
 * Nothing is ever thrown or aborted across this interface.
 *
 * A diag_tally is used by one thread at a time; the diag_cases_* calls may
 * be made from any number of threads at once.  A tally holds memory in
 * proportion to the distinct diagonals of its case; diag_tally_reset keeps
 * at most 130 MiB of it for the next case (for each kind of diagonal, 8 MiB
 * a table, 16 MiB of direct counts, 16 MiB a key log, 1 MiB a sorted list
 * of keys) and gives the rest back. */
#ifndef DIAG_DIAG_H
#define DIAG_DIAG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_C_API __attribute__((visibility("default")))

typedef enum diag_status {
  DIAG_OK = 0,
  /* An argument that can't be: a null pointer where values are needed,
   * offsets that decrease or pass the points given. */
  DIAG_INVALID_ARGUMENT = 1,
  /* A case beyond the narrow range. */
  DIAG_NARROW_RANGE = 2,
  /* Memory ran out; a tally that was adding is left empty. */
  DIAG_NO_MEMORY = 3
} diag_status;

/* A pair total, exact to 2^128: high * 2^64 + low. */
typedef struct diag_pairs {
  uint64_t low;
  uint64_t high;
} diag_pairs;

/* The status's name ("DIAG_NARROW_RANGE"), or "unknown status". */
DIAG_C_API const char* diag_status_name(int status);
/* The calling thread's last failure in words (empty before any). */
DIAG_C_API const char* diag_message(void);
/* "MAJOR.MINOR.PATCH". */
DIAG_C_API const char* diag_version(void);

typedef struct diag_tally diag_tally;

/* A new, empty tally; NULL when there is no memory. */
DIAG_C_API diag_tally* diag_tally_new(void);
/* Frees the tally; NULL is allowed. */
DIAG_C_API void diag_tally_free(diag_tally* tally);
/* Empties the tally for the next case, keeping memory within the bound. */
DIAG_C_API void diag_tally_reset(diag_tally* tally);
/* A hint: the case will have `points` points in all. */
DIAG_C_API void diag_tally_expect(diag_tally* tally, uint64_t points);

DIAG_C_API diag_status diag_tally_add(diag_tally* tally, int64_t x, int64_t y);
/* Point i is (x[i], y[i]), i < n. */
DIAG_C_API diag_status diag_tally_add_arrays(diag_tally* tally, const int64_t* x, const int64_t* y, size_t n);
/* Point i is (xy[2i], xy[2i + 1]), i < n. */
DIAG_C_API diag_status diag_tally_add_interleaved(diag_tally* tally, const int64_t* xy, size_t n);

DIAG_C_API uint64_t diag_tally_points(const diag_tally* tally);
DIAG_C_API diag_status diag_tally_pairs(const diag_tally* tally, diag_pairs* out);
DIAG_C_API diag_status diag_tally_statistic(const diag_tally* tally, double* out);
DIAG_C_API diag_status diag_tally_narrow_statistic(const diag_tally* tally, float* out);
DIAG_C_API diag_status diag_tally_narrow_pairs(const diag_tally* tally, uint32_t* out);

/* Adds the counts of `other` (which may be `tally`): `tally` then gives
 * the results of one fed the points of both, and `other` is unchanged.
 * DIAG_INVALID_ARGUMENT, with `tally` as it was, when the two hold more
 * than 2^63 - 1 points; DIAG_NO_MEMORY leaves `tally` empty. */
DIAG_C_API diag_status diag_tally_merge(diag_tally* tally, const diag_tally* other);

/* The same for the counts of a saved form of `size` bytes (below), without a
 * tally made of them first: bytes that are not one are refused as
 * diag_tally_load refuses them, with `tally` as it was. */
DIAG_C_API diag_status diag_tally_merge_saved(diag_tally* tally, const unsigned char* bytes, size_t size);

/* The tally's saved form (below): *size is set to its bytes, which are
 * written to `bytes` when `room` is at least that many.  With bytes NULL and
 * room 0 the call only sets *size (DIAG_OK); with less room than *size it
 * writes nothing and returns DIAG_INVALID_ARGUMENT.  Either call costs a
 * save. */
DIAG_C_API diag_status diag_tally_save(const diag_tally* tally, unsigned char* bytes, size_t room, size_t* size);
/* A new tally, into *out, of the counts of a saved form of `size` bytes;
 * DIAG_INVALID_ARGUMENT, with *out untouched, for bytes that are not one
 * (diag_message() starts "not a saved tally: " and says why). */
DIAG_C_API diag_status diag_tally_load(const unsigned char* bytes, size_t size, diag_tally** out);

/* The saved form, version 1: the same bytes on every machine.  Integers are
 * little-endian; u32 and u64 take 4 and 8 bytes; a varint is an unsigned
 * LEB128 (7 bits a byte, the low first; the high bit says another byte
 * follows), at most 10 bytes.
 *
 *   "diagtaly"  8 bytes
 *   u32 version (1), u32 flags (0; a reader of version 1 refuses others)
 *   u64 points: the points the tally holds, at most 2^63 - 1
 *   the sums (x + y), then the differences (y - x), each as:
 *     u64 base, u64 length: a run of keys base, base + 1, ... (length 0:
 *       no run), then `length` varints, the count of each (0 for none)
 *     u64 n, then n times: u64 key, varint count (at least 1)
 *     u64 w, then w times: u64 key, varint count (at least 1): the keys
 *       whose true value leaves 64 bits, as their value modulo 2^64
 *   u64 check, over every byte before it: with a = 1 and b = the number of
 *     those bytes, for each 8-byte word (the last padded with zero bytes)
 *     a += word, b += a, modulo 2^64; check = a XOR (b rotated left by 32).
 *
 * Keys are signed 64-bit values in two's complement; a key appears once in
 * its kind.  Each kind's counts add up to its points.  A run is written
 * where it takes fewer bytes than its keys would: so a key takes at most
 * 16 bytes (for counts below 2^56), and the form 96 bytes more. */

/* Many cases in one call.  Case k is the points offsets[k] to
 * offsets[k + 1] - 1 of x and y (n points given), for k < cases: so
 * `offsets` holds cases + 1 entries, never decreasing, the last at most n,
 * and `out` has room for `cases` results, each written in its case's place.
 * They are counted on up to `threads` threads (0: the CPUs the process may
 * run on); a call of one case counts it on those threads, from 65,536
 * points on.  On DIAG_NARROW_RANGE, *failed_case (when not NULL) is the first
 * case beyond the range, and the results before it are written; on any
 * other status, nothing is (nor *failed_case).  On DIAG_NO_MEMORY,
 * diag_message() names the first case that could not be counted ("case 7:
 * out of memory"). */
DIAG_C_API diag_status diag_cases_pairs(const int64_t* x, const int64_t* y, size_t n, const uint64_t* offsets,
                                        size_t cases, diag_pairs* out, unsigned threads);
DIAG_C_API diag_status diag_cases_statistics(const int64_t* x, const int64_t* y, size_t n, const uint64_t* offsets,
                                             size_t cases, double* out, unsigned threads);
DIAG_C_API diag_status diag_cases_narrow_statistics(const int64_t* x, const int64_t* y, size_t n,
                                                    const uint64_t* offsets, size_t cases, float* out,
                                                    unsigned threads, size_t* failed_case);
DIAG_C_API diag_status diag_cases_narrow_pairs(const int64_t* x, const int64_t* y, size_t n,
                                               const uint64_t* offsets, size_t cases, uint32_t* out,
                                               unsigned threads, size_t* failed_case);

#ifdef __cplusplus
}
#endif

#endif /* DIAG_DIAG_H */
