// Loss functions that the TensorFlow generators weight and minimise: the
// twins of veskor.objectives, channels last.
//
// Every objective is called with the same seven keywords (input, orig_input,
// orig_logits, all_logits, logits, target_mask, alpha_mask), reads the ones it
// declares and ignores the rest, and returns one loss per batch row. Only
// differentiable TensorFlow operations are used, and shapes that may be
// symbolic are read at run time, so the objectives also work inside a traced
// tf.function step.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/lossutil.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace py = pybind11;

namespace {

// Handles looked up once at import: the generators call every objective for
// every input on every step.
struct TF {
    py::object softmax, log_softmax, sigmoid, abs, reduce_sum, reduce_mean, reduce_variance,
        reduce_max, reduce_min, roll, square, sqrt, greater, where, ones_like, zeros_like,
        stop_gradient, expand_dims, shape, slice, cast, multiply_no_nan;
    py::tuple alpha_channel;      // [..., -1:], the alpha channel as an axis of length 1
    std::vector<py::tuple> axes;  // axes[r] = (1, ..., r - 1)
    py::dict globals;             // this module's namespace, for look-ups at call time
};

// Set once in the module init and never freed: the handles must stay valid
// until the interpreter is gone, whatever order it tears modules down in.
TF *lib = nullptr;

using veskor::rank_of;

py::tuple nonbatch_axes(const py::handle &x) { return veskor::nonbatch_axes(lib->axes, x); }

py::object module_global(const char *name) { return veskor::module_global(lib->globals, name); }

void require_image(const py::handle &input, const char *fname) {
    veskor::require_image(input, fname, "(batch, height, width, channels)");
}

// A mask built once per run (as float64 NumPy or by another module) must not
// fail against the model's float type: TensorFlow does not promote.
py::object like(const py::object &mask, const py::object &tensor) {
    return lib->cast(mask, tensor.attr("dtype"));
}

// target_mask as `like` makes it, its class axis checked against that of
// `logits` (veskor::require_mask_per_class): a mask given as nested lists has
// a shape to check only once it is a tensor.
py::object class_mask(const char *fname, const py::object &logits, const py::object &mask) {
    py::object typed = like(mask, logits);
    veskor::require_mask_per_class(fname, logits, typed);
    return typed;
}

// sqrt that is 0 with a zero gradient where its argument is 0: the plain
// square root has an infinite slope there, which turns the gradient of a
// constant image into NaN and poisons the optimised input.
py::object sqrt_or_zero(const py::object &v) {
    py::object positive = lib->greater(v, 0.0);
    py::object safe = lib->where(positive, v, lib->ones_like(v));
    return lib->where(positive, lib->sqrt(safe), lib->zeros_like(v));
}

// ---------------------------------------------------------------- class scores

py::object logit_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    py::object masked_logits = logits * class_mask("logit_objective", logits, c[1]);
    return -lib->reduce_mean(masked_logits, -1);
}

py::object combined_logit_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    py::object target_mask = class_mask("combined_logit_objective", logits, c[1]);
    py::object pos_masked_logits = lib->reduce_sum(logits * target_mask, -1);
    py::object neg_masked_logits = lib->reduce_mean(logits * (target_mask - py::int_(1)), -1);
    return -(pos_masked_logits + neg_masked_logits);
}

py::object prob_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    py::object target_mask = class_mask("prob_objective", logits, c[1]);
    py::object masked_probs = lib->softmax(logits, -1) * target_mask;
    return -lib->reduce_sum(masked_probs, -1);
}

// The mask-weighted log-probabilities, taken with log_softmax: log(softmax)
// underflows to -inf (and a NaN gradient) once a target logit trails the
// others by ~100, which happens in ordinary runs. A row without targets
// scores 0, as in the other class-score objectives.
py::object log_prob_objective(veskor::Call &c) {
    const py::object &logits = c[0];
    py::object target_mask = class_mask("log_prob_objective", logits, c[1]);
    // 0 x -inf is NaN: a non-target class whose logit is -inf must not
    // reach the sum; multiply_no_nan gives 0 there, and a 0 gradient.
    py::object masked_log_probs = lib->multiply_no_nan(lib->log_softmax(logits, -1), target_mask);
    return -lib->reduce_sum(masked_log_probs, -1);
}

// --------------------------------------------------------- spread penalties

// Rows 0 .. N-1 of `logits`, N being the run-time batch size of `input`;
// tf.slice raises if `logits` has fewer rows.
py::object scored_rows(const py::object &input, const py::object &logits) {
    const long r = rank_of(logits);
    py::object n = lib->shape(input)[py::int_(0)];
    py::list begin, size;
    for (long i = 0; i < r; ++i) {
        begin.append(py::int_(0));
        size.append(i == 0 ? n : py::object(py::int_(-1)));
    }
    return lib->slice(logits, begin, size);
}

// Population variance (TensorFlow's own), which is 0 for a single class.
py::object row_variance(const py::object &rows) {
    return lib->reduce_variance(rows, nonbatch_axes(rows));
}

py::object row_range(const py::object &rows) {
    py::tuple axes = nonbatch_axes(rows);
    py::object largest = lib->reduce_max(rows, axes);
    return largest - lib->reduce_min(rows, axes);
}

py::object minimise_logit_variance(veskor::Call &c) {
    return row_variance(scored_rows(c[0], c[1]));
}

py::object minimise_prob_variance(veskor::Call &c) {
    return row_variance(lib->softmax(scored_rows(c[0], c[1]), -1));
}

py::object minimise_logit_range(veskor::Call &c) { return row_range(scored_rows(c[0], c[1])); }

py::object minimise_prob_range(veskor::Call &c) {
    return row_range(lib->softmax(scored_rows(c[0], c[1]), -1));
}

py::object minimise_diff(veskor::Call &c) {
    const py::object &input = c[0], &orig_input = c[1];
    return lib->reduce_mean(lib->abs(input - orig_input), nonbatch_axes(input));
}

// Population variance of each image's values.
py::object minimise_var(veskor::Call &c) {
    const py::object &input = c[0];
    py::tuple axes = nonbatch_axes(input);
    py::object mean_centered = input - lib->reduce_mean(input, axes, true);
    return lib->reduce_mean(lib->square(mean_centered), axes);
}

// ------------------------------------------------------ smoothness and alpha

// Mean absolute difference to the image rolled one pixel up, left and
// diagonally. The rolls wrap around, so the last row is compared with the
// first and the last column with the first.
py::object high_frequency(const py::object &input) {
    require_image(input, "minimise_hf");
    const py::tuple &axes = lib->axes[4];
    py::object shifted_x_input = lib->roll(input, -1, 1);
    py::object shifted_y_input = lib->roll(input, -1, 2);
    py::object shifted_z_input = lib->roll(shifted_x_input, -1, 2);
    py::object var_x = lib->reduce_mean(lib->abs(input - shifted_x_input), axes);
    py::object var_y = lib->reduce_mean(lib->abs(input - shifted_y_input), axes);
    py::object var_diag = lib->reduce_mean(lib->abs(input - shifted_z_input), axes);
    return (var_x + var_y + var_diag) / py::int_(3);
}

py::object minimise_hf(veskor::Call &c) { return high_frequency(c[0]); }

py::object minimise_alpha_hf(veskor::Call &c) {
    py::object alpha = c[0][lib->alpha_channel];
    return module_global("minimise_hf")(alpha);
}

py::object alpha_objective(veskor::Call &c) {
    const py::object &input = c[0];
    py::object alpha = lib->sigmoid(input[lib->alpha_channel]);
    return lib->reduce_mean(alpha, nonbatch_axes(input));
}

// The centre mask weighs each pixel, as on the PyTorch backend: it is H x W
// and meets the (N, H, W, 1) alpha channel as (1, H, W, 1).
py::object masked_alpha_objective(veskor::Call &c) {
    const py::object &input = c[0], &alpha_mask = c[1];
    if (alpha_mask.is_none())
        throw py::value_error(
            "masked_alpha_objective() needs alpha_mask, the centre mask (get_mask), got None");
    require_image(input, "masked_alpha_objective");
    bool fits = rank_of(alpha_mask) == 2;
    for (long i = 0; fits && i < 2; ++i) {
        py::object want = veskor::static_size(input, i + 1);
        py::object got = veskor::static_size(alpha_mask, i);
        // Sizes unknown while tracing are checked by the broadcast instead.
        if (!want.is_none() && !got.is_none()) fits = want.cast<long>() == got.cast<long>();
    }
    if (!fits) {
        throw py::value_error(
            "masked_alpha_objective() needs an alpha_mask of shape (height, width) = (" +
            py::str(veskor::static_size(input, 1)).cast<std::string>() + ", " +
            py::str(veskor::static_size(input, 2)).cast<std::string>() +
            ") to match the input, got shape " + veskor::shape_text(alpha_mask));
    }
    py::object alpha = lib->sigmoid(input[lib->alpha_channel]);
    py::object mask = lib->expand_dims(lib->expand_dims(like(alpha_mask, alpha), 0), -1);
    alpha = alpha * (py::int_(1) - mask);
    return lib->reduce_mean(alpha, nonbatch_axes(input));
}

py::object contrast_alpha_objective(veskor::Call &c) {
    const py::object &input = c[0];
    py::object alpha = lib->sigmoid(input[lib->alpha_channel]);
    return -sqrt_or_zero(lib->reduce_variance(alpha, nonbatch_axes(input)));
}

// ------------------------------------------------------------------ diversity

py::object maximise_diversity(veskor::Call &c) {
    const py::object &logits = c[0], &all_logits = c[1];
    py::object target_mask = class_mask("maximise_diversity", logits, c[2]);
    veskor::require_mask_per_class("maximise_diversity", all_logits, target_mask, "all_logits");
    py::object normalise_each = module_global("normalise_each");
    py::object reverse_mask = lib->abs(target_mask - py::int_(1));
    py::object nt = normalise_each(logits) * reverse_mask;
    // The other inputs' logits are a fixed reference: only the current input
    // is pushed away from them.
    py::object nta = normalise_each(lib->stop_gradient(all_logits)) * reverse_mask;
    py::object diff = lib->abs(nta - nt);
    py::object d = lib->expand_dims(lib->reduce_mean(diff), 0);
    return -d;
}

}  // namespace

PYBIND11_MODULE(lossflow, m, py::mod_gil_not_used()) {
    m.doc() = "Objectives (loss functions) of the TensorFlow backend, channels last. Each takes "
              "the keywords input, orig_input, orig_logits, all_logits, logits, target_mask and "
              "alpha_mask, reads its own, ignores the rest and returns one loss per batch row, "
              "to be minimised.";
    veskor::register_function_type(m);

    py::module_ tf = veskor::import_framework("tensorflow");
    m.attr("tf") = tf;
    m.attr("normalise_each") = veskor::import_from("veskor.vision.warpflow", "normalise_each");

    py::object nn = tf.attr("nn"), math = tf.attr("math");
    auto *t = new TF();
    t->softmax = nn.attr("softmax");
    t->log_softmax = nn.attr("log_softmax");
    t->sigmoid = math.attr("sigmoid");
    t->abs = math.attr("abs");
    t->reduce_sum = tf.attr("reduce_sum");
    t->reduce_mean = tf.attr("reduce_mean");
    t->reduce_variance = math.attr("reduce_variance");
    t->reduce_max = tf.attr("reduce_max");
    t->reduce_min = tf.attr("reduce_min");
    t->roll = tf.attr("roll");
    t->square = tf.attr("square");
    t->sqrt = tf.attr("sqrt");
    t->greater = math.attr("greater");
    t->where = tf.attr("where");
    t->ones_like = tf.attr("ones_like");
    t->zeros_like = tf.attr("zeros_like");
    t->stop_gradient = tf.attr("stop_gradient");
    t->expand_dims = tf.attr("expand_dims");
    t->shape = tf.attr("shape");
    t->slice = tf.attr("slice");
    t->cast = tf.attr("cast");
    t->multiply_no_nan = tf.attr("math").attr("multiply_no_nan");
    t->alpha_channel = py::make_tuple(py::ellipsis(),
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
        "Population variance of each row of logits (one row per image of input).",
        extra_keywords_ignored);
    def("minimise_prob_variance", {arg("input"), arg("logits")}, minimise_prob_variance,
        "Population variance of each row's softmax probabilities.", extra_keywords_ignored);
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
        "rolled one pixel along height, width and both (wrapping around), averaged over the "
        "three rolls.",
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
        "Minus the (population) standard deviation of sigmoid(alpha channel) per image. "
        "Takes input only.",
        veskor::Options{});
    def("maximise_diversity", {arg("logits"), arg("all_logits"), arg("target_mask")},
        maximise_diversity,
        "Minus the mean absolute difference between this input's row-normalised logits and "
        "those of all inputs, on this input's non-target classes; a tensor of length 1.",
        extra_keywords_ignored);
}
