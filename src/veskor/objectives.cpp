// Loss functions that the PyTorch generators weight and minimise.
//
// Every objective is called with the same seven keywords (input, orig_input,
// orig_logits, all_logits, logits, target_mask, alpha_mask), reads the ones it
// declares and ignores the rest, and returns one loss per batch row. They are
// built only from differentiable torch operations so the generator can
// back-propagate through the result; nothing is detached except where a term
// must not pull on other inputs (the diversity reference logits).
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/pyfunc.hpp"
#include "common/lossutil.hpp"
#include "common/pymodule.hpp"

namespace py = pybind11;

namespace {

// Handles looked up once at import. The generators call every objective for
// every input on every step, so a call must not go through attribute look-ups
// on the torch module.
struct Torch {
    py::object softmax, log_softmax, sigmoid, abs, sum, mean, var, amax, amin, narrow, square,
        sqrt, gt, where, unsqueeze, tensor, as_tensor, bool_dtype;
    py::tuple alpha_channel;      // [:, -1:], the alpha channel as an axis of length 1
    std::vector<py::tuple> axes;  // axes[r] = (1, ..., r - 1): every axis after the batch axis
    py::dict globals;             // this module's namespace, for look-ups at call time
};

// Set once in the module init and never freed: the handles must stay valid
// until the interpreter is gone, whatever order it tears modules down in.
Torch *lib = nullptr;

using veskor::rank_of;
using veskor::size_at;

py::tuple nonbatch_axes(const py::handle &x) { return veskor::nonbatch_axes(lib->axes, x); }

// Number of entries of one batch row.
long row_size(const py::handle &x) {
    long n = 1;
    for (long i = 1, r = rank_of(x); i < r; ++i) n *= size_at(x, i);
    return n;
}

py::object module_global(const char *name) { return veskor::module_global(lib->globals, name); }

void require_image(const py::handle &input, const char *fname) {
    veskor::require_image(input, fname, "(batch, channels, height, width)");
}

// sqrt that is 0 with a zero gradient where its argument is 0: the plain
// square root has an infinite slope there, which turns the gradient of a
// constant image into NaN and poisons the optimised input.
py::object sqrt_or_zero(const py::object &v) {
    py::object positive = lib->gt(v, 0);
    py::object safe = lib->where(positive, v, 1.0);
    return lib->where(positive, lib->sqrt(safe), 0.0);
}

// ---------------------------------------------------------------- class scores

bool is_tensor(const py::handle &x) {
    const int r = PyObject_IsInstance(x.ptr(), lib->tensor.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `mask` in the type of `like` where it is a bool tensor, else as it is:
// PyTorch subtracts nothing from a bool tensor, and the objectives weigh
// by 1 - mask or mask - 1, as their TensorFlow twins do of any mask.
py::object bool_mask_in_type_of(const py::object &mask, const py::object &like) {
    if (!is_tensor(mask)) return mask;
    py::object dtype = mask.attr("dtype");
    return dtype.is(lib->bool_dtype) ? py::object(mask.attr("to")(like.attr("dtype"))) : mask;
}

// target_mask as the class-score objectives weigh with it, its class axis
// checked against that of `logits` (veskor::require_mask_per_class). A mask
// that is no tensor (nested lists, a NumPy array) becomes one of the logits'
// type on their device, as the TensorFlow twins take it: PyTorch multiplies
// a tensor by no list, and has no shape of a list to check. A bool tensor
// takes the logits' type too (bool_mask_in_type_of).
py::object class_mask(const char *fname, const py::object &logits, const py::object &mask) {
    py::object typed = mask;
    if (is_tensor(logits)) {
        if (!is_tensor(mask))
            typed = lib->as_tensor(mask, py::arg("dtype") = logits.attr("dtype"),
                                   py::arg("device") = logits.attr("device"));
        else
            typed = bool_mask_in_type_of(mask, logits);
    }
    veskor::require_mask_per_class(fname, logits, typed);
    return typed;
}

py::object logit_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    const py::object target_mask = class_mask("logit_objective", logits, c[1]);
    py::object masked_logits = logits * target_mask;
    return -lib->mean(masked_logits, -1);
}

py::object combined_logit_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    const py::object target_mask = class_mask("combined_logit_objective", logits, c[1]);
    py::object pos_masked_logits = lib->sum(logits * target_mask, -1);
    py::object neg_masked_logits = lib->mean(logits * (target_mask - py::int_(1)), -1);
    return -(pos_masked_logits + neg_masked_logits);
}

py::object prob_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    const py::object target_mask = class_mask("prob_objective", logits, c[1]);
    py::object masked_probs = lib->softmax(logits, -1) * target_mask;
    return -lib->sum(masked_probs, -1);
}

// The mask-weighted log-probabilities, taken with log_softmax: log(softmax)
// underflows to -inf (and a NaN gradient) once a target logit trails the
// others by ~100, which happens in ordinary runs. A row without targets
// scores 0, as in the other class-score objectives. Only target classes
// enter the sum: a non-target class whose logit is -inf has log-probability
// -inf, and 0 x -inf would make the loss and its gradient NaN.
py::object log_prob_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    const py::object target_mask = class_mask("log_prob_objective", logits, c[1]);
    py::object targets = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(target_mask.ptr(), py::int_(0).ptr(), Py_NE));
    if (!targets) throw py::error_already_set();
    py::object target_log_probs = lib->where(targets, lib->log_softmax(logits, -1), 0.0);
    return -lib->sum(target_log_probs * target_mask, -1);
}

// --------------------------------------------------------- spread penalties

// Rows 0 .. N-1 of `logits`, N being the batch size of `input`; narrow raises
// if `logits` has fewer rows. What is not a tensor (nor takes part in torch's
// dispatch) is refused first: torch.narrow would refuse it too, but its
// argument-error formatter trusts len() and reads past the end of a list
// whose __len__ lies, crashing the process.
py::object scored_rows(const py::object &input, const py::object &logits, const char *fname) {
    const int is_tensor = PyObject_IsInstance(logits.ptr(), lib->tensor.ptr());
    if (is_tensor < 0) throw py::error_already_set();
    if (!is_tensor && !py::hasattr(logits, "__torch_function__"))
        throw py::type_error(std::string(fname) +
                             "() needs logits as a tensor (torch.Tensor), got " +
                             Py_TYPE(logits.ptr())->tp_name);
    return lib->narrow(logits, 0, 0, size_at(input, 0));
}

// The unbiased variance is undefined for a single class; its limit there is 0.
py::object row_variance(const py::object &rows) {
    // No rows: an empty result, without torch's warning about a variance of
    // nothing.
    if (size_at(rows, 0) == 0) return lib->sum(rows, nonbatch_axes(rows));
    int correction = row_size(rows) > 1 ? 1 : 0;
    return lib->var(rows, nonbatch_axes(rows), py::arg("correction") = correction);
}

py::object row_range(const py::object &rows) {
    py::tuple axes = nonbatch_axes(rows);
    py::object largest = lib->amax(rows, axes);
    return largest - lib->amin(rows, axes);
}

py::object minimise_logit_variance(veskor::Call &c) {
    return row_variance(scored_rows(c[0], c[1], "minimise_logit_variance"));
}

py::object minimise_prob_variance(veskor::Call &c) {
    return row_variance(lib->softmax(scored_rows(c[0], c[1], "minimise_prob_variance"), -1));
}

py::object minimise_logit_range(veskor::Call &c) {
    return row_range(scored_rows(c[0], c[1], "minimise_logit_range"));
}

py::object minimise_prob_range(veskor::Call &c) {
    return row_range(lib->softmax(scored_rows(c[0], c[1], "minimise_prob_range"), -1));
}

py::object minimise_diff(veskor::Call &c) {
    const py::object &input = c[0], &orig_input = c[1];
    return lib->mean(lib->abs(input - orig_input), nonbatch_axes(input));
}

// Population variance of each image's values.
py::object minimise_var(veskor::Call &c) {
    const py::object &input = c[0];
    py::tuple axes = nonbatch_axes(input);
    py::object centred = input - lib->mean(input, axes, true);
    return lib->mean(lib->square(centred), axes);
}

// ------------------------------------------------------ smoothness and alpha

// Mean absolute difference to the image shifted one pixel down, right and
// diagonally. The shifted copy keeps its own values in the last row/column, so
// those positions differ by 0 but still count in the mean: summing the
// overlapping block and dividing by the full size gives the same numbers
// without materialising three copies of the image.
py::object high_frequency(const py::object &input) {
    require_image(input, "minimise_hf");
    const long h = size_at(input, 2), w = size_at(input, 3);
    const py::tuple &axes = lib->axes[4];
    auto shifted_sum = [&](long dh, long dw) {
        long rows = h > dh ? h - dh : 0, cols = w > dw ? w - dw : 0;
        py::object here = lib->narrow(lib->narrow(input, 2, 0, rows), 3, 0, cols);
        py::object next = lib->narrow(lib->narrow(input, 2, dh, rows), 3, dw, cols);
        return lib->sum(lib->abs(here - next), axes);
    };
    py::float_ n(static_cast<double>(row_size(input)));
    py::object var_x = shifted_sum(1, 0) / n;
    py::object var_y = shifted_sum(0, 1) / n;
    py::object var_z = shifted_sum(1, 1) / n;
    return (var_x + var_y + var_z) / py::int_(3);
}

py::object minimise_hf(veskor::Call &c) { return high_frequency(c[0]); }

py::object minimise_alpha_hf(veskor::Call &c) {
    py::object alpha = c[0][lib->alpha_channel];
    return module_global("minimise_hf")(alpha);
}

py::object alpha_objective(veskor::Call &c) {
    const py::object &input = c[0];
    py::object alpha = lib->sigmoid(input[lib->alpha_channel]);
    return lib->mean(alpha, nonbatch_axes(input));
}

py::object masked_alpha_objective(veskor::Call &c) {
    const py::object &input = c[0], &alpha_mask = c[1];
    if (alpha_mask.is_none())
        throw py::value_error(
            "masked_alpha_objective() needs alpha_mask, the centre mask (get_mask), got None");
    require_image(input, "masked_alpha_objective");
    // The mask weighs each pixel of the (N, 1, H, W) alpha channel, so it must
    // be H x W; a square centre mask only fits a square image.
    py::object mask_shape = alpha_mask.attr("shape");
    const long h = size_at(input, 2), w = size_at(input, 3);
    if (py::len(mask_shape) != 2 || mask_shape[py::int_(0)].cast<long>() != h ||
        mask_shape[py::int_(1)].cast<long>() != w) {
        throw py::value_error("masked_alpha_objective() needs an alpha_mask of shape (" +
                              std::to_string(h) + ", " + std::to_string(w) +
                              ") to match the input's height and width, got shape " +
                              veskor::shape_text(alpha_mask));
    }
    py::object alpha = lib->sigmoid(input[lib->alpha_channel]);
    alpha = alpha * (py::int_(1) - bool_mask_in_type_of(alpha_mask, alpha));
    return lib->mean(alpha, nonbatch_axes(input));
}

py::object contrast_alpha_objective(veskor::Call &c) {
    const py::object &input = c[0];
    py::object alpha = lib->sigmoid(input[lib->alpha_channel]);
    // Unbiased spread, whose limit for a single pixel is 0.
    int correction = row_size(alpha) > 1 ? 1 : 0;
    py::object variance =
        lib->var(alpha, nonbatch_axes(input), py::arg("correction") = correction);
    return -sqrt_or_zero(variance);
}

// ------------------------------------------------------------------ diversity

py::object maximise_diversity(veskor::Call &c) {
    const py::object &logits = c[0], &all_logits = c[1];
    const py::object target_mask = class_mask("maximise_diversity", logits, c[2]);
    veskor::require_mask_per_class("maximise_diversity", all_logits, target_mask, "all_logits");
    py::object normalise_each = module_global("normalise_each");
    py::object reverse_mask = lib->abs(target_mask - py::int_(1));
    py::object nt = normalise_each(logits) * reverse_mask;
    // The other inputs' logits are a fixed reference: only the current input
    // is pushed away from them.
    py::object reference = all_logits.attr("clone")().attr("detach")();
    py::object nta = normalise_each(reference) * reverse_mask;
    py::object diff = lib->abs(nta - nt);
    py::object d = lib->unsqueeze(lib->mean(diff), 0);
    return -d;
}

}  // namespace

PYBIND11_MODULE(objectives, m, py::mod_gil_not_used()) {
    m.doc() = "Objectives (loss functions) of the PyTorch backend. Each takes the keywords "
              "input, orig_input, orig_logits, all_logits, logits, target_mask and alpha_mask, "
              "reads its own, ignores the rest and returns one loss per batch row, to be "
              "minimised.";
    veskor::register_function_type(m);

    py::module_ torch = veskor::import_framework("torch");
    m.attr("torch") = torch;
    m.attr("normalise") = veskor::import_from("veskor.vision.transforms", "normalise");
    m.attr("normalise_each") = veskor::import_from("veskor.vision.transforms", "normalise_each");
    m.attr("get_device") = veskor::import_from("veskor.utils.utils", "get_device");

    auto *t = new Torch();
    t->softmax = torch.attr("softmax");
    t->log_softmax = torch.attr("log_softmax");
    t->sigmoid = torch.attr("sigmoid");
    t->abs = torch.attr("abs");
    t->sum = torch.attr("sum");
    t->mean = torch.attr("mean");
    t->var = torch.attr("var");
    t->amax = torch.attr("amax");
    t->amin = torch.attr("amin");
    t->narrow = torch.attr("narrow");
    t->square = torch.attr("square");
    t->sqrt = torch.attr("sqrt");
    t->gt = torch.attr("gt");
    t->bool_dtype = torch.attr("bool");
    t->where = torch.attr("where");
    t->unsqueeze = torch.attr("unsqueeze");
    t->tensor = torch.attr("Tensor");
    t->as_tensor = torch.attr("as_tensor");
    t->alpha_channel = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                      py::slice(py::int_(-1), py::none(), py::none()));
    t->axes = veskor::axes_table(6);
    t->globals = m.attr("__dict__");
    lib = t;

    using veskor::arg;
    const veskor::Options extra_keywords_ignored{false, true};
    auto def = [&](const char *name, std::vector<veskor::Param> params, veskor::Impl impl,
                   const char *doc, veskor::Options opts) {
        veskor::def(m, name, std::move(params), std::move(impl), doc, opts);
    };

    def("logit_objective", {arg("logits"), arg("target_mask")}, logit_objective,
        "Minus the mean over all classes of logits * target_mask, per row.",
        extra_keywords_ignored);
    def("combined_logit_objective", {arg("logits"), arg("target_mask")},
        combined_logit_objective,
        "Minus (the summed target logits minus the mean over all classes of the non-target "
        "logits), per row: raises the targets and lowers every other class.",
        extra_keywords_ignored);
    def("prob_objective", {arg("logits"), arg("target_mask")}, prob_objective,
        "Minus the total softmax probability of the target classes, per row.",
        extra_keywords_ignored);
    def("log_prob_objective", {arg("logits"), arg("target_mask")}, log_prob_objective,
        "Minus the sum of the target classes' log-probabilities (weighted by target_mask), "
        "per row; computed with log_softmax, so it stays finite for very negative logits.",
        extra_keywords_ignored);
    def("minimise_logit_variance", {arg("input"), arg("logits")}, minimise_logit_variance,
        "Unbiased variance of each row of logits (one row per image of input; 0 for a single "
        "class).",
        extra_keywords_ignored);
    def("minimise_prob_variance", {arg("input"), arg("logits")}, minimise_prob_variance,
        "Unbiased variance of each row's softmax probabilities (0 for a single class).",
        extra_keywords_ignored);
    def("minimise_prob_range", {arg("input"), arg("logits")}, minimise_prob_range,
        "Largest minus smallest softmax probability of each row: 0 when every class is "
        "equally likely.",
        extra_keywords_ignored);
    def("minimise_logit_range", {arg("input"), arg("logits")}, minimise_logit_range,
        "Largest minus smallest logit of each row.", extra_keywords_ignored);
    def("minimise_diff", {arg("input"), arg("orig_input")}, minimise_diff,
        "Mean absolute difference between input and orig_input, per row.",
        extra_keywords_ignored);
    def("minimise_var", {arg("input")}, minimise_var,
        "Population variance of each image's values.", extra_keywords_ignored);
    def("minimise_hf", {arg("input")}, minimise_hf,
        "High-frequency penalty: mean absolute difference between each image and itself "
        "shifted one pixel down, right and diagonally (the last row and column compare "
        "with themselves), averaged over the three shifts.",
        extra_keywords_ignored);
    def("minimise_alpha_hf", {arg("input")}, minimise_alpha_hf,
        "minimise_hf of the raw alpha channel (the last channel).", extra_keywords_ignored);
    def("alpha_objective", {arg("input")}, alpha_objective,
        "Mean opacity, sigmoid(alpha channel), per image.", extra_keywords_ignored);
    def("masked_alpha_objective", {arg("input"), arg("alpha_mask")}, masked_alpha_objective,
        "Mean of sigmoid(alpha channel) * (1 - alpha_mask) per image; alpha_mask is the "
        "height x width centre mask.",
        extra_keywords_ignored);
    def("contrast_alpha_objective", {arg("input")}, contrast_alpha_objective,
        "Minus the (unbiased) standard deviation of sigmoid(alpha channel) per image; 0 for "
        "a single pixel. Takes input only.",
        veskor::Options{});
    def("maximise_diversity", {arg("logits"), arg("all_logits"), arg("target_mask")},
        maximise_diversity,
        "Minus the mean absolute difference between this input's row-normalised logits and "
        "those of all inputs, on this input's non-target classes; a tensor of length 1.",
        extra_keywords_ignored);
}
