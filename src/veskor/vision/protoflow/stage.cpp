// The stage, `generator`: its settings and checks, its per-input variables
// and optimisers, and the steps, each input's turn run in the most compiled
// mode that traces.
#include "protoflow.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/gradient_reach.hpp"
#include "common/model_call.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"
#include "common/stage_checks.hpp"
#include "common/stage_guard.hpp"

namespace protoflow {

namespace {

// A float32 tensor of any array or tensor. TensorFlow refuses to convert a
// tensor of another dtype (a float64 tf.constant, say), so tensors are cast.
py::object to_float32(py::handle obj) {
    if (py::bool_(g->is_tensor(obj))) return g->cast(obj, g->float32);
    return g->convert_to_tensor(obj, py::arg("dtype") = g->float32);
}

py::object concat(const std::vector<py::object> &items, long axis = 0) {
    if (items.size() == 1) return items[0];
    py::list l(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) l[k] = items[k];
    return g->concat(l, py::arg("axis") = axis);
}

py::slice rows(long start, long stop) {
    return py::slice(py::int_(start), py::int_(stop), py::none());
}

// Gradient masks, one per input, in the layout of that input's variable:
// (1, H, W, C), or (1, H, W, 1) when only the alpha channel is optimised. A
// mask may cover one input (applied to every input) or the whole batch (row
// i for input i); an alpha-only stage takes the mask's last channel, or its
// single channel. Anything else is refused rather than silently dropped.
std::vector<py::object> resolve_input_mask(py::handle mask_in, const std::vector<long> &xs,
                                           bool alpha_only) {
    std::vector<py::object> out;
    if (mask_in.is_none()) return out;
    py::object mask = to_float32(mask_in);
    veskor::check_values(host(mask), "input_mask", true);
    const long n = xs[0], h = xs[1], w = xs[2], c = xs[3];
    const veskor::MaskCover cover = veskor::mask_cover(
        shape_of(mask),
        {{n, h, w, c}, {h, w, c}, {1, h, w, c}, {n, h, w, 1}, {h, w, 1}, {1, h, w, 1}},
        alpha_only);
    if (cover == veskor::MaskCover::each_row) {
        for (long i = 0; i < n; ++i) {
            py::object row = mask[rows(i, i + 1)];
            if (alpha_only) row = row[g->alpha_idx];
            out.push_back(row);
        }
        return out;
    }
    py::object shared;
    if (cover == veskor::MaskCover::shared) {
        shared = g->reshape(mask, py::make_tuple(1, h, w, c));
        if (alpha_only) shared = shared[g->alpha_idx];
    } else {
        shared = g->reshape(mask, py::make_tuple(1, h, w, 1));
    }
    out.assign(static_cast<std::size_t>(n), shared);
    return out;
}

// The stage's graph functions run without Grappler's remapper: it fuses a
// convolution, its bias and a ReLU into one kernel whose ReLU turns NaN into
// 0, so a model that gives NaN eagerly (a float16 layer overflowing, say)
// would give finite logits in the graph and a failed stage would pass for a
// finished one. Only this thread's function calls are set, for the stage's
// steps; the fused kernels are worth a few percent at most here. Where this
// TensorFlow lacks the per-thread call options, graphs run as TensorFlow
// optimises them.
class GraphOptions {
  public:
    GraphOptions() {
        if (g->call_options.is_none()) return;
        context_ = g->eager_context();
        old_ = context_.attr("function_call_options");
        py::object config = g->config_proto();
        config.attr("ParseFromString")(old_.attr("config_proto_serialized"));
        config.attr("graph_options").attr("rewrite_options").attr("remapping") = g->rewriter_off;
        context_.attr("function_call_options") =
            g->call_options(py::arg("executor_type") = old_.attr("executor_type"),
                            py::arg("config_proto") = config);
    }
    ~GraphOptions() {
        if (!context_) return;
        // Restoring a thread-local attribute cannot fail in practice; an
        // exception already in flight is the one the caller must see.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyObject_SetAttrString(context_.ptr(), "function_call_options", old_.ptr()) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    GraphOptions(const GraphOptions &) = delete;
    GraphOptions &operator=(const GraphOptions &) = delete;

  private:
    py::object context_, old_;
};

bool own_objectives(const std::vector<py::object> &objectives) {
    for (const auto &o : objectives) {
        py::object mod = py::getattr(o, g->s_module, py::none());
        if (mod.is_none() || !mod.equal(py::str("veskor.lossflow"))) return false;
    }
    return true;
}

}  // namespace

// The stage whose turn this thread traces or runs, as `stage_label` names it:
// a kept graph function may be traced again by a later stage than the one
// that made it, and its messages name the stage at hand.
thread_local std::string current_stage;

namespace {

// Sets `current_stage` for a stage's lifetime.
class CurrentStage {
  public:
    explicit CurrentStage(std::string label) : previous_(std::move(current_stage)) {
        current_stage = std::move(label);
    }
    ~CurrentStage() { current_stage = std::move(previous_); }
    CurrentStage(const CurrentStage &) = delete;
    CurrentStage &operator=(const CurrentStage &) = delete;

  private:
    std::string previous_;
};

// A new optimiser for one input. Keras names each optimiser it makes after
// its class, numbered ("adam_17"), and eager TensorFlow keeps some 35 KB
// behind for every variable name it has seen, for the life of the process:
// an optimiser per input and stage would leave that behind every time. One
// of Keras's own classes is given its class's plain name, which no state of
// the stage depends on; any other callable is called as given.
py::object new_optimiser(const py::object &optim, const py::object &lr) {
    if (PyType_Check(optim.ptr()) && keras_class(optim)) {
        py::object name = py::str(optim.attr("__name__")).attr("lower")();
        return optim(py::arg("learning_rate") = lr, py::arg("name") = name);
    }
    return optim(py::arg("learning_rate") = lr);
}

py::object generator_impl(veskor::Call &c, py::object &created_logger) {
    const Handles &h = *g;
    py::object config = c[0], model = c[1], target_mask_in = c[2], input_in = c[3],
               objectives_in = c[4], weights_in = c[5], transforms_in = c[6],
               preprocessing = c[7], post_processing_in = c[8], optim = c[9],
               alpha_mask = c[10], input_mask_in = c[11], type = c[12], base_classes = c[13],
               logger = c[14];

    const bool is_prototype = type.equal(py::str("prototype"));
    const bool is_baseline = type.equal(py::str("baseline"));
    veskor::check_config_record(config);
    py::object vc = config.attr(h.s_vision_config);
    py::object uc = config.attr(h.s_user_config);

    // Settings first: a stage that cannot run must fail before it creates a
    // logger or freezes the caller's model.
    const bool sweep_type = is_prototype || is_baseline;
    const veskor::StageSteps steps = veskor::stage_steps(vc, sweep_type);
    const long max_steps = steps.max_steps, log_freq = steps.log_freq,
               find_lr_steps = steps.find_lr_steps;
    const std::vector<py::object> objectives = veskor::objective_list(objectives_in);
    const long kept_graphs = kept_graphs_setting();
    veskor::check_model_mode(model, /*tf=*/true);
    veskor::check_model(model, /*tf=*/true);
    veskor::check_keras_input_type(veskor::keras_declared_input(model));
    preprocessing = veskor::preprocessing_chain(preprocessing);

    // The variables below copy their rows: the caller's array is only read.
    py::object x = to_float32(input_in);
    const std::vector<long> xs = shape_of(x);
    const long n = veskor::image_count(xs, "(N, H, W, C)");
    py::object target_mask = to_float32(target_mask_in);
    veskor::check_target_mask(shape_of(target_mask), n);
    const auto m_count = static_cast<long>(objectives.size());
    py::object weights;
    bool weighted = !weights_in.is_none();
    if (!weighted) {
        weights = h.ones(py::int_(m_count));
    } else {
        weights = to_float32(weights_in);
        py::object flat = h.reshape(weights, py::make_tuple(-1));
        veskor::check_weight_count(shape_of(flat)[0], m_count);
        // Weights of one are the identity: skipping the product spares an
        // operation (and its gradient) on every step, with the same values.
        bool all_one = true;
        for (auto w : host(flat)) all_one = all_one && w.cast<double>() == 1.0;
        weighted = !all_one;
    }
    py::object weights_col = h.reshape(weights, py::make_tuple(-1, 1));
    // Fixed for the stage: it decides the variables' layout (the alpha
    // channel alone, or every channel) and so the layout of the mask rows.
    const bool alpha_only = py::bool_(vc.attr(h.s_alpha_only));
    std::vector<py::object> mask_rows = resolve_input_mask(input_mask_in, xs, alpha_only);

    const veskor::StageGlobals globals = veskor::stage_globals(h.ns);

    // Stage set-up. The logger gets the caller's objects before any
    // conversion: it reads each row's classes from the host mask.
    logger = veskor::stage_logger(logger, globals.logger_cls, created_logger, config,
                                  target_mask_in, objectives_in, transforms_in, base_classes,
                                  type);
    py::object post_processing = globals.compose(post_processing_in);
    if (!alpha_mask.is_none()) alpha_mask = h.convert_to_tensor(alpha_mask);
    model.attr(h.s_trainable) = py::bool_(false);
    py::object prep = globals.compose(preprocessing);

    // The starting input the model and the objectives compare against has
    // no alpha channel whenever alpha handling is on.
    const bool alpha_handling = py::bool_(vc.attr(h.s_use_alpha)) || alpha_only;
    py::object start = h.stop_gradient(h.identity(x));
    if (alpha_handling) start = start[h.colour_idx];
    py::object orig_input = prep(start);
    veskor::check_preprocessed(orig_input, py::bool_(h.is_tensor(orig_input)), "TensorFlow");
    veskor::check_preprocessed_batch(n, shape_of(orig_input)[0]);
    // The first logits of the stage, before any optimiser step.
    const veskor::TfModel tf_model(model, h.float32, h.cast);
    py::object orig_logits = tf_model(orig_input);
    bool seg = false;
    if (shape_of(orig_logits).size() == 4) {
        orig_logits = h.reduce_max(orig_logits, py::arg("axis") = h.spatial);
        seg = true;
    }
    veskor::check_class_count(orig_logits, vc.attr("class_list"), /*tf=*/true);
    // A stage that made the logger is the run's first: its first logits are
    // the run's.
    if (created_logger) veskor::warn_if_probabilities(host(orig_logits));
    py::object orig_probs = h.softmax(orig_logits, py::arg("axis") = -1);

    // Per-input variables, learning rates and optimisers.
    std::vector<py::object> variables, colour_rows;
    if (alpha_only) {
        py::object a = h.identity(x[h.alpha_idx]);
        // The model-side input joins the raw colour channels with the alpha:
        // the step preprocesses it once, as in every other stage.
        py::object colour = x[h.colour_idx];
        for (long i = 0; i < n; ++i) {
            variables.push_back(h.variable(a[rows(i, i + 1)], py::arg("trainable") = true));
            colour_rows.push_back(colour[rows(i, i + 1)]);
        }
    } else {
        for (long i = 0; i < n; ++i)
            variables.push_back(h.variable(x[rows(i, i + 1)], py::arg("trainable") = true));
    }
    const bool find_lr = sweep_type && find_lr_steps > 0;
    py::object lr = veskor::starting_lr(vc, sweep_type, find_lr);
    std::vector<py::object> stepscouts;
    if (find_lr) {
        py::object labels = logger.attr(h.s_target_class_labels);
        for (long i = 0; i < n; ++i)
            stepscouts.push_back(
                veskor::lr_finder(globals.lrfinder_cls, vc,
                                  h.identity(variables[static_cast<std::size_t>(i)]),
                                  labels[py::int_(i)]));
    }
    py::list lrs(n);
    for (long i = 0; i < n; ++i) lrs[static_cast<std::size_t>(i)] = lr;
    std::vector<py::object> optimisers;
    for (long i = 0; i < n; ++i) optimisers.push_back(new_optimiser(optim, lr));
    py::object transforms_a = globals.add_alpha();
    py::object transforms = globals.compose(transforms_in);
    const auto un = static_cast<std::size_t>(n);
    std::vector<py::object> all_inputs_a(un, py::none()), all_logits, all_losses(un, py::none()),
        all_transformed(un, py::none()), orig_logit_rows, target_rows;
    for (long i = 0; i < n; ++i) {
        all_logits.push_back(orig_logits[rows(i, i + 1)]);
        orig_logit_rows.push_back(orig_logits[rows(i, i + 1)]);
        target_rows.push_back(target_mask[rows(i, i + 1)]);
    }

    // Probabilities are only ever logged. A prototype stage tracks each
    // input's latest ones, which are the softmax of its latest logits: they
    // are made from the joined logits when a step is logged. Every other
    // stage logs the starting probabilities.
    auto host_probs = [&] {
        if (!is_prototype) return host(orig_probs);
        return host(h.softmax(concat(all_logits), py::arg("axis") = -1));
    };

    py::list size_hw;
    size_hw.append(py::int_(xs[1]));
    size_hw.append(py::int_(xs[2]));
    auto image_log = [&](long step, bool final) {
        py::object joined = concat(all_inputs_a);
        py::object post_proc = post_processing(joined);
        py::object collapsed = py::bool_(vc.attr(h.s_use_alpha))
                                   ? post_processing(transforms_a(joined))
                                   : post_processing(joined);
        py::object seg_mask = py::none();
        if (seg) {
            // A per-pixel model sees what it sees in the steps: the image
            // with its alpha composited away. Planes stay class last, the
            // layout the run logger reads on this backend.
            py::object shown = alpha_handling ? transforms_a(joined) : joined;
            py::object planes = h.softmax(tf_model(prep(shown)), py::arg("axis") = -1);
            seg_mask = host(h.image_resize(planes, size_hw, py::arg("method") = h.s_nearest));
        }
        logger.attr(h.s_verbose_log)(step, host(concat(all_logits)), host_probs(),
                                     host(concat(all_losses, -1)), lrs,
                                     host(concat(all_transformed)), host(post_proc),
                                     host(collapsed), host(orig_logits), seg_mask,
                                     py::arg("final") = final);
    };

    // Chains that compose to the identity are not called at all.
    const bool no_transforms = veskor::is_identity_chain(transforms_in);
    const bool no_prep = veskor::is_identity_chain(preprocessing);
    const bool clamp = !is_prototype && py::bool_(vc.attr(h.s_logit_clamp));

    StageView view{tf_model, orig_input, alpha_mask, weights_col, objectives, weighted, clamp};
    const std::optional<SplitChain> chain =
        no_transforms ? std::optional<SplitChain>(SplitChain{}) : split_chain(transforms_in);
    // full: the whole turn is one graph, with the optimiser's update when
    // it joins (fold) or without; head: transforms and preprocessing run
    // eagerly, the model and objectives as a graph; eager: nothing is
    // traced. A graph that fails to trace at its first call hands its work
    // to the next mode down, with the same draws.
    enum class Mode { full_fold, full, head, eager };
    const bool compiling = py::bool_(h.ns.attr("get")(h.s_compiled, py::bool_(true))) &&
                           own_objectives(objectives);

    // What every kept function of this stage is traced from.
    auto spec = std::make_shared<StepSpec>();
    spec->model_ref = py::weakref(model);
    spec->objectives = objectives;
    spec->weighted = weighted;
    spec->clamp = clamp;
    spec->alpha_only = alpha_only;
    spec->no_transforms = no_transforms;
    spec->no_prep = no_prep;
    if (chain) spec->chain = *chain;
    // The preprocessing as it is now: a later edit of the caller's list is
    // a new key, not a change under a kept graph.
    spec->prep = no_prep ? py::object(py::none())
                         : globals.compose(PyList_Check(preprocessing.ptr())
                                               ? veskor::list_of(preprocessing)
                                               : preprocessing);
    py::list prep_key, held;
    if (!no_prep) {
        for (auto p : PyList_Check(preprocessing.ptr()) ? py::iterable(preprocessing)
                                                        : py::iterable(py::make_tuple(preprocessing))) {
            prep_key.append(identity_key(p));
            held.append(p);
        }
    }
    py::list objective_key, chain_key;
    for (const auto &o : objectives) {
        objective_key.append(identity_key(o));
        held.append(o);
    }
    if (chain)
        for (const auto &k : chain->keys) chain_key.append(k);
    GraphStore store = compiling ? model_store(model, kept_graphs) : GraphStore(py::dict(), 0);
    const py::tuple turn_key =
        py::make_tuple(py::bool_(alpha_only), py::tuple(objective_key), py::bool_(weighted),
                       py::bool_(clamp), py::bool_(no_transforms), py::tuple(chain_key),
                       py::bool_(no_prep), py::tuple(prep_key));

    // The optimisers' update, kept per kind of optimiser and variable shape.
    // The baseline's halt test comes between the losses and the update, so
    // its update never joins the turn's graph.
    py::object fold_key = py::none();
    std::vector<py::list> opt_state(un);
    bool apply_compiled = false;
    if (compiling && n > 0) {
        for (std::size_t ix = 0; ix < un; ++ix) {
            const py::object &opt = optimisers[ix];
            if (py::hasattr(opt, h.s_build) && py::hasattr(opt, h.s_built) &&
                !py::bool_(opt.attr(h.s_built))) {
                py::list vars;
                vars.append(variables[ix]);
                opt.attr(h.s_build)(vars);
            }
        }
        if (auto kind = optimiser_kind(optimisers[0], variables[0])) {
            const py::tuple key = py::make_tuple(py::str("update"), (*kind)[0], (*kind)[1],
                                                 (*kind)[2], (*kind)[3]);
            py::object tmpl_var;
            py::object found = store.find(key);
            if (found.is_none()) {
                py::object tmpl = template_optimiser(*kind, optimisers[0], variables[0], tmpl_var);
                found = py::make_tuple(tmpl, py::make_tuple((*kind)[4], tmpl_var));
                store.put(key, found);
            }
            py::tuple entry = found;
            if (!entry[0].is_none()) {
                spec->opt = entry[0];
                spec->opt_var = py::tuple(entry[1])[1];
                fold_key = key;
                for (std::size_t ix = 0; ix < un; ++ix)
                    opt_state[ix] = optimiser_state(optimisers[ix]);
                apply_compiled = true;
            }
        }
    }
    Mode mode = !compiling                 ? Mode::eager
                : !chain                   ? Mode::head
                : apply_compiled && !is_baseline ? Mode::full_fold
                                           : Mode::full;
    GraphCalls full_calls(true), head_calls(false), apply_calls(true);
    std::vector<py::object> draw_specs;
    if (mode != Mode::eager && chain) {
        py::list shape;
        shape.append(1);
        for (std::size_t k = 1; k < xs.size(); ++k) shape.append(xs[k]);
        draw_specs = chain_specs(
            *chain, h.tensor_spec(py::arg("shape") = shape, py::arg("dtype") = h.float32));
    }

    // The kept functions, looked up when first needed and then held for the
    // stage: a lookup hashes the stage's whole trace description, and the
    // steps ask for them at every turn. A mode whose function fails to trace
    // is never asked for again in the stage, so what is held cannot go stale.
    using Kept = std::pair<py::object, py::tuple>;
    std::optional<Kept> full_kept[2], head_kept, apply_kept;
    auto full_function = [&](bool fold) -> const Kept & {
        std::optional<Kept> &slot = full_kept[fold ? 1 : 0];
        if (slot) return *slot;
        py::tuple key = py::make_tuple(py::str("turn"), turn_key,
                                       fold ? fold_key : py::object(py::none()));
        std::shared_ptr<const StepSpec> s = spec;
        slot = Kept{kept_function(store, key, py::tuple(held), [s, fold] {
                    return graph_function(
                        veskor::closure(
                            "veskor.vision.protoflow", "generator",
                            {veskor::arg("variable"), veskor::arg("colour"),
                             veskor::arg("orig_logits"), veskor::arg("target_mask"),
                             veskor::arg("all_logits"), veskor::arg("index"),
                             veskor::arg("orig_input"), veskor::arg("alpha_mask"),
                             veskor::arg("weights"), veskor::arg("input_mask")},
                            [s, fold](veskor::Call &fc) -> py::object {
                                const Handles &h = *g;
                                py::object var = fc[0];
                                const py::object flat = fc.varargs;
                                // The check is made as the turn is traced;
                                // what only the graph's run can tell comes
                                // back with its results.
                                const StageView view = s->view(fc[6], fc[7], fc[8]);
                                SplitTurn t = split_turn(
                                    *s, py::none(), fc[1], var, &flat,
                                    [&](const py::object &input_a, const py::object &input) {
                                        return run_head(view, input_a, input, fc[2], fc[3],
                                                        row_update(fc[4], fc[5]));
                                    });
                                if (auto cut = t.cut())
                                    veskor::raise_gradient_cut(*cut, current_stage, /*tf=*/true);
                                const Head &o = t.head;
                                py::object grads = t.grads;
                                if (grads.is_none()) grads = h.zeros_like(var);
                                if (!fc[9].is_none()) grads = grads * fc[9];
                                std::size_t drawn = 0;
                                for (auto k : s->draw_sizes) drawn += k;
                                if (fold) swapped_update(*s, var, grads, flat, drawn);
                                return py::make_tuple(t.input_a, t.transformed, o.logits,
                                                      o.losses, o.loss, grads,
                                                      t.runtime_verdicts());
                            },
                            "", veskor::Options{true, false}),
                        {"variable", "colour", "orig_logits", "target_mask", "all_logits",
                         "index", "orig_input", "alpha_mask", "weights", "input_mask"},
                        true);
                }),
                key};
        return *slot;
    };
    auto head_function = [&]() -> const Kept & {
        if (head_kept) return *head_kept;
        py::tuple key = py::make_tuple(py::str("head"), turn_key);
        std::shared_ptr<const StepSpec> s = spec;
        head_kept = Kept{kept_function(store, key, py::tuple(held), [s] {
                    return graph_function(
                        veskor::closure(
                            "veskor.vision.protoflow", "generator",
                            {veskor::arg("input"), veskor::arg("transformed"),
                             veskor::arg("orig_logits"), veskor::arg("target_mask"),
                             veskor::arg("all_logits"), veskor::arg("index"),
                             veskor::arg("orig_input"), veskor::arg("alpha_mask"),
                             veskor::arg("weights")},
                            [s](veskor::Call &fc) -> py::object {
                                // Checked where it is called: the eager
                                // tape takes the gradient through it.
                                Head o = run_head(s->view(fc[6], fc[7], fc[8]), fc[0], fc[1],
                                                  fc[2], fc[3], row_update(fc[4], fc[5]));
                                return py::make_tuple(o.logits, o.losses, o.loss);
                            }),
                        {"input", "transformed", "orig_logits", "target_mask", "all_logits",
                         "index", "orig_input", "alpha_mask", "weights"});
                }),
                key};
        return *head_kept;
    };
    auto apply_function = [&]() -> const Kept & {
        if (apply_kept) return *apply_kept;
        py::tuple key = py::make_tuple(py::str("apply"), fold_key);
        std::shared_ptr<const StepSpec> s = spec;
        // Its key names nothing by identity but the optimiser's class, which
        // the template (in `s`) holds.
        apply_kept = Kept{kept_function(store, key, py::tuple(), [s] {
                    return graph_function(
                        veskor::closure("veskor.vision.protoflow", "generator",
                                        {veskor::arg("variable"), veskor::arg("gradient")},
                                        [s](veskor::Call &fc) -> py::object {
                                            swapped_update(*s, fc[0], fc[1], fc.varargs, 0);
                                            return py::none();
                                        },
                                        "", veskor::Options{true, false}),
                        {"variable", "gradient"}, true);
                }),
                key};
        return *apply_kept;
    };
    auto apply_update = [&](std::size_t ix, const py::object &grads) {
        if (apply_compiled) {
            auto [fn, key] = apply_function();
            if (!fn.is_none()) {
                py::list args;
                args.append(variables[ix]);
                args.append(grads);
                for (auto v : opt_state[ix]) args.append(v);
                if (call_graph(fn, apply_calls, py::tuple(args))) return;
                mark_untraceable(store, key, py::tuple());
            }
            apply_compiled = false;
        }
        py::list pairs;
        pairs.append(py::make_tuple(grads, variables[ix]));
        optimisers[ix].attr(h.s_apply_gradients)(pairs);
    };

    // The graph functions take each input's row of the joined logits by its
    // index, made once here rather than at every turn.
    std::vector<py::object> row_index;
    if (mode != Mode::eager)
        for (std::size_t ix = 0; ix < un; ++ix)
            row_index.push_back(h.convert_to_tensor(py::int_(static_cast<long>(ix)),
                                                    py::arg("dtype") = h.int32));
    py::object no_mask = py::none();
    const CurrentStage current(veskor::stage_label(type));
    bool gradient_unchecked = true;

    // The optimisation steps.
    const GraphOptions graph_options;
    py::object bar = globals.tqdm(h.range(max_steps));
    for (auto item : bar) {
        const long i = item.cast<long>();
        for (std::size_t ix = 0; ix < un; ++ix) {
            const py::object var = variables[ix];
            const py::object colour = alpha_only ? colour_rows[ix] : py::object(py::none());
            const py::object &mask_row = mask_rows.empty() ? no_mask : mask_rows[ix];
            py::object input_a, transformed, loss, losses, grads = py::none(),
                                                           runtime_verdicts;
            bool have_grads = false, updated = false;
            // A graph that fails its first trace leaves the turn to the next
            // mode down, which replays the same draws.
            const bool replaying = mode != Mode::eager && chain;
            py::list draws;
            if (replaying) draws = make_draws(*chain, draw_specs, spec->draw_sizes);
            py::object before;
            if (mode != Mode::eager) before = concat(all_logits);
            while (mode == Mode::full_fold || mode == Mode::full) {
                const bool fold = mode == Mode::full_fold;
                auto [fn, key] = full_function(fold);
                std::optional<py::object> r;
                if (!fn.is_none()) {
                    py::list args;
                    for (const py::object &a :
                         {var, colour, orig_logit_rows[ix], target_rows[ix], before,
                          row_index[ix], orig_input, alpha_mask, weights_col, mask_row})
                        args.append(a);
                    for (auto d : draws) args.append(d);
                    if (fold)
                        for (auto v : opt_state[ix]) args.append(v);
                    try {
                        r = call_graph(fn, full_calls, py::tuple(args));
                    } catch (py::error_already_set &e) {
                        // The trace checked the gradient, but TensorFlow's own
                        // backward pass fails first on a py_function that cuts
                        // behind other operations.
                        if (gradient_unchecked)
                            name_py_function_cut(e, *spec, start[rows(ix, ix + 1)],
                                                 orig_input[rows(ix, ix + 1)]);
                        throw;
                    }
                    if (!r) mark_untraceable(store, key, py::tuple(held));
                }
                if (r) {
                    py::tuple t = *r;
                    input_a = t[0];
                    transformed = t[1];
                    all_logits[ix] = t[2];
                    losses = t[3];
                    loss = t[4];
                    grads = t[5];
                    runtime_verdicts = t[6];
                    have_grads = true;
                    updated = fold;
                    break;
                }
                mode = fold ? Mode::full : Mode::head;
            }
            // A graph of the whole turn checked the gradient when it was
            // traced, but for what only its run tells.
            if (have_grads && gradient_unchecked) {
                gradient_unchecked = false;
                check_runtime_verdicts(*spec, runtime_verdicts);
            }
            // The model and the objectives, in the head graph or eagerly.
            auto turn_head = [&](const py::object &image, const py::object &input) -> Head {
                std::optional<py::object> r;
                if (mode == Mode::head) {
                    auto [fn, key] = head_function();
                    if (!fn.is_none()) {
                        r = call_graph(fn, head_calls,
                                       py::make_tuple(image, input, orig_logit_rows[ix],
                                                      target_rows[ix], before, row_index[ix],
                                                      orig_input, alpha_mask, weights_col));
                        if (!r) mark_untraceable(store, key, py::tuple(held));
                    }
                    if (!r) mode = Mode::eager;
                }
                if (r) {
                    py::tuple t = *r;
                    all_logits[ix] = t[0];
                    return Head{t[0], t[1], t[2]};
                }
                return run_head(view, image, input, orig_logit_rows[ix], target_rows[ix],
                                [&](const py::object &logits) {
                                    all_logits[ix] = logits;
                                    return concat(all_logits);
                                });
            };
            std::optional<Tape> tape;
            if (!have_grads) {
                const py::object *flat =
                    replaying ? static_cast<const py::object *>(&draws) : nullptr;
                Head o;
                if (gradient_unchecked) {
                    gradient_unchecked = false;
                    SplitTurn t = split_turn(*spec, transforms, colour, var, flat, turn_head);
                    if (auto cut = t.cut())
                        veskor::raise_gradient_cut(*cut, current_stage, /*tf=*/true);
                    input_a = t.input_a;
                    transformed = t.transformed;
                    o = t.head;
                    grads = t.grads;
                } else {
                    tape.emplace();
                    tape->watch(var);
                    std::tie(input_a, transformed) =
                        turn_input(*spec, transforms, colour, var, flat);
                    o = turn_head(input_a, transformed);
                }
                losses = o.losses;
                loss = o.loss;
            }
            all_inputs_a[ix] = input_a;
            all_transformed[ix] = transformed;
            all_losses[ix] = losses;

            // The halt test needs every input's latest losses. In the first
            // step the inputs after this one have none yet, so the test waits
            // for the last of them: a step is never cut short before every
            // input has something to log.
            if (is_baseline && (i > 0 || ix + 1 == un)) {
                py::object mean = n == 1 ? loss : h.reduce_mean(concat(all_losses));
                if (veskor::less_than(mean, 0.01)) break;
            }

            if (!have_grads) {
                if (tape) {
                    grads = tape->gradient(loss, var);
                    // Nothing left to record: the optimiser and the finder
                    // run outside the tape.
                    tape->close();
                }
                if (grads.is_none()) grads = h.zeros_like(var);
                if (!mask_row.is_none()) grads = grads * mask_row;
            }
            if (!updated) apply_update(ix, grads);

            if (find_lr) {
                py::tuple res = veskor::lr_update_result(
                    stepscouts[ix].attr(h.s_update)(i, lrs[ix], var, losses));
                py::object lr_i = res[0], input_i = res[1];
                const bool changed = !lr_i.is(lrs[ix]);
                lrs[ix] = lr_i;
                variables[ix] = input_i;
                if (changed)
                    optimisers[ix].attr(h.s_learning_rate).attr(h.s_assign)(lr_i);
            }
        }

        if (i % log_freq == 0 && i != max_steps - 1) {
            image_log(i, false);
        } else if (veskor::verbose_above_zero(uc, h.s_verbose)) {
            logger.attr(h.s_step_log)(i, host(concat(all_logits)), host_probs(),
                                      host(concat(all_losses, -1)), lrs);
        }
    }

    image_log(max_steps - 1, true);

    return py::make_tuple(host(concat(all_inputs_a)), host(concat(all_logits)), logger);
}

}  // namespace

py::object generator_entry(veskor::Call &c) {
    return veskor::finishing_created_logger(
        [&c](py::object &created) { return generator_impl(c, created); });
}

}  // namespace protoflow
