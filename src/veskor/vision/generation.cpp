// Prototype generation on the PyTorch backend: `generator` runs one
// optimisation stage (baseline, prototype, isolation or saliency).
//
// Every input row is its own trainable parameter with its own optimiser, so a
// stage with several targets is several independent problems that share one
// model pass per input and step. The loop below runs tens of thousands of
// times per run: every module, function and attribute name it touches is
// looked up once, when the module loads, and kept in `Handles`.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "common/grad_guard.hpp"
#include "common/gradient_reach.hpp"
#include "common/handed.hpp"
#include "common/model_call.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"
#include "common/stage_checks.hpp"
#include "common/stage_guard.hpp"

namespace py = pybind11;

namespace {

using veskor::call_kw;
using veskor::shape_of;

// Module handles and interned attribute names. Leaked on purpose: they must
// outlive every Python object, and destroying them after the interpreter has
// finalised would crash at exit.
struct Handles {
    py::object torch, tensor_type, float32, tensor_fn, cat, stack, softmax, minimum, ones,
        parameter, is_grad_enabled, set_grad_enabled, interpolate, range, mps_available,
        mps_empty_cache, cuda_available, cuda_empty_cache;
    // The module namespace: the stage takes `tqdm`, `Logger`, `LRFinder`,
    // `compose` and `add_alpha` from it once per call, as a Python function
    // reads its globals, so a rebinding there is seen.
    py::dict ns;
    py::dict numpy_kw;  // {"force": True}
    // attribute and keyword names
    py::str s_to, s_detach, s_numpy, s_clone, s_unsqueeze, s_amax, s_dim, s_mean,
        s_reshape, s_backward, s_zero_grad, s_step, s_grad, s_mul_, s_eval, s_update,
        s_verbose_log, s_step_log, s_param_groups, s_lr, s_shape, s_input, s_orig_input,
        s_orig_logits, s_all_logits, s_logits, s_target_mask, s_alpha_mask, s_device,
        s_dtype, s_copy, s_vision_config, s_user_config, s_target_class_labels,
        s_logit_clamp, s_use_alpha, s_verbose, s_gradient, s_inputs, s_requires_grad,
        s_grad_fn, s_next_functions;
};

Handles *g = nullptr;

// Tensor to host array, cut off from the gradient graph.
py::object host(const py::object &t) {
    // `numpy(force=True)` is detach, cpu and numpy in one call.
    return call_kw(t.attr(g->s_numpy), g->numpy_kw);
}

py::object cat_list(const std::vector<py::object> &items, long dim = 0) {
    py::list l(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) l[k] = items[k];
    return g->cat(l, dim);
}

// The host array of a list of per-input tensors joined along `dim`. The
// entries are detached first, so the join records no graph and no
// no-gradient region is needed. A single entry is not copied unless asked:
// logits and losses are replaced every step, never changed in place, while
// a model input may be the optimised parameter itself.
py::object host_join(const std::vector<py::object> &items, long dim = 0, bool copy = false) {
    if (items.size() == 1 && !copy) return host(items[0]);
    py::list l(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) l[k] = items[k].attr(g->s_detach)();
    return host(g->cat(l, dim));
}

// A fresh float32 copy on `device`. `torch.Tensor(array)` would share the
// caller's memory, and the optimiser steps in place: the caller's starting
// input would be overwritten.
py::object to_float_tensor(py::handle obj, py::handle device) {
    if (py::isinstance(obj, g->tensor_type)) {
        py::dict kw;
        kw[g->s_device] = device;
        kw[g->s_dtype] = g->float32;
        kw[g->s_copy] = py::bool_(true);
        return call_kw(obj.attr(g->s_detach)().attr(g->s_to), kw);
    }
    py::dict kw;
    kw[g->s_dtype] = g->float32;
    kw[g->s_device] = device;
    PyObject *r = PyObject_Call(g->tensor_fn.ptr(), py::make_tuple(obj).ptr(), kw.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Whether `t` was computed from the optimised `param` through operations
// that carry a gradient: the gradient graph behind `t` holds the node that
// would accumulate `param`'s gradient. A walk over the graph's nodes, each
// looked at once; nothing is computed, so no memory beyond a step's.
bool reaches(const py::object &t, const py::object &param) {
    const Handles &h = *g;
    if (t.is(param)) return true;
    if (!py::bool_(t.attr(h.s_requires_grad))) return false;
    std::vector<py::object> pending{t.attr(h.s_grad_fn)};
    std::vector<py::object> seen;  // holds what `visited` points to
    std::unordered_set<PyObject *> visited;
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        if (node.is_none() || !visited.insert(node.ptr()).second) continue;
        seen.push_back(node);
        if (veskor::attr_or_none(node, "variable").is(param)) return true;
        const py::tuple edges = node.attr(h.s_next_functions);
        for (auto edge : edges) pending.push_back(py::reinterpret_borrow<py::tuple>(edge)[0]);
    }
    return false;
}

// A slice start:stop; None leaves an end open.
py::slice span(py::object start, py::object stop) {
    py::object step = py::none();
    return py::slice(py::handle(start), py::handle(stop), py::handle(step));
}

// Gradient masks, one per input, in the layout of that input's parameter:
// (1, C, H, W), or (1, 1, H, W) when only the alpha channel is optimised. A
// mask may cover one input (applied to every input) or the whole batch (row
// i for input i); an alpha-only stage takes the mask's last channel, or its
// single channel. Anything else is refused rather than silently dropped.
std::vector<py::object> resolve_input_mask(py::handle mask_in, py::handle device,
                                           const std::vector<long> &xs, bool alpha_only) {
    std::vector<py::object> rows;
    if (mask_in.is_none()) return rows;
    py::object mask = to_float_tensor(mask_in, device);
    veskor::check_values(mask.attr("detach")().attr("cpu")().attr("numpy")(), "input_mask", true);
    const long n = xs[0], c = xs[1], h = xs[2], w = xs[3];
    const veskor::MaskCover cover = veskor::mask_cover(
        shape_of(mask),
        {{n, c, h, w}, {c, h, w}, {1, c, h, w}, {n, 1, h, w}, {1, h, w}, {1, 1, h, w}},
        alpha_only);
    py::object last = span(py::int_(-1), py::none());
    py::object all = span(py::none(), py::none());
    if (cover == veskor::MaskCover::each_row) {
        for (long i = 0; i < n; ++i) {
            py::object row = mask[span(py::int_(i), py::int_(i + 1))];
            if (alpha_only) row = row[py::make_tuple(all, last)];
            rows.push_back(row);
        }
        return rows;
    }
    py::object shared;
    if (cover == veskor::MaskCover::shared) {
        shared = mask.attr(g->s_reshape)(py::make_tuple(1, c, h, w));
        if (alpha_only) shared = shared[py::make_tuple(all, last)];
    } else {
        shared = mask.attr(g->s_reshape)(py::make_tuple(1, 1, h, w));
    }
    rows.assign(static_cast<std::size_t>(n), shared);
    return rows;
}

py::object generator_impl(veskor::Call &c, py::object &created_logger) {
    const Handles &h = *g;
    py::object config = c[0], model = c[1], target_mask_in = c[2], input_in = c[3],
               objectives_in = c[4], weights_in = c[5], transforms_in = c[6],
               preprocessing = c[7], post_processing_in = c[8], optim = c[9],
               alpha_mask = c[10], input_mask_in = c[11], type = c[12], base_classes = c[13],
               logger = c[14];

    // The stage records gradients for itself, also when the caller runs it
    // under torch.no_grad() or torch.inference_mode(); the caller's mode comes
    // back on every way out.
    veskor::GradRecording recording(h.torch);

    const bool is_prototype = type.equal(py::str("prototype"));
    const bool is_baseline = type.equal(py::str("baseline"));
    veskor::check_config_record(config);
    py::object vc = config.attr(h.s_vision_config);
    py::object uc = config.attr(h.s_user_config);

    // Settings first: a stage that cannot run must fail before it creates a
    // logger, prints, or moves the caller's model.
    const bool sweep_type = is_prototype || is_baseline;
    const veskor::StageSteps steps = veskor::stage_steps(vc, sweep_type);
    const long max_steps = steps.max_steps, log_freq = steps.log_freq,
               find_lr_steps = steps.find_lr_steps;
    const std::vector<py::object> objectives = veskor::objective_list(objectives_in);
    std::vector<bool> own_objective;
    for (const auto &o : objectives)
        own_objective.push_back(veskor::own_objective(o, "veskor.objectives"));
    veskor::check_model_mode(model, /*tf=*/false);
    veskor::check_model(model, /*tf=*/false);
    veskor::check_weights_outside_inference_mode(model);
    preprocessing = veskor::preprocessing_chain(preprocessing);

    py::object device = uc.attr(h.s_device);
    veskor::check_torch_device(h.torch, device);
    py::object x = to_float_tensor(input_in, device);
    const std::vector<long> xs = shape_of(x);
    const long n = veskor::image_count(xs, "(N, C, H, W)");
    py::object target_mask = to_float_tensor(target_mask_in, device);
    veskor::check_target_mask(shape_of(target_mask), n);
    py::object weights;
    bool weighted = !weights_in.is_none();
    if (!weighted) {
        weights = h.ones(py::int_(objectives.size()));
    } else {
        weights = to_float_tensor(weights_in, py::str("cpu"));
        veskor::check_weight_count(shape_of(weights.attr(h.s_reshape)(-1))[0],
                                   static_cast<long>(objectives.size()));
    }
    // Read once more for the parameters below; both reads see the same value.
    const bool alpha_only = py::bool_(vc.attr("alpha_only"));
    std::vector<py::object> mask_rows =
        resolve_input_mask(input_mask_in, device, xs, alpha_only);

    const veskor::StageGlobals globals = veskor::stage_globals(h.ns);

    // Stage set-up.
    logger = veskor::stage_logger(logger, globals.logger_cls, created_logger, config,
                                  target_mask_in, objectives_in, transforms_in, base_classes,
                                  type);
    py::print(py::str("Using device {}").format(device));
    if (weighted) weighted = !py::bool_(h.torch.attr("all")(weights.attr("__eq__")(1.0)));
    weights = weights.attr(h.s_to)(device);
    py::object weights_col = weights.attr(h.s_reshape)(py::make_tuple(-1, 1));
    py::object post_processing = globals.compose(post_processing_in);
    if (!alpha_mask.is_none()) alpha_mask = alpha_mask.attr(h.s_to)(device);
    model.attr(h.s_to)(device);
    model.attr(h.s_eval)();
    const veskor::TorchModel net(model, h.float32);
    py::object prep = globals.compose(preprocessing);

    const bool alpha_handling = py::bool_(vc.attr("use_alpha")) || alpha_only;
    py::object all = span(py::none(), py::none());
    py::object colour_idx = py::make_tuple(all, span(py::none(), py::int_(-1)));
    py::object alpha_idx = py::make_tuple(all, span(py::int_(-1), py::none()));
    py::object orig_input, orig_logits;
    {
        veskor::GradSwitch no_grad(g->is_grad_enabled, g->set_grad_enabled, false);
        py::object start = x.attr(h.s_clone)().attr(h.s_detach)();
        if (alpha_handling) start = start[colour_idx];
        // `start` is this call's own copy; `orig_input` is kept for the
        // objectives, so the model gets a copy of it.
        orig_input = veskor::call_handing(prep, start, veskor::Handing::scratch);
        veskor::check_preprocessed(orig_input, py::bool_(h.torch.attr("is_tensor")(orig_input)),
                                   "PyTorch");
        veskor::check_preprocessed_batch(n, shape_of(orig_input)[0]);
        orig_logits = net(veskor::handed(orig_input, veskor::Handing::kept));
    }
    // The first logits of the stage, before any optimiser step.
    bool seg = false;
    if (orig_logits.attr(h.s_dim)().cast<long>() == 4) {
        orig_logits = orig_logits.attr(h.s_amax)(py::arg("dim") = py::make_tuple(2, 3));
        seg = true;
    }
    veskor::check_class_count(orig_logits, vc.attr("class_list"), /*tf=*/false);
    // A stage that made the logger is the run's first: its first logits are
    // the run's.
    if (created_logger) veskor::warn_if_probabilities(host(orig_logits));
    py::object orig_probs = h.softmax(orig_logits, py::arg("dim") = -1);

    // Per-input parameters, learning rates and optimisers.
    std::vector<py::object> params, colour_rows;
    if (alpha_only) {
        py::object a = x[alpha_idx].attr(h.s_clone)().attr(h.s_detach)();
        // The model-side input joins the raw colour channels with the alpha:
        // the step preprocesses it once, as in every other stage.
        py::object colour = x[colour_idx].attr(h.s_clone)().attr(h.s_detach)();
        for (long i = 0; i < n; ++i) {
            params.push_back(h.parameter(a[py::int_(i)].attr(h.s_unsqueeze)(0)));
            colour_rows.push_back(colour[py::int_(i)].attr(h.s_unsqueeze)(0));
        }
    } else {
        for (long i = 0; i < n; ++i)
            params.push_back(h.parameter(x[py::int_(i)].attr(h.s_unsqueeze)(0)));
    }
    const bool find_lr = sweep_type && find_lr_steps > 0;
    py::object lr = veskor::starting_lr(vc, sweep_type, find_lr);
    std::vector<py::object> stepscouts;
    if (find_lr) {
        py::object labels = logger.attr(h.s_target_class_labels);
        for (long i = 0; i < n; ++i)
            stepscouts.push_back(veskor::lr_finder(globals.lrfinder_cls, vc,
                                                   params[i].attr(h.s_clone)(),
                                                   labels[py::int_(i)]));
    }
    py::list lrs(n);
    for (long i = 0; i < n; ++i) lrs[i] = lr;
    std::vector<py::object> optimisers, param_groups0;
    for (long i = 0; i < n; ++i) {
        py::list one;
        one.append(params[i]);
        optimisers.push_back(optim(one, py::arg("lr") = lr));
        if (find_lr) param_groups0.push_back(optimisers.back().attr(h.s_param_groups)[py::int_(0)]);
    }
    py::object transforms_a = globals.add_alpha();
    py::object transforms = globals.compose(transforms_in);
    std::vector<py::object> all_inputs_a(n, py::none()), all_logits, all_losses(n, py::none()),
        all_transformed(n, py::none()), orig_logit_rows, target_rows;
    for (long i = 0; i < n; ++i) {
        all_logits.push_back(orig_logits[py::int_(i)].attr(h.s_unsqueeze)(0));
        orig_logit_rows.push_back(orig_logits[py::int_(i)].attr(h.s_unsqueeze)(0));
        target_rows.push_back(target_mask[py::int_(i)].attr(h.s_unsqueeze)(0));
    }

    // Probabilities are only ever logged. A prototype stage tracks each
    // input's latest ones, which are the softmax of its latest logits: they
    // are made from the joined logits when a step is logged, outside the
    // gradient graph. Every other stage logs the starting probabilities.
    auto host_probs = [&] {
        if (!is_prototype) return host(orig_probs);
        py::list l(n);
        for (long k = 0; k < n; ++k) l[k] = all_logits[k].attr(h.s_detach)();
        py::object joined = n == 1 ? py::object(l[0]) : h.cat(l, 0);
        return host(h.softmax(joined, py::arg("dim") = -1));
    };

    const long height = xs[2], width = xs[3];
    auto image_log = [&](long step, bool final) {
        veskor::GradSwitch no_grad(g->is_grad_enabled, g->set_grad_enabled, false);
        // Each use gets its own join: a post-processing step may write into
        // its argument.
        py::object post_proc = post_processing(cat_list(all_inputs_a));
        py::object collapsed = py::bool_(vc.attr(h.s_use_alpha))
                                   ? post_processing(transforms_a(cat_list(all_inputs_a)))
                                   : post_processing(cat_list(all_inputs_a));
        py::object seg_mask = py::none();
        if (seg) {
            // A per-pixel model sees what it sees in the steps: the image
            // with its alpha composited away.
            py::object joined = cat_list(all_inputs_a);
            if (alpha_handling) joined = transforms_a(joined);
            py::object shown = veskor::call_handing(prep, joined, veskor::Handing::scratch);
            py::object planes =
                h.softmax(net(veskor::handed(shown, veskor::Handing::scratch)), py::arg("dim") = 1);
            seg_mask = host(h.interpolate(planes, py::make_tuple(height, width),
                                          py::arg("mode") = "nearest"));
        }
        logger.attr(h.s_verbose_log)(
            step, host_join(all_logits), host_probs(), host_join(all_losses, -1), lrs,
            host_join(all_transformed, 0, true), host(post_proc),
            host(collapsed), host(orig_logits), seg_mask, py::arg("final") = final);
    };

    py::object mean_grad, mean_grad_shape;

    // Chains that compose to the identity are not called at all.
    const bool no_transforms = veskor::is_identity_chain(transforms_in);
    const bool no_prep = veskor::is_identity_chain(preprocessing);
    const bool clamp = !is_prototype && py::bool_(vc.attr(h.s_logit_clamp));
    bool gradient_unchecked = true;

    // The optimisation steps.
    py::object bar = globals.tqdm(h.range(max_steps));
    for (auto item : bar) {
        const long i = item.cast<long>();
        for (long ix = 0; ix < n; ++ix) {
            const py::object &param = params[ix];
            // The parameters' layout was fixed when they were made: the alpha
            // switch of the set-up decides how an input is put together.
            py::object input_a =
                alpha_only ? h.cat(py::make_tuple(colour_rows[ix], param), 1) : param;
            all_inputs_a[ix] = input_a;
            // The input is kept (logged, returned, seen by the objectives)
            // and may be the optimised parameter itself, so the caller's
            // chain starts from a copy; what the model sees is logged.
            py::object transformed = input_a, jittered = py::none();
            if (!no_transforms || !no_prep) {
                transformed = veskor::handed(input_a, veskor::Handing::kept);
                if (!no_transforms) jittered = transformed = transforms(transformed);
                if (!no_prep) transformed = prep(transformed);
            }
            all_transformed[ix] = transformed;
            py::object logits = net(veskor::handed(transformed, veskor::Handing::kept));
            if (logits.attr(h.s_dim)().cast<long>() == 4)
                logits = logits.attr(h.s_amax)(py::arg("dim") = py::make_tuple(2, 3));
            all_logits[ix] = logits;
            if (gradient_unchecked) {
                gradient_unchecked = false;
                veskor::check_gradient_reaches(
                    [&param](const py::object &t) { return reaches(t, param); }, jittered,
                    no_prep ? py::object(py::none()) : transformed, logits,
                    veskor::stage_label(type), /*tf=*/false);
            }
            if (clamp) logits = h.minimum(logits, orig_logit_rows[ix]);

            // Every objective of the turn sees the same values; they only
            // read them, so one join of the logits serves them all.
            py::dict kw;
            kw[h.s_input] = input_a;
            kw[h.s_orig_input] = orig_input;
            kw[h.s_orig_logits] = orig_logit_rows[ix];
            // One input: its logits are the whole join, and no copy is made.
            kw[h.s_all_logits] = n == 1 ? all_logits[0] : cat_list(all_logits);
            kw[h.s_logits] = logits;
            kw[h.s_target_mask] = target_rows[ix];
            kw[h.s_alpha_mask] = alpha_mask;
            py::list results(objectives.size());
            for (std::size_t k = 0; k < objectives.size(); ++k)
                results[k] = own_objective[k] ? call_kw(objectives[k], kw)
                                              : veskor::call_objective_handing(
                                                    objectives[k], kw, h.tensor_type);
            // One objective stacks to a view; weights of one are the
            // identity. Both spare an operation and its backward node on
            // every step, with the same values.
            py::object losses = objectives.size() == 1
                                    ? py::object(results[0].attr(h.s_unsqueeze)(0))
                                    : h.stack(results, 0);
            if (weighted) losses = losses * weights_col;
            all_losses[ix] = losses;

            // The halt test needs every input's latest losses. In the first
            // step the inputs after this one have none yet, so the test waits
            // for the last of them: a step is never cut short before every
            // input has something to log. Compared as tensors, in the losses'
            // own precision.
            if (is_baseline && (i > 0 || ix + 1 == n)) {
                py::object mean = (n == 1 ? losses : cat_list(all_losses)).attr(h.s_mean)();
                if (veskor::less_than(mean, 0.01)) break;
            }

            optimisers[ix].attr(h.s_zero_grad)();
            // Only the optimised input needs a gradient: the caller's model
            // parameters are left untouched, and their gradients are never
            // computed at all. The loss is the mean of the matrix;
            // back-propagating the matrix with 1/size in every cell gives the
            // same gradients without a reduction and its backward node.
            py::object shape = losses.attr(h.s_shape);
            if (!mean_grad || !shape.equal(mean_grad_shape)) {
                mean_grad_shape = shape;
                const long cells = losses.attr("numel")().cast<long>();
                mean_grad = h.ones(shape, py::arg("dtype") = losses.attr("dtype"),
                                   py::arg("device") = losses.attr("device")) /
                            py::float_(static_cast<double>(cells));
            }
            py::dict bkw;
            bkw[h.s_gradient] = mean_grad;
            bkw[h.s_inputs] = py::make_tuple(param);
            call_kw(losses.attr(h.s_backward), bkw);
            if (!mask_rows.empty()) param.attr(h.s_grad).attr(h.s_mul_)(mask_rows[ix]);
            optimisers[ix].attr(h.s_step)();

            if (find_lr) {
                py::tuple res = veskor::lr_update_result(
                    stepscouts[ix].attr(h.s_update)(i, lrs[ix], param, losses));
                py::object lr_i = res[0], input_i = res[1];
                lrs[ix] = lr_i;
                params[ix] = input_i;
                param_groups0[ix][h.s_lr] = lr_i;
            }
        }

        if (i % log_freq == 0 && i != max_steps - 1) {
            image_log(i, false);
        } else if (veskor::verbose_above_zero(uc, h.s_verbose)) {
            logger.attr(h.s_step_log)(i, host_join(all_logits), host_probs(),
                                      host_join(all_losses, -1), lrs);
        }
    }

    image_log(max_steps - 1, true);

    if (h.mps_available && !h.mps_available.is_none() && py::bool_(h.mps_available())) {
        h.mps_empty_cache();
    } else if (py::bool_(h.cuda_available())) {
        h.cuda_empty_cache();
    }

    return py::make_tuple(host(cat_list(all_inputs_a)), host(cat_list(all_logits)), logger);
}

py::object generator_entry(veskor::Call &c) {
    return veskor::finishing_created_logger(
        [&c](py::object &created) { return generator_impl(c, created); });
}

const char *const kGeneratorDoc =
    "Optimises each row of `input` so that `model` scores it as that row's target.\n"
    "\n"
    "One stage of a run (`type` \"baseline\", \"prototype\", \"isolation\" or\n"
    "\"saliency\"): every row is its own trainable parameter with its own `optim`\n"
    "optimiser; each step applies `transforms` and `preprocessing`, runs the model,\n"
    "weights and averages the `objectives` and steps the optimiser, logging through\n"
    "`logger` (created when None). Returns (inputs, logits, logger) with host arrays.";

}  // namespace

PYBIND11_MODULE(generation, m) {
    veskor::register_function_type(m);

    // The framework first: without it the sibling modules below fail to
    // load too, and their failure would reach the caller wrapped in this
    // module's own instead of naming the extra that installs PyTorch.
    veskor::import_framework("torch");
    g = new Handles();
    Handles &h = *g;
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    m.attr("Logger") = py::module_::import("veskor.utils.runledger").attr("Logger");
    m.attr("LRFinder") = py::module_::import("veskor.utils.stepscout").attr("LRFinder");
    veskor::star_import(m, "veskor.objectives");
    veskor::star_import(m, "veskor.vision.transforms");
    veskor::star_import(m, "veskor.utils");
    m.attr("F") = veskor::import_framework("torch.nn.functional");

    h.torch = py::hasattr(m, "torch") ? py::object(m.attr("torch"))
                                      : py::object(veskor::import_framework("torch"));
    py::object torch = h.torch;
    h.tensor_type = torch.attr("Tensor");
    h.float32 = torch.attr("float32");
    h.tensor_fn = torch.attr("tensor");
    h.cat = torch.attr("cat");
    h.stack = torch.attr("stack");
    h.softmax = torch.attr("softmax");
    h.minimum = torch.attr("minimum");
    h.ones = torch.attr("ones");
    h.parameter = torch.attr("nn").attr("Parameter");
    h.is_grad_enabled = torch.attr("is_grad_enabled");
    h.set_grad_enabled = torch.attr("_C").attr("_set_grad_enabled");
    h.interpolate = m.attr("F").attr("interpolate");
    h.range = py::module_::import("builtins").attr("range");
    h.ns = m.attr("__dict__");
    h.numpy_kw["force"] = py::bool_(true);
    py::object backends = torch.attr("backends");
    py::object mps_backend = veskor::attr_or_none(backends, "mps");
    h.mps_available = mps_backend.is_none() ? py::object(py::none())
                                            : py::object(mps_backend.attr("is_available"));
    py::object mps = veskor::attr_or_none(torch, "mps");
    h.mps_empty_cache = mps.is_none() ? py::object(py::none()) : py::object(mps.attr("empty_cache"));
    if (h.mps_empty_cache.is_none()) h.mps_available = py::none();
    h.cuda_available = torch.attr("cuda").attr("is_available");
    h.cuda_empty_cache = torch.attr("cuda").attr("empty_cache");

    for (auto [field, name] : std::initializer_list<std::pair<py::str *, const char *>>{
             {&h.s_to, "to"},
             {&h.s_detach, "detach"},
             {&h.s_numpy, "numpy"},
             {&h.s_clone, "clone"},
             {&h.s_unsqueeze, "unsqueeze"},
             {&h.s_amax, "amax"},
             {&h.s_dim, "dim"},
             {&h.s_mean, "mean"},
             {&h.s_reshape, "reshape"},
             {&h.s_backward, "backward"},
             {&h.s_zero_grad, "zero_grad"},
             {&h.s_step, "step"},
             {&h.s_grad, "grad"},
             {&h.s_mul_, "mul_"},
             {&h.s_eval, "eval"},
             {&h.s_update, "update"},
             {&h.s_verbose_log, "verbose_log"},
             {&h.s_step_log, "step_log"},
             {&h.s_param_groups, "param_groups"},
             {&h.s_lr, "lr"},
             {&h.s_shape, "shape"},
             {&h.s_input, "input"},
             {&h.s_orig_input, "orig_input"},
             {&h.s_orig_logits, "orig_logits"},
             {&h.s_all_logits, "all_logits"},
             {&h.s_logits, "logits"},
             {&h.s_target_mask, "target_mask"},
             {&h.s_alpha_mask, "alpha_mask"},
             {&h.s_device, "device"},
             {&h.s_dtype, "dtype"},
             {&h.s_copy, "copy"},
             {&h.s_logit_clamp, "logit_clamp"},
             {&h.s_use_alpha, "use_alpha"},
             {&h.s_verbose, "verbose"},
             {&h.s_gradient, "gradient"},
             {&h.s_inputs, "inputs"},
             {&h.s_requires_grad, "requires_grad"},
             {&h.s_grad_fn, "grad_fn"},
             {&h.s_next_functions, "next_functions"},
             {&h.s_vision_config, "vision_config"},
             {&h.s_user_config, "user_config"},
             {&h.s_target_class_labels, "target_class_labels"},
         })
        veskor::intern(*field, name);

    // The backend's own defaults: objective, preprocessing step and optimiser.
    const py::object logit_objective = m.attr("logit_objective");
    const py::object identity = torch.attr("nn").attr("Identity")();
    const py::object adam = torch.attr("optim").attr("Adam");
    veskor::def(m, "generator", veskor::generator_params(logit_objective, identity, adam),
                generator_entry, kGeneratorDoc);
}
