"""The module as Python users hold their points: pandas columns and frames,
cases of thousands of points spread wide against numpy, other array-likes, ids in any order through diag.groups, argument mistakes,
one Tally from many threads, memory running out (through the module and
through libdiag's C calls), help(), and the README's recipes run as written.

Run by ctest with DIAGWIDE, DIAGNARROW and LIBDIAG set and the module on
PYTHONPATH."""

import array
import ctypes
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import diag

pd = pytest.importorskip("pandas")

DIAGWIDE = os.environ["DIAGWIDE"]
LIBDIAG = os.environ["LIBDIAG"]
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def by_id(ids, x, y):
    """The statistic of each id's points, one id at a time: the model."""
    out = {}
    for key in sorted(set(ids)):
        chosen = [i for i, k in enumerate(ids) if k == key]
        out[key] = diag.statistic([x[i] for i in chosen], [y[i] for i in chosen])
    return out


def frame(rows=100_000, ids=3000, seed=1):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"id": rng.integers(0, ids, rows), "x": rng.integers(-50, 50, rows),
                         "y": rng.integers(-50, 50, rows)})


def test_pandas_columns_are_read_by_position_not_by_label():
    df = frame().sort_values("id")  # its index is no longer 0, 1, 2, ...
    sizes = df.groupby("id").size().to_numpy()
    offsets = np.concatenate(([0], np.cumsum(sizes)))
    expected = diag.cases(df["x"].to_numpy(), df["y"].to_numpy(), offsets)
    assert diag.cases(df["x"], df["y"], offsets).tolist() == expected.tolist()
    # A filtered Series (labels with gaps), an Index, a frame of two columns.
    some = df[df["x"] > 0]
    assert diag.pairs(some["x"], some["y"]) == diag.pairs(some["x"].to_numpy(), some["y"].to_numpy())
    assert diag.pairs(pd.Index(some["x"]), pd.Index(some["y"])) == diag.pairs(some["x"].to_numpy(),
                                                                            some["y"].to_numpy())
    tally = diag.Tally()
    tally.add_points(some[["x", "y"]])
    assert tally.pairs() == diag.pairs(some["x"].to_numpy(), some["y"].to_numpy())


def numpy_pairs(x, y):
    """The pair total of one case by numpy alone: c * (c - 1) over the counts of x + y and y - x
    (coordinates small enough that neither wraps)."""
    x, y = np.asarray(x, dtype=np.int64), np.asarray(y, dtype=np.int64)
    total = 0
    for keys in (x + y, y - x):
        counts = np.unique(keys, return_counts=True)[1].astype(object)
        total += int((counts * (counts - 1)).sum())
    return total


@pytest.mark.parametrize("half", [10**5, 10**6, 10**9])
def test_cases_of_thousands_of_points_spread_wide_count_as_numpy_does(half):
    # Random points in a box too wide for their keys to fill it, in cases of a few thousand to
    # a hundred thousand points: as pandas columns with their labels shuffled, as one call a
    # case and one call for all, and through a Tally told each case's count.
    rng = np.random.default_rng(half % 1000 + 7)
    sizes = [2500, 6000, 46341, 100_000, 3000]
    n = sum(sizes)
    x = pd.Series(rng.integers(-half, half, n, endpoint=True), index=rng.permutation(n))
    y = pd.Series(rng.integers(-half, half, n, endpoint=True), index=rng.permutation(n))
    # A few points again, so that some keys repeat beyond chance.
    x.iloc[n - 500:] = x.iloc[:500].to_numpy()
    y.iloc[n - 500:] = y.iloc[:500].to_numpy()
    offsets = np.concatenate(([0], np.cumsum(sizes)))
    xs, ys = x.to_numpy(), y.to_numpy()
    want = [numpy_pairs(xs[a:b], ys[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]
    for threads in (1, 2, 8):
        got = [diag.pairs(x.iloc[a:b], y.iloc[a:b], threads=threads) for a, b in zip(offsets[:-1], offsets[1:])]
        assert got == want, threads
        assert diag.cases(x, y, offsets, pairs=True, threads=threads).tolist() == want, threads
    tally = diag.Tally()
    for case, (a, b) in enumerate(zip(offsets[:-1], offsets[1:])):
        tally.expect(b - a)
        tally.add(xs[a:b], ys[a:b])
        assert tally.pairs() == want[case]
        tally.reset()


def test_other_array_likes_are_read_by_position():
    x, y = [0, 1, 2, 3, 5], [0, 1, 0, 3, 5]
    expected = diag.pairs(x, y)
    assert diag.pairs(array.array("q", x), array.array("i", y)) == expected
    assert diag.pairs(memoryview(array.array("h", x)), memoryview(array.array("B", y))) == expected
    assert diag.pairs(pd.array(x, dtype="Int64"), pd.Series(y, dtype="UInt8")) == expected
    # A masked array with nothing masked is its values.
    assert diag.pairs(np.ma.masked_array(x), y) == expected


@pytest.mark.parametrize("column, words", [
    (pd.Series([1, None, 3], dtype="Int64"), r"x\[1\] is a missing value \(<NA>\), not an int"),
    (pd.Series([1, np.nan, 3]), r"x must hold integers, not float64 \(x\[1\] is NaN, a missing value\)"),
    (pd.Series([1.5, 2.0, 3.0]), "x must hold integers, not float64$"),
    (pd.Series([True, False, True]), "x must hold integers, not bool"),
])
def test_a_column_with_missing_or_other_values_is_refused_by_position(column, words):
    with pytest.raises(TypeError, match=words):
        diag.pairs(column, [1, 2, 3])


@pytest.mark.parametrize("dtype", ["int64", "int8", "uint32", "str", "category"])
def test_groups_count_one_case_an_id_in_any_order(dtype):
    rng = np.random.default_rng(4)
    n = 5000
    raw = rng.integers(0, 300, n)
    ids = pd.Series(raw).astype(dtype) if dtype in ("str", "category") else pd.Series(raw.astype(dtype))
    if dtype == "category":
        ids = pd.Series(raw.astype(str)).astype("category")
    x = pd.Series(rng.integers(-20, 20, n), index=rng.permutation(n))  # labels in no order
    y = pd.Series(rng.integers(-20, 20, n))
    keys, values = diag.groups(ids, x, y)
    expected = by_id(list(np.asarray(ids)), x.tolist(), y.tolist())
    assert list(keys) == sorted(expected) and values.tolist() == [expected[k] for k in sorted(expected)]
    keys, totals = diag.groups(ids, x, y, pairs=True, threads=3)
    assert totals.dtype == np.uint64
    assert totals.tolist() == [diag.pairs(x.to_numpy()[np.asarray(ids) == k], y.to_numpy()[np.asarray(ids) == k])
                               for k in keys]
    if dtype == "category":
        return  # (pandas' groupby gives unordered categories in the order it meets them)
    # As pandas' own groupby gives its groups.
    by_pandas = pd.DataFrame({"id": ids, "x": x.to_numpy(), "y": y.to_numpy()}).groupby("id", observed=True)
    assert list(by_pandas.size().index) == list(keys)


def test_groups_of_ordered_categories_come_in_their_order():
    ids = pd.Series(pd.Categorical(["lo", "hi", "mid", "hi"], categories=["lo", "mid", "hi"], ordered=True))
    keys, totals = diag.groups(ids, [0, 1, 5, 2], [0, 1, 5, 2], pairs=True)
    assert keys.tolist() == ["lo", "mid", "hi"] and totals.tolist() == [0, 0, 2]
    with pytest.raises(ValueError, match=r"ids\[1\] is a missing value"):
        diag.groups(pd.Series(pd.Categorical(["a", None])), [1, 2], [1, 2])


def test_groups_edges_and_errors():
    keys, values = diag.groups([], [], [])
    assert len(keys) == 0 and values.shape == (0,)
    keys, values = diag.groups(["b", "a", "b", "a"], [0, 1, 2, 3], [0, 1, 0, 3])
    assert keys.tolist() == ["a", "b"] and values.tolist() == [0.5, 0.0]
    with pytest.raises(ValueError, match=r"ids\[2\] is a missing value"):
        diag.groups(pd.Series(["a", "b", None]), [1, 2, 3], [1, 2, 3])
    with pytest.raises(ValueError, match=r"ids\[1\] is a missing value \(nan\)"):
        diag.groups([1.0, np.nan], [1, 2], [1, 2])
    with pytest.raises(ValueError, match="ids, x and y have 2, 3 and 3 values"):
        diag.groups([1, 2], [1, 2, 3], [1, 2, 3])
    with pytest.raises(TypeError, match=r"x\[1\] is a float"):
        diag.groups([1, 2], [1, 2.5], [1, 2])


BIG = np.arange(1000)


@pytest.mark.parametrize("call, error, words", [
    (lambda: diag.statistic(BIG, BIG, thread=2), TypeError,
     "^statistic\\(\\) got an unexpected keyword argument 'thread'$"),
    (lambda: diag.statistic(BIG, BIG, threads=-1), ValueError,
     "^threads must be 0 \\(every CPU\\) or a count from 1 to 1024, not -1$"),
    (lambda: diag.cases(BIG, BIG, [0, 1000], threads=5000), ValueError, "from 1 to 1024, not 5000$"),
    (lambda: diag.pairs(BIG, BIG, threads="2"), TypeError, "^threads must be an int, not str$"),
    (lambda: diag.pairs(BIG, BIG, threads=True), TypeError, "^threads must be an int, not bool$"),
    (lambda: diag.statistic(BIG, BIG, BIG), TypeError,
     "^statistic\\(\\) takes 2 positional arguments but 3 were given"),
    (lambda: diag.statistic([(1, 2)] * 1000), TypeError,
     "^statistic\\(\\) missing 1 required argument: 'y' \\(for an \\(n, 2\\) array or a list of \\(x, y\\) pairs, "
     "use diag.Tally\\(\\).add_points\\)$"),
    (lambda: diag.cases(BIG, BIG), TypeError, "^cases\\(\\) missing 1 required argument: 'offsets'$"),
    (lambda: diag.cases(BIG, BIG, [0, 1000], pairs="yes"), TypeError, "^pairs must be True or False, not str$"),
    (lambda: diag.narrow.statistic(BIG, y=BIG, x=BIG), TypeError,
     "^statistic\\(\\) got multiple values for argument 'x'$"),
    (lambda: diag.Tally().add(BIG), TypeError, "^add\\(\\) missing 1 required argument: 'y'"),
    (lambda: diag.Tally().add_points(BIG, BIG), TypeError,
     "^add_points\\(\\) takes 1 positional argument but 2 were given$"),
    (lambda: diag.narrow.statistic(np.zeros(70000, dtype=np.int8), np.arange(70000)), diag.NarrowRangeError,
     "beyond diagnarrow's range of 65535 points a case; diag.statistic takes it$"),
])
def test_argument_mistakes_are_told_in_a_line(call, error, words):
    with pytest.raises(error, match=words) as caught:
        call()
    assert len(str(caught.value)) < 200  # never the arguments' repr


def test_help_names_the_types_users_pass():
    for f, first in [(diag.statistic, "statistic(x: ArrayLike, y: ArrayLike, *, threads: int = 0) -> float"),
                     (diag.cases, "cases(x: ArrayLike, y: ArrayLike, offsets: ArrayLike, *, pairs: bool = False"),
                     (diag.groups, "groups(ids: ArrayLike, x: ArrayLike, y: ArrayLike, *, pairs: bool = False"),
                     (diag.Tally.add, "add(x: int | ArrayLike, y: int | ArrayLike) -> None")]:
        assert f.__doc__.startswith(first), f.__doc__
    stubs = os.path.join(os.path.dirname(diag.__file__), "diag.pyi")
    text = open(stubs).read()
    for name in ("def statistic(", "def groups(", "class Tally", "def add_points(", "class NarrowRangeError"):
        assert name in text
    compile(text, stubs, "exec")


def test_one_tally_from_eight_threads_takes_every_point():
    rng = np.random.default_rng(8)
    chunks = [(rng.integers(-300, 300, size), rng.integers(-300, 300, size))
              for size in rng.choice([1, 7, 500, 30_000], 160)]
    shared = diag.Tally()
    own = [diag.Tally() for _ in range(8)]
    errors = []

    def feed(t):
        try:
            for i in range(t, len(chunks), 8):
                x, y = chunks[i]
                if len(x) == 1:
                    shared.add(int(x[0]), int(y[0]))
                else:
                    shared.add(x, y)
                own[t].add_points(np.stack([x, y], axis=1))
                shared.points, shared.pairs()  # reads between the adds
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=feed, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    x = np.concatenate([c[0] for c in chunks])
    y = np.concatenate([c[1] for c in chunks])
    assert shared.points == len(x) and shared.pairs() == diag.pairs(x, y)
    for t in range(8):
        mine = slice(t, len(chunks), 8)
        assert own[t].pairs() == diag.pairs(np.concatenate([c[0] for c in chunks[mine]]),
                                            np.concatenate([c[1] for c in chunks[mine]]))


def largest_gap_while(call):
    """Runs call() on a thread while this one runs Python; the longest this
    one went without a step while the call ran, and how long the call took."""
    marks = []
    span = []

    def target():
        span.append(time.perf_counter())
        call()
        span.append(time.perf_counter())

    worker = threading.Thread(target=target)
    worker.start()
    while worker.is_alive():
        marks.append(time.perf_counter())
    worker.join()
    start, end = span
    inside = [start] + [m for m in marks if start < m < end] + [end]
    return max(b - a for a, b in zip(inside, inside[1:])), end - start


@pytest.mark.parametrize("name, call", [
    ("diag.cases", lambda x: diag.cases(x, x, np.arange(0, len(x) + 1, 1000), threads=1)),
    ("diag.statistic", lambda x: diag.statistic(x, -x, threads=1)),
    ("Tally.add", lambda x: diag.Tally().add(x, x)),
])
def test_long_calls_let_other_threads_run(name, call):
    x = np.random.default_rng(9).integers(-10**12, 10**12, 6_000_000)
    gap, took = largest_gap_while(lambda: call(x))
    # Held, the GIL would stop this thread for the whole call.
    assert took > 0.05 and gap < took / 2, (name, gap, took)


# A case of 30 million distinct diagonals, after a case of four copies of
# one point, with 256 MiB of address space to spare.
MEMORY_SCRIPT = """
import ctypes, resource, numpy as np, sys
n = 30_000_000
x = np.concatenate([np.zeros(4, dtype=np.int64), np.arange(n, dtype=np.int64) * 3])
y = -x
offsets = np.array([0, 4, 4 + n], dtype=np.uint64)
size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
if sys.argv[1] == 'c':
    lib = ctypes.CDLL(sys.argv[2])
    lib.diag_message.restype = ctypes.c_char_p
    out = np.full(2, -1.0)
    resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), size + (256 << 20)))
    status = lib.diag_cases_statistics(ctypes.c_void_p(x.ctypes.data), ctypes.c_void_p(y.ctypes.data),
                                       ctypes.c_size_t(len(x)), ctypes.c_void_p(offsets.ctypes.data),
                                       ctypes.c_size_t(2), ctypes.c_void_p(out.ctypes.data), ctypes.c_uint(1))
    print(status, lib.diag_message().decode(), out.tolist())
else:
    import diag
    resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), size + (256 << 20)))
    try:
        diag.cases(x, y, offsets, threads=1)
    except MemoryError as e:
        print('MemoryError', e)
"""


def test_no_memory_names_the_case_and_writes_no_result():
    run = lambda *args: subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, *args], capture_output=True,
                                       env=os.environ, text=True)
    c = run("c", LIBDIAG)
    assert c.stdout == "3 case 1: out of memory [-1.0, -1.0]\n", c.stderr
    module = run("module")
    assert module.stdout == "MemoryError case 1: out of memory\n", module.stderr


SWEEP_SCRIPT = """
import ctypes, resource, sys, numpy as np, diag
lib = ctypes.CDLL(sys.argv[1])
lib.diag_message.restype = ctypes.c_char_p
n = 3_000_000
x = np.concatenate([np.zeros(4, dtype=np.int64), np.arange(n, dtype=np.int64) * 3, np.arange(5, dtype=np.int64)])
y = np.concatenate([np.zeros(4, dtype=np.int64), -np.arange(n, dtype=np.int64) * 3, np.arange(5, dtype=np.int64)])
offsets = np.array([0, 4, 4 + n, 4 + n + 5], dtype=np.uint64)
whole = diag.cases(x, y, offsets).tolist()
one = (x[4:4 + n], y[4:4 + n])
one_pairs = diag.pairs(*one, threads=1)
# Scattered keys, a third of the points again: logged on every thread, each
# its share (on two CPUs too: 2^22 points and more).
rng = np.random.default_rng(5)
apart = rng.integers(-2**62, 2**62, size=(2, 2_900_000), dtype=np.int64)
scattered = tuple(np.concatenate([a, a[:1_400_000]]) for a in apart)
scattered_pairs = diag.pairs(*scattered, threads=1)
assert scattered_pairs > 0
page = resource.getpagesize()
def limited(headroom, call):
    size = int(open('/proc/self/statm').read().split()[0]) * page
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))
    try:
        return call()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
seen = set()
for headroom in range(0, 160 << 20, 5 << 20):
    # Four threads only where they can start: glibc ends the process when it
    # can't allocate a new thread's thread-local data (the module's and the
    # library's), which no call can catch.
    for threads in (1, 4) if headroom >= (48 << 20) else (1,):
        out = np.full(3, -1.0)
        status = limited(headroom, lambda: lib.diag_cases_statistics(
            ctypes.c_void_p(x.ctypes.data), ctypes.c_void_p(y.ctypes.data), ctypes.c_size_t(len(x)),
            ctypes.c_void_p(offsets.ctypes.data), ctypes.c_size_t(3), ctypes.c_void_p(out.ctypes.data),
            ctypes.c_uint(threads)))
        if status == 0:
            assert out.tolist() == whole, (headroom, out)
        else:
            message = lib.diag_message().decode()
            assert status == 3 and message in ('case 1: out of memory', 'out of memory'), (status, message)
            assert out.tolist() == [-1.0] * 3, (headroom, out)
        seen.add(status)
        try:
            got = limited(headroom, lambda: diag.cases(x, y, offsets, threads=threads).tolist())
            assert got == whole
        except MemoryError as e:
            assert str(e) in ('case 1: out of memory', 'std::bad_alloc', ''), str(e)
    # One case on as many threads as there are CPUs, up to 8 (in slices
    # from six): where a thread can't start, fewer count its parts.
    try:
        assert limited(headroom, lambda: diag.pairs(*one, threads=8)) == one_pairs, headroom
    except MemoryError:
        pass
    try:
        assert limited(headroom, lambda: diag.pairs(*scattered, threads=4)) == scattered_pairs, headroom
    except MemoryError:
        pass
    tally = diag.Tally()
    tally.add(1, 1)
    try:
        limited(headroom, lambda: tally.add(x, y))
        assert tally.points == len(x) + 1
    except MemoryError:
        assert tally.points == 0 and tally.pairs() == 0  # emptied, as the docs say
print(sorted(seen))
"""


def test_the_library_under_memory_limits_stepped_from_nothing_to_enough():
    # A call that hangs after a fault fails here, not the whole run.
    done = subprocess.run([sys.executable, "-c", SWEEP_SCRIPT, LIBDIAG], capture_output=True, text=True,
                          env=os.environ, timeout=900)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[0, 3]\n"  # both ends of the sweep reached


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", open(path).read(), re.S)


def test_the_readmes_python_recipes_run_as_written(tmp_path):
    blocks = python_blocks(README)
    assert any("diag.groups" in b for b in blocks)
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(DIAGWIDE)) + os.pathsep + os.environ["PATH"])
    for block in blocks:
        done = subprocess.run([sys.executable, "-c", block], capture_output=True, text=True, env=env, cwd=tmp_path)
        assert done.returncode == 0, block + done.stderr
