// Looping over a caller's mapping while calling Python code.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The (key, value) pairs of a mapping, read once and held: a loop over them
// keeps every key and value alive, whatever the Python code it calls does to
// the mapping meanwhile (a dict iterator's borrowed pairs, or the list a
// dict subclass's items() keeps, can be freed under it). A dict subclass is
// read through its own items(), as the interpreter's encoder reads it.
inline std::vector<std::pair<py::object, py::object>> held_items(py::handle mapping) {
    PyObject *p = mapping.ptr();
    py::object listed = py::reinterpret_steal<py::object>(
        PyDict_CheckExact(p) ? PyDict_Items(p) : PyMapping_Items(p));
    if (!listed) throw py::error_already_set();
    // A tuple of the pairs, made once: the mapping may keep and change the
    // list it answered.
    py::tuple pairs = py::reinterpret_steal<py::tuple>(PySequence_Tuple(listed.ptr()));
    if (!pairs) throw py::error_already_set();
    std::vector<std::pair<py::object, py::object>> out;
    const Py_ssize_t n = PyTuple_GET_SIZE(pairs.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(pairs.ptr(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
            throw py::value_error("items must return 2-tuples");
        out.emplace_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0)),
                         py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1)));
    }
    return out;
}

}  // namespace veskor
