#!/usr/bin/env python3
"""Benchmark diagwide and diagnarrow against the floor and the alternatives.

Usage: ./dev bench [--runs N] [--only TEXT] [--no-peers] [--no-scaling]

For every workload (bench/workloads.py) it times, best of N runs with the
programs interleaved within each round: the parse-only floor, diagwide (its
default threads and --threads 1), the baseline (std::map + iostreams) and the
peers (awk, Python, numpy, DuckDB); then, on the same points cut into cases
of at most 46341 points (diagnarrow's range), diagwide and diagnarrow; then
diagwide on random points as one case of growing size.  Peak memory comes
from GNU time.  Every output is compared with the baseline's (the floor's is
not an answer), and the tables are printed as Markdown.  A peer that can't be
had is shown as skipped, with the reason.
"""
import argparse
import os
import platform
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
DATA = os.path.join(ROOT, "build", "bench-data")
NODE = os.path.join(ROOT, "build", "bench-node")
HERE = os.path.join(ROOT, "bench")
DEBIAN_PYTHON = "/usr/bin/python3"  # Debian's python3-numpy is installed for it

PEERS = ["awk", "python", "numpy", "duckdb"]


def commands():
    wide = os.path.join(BUILD, "diagwide")
    return {
        "floor": [os.path.join(BUILD, "bench", "bench_parse_floor")],
        "baseline": [os.path.join(BUILD, "bench", "bench_baseline")],
        "diagwide": [wide],
        "diagwide --threads 1": [wide, "--threads", "1"],
        "diagnarrow": [os.path.join(BUILD, "diagnarrow")],
        "awk": ["mawk", "-f", os.path.join(HERE, "diag.awk")],
        "python": [sys.executable, os.path.join(HERE, "diag.py")],
        "numpy": [DEBIAN_PYTHON, os.path.join(HERE, "diag_numpy.py")],
        "duckdb": ["node", os.path.join(NODE, "diag_duckdb.mjs")],
    }


def peer_problem(name):
    """Why a peer can't run here, or None."""
    if name == "awk":
        return None if shutil.which("mawk") else "mawk is not installed"
    if name == "python":
        return None
    if name == "numpy":
        ok = subprocess.run([DEBIAN_PYTHON, "-c", "import numpy"], capture_output=True).returncode == 0
        return None if ok else "python3-numpy is not installed"
    if name == "duckdb":
        if not shutil.which("node"):
            return "node is not installed"
        if not os.path.isdir(os.path.join(NODE, "node_modules", "@duckdb", "node-api")):
            return "@duckdb/node-api could not be installed from npm"
        # The script must sit beside node_modules for its import to resolve.
        shutil.copy(os.path.join(HERE, "diag_duckdb.mjs"), NODE)
        return None
    return "unknown peer"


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
    env = dict(os.environ)
    # These slow a current numpy down (see the README); nothing else reads them.
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    with open(input_path, "rb") as stdin:
        start = time.perf_counter()
        child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                               stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        seconds = time.perf_counter() - start
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    return seconds, peak, child.stdout, child.returncode


def measure(names, input_path, runs):
    """Best of `runs` per program, programs interleaved within each round."""
    best = {n: None for n in names}
    table = commands()
    for _ in range(runs):
        for n in names:
            result = run_once(table[n], input_path)
            if best[n] is None or result[0] < best[n][0]:
                best[n] = result
    return best


def fmt_time(s):
    return f"{s * 1000:.0f} ms" if s < 10 else f"{s:.1f} s"


def fmt_mem(kib):
    return f"{kib / 1024:.1f} MiB"


def main_table(args, peers, skipped):
    print("| workload | input | floor | diagwide | × floor | --threads 1 | threads 1 / default | baseline | "
          + " | ".join(PEERS) + " | fastest peer / diagwide | peak memory | outputs agree |")
    print("|---" * (11 + len(PEERS)) + "|")
    narrow_rows = []
    for name in workloads.WORKLOADS:
        if args.only and args.only not in name:
            continue
        path = data_file(name, narrow=False)
        size = os.path.getsize(path)
        best = measure(["floor", "diagwide", "diagwide --threads 1", "baseline"] + peers, path, args.runs)
        base, wide, alone, floor = best["baseline"], best["diagwide"], best["diagwide --threads 1"], best["floor"]
        agree = wide[2] == base[2] and alone[2] == base[2] and wide[3] == 0
        cells, peer_times = [], []
        for p in PEERS:
            if p in best:
                same = best[p][2] == base[2] and best[p][3] == 0
                cells.append(fmt_time(best[p][0]) + ("" if same else " (differs)"))
                peer_times.append(best[p][0])
            else:
                cells.append("skipped" if p in skipped else "–")
        fastest = f"{min(peer_times) / wide[0]:.1f}×" if peer_times else "–"
        print(f"| {name} | {size / 1e6:.0f} MB | {fmt_time(floor[0])} | {fmt_time(wide[0])} | "
              f"{wide[0] / floor[0]:.2f} | {fmt_time(alone[0])} | {alone[0] / wide[0]:.2f} | "
              f"{fmt_time(base[0])} | " + " | ".join(cells) + f" | {fastest} | {fmt_mem(wide[1])} | "
              f"{'yes' if agree else 'NO'} |")
        sys.stdout.flush()

        npath = data_file(name, narrow=True)
        nbest = measure(["diagwide", "diagnarrow"], npath, args.runs)
        w, n = nbest["diagwide"], nbest["diagnarrow"]
        lines_w, lines_n = w[2].splitlines(), n[2].splitlines()
        same = sum(a == b for a, b in zip(lines_w, lines_n))
        narrow_rows.append(
            f"| {name} | {fmt_time(w[0])} | {fmt_time(n[0])} | {(n[0] / w[0] - 1) * 100:+.0f} % | "
            f"{fmt_mem(w[1])} / {fmt_mem(n[1])} | {same} of {len(lines_w)} lines equal"
            f"{'' if n[3] == 0 and len(lines_n) == len(lines_w) else ', status ' + str(n[3])} |")
    for p in skipped:
        print(f"\n{p} skipped: {skipped[p]}.")
    print("\nThe same points in cases of at most 46341 points, diagnarrow's range:\n")
    print("| workload | diagwide | diagnarrow | difference | peak memory (wide / narrow) | lines |")
    print("|---|---|---|---|---|---|")
    for row in narrow_rows:
        print(row)


def scaling_table(args):
    empty = os.path.join(DATA, "empty.txt")
    open(empty, "wb").close()
    floor_kib = measure(["diagwide"], empty, 1)["diagwide"][1]

    def rows(files):
        print("| points | input | diagwide | per point | --threads 1 | peak memory | distinct diagonals | "
              "bytes per distinct diagonal |")
        print("|---|---|---|---|---|---|---|---|")
        for n, path, distinct in files:
            best = measure(["diagwide", "diagwide --threads 1"], path, args.runs)
            wide, alone = best["diagwide"], best["diagwide --threads 1"]
            per_diagonal = (wide[1] - floor_kib) * 1024 / distinct
            print(f"| {n / 1e6:g}M | {os.path.getsize(path) / 1e6:.0f} MB | {fmt_time(wide[0])} | "
                  f"{wide[0] / n * 1e9:.0f} ns | {fmt_time(alone[0])} | {fmt_mem(wide[1])} | {distinct} | "
                  f"{per_diagonal:.1f} |")
            sys.stdout.flush()

    print("\nRandom points in ±10^6 as one case, growing:\n")
    rows([(n, *workloads.scaling_file(DATA, n)) for n in workloads.SCALING])

    print("\n19-digit points as one case, growing (every diagonal apart):\n")
    files = []
    for n in workloads.SCALING:
        path = workloads.scattered_file(DATA, n)
        # Every diagonal is apart exactly when no pair shares one.
        pairs = subprocess.run([commands()["diagwide"][0], "--pairs", path], capture_output=True, text=True)
        if pairs.stdout.strip() != "0":
            sys.exit(f"bench: {path} has diagonals in common ({pairs.stdout.strip()} pairs); make it anew")
        files.append((n, path, 2 * n))
    rows(files)


def parse_args():
    workload_list = "\n".join(f"  {name}" for name in workloads.WORKLOADS)
    ap = argparse.ArgumentParser(
        prog="./dev bench",
        description="Times diagwide and diagnarrow against the parse-only floor, the baseline and the peers "
                    "(awk, Python, numpy, DuckDB), interleaved, best of N runs, every output compared.",
        epilog=f"workloads (--only picks those whose name contains its text):\n{workload_list}\n"
               "then scaling tables of random and of 19-digit points as one growing case (not with --only).",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3, help="runs of each program, the best kept (default 3)")
    ap.add_argument("--only", default="", metavar="TEXT", help="only the workloads whose name contains TEXT")
    ap.add_argument("--no-peers", action="store_true", help="leave out awk, Python, numpy and DuckDB")
    ap.add_argument("--no-scaling", action="store_true", help="leave out the scaling table")
    # For ./dev: check the options, then stop, before anything is built.
    ap.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs needs a number of at least 1")
    if args.only and not any(args.only in name for name in workloads.WORKLOADS):
        ap.error(f"--only '{args.only}' matches no workload; the workloads are:\n{workload_list}")
    return args


def main():
    args = parse_args()
    if args.check:
        return

    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print(f"Machine: {cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; "
          f"best of {args.runs} runs.\n")

    peers, skipped = [], {}
    if not args.no_peers:
        for p in PEERS:
            problem = peer_problem(p)
            if problem:
                skipped[p] = problem
            else:
                peers.append(p)
    main_table(args, peers, skipped)
    if not args.no_scaling and not args.only:
        scaling_table(args)


if __name__ == "__main__":
    main()
