// Whether the model's scores can move at all: the check that the stages
// which optimise make on their first turn, on both backends.
//
// The objectives' penalty terms (high frequencies, alpha) read the optimised
// image itself, so the image has a gradient and moves even when the logits
// do not depend on it: a model or a preprocessing that cuts its input off
// the gradient (`.detach()`, `.numpy()`, `tf.stop_gradient`) would let a
// stage run to its end and return images that only the penalties shaped.
// What is checked, once per stage, is whether the logits were computed from
// the optimised values through operations that carry a gradient, as the
// framework tells it; a step after the first pays nothing. PyTorch's
// gradient graph tells it without running a backward pass. TensorFlow's tape
// tells it only by taking gradients, and a tf.py_function's gradient can be
// taken once per call, so that backend reads it from the step's own
// gradient, taken back one part of the chain at a time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/caller_text.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// A stage's type as its messages name it: "prototype", or the caller's value
// quoted shortly when it is no short text.
inline std::string stage_label(const py::handle &type) {
    if (PyUnicode_Check(type.ptr()) && PyUnicode_GetLength(type.ptr()) <= 40)
        return "\"" + escaped_text(type) + "\"";
    return quoted(type);
}

// The parts of a turn's chain, in the order the image goes through them.
enum class ChainPart { transforms, preprocessing, model };

// What the error says for a chain whose first part without a gradient to its
// input is `cut`; `stage` is the stage's `stage_label`.
inline std::string gradient_cut_message(ChainPart cut, const std::string &stage, bool tf) {
    const char *who = cut == ChainPart::transforms
                          ? "transforms do not pass a gradient to their input"
                      : cut == ChainPart::preprocessing
                          ? "preprocessing does not pass a gradient to its input"
                          : "model does not pass a gradient to its input";
    return std::string(who) + ": the logits of the " + stage +
           " stage do not depend on the image it optimises, so no step could change the "
           "model's scores. Compute them from the input with " +
           (tf ? "TensorFlow operations that keep the gradient (no tf.stop_gradient, .numpy() "
                 "or tf.constant on the way)"
               : "PyTorch operations that keep the gradient (no .detach(), .numpy() or "
                 "torch.no_grad() on the way)");
}

// The error for a chain whose first part without a gradient to its input is
// `cut`; `stage` is the stage's `stage_label`.
[[noreturn]] inline void raise_gradient_cut(ChainPart cut, const std::string &stage, bool tf) {
    throw py::type_error(gradient_cut_message(cut, stage, tf));
}

// The same error, caused by `error`: the framework's own failure that showed
// the cut.
[[noreturn]] inline void raise_gradient_cut_from(py::error_already_set &error, ChainPart cut,
                                                 const std::string &stage, bool tf) {
    py::raise_from(error, PyExc_TypeError, gradient_cut_message(cut, stage, tf).c_str());
    throw py::error_already_set();
}

// One turn's tensors in chain order: the image after the transforms (None
// when none ran), after the preprocessing (None when none ran) and the
// logits. `reaches(t)` tells whether `t` has a gradient with respect to the
// optimised image. When the logits have none, the error names the first part
// of the chain whose output has none, else the model; `stage` is the stage's
// `stage_label`.
template <class Reaches>
void check_gradient_reaches(Reaches reaches, const py::object &jittered,
                            const py::object &prepared, const py::object &logits,
                            const std::string &stage, bool tf) {
    if (reaches(logits)) return;
    if (!jittered.is_none() && !reaches(jittered))
        raise_gradient_cut(ChainPart::transforms, stage, tf);
    if (!prepared.is_none() && !reaches(prepared))
        raise_gradient_cut(ChainPart::preprocessing, stage, tf);
    raise_gradient_cut(ChainPart::model, stage, tf);
}

}  // namespace veskor
