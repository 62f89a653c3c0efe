// Feature isolation on the PyTorch backend by hierarchical perturbation.
//
// `hierarchical_perturbation` replaces windows of one input image by a
// substrate on ever finer grids, measures how far the logit of each isolated
// class falls, refines only where the fall was large, and blends the input
// with the substrate by the resulting saliency maps.
//
// Two choices shape the inner loop:
// - A window's pixel block and its saliency map share one set of cell edges
//   (cell i spans pixels ceil(i*H/n) .. ceil((i+1)*H/n)), so the map credits
//   exactly the pixels that were replaced, and every pixel lies in some cell
//   even when the size is not a multiple of the grid. The TensorFlow twin
//   uses the same edges, so the two give the same maps.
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

#include "common/grad_guard.hpp"
#include "common/handed.hpp"
#include "common/model_call.hpp"
#include "common/perturbation.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"
#include "common/stage_checks.hpp"
#include "common/stage_guard.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char *kModule = "veskor.vision.saliency";

// Handles looked up once at load. Leaked on purpose: Python objects must not
// be released by static destructors after the interpreter has gone.
struct Api {
    py::module_ self;
    py::object np, torch, F, gaussian_blur, normalise_each, compose, Identity;
    py::object Tensor, as_tensor, is_tensor, zeros, zeros_like, rand_like, from_numpy, relu, amin,
        amax, where, matmul, softmax, cat, interpolate, tensor, int32, int64, float32, range;
    py::object default_post_processing;
};

Api *g_api = nullptr;
Api &api() { return *g_api; }

using veskor::equals_text;
using veskor::window_hi;
using veskor::window_lo;

// Moves a tensor to the host as NumPy, the only form the run logger takes.
py::object host(const py::object &t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); }

// Per-axis window shapes at one level. The 2-D window map is the outer
// product of a row and a column profile, since every interpolation mode the
// library offers for images is separable.
struct AxisWindows {
    std::vector<long> edges;
    py::object block;     // (n + 1, size) float: 1 on the pixels a window replaces
    py::object replaces;  // the same as truth values
    py::object profile;   // (n + 1, size) float: the window's saliency weight, 0 off the block
};

AxisWindows axis_windows(long size, long n, const py::object &interp_mode, const py::object &device) {
    const long count = n + 1;
    AxisWindows aw;
    aw.edges = veskor::cell_edges(size, n);
    py::array_t<float> block = veskor::window_pixels(aw.edges, n, size);
    py::array coarse = veskor::window_cells(n).reshape({count, 1L, n, 1L});
    Api &a = api();
    aw.block = a.from_numpy(block).attr("to")(device);
    aw.replaces = aw.block.attr("bool")();
    py::object coarse_t = a.from_numpy(coarse).attr("to")(device);
    // Half-pixel alignment (align_corners off) keeps the interpolated window
    // centred on its cells; corner alignment would stretch the grid over the
    // whole image and shift every window towards the far edge.
    static const char *kInterpolating[] = {"linear", "bilinear", "bicubic", "trilinear"};
    bool interpolating = false;
    for (const char *m : kInterpolating) interpolating = interpolating || equals_text(interp_mode, m);
    py::object size_arg = py::make_tuple(size, 1);
    py::object up = interpolating
                        ? a.interpolate(coarse_t, size_arg, "mode"_a = interp_mode, "align_corners"_a = false)
                        : a.interpolate(coarse_t, size_arg, "mode"_a = interp_mode);
    aw.profile = up.attr("reshape")(count, size) * aw.block;
    return aw;
}

// The largest window-weighted saliency of every window and class, (n + 1
// window columns, n + 1 window rows, classes): max over the window map
// row(y, h) * (column(x, w) * saliency(k, h, w)) of the window's column
// block and every row, in a few operations for the whole level. The maximum
// over a column block is taken first and then weighted by the row profile
// (its minimum where a row weight is below 0, an overshooting
// interpolation), which gives the same products' maximum exactly; rows off
// a window's block weigh 0, so a block short of the whole height also
// offers a 0.
py::object window_maxima(const py::object &saliency, const AxisWindows &rows,
                         const AxisWindows &cols, long n, long H, long W,
                         const py::object &device) {
    Api &a = api();
    struct Gathered {
        py::object index, weight, whole;
    };
    auto gathered = [&](const AxisWindows &aw, long size) {
        veskor::BlockGather b = veskor::gathered_blocks(
            aw.edges, host(aw.profile).cast<py::array_t<float>>(), n, size);
        py::list whole;
        for (bool v : b.whole) whole.append(py::bool_(v));
        return Gathered{a.from_numpy(b.index).attr("to")(device),
                        a.from_numpy(b.weight).attr("to")(device),
                        a.tensor(whole, "device"_a = device)};
    };
    const Gathered c = gathered(cols, W), r = gathered(rows, H);
    const long K = saliency.attr("shape")[py::int_(0)].cast<long>();
    // (K, H, n + 1 window columns, widest column block)
    py::object weighted =
        saliency.attr("index_select")(2, c.index.attr("reshape")(-1))
            .attr("reshape")(K, H, n + 1, -1) *
        c.weight;
    py::object col_max = a.amax(weighted, "dim"_a = 3);  // (K, H, n + 1)
    py::object col_min = a.amin(weighted, "dim"_a = 3);
    // (K, n + 1 window rows, widest row block, n + 1 window columns)
    py::object rw = r.weight.attr("reshape")(1, n + 1, -1, 1);
    py::object flat_rows = r.index.attr("reshape")(-1);
    py::object by_max = col_max.attr("index_select")(1, flat_rows).attr("reshape")(K, n + 1, -1, n + 1);
    py::object by_min = col_min.attr("index_select")(1, flat_rows).attr("reshape")(K, n + 1, -1, n + 1);
    py::object values = a.where(rw.attr("__ge__")(0), rw * by_max, rw * by_min);
    py::object maxima = a.amax(values, "dim"_a = 2);  // (K, n + 1 rows, n + 1 columns)
    maxima = a.where(r.whole.attr("reshape")(1, n + 1, 1), maxima,
                     maxima.attr("clamp_min")(0));
    return maxima.attr("permute")(2, 1, 0).attr("contiguous")();
}

// The model as this stage calls it: behind the caller's preprocessing (the
// image is perturbed as the caller's raw input, which the preprocessing then
// turns into what the model takes), in the model's own floating type. Both
// may change what they are handed in place: the input and the blends, which
// the stage keeps, go out as copies, the perturbed copies as they are.
struct Scorer {
    veskor::TorchModel net;
    py::object prep;  // None: no preprocessing
    long mask_columns;

    // The model's float32 logits of `batch`, (N, classes). A per-pixel
    // model's (N, classes, height, width) is reduced to each class's maximum
    // over its pixels, as every other stage reduces it.
    py::object operator()(const py::object &batch, veskor::Handing how) const {
        const long given = batch.attr("shape")[py::int_(0)].cast<long>();
        py::object x = veskor::handed(batch, how);
        py::object prepared = prep.is_none() ? py::object(py::none()) : prep(x);
        py::object out = net(prep.is_none() ? x : prepared);
        if (out.attr("dim")().cast<long>() == 4)
            out = api().amax(out, "dim"_a = py::make_tuple(2, 3));
        veskor::check_scoring(given, prepared, out, mask_columns, /*tf=*/false);
        return out;
    }
};

// Scores `batch` in chunks of at most `chunk` images.
py::object evaluate(const Scorer &model, const py::object &batch, long chunk,
                    veskor::Handing how) {
    const long n = batch.attr("shape")[py::int_(0)].cast<long>();
    if (n <= chunk) return model(batch, how);
    py::list parts;
    for (long s = 0; s < n; s += chunk)
        parts.append(model(batch[py::slice(s, std::min(s + chunk, n), 1)], how));
    return api().cat(parts, "dim"_a = 0);
}

py::object normalise_impl(veskor::Call &c) {
    py::object x = c[0];
    py::object shifted = x - x.attr("min")();
    py::object range = x.attr("max")() - x.attr("min")();
    py::object floor_value = py::float_(0.0001);
    // max(range, 0.0001), with Python's rule: the first wins unless the second is greater.
    py::object divisor = floor_value > range ? floor_value : range;
    return shifted / divisor;
}

// The target mask as a host array, whose rows' 1s name the classes.
py::object host_mask(const py::object &target_mask) {
    return py::hasattr(target_mask, "detach") ? host(target_mask)
                                              : api().np.attr("asarray")(target_mask);
}

py::object hierarchical_perturbation_impl(veskor::Call &c, py::object &created_logger) {
    Api &a = api();
    py::object config = c[0], model = c[1], target_mask = c[2], input = c[3];
    py::object type = c[5], base_classes = c[6], substrate = c[7];
    py::object threshold_mode = c[8], interp_mode = c[9], max_depth_arg = c[10];
    py::object logger = c[11], preprocessing = c[12];
    veskor::check_config_record(config);
    veskor::check_model(model, /*tf=*/false);
    veskor::check_torch_device(a.torch, config.attr("device"));
    preprocessing = veskor::preprocessing_chain(preprocessing);
    const long bs = veskor::batch_size_setting(a.self, kModule);
    // Read at each call, so that rebinding the module's names takes effect.
    const py::object Logger = a.self.attr("Logger");
    const py::object tqdm = a.self.attr("tqdm");

    const py::object mask_host = host_mask(target_mask);
    const std::vector<long> class_ix = veskor::checked_mask_classes(a.np, mask_host, config);

    // The stage's logger: created for the run's first stage, else re-targeted.
    py::list no_objectives;
    py::list transforms;
    transforms.append(a.Identity());
    logger = veskor::stage_logger(logger, Logger, created_logger, config, target_mask,
                                  no_objectives, transforms, base_classes, type);

    py::object device = config.attr("device");
    input = a.Tensor(input).attr("to")(device);
    model.attr("to")(device);
    model.attr("eval")();
    const Scorer scorer{veskor::TorchModel(model, a.float32),
                        veskor::is_identity_chain(preprocessing)
                            ? py::object(py::none())
                            : py::object(a.compose(preprocessing)),
                        mask_host.attr("shape")[py::int_(1)].cast<long>()};
    const long num_classes = static_cast<long>(class_ix.size());

    py::object input_c, logits;
    {
        const veskor::GradSwitch no_grad(a.torch, false);
        const veskor::ImageDims dims = veskor::single_image_dims(py::tuple(input.attr("shape")));
        const long H = dims.H, W = dims.W;
        const veskor::GridPlan plan = veskor::grid_plan(dims, max_depth_arg);
        long num_cells = plan.num_cells;
        const long max_depth = plan.max_depth;

        py::object idx = a.tensor(py::cast(class_ix), "dtype"_a = a.int64, "device"_a = device);
        py::object first = scorer(input, veskor::Handing::kept);
        if (created_logger) veskor::warn_if_probabilities(host(first));
        py::object output = first.attr("index_select")(1, idx);  // (1, num_classes)

        py::object saliency = a.zeros(py::make_tuple(num_classes, 1, H, W), "device"_a = device);
        py::object depth_saliency =
            a.zeros(py::make_tuple(max_depth + 1, num_classes, 1, H, W), "device"_a = device);

        if (equals_text(substrate, "blur"))
            substrate = a.gaussian_blur(input.attr("clone")(), veskor::blur_kernel_size(dims))
                            .attr("to")(device);
        else if (equals_text(substrate, "noise"))
            substrate = a.rand_like(input).attr("to")(device);
        else if (equals_text(substrate, "fade"))
            substrate = a.zeros_like(input).attr("to")(device);
        else {
            veskor::check_substrate_kind(substrate);
            veskor::check_substrate_shape(veskor::shape_of(substrate), veskor::shape_of(input));
            // An array, or a floating tensor of another type, blends as the
            // input does; any other tensor is left to the library to refuse.
            if (!veskor::truthy(a.is_tensor(substrate)) ||
                veskor::truthy(substrate.attr("is_floating_point")()))
                substrate = a.as_tensor(substrate, "dtype"_a = a.float32, "device"_a = device);
        }

        const bool mean_mode = equals_text(threshold_mode, "mean");
        const bool var_mode = equals_text(threshold_mode, "var");
        const py::object spatial = py::make_tuple(-1, -2);

        py::object n_input = a.normalise_each(input).attr("repeat")(num_classes, 1, 1, 1);
        py::object probs, input_a;
        long depth = 0, step = 0;

        // Blends the input over the substrate by the saliency of all levels so
        // far and scores the blends.
        auto composites = [&] {
            py::object n_saliency =
                a.normalise_each((depth_saliency.attr("clone")() + py::int_(1)).attr("prod")("dim"_a = 0));
            py::list channels_and_saliency;
            channels_and_saliency.append(n_input);
            channels_and_saliency.append(n_saliency);
            input_a = a.cat(channels_and_saliency, "dim"_a = 1);
            input_c = n_input * n_saliency + substrate * (py::int_(1) - n_saliency);
            logits = evaluate(scorer, input_c, bs, veskor::Handing::kept);
            probs = a.softmax(logits, "dim"_a = -1);
        };
        auto log = [&](bool final) {
            py::list lrs = veskor::zero_rates(num_classes);
            logger.attr("verbose_log")("step"_a = step, "logits"_a = host(logits), "probs"_a = host(probs),
                                       "losses"_a = py::none(), "lrs"_a = lrs,
                                       "transformed_input"_a = host(input_c), "post_proc"_a = host(input_a),
                                       "post_proc_alpha_collapsed"_a = host(n_input),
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
                threshold = saliency.attr("mean")("dim"_a = spatial);
            } else {
                py::object lo = a.amin(saliency, "dim"_a = spatial);
                py::object hi = a.amax(saliency, "dim"_a = spatial);
                threshold = lo + (hi - lo) / py::int_(2);
            }
            threshold = threshold.attr("reshape")(-1);
            // Population variance: a single class then gives 0, not NaN.
            if (var_mode) threshold = -threshold.attr("var")("correction"_a = 0);

            AxisWindows rows = axis_windows(H, n, interp_mode, device);
            AxisWindows cols = axis_windows(W, n, interp_mode, device);
            py::object sal_rows = saliency.attr("select")(1, 0);  // (num_classes, H, W)

            // Window selection: the scores of every window of the level at
            // once, collected column by column behind the progress bar.
            py::object maxima =
                window_maxima(sal_rows, rows, cols, n, H, W, device);  // (n+1 x, n+1 y, K)
            py::object passed;
            if (var_mode)
                passed = (-maxima.attr("var")("dim"_a = -1, "correction"_a = 0, "keepdim"_a = true))
                             .attr("__ge__")(threshold);
            else
                passed = a.relu(maxima).attr("__ge__")(threshold);
            auto p = host(passed.attr("to")(a.int32)).cast<py::array_t<std::int32_t>>();
            std::vector<long> sel_y, sel_x;
            std::vector<std::int32_t> sel_mask;
            const long sel_width = var_mode ? 1 : num_classes;
            veskor::collect_passed_windows(tqdm, a.range, p, n, sel_width, sel_y, sel_x, sel_mask);
            const long num_masks = static_cast<long>(sel_y.size());
            if (num_masks == 0) break;

            py::object ys = a.tensor(py::cast(sel_y), "dtype"_a = a.int64, "device"_a = device);
            py::object xs = a.tensor(py::cast(sel_x), "dtype"_a = a.int64, "device"_a = device);
            py::object class_masks = a.tensor(py::cast(sel_mask), "dtype"_a = a.float32,
                                                            "device"_a = device)
                                         .attr("reshape")(num_masks, sel_width);
            py::object level_slot = depth_saliency.attr("select")(0, depth).attr("select")(1, 0);

            // Scoring: each batch of copies is made, evaluated and dropped
            // before the next; its saliency is the sum over its windows of the
            // rectified fall times the window's map (an outer product).
            veskor::in_batches(tqdm, num_masks, bs, [&](long s, long e) {
                py::object part = py::slice(s, e, 1);
                py::object by = ys[part], bx = xs[part];
                py::object replaced = (rows.replaces.attr("index_select")(0, by).attr("unsqueeze")(2) &
                                       cols.replaces.attr("index_select")(0, bx).attr("unsqueeze")(1))
                                          .attr("unsqueeze")(1);  // (B, 1, H, W)
                py::object copies = a.where(replaced, substrate, input);
                py::object perturbed =  // (B, K)
                    scorer(copies, veskor::Handing::scratch).attr("index_select")(1, idx);
                py::object falls = a.relu(output - perturbed) * py::object(class_masks[part]);
                // sum over the batch of fall[b, k] * row[b] (x) column[b], as one matmul
                py::object weighted_rows = falls.attr("t")().attr("unsqueeze")(2) *
                                           rows.profile.attr("index_select")(0, by).attr("unsqueeze")(0);
                py::object sal = a.matmul(weighted_rows.attr("transpose")(1, 2),
                                          cols.profile.attr("index_select")(0, bx));  // (K, H, W)
                sal_rows.attr("add_")(sal);
                level_slot.attr("add_")(sal);
            });
            scored_any = true;

            composites();
            step = veskor::level_step(depth, max_depth, config);
            if (depth != max_depth) log(false);
        }
        // No level scored (max_depth 0, or an input of 3 pixels): the saliency
        // is all zero, so every composite is the substrate; report that at step 0.
        if (!scored_any) {
            step = 0;
            composites();
        }
        log(true);
    }
    input_c = input_c.attr("detach")();
    logits = logits.attr("detach")();
    // A named substrate is drawn finite, or blurred from the input itself.
    veskor::warn_if_perturbation_not_finite(
        a.np, py::str(type).cast<std::string>(), host(input),
        py::isinstance<py::str>(c[7]) ? py::object(py::none()) : host(substrate), host(input_c),
        host(logits));
    return py::make_tuple(input_c, logits, logger);
}

py::object hierarchical_perturbation_entry(veskor::Call &c) {
    return veskor::finishing_created_logger(
        [&c](py::object &created) { return hierarchical_perturbation_impl(c, created); });
}

}  // namespace

PYBIND11_MODULE(saliency, m, py::mod_gil_not_used()) {
    m.doc() = "Feature isolation on the PyTorch backend by hierarchical perturbation.";
    veskor::register_function_type(m);

    g_api = new Api();
    Api &a = *g_api;
    a.self = m;
    a.np = py::module_::import("numpy");
    a.torch = veskor::import_framework("torch");
    a.F = veskor::import_framework("torch.nn.functional");
    a.gaussian_blur =
        veskor::import_framework("torchvision.transforms.functional").attr("gaussian_blur");
    py::module_ transforms = py::module_::import("veskor.vision.transforms");
    a.normalise_each = transforms.attr("normalise_each");
    a.compose = transforms.attr("compose");
    a.Identity = a.torch.attr("nn").attr("Identity");
    a.Tensor = a.torch.attr("Tensor");
    a.as_tensor = a.torch.attr("as_tensor");
    a.is_tensor = a.torch.attr("is_tensor");
    a.zeros = a.torch.attr("zeros");
    a.zeros_like = a.torch.attr("zeros_like");
    a.rand_like = a.torch.attr("rand_like");
    a.from_numpy = a.torch.attr("from_numpy");
    a.relu = a.torch.attr("relu");
    a.amin = a.torch.attr("amin");
    a.amax = a.torch.attr("amax");
    a.where = a.torch.attr("where");
    a.matmul = a.torch.attr("matmul");
    a.softmax = a.torch.attr("softmax");
    a.cat = a.torch.attr("cat");
    a.interpolate = a.F.attr("interpolate");
    a.tensor = a.torch.attr("tensor");
    a.int32 = a.torch.attr("int32");
    a.int64 = a.torch.attr("int64");
    a.range = py::module_::import("builtins").attr("range");
    a.float32 = a.torch.attr("float32");
    py::list post_processing;
    post_processing.append(a.Identity());
    a.default_post_processing = post_processing;

    m.attr("np") = a.np;
    m.attr("torch") = a.torch;
    m.attr("F") = a.F;
    m.attr("gaussian_blur") = a.gaussian_blur;
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    m.attr("Logger") = py::module_::import("veskor.utils.runledger").attr("Logger");
    m.attr("normalise_each") = a.normalise_each;

    // Perturbed copies evaluated per model call; bounds the memory of a level.
    // Small batches keep a copy's activations in cache: at 224 x 224, 4 was
    // faster than both one copy per call and 16 on a small CNN and on resnet18.
    m.attr("batch_size") = py::int_(4);

    veskor::def(m, "normalise", {veskor::arg("x")}, normalise_impl,
                "Scale x to (x - min) / max(max - min, 0.0001); an array stays an array, a "
                "tensor a tensor.");

    veskor::def(m, "hierarchical_perturbation",
                veskor::perturbation_params(a.default_post_processing),
                hierarchical_perturbation_entry,
                "Saliency of each target-mask row's class by hierarchical perturbation; the "
                "model sees each image through `preprocessing` when one is given.\n\n"
                "Returns (input blended with the substrate by each saliency map, their logits, "
                "the logger).");
}
