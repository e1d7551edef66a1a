"""Benchmark workloads: deterministic inputs written once to a cache folder.

Each workload is a function returning the input as bytes; the same seed gives
the same bytes on every machine.
"""
import random

NARROW_CASE = 46341  # the largest case any points keep within diagnarrow's range


def _lines(cases):
    """cases: a list of lists of (x, y); returns the input text as bytes."""
    out = []
    for points in cases:
        out.append(str(len(points)))
        out.extend(f"{x} {y}" for x, y in points)
    return ("\n".join(out) + "\n").encode()


def random_points(rng, n=2_000_000, span=10**6):
    r = rng.randint
    return [[(r(-span, span), r(-span, span)) for _ in range(n)]]


def digits19(rng, n=1_000_000):
    # 19-digit coordinates; with keys this sparse, no two points share a diagonal.
    lo, hi = 10**18, 9 * 10**18
    r = rng.randint
    return [[(r(lo, hi) * rng.choice((-1, 1)), r(lo, hi) * rng.choice((-1, 1))) for _ in range(n)]]


def repeated(rng, n=5_000_000):
    return [[(-12345, 67890)] * n]


def small_cases(rng, cases=200_000):
    r = rng.randint
    return [[(r(-1000, 1000), r(-1000, 1000)) for _ in range(r(1, 16))] for _ in range(cases)]


def crafted(rng, n=1_000_000):
    # Keys that are multiples of 2^32: all alike in their low 32 bits, which
    # is all a table indexed by the low bits of an unmixed key would look at.
    ks = rng.sample(range(1, 2**31 - 1), n)
    return [[(k << 32, 0) for k in ks]]


def digits19_cut(rng, n=1_000_000):
    # The same points as digits19, in cases whose tables stay small.
    return split(digits19(rng, n))


def random_cut(rng, n=2_000_000):
    # The same points as random_points, in cases of a few thousand: keys too
    # far apart for a direct array, counted in sorted lists.
    return split(random_points(rng, n), 6000)


WORKLOADS = {
    "random ±10^6, 2M points": random_points,
    "random ±10^6, 2M points in cases of 6000": random_cut,
    "19-digit, 1M points": digits19,
    "19-digit, 1M points in cases of 46341": digits19_cut,
    "one point ×5M": repeated,
    "200k cases of 1-16": small_cases,
    "crafted collisions, 1M": crafted,
}


def split(cases, size=NARROW_CASE):
    """The same points in cases of at most `size` points: diagnarrow's range."""
    out = []
    for points in cases:
        for i in range(0, len(points), size):
            out.append(points[i:i + size])
    return out


def make(name, narrow=False, seed=1):
    cases = WORKLOADS[name](random.Random(seed))
    return _lines(split(cases) if narrow else cases)


# Random points in ±10^6 as one case, at growing sizes, for the scaling table;
# and 19-digit points, whose diagonals are all apart, the same way.
SCALING = [250_000, 1_000_000, 4_000_000, 16_000_000]


def scaling_file(folder, n, span=10**6, seed=2):
    """Writes (once) n random points as one case; returns its path and the
    number of distinct diagonals of both kinds."""
    import os
    path = os.path.join(folder, f"scaling-{n}.txt")
    count_path = path + ".distinct"
    if not (os.path.exists(path) and os.path.exists(count_path)):
        rng = random.Random(seed)
        r = rng.randint
        sums, differences = set(), set()
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{n}\n")
            for start in range(0, n, 100_000):
                lines = []
                for _ in range(min(100_000, n - start)):
                    x, y = r(-span, span), r(-span, span)
                    sums.add(x + y)
                    differences.add(y - x)
                    lines.append(f"{x} {y}\n")
                f.write("".join(lines))
        with open(count_path, "w") as f:
            f.write(str(len(sums) + len(differences)))
        os.rename(tmp, path)
    with open(count_path) as f:
        return path, int(f.read())


def box_file(folder, side=4000, n=16_000_000, seed=5):
    """Writes (once) n random points of a side x side box as one case; returns
    its path.  Each diagonal holds thousands of points: counts far past a
    byte in a short range (the direct counts' spill)."""
    import os
    path = os.path.join(folder, f"box-{side}-{n}.txt")
    if not os.path.exists(path):
        rng = random.Random(seed)
        r = rng.randrange
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{n}\n")
            for start in range(0, n, 100_000):
                f.write("".join(f"{r(side)} {r(side)}\n" for _ in range(min(100_000, n - start))))
        os.rename(tmp, path)
    return path


def _write_cases(path, cases_of_points):
    """Writes cases given as lists of points, a case at a time, through a
    temporary file."""
    import os
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        for points in cases_of_points:
            f.write(f"{len(points)}\n" + "".join(f"{x} {y}\n" for x, y in points))
    os.rename(tmp, path)


def cut_file(folder, n=16_000_000, cut=120_000, span=10**6, seed=6):
    """Writes (once) n random points within ±span in cases of `cut` points;
    returns its path.  Each case is large enough to look at early and small
    enough that its table grows before it is judged."""
    import os
    path = os.path.join(folder, f"cut-{n}-{cut}.txt")
    if not os.path.exists(path):
        rng = random.Random(seed)
        r = rng.randint
        _write_cases(path, ([(r(-span, span), r(-span, span)) for _ in range(min(cut, n - start))]
                            for start in range(0, n, cut)))
    return path


def many_small_file(folder, cases=1_000_000, size=8, span=10**6, seed=7):
    """Writes (once) `cases` cases of `size` random points each; returns its
    path: the reading thread's walk of every case, with little to count."""
    import os
    path = os.path.join(folder, f"small-{cases}-{size}.txt")
    if not os.path.exists(path):
        rng = random.Random(seed)
        r = rng.randint
        _write_cases(path, ([(r(-span, span), r(-span, span)) for _ in range(size)] for _ in range(cases)))
    return path


def crafted_file(folder, n=4_000_000, seed=8):
    """Writes (once) n points whose keys are distinct multiples of 2^32, as
    one case; returns its path (crafted() at four times the size)."""
    import os
    path = os.path.join(folder, f"crafted-{n}.txt")
    if not os.path.exists(path):
        rng = random.Random(seed)
        _write_cases(path, crafted(rng, n))
    return path


def scattered_file(folder, n, seed=3):
    """Writes (once) n points with 19-digit coordinates as one case; returns
    its path.  Their 2n diagonals are all apart but with odds far below one
    in a billion; the bench checks it (a pair total of 0)."""
    import os
    path = os.path.join(folder, f"scattered-{n}.txt")
    if not os.path.exists(path):
        rng = random.Random(seed)
        r = rng.randint
        lo, hi = 10**18, 9 * 10**18
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{n}\n")
            for start in range(0, n, 100_000):
                f.write("".join(f"{r(lo, hi) * rng.choice((-1, 1))} {r(lo, hi) * rng.choice((-1, 1))}\n"
                                for _ in range(min(100_000, n - start))))
        os.rename(tmp, path)
    return path


# The case-size sweep: the same points of each shape cut into cases of every
# size from 1k to all of them as one case, with sizes on both sides of each
# threshold of the tally's policy (tally_policy.hpp): a sorted list from
# 1024 keys, a table that stays in cache (8192 slots, about 6k keys), the
# early look in a case of 2^15 points and more, the first look at 2^17 slots
# (from 49153 keys), a list below 2^17 points, a table past 2^18 slots, and
# the points from which a direct array (about 115k) and a log (about 197k)
# pay for themselves.
SWEEP_CUTS = [1_000, 1_500, 6_000, 10_000, 32_767, 32_768, 46_341, 50_000, 100_000, 131_071, 131_072,
              200_000, 250_000, 1_000_000]


def _sweep_random_wide(rng, n):
    r = rng.randint
    return [(r(-10**6, 10**6), r(-10**6, 10**6)) for _ in range(n)]


def _sweep_random_small(rng, n):
    r = rng.randint
    return [(r(-10**4, 10**4), r(-10**4, 10**4)) for _ in range(n)]


def _sweep_box(rng, n):
    # A dense box: every point of a square, in a shuffled order.
    side = int(n ** 0.5) + 1
    points = [(x, y) for x in range(side) for y in range(side)][:n]
    rng.shuffle(points)
    return points


def _sweep_digits19(rng, n):
    return digits19(rng, n)[0]


def _sweep_crafted(rng, n):
    return crafted(rng, n)[0]


def _sweep_repeated(rng, n):
    return [(-12345, 67890)] * n


# Each shape with its number of points, those of its workload above.
SWEEP_SHAPES = {
    "random ±10^6": (_sweep_random_wide, 2_000_000),
    "random ±10^4": (_sweep_random_small, 2_000_000),
    "dense box": (_sweep_box, 2_000_000),
    "19-digit": (_sweep_digits19, 1_000_000),
    "crafted": (_sweep_crafted, 1_000_000),
    "one point": (_sweep_repeated, 2_000_000),
}


def sweep_files(folder, wanted=lambda shape, cut: True, seed=4):
    """Writes (once) the points of each shape cut into cases of each size, and
    as one case; returns [(shape, cut, path)], the cut None for one case."""
    import os
    out = []
    for shape, (make_points, n) in SWEEP_SHAPES.items():
        slug = "".join(c if c.isalnum() else "_" for c in shape)
        points = None
        for cut in [c for c in SWEEP_CUTS if c < n] + [None]:
            if not wanted(shape, cut):
                continue
            path = os.path.join(folder, f"sweep-{slug}-{cut or 'one'}.txt")
            if not os.path.exists(path):
                if points is None:
                    points = make_points(random.Random(seed), n)
                size = cut or n
                tmp = path + ".tmp"
                with open(tmp, "wb") as f:
                    f.write(_lines([points[i:i + size] for i in range(0, n, size)]))
                os.rename(tmp, path)
            out.append((shape, cut, path))
    return out


def sweep_name(shape, cut):
    return f"{shape} in cases of {cut}" if cut else f"{shape} as one case"
