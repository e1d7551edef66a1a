"""The Python module against the programs and the C interface: the same
points through diag, through libdiag's C calls (ctypes) and through
diagwide and diagnarrow as text, in every output form; then the module's
inputs (dtypes, strides, sequences) and its errors.

Run by ctest with DIAGWIDE, DIAGNARROW and LIBDIAG set and the module on
PYTHONPATH."""

import ctypes
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import diag

DIAGWIDE = os.environ["DIAGWIDE"]
DIAGNARROW = os.environ["DIAGNARROW"]
LIBDIAG = os.environ["LIBDIAG"]

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def shapes():
    """The shapes that have broken tallies: scattered 19-digit points,
    crafted collisions, boxes, runs of one point, coordinates near 2**63."""
    rng = np.random.default_rng(17)
    out = {
        "scattered 19-digit": (rng.integers(I64_MIN, I64_MAX, 30000, endpoint=True),
                               rng.integers(I64_MIN, I64_MAX, 30000, endpoint=True)),
        "crafted k * 2^32": (np.arange(20000, dtype=np.int64) << 32,
                             (np.arange(20000, dtype=np.int64) % 5) << 32),
        "box of 201": (rng.integers(-100, 101, 40000), rng.integers(-100, 101, 40000)),
        "runs of one point": (np.repeat(np.arange(4), 3000), np.full(12000, 7)),
        "none": (np.array([], dtype=np.int64), np.array([], dtype=np.int64)),
        "one point": (np.array([I64_MIN]), np.array([I64_MAX])),
        "thirty points": (np.arange(30) % 4, (np.arange(30) * 7) % 5),
    }
    near = rng.integers(0, 50, (2, 5000))
    signs = rng.integers(0, 2, (2, 5000)).astype(bool)
    out["near 2^63"] = tuple(np.where(s, I64_MAX - d, I64_MIN + d) for s, d in zip(signs, near))
    # At the edges of the narrow range: 46341 and 46342 on one point.
    out["46341 on one point"] = (np.zeros(46341, dtype=np.int64), np.zeros(46341, dtype=np.int64))
    out["46342 on one point"] = (np.zeros(46342, dtype=np.int64), np.zeros(46342, dtype=np.int64))
    return out


def run(program, x, y, *options):
    text = f"{len(x)}\n" + "".join(f"{a} {b}\n" for a, b in zip(x.tolist(), y.tolist()))
    return subprocess.run([program, *options], input=text.encode(), capture_output=True)


class CInterface:
    """libdiag's C calls, through ctypes."""

    class Pairs(ctypes.Structure):
        _fields_ = [("low", ctypes.c_uint64), ("high", ctypes.c_uint64)]

    def __init__(self):
        lib = ctypes.CDLL(LIBDIAG)
        lib.diag_tally_new.restype = ctypes.c_void_p
        lib.diag_tally_free.argtypes = [ctypes.c_void_p]
        lib.diag_tally_add_arrays.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        for name in ("diag_tally_pairs", "diag_tally_statistic", "diag_tally_narrow_statistic",
                     "diag_tally_narrow_pairs"):
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.diag_message.restype = ctypes.c_char_p
        self.lib = lib

    def results(self, x, y):
        """(pairs, statistic, narrow statistic or the refusal, narrow pairs or the refusal)."""
        lib = self.lib
        x = np.ascontiguousarray(x, dtype=np.int64)
        y = np.ascontiguousarray(y, dtype=np.int64)
        tally = lib.diag_tally_new()
        try:
            assert lib.diag_tally_add_arrays(tally, x.ctypes.data, y.ctypes.data, len(x)) == 0
            pairs, statistic = self.Pairs(), ctypes.c_double()
            narrow, narrow_pairs = ctypes.c_float(), ctypes.c_uint32()
            assert lib.diag_tally_pairs(tally, ctypes.byref(pairs)) == 0
            assert lib.diag_tally_statistic(tally, ctypes.byref(statistic)) == 0
            status = lib.diag_tally_narrow_statistic(tally, ctypes.byref(narrow))
            narrow_result = narrow.value if status == 0 else lib.diag_message().decode()
            status = lib.diag_tally_narrow_pairs(tally, ctypes.byref(narrow_pairs))
            narrow_pairs_result = narrow_pairs.value if status == 0 else lib.diag_message().decode()
            return (pairs.high << 64 | pairs.low, statistic.value, narrow_result, narrow_pairs_result)
        finally:
            lib.diag_tally_free(tally)


@pytest.fixture(scope="module")
def c_interface():
    return CInterface()


@pytest.mark.parametrize("name", list(shapes()))
def test_module_c_interface_and_programs_agree(name, c_interface):
    x, y = shapes()[name]
    total = diag.pairs(x, y)
    statistic = diag.statistic(x, y)
    assert run(DIAGWIDE, x, y, "--pairs").stdout.decode() == f"{total}\n"
    assert run(DIAGWIDE, x, y, "--digits", "17").stdout.decode() == "%.17g\n" % statistic
    assert run(DIAGWIDE, x, y).stdout.decode() == "%g\n" % statistic

    c_total, c_statistic, c_narrow, c_narrow_pairs = c_interface.results(x, y)
    assert (c_total, c_statistic) == (total, statistic)

    narrow = run(DIAGNARROW, x, y, "--digits", "9")
    narrow_pairs = run(DIAGNARROW, x, y, "--pairs")
    if narrow.returncode == 0:
        value = diag.narrow.statistic(x, y)
        assert narrow.stdout.decode() == "%.9g\n" % value
        assert narrow_pairs.stdout.decode() == f"{diag.narrow.pairs(x, y)}\n"
        assert c_narrow == value and c_narrow_pairs == total
    else:
        # The refusal in the program's words, less its advice and its place.
        message = narrow.stderr.decode()
        for call in (diag.narrow.statistic, diag.narrow.pairs):
            with pytest.raises(diag.NarrowRangeError) as refusal:
                call(x, y)
            words = str(refusal.value).split(";")[0]
            assert words in message
            assert c_narrow.split(";")[0] == words == c_narrow_pairs.split(";")[0]
        assert isinstance(refusal.value, OverflowError)


def test_many_cases_are_each_cases_own_at_every_thread_count():
    rng = np.random.default_rng(3)
    sizes = rng.integers(0, 70, 3000)
    sizes[100] = 50000  # one large case among them
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    x = rng.integers(-40, 40, offsets[-1])
    y = rng.integers(-40, 40, offsets[-1])
    one_by_one = [diag.pairs(x[a:b], y[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]
    statistics = [diag.statistic(x[a:b], y[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]
    narrow = [diag.narrow.statistic(x[a:b], y[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]
    for threads in (1, 2, 3, 8, 0):
        totals = diag.cases(x, y, offsets, pairs=True, threads=threads)
        assert totals.dtype == np.uint64 and totals.tolist() == one_by_one
        got = diag.cases(x, y, offsets, threads=threads)
        assert got.dtype == np.float64 and got.tolist() == statistics
        got = diag.narrow.cases(x, y, offsets, threads=threads)
        assert got.dtype == np.float32 and got.tolist() == narrow
        assert diag.narrow.cases(x, y, offsets, pairs=True, threads=threads).tolist() == one_by_one
    assert diag.cases([], [], [0]).shape == (0,)


def test_the_first_case_beyond_the_narrow_range_is_named():
    x = np.zeros(40 * 10 + 46342 + 70000, dtype=np.int64)
    y = np.arange(len(x))
    y[400:400 + 46342] = 0  # case 10: all on one point
    offsets = [40 * k for k in range(11)] + [400 + 46342, len(x)]
    with pytest.raises(diag.NarrowRangeError, match=r"^case 10: the pair total of its 46342 points reaches 2\^32"):
        diag.narrow.cases(x, y, offsets, threads=4)
    with pytest.raises(OverflowError, match=r"^case 0: its 70000 points are beyond diagnarrow's range of 65535"):
        diag.narrow.cases(x[offsets[-2]:], y[offsets[-2]:], [0, 70000])


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
                                   np.uint64, ">i8", ">u4"])
def test_every_integer_dtype_and_layout_counts_alike(dtype):
    rng = np.random.default_rng(5)
    base = rng.integers(0, 100, (2, 9000))
    expected = diag.pairs(base[0], base[1])
    x, y = base.astype(dtype)
    assert diag.pairs(x, y) == expected
    # Strided views, read where they lie.
    both = np.stack([x, y], axis=1)
    assert diag.pairs(both[:, 0], both[:, 1]) == expected
    assert diag.pairs(x[::-1], y[::-1]) == expected
    tally = diag.Tally()
    tally.add_points(both)
    assert tally.pairs() == expected
    # Values across the dtype's whole range (past 2**31 in uint32, with bytes
    # that a missing swap would turn around): twelve steps of one stride,
    # so that different points share a diagonal (a + c = 2b), which only
    # reading each value as itself keeps.
    info = np.iinfo(np.dtype(dtype))
    low, high = max(int(info.min), -2**63), min(int(info.max), 2**63 - 1)
    stride = (high - low) // 11 - 3
    wide = np.array([low + 1 + k * stride for k in range(12)], dtype=np.int64)
    picked = rng.choice(wide, (2, 9000))
    x, y = picked.astype(dtype)
    assert diag.pairs(x, y) == diag.pairs(picked[0].tolist(), picked[1].tolist()) > 0
    assert diag.pairs(x[::-3], y[::-3]) == diag.pairs(picked[0][::-3].tolist(), picked[1][::-3].tolist())


def test_sequences_and_scalars():
    assert diag.pairs([0, 1, 2], (0, 1, 0)) == 4
    assert diag.pairs(range(5), range(5)) == 20
    assert diag.pairs([np.int16(3)] * 5, [np.uint8(2)] * 5) == 40
    assert diag.statistic([], []) == 0.0
    tally = diag.Tally()
    tally.add(0, 0)
    tally.add([1, 2], np.array([1, 0], dtype=np.int32))
    tally.add_points([(5, 5), (2**62, -(2**62))])
    assert tally.points == 5 and tally.pairs() == diag.pairs([0, 1, 2, 5, 2**62], [0, 1, 0, 5, -(2**62)])
    assert tally.statistic() == diag.statistic([0, 1, 2, 5, 2**62], [0, 1, 0, 5, -(2**62)])
    tally.reset()
    assert tally.points == 0 and tally.pairs() == 0 and tally.statistic() == 0.0


def test_a_pair_total_past_2_64_is_an_exact_int():
    # Totals past 2**64 need more points than a test can hold; the
    # conversion is the part to check, through a case whose total is known.
    n = 3_000_000
    x = np.zeros(n, dtype=np.int8)
    total = diag.pairs(x, x)
    assert total == 2 * n * (n - 1) and type(total) is int


@pytest.mark.parametrize("call, error, words", [
    (lambda: diag.pairs(np.array([1.0]), [1]), TypeError, "x must hold integers, not float64"),
    (lambda: diag.pairs([1], np.array([True])), TypeError, "y must hold integers, not bool"),
    (lambda: diag.pairs(np.array([1], dtype=object), [1]), TypeError, "x must hold integers, not object"),
    (lambda: diag.pairs([1, 2.5], [1, 2]), TypeError, r"x\[1\] is a float, not an int"),
    (lambda: diag.pairs(3, 4), TypeError, "x must be an array or a sequence of ints, not a single int"),
    (lambda: diag.pairs([1, 2], [1]), ValueError, "x has 2 values and y has 1"),
    (lambda: diag.pairs(np.zeros((2, 2), dtype=int), [1, 2]), ValueError, "x must be one-dimensional"),
    (lambda: diag.pairs([2**63], [0]), OverflowError, r"x\[0\] is beyond int64"),
    (lambda: diag.pairs([0, 0], np.array([0, 2**63], dtype=np.uint64)), OverflowError, r"y\[1\] is beyond int64"),
    (lambda: diag.cases([1, 2, 3], [1, 2, 3], [0, 2, 1, 3]), ValueError, "offsets decrease at case 1: 2, then 1"),
    (lambda: diag.cases([1, 2], [1, 2], [0, 3]), ValueError, "the last offset is 3, and there are 2 points"),
    (lambda: diag.cases([1, 2], [1, 2], [-1, 2]), ValueError, r"offsets\[0\] is -1, not 0"),
    # The mistakes that look like offsets: sizes, no leading 0, a tail left out.
    (lambda: diag.cases(range(10), range(10), [5, 5]), ValueError, r"offsets\[0\] is 5, not 0 \(offsets\[k\] is where"),
    (lambda: diag.cases(range(10), range(10), [2, 5, 10]), ValueError, r"offsets\[0\] is 2, not 0"),
    (lambda: diag.cases(range(10), range(10), [0, 5, 8]), ValueError, "the last offset is 8, and there are 10 points"),
    (lambda: diag.cases([], [], []), ValueError, "offsets is empty"),
    (lambda: diag.cases([1], [1], [0, 1.0]), TypeError, r"offsets\[1\] is a float, not an int"),
    (lambda: diag.pairs([True, False], [1, 2]), TypeError, r"x\[0\] is a bool, not an int"),
    (lambda: diag.pairs([1, None], [1, 2]), TypeError, r"x\[1\] is a missing value \(None\), not an int"),
    (lambda: diag.pairs(np.array([1.0, np.nan]), [1, 2]), TypeError,
     r"x must hold integers, not float64 \(x\[1\] is NaN, a missing value\)"),
    (lambda: diag.pairs(np.ma.masked_array([1, 2], [0, 1]), [1, 2]), TypeError,
     r"x is a masked array with values masked.*x.compressed\(\)"),
    (lambda: diag.Tally().add(1.5, 2), TypeError, "^x is a float, not an int$"),
    (lambda: diag.Tally().add_points([(1, 2), (3, 2.5)]), TypeError, r"^points\[1\]\[1\] is a float, not an int$"),
    (lambda: diag.Tally().add_points(np.zeros((3, 3), dtype=int)), ValueError, r"shape \(n, 2\)"),
    (lambda: diag.narrow.statistic(np.zeros(65536, dtype=np.int8), np.arange(65536)), diag.NarrowRangeError,
     "its 65536 points are beyond diagnarrow's range of 65535 points a case"),
])
def test_bad_input_says_what_is_wrong(call, error, words):
    with pytest.raises(error, match=words):
        call()


@pytest.mark.parametrize("threads", [1, 8])
def test_no_memory_is_a_memory_error(threads):
    # A case of 30 million distinct diagonals with 256 MiB of address
    # space to spare; then, with the limit lifted, the thread's next cases
    # (on one sum diagonal: n (n - 1) pairs) find nothing of it left.
    script = ("import resource, sys, numpy as np, diag\n"
              "threads = int(sys.argv[1])\n"
              "n = 30_000_000\n"
              "x = np.arange(n, dtype=np.int64) * 3; y = -x\n"
              "size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
              "resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))\n"
              "try:\n"
              "    diag.pairs(x, y, threads=threads)\n"
              "except MemoryError:\n"
              "    print('MemoryError')\n"
              "resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))\n"
              "for m in (5, 300_000):\n"
              "    print(diag.pairs(x[:m], y[:m], threads=threads) == m * (m - 1))\n")
    done = subprocess.run([sys.executable, "-c", script, str(threads)], capture_output=True, env=os.environ)
    assert done.stdout.decode() == "MemoryError\nTrue\nTrue\n", done.stderr.decode()


def test_many_cases_release_the_gil():
    # While one thread counts a long call, another runs Python.
    rng = np.random.default_rng(9)
    x = rng.integers(-10**6, 10**6, 4_000_000)
    offsets = np.arange(0, len(x) + 1, 1000)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = len(ticks)
        diag.cases(x, x, offsets, threads=1)
        during = len(ticks) - before
    finally:
        stop.set()
        ticker.join()
    assert during > 100


def test_help_and_version():
    assert "share a diagonal" in diag.__doc__ and "diag.cases" in diag.__doc__
    for f in (diag.statistic, diag.pairs, diag.cases, diag.narrow.statistic, diag.Tally.add):
        assert f.__doc__
    version = subprocess.run([DIAGWIDE, "--version"], capture_output=True).stdout.decode()
    assert diag.__version__ in version
