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
// framework tells it (PyTorch's gradient graph, TensorFlow's tape); a step
// after the first pays nothing.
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

// One turn's tensors in chain order: the image after the transforms (None
// when none ran), after the preprocessing (None when none ran) and the
// logits (None where the model's part is checked apart). `reaches(t)` tells
// whether `t` has a gradient with respect to what the part checked starts
// from. When the logits have none, the error names the first part of the
// chain whose output has none, else the model; `stage` is the stage's
// `stage_label`.
template <class Reaches>
void check_gradient_reaches(Reaches reaches, const py::object &jittered,
                            const py::object &prepared, const py::object &logits,
                            const std::string &stage, bool tf) {
    if (!logits.is_none() && reaches(logits)) return;
    std::string cut;
    if (!jittered.is_none() && !reaches(jittered))
        cut = "transforms do not pass a gradient to their input";
    else if (!prepared.is_none() && !reaches(prepared))
        cut = "preprocessing does not pass a gradient to its input";
    else if (!logits.is_none())
        cut = "model does not pass a gradient to its input";
    else
        return;
    throw py::type_error(
        cut + ": the logits of the " + stage +
        " stage do not depend on the image it optimises, so no step could change the model's "
        "scores. Compute them from the input with " +
        (tf ? "TensorFlow operations that keep the gradient (no tf.stop_gradient, .numpy() or "
              "tf.constant on the way)"
            : "PyTorch operations that keep the gradient (no .detach(), .numpy() or "
              "torch.no_grad() on the way)"));
}

}  // namespace veskor
