// The module's calls take their arguments as Python's own functions do:
// positional or by keyword, and every mistake a TypeError or ValueError in
// Python's words ("statistic() got an unexpected keyword argument
// 'thread'"), never pybind11's list of overloads with the arguments' repr,
// which for a large array is megabytes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace diag::python {

namespace py = pybind11;

struct Param {
  const char* name;
  bool keyword_only = false;
  // The value when the caller gives none, borrowed for the module's life
  // (nullptr: the argument is required).
  PyObject* fallback = nullptr;
};

// The arguments of one call, by parameter: args[i] is the value of params[i],
// borrowed from the call's own args and kwargs.  The words of a mistake are
// made only when there is one: this runs on every call.
class Arguments {
 public:
  static constexpr std::size_t most = 6;

  Arguments(const char* function, const py::args& args, const py::kwargs& kwargs, std::span<const Param> params,
            const char* hint = "")
      : count_(params.size()) {
    std::size_t positional = 0;
    for (const Param& p : params) positional += p.keyword_only ? 0 : 1;
    if (args.size() > positional)
      throw py::type_error(std::string(function) + "() takes " + std::to_string(positional) +
                           " positional argument" + (positional == 1 ? "" : "s") + " but " +
                           std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given" + hint);
    for (std::size_t i = 0; i < args.size(); ++i) values_[i] = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));
    if (kwargs.size() > 0) {
      for (auto [key, value] : kwargs) {
        const std::string k = py::str(key);
        std::size_t i = 0;
        while (i < params.size() && k != params[i].name) ++i;
        if (i == params.size())
          throw py::type_error(std::string(function) + "() got an unexpected keyword argument '" + k + "'");
        if (values_[i]) throw py::type_error(std::string(function) + "() got multiple values for argument '" + k + "'");
        values_[i] = value;
      }
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (values_[i]) continue;
      if (params[i].fallback) {
        values_[i] = params[i].fallback;
      } else {
        missing.push_back(std::string("'") + params[i].name + "'");
      }
    }
    if (!missing.empty()) {
      std::string list = missing[0];
      for (std::size_t i = 1; i < missing.size(); ++i) list += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
      throw py::type_error(std::string(function) + "() missing " + std::to_string(missing.size()) +
                           " required argument" + (missing.size() == 1 ? "" : "s") + ": " + list + hint);
    }
  }

  py::handle operator[](std::size_t i) const { return values_[i]; }

 private:
  std::size_t count_;
  py::handle values_[most] = {};
};

inline std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// threads=: 0 (every CPU the process may use) or a count, as the programs
// take it.
inline unsigned threads_of(py::handle value) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw py::type_error("threads must be an int, not " + type_name(value));
  const py::int_ as_int = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (overflow != 0 || n < 0 || n > 1024)
    throw py::value_error("threads must be 0 (every CPU) or a count from 1 to 1024, not " +
                          std::string(py::str(py::handle(as_int))));
  return static_cast<unsigned>(n);
}

// A flag such as pairs=: True or False (numpy's bools too), nothing else.
inline bool flag_of(py::handle value, const char* name) {
  if (PyBool_Check(value.ptr()) || type_name(value) == std::string("numpy.bool_"))
    return PyObject_IsTrue(value.ptr()) == 1;
  throw py::type_error(std::string(name) + " must be True or False, not " + type_name(value));
}

}  // namespace diag::python
