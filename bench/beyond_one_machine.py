"""The bench's table of tallies that leave their process: what a merge costs,
and diag.dask on a LocalCluster against Dask alone and against diag in one
process.  Run by bench/run.py with Debian's Python and the release module on
PYTHONPATH; prints a Markdown table.  Skipped (with a line saying so) where
Dask is not installed.

Rows (each the median of N runs, interleaved, with the lowest and highest):
- for a shape of each route (random +-10^6: direct arrays; 19-digit: key
  logs; spread keys: tables), one tally of all the points against two
  tallies of its halves and the merge of the smaller into the larger, and
  the saved form's size a distinct key;
- 64M random points within +-10^6 in 32 partitions, made and held on a
  LocalCluster of 4 worker processes of one thread: diag.dask.statistic;
  Dask alone (value_counts of x + y and of y - x, then the sum of
  c * (c - 1)); and diag.statistic in this process on the same points.
Every answer is checked against the others.
"""
import os
import sys
import time

import numpy as np

# The bench's folder holds diag.py, the pure-Python peer: the module is the
# one on PYTHONPATH.  (Not sys.path.pop(0): Dask's worker processes run this
# file again, with the path already without it.)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
import diag  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3


def timed(f):
    start = time.perf_counter()
    result = f()
    return time.perf_counter() - start, result


def spread(times):
    times = sorted(times)
    return f"{times[len(times) // 2]:.3f} s ({times[0]:.3f}–{times[-1]:.3f})"


def merge_rows():
    rng = np.random.default_rng(1)
    shapes = [("random ±10^6, 16M (direct arrays)", rng.integers(-10**6, 10**6, 16_000_000),
               rng.integers(-10**6, 10**6, 16_000_000)),
              ("19-digit, 4M (key logs)", rng.integers(-2**63, 2**63 - 1, 4_000_000, endpoint=True),
               rng.integers(-2**63, 2**63 - 1, 4_000_000, endpoint=True)),
              ("spread keys, 2M (tables)", rng.integers(0, 10**9, 2_000_000), rng.integers(0, 7, 2_000_000) * 1000)]
    print("| points | one tally of all | tallies of two halves + merge | of which the merge | saved, bytes a key a kind |")
    print("|---|---|---|---|---|")
    for name, x, y in shapes:
        half = len(x) // 2

        def whole():
            t = diag.Tally()
            t.expect(len(x))
            t.add(x, y)
            return t

        def halves():
            a, b = diag.Tally(), diag.Tally()
            a.expect(half)
            a.add(x[:half], y[:half])
            b.expect(len(x) - half)
            b.add(x[half:], y[half:])
            start = time.perf_counter()
            a.merge(b)
            return a, time.perf_counter() - start

        ones, twos, merges = [], [], []
        for _ in range(RUNS):
            t, w = timed(whole)
            ones.append(t)
            t, (m, merge_time) = timed(halves)
            twos.append(t)
            merges.append(merge_time)
            assert m.pairs() == w.pairs()
        saved = len(w.to_bytes())
        keys = len(np.unique(x + y)) + len(np.unique(y - x))
        print(f"| {name} | {spread(ones)} | {spread(twos)} | {spread(merges)} | {saved / keys:.2f} |")


def dask_rows():
    try:
        import dask
        import dask.dataframe as dd
        import pandas as pd
        from dask.distributed import Client, LocalCluster
    except ImportError as missing:
        print(f"\n(diag.dask: skipped, {missing})")
        return
    import diag.dask

    parts, per = 32, 2_000_000

    def part(k):
        r = np.random.default_rng(100 + k)
        return pd.DataFrame({"x": r.integers(-10**6, 10**6, per), "y": r.integers(-10**6, 10**6, per)})

    def dask_alone(frame):
        total = 0
        for keys in (frame.x + frame.y, frame.y - frame.x):
            c = keys.value_counts()
            total = total + (c * (c - 1)).sum()
        n = frame.x.count()
        return total, n

    print()
    print(f"64M random points within ±10^6 in {parts} partitions, on a LocalCluster of 4 worker processes "
          "of one thread, held in the workers' memory:")
    print()
    with LocalCluster(n_workers=4, threads_per_worker=1, dashboard_address=None) as cluster, Client(cluster):
        meta = part(0).iloc[:0]
        frame = dd.from_delayed([dask.delayed(part)(k) for k in range(parts)], meta=meta).persist()
        dask.distributed.wait(frame)
        x = np.concatenate([part(k).x.to_numpy() for k in range(parts)])
        y = np.concatenate([part(k).y.to_numpy() for k in range(parts)])
        rows = {"diag.dask.statistic": [], "Dask alone (value_counts of x + y and y − x)": [],
                "diag.statistic, one process, same points": []}
        for _ in range(RUNS):
            t, ours = timed(lambda: diag.dask.statistic(frame).compute())
            rows["diag.dask.statistic"].append(t)
            t, (total, n) = timed(lambda: dask.compute(*dask_alone(frame)))
            rows["Dask alone (value_counts of x + y and y − x)"].append(t)
            t, one = timed(lambda: diag.statistic(x, y))
            rows["diag.statistic, one process, same points"].append(t)
            assert ours == one == float(total) / (float(n) * float(n)), (ours, one, total, n)
        print("| way | time |")
        print("|---|---|")
        for name, times in rows.items():
            print(f"| {name} | {spread(times)} |")


if __name__ == "__main__":
    merge_rows()
    dask_rows()
