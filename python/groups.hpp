// diag.groups: one case a distinct id, from columns of id, x and y in any
// order, as a DataFrame holds them.  Written in Python (numpy's stable sort
// does the grouping), over diag.cases, which counts.
//
// Contract: the result is (ids, values): the distinct ids in sorted order
// (as pandas' groupby gives them: categories in their categories' order)
// and each id's statistic, or with
// pairs=True its pair total; an id's points keep their order.  A missing id
// (None, NaN, pandas' NA) is a ValueError naming its position; x and y are
// read as diag.cases reads them, by position.  The cost: one stable sort of
// the ids, a gather of x and y, and diag.cases.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

namespace diag::python {

namespace py = pybind11;

inline constexpr const char* groups_source = R"PY(
def groups(ids, x, y, *, pairs=False, threads=0):
    """groups(ids: ArrayLike, x: ArrayLike, y: ArrayLike, *, pairs: bool = False, threads: int = 0) -> tuple[numpy.ndarray, numpy.ndarray]

    One case for each distinct id: the points (x[i], y[i]) whose ids[i] is
    that id, in any order. Returns (keys, values): the distinct ids in sorted
    order (as pandas' groupby gives them; categories in the order of their
    categories) and, in the same order, each one's
    statistic (float64), or with pairs=True its pair total (uint64). ids may
    be of any dtype numpy sorts: ints, strings, pandas categoricals; a missing
    id is a ValueError. The cost is one stable sort of the ids and a call of
    diag.cases.

        >>> keys, values = diag.groups(df["id"], df["x"], df["y"])
        >>> pandas.Series(values, index=pandas.Index(keys, name="id"))
    """
    import numpy as np
    categories = None
    if hasattr(ids, "cat"):  # a pandas Series of categories: by their codes, in the categories' order
        ids = ids.cat
    if hasattr(ids, "codes") and hasattr(ids, "categories"):
        categories, codes = ids.categories, np.asarray(ids.codes)
        if len(codes) and codes.min() < 0:
            first = int(np.flatnonzero(codes < 0)[0])
            raise ValueError(f"ids[{first}] is a missing value (NaN); every point needs an id")
        ids = codes
    ids = np.asarray(ids)
    if ids.ndim != 1:
        raise ValueError(f"ids must be one-dimensional, not of {ids.ndim} dimensions")
    x = _as_int64(x, "x")
    y = _as_int64(y, "y")
    if not len(ids) == len(x) == len(y):
        raise ValueError(f"ids, x and y have {len(ids)}, {len(x)} and {len(y)} values; a point takes one of each")
    if ids.dtype.kind == "f":
        missing = np.flatnonzero(np.isnan(ids))
    elif ids.dtype.kind == "O":
        missing = np.flatnonzero([v is None or type(v).__name__ in ("NAType", "NaTType")
                                  or (isinstance(v, float) and v != v) for v in ids])
    else:
        missing = ()
    if len(missing):
        raise ValueError(f"ids[{missing[0]}] is a missing value ({ids[missing[0]]!r}); every point needs an id")
    order = np.argsort(ids, kind="stable")
    ordered = ids[order]
    starts = np.flatnonzero(ordered[1:] != ordered[:-1]) + 1 if len(ordered) else np.zeros(0, dtype=np.int64)
    keys = ordered[np.concatenate(([0], starts))] if len(ordered) else ordered
    offsets = np.concatenate(([0], starts, [len(ordered)])) if len(ordered) else np.zeros(1, dtype=np.int64)
    values = cases(x[order], y[order], offsets.astype(np.int64), pairs=pairs, threads=threads)
    return (np.asarray(categories[keys]) if categories is not None else keys), values
)PY";

inline void define_groups(py::module_& m) { py::exec(groups_source, m.attr("__dict__")); }

}  // namespace diag::python
