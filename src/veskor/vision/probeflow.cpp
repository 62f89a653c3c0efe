// Feature isolation on the TensorFlow backend by hierarchical perturbation.
//
// `hierarchical_perturbation` replaces windows of one input image by a
// substrate on ever finer grids, measures how far the logit of each isolated
// class falls, refines only where the fall was large, and blends the input
// with the substrate by the resulting saliency maps. Like its PyTorch twin it
// reads the image channels first, (1, channels, height, width), and hands it
// to the model in that layout.
//
// Two choices shape the inner loop:
// - A window's pixel block and its saliency map share one set of cell edges,
//   the PyTorch twin's (cell i spans pixels ceil(i*H/n) .. ceil((i+1)*H/n)),
//   so the map credits exactly the pixels that were replaced, every pixel
//   lies in some cell even when the size is not a multiple of the grid, and
//   the two twins give the same maps.
// - A level's perturbed copies are built from the list of selected windows a
//   batch at a time (the module attribute `batch_size`), so peak memory is
//   bounded by the batch, not by the number of windows, and the model sees a
//   few large batches instead of thousands of single images.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/model_call.hpp"
#include "common/perturbation.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"
#include "common/stage_checks.hpp"
#include "common/stage_guard.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char *kModule = "veskor.vision.probeflow";

// Handles looked up once at load. Leaked on purpose: Python objects must not
// be released by static destructors after the interpreter has gone.
struct Api {
    py::module_ self;
    py::object np, tf, normalise_each, compose, identity, range, ndarray;
    py::object convert_to_tensor, cast, constant, reshape, transpose, tile, concat, gather, where,
        einsum, relu, softmax, reduce_min, reduce_max, reduce_mean, reduce_variance, maximum,
        greater, greater_equal, resize, conv2d, uniform, zeros, ones, zeros_like, float32, int32,
        int64, logical_and, bool_;
    py::object default_post_processing;
};

Api *g_api = nullptr;
Api &api() { return *g_api; }

using veskor::equals_text;
using veskor::window_hi;
using veskor::window_lo;

py::object host(const py::object &t) { return t.attr("numpy")(); }

py::tuple spatial_axes() { return py::make_tuple(-1, -2); }

// Per-axis window shapes at one level. The 2-D window map is the outer
// product of a row and a column profile: the library's image resize is
// separable for every method it offers.
struct AxisWindows {
    std::vector<long> edges;
    py::object block;    // (n + 1, size) float32: 1 on the pixels a window replaces
    py::object replaces; // the same as truth values
    py::object profile;  // (n + 1, size) float32: the window's saliency weight, 0 off the block
};

AxisWindows axis_windows(long size, long n, const py::object &interp_mode) {
    const long count = n + 1;
    AxisWindows aw;
    aw.edges = veskor::cell_edges(size, n);
    py::array_t<float> block = veskor::window_pixels(aw.edges, n, size);
    Api &a = api();
    aw.block = a.constant(block);
    aw.replaces = a.cast(aw.block, a.bool_);
    // The library's "nearest" resize takes pixel centres (half-pixel), which
    // do not fall on the shared edges; a nearest window map is its block.
    if (equals_text(interp_mode, "nearest")) {
        aw.profile = aw.block;
        return aw;
    }
    py::array coarse = veskor::window_cells(n).reshape({count, n, 1L, 1L});
    py::object up = a.resize(coarse, py::make_tuple(size, 1), "method"_a = interp_mode);
    aw.profile = a.reshape(a.cast(up, a.float32), py::make_tuple(count, size)) * aw.block;
    return aw;
}

// The shared block gather as tensors.
struct GatheredBlocks {
    py::object index, weight;
};

GatheredBlocks gathered_blocks(const AxisWindows &aw, long n, long size) {
    Api &a = api();
    const veskor::BlockGather b = veskor::gathered_blocks(
        aw.edges, host(aw.profile).cast<py::array_t<float>>(), n, size);
    return {a.constant(b.index), a.constant(b.weight)};
}

// The largest window-weighted saliency of every window and class, (n + 1
// window columns, n + 1 window rows, classes): max over the window's pixels
// of row(y, h) * (column(x, w) * saliency(k, h, w)), the same products the
// window map holds, in a few operations for the whole level. The maximum over
// a column block is taken first; a row weight below 0 (an overshooting
// interpolation) picks that block's minimum instead, so the result is exact.
py::object window_maxima(const py::object &saliency, const AxisWindows &rows,
                         const AxisWindows &cols, long n, long H, long W) {
    Api &a = api();
    const GatheredBlocks c = gathered_blocks(cols, n, W), r = gathered_blocks(rows, n, H);
    // (K, H, n + 1, widest column block) -> per row pixel and window column
    py::object weighted = a.gather(saliency, c.index, "axis"_a = 2) * c.weight;
    py::object col_max = a.reduce_max(weighted, "axis"_a = 3);  // (K, H, n + 1)
    py::object col_min = a.reduce_min(weighted, "axis"_a = 3);
    // (K, n + 1 window rows, widest row block, n + 1 window columns)
    py::object rw = a.reshape(r.weight, py::make_tuple(1, n + 1, -1, 1));
    py::object by_max = a.gather(col_max, r.index, "axis"_a = 1);
    py::object by_min = a.gather(col_min, r.index, "axis"_a = 1);
    py::object values = a.where(a.greater_equal(rw, 0.0), rw * by_max, rw * by_min);
    return a.transpose(a.reduce_max(values, "axis"_a = 2), py::make_tuple(2, 1, 0));
}

// The model as this stage calls it: behind the caller's preprocessing (the
// image is perturbed as the caller's raw input, which the preprocessing then
// turns into what the model takes). Tensors cannot change, so every image is
// handed on as it is.
struct Scorer {
    veskor::TfModel model;
    py::object prep;  // None: no preprocessing
    long mask_columns;

    // The model's logits of `batch` as float32, (N, classes). A per-pixel
    // model's (N, height, width, classes), the backend's layout, is reduced
    // to each class's maximum over its pixels, as every other stage reduces it.
    py::object operator()(const py::object &batch) const {
        Api &a = api();
        const long given = batch.attr("shape")[py::int_(0)].cast<long>();
        py::object prepared = prep.is_none() ? py::object(py::none()) : prep(batch);
        py::object out = model(prep.is_none() ? batch : prepared);
        if (py::len(out.attr("shape")) == 4)
            out = a.reduce_max(out, "axis"_a = py::make_tuple(1, 2));
        veskor::check_scoring(given, prepared, out, mask_columns, /*tf=*/true);
        return out;
    }
};

// Scores `batch` in chunks of at most `chunk` images.
py::object evaluate(const Scorer &model, const py::object &batch, long chunk) {
    Api &a = api();
    const long n = batch.attr("shape")[py::int_(0)].cast<long>();
    if (n <= chunk) return model(batch);
    py::list parts;
    for (long s = 0; s < n; s += chunk)
        parts.append(model(batch[py::slice(s, std::min(s + chunk, n), 1)]));
    return a.concat(parts, "axis"_a = 0);
}

// Gaussian blur over the two spatial axes of a channels-first batch with a
// square window of k taps, as the PyTorch twin's torchvision blur does it:
// the same taps, and a border padded by reflection.
py::object gaussian_blur(const py::object &input, long k) {
    Api &a = api();
    const std::vector<double> w = veskor::gaussian_taps(k);
    py::array_t<float> taps(k);
    {
        auto t = taps.mutable_unchecked<1>();
        for (long i = 0; i < k; ++i) t(i) = static_cast<float>(w[static_cast<std::size_t>(i)]);
    }
    py::object along_h = a.reshape(a.constant(taps), py::make_tuple(k, 1, 1, 1));
    py::object along_w = a.reshape(a.constant(taps), py::make_tuple(1, k, 1, 1));
    py::tuple shape = py::tuple(input.attr("shape"));
    const long H = shape[2].cast<long>(), W = shape[3].cast<long>();
    const long pad = k / 2;
    py::object planes = a.reshape(input, py::make_tuple(-1, H, W, 1));
    planes = a.gather(planes, py::cast(veskor::reflected_indices(H, pad)), "axis"_a = 1);
    planes = a.gather(planes, py::cast(veskor::reflected_indices(W, pad)), "axis"_a = 2);
    py::object once = a.conv2d(planes, along_h, "strides"_a = 1, "padding"_a = "VALID");
    return a.reshape(a.conv2d(once, along_w, "strides"_a = 1, "padding"_a = "VALID"), shape);
}

py::object normalise_impl(veskor::Call &c) {
    Api &a = api();
    py::object x = c[0];
    py::object floor_value = py::float_(0.0001);
    if (py::isinstance(x, a.ndarray)) {
        py::object lo = x.attr("min")();
        py::object range = x.attr("max")() - lo;
        // max(range, 0.0001), with Python's rule: the first wins unless the second is greater.
        py::object divisor = floor_value > range ? floor_value : range;
        return (x - lo) / divisor;
    }
    py::object lo = a.reduce_min(x);
    py::object range = a.reduce_max(x) - lo;
    return (x - lo) / a.maximum(range, a.cast(floor_value, range.attr("dtype")));
}

// A (1, a1, a2, a3) input read channels first has a1 channels and sides a2
// by a3. A colour count last (grey, RGB, RGBA) beside an axis 1 too long for
// one is what a Keras user's channels-last image looks like, square or not;
// only a model that declares a channels-first input of exactly this shape
// shows that such an image is meant channels first.
bool looks_channels_last(long a1, long a2, long a3, const py::handle &model) {
    const bool colour_count = a3 == 1 || a3 == 3 || a3 == 4;
    if (!colour_count || a1 <= 4) return false;
    const veskor::DeclaredInput declared = veskor::keras_declared_input(model);
    return !(declared.known && declared.channels_first &&
             declared.shape == std::vector<long>{a1, a2, a3});
}

// The run logger lays images out by the run's mode; this function's images
// are channels first, which only a "pt" run reads as such.
bool logger_reads_channels_first(const py::object &config) {
    py::object vision = py::getattr(config, "vision_config", py::none());
    if (vision.is_none()) return false;
    return equals_text(py::getattr(vision, "mode", py::none()), "pt");
}

py::object hierarchical_perturbation_impl(veskor::Call &c, py::object &created_logger) {
    Api &a = api();
    py::object config = c[0], model = c[1], target_mask = c[2], input = c[3];
    py::object type = c[5], base_classes = c[6], substrate = c[7];
    py::object threshold_mode = c[8], interp_mode = c[9], max_depth_arg = c[10];
    py::object logger = c[11], preprocessing = c[12];
    veskor::check_config_record(config);
    veskor::check_model(model, /*tf=*/true);
    preprocessing = veskor::preprocessing_chain(preprocessing);
    const long bs = veskor::batch_size_setting(a.self, kModule);
    // Read at each call, so that rebinding the module's names takes effect.
    const py::object Logger = a.self.attr("Logger");
    const py::object tqdm = a.self.attr("tqdm");

    const py::object mask_host = a.np.attr("asarray")(target_mask);
    const std::vector<long> class_ix = veskor::checked_mask_classes(a.np, mask_host, config);

    // The stage's logger: created for the run's first stage, else re-targeted.
    py::list no_objectives;
    py::list transforms;
    transforms.append(a.identity);
    logger = veskor::stage_logger(logger, Logger, created_logger, config, target_mask,
                                  no_objectives, transforms, base_classes, type);

    // A float64 tensor is accepted too: it is cast, not rejected.
    input = a.cast(a.convert_to_tensor(input), a.float32);
    model.attr("trainable") = false;
    const Scorer scorer{veskor::TfModel(model, a.float32, a.cast),
                        veskor::is_identity_chain(preprocessing)
                            ? py::object(py::none())
                            : py::object(a.compose(preprocessing)),
                        mask_host.attr("shape")[py::int_(1)].cast<long>()};
    const long num_classes = static_cast<long>(class_ix.size());

    const py::tuple shape(input.attr("shape"));
    // Read channels first, a Keras user's channels-last image would be a
    // strip a few pixels wide that no level can refine.
    if (shape.size() == 4 && looks_channels_last(shape[1].cast<long>(), shape[2].cast<long>(),
                                                 shape[3].cast<long>(), model))
        throw py::value_error(
            "input must be channels first, (1, channels, height, width), and the model is called "
            "on that layout; got shape " + veskor::quoted(shape) +
            ", which looks channels last: move the channels to axis 1 and give a model that takes "
            "channels-first images");
    const veskor::ImageDims dims = veskor::single_image_dims(shape);
    const long H = dims.H, W = dims.W;
    const veskor::GridPlan plan = veskor::grid_plan(dims, max_depth_arg);
    long num_cells = plan.num_cells;
    const long max_depth = plan.max_depth;

    py::object idx = a.constant(py::cast(class_ix), "dtype"_a = a.int64);
    py::object first = scorer(input);
    if (created_logger) veskor::warn_if_probabilities(host(first));
    py::object output = a.gather(first, idx, "axis"_a = 1);  // (1, K)

    if (equals_text(substrate, "blur"))
        substrate = gaussian_blur(input, veskor::blur_kernel_size(dims));
    else if (equals_text(substrate, "noise"))
        substrate = a.uniform(input.attr("shape"), "dtype"_a = a.float32);
    else if (equals_text(substrate, "fade"))
        substrate = a.zeros_like(input);
    else {
        veskor::check_substrate_kind(substrate);
        substrate = a.cast(a.convert_to_tensor(substrate), a.float32);
    }
    if (!py::isinstance<py::str>(c[7]))
        veskor::check_substrate_shape(veskor::shape_of(substrate), veskor::shape_of(input));

    const bool mean_mode = equals_text(threshold_mode, "mean");
    const bool var_mode = equals_text(threshold_mode, "var");
    const bool channels_first_log = logger_reads_channels_first(config);

    // Saliency of all levels so far, (K, H, W), and the product over the
    // completed levels of (1 + that level's own map).
    py::object saliency = a.zeros(py::make_tuple(num_classes, H, W), "dtype"_a = a.float32);
    py::object level_product = a.ones(py::make_tuple(num_classes, H, W), "dtype"_a = a.float32);
    py::object n_input = a.tile(a.normalise_each(input), py::make_tuple(num_classes, 1, 1, 1));
    py::object input_c, input_a, logits, probs;
    long depth = 0, step = 0;

    // Blends the input over the substrate by the saliency map and scores the blends.
    auto composites = [&](const py::object &n_saliency) {
        py::list channels_and_saliency;
        channels_and_saliency.append(n_input);
        channels_and_saliency.append(n_saliency);
        input_a = a.concat(channels_and_saliency, "axis"_a = 1);
        input_c = n_input * n_saliency + substrate * (py::int_(1) - n_saliency);
        logits = evaluate(scorer, input_c, bs);
        probs = a.softmax(logits, "axis"_a = -1);
    };
    auto image_for_logger = [&](const py::object &t) {
        return channels_first_log ? host(t) : host(a.transpose(t, py::make_tuple(0, 2, 3, 1)));
    };
    auto log = [&](bool final) {
        py::list lrs = veskor::zero_rates(num_classes);
        logger.attr("verbose_log")("step"_a = step, "logits"_a = host(logits),
                                   "probs"_a = host(probs), "losses"_a = py::none(), "lrs"_a = lrs,
                                   "transformed_input"_a = image_for_logger(input_c),
                                   "post_proc"_a = image_for_logger(input_a),
                                   "post_proc_alpha_collapsed"_a = image_for_logger(n_input),
                                   "orig_logits"_a = py::none(), "seg_mask"_a = py::none(),
                                   "final"_a = final);
    };

    bool scored_any = false;
    while (depth < max_depth) {
        num_cells *= 2;
        depth += 1;
        const long n = num_cells;

        // Threshold from the saliency of the earlier levels.
        py::object threshold;
        if (mean_mode) {
            threshold = a.reduce_mean(saliency, "axis"_a = spatial_axes());
        } else {
            py::object lo = a.reduce_min(saliency, "axis"_a = spatial_axes());
            py::object hi = a.reduce_max(saliency, "axis"_a = spatial_axes());
            threshold = lo + (hi - lo) / py::int_(2);
        }
        // Population variance: a single class gives 0, so its windows still pass.
        if (var_mode) threshold = -a.reduce_variance(threshold);

        AxisWindows rows = axis_windows(H, n, interp_mode);
        AxisWindows cols = axis_windows(W, n, interp_mode);

        // Window selection: the scores of every window of the level at once,
        // collected column by column behind the progress bar.
        py::object maxima = window_maxima(saliency, rows, cols, n, H, W);  // (n+1 x, n+1 y, K)
        py::object passed;
        if (var_mode)
            passed = a.greater_equal(
                -a.reduce_variance(maxima, "axis"_a = -1, "keepdims"_a = true), threshold);
        else
            passed = a.greater_equal(a.relu(maxima), threshold);
        auto p = host(a.cast(passed, a.int32)).cast<py::array_t<std::int32_t>>();
        std::vector<long> sel_y, sel_x;
        std::vector<float> sel_mask;
        const long sel_width = var_mode ? 1 : num_classes;
        veskor::collect_passed_windows(tqdm, a.range, p, n, sel_width, sel_y, sel_x, sel_mask);
        const long num_masks = static_cast<long>(sel_y.size());
        if (num_masks == 0) break;

        py::object ys = a.constant(py::cast(sel_y), "dtype"_a = a.int64);
        py::object xs = a.constant(py::cast(sel_x), "dtype"_a = a.int64);
        py::object class_masks = a.reshape(a.constant(py::cast(sel_mask), "dtype"_a = a.float32),
                                           py::make_tuple(num_masks, sel_width));
        py::object level = a.zeros(py::make_tuple(num_classes, H, W), "dtype"_a = a.float32);

        // Scoring: each batch of copies is made, evaluated and dropped before
        // the next; its saliency is the sum over its windows of the rectified
        // fall times the window's map (an outer product of two profiles).
        veskor::in_batches(tqdm, num_masks, bs, [&](long s, long e) {
            py::object part = py::slice(s, e, 1);
            py::object by = ys[part], bx = xs[part];
            py::object replaced =
                a.logical_and(a.reshape(a.gather(rows.replaces, by), py::make_tuple(e - s, 1, H, 1)),
                              a.reshape(a.gather(cols.replaces, bx),
                                        py::make_tuple(e - s, 1, 1, W)));  // (B, 1, H, W)
            py::object copies = a.where(replaced, substrate, input);
            py::object perturbed = a.gather(evaluate(scorer, copies, bs), idx, "axis"_a = 1);
            py::object falls = a.relu(output - perturbed) * py::object(class_masks[part]);
            py::object sal = a.einsum("bk,bh,bw->khw", falls, a.gather(rows.profile, by),
                                      a.gather(cols.profile, bx));
            saliency = saliency + sal;
            level = level + sal;
        });
        scored_any = true;

        level_product = level_product * (level + py::int_(1));
        composites(a.normalise_each(a.reshape(level_product, py::make_tuple(num_classes, 1, H, W))));
        step = veskor::level_step(depth, max_depth, config);
        if (depth != max_depth) log(false);
    }
    // No level scored (max_depth 0, or an input of 3 pixels): nothing is
    // salient, so every blend is the substrate; report that at step 0.
    if (!scored_any) {
        step = 0;
        composites(a.zeros(py::make_tuple(num_classes, 1, H, W), "dtype"_a = a.float32));
    }
    log(true);
    py::object blends = host(input_c), scores = host(logits);
    // A named substrate is drawn finite, or blurred from the input itself.
    veskor::warn_if_perturbation_not_finite(
        a.np, py::str(type).cast<std::string>(), host(input),
        py::isinstance<py::str>(c[7]) ? py::object(py::none()) : host(substrate), blends, scores);
    return py::make_tuple(blends, scores, logger);
}

py::object hierarchical_perturbation_entry(veskor::Call &c) {
    return veskor::finishing_created_logger(
        [&c](py::object &created) { return hierarchical_perturbation_impl(c, created); });
}

}  // namespace

PYBIND11_MODULE(probeflow, m, py::mod_gil_not_used()) {
    m.doc() = "Feature isolation on the TensorFlow backend by hierarchical perturbation.";
    veskor::register_function_type(m);

    g_api = new Api();
    Api &a = *g_api;
    a.self = m;
    a.tf = veskor::import_framework("tensorflow");
    a.np = py::module_::import("numpy");
    a.normalise_each = veskor::import_from("veskor.vision.warpflow", "normalise_each");
    a.compose = veskor::import_from("veskor.vision.warpflow", "compose");
    const py::object &tf = a.tf;
    a.identity = tf.attr("identity");
    a.range = py::module_::import("builtins").attr("range");
    a.ndarray = a.np.attr("ndarray");
    a.convert_to_tensor = tf.attr("convert_to_tensor");
    a.cast = tf.attr("cast");
    a.constant = tf.attr("constant");
    a.reshape = tf.attr("reshape");
    a.transpose = tf.attr("transpose");
    a.tile = tf.attr("tile");
    a.concat = tf.attr("concat");
    a.gather = tf.attr("gather");
    a.where = tf.attr("where");
    a.einsum = tf.attr("einsum");
    a.relu = tf.attr("nn").attr("relu");
    a.softmax = tf.attr("nn").attr("softmax");
    a.conv2d = tf.attr("nn").attr("conv2d");
    a.reduce_min = tf.attr("reduce_min");
    a.reduce_max = tf.attr("reduce_max");
    a.reduce_mean = tf.attr("reduce_mean");
    a.reduce_variance = tf.attr("math").attr("reduce_variance");
    a.maximum = tf.attr("maximum");
    a.greater = tf.attr("greater");
    a.logical_and = tf.attr("logical_and");
    a.bool_ = tf.attr("bool");
    a.greater_equal = tf.attr("greater_equal");
    a.resize = tf.attr("image").attr("resize");
    a.uniform = tf.attr("random").attr("uniform");
    a.zeros = tf.attr("zeros");
    a.ones = tf.attr("ones");
    a.zeros_like = tf.attr("zeros_like");
    a.float32 = tf.attr("float32");
    a.int32 = tf.attr("int32");
    a.int64 = tf.attr("int64");
    py::list post_processing;
    post_processing.append(a.identity);
    a.default_post_processing = post_processing;

    m.attr("tf") = a.tf;
    m.attr("np") = a.np;
    m.attr("tqdm") = veskor::import_from("tqdm", "tqdm");
    m.attr("Logger") = veskor::import_from("veskor.utils.runledger", "Logger");
    m.attr("normalise_each") = a.normalise_each;

    // Perturbed copies evaluated per model call; bounds the memory of a level.
    // Every batch pays a fixed cost in eager mode (the Keras call and the
    // batch's own operations), so this twin wants larger batches than the
    // PyTorch one: at 224 x 224 on a small CNN, 16 took 0.67 x the time of 4
    // and 0.30 x that of one copy per call.
    m.attr("batch_size") = py::int_(16);

    veskor::def(m, "normalise", {veskor::arg("x")}, normalise_impl,
                "Scale x to (x - min) / max(max - min, 0.0001) over the whole tensor; an array "
                "stays an array, a tensor a tensor.");

    veskor::def(m, "hierarchical_perturbation",
                veskor::perturbation_params(a.default_post_processing),
                hierarchical_perturbation_entry,
                "Saliency of each target-mask row's class by hierarchical perturbation of one "
                "channels-first image (1, channels, height, width); the model sees each image "
                "through `preprocessing` when one is given.\n\n"
                "Returns (input blended with the substrate by each saliency map, their logits, "
                "the logger), the first two as NumPy arrays.");
}
