/* libdiag from C: a tally of one case, many cases at once, and the narrow
 * range.
 * Build: see CMakeLists.txt here, or
 *   cc tally.c $(pkg-config --cflags --libs diag) */
#include <diag/diag.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  /* Four points: (0, 0), (1, 1), (2, 0), (3, 3). */
  const int64_t x[] = {0, 1, 2, 3}, y[] = {0, 1, 0, 3};
  diag_tally* tally = diag_tally_new();
  diag_pairs pairs;
  double statistic;
  float narrow;
  if (!tally || diag_tally_add_arrays(tally, x, y, 4) != DIAG_OK || diag_tally_pairs(tally, &pairs) != DIAG_OK ||
      diag_tally_statistic(tally, &statistic) != DIAG_OK || diag_tally_narrow_statistic(tally, &narrow) != DIAG_OK) {
    fprintf(stderr, "tally: %s\n", diag_message());
    return 1;
  }
  printf("pairs %llu\n", (unsigned long long)pairs.low);
  printf("statistic %g\n", statistic);
  printf("narrow %g\n", (double)narrow);
  diag_tally_free(tally);

  /* Three cases: the four points, none, and the first two. */
  const int64_t xs[] = {0, 1, 2, 3, 0, 1}, ys[] = {0, 1, 0, 3, 0, 1};
  const uint64_t offsets[] = {0, 4, 4, 6};
  double out[3];
  if (diag_cases_statistics(xs, ys, 6, offsets, 3, out, 0) != DIAG_OK) {
    fprintf(stderr, "tally: %s\n", diag_message());
    return 1;
  }
  printf("cases %g %g %g\n", out[0], out[1], out[2]);

  /* 70000 points: beyond the narrow range. */
  enum { many = 70000 };
  int64_t* zeros = calloc(many, sizeof *zeros);
  tally = diag_tally_new();
  if (!zeros || !tally || diag_tally_add_arrays(tally, zeros, zeros, many) != DIAG_OK) return 1;
  /* The reason, without the advice after it, which names each language's
   * own call. */
  if (diag_tally_narrow_statistic(tally, &narrow) == DIAG_NARROW_RANGE)
    printf("refused: %.*s\n", (int)strcspn(diag_message(), ";"), diag_message());
  diag_tally_free(tally);
  free(zeros);
  return 0;
}
