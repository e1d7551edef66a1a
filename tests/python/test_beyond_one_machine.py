"""Tallies that leave their process, as users hold them: merged (in place,
with +, with themselves, from two threads at once), pickled and carried as
bytes, refused when the bytes are not a tally; and diag.dask on a
LocalCluster of worker processes against diagwide and diagnarrow on the same
points, one case over many partitions and many cases by id, on shapes of
every route, merged in any order."""

import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import diag

pd = pytest.importorskip("pandas")

DIAGWIDE = os.environ["DIAGWIDE"]
DIAGNARROW = os.environ["DIAGNARROW"]

I64 = np.iinfo(np.int64)


def shape(name, n, seed=3):
    """Points that take each route of a tally: a direct array (box), key
    logs (19-digit), a table (spread), keys beyond 64 bits (edges)."""
    rng = np.random.default_rng(seed)
    if name == "box":
        return rng.integers(-1000, 1000, n), rng.integers(-1000, 1000, n)
    if name == "19-digit":
        return rng.integers(I64.min, I64.max, n, endpoint=True), rng.integers(I64.min, I64.max, n, endpoint=True)
    if name == "spread":
        return rng.integers(0, 10**7, n), rng.integers(0, 7, n) * 1000
    if name == "edges":
        near = lambda: np.where(rng.integers(0, 2, n) == 1, I64.max - rng.integers(0, 30, n),
                                I64.min + rng.integers(0, 30, n))
        return near(), near()
    raise ValueError(name)


SHAPES = ["box", "19-digit", "spread", "edges"]


def program(path, cases, *options):
    """The program's lines for cases of (x, y) arrays, read from a file."""
    import tempfile
    xs = np.concatenate([x for x, _ in cases])
    ys = np.concatenate([y for _, y in cases])
    points = pd.DataFrame({"x": xs, "y": ys}).to_csv(sep=" ", header=False, index=False).split("\n")
    lines, at = [], 0
    for x, _ in cases:
        lines.append(str(len(x)))
        lines.extend(points[at:at + len(x)])
        at += len(x)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(lines) + "\n")
        name = f.name
    try:
        done = subprocess.run([path, *options, name], capture_output=True, text=True)
    finally:
        os.unlink(name)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[:-1]


# Tallies in one process.

def test_merged_and_pickled_tallies_give_the_total_of_all_their_points():
    for name in SHAPES:
        x, y = shape(name, 60_000)
        whole = diag.pairs(x, y)
        a, b = diag.Tally(), diag.Tally()
        a.expect(40_000)
        a.add(x[:40_000], y[:40_000])
        b.add(x[40_000:], y[40_000:])
        assert (a + b).pairs() == whole and (b + a).pairs() == whole, name
        assert a.points == 40_000  # + leaves both as they were
        carried = pickle.loads(pickle.dumps(a))
        carried += pickle.loads(pickle.dumps(b, protocol=pickle.HIGHEST_PROTOCOL))
        assert carried.pairs() == whole and carried.points == 60_000, name
        assert carried.statistic() == diag.statistic(x, y)
        from_bytes = diag.Tally.from_bytes(bytearray(a.to_bytes()))
        from_bytes.merge(other=diag.Tally.from_bytes(memoryview(b.to_bytes())))
        assert from_bytes.pairs() == whole, name
        # A saved form merged as it is, into a tally with counts of its own.
        into = diag.Tally.from_bytes(a.to_bytes())
        into.merge(b.to_bytes())
        assert into.pairs() == whole and into.points == 60_000, name
        twice = a + a
        a.merge(a)
        assert a.pairs() == twice.pairs() == diag.pairs(np.concatenate([x[:40_000]] * 2),
                                                        np.concatenate([y[:40_000]] * 2))


def test_bytes_that_are_not_a_tally_are_refused():
    t = diag.Tally()
    t.add(np.arange(50), np.arange(50) % 7)
    saved = t.to_bytes()
    changed = bytearray(saved)
    changed[len(saved) // 2] ^= 0x10
    for bad in (bytes(changed), saved[:-1], saved[:20], b"", b"PK\x03\x04" + saved[4:]):
        with pytest.raises(ValueError, match="^not a saved tally: "):
            diag.Tally.from_bytes(bad)
    # A pickle whose tally's bytes were changed is refused as it loads.
    pickled = bytearray(pickle.dumps(t))
    at = bytes(pickled).index(saved) + len(saved) // 2
    pickled[at] ^= 0x01
    with pytest.raises(ValueError, match="check does not match"):
        pickle.loads(bytes(pickled))
    with pytest.raises(TypeError, match="bytes"):
        diag.Tally.from_bytes("diagtaly")
    with pytest.raises(TypeError, match="takes a diag.Tally or a tally's bytes, not int"):
        t.merge(3)
    with pytest.raises(ValueError, match="^not a saved tally: "):
        t.merge(saved[:-1])
    assert t.points == 50  # a refused merge changes nothing
    with pytest.raises(TypeError):
        t + 3


def test_merges_from_many_threads_in_both_directions_neither_wait_forever_nor_lose_a_point():
    a, b = diag.Tally(), diag.Tally()
    a.add(1, 1)
    b.add(2, 2)

    def merge(into, other, times):
        for _ in range(times):
            into.merge(other)

    # a into b and b into a at once: each merge takes both locks.
    threads = [threading.Thread(target=merge, args=(a, b, 8)), threading.Thread(target=merge, args=(b, a, 8))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    # Whatever the order, a and b together hold a count that is a sum of
    # merges: both hold points, none lost to a torn merge.
    assert a.points >= 2 and b.points >= 2
    assert (a + b).points == a.points + b.points


def test_import_diag_leaves_dask_unimported():
    done = subprocess.run([sys.executable, "-c", "import sys, diag, diag.dask; print('dask' in sys.modules)"],
                          capture_output=True, text=True, env=os.environ)
    assert done.stdout == "False\n", done.stderr


# diag.dask on a cluster of worker processes.

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
import diag.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None)
    client = distributed.Client(cluster)
    workers = client.run(os.getpid)
    assert len(workers) == 3
    yield client
    client.close()
    cluster.close()
    # Nothing left running: every worker process has gone.
    for pid in workers.values():
        with pytest.raises(OSError):
            for _ in range(100):
                os.kill(pid, 0)
                threading.Event().wait(0.1)


def test_one_case_over_many_partitions_is_diagwides(client):
    for name, n, parts in [("box", 4_000_000, 16), ("19-digit", 400_000, 4), ("spread", 50_000, 5),
                           ("edges", 30_000, 7)]:
        x, y = shape(name, n)
        frame = dd.from_pandas(pd.DataFrame({"x": x, "y": y}), npartitions=parts)
        assert frame.npartitions == parts
        expected_pairs, = program(DIAGWIDE, [(x, y)], "--pairs")
        expected_statistic, = program(DIAGWIDE, [(x, y)], "--digits", "17")
        assert str(diag.dask.pairs(frame).compute()) == expected_pairs, name
        assert f"{diag.dask.statistic(frame).compute():.17g}" == expected_statistic, name
        # Merged in other orders: by twos, by threes, all at once.
        for split_every in (2, 3, False):
            assert diag.dask.tally(frame, split_every=split_every).compute().pairs() == int(expected_pairs)


def test_many_cases_by_id_straddling_partitions_are_diagwides(client):
    rng = np.random.default_rng(11)
    n, ids = 300_000, 10_000
    df = pd.DataFrame({"id": rng.integers(0, ids, n), "x": rng.integers(-30, 30, n), "y": rng.integers(-30, 30, n)})
    # Two ids of other shapes among them, and an id whose rows are all in
    # the last partition.
    for key, name in [(ids, "19-digit"), (ids + 1, "edges")]:
        x, y = shape(name, 2000)
        df = pd.concat([df, pd.DataFrame({"id": key, "x": x, "y": y})])
    df = df.sample(frac=1, random_state=5).reset_index(drop=True)
    df = pd.concat([df, pd.DataFrame({"id": [ids + 2] * 3, "x": [0, 1, 2], "y": [0, 1, 2]})], ignore_index=True)
    frame = dd.from_pandas(df, npartitions=12, sort=False)
    cases = [(g["x"].to_numpy(), g["y"].to_numpy()) for _, g in df.groupby("id", sort=True)]
    keys = sorted(df["id"].unique())

    pairs = diag.dask.groups(frame, pairs=True).compute()
    assert pairs.index.tolist() == keys and pairs.dtype == np.uint64
    assert [str(v) for v in pairs] == program(DIAGWIDE, cases, "--pairs")
    statistics = diag.dask.groups(frame, split_every=3).compute()
    assert [f"{v:.17g}" for v in statistics] == program(DIAGWIDE, cases, "--digits", "17")
    narrow = diag.dask.groups(frame, pairs=True, narrow=True).compute()
    assert narrow.dtype == np.uint32 and [str(v) for v in narrow] == program(DIAGNARROW, cases, "--pairs")


def test_ids_of_other_kinds_and_the_errors_of_a_frame(client):
    df = pd.DataFrame({"who": ["b", "a", "b", "a", "a"], "px": [0, 1, 2, 3, 5], "py": [0, 1, 0, 3, 5]})
    frame = dd.from_pandas(df, npartitions=2)
    by_name = diag.dask.groups(frame, by="who", x="px", y="py").compute()
    ids, values = diag.groups(df["who"], df["px"], df["py"])
    assert by_name.index.tolist() == ids.tolist() == ["a", "b"] and by_name.tolist() == values.tolist()
    with pytest.raises(ValueError, match="no column 'id'"):
        diag.dask.groups(frame, x="px", y="py")
    with pytest.raises(TypeError, match="Dask DataFrame"):
        diag.dask.statistic(df)
    missing = dd.from_pandas(pd.DataFrame({"id": [1.0, np.nan], "x": [0, 1], "y": [0, 1]}), npartitions=1)
    with pytest.raises(ValueError, match="missing value"):
        diag.dask.groups(missing).compute()


def test_the_narrow_range_is_refused_naming_the_case(client):
    x, y = shape("box", 70_000)
    frame = dd.from_pandas(pd.DataFrame({"x": x, "y": y}), npartitions=4)
    with pytest.raises(diag.NarrowRangeError, match="70000 points are beyond diagnarrow's range"):
        diag.dask.statistic(frame, narrow=True).compute()
    ids = np.where(np.arange(70_000) < 100, 1, 7)
    by_id = dd.from_pandas(pd.DataFrame({"id": ids, "x": x, "y": y}), npartitions=4)
    with pytest.raises(diag.NarrowRangeError, match="^id 7: its 69900 points are beyond"):
        diag.dask.groups(by_id, narrow=True).compute()
    small = by_id[by_id.id == 1]
    value, = program(DIAGNARROW, [(x[:100], y[:100])], "--digits", "9")
    assert f"{diag.dask.statistic(small, narrow=True).compute():.9g}" == value
