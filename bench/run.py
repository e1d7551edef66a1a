#!/usr/bin/env python3
"""Benchmark diagwide and diagnarrow against the floor and the alternatives.

Usage: ./dev bench [--runs N] [--only TEXT] [--no-peers] [--no-scaling] [--no-sweep] [--no-memory]
       ./dev bench --compare REV [--runs N] [--only TEXT] [--no-scaling] [--no-sweep]

For every workload (bench/workloads.py) it times, over N runs with the
programs interleaved within each round, the median and the spread (the
lowest and highest run): the parse-only floor, diagwide (its
default threads and --threads 1), the baseline (std::map + iostreams) and the
peers (awk, Python, numpy, DuckDB); then, on the same points cut into cases
of at most 46341 points (diagnarrow's range), diagwide and diagnarrow; then
diagwide on random points as one case of growing size; then the case-size
sweep, the points of six shapes cut into cases of every size, each cut
against the fastest cut of the same points; then points held in memory,
the Python module against numpy and diagwide (bench/in_memory.py).  Peak memory comes
from GNU time.  Every output is compared with the baseline's (the floor's is
not an answer), and the tables are printed as Markdown.  A peer that can't be
had is shown as skipped, with the reason.

With --compare, the gate for a change: ./dev builds REV apart
(build/compare/) and this times REV's diagwide (B) and the work tree's (A)
in turn, A B A B ..., on every workload, every scaling input and every cut
of the sweep, at the default threads and at --threads 1, and prints for each the median and
quartiles of both, and of the ratio A/B pair by pair with its lowest and
highest; a verdict says whether the ratio's quartiles lie wholly below 1 (A
faster), wholly above (A slower) or straddle it.  Peak memory is compared
the same way.
"""
import argparse
import os
import platform
import shlex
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
        "strong floor": [os.path.join(BUILD, "bench", "bench_strong_floor")],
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


class Runs:
    """The runs of one command on one input: times, peaks, the first output."""

    def __init__(self):
        self.seconds, self.peaks, self.output, self.status = [], [], None, 0

    def add(self, result):
        seconds, peak, output, status = result
        self.seconds.append(seconds)
        self.peaks.append(peak)
        if self.output is None:
            self.output = output
        self.status = self.status or status

    def time(self):
        return median(self.seconds)

    def peak(self):
        return median(self.peaks)


def median(values):
    return quantile(values, 0.5)


def quantile(values, q):
    """The q-quantile by linear interpolation between order statistics."""
    v = sorted(values)
    at = q * (len(v) - 1)
    low = int(at)
    high = min(low + 1, len(v) - 1)
    return v[low] + (v[high] - v[low]) * (at - low)


def measure(names, input_path, runs, table=None):
    """`runs` runs of each program, the programs interleaved within each round."""
    table = table or commands()
    out = {n: Runs() for n in names}
    for _ in range(runs):
        for n in names:
            out[n].add(run_once(table[n], input_path))
    return out


def fmt_time(s):
    return f"{s * 1000:.0f} ms" if s < 10 else f"{s:.1f} s"


def fmt_spread(runs):
    """The median time and, after it, the lowest and highest run."""
    lo, hi = min(runs.seconds), max(runs.seconds)
    if hi < 10:
        return f"{runs.time() * 1000:.0f} ms ({lo * 1000:.0f}–{hi * 1000:.0f})"
    return f"{runs.time():.1f} s ({lo:.1f}–{hi:.1f})"


def fmt_mem(kib):
    return f"{kib / 1024:.1f} MiB"


def main_table(args, peers, skipped):
    print("| workload | input | floor | strong floor | diagwide | × floor | × strong floor | --threads 1 | "
          "threads 1 / default | baseline | " + " | ".join(PEERS) +
          " | fastest peer / diagwide | peak memory | outputs agree |")
    print("|---" * (13 + len(PEERS)) + "|")
    narrow_rows = []
    for name in workloads.WORKLOADS:
        if args.only and args.only not in name:
            continue
        path = data_file(name, narrow=False)
        size = os.path.getsize(path)
        got = measure(["floor", "strong floor", "diagwide", "diagwide --threads 1", "baseline"] + peers, path,
                      args.runs)
        base, wide, alone, floor = got["baseline"], got["diagwide"], got["diagwide --threads 1"], got["floor"]
        strong = got["strong floor"]
        agree = wide.output == base.output and alone.output == base.output and wide.status == 0
        cells, peer_times = [], []
        for p in PEERS:
            if p in got:
                same = got[p].output == base.output and got[p].status == 0
                cells.append(fmt_time(got[p].time()) + ("" if same else " (differs)"))
                peer_times.append(got[p].time())
            else:
                cells.append("skipped" if p in skipped else "–")
        fastest = f"{min(peer_times) / wide.time():.1f}×" if peer_times else "–"
        print(f"| {name} | {size / 1e6:.0f} MB | {fmt_time(floor.time())} | {fmt_time(strong.time())} | "
              f"{fmt_spread(wide)} | {wide.time() / floor.time():.2f} | {wide.time() / strong.time():.2f} | "
              f"{fmt_spread(alone)} | {alone.time() / wide.time():.2f} | "
              f"{fmt_time(base.time())} | " + " | ".join(cells) + f" | {fastest} | {fmt_mem(wide.peak())} | "
              f"{'yes' if agree else 'NO'} |")
        sys.stdout.flush()

        npath = data_file(name, narrow=True)
        ngot = measure(["diagwide", "diagnarrow"], npath, args.runs)
        w, n = ngot["diagwide"], ngot["diagnarrow"]
        lines_w, lines_n = w.output.splitlines(), n.output.splitlines()
        same = sum(a == b for a, b in zip(lines_w, lines_n))
        narrow_rows.append(
            f"| {name} | {fmt_spread(w)} | {fmt_spread(n)} | {(n.time() / w.time() - 1) * 100:+.0f} % | "
            f"{fmt_mem(w.peak())} / {fmt_mem(n.peak())} | {same} of {len(lines_w)} lines equal"
            f"{'' if n.status == 0 and len(lines_n) == len(lines_w) else ', status ' + str(n.status)} |")
    for p in skipped:
        print(f"\n{p} skipped: {skipped[p]}.")
    print("\nThe same points in cases of at most 46341 points, diagnarrow's range:\n")
    print("| workload | diagwide | diagnarrow | difference | peak memory (wide / narrow) | lines |")
    print("|---|---|---|---|---|---|")
    for row in narrow_rows:
        print(row)


def scaling_inputs():
    """(title, [(points, path, distinct diagonals)]) for both scaling tables."""
    random_files = [(n, *workloads.scaling_file(DATA, n)) for n in workloads.SCALING]
    scattered = []
    for n in workloads.SCALING:
        path = workloads.scattered_file(DATA, n)
        # Every diagonal is apart exactly when no pair shares one.
        pairs = subprocess.run([commands()["diagwide"][0], "--pairs", path], capture_output=True, text=True)
        if pairs.stdout.strip() != "0":
            sys.exit(f"bench: {path} has diagonals in common ({pairs.stdout.strip()} pairs); make it anew")
        scattered.append((n, path, 2 * n))
    return [("Random points in ±10^6 as one case, growing", "random", random_files),
            ("19-digit points as one case, growing (every diagonal apart)", "19-digit", scattered)]


def scaling_table(args):
    empty = os.path.join(DATA, "empty.txt")
    open(empty, "wb").close()
    floor_kib = measure(["diagwide"], empty, 1)["diagwide"].peak()

    for title, _, files in scaling_inputs():
        print(f"\n{title}:\n")
        print("| points | input | diagwide | per point | --threads 1 | peak memory | distinct diagonals | "
              "bytes per distinct diagonal |")
        print("|---|---|---|---|---|---|---|---|")
        for n, path, distinct in files:
            got = measure(["diagwide", "diagwide --threads 1"], path, args.runs)
            wide, alone = got["diagwide"], got["diagwide --threads 1"]
            per_diagonal = (wide.peak() - floor_kib) * 1024 / distinct
            print(f"| {n / 1e6:g}M | {os.path.getsize(path) / 1e6:.0f} MB | {fmt_spread(wide)} | "
                  f"{wide.time() / n * 1e9:.0f} ns | {fmt_spread(alone)} | {fmt_mem(wide.peak())} | {distinct} | "
                  f"{per_diagonal:.1f} |")
            sys.stdout.flush()


def floor_of_width(path, width, cpus, which="floor"):
    """The parse-only floor of `width` CPUs: as many copies at once, each on
    a CPU of its own, on its share of the file cut at newlines; the wall time
    of them all.  `which`: the naive floor (a plain digit loop) or the strong
    one (the programs' own vector reader alone, in 64 KiB blocks)."""
    size = os.path.getsize(path)
    floor = commands()[which][0]
    start = time.perf_counter()
    children = []
    for i in range(width):
        with open(path, "rb") as stdin:
            children.append(subprocess.Popen(
                ["taskset", "-c", str(cpus[i]), floor, str(size * i // width), str(size * (i + 1) // width)],
                stdin=stdin, stdout=subprocess.DEVNULL))
    for child in children:
        child.wait()
    return time.perf_counter() - start


def widths_plan():
    """What the widths tables run: the CPUs the bench may use, the widths of
    1, 2, 4 and 8 that fit in them, and the inputs (one large case each way
    of counting it, and many small cases)."""
    cpus = sorted(os.sched_getaffinity(0))
    widths = [w for w in (1, 2, 4, 8) if w <= len(cpus)]
    inputs = [("random ±10^6, 16M points as one case", workloads.scaling_file(DATA, 16_000_000)[0]),
              ("19-digit, 4M points as one case", workloads.scattered_file(DATA, 4_000_000)),
              ("crafted collisions, 1M", data_file("crafted collisions, 1M", narrow=False)),
              ("crafted collisions, 4M as one case", workloads.crafted_file(DATA)),
              ("dense box 4000×4000, 16M points as one case", workloads.box_file(DATA)),
              ("random ±10^6, 16M points in cases of 120000", workloads.cut_file(DATA)),
              ("200k cases of 1-16", data_file("200k cases of 1-16", narrow=False)),
              ("1M cases of 8 random points", workloads.many_small_file(DATA))]
    return cpus, widths, inputs


def threads_table(args):
    """diagwide given 1, 2, 4 and 8 CPUs (as many as there are), against the
    floor of as many CPUs."""
    cpus, widths, inputs = widths_plan()
    print("\nGiven 1, 2, 4 and 8 CPUs (taskset), the file as an operand, against the parse-only floors run "
          "as as many copies at once, each on its share of the file (the naive floor: a plain digit loop; "
          "the strong one: the programs' own vector reader alone, in 64 KiB blocks):\n")
    print("| input | CPUs | floor of as many | strong floor | diagwide | × floor | × strong floor | ÷ given 1 |")
    print("|---|---|---|---|---|---|---|---|")
    for name, path in inputs:
        alone = None
        for w in widths:
            given = ["taskset", "-c", ",".join(str(c) for c in cpus[:w])]
            floors, strong, times = [], [], Runs()
            for _ in range(args.runs):
                floors.append(floor_of_width(path, w, cpus))
                strong.append(floor_of_width(path, w, cpus, "strong floor"))
                times.add(run_once(given + [commands()["diagwide"][0], "--pairs", path], path))
            floor, strong_floor = median(floors), median(strong)
            alone = alone or times.time()
            print(f"| {name} | {w} | {fmt_time(floor)} | {fmt_time(strong_floor)} | {fmt_spread(times)} | "
                  f"{times.time() / floor:.2f} | {times.time() / strong_floor:.2f} | {times.time() / alone:.2f} |")
            sys.stdout.flush()


def pipe_table(args):
    """diagwide on the same file as an operand and through a pipe (cat FILE |),
    at the default threads, beside the pipe alone (cat FILE | cat)."""
    inputs = [("random ±10^6, 16M points as one case", workloads.scaling_file(DATA, 16_000_000)[0]),
              ("19-digit, 4M points as one case", workloads.scattered_file(DATA, 4_000_000)),
              ("random ±10^6, 2M points", data_file("random ±10^6, 2M points", narrow=False)),
              ("200k cases of 1-16", data_file("200k cases of 1-16", narrow=False))]
    wide = commands()["diagwide"][0]
    cpus = sorted(os.sched_getaffinity(0))
    print("\nThe file as an operand and through a pipe (`cat FILE | diagwide`), all CPUs, beside the pipe "
          "alone (`cat FILE | cat`, which only moves the bytes) and the strong floor of all CPUs:\n")
    print("| input | operand | through a pipe | ÷ operand | the pipe alone | strong floor | pipe × strong floor |")
    print("|---|---|---|---|---|---|---|")
    for name, path in inputs:
        operand, piped, alone, strong = Runs(), Runs(), Runs(), []
        for _ in range(args.runs):
            operand.add(run_once([wide, "--pairs", path], path))
            piped.add(run_once(["sh", "-c", f"cat {shlex.quote(path)} | {shlex.quote(wide)} --pairs"], path))
            alone.add(run_once(["sh", "-c", f"cat {shlex.quote(path)} | cat >/dev/null"], path))
            strong.append(floor_of_width(path, len(cpus), cpus, "strong floor"))
        if piped.output != operand.output or piped.status != operand.status:
            sys.exit(f"{name}: diagwide through a pipe disagrees with diagwide on the operand")
        print(f"| {name} | {fmt_spread(operand)} | {fmt_spread(piped)} | {piped.time() / operand.time():.2f} | "
              f"{fmt_spread(alone)} | {fmt_time(median(strong))} | {piped.time() / median(strong):.2f} |")
        sys.stdout.flush()


def sweep_inputs(args):
    """[(name, shape, cut, path)] of the case-size sweep that --only picks."""
    wanted = lambda shape, cut: not args.only or args.only in workloads.sweep_name(shape, cut)
    return [(workloads.sweep_name(shape, cut), shape, cut, path)
            for shape, cut, path in workloads.sweep_files(DATA, wanted)]


def sweep_table(args):
    """The same points of each shape in cases of every size: the time of each
    cut against the fastest cut of the same points."""
    cpus = sorted(os.sched_getaffinity(0))
    print("\nThe same points cut into cases of every size (bench/workloads.py, SWEEP_CUTS), against the "
          "strong floor of all CPUs (at the default threads) and of one (at --threads 1):\n")
    print("| points | cases of | diagwide | × fastest cut | × strong floor | --threads 1 | × strong floor of 1 | "
          "peak memory |")
    print("|---|---|---|---|---|---|---|---|")
    rows = {}
    for name, shape, cut, path in sweep_inputs(args):
        got = measure(["diagwide", "diagwide --threads 1"], path, args.runs)
        strong = median([floor_of_width(path, len(cpus), cpus, "strong floor") for _ in range(args.runs)])
        strong_one = median([floor_of_width(path, 1, cpus, "strong floor") for _ in range(args.runs)])
        rows.setdefault(shape, []).append((cut, got["diagwide"], got["diagwide --threads 1"], strong, strong_one))
    for shape, cuts in rows.items():
        fastest = min(wide.time() for _, wide, _, _, _ in cuts)
        for cut, wide, alone, strong, strong_one in cuts:
            print(f"| {shape} | {cut if cut else 'one case'} | {fmt_spread(wide)} | {wide.time() / fastest:.2f} | "
                  f"{wide.time() / strong:.2f} | {fmt_spread(alone)} | {alone.time() / strong_one:.2f} | "
                  f"{fmt_mem(wide.peak())} |")
        sys.stdout.flush()


def module_table(args, title, script):
    """A table the Python module's own script prints, with the release module on the path."""
    module_dir = os.path.join(BUILD, "python")
    print(f"\n### {title}\n")
    if not os.path.isdir(module_dir) or not any(f.startswith("diag.") for f in os.listdir(module_dir)):
        print("skipped: the Python module was not built (it needs pybind11-dev and python3-dev)")
        return
    env = dict(os.environ, PYTHONPATH=module_dir, DIAGWIDE=os.path.join(BUILD, "diagwide"))
    sys.stdout.flush()
    subprocess.run([DEBIAN_PYTHON, os.path.join(HERE, script), str(args.runs)], env=env, check=True)


def memory_table(args):
    """Points held in memory: the Python module against numpy and diagwide (bench/in_memory.py)."""
    module_table(args, "Points held in memory (the Python module diag)", "in_memory.py")


def beyond_table(args):
    """Tallies that leave their process: merges, the saved form, diag.dask (bench/beyond_one_machine.py)."""
    module_table(args, "Tallies that merge, and diag.dask", "beyond_one_machine.py")


def compare(args):
    """The gate: the work tree's diagwide (A) against REV's (B), in turn."""
    other = os.path.join(args.compare, "diagwide")
    if not os.access(other, os.X_OK):
        sys.exit(f"bench: no diagwide in {args.compare}")
    wide = commands()["diagwide"][0]
    # Both on the same CPUs: by default the last two, where the machine has
    # more, since runs spread over idle CPUs vary more (the widths table
    # below gives both 1, 2, 4 and 8).
    pin = []
    if args.cpus != "all" and (args.cpus or (os.cpu_count() or 1) > 2):
        cpus = args.cpus or f"{os.cpu_count() - 2},{os.cpu_count() - 1}"
        pin = ["taskset", "-c", cpus]
    table = {"A": pin + [wide], "B": pin + [other], "A --threads 1": pin + [wide, "--threads", "1"],
             "B --threads 1": pin + [other, "--threads", "1"]}
    inputs = [(name, data_file(name, narrow=False)) for name in workloads.WORKLOADS
              if not args.only or args.only in name]
    if not args.no_scaling:
        for _, kind, files in scaling_inputs():
            inputs += [(f"{kind} {n / 1e6:g}M as one case", path) for n, path, _ in files
                       if not args.only or args.only in f"{kind} {n / 1e6:g}M as one case"]
    if not args.no_sweep:
        inputs += [(name, path) for name, _, _, path in sweep_inputs(args)]
    print(f"A: the work tree ({wide}); B: {args.compare_name} ({other}); "
          + (f"both on CPUs {pin[2]}." if pin else "on every CPU."))
    print(f"{args.runs} runs of each, A and B in turn; times: median (quartiles); A/B: the median of the "
          "ratios pair by pair (quartiles) [lowest–highest]; peak memory: median (lowest–highest).\n")
    print("| workload | threads | A | B | A/B | verdict | peak A | peak B |")
    print("|---|---|---|---|---|---|---|---|")
    verdicts = []
    for name, path in inputs:
        for threads, suffix in (("default", ""), ("1", " --threads 1")):
            if args.threads not in ("both", threads):
                continue
            got = measure(["A" + suffix, "B" + suffix], path, args.runs, table)
            a, b = got["A" + suffix], got["B" + suffix]
            if a.output != b.output or a.status != b.status:
                sys.exit(f"bench: A and B disagree on {name} (threads {threads}): "
                         f"status {a.status} against {b.status}")
            ratios = [x / y for x, y in zip(a.seconds, b.seconds)]
            q1, q3 = quantile(ratios, 0.25), quantile(ratios, 0.75)
            verdict = "A faster" if q3 < 1 else "A slower" if q1 > 1 else "within spread"
            verdicts.append(verdict)

            def t(runs):
                return (f"{runs.time() * 1000:.1f} ms ({quantile(runs.seconds, 0.25) * 1000:.1f}–"
                        f"{quantile(runs.seconds, 0.75) * 1000:.1f})")

            def m(runs):
                return f"{fmt_mem(runs.peak())} ({min(runs.peaks) / 1024:.1f}–{max(runs.peaks) / 1024:.1f})"

            print(f"| {name} | {threads} | {t(a)} | {t(b)} | {median(ratios):.3f} ({q1:.3f}–{q3:.3f}) "
                  f"[{min(ratios):.3f}–{max(ratios):.3f}] | {verdict} | {m(a)} | {m(b)} |")
            sys.stdout.flush()
    if not args.no_threads and not args.only:
        verdicts += compare_widths(args, wide, other)
    print(f"\n{verdicts.count('A faster')} faster, {verdicts.count('A slower')} slower, "
          f"{verdicts.count('within spread')} within the spread, of {len(verdicts)}.")


def compare_widths(args, wide, other):
    """The gate's widths: A and B given 1, 2, 4 and 8 CPUs (the last of the
    machine's), at their default threads, in turn, each against the
    parse-only floor of as many CPUs."""
    cpus, widths, inputs = widths_plan()
    print("\nGiven 1, 2, 4 and 8 CPUs (taskset, the last of the machine's), at the default threads, A and B "
          "in turn, each against the parse-only floor of as many CPUs:\n")
    print("| input | CPUs | floor of as many | strong floor | A | × floor | × strong | B | × floor | × strong | A/B | "
          "verdict |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    verdicts = []
    for name, path in inputs:
        for w in widths:
            given = cpus[-w:]
            pin = ["taskset", "-c", ",".join(str(c) for c in given)]
            table = {"A": pin + [wide], "B": pin + [other]}
            floors = [floor_of_width(path, w, given) for _ in range(args.runs)]
            strong = [floor_of_width(path, w, given, "strong floor") for _ in range(args.runs)]
            got = measure(["A", "B"], path, args.runs, table)
            a, b = got["A"], got["B"]
            if a.output != b.output or a.status != b.status:
                sys.exit(f"bench: A and B disagree on {name} given {w} CPUs")
            ratios = [x / y for x, y in zip(a.seconds, b.seconds)]
            q1, q3 = quantile(ratios, 0.25), quantile(ratios, 0.75)
            verdict = "A faster" if q3 < 1 else "A slower" if q1 > 1 else "within spread"
            verdicts.append(verdict)
            floor, strong_floor = median(floors), median(strong)
            print(f"| {name} | {w} | {fmt_time(floor)} | {fmt_time(strong_floor)} | {fmt_spread(a)} | "
                  f"{a.time() / floor:.2f} | {a.time() / strong_floor:.2f} | {fmt_spread(b)} | {b.time() / floor:.2f} | "
                  f"{b.time() / strong_floor:.2f} | {median(ratios):.3f} ({q1:.3f}–{q3:.3f}) | {verdict} |")
            sys.stdout.flush()
    return verdicts


def parse_args():
    workload_list = "\n".join(f"  {name}" for name in workloads.WORKLOADS)
    ap = argparse.ArgumentParser(
        prog="./dev bench",
        description="Times diagwide and diagnarrow against the parse-only floor, the baseline and the peers "
                    "(awk, Python, numpy, DuckDB), interleaved, the median and spread of N runs, every output "
                    "compared; with --compare REV, the work tree against REV.",
        epilog=f"workloads (--only picks those whose name contains its text):\n{workload_list}\n"
               "then scaling tables of random and of 19-digit points as one growing case (not with --only), "
               "and the case-size sweep: the points of six shapes cut into cases of 1000 points to one case "
               "('random ±10^6 in cases of 50000', '19-digit as one case', ...).",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=None,
                    help="runs of each program (default 5; 15 with --compare)")
    ap.add_argument("--compare", metavar="DIR", default=None,
                    help="time the work tree against the diagwide built in DIR (./dev bench --compare REV "
                         "builds REV there)")
    ap.add_argument("--cpus", metavar="LIST", default=None,
                    help="with --compare, the CPUs both run on (taskset's list; 'all' for no pinning); the "
                         "default is the last two of a machine with more than two")
    ap.add_argument("--threads", choices=("both", "default", "1"), default="both",
                    help="with --compare, which thread counts to time: the default, --threads 1 or both")
    ap.add_argument("--compare-name", default="another build", help=argparse.SUPPRESS)
    ap.add_argument("--only", default="", metavar="TEXT", help="only the workloads whose name contains TEXT")
    ap.add_argument("--no-peers", action="store_true", help="leave out awk, Python, numpy and DuckDB")
    ap.add_argument("--no-scaling", action="store_true", help="leave out the scaling table")
    ap.add_argument("--no-memory", action="store_true",
                    help="leave out the table of points held in memory (the Python module)")
    ap.add_argument("--no-beyond", action="store_true",
                    help="leave out the table of tallies that merge and diag.dask on a LocalCluster")
    ap.add_argument("--no-threads", action="store_true",
                    help="leave out the table of 1, 2, 4 and 8 CPUs against the floor of as many (with "
                         "--compare too)")
    ap.add_argument("--no-pipe", action="store_true",
                    help="leave out the table of the file as an operand against the same through a pipe")
    ap.add_argument("--no-sweep", action="store_true",
                    help="leave out the case-size sweep (each shape's points cut into cases of every size)")
    # For ./dev: check the options, then stop, before anything is built.
    ap.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.runs is None:
        args.runs = 15 if args.compare else 5
    if args.runs < 1:
        ap.error("--runs needs a number of at least 1")
    sweep_names = [workloads.sweep_name(shape, cut) for shape, (_, n) in workloads.SWEEP_SHAPES.items()
                   for cut in [c for c in workloads.SWEEP_CUTS if c < n] + [None]]
    if args.only and not args.compare and not any(args.only in name for name in
                                                  list(workloads.WORKLOADS) + sweep_names):
        ap.error(f"--only '{args.only}' matches no workload; the workloads are:\n{workload_list}\n"
                 "and the sweep's, such as 'random ±10^6 in cases of 50000' or '19-digit as one case'")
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
    flags = ""
    try:
        with open("/proc/cpuinfo") as f:
            words = next(line for line in f if line.startswith("flags")).split()
        flags = ", AVX-512" if "avx512bw" in words else ", AVX2" if "avx2" in words else ""
    except (OSError, StopIteration):
        pass
    print(f"Machine: {cpu}{flags}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}, "
          f"{time.strftime('%Y-%m-%d')}; {args.runs} runs each.\n")
    if args.compare:
        compare(args)
        return

    peers, skipped = [], {}
    if not args.no_peers:
        for p in PEERS:
            problem = peer_problem(p)
            if problem:
                skipped[p] = problem
            else:
                peers.append(p)
    if not args.only or any(args.only in name for name in workloads.WORKLOADS):
        main_table(args, peers, skipped)
    if not args.no_scaling and not args.only:
        scaling_table(args)
    if not args.no_threads and not args.only:
        threads_table(args)
    if not args.no_pipe and not args.only:
        pipe_table(args)
    if not args.no_sweep:
        sweep_table(args)
    if not args.no_memory and not args.only:
        memory_table(args)
    if not args.no_beyond and not args.only:
        beyond_table(args)


if __name__ == "__main__":
    main()
