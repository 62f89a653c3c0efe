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

// The shape as the tuple it stands for, "(2, 5)" on either backend (a
// torch.Size would print as "torch.Size([2, 5])").
inline std::string shape_text(const py::handle &x) {
    py::object shape = x.attr("shape");
    py::object axes = py::reinterpret_steal<py::object>(PySequence_Tuple(shape.ptr()));
    if (!axes) throw py::error_already_set();
    return py::str(axes).cast<std::string>();
}

// The size of the last axis of `x`, or -1 where it is not known: a value
// without a shape (a list), without an axis, or whose size is symbolic (a
// TensorFlow shape inside a traced function).
inline long last_axis_size(const py::handle &x) {
    PyObject *found = PyObject_GetAttrString(x.ptr(), "shape");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    py::object shape = py::reinterpret_steal<py::object>(found);
    const Py_ssize_t rank = PySequence_Size(shape.ptr());
    if (rank < 0) {
        // A TensorFlow shape of unknown rank has no length.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    if (rank == 0) return -1;
    py::object last = py::reinterpret_steal<py::object>(PySequence_GetItem(shape.ptr(), rank - 1));
    if (!last) throw py::error_already_set();
    return last.is_none() ? -1 : last.cast<long>();
}

// The class-score objectives weigh each class's logit by its entry of
// target_mask, along the last (class) axis: that axis must be as long in
// both, or the product broadcasts into scores of classes that do not exist.
// Rows broadcast as they do; sizes not known yet are left to the library.
inline void require_mask_per_class(const char *fname, const py::handle &logits,
                                   const py::handle &target_mask,
                                   const char *logits_name = "logits") {
    const long classes = last_axis_size(logits), columns = last_axis_size(target_mask);
    if (classes < 0 || columns < 0 || classes == columns) return;
    throw py::value_error(std::string(fname) + "() needs target_mask with one column per class of " +
                          logits_name + ", got " + logits_name + " of shape " + shape_text(logits) +
                          " and target_mask of shape " + shape_text(target_mask));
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
