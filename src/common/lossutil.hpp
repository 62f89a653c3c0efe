// Small helpers shared by the two objectives modules (PyTorch and
// TensorFlow): shapes read through the tensors' `shape` attribute, which both
// libraries (and NumPy) answer, and call-time look-ups of module globals.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

inline long rank_of(const py::handle &x) {
    return static_cast<long>(py::len(x.attr("shape")));
}

// Size of one axis; None when the library does not know it yet (a symbolic
// TensorFlow shape).
inline py::object static_size(const py::handle &x, long axis) {
    py::object shape = x.attr("shape");
    return shape[py::int_(axis)];
}

inline long size_at(const py::handle &x, long axis) {
    return static_size(x, axis).cast<long>();
}

inline std::string shape_text(const py::handle &x) {
    return py::str(py::tuple(x.attr("shape"))).cast<std::string>();
}

// (1, ..., rank - 1): every axis after the batch axis.
inline py::tuple axes_after_batch(long rank) {
    py::tuple t(rank > 1 ? static_cast<std::size_t>(rank - 1) : 0);
    for (long i = 1; i < rank; ++i) t[static_cast<std::size_t>(i - 1)] = py::int_(i);
    return t;
}

// Tuples for the ranks that occur, built once per module.
inline std::vector<py::tuple> axes_table(long max_rank) {
    std::vector<py::tuple> table;
    for (long r = 0; r <= max_rank; ++r) table.push_back(axes_after_batch(r));
    return table;
}

inline py::tuple nonbatch_axes(const std::vector<py::tuple> &table, const py::handle &x) {
    long r = rank_of(x);
    if (r >= 0 && static_cast<std::size_t>(r) < table.size())
        return table[static_cast<std::size_t>(r)];
    return axes_after_batch(r);
}

// A module global as Python code in that module sees it: looked up when the
// call happens, so a replaced module attribute takes effect.
inline py::object module_global(const py::dict &globals, const char *name) {
    PyObject *item = PyDict_GetItemString(globals.ptr(), name);
    if (item == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(item);
}

inline void require_image(const py::handle &input, const char *fname, const char *layout) {
    if (rank_of(input) != 4) {
        throw py::value_error(std::string(fname) + "() needs input with four axes " + layout +
                              ", got shape " + shape_text(input));
    }
}

}  // namespace veskor
