// diag.dask: the statistic on Dask, where points outgrow one process or one
// machine.  Written in Python over diag.Tally: each partition of a Dask
// dataframe is tallied where it lies, only tallies move (in their saved
// form, merged as they are), and they merge exactly, in Dask's own tree
// reductions.
//
// Contract:
// - statistic / pairs / tally(frame, *, x="x", y="y", narrow=False,
//   split_every=None): one case, all of the frame's rows, as a lazy Dask
//   scalar: the statistic as diagwide writes it (diagnarrow with
//   narrow=True), the exact pair total (an int), or the merged diag.Tally.
// - groups(frame, *, by="id", x="x", y="y", pairs=False, narrow=False,
//   split_every=None): one case a distinct id, its rows in any partitions,
//   as a lazy Dask series indexed by id in sorted order: float64 statistics,
//   or with pairs=True uint64 pair totals (OverflowError past 2^64; pairs()
//   of the tally gives any).  A missing id is a ValueError; a case beyond
//   the narrow range diag.NarrowRangeError, naming its id.
// - Results equal diag's in one process on the same points, however they
//   are partitioned and in whatever order the tallies merge; no input is
//   changed (every merge goes into a tally of its own).
// - Dask is imported when a function is called, never by `import diag`.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

namespace diag::python {

namespace py = pybind11;

inline constexpr const char* dask_source = R"PY(
"""diag.dask: the statistic on Dask, where points outgrow one process or one
machine. Each partition of a Dask dataframe is tallied where it lies; only
tallies move, and they merge exactly. Every function returns a lazy Dask
object: call .compute() (or dask.compute) on it, on a cluster or not."""

def _dd():
    try:
        import dask.dataframe as dd
    except ImportError as missing:
        raise ImportError("diag.dask needs Dask's dataframes: on Debian python3-dask (and python3-distributed for "
                          "a cluster); with pip, dask[dataframe] and distributed") from missing
    return dd


def _check_columns(frame, names):
    if not isinstance(frame, _dd().DataFrame):
        raise TypeError(f"diag.dask takes a Dask DataFrame, not {type(frame).__module__}.{type(frame).__name__}")
    columns = frame.columns
    for name in names:
        if name not in columns:
            raise ValueError(f"the frame has no column {name!r}; its columns are {list(columns)}")


# What moves between tasks is a tally's saved form (Tally.to_bytes): it
# pickles as it is, and merges into a tally without a tally made of it.

def _tally_of(part, columns):
    # (Dask's own reduction takes keywords named x.)
    x, y = columns
    tally = _diag.Tally()
    tally.expect(len(part))
    tally.add(part[x].to_numpy(), part[y].to_numpy())
    return tally.to_bytes()


def _merged(saved):
    # The largest first, so that the others' keys join it.
    merged = _diag.Tally()
    for form in sorted(saved, key=len, reverse=True):
        merged.merge(form)
    return merged


def _merge_partitions(saved):
    return _merged(list(saved)).to_bytes()


def _result(tally, what, narrow):
    if what == "tally":
        return tally
    if what == "pairs":
        return tally.narrow_pairs() if narrow else tally.pairs()
    return tally.narrow_statistic() if narrow else tally.statistic()


def _finish(tallies, what, narrow):
    return _result(_merged(list(tallies)), what, narrow)


def _one_case(frame, x, y, what, narrow, split_every):
    _check_columns(frame, (x, y))
    import numpy as np
    # Scalars: Dask's reduction then gives a Scalar, not a Series.
    meta = {"tally": np.dtype(object), "pairs": 0,
            "statistic": np.float32(0) if narrow else np.float64(0)}
    return frame[[x, y]].reduction(
        _tally_of, combine=_merge_partitions, aggregate=_finish, meta=meta[what], token="diag-" + what,
        split_every=split_every, chunk_kwargs={"columns": (x, y)},
        aggregate_kwargs={"what": what, "narrow": narrow})


def statistic(frame, *, x="x", y="y", narrow=False, split_every=None):
    """statistic(frame, *, x: str = "x", y: str = "y", narrow: bool = False, split_every: int | None = None) -> dask Scalar

    The statistic of one case, every row of the Dask dataframe a point
    (frame[x], frame[y]), as diagwide writes it (diagnarrow with
    narrow=True). Lazy: .compute() gives the float."""
    return _one_case(frame, x, y, "statistic", narrow, split_every)


def pairs(frame, *, x="x", y="y", narrow=False, split_every=None):
    """pairs(frame, *, x: str = "x", y: str = "y", narrow: bool = False, split_every: int | None = None) -> dask Scalar

    The exact pair total of one case, every row a point. Lazy: .compute()
    gives the int."""
    return _one_case(frame, x, y, "pairs", narrow, split_every)


def tally(frame, *, x="x", y="y", split_every=None):
    """tally(frame, *, x: str = "x", y: str = "y", split_every: int | None = None) -> dask Scalar

    The diag.Tally of one case, every row a point, merged from a tally a
    partition: to merge with others (Tally.merge), save or ask later. Lazy."""
    return _one_case(frame, x, y, "tally", False, split_every)


def _group_tallies(part, columns):
    import pandas as pd
    by, x, y = columns
    ids = part[by]
    if ids.isna().any():
        raise ValueError(f"{by} holds a missing value ({ids[ids.isna()].iloc[0]!r}); every point needs an id")
    xs, ys = part[x].to_numpy(), part[y].to_numpy()
    keys, saved = [], []
    tally = _diag.Tally()
    for key, rows in ids.groupby(ids, sort=False, observed=True).indices.items():
        tally.add(xs[rows], ys[rows])
        keys.append(key)
        saved.append(tally.to_bytes())
        tally.reset()
    return pd.Series(saved, index=pd.Index(keys, dtype=ids.dtype, name=by), dtype=object, name="tally")


def _merged_groups(saved):
    import pandas as pd
    merged = {}
    for key, form in saved.items():
        into = merged.get(key)
        if into is None:
            merged[key] = into = _diag.Tally()
        into.merge(form)
    index = pd.Index(list(merged), dtype=saved.index.dtype, name=saved.index.name)
    return pd.Series(list(merged.values()), index=index, dtype=object, name="tally")


def _merge_groups(saved):
    return _merged_groups(saved).map(lambda tally: tally.to_bytes())


def _finish_groups(saved, what, narrow):
    import numpy as np
    import pandas as pd
    merged = _merged_groups(saved).sort_index()
    values = []
    for key, tally in merged.items():
        try:
            value = _result(tally, what, narrow)
        except _diag.NarrowRangeError as beyond:
            raise _diag.NarrowRangeError(f"id {key!r}: {beyond}") from None
        if what == "pairs" and value >= 2**64:
            raise OverflowError(f"id {key!r}: its pair total passes 2^64; diag.dask.tally of its rows gives it "
                                "exactly (Tally.pairs() is an int)")
        values.append(value)
    dtype = ("uint32" if narrow else "uint64") if what == "pairs" else ("float32" if narrow else "float64")
    return pd.Series(np.array(values, dtype=dtype), index=merged.index, name=what)


def groups(frame, *, by="id", x="x", y="y", pairs=False, narrow=False, split_every=None):
    """groups(frame, *, by: str = "id", x: str = "x", y: str = "y", pairs: bool = False, narrow: bool = False, split_every: int | None = None) -> dask Series

    One case for each distinct value of frame[by], its rows in any
    partitions: a Series indexed by id (sorted) of each case's statistic
    (float64), or with pairs=True its pair total (uint64); narrow=True as
    diagnarrow counts. Each partition tallies its own rows a group; the
    tallies merge in Dask's tree reduction. Lazy: .compute() gives the
    pandas Series."""
    import pandas as pd
    dd = _dd()
    _check_columns(frame, (by, x, y))
    what = "pairs" if pairs else "statistic"
    dtype = ("uint32" if narrow else "uint64") if pairs else ("float32" if narrow else "float64")
    meta = pd.Series([], dtype=dtype, name=what, index=pd.Index([], dtype=frame[by].dtype, name=by))
    return dd.core.apply_concat_apply(
        [frame[[by, x, y]]], chunk=_group_tallies, combine=_merge_groups, aggregate=_finish_groups, meta=meta,
        token="diag-groups-" + what, split_every=split_every, chunk_kwargs={"columns": (by, x, y)},
        aggregate_kwargs={"what": what, "narrow": narrow})
)PY";

// diag.dask as a module of its own, importable as `import diag.dask`: its
// functions' home for pickling (a worker imports it by name).
inline void define_dask(py::module_& m) {
  py::module_ types = py::module_::import("types");
  py::object dask = types.attr("ModuleType")("diag.dask");
  py::dict names = dask.attr("__dict__");
  names["__builtins__"] = py::module_::import("builtins");
  // The module being made: not importable by name until its init returns.
  names["_diag"] = m;
  // Compiled under a name of its own, for the lines of a traceback.
  py::object builtins = py::module_::import("builtins");
  builtins.attr("exec")(builtins.attr("compile")(dask_source, "<diag.dask>", "exec"), names);
  m.attr("dask") = dask;
  py::module_::import("sys").attr("modules")["diag.dask"] = dask;
}

}  // namespace diag::python
