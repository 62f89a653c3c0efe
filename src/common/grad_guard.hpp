// Autograd recording switched for a C++ scope.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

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

// Leaves `torch.inference_mode()` for the lifetime of the guard, when the
// caller is in it, and enters it again on every way out. Tensors made in
// inference mode can never take part in a gradient, so an optimisation run
// called from evaluation code under inference mode must make its own tensors
// outside it. Leaving inference mode turns gradient recording on as well;
// both come back as they were.
class InferenceModeOff {
  public:
    explicit InferenceModeOff(const py::handle &torch) {
        if (!torch.attr("is_inference_mode_enabled")().cast<bool>()) return;
        py::object mode = torch.attr("_C").attr("_InferenceMode")(false);
        mode.attr("__enter__")();
        mode_ = std::move(mode);
    }
    ~InferenceModeOff() {
        if (!mode_) return;
        py::error_scope keep;  // a pending Python error stays as it is
        try {
            // The library's guard ignores the exception arguments.
            mode_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable(__func__);
        }
    }
    InferenceModeOff(const InferenceModeOff &) = delete;
    InferenceModeOff &operator=(const InferenceModeOff &) = delete;

  private:
    py::object mode_;
};

// Gradient recording on for an optimisation stage, whatever mode the caller
// is in (`torch.no_grad()`, `torch.inference_mode()`), and the caller's mode
// given back on every way out.
class GradRecording {
  public:
    explicit GradRecording(const py::handle &torch) : inference_(torch), grad_(torch, true) {}

  private:
    // Declared in this order so that recording is restored first and the
    // inference mode last, the reverse of how they were set.
    InferenceModeOff inference_;
    GradSwitch grad_;
};

}  // namespace veskor
