// Walks over caller data that may hold itself (a dict that is its own value)
// or nest without end (a list 200,000 lists deep): each container on the way
// down is entered through a guard, so a cycle is an error and not an endless
// walk, and the depth is bounded by the interpreter's recursion limit rather
// than by the C stack. Errors are those of the JSON encoder: ValueError
// "Circular reference detected" and RecursionError.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_set>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

class NestingPath {
  public:
    // Guards one container for as long as the walk is inside it.
    class Enter {
      public:
        Enter(NestingPath &path, py::handle container) : path_(path), p_(container.ptr()) {
            // Raised as a Python error, so that callers that catch those see it.
            if (!path_.open_.insert(p_).second) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                throw py::error_already_set();
            }
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) {
                path_.open_.erase(p_);
                throw py::error_already_set();
            }
        }
        ~Enter() {
            Py_LeaveRecursiveCall();
            path_.open_.erase(p_);
        }
        Enter(const Enter &) = delete;
        Enter &operator=(const Enter &) = delete;

      private:
        NestingPath &path_;
        PyObject *p_;
    };

  private:
    std::unordered_set<PyObject *> open_;  // the containers on the current path
};

}  // namespace veskor
