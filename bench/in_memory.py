"""The bench's table of points held in memory: the Python module diag against
plain numpy in the same process, and against diagwide on the same points as
text.  Run by bench/run.py with Debian's Python, the release module on
PYTHONPATH, and DIAGWIDE set; prints a Markdown table.

Rows (each the median of N runs, interleaved, with the lowest and highest):
- 10,000 cases of 8 to 64 points in numpy arrays, one call a case:
  diag.statistic against numpy's np.unique counts over x + y and y - x;
- the same cases in one call: diag.cases, and, for the way without the
  module, all of them written as text and given to one diagwide process;
- one case of 16M random points within +-10^6: diag.statistic, diag.cases
  with it as the one case, numpy, and diagwide on the points as a text file
  (file operand; writing it is not timed);
- one case of 4M 19-digit points (scattered keys): diag.statistic and
  diagwide on them as text.
Every answer is checked against the others.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# The bench's folder (first on the path) holds diag.py, the pure-Python peer:
# the module is the one on PYTHONPATH.
sys.path.pop(0)
import diag  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
DIAGWIDE = os.environ["DIAGWIDE"]


def numpy_pairs(x, y):
    """The numpy way a new user writes: distinct keys and their counts."""
    total = 0
    for keys in (x + y, y - x):
        counts = np.unique(keys, return_counts=True)[1]
        total += int((counts * (counts - 1)).sum())
    return total


def numpy_statistic(x, y):
    n = len(x)
    return numpy_pairs(x, y) / (n * n) if n else 0.0


def timed(work):
    start = time.perf_counter()
    result = work()
    return time.perf_counter() - start, result


def spread(times, scale, unit):
    times = sorted(t * scale for t in times)
    return f"{times[len(times) // 2]:.3g} {unit} ({times[0]:.3g}–{times[-1]:.3g})"


def text_of(cases):
    lines = []
    for x, y in cases:
        lines.append(str(len(x)))
        lines.extend(f"{a} {b}" for a, b in zip(x.tolist(), y.tolist()))
    return ("\n".join(lines) + "\n").encode()


def main():
    rng = np.random.default_rng(2026)
    sizes = rng.integers(8, 65, 10000)
    small = [(rng.integers(-100, 100, n), rng.integers(-100, 100, n)) for n in sizes]
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    xs = np.concatenate([c[0] for c in small])
    ys = np.concatenate([c[1] for c in small])
    n = 16_000_000
    big = (rng.integers(-10**6, 10**6, n, endpoint=True), rng.integers(-10**6, 10**6, n, endpoint=True))
    wide_n = 4_000_000
    wide = tuple(rng.integers(-10**18, 10**18, wide_n, endpoint=True) for _ in range(2))

    with tempfile.TemporaryDirectory() as work:
        small_text = os.path.join(work, "small.txt")
        with open(small_text, "wb") as f:
            f.write(text_of(small))
        big_text = os.path.join(work, "big.txt")
        with open(big_text, "wb") as f:
            f.write(f"{n}\n".encode())
            for i in range(0, n, 1 << 20):
                block = np.stack([big[0][i:i + (1 << 20)], big[1][i:i + (1 << 20)]], axis=1)
                np.savetxt(f, block, fmt="%d")
        wide_text = os.path.join(work, "wide.txt")
        with open(wide_text, "wb") as f:
            f.write(f"{wide_n}\n".encode())
            for i in range(0, wide_n, 1 << 20):
                np.savetxt(f, np.stack([wide[0][i:i + (1 << 20)], wide[1][i:i + (1 << 20)]], axis=1), fmt="%d")

        def text_cases():
            out = subprocess.run([DIAGWIDE, "--digits", "17", small_text], capture_output=True, check=True).stdout
            return np.array([float(v) for v in out.split()])

        def text_one(path):
            out = subprocess.run([DIAGWIDE, "--digits", "17", path], capture_output=True, check=True).stdout
            return float(out)

        rows = {
            "small one by one: diag.statistic": (1e6 / len(small), "µs a case",
                                                 lambda: [diag.statistic(x, y) for x, y in small]),
            "small one by one: numpy": (1e6 / len(small), "µs a case",
                                        lambda: [numpy_statistic(x, y) for x, y in small]),
            "small in one call: diag.cases": (1e6 / len(small), "µs a case", lambda: diag.cases(xs, ys, offsets)),
            "small in one call: diag.cases, threads=1": (1e6 / len(small), "µs a case",
                                                         lambda: diag.cases(xs, ys, offsets, threads=1)),
            "small in one call: diagwide on them as text": (1e6 / len(small), "µs a case", text_cases),
            "16M points: diag.statistic": (1, "s", lambda: diag.statistic(*big)),
            "16M points: diag.statistic, threads=1": (1, "s", lambda: diag.statistic(*big, threads=1)),
            "16M points: diag.cases, as its one case": (1, "s",
                                                        lambda: float(diag.cases(*big, np.array([0, n]))[0])),
            "16M points: numpy": (1, "s", lambda: numpy_statistic(*big)),
            "16M points: diagwide on them as a text file": (1, "s", lambda: text_one(big_text)),
            "4M 19-digit points: diag.statistic": (1, "s", lambda: diag.statistic(*wide)),
            "4M 19-digit points: diag.statistic, threads=1": (1, "s", lambda: diag.statistic(*wide, threads=1)),
            "4M 19-digit points: diagwide on them as a text file": (1, "s", lambda: text_one(wide_text)),
        }
        times = {name: [] for name in rows}
        answers = {}
        for _ in range(RUNS):
            for name, (_, _, work) in rows.items():
                t, answers[name] = timed(work)
                times[name].append(t)

    # Every way gives the same answers.
    small_answers = [list(np.asarray(answers[name], dtype=float)) for name in rows if name.startswith("small")]
    assert all(a == small_answers[0] for a in small_answers), "the ways disagree on the small cases"
    for prefix in ("16M", "4M 19-digit"):
        big_answers = {answers[name] for name in rows if name.startswith(prefix)}
        assert len(big_answers) == 1, f"the ways disagree on the {prefix} points: {big_answers}"

    print("| points held in memory | time (median, lowest–highest) |")
    print("|---|---|")
    for name, (scale, unit, _) in rows.items():
        print(f"| {name} | {spread(times[name], scale, unit)} |")
    med = {name: sorted(times[name])[RUNS // 2] for name in rows}
    d = med["16M points: diag.statistic"]
    print(f"\n16M points: diagwide on the text file takes {med['16M points: diagwide on them as a text file'] / d:.1f}×, "
          f"numpy {med['16M points: numpy'] / d:.0f}× the time of diag.statistic; 4M 19-digit points: diagwide "
          f"{med['4M 19-digit points: diagwide on them as a text file'] / med['4M 19-digit points: diag.statistic']:.1f}×.")


if __name__ == "__main__":
    main()
