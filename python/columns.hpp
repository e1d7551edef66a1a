// Coordinates as Python users hold them, read by position as int64.
//
// Contract of Column:
// - A numpy array of an integer dtype is read where it lies, whatever its
//   strides and byte order; int64 laid out one after another is used in
//   place.
// - Anything else numpy can view as an array (a pandas Series or Index, an
//   Arrow-backed column, a memoryview, array.array: whatever has
//   __array__, __array_interface__, __array_struct__ or the buffer
//   protocol) goes through numpy.asarray first, so that it is read by
//   position, never by label, in place where its memory allows.
// - A list, tuple, range or other sequence of ints is read item by item.
// - Refused, naming the position where one is at fault: floats, bools and
//   other non-integers (TypeError), missing values (None, NaN, pandas' NA;
//   TypeError), values beyond int64 (OverflowError), more than one
//   dimension (ValueError), a masked array with values masked (TypeError).
// - Without numpy installed, only sequences are taken.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "arguments.hpp"

namespace diag::python {

// Values converted from other dtypes at a time.
constexpr std::size_t chunk = 4096;

// Whether numpy can be imported here, asked once.
inline bool numpy_ready() {
  static const bool ready = [] {
    try {
      py::module_::import("numpy");
      return true;
    } catch (const py::error_already_set&) {
      return false;
    }
  }();
  return ready;
}

// numpy, and its ndarray type, looked up once (held for the module's life).
inline py::handle numpy() {
  static PyObject* module = py::module_::import("numpy").release().ptr();
  return module;
}
inline PyObject* ndarray_type() {
  static PyObject* type = py::object(numpy().attr("ndarray")).release().ptr();
  return type;
}

// What numpy.asarray would read as an array rather than as a sequence.
inline bool array_like(py::handle given) {
  if (!numpy_ready()) return false;
  if (py::isinstance<py::array>(given)) return true;
  if (PyObject_CheckBuffer(given.ptr())) return true;
  for (const char* protocol : {"__array__", "__array_interface__", "__array_struct__"})
    if (py::hasattr(given, protocol)) return true;
  return false;
}

// A value that stands for a missing one: None, NaN, pandas' NA or NaT.
inline bool missing_value(py::handle item) {
  if (item.is_none()) return true;
  if (PyFloat_Check(item.ptr())) return std::isnan(PyFloat_AS_DOUBLE(item.ptr()));
  const std::string type = type_name(item);
  return type == "NAType" || type == "NaTType";
}

// One value that must be an int, numpy's too; never a bool, a float or a
// missing value.  `at` names it in the words.
inline std::int64_t int_value(py::handle item, const std::string& at) {
  if (missing_value(item))
    throw py::type_error(at + " is a missing value (" + py::repr(item).cast<std::string>() + "), not an int");
  const std::string type = type_name(item);
  if (PyBool_Check(item.ptr()) || type == "numpy.bool_") throw py::type_error(at + " is a bool, not an int");
  PyObject* index = PyNumber_Index(item.ptr());
  if (!index) {
    PyErr_Clear();
    throw py::type_error(at + " is a " + type + ", not an int");
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow) throw std::overflow_error(at + " is beyond int64 (-9223372036854775808 to 9223372036854775807)");
  return v;
}

class Column {
 public:
  Column(py::handle given, std::string name) : name_(std::move(name)) {
    if (PyLong_Check(given.ptr()) || PyFloat_Check(given.ptr()))
      throw py::type_error(name_ + " must be an array or a sequence of ints, not a single " + type_name(given));
    if (array_like(given)) {
      from_array(given);
    } else {
      from_sequence(given);
    }
  }

  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }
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
  void from_array(py::handle given) {
    const py::handle np = numpy();
    const bool converted = !py::isinstance<py::array>(given);
    // A subclass may be a masked array; a plain ndarray, the common case,
    // needs no look.
    if (!converted && reinterpret_cast<PyObject*>(Py_TYPE(given.ptr())) != ndarray_type() &&
        py::isinstance(given, np.attr("ma").attr("MaskedArray")) && np.attr("ma").attr("is_masked")(given).cast<bool>())
      throw py::type_error(name_ + " is a masked array with values masked, which would be counted as they lie; "
                           "pass " + name_ + ".compressed() or " + name_ + ".filled(value)");
    const py::array array = py::reinterpret_borrow<py::array>(converted ? np.attr("asarray")(given) : given);
    const auto* proxy = py::detail::array_proxy(array.ptr());
    const auto* descr = py::detail::array_descriptor_proxy(proxy->descr);
    if (proxy->nd != 1)
      throw py::value_error(name_ + " must be one-dimensional, not of " + std::to_string(proxy->nd) +
                            " dimensions");
    if (descr->kind == 'O' && converted) {
      // pandas' nullable integers and the like: ints, or missing values.
      from_sequence(array);
      return;
    }
    if (descr->kind != 'i' && descr->kind != 'u') {
      std::string words = name_ + " must hold integers, not " + py::str(array.dtype()).cast<std::string>();
      if (descr->kind == 'f') {
        const py::object nan_at = np.attr("flatnonzero")(np.attr("isnan")(array));
        if (py::len(nan_at) > 0)
          words += " (" + name_ + "[" + py::str(nan_at[py::int_(0)]).cast<std::string>() + "] is NaN, a missing value)";
      }
      throw py::type_error(words);
    }
    if (descr->byteorder == '>') {
      // Not this machine's byte order: numpy turns it around, in a copy.
      keep_ = array.attr("astype")(array.dtype().attr("newbyteorder")("="));
      from_array(keep_);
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
      throw py::type_error(name_ + " must be an array or a sequence of ints, not " + type_name(given));
    py::sequence values = py::reinterpret_borrow<py::sequence>(given);
    const auto n = static_cast<std::size_t>(py::len(values));
    owned_.resize(n);
    for (std::size_t i = 0; i < n; ++i) owned_[i] = int_at(values[i], i);
    data_ = reinterpret_cast<const char*>(owned_.data());
    in_place_ = owned_.data();
    size_ = n;
    stride_ = 8;
    size_of_ = 8;
  }

  std::int64_t int_at(py::handle item, std::size_t i) const {
    return int_value(item, name_ + "[" + std::to_string(i) + "]");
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
    throw std::overflow_error(name_ + "[" + std::to_string(i) +
                              "] is beyond int64 (-9223372036854775808 to 9223372036854775807)");
  }

  std::string name_;
  py::object keep_;
  std::vector<std::int64_t> owned_;
  const char* data_ = nullptr;
  const std::int64_t* in_place_ = nullptr;
  std::size_t size_ = 0;
  std::ptrdiff_t stride_ = 8;
  int size_of_ = 8;
  bool unsigned_ = false;
};

inline void check_lengths(const Column& x, const Column& y) {
  if (x.size() != y.size())
    throw py::value_error(x.name() + " has " + std::to_string(x.size()) + " values and " + y.name() + " has " +
                          std::to_string(y.size()) + "; a point takes one of each");
}

}  // namespace diag::python
