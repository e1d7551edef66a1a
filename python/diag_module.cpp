// The Python module `diag`: libdiag's C++ interface (include/diag/diag.hpp)
// for numpy arrays and Python sequences of ints.
//
// Contract:
// - Coordinates come as 1-d numpy arrays of any integer dtype (read in
//   place, whatever their strides; int64 arrays laid out one after another
//   are counted where they lie) or as sequences of ints (read into a list of
//   int64 first).  A float, bool, object or other array is a TypeError; a
//   value beyond int64 an OverflowError; x and y of different lengths a
//   ValueError; a case beyond the narrow range diag.NarrowRangeError (an
//   OverflowError) with diagnarrow's words; no memory a MemoryError.
// - The GIL is released while a case of many points, or many cases, is
//   counted.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag/diag.hpp"

namespace py = pybind11;

namespace {

// Points counted with the GIL held below this many: releasing and taking
// it back costs more than a small case.
constexpr std::size_t release_from = 20000;
// Points converted from other dtypes at a time.
constexpr std::size_t chunk = 4096;

// One coordinate array as given: read in place when it is an integer numpy
// array, or the values of a sequence read into `owned`.
class Column {
 public:
  Column(py::handle given, const char* name) : name_(name) {
    if (py::isinstance<py::array>(given)) {
      from_array(py::reinterpret_borrow<py::array>(given));
    } else if (PyLong_Check(given.ptr()) || PyFloat_Check(given.ptr())) {
      throw py::type_error(std::string(name) + " must be an array or a sequence of ints, not a number");
    } else {
      from_sequence(given);
    }
  }

  std::size_t size() const { return size_; }
  // The values where they lie, when they are int64 one after another.
  const std::int64_t* in_place() const { return in_place_; }

  // Values [begin, begin + count) as int64; OverflowError past int64.
  void read(std::size_t begin, std::size_t count, std::int64_t* out) const {
    const char* at = data_ + static_cast<std::ptrdiff_t>(begin) * stride_;
    for (std::size_t i = 0; i < count; ++i, at += stride_) out[i] = value_at(at, begin + i);
  }

  // Every value as int64, in place when they lie so, else copied into
  // `copy`.
  std::span<const std::int64_t> all(std::vector<std::int64_t>& copy) const {
    if (in_place_) return {in_place_, size_};
    copy.resize(size_);
    for (std::size_t i = 0; i < size_; i += chunk) read(i, std::min(chunk, size_ - i), copy.data() + i);
    return copy;
  }

 private:
  void from_array(py::array array) {
    const auto* proxy = py::detail::array_proxy(array.ptr());
    const auto* descr = py::detail::array_descriptor_proxy(proxy->descr);
    if (descr->kind != 'i' && descr->kind != 'u')
      throw py::type_error(std::string(name_) + " must hold integers, not " +
                           py::str(array.dtype()).cast<std::string>());
    if (proxy->nd != 1)
      throw py::value_error(std::string(name_) + " must be one-dimensional, not of " + std::to_string(proxy->nd) +
                            " dimensions");
    if (descr->byteorder == '>') {
      // Not this machine's byte order: numpy turns it around, in a copy.
      keep_ = array.attr("astype")(array.dtype().attr("newbyteorder")("="));
      from_array(py::reinterpret_borrow<py::array>(keep_));
      return;
    }
    keep_ = array;
    data_ = proxy->data;
    size_ = static_cast<std::size_t>(proxy->dimensions[0]);
    stride_ = proxy->strides[0];
    size_of_ = descr->elsize;
    unsigned_ = descr->kind == 'u';
    if (!unsigned_ && size_of_ == 8 && stride_ == 8) in_place_ = reinterpret_cast<const std::int64_t*>(data_);
  }

  void from_sequence(py::handle given) {
    if (!PySequence_Check(given.ptr()))
      throw py::type_error(std::string(name_) + " must be an array or a sequence of ints, not " +
                           std::string(Py_TYPE(given.ptr())->tp_name));
    py::sequence values = py::reinterpret_borrow<py::sequence>(given);
    const auto n = static_cast<std::size_t>(py::len(values));
    owned_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      py::object item = values[i];
      // Any int, numpy's too; never a float.
      PyObject* index = PyNumber_Index(item.ptr());
      if (!index) {
        PyErr_Clear();
        throw py::type_error(std::string(name_) + "[" + std::to_string(i) + "] is a " +
                             std::string(Py_TYPE(item.ptr())->tp_name) + ", not an int");
      }
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
      Py_DECREF(index);
      if (overflow) beyond(i);
      owned_[i] = v;
    }
    data_ = reinterpret_cast<const char*>(owned_.data());
    in_place_ = owned_.data();
    size_ = n;
    stride_ = 8;
    size_of_ = 8;
  }

  std::int64_t value_at(const char* at, std::size_t i) const {
    switch (size_of_ * 2 + unsigned_) {
      case 2: return load<std::int8_t>(at);
      case 3: return load<std::uint8_t>(at);
      case 4: return load<std::int16_t>(at);
      case 5: return load<std::uint16_t>(at);
      case 8: return load<std::int32_t>(at);
      case 9: return load<std::uint32_t>(at);
      case 16: return load<std::int64_t>(at);
      default: {
        std::uint64_t v;
        std::memcpy(&v, at, sizeof v);
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) beyond(i);
        return static_cast<std::int64_t>(v);
      }
    }
  }

  template <class T>
  static std::int64_t load(const char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return static_cast<std::int64_t>(v);
  }

  [[noreturn]] void beyond(std::size_t i) const {
    throw std::overflow_error(std::string(name_) + "[" + std::to_string(i) +
                              "] is beyond int64 (-9223372036854775808 to 9223372036854775807)");
  }

  const char* name_;
  py::object keep_;
  std::vector<std::int64_t> owned_;
  const char* data_ = nullptr;
  const std::int64_t* in_place_ = nullptr;
  std::size_t size_ = 0;
  std::ptrdiff_t stride_ = 8;
  int size_of_ = 8;
  bool unsigned_ = false;
};

void check_lengths(const Column& x, const Column& y) {
  if (x.size() != y.size())
    throw py::value_error("x has " + std::to_string(x.size()) + " values and y has " + std::to_string(y.size()) +
                          "; a point takes one of each");
}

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

// Adds x and y to the tally, in place or a chunk at a time.
void add_columns(diag::Tally& tally, const Column& x, const Column& y) {
  check_lengths(x, y);
  const std::size_t n = x.size();
  maybe_released(n, [&] {
    if (x.in_place() && y.in_place()) {
      tally.add(std::span(x.in_place(), n), std::span(y.in_place(), n));
      return 0;
    }
    std::vector<std::int64_t> bx(std::min(n, chunk)), by(std::min(n, chunk));
    for (std::size_t i = 0; i < n; i += chunk) {
      const std::size_t count = std::min(chunk, n - i);
      x.read(i, count, bx.data());
      y.read(i, count, by.data());
      tally.add(std::span(bx.data(), count), std::span(by.data(), count));
    }
    return 0;
  });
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
  thread_local diag::Tally tally;
  tally.reset();
  tally.expect(n);
  add_columns(tally, x, y);
  diag::uint128 total = tally.pairs();
  tally.reset();
  return total;
}

// The pair total of one case within the narrow range: a case of too many
// points is refused before it is counted.
diag::uint128 narrow_case_pairs(const Column& x, const Column& y) {
  check_lengths(x, y);
  if (x.size() > diag::narrow_max_points) diag::narrow_pairs_of(0, x.size());
  return case_pairs(x, y);
}

// The points of a 2-d array of shape (n, 2), or of a sequence of (x, y)
// pairs, as two columns.
std::pair<py::object, py::object> split_points(py::handle points) {
  if (py::isinstance<py::array>(points)) {
    py::array array = py::reinterpret_borrow<py::array>(points);
    if (array.ndim() != 2 || array.shape(1) != 2)
      throw py::value_error("points must be of shape (n, 2)");
    py::object all = py::slice(py::none(), py::none(), py::none());
    return {array[py::make_tuple(all, 0)], array[py::make_tuple(all, 1)]};
  }
  if (!PySequence_Check(points.ptr()))
    throw py::type_error("points must be an array of shape (n, 2) or a sequence of (x, y) pairs");
  py::sequence pairs = py::reinterpret_borrow<py::sequence>(points);
  py::list x, y;
  for (std::size_t i = 0; i < py::len(pairs); ++i) {
    py::object pair = pairs[i];
    if (!PySequence_Check(pair.ptr()) || py::len(pair) != 2)
      throw py::type_error("points[" + std::to_string(i) + "] is not an (x, y) pair");
    x.append(pair[py::int_(0)]);
    y.append(pair[py::int_(1)]);
  }
  return {x, y};
}

// Many cases: case k is points offsets[k] to offsets[k + 1] - 1.
template <class Result, class Count>
py::array_t<Result> many(py::handle x, py::handle y, py::handle offsets, unsigned threads, Count count) {
  Column cx(x, "x"), cy(y, "y"), co(offsets, "offsets");
  check_lengths(cx, cy);
  std::vector<std::int64_t> copy_x, copy_y, copy_offsets;
  auto sx = cx.all(copy_x), sy = cy.all(copy_y), so = co.all(copy_offsets);
  for (std::size_t k = 0; k < so.size(); ++k)
    if (so[k] < 0) throw py::value_error("offsets[" + std::to_string(k) + "] is negative");
  const std::size_t cases = so.empty() ? 0 : so.size() - 1;
  py::array_t<Result> out(static_cast<py::ssize_t>(cases));
  std::span<Result> results(out.mutable_data(), cases);
  const diag::Cases given{sx, sy, {reinterpret_cast<const std::uint64_t*>(so.data()), so.size()}};
  {
    py::gil_scoped_release released;
    count(given, results, threads);
  }
  return out;
}

py::array_t<std::uint64_t> many_pairs(py::handle x, py::handle y, py::handle offsets, unsigned threads) {
  std::vector<diag::uint128> totals;
  return many<std::uint64_t>(x, y, offsets, threads,
                             [&](const diag::Cases& cases, std::span<std::uint64_t> out, unsigned t) {
                               totals.resize(out.size());
                               diag::pairs(cases, totals, t);
                               for (std::size_t k = 0; k < out.size(); ++k) {
                                 if (totals[k] >> 64 != 0)
                                   throw std::overflow_error("case " + std::to_string(k) +
                                                             ": its pair total passes 2^64; diag.pairs() gives it "
                                                             "as an int");
                                 out[k] = static_cast<std::uint64_t>(totals[k]);
                               }
                             });
}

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

x and y are 1-d numpy arrays of any integer dtype (read where they lie) or
sequences of ints. Errors: TypeError for floats or other non-integers,
OverflowError for values beyond int64, ValueError for x and y of different
lengths, diag.NarrowRangeError (an OverflowError) beyond the narrow range,
MemoryError when memory runs out.

diag.cases counts many cases in one call, on threads, without the GIL;
diag.Tally takes the points of one case as they come.)";

}  // namespace

PYBIND11_MODULE(diag, m) {
  m.doc() = module_doc;
  m.attr("__version__") = diag::library_version();
  py::register_exception<diag::NarrowRangeError>(m, "NarrowRangeError", PyExc_OverflowError);

  m.def(
      "statistic",
      [](py::handle x, py::handle y, unsigned threads) {
        Column cx(x, "x"), cy(y, "y");
        return diag::statistic_of(case_pairs(cx, cy, threads), cx.size());
      },
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("threads") = 0,
      "The statistic of the case of points (x[i], y[i]), as diagwide writes it: the pair total over the number of "
      "points squared, a float (0.0 for no points). A case of a million int64 points or more counts its two kinds "
      "of diagonal on two threads, without the GIL, unless threads=1.");
  m.def(
      "pairs",
      [](py::handle x, py::handle y, unsigned threads) {
        Column cx(x, "x"), cy(y, "y");
        return to_int(case_pairs(cx, cy, threads));
      },
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("threads") = 0,
      "The exact pair total of the case of points (x[i], y[i]): the ordered pairs of different points on a common "
      "diagonal, an int. threads: as for diag.statistic.");
  m.def(
      "cases",
      [](py::handle x, py::handle y, py::handle offsets, bool pairs, unsigned threads) -> py::object {
        if (pairs) return many_pairs(x, y, offsets, threads);
        return many<double>(x, y, offsets, threads, [](const diag::Cases& c, std::span<double> out, unsigned t) {
          diag::statistics(c, out, t);
        });
      },
      py::arg("x"), py::arg("y"), py::arg("offsets"), py::kw_only(), py::arg("pairs") = false,
      py::arg("threads") = 0,
      "The statistics of many cases in one call, a float64 array (with pairs=True, their pair totals, uint64).\n\n"
      "Case k is the points offsets[k] to offsets[k + 1] - 1 of x and y: offsets holds one more value than there "
      "are cases, never decreasing, the last at most len(x). The cases are counted without the GIL on up to "
      "`threads` threads (0: every CPU this process may run on).");

  py::module_ narrow = m.def_submodule(
      "narrow",
      "The narrow twin, as diagnarrow counts: single precision, for cases of at most 65535 points whose pair total "
      "stays below 2**32; beyond that, diag.NarrowRangeError (an OverflowError) in diagnarrow's words.");
  narrow.def(
      "statistic",
      [](py::handle x, py::handle y) {
        Column cx(x, "x"), cy(y, "y");
        return diag::narrow_statistic_of(narrow_case_pairs(cx, cy), cx.size());
      },
      py::arg("x"), py::arg("y"), "The statistic as diagnarrow writes it (a single-precision value, as a float).");
  narrow.def(
      "pairs",
      [](py::handle x, py::handle y) {
        Column cx(x, "x"), cy(y, "y");
        return diag::narrow_pairs_of(narrow_case_pairs(cx, cy), cx.size());
      },
      py::arg("x"), py::arg("y"), "The pair total as diagnarrow writes it, an int below 2**32.");
  narrow.def(
      "cases",
      [](py::handle x, py::handle y, py::handle offsets, bool pairs, unsigned threads) -> py::object {
        if (pairs)
          return many<std::uint32_t>(x, y, offsets, threads,
                                     [](const diag::Cases& c, std::span<std::uint32_t> out, unsigned t) {
                                       diag::narrow_pairs(c, out, t);
                                     });
        return many<float>(x, y, offsets, threads, [](const diag::Cases& c, std::span<float> out, unsigned t) {
          diag::narrow_statistics(c, out, t);
        });
      },
      py::arg("x"), py::arg("y"), py::arg("offsets"), py::kw_only(), py::arg("pairs") = false,
      py::arg("threads") = 0,
      "diag.cases as diagnarrow counts: a float32 array (uint32 with pairs=True). The first case beyond the range "
      "raises diag.NarrowRangeError, its message starting \"case K: \".");

  py::class_<diag::Tally>(m, "Tally",
                          "The points of one case as they come; its results at any time. reset() empties it for "
                          "the next case, keeping its memory within a bound.")
      .def(py::init<>())
      .def(
          "add",
          [](diag::Tally& tally, py::handle x, py::handle y) {
            if (PyIndex_Check(x.ptr()) && PyIndex_Check(y.ptr()) && !py::isinstance<py::array>(x) &&
                !py::isinstance<py::array>(y)) {
              Column cx(py::make_tuple(x), "x"), cy(py::make_tuple(y), "y");
              add_columns(tally, cx, cy);
              return;
            }
            Column cx(x, "x"), cy(y, "y");
            add_columns(tally, cx, cy);
          },
          py::arg("x"), py::arg("y"), "Adds the point (x, y), or the points (x[i], y[i]).")
      .def(
          "add_points",
          [](diag::Tally& tally, py::handle points) {
            auto [x, y] = split_points(points);
            Column cx(x, "x"), cy(y, "y");
            add_columns(tally, cx, cy);
          },
          py::arg("points"), "Adds the rows of an (n, 2) integer array, or a sequence of (x, y) pairs.")
      .def("expect", &diag::Tally::expect, py::arg("points"),
           "A hint: the case will have this many points in all (a table may grow to its size at once).")
      .def_property_readonly("points", &diag::Tally::points, "The points added since it was made or reset.")
      .def(
          "pairs", [](const diag::Tally& tally) { return to_int(tally.pairs()); }, "The exact pair total, an int.")
      .def("statistic", &diag::Tally::statistic, "The statistic as diagwide writes it.")
      .def("narrow_statistic", &diag::Tally::narrow_statistic,
           "The statistic as diagnarrow writes it; diag.NarrowRangeError beyond its range.")
      .def("narrow_pairs", &diag::Tally::narrow_pairs,
           "The pair total as diagnarrow writes it; diag.NarrowRangeError beyond its range.")
      .def("reset", &diag::Tally::reset, "Empties the tally for the next case.")
      .def("__repr__", [](const diag::Tally& tally) {
        return "<diag.Tally of " + std::to_string(tally.points()) + " points>";
      });
}
