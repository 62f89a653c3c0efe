// Tensors handed to the caller's own functions on the PyTorch side: the
// preprocessing, the transforms, the model and the objectives.
//
// PyTorch tensors are mutable, and such a function may change what it is
// given in place (torchvision's `Normalize(..., inplace=True)`, an in-place
// activation first in a model, an objective that scales its logits with
// `mul_`). Handed a tensor the stage goes on using, it would change the
// image the stage perturbs, blends, logs or returns, or the caller's own
// input; handed the optimised parameter itself, PyTorch refuses the change
// of a leaf that requires grad. So every call of a caller's function goes
// through these helpers: a tensor the stage keeps, or one that belongs to
// the caller, is handed out as a copy, and a scratch tensor made for that one
// call is handed out as it is. A copy (`clone`) is part of the gradient
// graph, so gradients still reach the original.
//
// TensorFlow tensors cannot change, and the TensorFlow stages hand out no
// variable: they read a variable's value (`tf.identity`) before handing it on.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pymodule.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Whether the stage goes on using a tensor after handing it to the caller's
// function (or the tensor is the caller's own), or made it for that call.
enum class Handing { kept, scratch };

// What a caller's function may be given of `t`: a copy of a kept tensor,
// a scratch tensor itself.
inline py::object handed(const py::object &t, Handing how) {
    return how == Handing::kept ? py::object(t.attr("clone")()) : t;
}

// Calls the caller's `fn` with `x` as its one argument.
inline py::object call_handing(const py::handle &fn, const py::object &x, Handing how) {
    return fn(handed(x, how));
}

// The objectives of the objectives module only read their arguments; any
// other is the caller's.
inline bool own_objective(const py::handle &objective, const char *module) {
    py::object name = py::getattr(objective, "__module__", py::none());
    return PyUnicode_Check(name.ptr()) &&
           PyUnicode_CompareWithASCIIString(name.ptr(), module) == 0;
}

// Calls a caller's objective with the keyword values of a turn, every
// tensor among them (`tensor_type`) a copy: the turn's values are shared by
// all its objectives and kept by the stage (the starting input and logits,
// the target rows), and the alpha mask is the caller's own.
inline py::object call_objective_handing(const py::handle &objective, const py::dict &kw,
                                         const py::handle &tensor_type) {
    py::dict copies;
    for (auto item : kw) {
        const int is_tensor = PyObject_IsInstance(item.second.ptr(), tensor_type.ptr());
        if (is_tensor < 0) throw py::error_already_set();
        copies[item.first] = is_tensor ? handed(py::reinterpret_borrow<py::object>(item.second),
                                                Handing::kept)
                                       : py::reinterpret_borrow<py::object>(item.second);
    }
    return call_kw(objective, copies);
}

}  // namespace veskor
