// Autograd recording switched for a C++ scope.
#pragma once

#include <pybind11/pybind11.h>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Sets PyTorch's gradient recording for the lifetime of the guard, as
// `with torch.no_grad():` (or `torch.enable_grad()`) does for a block, and
// gives the caller's setting back on every way out. The state is restored
// directly, not through the context manager's `__exit__`: an exception raised
// by a library operation may carry no traceback, and passing it on by hand
// would fail there, leaving recording off for the rest of the process and
// replacing the caller's error. The exception in flight is never touched.
class GradSwitch {
  public:
    // `torch` is the torch module (or any object with its `is_grad_enabled`
    // and `_C._set_grad_enabled`).
    GradSwitch(const py::handle &torch, bool enabled)
        : GradSwitch(torch.attr("is_grad_enabled"), torch.attr("_C").attr("_set_grad_enabled"),
                     enabled) {}
    // The same from the two functions, for callers that looked them up once.
    GradSwitch(const py::handle &is_grad_enabled, const py::handle &set_grad_enabled, bool enabled)
        : set_(py::reinterpret_borrow<py::object>(set_grad_enabled)),
          previous_(is_grad_enabled().cast<bool>()) {
        set_(enabled);
    }
    ~GradSwitch() {
        py::error_scope keep;  // a pending Python error stays as it is
        try {
            set_(previous_);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable(__func__);
        }
    }
    GradSwitch(const GradSwitch &) = delete;
    GradSwitch &operator=(const GradSwitch &) = delete;

  private:
    py::object set_;
    bool previous_;
};

}  // namespace veskor
