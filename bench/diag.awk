# A peer for the benchmark: the job in awk (mawk here).  Reads all tokens in
# order; keys are exact for coordinates awk holds exactly (below 2^53).
{
  for (i = 1; i <= NF; i++) {
    if (need == 0) {
      n = $i + 0; need = 2 * n; total = 0; split("", sums); split("", diffs)
      if (n == 0) print 0
      continue
    }
    if (need % 2 == 0) x = $i + 0
    else {
      y = $i + 0
      s = x + y; d = y - x
      total += 2 * sums[s]; sums[s]++
      total += 2 * diffs[d]; diffs[d]++
    }
    need--
    if (need == 0) printf "%g\n", total / (n * n)
  }
}
