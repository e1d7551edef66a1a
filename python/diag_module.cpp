// The Python module `diag`: libdiag's C++ interface (include/diag/diag.hpp)
// for points as Python users hold them (columns.hpp).
//
// Contract:
// - Every call takes its arguments as a Python function does, and says what
//   is wrong in Python's words (arguments.hpp).
// - A case beyond the narrow range is diag.NarrowRangeError (an
//   OverflowError) with diagnarrow's words; no memory a MemoryError, naming
//   the case in a call over many.
// - The GIL is released while a case of many points, or many cases, is
//   counted.  A Tally may be used from any number of threads: its calls are
//   kept apart by a lock of its own, which no thread waits for while it holds
//   the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "columns.hpp"
#include "dask_reductions.hpp"
#include "diag/diag.hpp"
#include "groups.hpp"

namespace py = pybind11;
using diag::python::Arguments;
using diag::python::Column;
using diag::python::flag_of;
using diag::python::Param;
using diag::python::threads_of;

namespace {

// Points counted with the GIL held below this many: releasing and taking
// it back costs more than a small case.
constexpr std::size_t release_from = 20000;
using diag::python::chunk;

// An exact pair total as a Python int.
py::int_ to_int(diag::uint128 total) {
  py::int_ high(static_cast<std::uint64_t>(total >> 64)), low(static_cast<std::uint64_t>(total));
  if (total >> 64 == 0) return low;
  return py::reinterpret_steal<py::int_>(
      PyNumber_Or(py::reinterpret_steal<py::object>(PyNumber_Lshift(high.ptr(), py::int_(64).ptr())).ptr(),
                  low.ptr()));
}

// Runs `count` without the GIL when the case is large.
template <class F>
auto maybe_released(std::size_t points, F count) {
  if (points < release_from) return count();
  py::gil_scoped_release released;
  return count();
}

// A Tally and the lock that keeps its calls apart.
struct PyTally {
  PyTally() = default;
  explicit PyTally(diag::Tally&& t) : tally(std::move(t)) {}
  diag::Tally tally;
  std::mutex busy;
};

// Runs `f` on the tally under its lock, without the GIL when `points` is
// large; a thread that finds the lock taken lets the GIL go while it waits,
// so that the holder (which may need the GIL to return) can go on.
template <class F>
auto with_tally(PyTally& t, std::size_t points, F f) {
  if (points >= release_from) {
    py::gil_scoped_release released;
    std::lock_guard lock(t.busy);
    return f(t.tally);
  }
  std::unique_lock lock(t.busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release released;
    lock.lock();
  }
  return f(t.tally);
}

// Runs f(a, b) under both tallies' locks, without the GIL: a merge walks
// every key of one of them.  The two locks are taken together (std::lock),
// so that one thread merging a into b while another merges b into a can't
// leave each waiting for the other.
template <class F>
auto with_tallies(PyTally& a, PyTally& b, F f) {
  py::gil_scoped_release released;
  if (&a == &b) {
    std::lock_guard lock(a.busy);
    return f(a.tally, a.tally);
  }
  std::scoped_lock lock(a.busy, b.busy);
  return f(a.tally, b.tally);
}

// `takes`: what the call takes, in words ("+ takes a diag.Tally").
PyTally& tally_arg(py::handle value, const char* takes) {
  if (!py::isinstance<PyTally>(value))
    throw py::type_error(std::string(takes) + ", not " + diag::python::type_name(value));
  return value.cast<PyTally&>();
}

// Calls f with the bytes of any object with the buffer protocol (bytes,
// bytearray, memoryview, a numpy array of uint8), without the GIL.
template <class F>
auto with_bytes(py::handle data, const char* function, F f) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    throw py::type_error(std::string(function) + " takes bytes (or another bytes-like object), not " +
                         diag::python::type_name(data));
  }
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  const std::span<const unsigned char> bytes(static_cast<const unsigned char*>(view.buf),
                                             static_cast<std::size_t>(view.len));
  py::gil_scoped_release released;
  return f(bytes);
}

// A tally of a saved form's counts.
diag::Tally tally_from(py::handle data) {
  return with_bytes(data, "Tally.from_bytes", [](std::span<const unsigned char> bytes) {
    return diag::Tally::load(bytes);
  });
}

py::bytes saved_bytes(PyTally& t) {
  const std::vector<unsigned char> saved = with_tally(t, release_from, [](diag::Tally& tally) { return tally.save(); });
  return py::bytes(reinterpret_cast<const char*>(saved.data()), saved.size());
}

// Adds x and y to the tally, in place or a chunk at a time.  Called under
// the tally's lock.
void add_columns(diag::Tally& tally, const Column& x, const Column& y) {
  const std::size_t n = x.size();
  if (x.in_place() && y.in_place()) {
    tally.add(std::span(x.in_place(), n), std::span(y.in_place(), n));
    return;
  }
  std::vector<std::int64_t> bx(std::min(n, chunk)), by(std::min(n, chunk));
  for (std::size_t i = 0; i < n; i += chunk) {
    const std::size_t count = std::min(chunk, n - i);
    x.read(i, count, bx.data());
    y.read(i, count, by.data());
    tally.add(std::span(bx.data(), count), std::span(by.data(), count));
  }
}

// The pair total of one case.
diag::uint128 case_pairs(const Column& x, const Column& y, unsigned threads = 1) {
  check_lengths(x, y);
  const std::size_t n = x.size();
  if (x.in_place() && y.in_place())
    return maybe_released(
        n, [&] { return diag::pairs(std::span(x.in_place(), n), std::span(y.in_place(), n), threads); });
  if (n <= chunk) {
    std::int64_t bx[chunk], by[chunk];
    x.read(0, n, bx);
    y.read(0, n, by);
    return diag::pairs(std::span(bx, n), std::span(by, n));
  }
  // Other dtypes and strides a chunk at a time, so that no copy of the
  // whole case is made.
  diag::Tally tally;
  tally.expect(n);
  return maybe_released(n, [&] {
    add_columns(tally, x, y);
    return tally.pairs();
  });
}

// The pair total of one case within the narrow range: a case of too many
// points is refused before it is counted.
diag::uint128 narrow_case_pairs(const Column& x, const Column& y) {
  check_lengths(x, y);
  if (x.size() > diag::narrow_max_points) diag::narrow_pairs_of(0, x.size());
  return case_pairs(x, y);
}

// The two columns of an (n, 2) array (a DataFrame of two columns, or any
// array-like of that shape), or of a sequence of (x, y) pairs.
std::pair<Column, Column> split_points(py::handle points) {
  if (diag::python::array_like(points)) {
    const py::array array = py::module_::import("numpy").attr("asarray")(points);
    if (array.ndim() != 2 || array.shape(1) != 2)
      throw py::value_error("points must be of shape (n, 2), not " +
                            py::str(py::object(array.attr("shape"))).cast<std::string>());
    const py::object all = py::slice(py::none(), py::none(), py::none());
    return {Column(array[py::make_tuple(all, 0)], "points[:, 0]"),
            Column(array[py::make_tuple(all, 1)], "points[:, 1]")};
  }
  if (!PySequence_Check(points.ptr()))
    throw py::type_error("points must be an array of shape (n, 2) or a sequence of (x, y) pairs, not " +
                         diag::python::type_name(points));
  const py::sequence pairs = py::reinterpret_borrow<py::sequence>(points);
  py::list x, y;
  for (std::size_t i = 0; i < py::len(pairs); ++i) {
    const py::object pair = pairs[i];
    if (!PySequence_Check(pair.ptr()) || py::len(pair) != 2)
      throw py::type_error("points[" + std::to_string(i) + "] is not an (x, y) pair");
    for (int j = 0; j < 2; ++j) {
      // Each coordinate checked here, so that the words name the pair.
      const py::object v = pair[py::int_(j)];
      diag::python::int_value(v, "points[" + std::to_string(i) + "][" + std::to_string(j) + "]");
      (j == 0 ? x : y).append(v);
    }
  }
  return {Column(x, "x"), Column(y, "y")};
}

// Offsets as scipy.sparse takes them: the first 0, the last the number of
// points, never decreasing (the library checks the last rule).
std::span<const std::uint64_t> checked_offsets(const Column& offsets, std::vector<std::int64_t>& copy,
                                               std::size_t points) {
  const auto so = offsets.all(copy);
  const std::string rule =
      " (offsets[k] is where case k begins, and the last is the number of points; sizes become offsets as "
      "numpy.concatenate(([0], numpy.cumsum(sizes))))";
  if (so.empty()) throw py::value_error("offsets is empty: it holds one more value than there are cases" + rule);
  if (so[0] != 0) throw py::value_error("offsets[0] is " + std::to_string(so[0]) + ", not 0" + rule);
  if (static_cast<std::uint64_t>(so.back()) != points)
    throw py::value_error("the last offset is " + std::to_string(so.back()) + ", and there are " +
                          std::to_string(points) + " points" + rule);
  return {reinterpret_cast<const std::uint64_t*>(so.data()), so.size()};
}

// Many cases: case k is points offsets[k] to offsets[k + 1] - 1.
template <class Result, class Count>
py::array_t<Result> many(const Arguments& a, Count count) {
  Column cx(a[0], "x"), cy(a[1], "y"), co(a[2], "offsets");
  const unsigned threads = threads_of(a[4]);
  check_lengths(cx, cy);
  std::vector<std::int64_t> copy_x, copy_y, copy_offsets;
  auto sx = cx.all(copy_x), sy = cy.all(copy_y);
  const auto so = checked_offsets(co, copy_offsets, cx.size());
  const std::size_t cases = so.size() - 1;
  py::array_t<Result> out(static_cast<py::ssize_t>(cases));
  std::span<Result> results(out.mutable_data(), cases);
  const diag::Cases given{sx, sy, so};
  {
    py::gil_scoped_release released;
    count(given, results, threads);
  }
  return out;
}

py::array_t<std::uint64_t> many_pairs(const Arguments& a) {
  std::vector<diag::uint128> totals;
  return many<std::uint64_t>(a, [&](const diag::Cases& cases, std::span<std::uint64_t> out, unsigned t) {
    totals.resize(out.size());
    diag::pairs(cases, totals, t);
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (totals[k] >> 64 != 0)
        throw std::overflow_error("case " + std::to_string(k) +
                                  ": its pair total passes 2^64; diag.pairs() gives it as an int");
      out[k] = static_cast<std::uint64_t>(totals[k]);
    }
  });
}

// The parameters of the calls, named once (the fallbacks are Python's own
// False and its cached small int 0).
const Param one_case_params[] = {{"x"}, {"y"}, {"threads", true, PyLong_FromLong(0)}};
const Param many_case_params[] = {{"x"}, {"y"}, {"offsets"}, {"pairs", true, Py_False}, {"threads", true, PyLong_FromLong(0)}};
const Param point_params[] = {{"x"}, {"y"}};
const Param points_params[] = {{"points"}};
// For the mistake of passing points as one argument.
constexpr const char* pairs_hint = " (for an (n, 2) array or a list of (x, y) pairs, use diag.Tally().add_points)";

constexpr const char* module_doc = R"(How often pairs of integer points share a diagonal, counted in this process.

A case is a list of points (x, y) of signed 64-bit coordinates. Its pair
total is the number of ordered pairs of different points on a common
diagonal (the same x + y, or the same y - x), exact however near 2**63 the
coordinates are; its statistic is that total divided by the number of points
squared (0.0 for no points). diag.statistic is what diagwide writes (a
double); diag.narrow.statistic what diagnarrow writes (single precision),
for cases of at most 65535 points whose pair total stays below 2**32.

    >>> import numpy as np, diag
    >>> diag.statistic(np.array([0, 1, 2]), np.array([0, 1, 0]))
    0.4444444444444444
    >>> diag.pairs([0, 1, 2], [0, 1, 0])
    4

x and y are anything numpy reads as a 1-d integer array, read by position
(numpy arrays of any integer dtype, read where they lie; pandas Series and
Index; memoryview, array.array), or sequences of ints. Errors: TypeError for
floats, bools, missing values or other non-integers, OverflowError for values
beyond int64, ValueError for x and y of different lengths or bad offsets,
diag.NarrowRangeError (an OverflowError) beyond the narrow range, MemoryError
when memory runs out.

diag.cases counts many cases in one call, on threads, without the GIL;
diag.groups counts one case a distinct id, from columns such as a
DataFrame's; diag.Tally takes the points of one case as they come, from any
number of threads.)";

}  // namespace

PYBIND11_MODULE(diag, m) {
  // The signatures are the docstrings' first lines, in the types users pass.
  py::options options;
  options.disable_function_signatures();
  m.doc() = module_doc;
  m.attr("__version__") = diag::library_version();
  static py::exception<diag::NarrowRangeError> narrow_range(m, "NarrowRangeError", PyExc_OverflowError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const diag::NarrowRangeError& refusal) {
      // The library's advice in the module's own names.
      std::string words = refusal.what();
      const std::string library = "the wide statistic takes it", here = "diag.statistic takes it";
      if (const auto at = words.find(library); at != std::string::npos) words.replace(at, library.size(), here);
      narrow_range(words.c_str());
    } catch (const diag::CaseOutOfMemory& none) {
      PyErr_SetString(PyExc_MemoryError, none.what());
    }
  });

  m.def(
      "statistic",
      [](py::args args, py::kwargs kwargs) {
        const Arguments a("statistic", args, kwargs, one_case_params, pairs_hint);
        Column cx(a[0], "x"), cy(a[1], "y");
        return diag::statistic_of(case_pairs(cx, cy, threads_of(a[2])), cx.size());
      },
      "statistic(x: ArrayLike, y: ArrayLike, *, threads: int = 0) -> float\n\n"
      "The statistic of the case of points (x[i], y[i]), as diagwide writes it: the pair total over the number of "
      "points squared (0.0 for no points). A case of 65,536 points or more is counted without the GIL: its two "
      "kinds of diagonal on two threads unless threads=1, and on up to 16 threads (no more than the CPUs the "
      "process may use), each kind in slices, with six threads or more (threads=0: every such CPU); a large "
      "case of scattered keys on every such thread, each keeping the keys of the points it reads.");
  m.def(
      "pairs",
      [](py::args args, py::kwargs kwargs) {
        const Arguments a("pairs", args, kwargs, one_case_params, pairs_hint);
        Column cx(a[0], "x"), cy(a[1], "y");
        return to_int(case_pairs(cx, cy, threads_of(a[2])));
      },
      "pairs(x: ArrayLike, y: ArrayLike, *, threads: int = 0) -> int\n\n"
      "The exact pair total of the case of points (x[i], y[i]): the ordered pairs of different points on a common "
      "diagonal. threads: as for diag.statistic.");
  m.def(
      "cases",
      [](py::args args, py::kwargs kwargs) -> py::object {
        const Arguments a("cases", args, kwargs, many_case_params);
        if (flag_of(a[3], "pairs")) return many_pairs(a);
        return many<double>(
            a, [](const diag::Cases& c, std::span<double> out, unsigned t) { diag::statistics(c, out, t); });
      },
      "cases(x: ArrayLike, y: ArrayLike, offsets: ArrayLike, *, pairs: bool = False, threads: int = 0) "
      "-> numpy.ndarray\n\n"
      "The statistics of many cases in one call, a float64 array (with pairs=True, their pair totals, uint64).\n\n"
      "Case k is the points offsets[k] to offsets[k + 1] - 1 of x and y, as scipy.sparse takes offsets: the first "
      "is 0, the last len(x), and they never decrease (case sizes become offsets as numpy.concatenate(([0], "
      "numpy.cumsum(sizes)))). The cases are counted without the GIL on up to `threads` threads (0: every CPU "
      "this process may run on; at most 1024); a call of one large case counts it on them as diag.statistic does.");
  m.def(
      "_as_int64",
      [](py::handle values, const std::string& name) -> py::object {
        Column c(values, name);
        // int64 where it lies: the array itself, or numpy's view of it.
        if (c.in_place() && diag::python::array_like(values))
          return py::module_::import("numpy").attr("asarray")(values);
        std::vector<std::int64_t> copy;
        const auto all = c.all(copy);
        return py::array_t<std::int64_t>(static_cast<py::ssize_t>(all.size()), all.data());
      },
      "_as_int64(values, name) -> numpy.ndarray\n\nThe values as diag reads them, in an int64 array (for "
      "diag.groups).");
  diag::python::define_groups(m);
  diag::python::define_dask(m);

  py::module_ narrow = m.def_submodule(
      "narrow",
      "The narrow twin, as diagnarrow counts: single precision, for cases of at most 65535 points whose pair total "
      "stays below 2**32; beyond that, diag.NarrowRangeError (an OverflowError) in diagnarrow's words.");
  narrow.def(
      "statistic",
      [](py::args args, py::kwargs kwargs) {
        const Arguments a("statistic", args, kwargs, point_params, pairs_hint);
        Column cx(a[0], "x"), cy(a[1], "y");
        return diag::narrow_statistic_of(narrow_case_pairs(cx, cy), cx.size());
      },
      "statistic(x: ArrayLike, y: ArrayLike) -> float\n\n"
      "The statistic as diagnarrow writes it (a single-precision value, as a float).");
  narrow.def(
      "pairs",
      [](py::args args, py::kwargs kwargs) {
        const Arguments a("pairs", args, kwargs, point_params, pairs_hint);
        Column cx(a[0], "x"), cy(a[1], "y");
        return diag::narrow_pairs_of(narrow_case_pairs(cx, cy), cx.size());
      },
      "pairs(x: ArrayLike, y: ArrayLike) -> int\n\nThe pair total as diagnarrow writes it, an int below 2**32.");
  narrow.def(
      "cases",
      [](py::args args, py::kwargs kwargs) -> py::object {
        const Arguments a("cases", args, kwargs, many_case_params);
        if (flag_of(a[3], "pairs"))
          return many<std::uint32_t>(a, [](const diag::Cases& c, std::span<std::uint32_t> out, unsigned t) {
            diag::narrow_pairs(c, out, t);
          });
        return many<float>(
            a, [](const diag::Cases& c, std::span<float> out, unsigned t) { diag::narrow_statistics(c, out, t); });
      },
      "cases(x: ArrayLike, y: ArrayLike, offsets: ArrayLike, *, pairs: bool = False, threads: int = 0) "
      "-> numpy.ndarray\n\n"
      "diag.cases as diagnarrow counts: a float32 array (uint32 with pairs=True). The first case beyond the range "
      "raises diag.NarrowRangeError, its message starting \"case K: \".");

  py::class_<PyTally>(m, "Tally",
                      "Tally()\n\nThe points of one case as they come; its results at any time. reset() empties it "
                      "for the next case, keeping its memory within a bound. Safe to use from several threads at "
                      "once: its calls take turns.")
      .def(py::init<>())
      .def(
          "add",
          [](PyTally& t, py::args args, py::kwargs kwargs) {
            const Arguments a("add", args, kwargs, point_params, pairs_hint);
            const bool x_one = PyIndex_Check(a[0].ptr()) || PyFloat_Check(a[0].ptr());
            const bool y_one = PyIndex_Check(a[1].ptr()) || PyFloat_Check(a[1].ptr());
            if ((x_one || y_one) && !diag::python::array_like(a[0]) && !diag::python::array_like(a[1])) {
              // One point: two ints.
              const std::int64_t x = diag::python::int_value(a[0], "x"), y = diag::python::int_value(a[1], "y");
              with_tally(t, 1, [&](diag::Tally& tally) { tally.add(x, y); });
              return;
            }
            Column cx(a[0], "x"), cy(a[1], "y");
            check_lengths(cx, cy);
            with_tally(t, cx.size(), [&](diag::Tally& tally) { add_columns(tally, cx, cy); });
          },
          "add(x: int | ArrayLike, y: int | ArrayLike) -> None\n\nAdds the point (x, y), or the points (x[i], "
          "y[i]).")
      .def(
          "add_points",
          [](PyTally& t, py::args args, py::kwargs kwargs) {
            const Arguments a("add_points", args, kwargs, points_params);
            auto [cx, cy] = split_points(a[0]);
            with_tally(t, cx.size(), [&](diag::Tally& tally) { add_columns(tally, cx, cy); });
          },
          "add_points(points: ArrayLike) -> None\n\nAdds the rows of an (n, 2) integer array (a DataFrame of two "
          "columns too), or a sequence of (x, y) pairs.")
      .def(
          "expect",
          [](PyTally& t, std::uint64_t points) { with_tally(t, 1, [&](diag::Tally& tally) { tally.expect(points); }); },
          py::arg("points"),
          "expect(points: int) -> None\n\nA hint: the case will have this many points in all (a table may grow to "
          "its size at once).")
      .def_property_readonly(
          "points", [](PyTally& t) { return with_tally(t, 1, [](diag::Tally& tally) { return tally.points(); }); },
          "The points added since it was made or reset.")
      .def(
          "pairs",
          [](PyTally& t) { return to_int(with_tally(t, 1, [](diag::Tally& tally) { return tally.pairs(); })); },
          "pairs() -> int\n\nThe exact pair total.")
      .def(
          "statistic",
          [](PyTally& t) { return with_tally(t, 1, [](diag::Tally& tally) { return tally.statistic(); }); },
          "statistic() -> float\n\nThe statistic as diagwide writes it.")
      .def(
          "narrow_statistic",
          [](PyTally& t) { return with_tally(t, 1, [](diag::Tally& tally) { return tally.narrow_statistic(); }); },
          "narrow_statistic() -> float\n\nThe statistic as diagnarrow writes it; diag.NarrowRangeError beyond its "
          "range.")
      .def(
          "narrow_pairs",
          [](PyTally& t) { return with_tally(t, 1, [](diag::Tally& tally) { return tally.narrow_pairs(); }); },
          "narrow_pairs() -> int\n\nThe pair total as diagnarrow writes it; diag.NarrowRangeError beyond its "
          "range.")
      .def(
          "reset", [](PyTally& t) { with_tally(t, 1, [](diag::Tally& tally) { tally.reset(); }); },
          "reset() -> None\n\nEmpties the tally for the next case.")
      .def(
          "merge",
          [](PyTally& t, py::handle other) {
            if (!py::isinstance<PyTally>(other) && PyObject_CheckBuffer(other.ptr())) {
              // A saved form: its counts go in without a tally made of them.
              with_bytes(other, "merge()", [&](std::span<const unsigned char> bytes) {
                std::lock_guard lock(t.busy);
                t.tally.merge(bytes);
              });
              return;
            }
            PyTally& o = tally_arg(other, "merge() takes a diag.Tally or a tally's bytes");
            with_tallies(t, o, [](diag::Tally& into, diag::Tally& from) { into.merge(from); });
          },
          py::arg("other"),
          "merge(other: Tally | bytes) -> None\n\nAdds the counts of another tally (or of this one), or of a "
          "tally's saved form (to_bytes()): the tally then gives the results of one fed the points of both; other "
          "is unchanged. ValueError when the two hold more than 2**63 - 1 points, or for bytes that are not a "
          "saved tally.")
      .def(
          "__iadd__",
          [](py::object self, py::handle other) {
            PyTally& o = tally_arg(other, "+= takes a diag.Tally");
            with_tallies(self.cast<PyTally&>(), o, [](diag::Tally& into, diag::Tally& from) { into.merge(from); });
            return self;
          },
          py::is_operator())
      .def(
          "__add__",
          [](PyTally& t, py::handle other) {
            PyTally& o = tally_arg(other, "+ takes a diag.Tally");
            auto sum = std::make_unique<PyTally>();
            // The larger is copied first, then the smaller merged into it.
            with_tallies(t, o, [&](diag::Tally& a, diag::Tally& b) {
              diag::Tally& larger = a.points() >= b.points() ? a : b;
              sum->tally.merge(larger);
              sum->tally.merge(&larger == &a ? b : a);
            });
            return sum;
          },
          py::is_operator())
      .def("to_bytes", &saved_bytes,
           "to_bytes() -> bytes\n\nThe tally's counts in their saved form (diag.h describes the bytes): the same "
           "on every machine, at most 16 bytes a diagonal of each kind.")
      .def_static(
          "from_bytes", [](py::handle data) { return std::make_unique<PyTally>(tally_from(data)); }, py::arg("data"),
          "from_bytes(data: bytes) -> Tally\n\nA tally of the counts to_bytes() gave, here or on another "
          "machine. ValueError, starting \"not a saved tally: \", for bytes that are not one.")
      .def(py::pickle([](PyTally& t) { return saved_bytes(t); },
                      [](py::bytes data) { return std::make_unique<PyTally>(tally_from(data)); }))
      .def("__repr__", [](PyTally& t) {
        const auto points = with_tally(t, 1, [](diag::Tally& tally) { return tally.points(); });
        return "<diag.Tally of " + std::to_string(points) + " points>";
      });
}
