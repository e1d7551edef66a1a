"""A peer for the benchmark: the job in numpy, as fast as numpy goes.

All tokens are parsed at once (np.fromstring); for each case the sums x + y and
differences y - x are taken in int64 with the overflowing ones kept apart
(their wrapped values are exact within their own group), and counted with
np.bincount where the keys span a small range, by sorting otherwise.
"""
import sys

import numpy as np


def pair_total(keys):
    if keys.size < 2:
        return 0
    low, high = int(keys.min()), int(keys.max())
    if high - low <= 4 * keys.size + 1024:
        counts = np.bincount(keys - low)
    else:
        counts = np.unique(keys, return_counts=True)[1]
    counts = counts[counts > 1].astype(np.int64)
    return int((counts * (counts - 1)).sum())


def split_total(keys, overflow):
    """Keys that overflowed wrap into values of their own: count them apart."""
    if not overflow.any():
        return pair_total(keys)
    return pair_total(keys[~overflow]) + pair_total(keys[overflow])


def main():
    with np.errstate(over="ignore"):
        tokens = np.fromstring(sys.stdin.buffer.read(), dtype=np.int64, sep=" ")
        out = []
        i = 0
        while i < tokens.size:
            n = int(tokens[i])
            points = tokens[i + 1:i + 1 + 2 * n]
            i += 1 + 2 * n
            if n == 0:
                out.append("0")
                continue
            x, y = points[0::2], points[1::2]
            sums, differences = x + y, y - x
            # Overflow shows in the sign bits: x + y overflows when both
            # operands' signs differ from the result's, y - x when y's
            # differs from both x's and the result's.
            total = split_total(sums, ((x ^ sums) & (y ^ sums)) < 0) + \
                split_total(differences, ((y ^ x) & (y ^ differences)) < 0)
            out.append("%g" % (total / (n * n)))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


main()
