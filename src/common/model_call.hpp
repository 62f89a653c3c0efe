// Calling the caller's model from the stages of both backends, whatever
// floating type it computes in: the stages optimise and compare in float32,
// so the model's input is cast to the type of its weights where the framework
// needs that, and its logits are read as float32 at once.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <utility>

#include "common/stage_checks.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The floating type of a PyTorch module's first floating weight (or buffer),
// or None for a model without any (a plain function, say).
inline py::object torch_weight_dtype(const py::handle &model) {
    for (const char *which : {"parameters", "buffers"}) {
        if (!py::hasattr(model, which)) return py::none();
        for (auto t : model.attr(which)())
            if (py::bool_(t.attr("is_floating_point")())) return t.attr("dtype");
    }
    return py::none();
}

// A model whose weights were made under `torch.inference_mode()` can never
// take part in a gradient: said before a stage runs rather than deep in the
// first backward pass.
inline void check_weights_outside_inference_mode(const py::handle &model) {
    for (const char *which : {"parameters", "buffers"}) {
        if (!py::hasattr(model, which)) return;
        for (auto t : model.attr(which)())
            if (py::hasattr(t, "is_inference") && py::bool_(t.attr("is_inference")()))
                throw py::value_error(
                    "model has weights that were made under torch.inference_mode(); such "
                    "tensors cannot take part in the gradients the optimisation needs. Build "
                    "or load the model outside inference mode (calling generate inside "
                    "torch.inference_mode() or torch.no_grad() is fine)");
    }
}

// One PyTorch model as the stages call it: its input cast to the type of
// the model's weights (a double, half or bfloat16 model refuses float32
// input, a float32 model the float64 that a preprocessing or a caller's image
// may bring), and the logits given back as float32 (so are those of a model
// that computes in float32 but returns float64, or runs under autocast). The
// cast is part of the graph, so gradients reach the float32 input.
class TorchModel {
  public:
    TorchModel(py::object model, const py::handle &float32)
        : model_(std::move(model)), float32_(py::reinterpret_borrow<py::object>(float32)),
          input_dtype_(torch_weight_dtype(model_)) {}

    py::object operator()(const py::object &x) const {
        bool cast = false;
        if (!input_dtype_.is_none()) {
            const py::object given = attr_or_none(x, "dtype");
            cast = !given.is_none() && !given.is(input_dtype_);
        }
        py::object out = model_(cast ? x.attr("to")(input_dtype_) : x);
        check_single_output(out);
        check_tensor_output(out, tensor_type_, /*tf=*/false);
        if (py::hasattr(out, "dtype") && !py::object(out.attr("dtype")).is(float32_) &&
            py::bool_(out.attr("is_floating_point")()))
            out = out.attr("to")(float32_);
        return out;
    }

    const py::object &model() const { return model_; }

  private:
    py::object model_, float32_, input_dtype_;
    // The type of the last output found to be a tensor, so that the check
    // costs one comparison per call.
    mutable PyTypeObject *tensor_type_ = nullptr;
};

// A TensorFlow model's logits as float32. Keras casts its input to each
// layer's compute type itself (float16 under "mixed_float16", float64 for a
// float64 model), but hands back logits of that type, which no float32
// operation of the stage accepts.
inline py::object tf_float32_logits(py::object out, const py::handle &float32,
                                    const py::handle &cast) {
    if (py::hasattr(out, "dtype") && !py::object(out.attr("dtype")).equal(float32))
        out = cast(out, float32);
    return out;
}

// Whether `model` is a Keras layer (a model is one): of Keras 3, or of the
// legacy tf_keras when the caller has loaded it. Found through the loaded
// modules, so that asking imports nothing.
inline bool keras_layer(const py::handle &model) {
    py::dict modules = py::module_::import("sys").attr("modules");
    for (const char *name : {"keras", "tf_keras"}) {
        if (!modules.contains(name)) continue;
        py::object layer = attr_or_none(modules[name], "Layer");
        if (layer.is_none()) layer = attr_or_none(attr_or_none(modules[name], "layers"), "Layer");
        if (!layer.is_none() && PyType_Check(layer.ptr())) {
            const int is = PyObject_IsInstance(model.ptr(), layer.ptr());
            if (is < 0) throw py::error_already_set();
            if (is) return true;
        }
    }
    return false;
}

// One TensorFlow model as the stages call it, every time, eager or traced:
// a Keras model with `training=False`, as at inference (its augmentation
// layers such as RandomFlip would otherwise act on every call, and its
// dropout and batch statistics too, so that neither a seeded run repeats nor
// the table shows the model's own scores); any other callable (a function,
// a tf.Module) with the batch alone. The logits come back as float32.
class TfModel {
  public:
    TfModel(py::object model, const py::handle &float32, const py::handle &cast)
        : model_(std::move(model)),
          float32_(py::reinterpret_borrow<py::object>(float32)),
          cast_(py::reinterpret_borrow<py::object>(cast)) {
        if (keras_layer(model_)) kw_["training"] = py::bool_(false);
    }

    py::object operator()(const py::object &x) const {
        py::object out = kw_.empty() ? model_(x) : model_(x, **kw_);
        check_single_output(out);
        check_tensor_output(out, tensor_type_, /*tf=*/true);
        return tf_float32_logits(std::move(out), float32_, cast_);
    }

    const py::object &model() const { return model_; }

  private:
    py::object model_, float32_, cast_;
    py::dict kw_;
    // As in TorchModel.
    mutable PyTypeObject *tensor_type_ = nullptr;
};

// Called with the first logits of a run (a host array, one row per input):
// logits that are all in 0..1 with rows summing to 1 are probabilities, which
// the stages would push through a softmax a second time, so the table shows
// the softmax of probabilities and the prototypes barely move.
inline void warn_if_probabilities(const py::handle &logits) {
    py::object np = py::module_::import("numpy");
    auto a = np.attr("asarray")(logits, py::arg("dtype") = np.attr("float64"))
                 .cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
    if (a.ndim() != 2 || a.shape(0) < 1 || a.shape(1) < 2) return;
    auto v = a.unchecked<2>();
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        double sum = 0.0;
        for (py::ssize_t k = 0; k < v.shape(1); ++k) {
            const double x = v(i, k);
            if (!(x >= 0.0 && x <= 1.0)) return;
            sum += x;
        }
        // Half-precision probabilities sum to 1 within a few thousandths.
        if (std::fabs(sum - 1.0) > 5e-3) return;
    }
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "The model's first logits are all between 0 and 1 and every row sums to 1: "
                     "the model seems to end in a softmax and return probabilities. The run "
                     "needs logits: probabilities are put through a softmax again (the table "
                     "shows the softmax of probabilities) and give the prototypes little to "
                     "push. Remove the final softmax (a Softmax layer or activation); build "
                     "keras.applications models with classifier_activation=None.",
                     1) < 0)
        throw py::error_already_set();
}

}  // namespace veskor
