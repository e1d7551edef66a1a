"""A peer for the benchmark: the job in Python with collections.Counter."""
import sys
from collections import Counter


def main():
    tokens = sys.stdin.buffer.read().split()
    i, out = 0, []
    while i < len(tokens):
        n = int(tokens[i])
        i += 1
        xs = list(map(int, tokens[i:i + 2 * n:2]))
        ys = list(map(int, tokens[i + 1:i + 2 * n:2]))
        i += 2 * n
        if n == 0:
            out.append("0")
            continue
        sums = Counter(x + y for x, y in zip(xs, ys))
        diffs = Counter(y - x for x, y in zip(xs, ys))
        total = sum(c * (c - 1) for c in sums.values()) + sum(c * (c - 1) for c in diffs.values())
        out.append("%g" % (total / (n * n)))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


main()
