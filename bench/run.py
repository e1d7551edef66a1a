#!/usr/bin/env python3
"""Benchmark diagwide and diagnarrow against the obvious alternatives.

Usage: ./dev bench [--runs N] [--only SUBSTRING] [--no-peers]

For every workload (bench/workloads.py) it times, best of N runs with the
programs interleaved: the baseline (std::map + iostreams), diagwide and, on
the same points cut into cases of at most 46341 points (diagnarrow's range),
diagwide and diagnarrow again.  Peak memory comes from the kernel's rusage of
each child.  Every output is compared with the baseline's, and the table is
printed as Markdown.
"""
import argparse
import os
import platform
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
DATA = os.path.join(ROOT, "build", "bench-data")


def programs():
    here = os.path.join(ROOT, "bench")
    return {
        "baseline": [os.path.join(BUILD, "bench", "bench_baseline")],
        "diagwide": [os.path.join(BUILD, "diagwide")],
        "diagnarrow": [os.path.join(BUILD, "diagnarrow")],
        "awk": ["mawk", "-f", os.path.join(here, "diag.awk")],
        "python": [sys.executable, os.path.join(here, "diag.py")],
    }


def data_file(name, narrow):
    os.makedirs(DATA, exist_ok=True)
    slug = "".join(c if c.isalnum() else "_" for c in name) + ("-narrow" if narrow else "")
    path = os.path.join(DATA, slug + ".txt")
    if not os.path.exists(path):
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(workloads.make(name, narrow=narrow))
        os.rename(tmp, path)
    return path


def run_once(command, input_path):
    """Returns (seconds, peak KiB, output bytes, exit status).

    Peak memory comes from GNU time: a child forked from this (large) Python
    process would inherit its peak, so a small process has to do the fork.
    """
    peak_file = os.path.join(DATA, "peak.txt")
    with open(input_path, "rb") as stdin:
        start = time.perf_counter()
        child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                               stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return seconds, peak, child.stdout, child.returncode


def measure(names, input_path, runs):
    """Best of `runs` per program, programs interleaved within each round."""
    best = {n: None for n in names}
    for _ in range(runs):
        for n in names:
            seconds, peak, out, status = run_once(programs()[n], input_path)
            if best[n] is None or seconds < best[n][0]:
                best[n] = (seconds, peak, out, status)
    return best


def fmt_time(s):
    return f"{s * 1000:.0f} ms" if s < 10 else f"{s:.1f} s"


def fmt_mem(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="")
    ap.add_argument("--no-peers", action="store_true")
    args = ap.parse_args()

    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print(f"Machine: {cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; "
          f"best of {args.runs} runs.\n")

    peers = [] if args.no_peers else ["awk", "python"]
    print("| workload | input | baseline | awk | python | diagwide | speed-up | peak memory (baseline / diagwide) | outputs agree |")
    print("|---|---|---|---|---|---|---|---|---|")
    narrow_rows = []
    for name in workloads.WORKLOADS:
        if args.only and args.only not in name:
            continue
        path = data_file(name, narrow=False)
        size = os.path.getsize(path)
        best = measure(["baseline", "diagwide"] + peers, path, args.runs)
        base, wide = best["baseline"], best["diagwide"]
        agree = wide[2] == base[2] and wide[3] == 0
        peer_cells = []
        for p in ["awk", "python"]:
            if p in best:
                peer_cells.append(fmt_time(best[p][0]) + ("" if best[p][2] == base[2] else " (differs)"))
            else:
                peer_cells.append("–")
        print(f"| {name} | {size / 1e6:.0f} MB | {fmt_time(base[0])} | {peer_cells[0]} | {peer_cells[1]} | "
              f"{fmt_time(wide[0])} | {base[0] / wide[0]:.0f}× | {fmt_mem(base[1])} / {fmt_mem(wide[1])} | "
              f"{'yes' if agree else 'NO'} |")

        npath = data_file(name, narrow=True)
        nbest = measure(["diagwide", "diagnarrow"], npath, args.runs)
        w, n = nbest["diagwide"], nbest["diagnarrow"]
        lines_w, lines_n = w[2].splitlines(), n[2].splitlines()
        same = sum(a == b for a, b in zip(lines_w, lines_n))
        narrow_rows.append(
            f"| {name} | {fmt_time(w[0])} | {fmt_time(n[0])} | {(n[0] / w[0] - 1) * 100:+.0f} % | "
            f"{fmt_mem(w[1])} / {fmt_mem(n[1])} | {same} of {len(lines_w)} lines equal"
            f"{'' if n[3] == 0 and len(lines_n) == len(lines_w) else ', status ' + str(n[3])} |")
        sys.stdout.flush()

    print("\nThe same points in cases of at most 46341 points, diagnarrow's range:\n")
    print("| workload | diagwide | diagnarrow | difference | peak memory (wide / narrow) | lines |")
    print("|---|---|---|---|---|---|")
    for row in narrow_rows:
        print(row)


if __name__ == "__main__":
    main()
