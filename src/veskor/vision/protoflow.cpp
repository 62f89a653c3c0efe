// Prototype generation on the TensorFlow backend: `generator` runs one
// optimisation stage (baseline, prototype, isolation or saliency), the twin
// of veskor.vision.generation with channels-last images.
//
// Every input row is its own tf.Variable with its own optimiser and its own
// gradient tape per step, so a stage with several targets is several
// independent problems that share one model pass per input and step. The
// loop runs tens of thousands of times per run: every module, function and
// attribute name it touches is looked up once, when the module loads, and
// kept in `Handles`.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
    py::object tf, float32, convert_to_tensor, identity, stop_gradient, concat, stack,
        expand_dims, reduce_max, reduce_mean, softmax, minimum, ones, zeros_like, reshape,
        variable, gradient_tape, image_resize, range, is_tensor, cast, function, tensor_spec,
        scatter_update, int32, signature, parameter, positional;
    // The module namespace: the stage takes `tqdm`, `Logger`, `LRFinder`,
    // `compose` and `add_alpha` from it once per call, as a Python function
    // reads its globals, so a rebinding there is seen.
    py::dict ns;
    py::dict tape_kw;       // {"watch_accessed_variables": False}
    py::tuple no_exc;       // (None, None, None) for __exit__
    py::tuple spatial;      // (1, 2)
    py::tuple colour_idx;   // [..., :-1]
    py::tuple alpha_idx;    // [..., -1:]
    // attribute and keyword names
    py::str s_numpy, s_shape, s_update, s_verbose_log, s_step_log,
        s_learning_rate, s_assign, s_apply_gradients, s_watch, s_gradient, s_enter, s_exit,
        s_trainable, s_input, s_orig_input, s_orig_logits, s_all_logits, s_logits,
        s_target_mask, s_alpha_mask, s_vision_config, s_user_config,
        s_target_class_labels, s_alpha_only, s_logit_clamp, s_use_alpha, s_verbose, s_nearest,
        s_draws, s_replay, s_out, s_module, s_build, s_built, s_compiled;
};

Handles *g = nullptr;

// A float32 tensor of any array or tensor. TensorFlow refuses to convert a
// tensor of another dtype (a float64 tf.constant, say), so tensors are cast.
py::object to_float32(py::handle obj) {
    if (py::bool_(g->is_tensor(obj))) return g->cast(obj, g->float32);
    return g->convert_to_tensor(obj, py::arg("dtype") = g->float32);
}

// Eager tensor to host array.
py::object host(const py::object &t) { return t.attr(g->s_numpy)(); }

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

// One input's gradient tape for one step. It watches only what it is told
// to (the optimised input): the caller's model weights are never recorded.
// Left on every path, an exception included.
class Tape {
  public:
    Tape() : tape_(call_kw(g->gradient_tape, g->tape_kw)) { tape_.attr(g->s_enter)(); }
    ~Tape() {
        try {
            close();
        } catch (...) {
            // Leaving a tape cannot fail in practice; an exception already in
            // flight is the one the caller must see.
        }
    }
    Tape(const Tape &) = delete;
    Tape &operator=(const Tape &) = delete;

    void watch(const py::object &v) { tape_.attr(g->s_watch)(v); }
    py::object gradient(const py::object &target, const py::object &source) {
        return tape_.attr(g->s_gradient)(target, source);
    }
    void close() {
        if (!open_) return;
        open_ = false;
        tape_.attr(g->s_exit)(*g->no_exc);
    }

  private:
    py::object tape_;
    bool open_ = true;
};

// ------------------------------------------------------------ compiled steps
//
// An input's turn (transforms, preprocessing, model, objectives, gradient)
// and each optimiser's update run as TensorFlow graph functions when they
// can: eager execution costs far more per operation than the work itself at
// these sizes. The random draws of the transforms are made eagerly, in the
// same order and from the same generators as an eager turn, and fed into the
// graph as values, so a seeded stage gives the same result either way (up to
// float rounding). What cannot be traced runs eagerly: a transform without
// separable draws, a preprocessing step that fails to trace, an objective
// that is not the package's own (it may count its calls or keep what it
// sees), an optimiser whose update fails to trace.

// A graph function of `fn`, whose parameters are `names`. The stage's own
// callables are C++ and carry no Python signature, so one is given; their
// source cannot be converted either, so autograph stays off.
py::object graph_function(py::object fn, std::initializer_list<const char *> names) {
    py::list params;
    for (const char *n : names) params.append(g->parameter(py::str(n), g->positional));
    fn.attr("__signature__") = g->signature(params);
    return g->function(fn, py::arg("autograph") = false);
}

// A failed trace is an ordinary error; an interrupt or an exit is not one.
bool ordinary_error(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Calls a graph function. An ordinary error at a call before any traced one
// went through gives nothing, so that the caller hands the work to the next
// mode down; once a call went through (`traced`), errors are the caller's.
template <class... Args>
std::optional<py::object> call_graph(const py::object &fn, bool &traced, Args &&...args) {
    try {
        py::object r = fn(std::forward<Args>(args)...);
        traced = true;
        return r;
    } catch (py::error_already_set &e) {
        if (traced || !ordinary_error(e)) throw;
        return std::nullopt;
    }
}

// The transforms as halves (eager draws, traceable replays), when every one
// of them is separable.
struct SplitChain {
    std::vector<py::object> draws, replays, outs;
};

std::optional<SplitChain> split_chain(const py::handle &transforms) {
    SplitChain c;
    if (transforms.is_none()) return c;
    for (auto t : transforms) {
        if (!py::hasattr(t, g->s_draws) || !py::hasattr(t, g->s_replay) ||
            !py::hasattr(t, g->s_out))
            return std::nullopt;
        c.draws.push_back(t.attr(g->s_draws));
        c.replays.push_back(t.attr(g->s_replay));
        c.outs.push_back(t.attr(g->s_out));
    }
    return c;
}

// The shape and dtype each transform of the chain sees, from the stage's
// input on: fixed for the stage, so worked out once, not at every turn.
std::vector<py::object> chain_specs(const SplitChain &c, py::object spec) {
    std::vector<py::object> specs;
    for (const auto &out : c.outs) {
        specs.push_back(spec);
        spec = out(spec);
    }
    return specs;
}

// One turn's draws, one tuple of tensors per transform, made in chain order
// from the shape and dtype each transform will see (`specs`).
py::list make_draws(const SplitChain &c, const std::vector<py::object> &specs) {
    py::list all;
    for (std::size_t k = 0; k < c.draws.size(); ++k) {
        py::tuple d = c.draws[k](specs[k]);
        py::tuple as_tensors(d.size());
        for (std::size_t j = 0; j < d.size(); ++j) {
            py::object v = d[j];
            as_tensors[j] = py::bool_(g->is_tensor(v)) ? v : g->convert_to_tensor(v);
        }
        all.append(as_tensors);
    }
    return all;
}

py::object replay_chain(const SplitChain &c, py::object x, const py::handle &draws) {
    for (std::size_t k = 0; k < c.replays.size(); ++k)
        x = c.replays[k](x, *py::reinterpret_borrow<py::tuple>(draws[py::int_(k)]));
    return x;
}

bool own_objectives(const std::vector<py::object> &objectives) {
    for (const auto &o : objectives) {
        py::object mod = py::getattr(o, g->s_module, py::none());
        if (mod.is_none() || !mod.equal(py::str("veskor.lossflow"))) return false;
    }
    return true;
}

// What one turn computes from the model input on: the logits (unclamped),
// the weighted loss matrix and its mean.
struct Head {
    py::object logits, losses, loss;
};

struct StageView {
    py::object model, orig_input, alpha_mask, weights_col;
    std::vector<py::object> objectives;
    bool weighted = false, clamp = false;
};

// `join_logits(logits)` gives every input's latest logits with this one's in
// its row: a list join when eager, a row update in a graph.
template <class Join>
Head run_head(const StageView &v, const py::object &input_a, const py::object &transformed,
              const py::object &orig_row, const py::object &target_row, Join join_logits) {
    const Handles &h = *g;
    py::object logits = veskor::tf_float32_logits(v.model(transformed), h.float32, h.cast);
    if (py::len(logits.attr(h.s_shape)) == 4)
        logits = h.reduce_max(logits, py::arg("axis") = h.spatial);
    py::object all_logits = join_logits(logits);
    py::object seen = v.clamp ? h.minimum(logits, orig_row) : logits;
    // Every objective of the turn sees the same values; they only read them.
    py::dict kw;
    kw[h.s_input] = input_a;
    kw[h.s_orig_input] = v.orig_input;
    kw[h.s_orig_logits] = orig_row;
    kw[h.s_all_logits] = all_logits;
    kw[h.s_logits] = seen;
    kw[h.s_target_mask] = target_row;
    kw[h.s_alpha_mask] = v.alpha_mask;
    py::list results(v.objectives.size());
    for (std::size_t k = 0; k < v.objectives.size(); ++k)
        results[k] = call_kw(v.objectives[k], kw);
    py::object losses =
        v.objectives.size() == 1 ? h.expand_dims(results[0], 0) : h.stack(results, 0);
    if (v.weighted) losses = losses * v.weights_col;
    return Head{logits, losses, h.reduce_mean(losses)};
}

// In a graph the other inputs' logits come in as one (n, K) tensor.
auto row_update(const py::object &before, const py::object &index) {
    return [before, index](const py::object &logits) -> py::object {
        return g->scatter_update(before, g->reshape(index, py::make_tuple(1, 1)), logits);
    };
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
    veskor::check_model_mode(model, /*tf=*/true);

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
    // The first logits of the stage, before any optimiser step.
    py::object orig_logits = veskor::tf_float32_logits(model(orig_input), h.float32, h.cast);
    bool seg = false;
    if (shape_of(orig_logits).size() == 4) {
        orig_logits = h.reduce_max(orig_logits, py::arg("axis") = h.spatial);
        seg = true;
    }
    veskor::check_class_count(orig_logits, vc.attr("class_list"));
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
    for (long i = 0; i < n; ++i) optimisers.push_back(optim(py::arg("learning_rate") = lr));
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
            py::object planes = h.softmax(
                veskor::tf_float32_logits(model(prep(shown)), h.float32, h.cast),
                py::arg("axis") = -1);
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

    StageView view{model, orig_input, alpha_mask, weights_col, objectives, weighted, clamp};
    const std::optional<SplitChain> chain =
        no_transforms ? std::optional<SplitChain>(SplitChain{}) : split_chain(transforms_in);
    // full: the whole turn is one graph; head: transforms and preprocessing
    // run eagerly, the model and objectives as a graph; eager: nothing is
    // traced. A graph that fails to trace at its first call hands its work
    // to the next mode down, with the same draws.
    enum class Mode { full, head, eager };
    const bool compiling = py::bool_(h.ns.attr("get")(h.s_compiled, py::bool_(true))) &&
                           own_objectives(objectives);
    Mode mode = !compiling ? Mode::eager : chain ? Mode::full : Mode::head;
    bool full_traced = false, head_traced = false;
    py::object full_fn, head_fn;
    std::vector<py::object> draw_specs;
    // A snapshot of the value a turn starts from, and what the model sees
    // of it: the logged and returned image is the one the model saw, not the
    // updated one. The variables' layout was fixed when they were made: the
    // alpha switch of the set-up decides how an input is put together.
    // Given `draws`, the transforms replay them; without, they draw eagerly.
    auto turn_input = [&](const py::object &colour, const py::object &var,
                          const py::handle &draws) -> std::pair<py::object, py::object> {
        py::object input_a =
            alpha_only ? h.concat(py::make_tuple(colour, var), py::arg("axis") = -1)
                       : h.identity(var);
        py::object transformed = no_transforms ? input_a
                                 : draws       ? replay_chain(*chain, input_a, draws)
                                               : transforms(input_a);
        if (!no_prep) transformed = prep(transformed);
        return {input_a, transformed};
    };
    if (mode != Mode::eager) {
        py::list shape;
        shape.append(1);
        for (std::size_t k = 1; k < xs.size(); ++k) shape.append(xs[k]);
        if (chain)
            draw_specs = chain_specs(
                *chain, h.tensor_spec(py::arg("shape") = shape, py::arg("dtype") = h.float32));
        head_fn = graph_function(
            veskor::closure("veskor.vision.protoflow", "generator",
                            {veskor::arg("input"), veskor::arg("transformed"),
                             veskor::arg("orig_logits"), veskor::arg("target_mask"),
                             veskor::arg("all_logits"), veskor::arg("index")},
                            [&view](veskor::Call &fc) -> py::object {
                                Head o = run_head(view, fc[0], fc[1], fc[2], fc[3],
                                                  row_update(fc[4], fc[5]));
                                return py::make_tuple(o.logits, o.losses, o.loss);
                            }),
            {"input", "transformed", "orig_logits", "target_mask", "all_logits", "index"});
    }
    if (mode == Mode::full) {
        full_fn = graph_function(
            veskor::closure(
                "veskor.vision.protoflow", "generator",
                {veskor::arg("variable"), veskor::arg("colour"), veskor::arg("orig_logits"),
                 veskor::arg("target_mask"), veskor::arg("all_logits"), veskor::arg("index"),
                 veskor::arg("draws")},
                [&view, &turn_input](veskor::Call &fc) -> py::object {
                    py::object var = fc[0];
                    Tape tape;
                    tape.watch(var);
                    auto [input_a, transformed] = turn_input(fc[1], var, fc[6]);
                    Head o = run_head(view, input_a, transformed, fc[2], fc[3],
                                      row_update(fc[4], fc[5]));
                    py::object grads = tape.gradient(o.loss, var);
                    tape.close();
                    return py::make_tuple(input_a, transformed, o.logits, o.losses, o.loss,
                                          grads);
                }),
            {"variable", "colour", "orig_logits", "target_mask", "all_logits", "index",
             "draws"});
    }

    // Each optimiser's update as a graph of its own (it holds that
    // optimiser's state); built eagerly first so the graph creates nothing.
    std::vector<py::object> apply_fns(un);
    std::vector<char> apply_traced(un, 0), apply_eager(un, mode == Mode::eager ? 1 : 0);
    auto apply_update = [&](std::size_t ix, const py::object &grads) {
        const py::object &opt = optimisers[ix];
        const py::object var = variables[ix];
        if (!apply_eager[ix]) {
            if (!apply_fns[ix]) {
                if (py::hasattr(opt, h.s_build) && py::hasattr(opt, h.s_built) &&
                    !py::bool_(opt.attr(h.s_built))) {
                    py::list vars;
                    vars.append(var);
                    opt.attr(h.s_build)(vars);
                }
                apply_fns[ix] = graph_function(
                    veskor::closure("veskor.vision.protoflow", "generator",
                                    {veskor::arg("gradient")},
                                    [opt, var](veskor::Call &fc) -> py::object {
                                        py::list pairs;
                                        pairs.append(py::make_tuple(fc[0], var));
                                        opt.attr(g->s_apply_gradients)(pairs);
                                        return py::none();
                                    }),
                    {"gradient"});
            }
            bool traced = apply_traced[ix] != 0;
            const bool ran = call_graph(apply_fns[ix], traced, grads).has_value();
            apply_traced[ix] = traced ? 1 : 0;
            if (ran) return;
            apply_eager[ix] = 1;
        }
        py::list pairs;
        pairs.append(py::make_tuple(grads, var));
        opt.attr(h.s_apply_gradients)(pairs);
    };

    // The graph functions take each input's row of the joined logits by its
    // index, made once here rather than at every turn.
    std::vector<py::object> row_index;
    if (mode != Mode::eager)
        for (std::size_t ix = 0; ix < un; ++ix)
            row_index.push_back(h.convert_to_tensor(py::int_(static_cast<long>(ix)),
                                                    py::arg("dtype") = h.int32));

    // The optimisation steps.
    py::object bar = globals.tqdm(h.range(max_steps));
    for (auto item : bar) {
        const long i = item.cast<long>();
        for (std::size_t ix = 0; ix < un; ++ix) {
            const py::object var = variables[ix];
            const py::object colour = alpha_only ? colour_rows[ix] : py::object(py::none());
            py::object input_a, transformed, loss, losses, grads = py::none();
            bool have_grads = false;
            // A graph that fails its first trace leaves the turn to the next
            // mode down, which replays the same draws.
            const bool replaying = mode != Mode::eager && chain;
            py::list draws;
            if (replaying) draws = make_draws(*chain, draw_specs);
            py::object before;
            if (mode != Mode::eager) before = concat(all_logits);
            if (mode == Mode::full) {
                if (auto r = call_graph(full_fn, full_traced, var, colour, orig_logit_rows[ix],
                                        target_rows[ix], before, row_index[ix], draws)) {
                    py::tuple t = *r;
                    input_a = t[0];
                    transformed = t[1];
                    all_logits[ix] = t[2];
                    losses = t[3];
                    loss = t[4];
                    grads = t[5];
                    have_grads = true;
                } else {
                    mode = Mode::head;
                }
            }
            std::optional<Tape> tape;
            if (!have_grads) {
                tape.emplace();
                tape->watch(var);
                std::tie(input_a, transformed) =
                    turn_input(colour, var, replaying ? py::handle(draws) : py::handle());
                std::optional<py::object> r;
                if (mode == Mode::head) {
                    r = call_graph(head_fn, head_traced, input_a, transformed,
                                   orig_logit_rows[ix], target_rows[ix], before, row_index[ix]);
                    if (!r) mode = Mode::eager;
                }
                if (r) {
                    py::tuple t = *r;
                    all_logits[ix] = t[0];
                    losses = t[1];
                    loss = t[2];
                } else {
                    Head o = run_head(view, input_a, transformed, orig_logit_rows[ix],
                                      target_rows[ix], [&](const py::object &logits) {
                                          all_logits[ix] = logits;
                                          return concat(all_logits);
                                      });
                    losses = o.losses;
                    loss = o.loss;
                }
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
                grads = tape->gradient(loss, var);
                // Nothing left to record: the optimiser and the finder run
                // outside the tape.
                tape->close();
            }
            if (grads.is_none()) grads = h.zeros_like(var);
            if (!mask_rows.empty()) grads = grads * mask_rows[ix];
            apply_update(ix, grads);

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

py::object generator_entry(veskor::Call &c) {
    return veskor::finishing_created_logger(
        [&c](py::object &created) { return generator_impl(c, created); });
}

const char *const kGeneratorDoc =
    "Optimises each row of `input` so that `model` scores it as that row's target.\n"
    "\n"
    "One stage of a run (`type` \"baseline\", \"prototype\", \"isolation\" or\n"
    "\"saliency\") on TensorFlow, images channels last: every row is its own\n"
    "tf.Variable with its own `optim` optimiser; each step applies `transforms`\n"
    "and `preprocessing`, runs the model, weights and averages the `objectives`\n"
    "and applies the gradient, logging through `logger` (created when None).\n"
    "The model is made untrainable. Returns (inputs, logits, logger) with host\n"
    "arrays.";

}  // namespace

PYBIND11_MODULE(protoflow, m) {
    veskor::register_function_type(m);

    g = new Handles();
    Handles &h = *g;
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    py::module_ tf = veskor::import_framework("tensorflow");
    m.attr("tf") = tf;
    m.attr("Logger") = py::module_::import("veskor.utils.runledger").attr("Logger");
    m.attr("LRFinder") = py::module_::import("veskor.utils.stepscout").attr("LRFinder");
    veskor::star_import(m, "veskor.lossflow");
    veskor::star_import(m, "veskor.vision.warpflow");
    veskor::star_import(m, "veskor.utils");

    h.tf = tf;
    h.float32 = tf.attr("float32");
    h.convert_to_tensor = tf.attr("convert_to_tensor");
    h.identity = tf.attr("identity");
    h.stop_gradient = tf.attr("stop_gradient");
    h.concat = tf.attr("concat");
    h.stack = tf.attr("stack");
    h.expand_dims = tf.attr("expand_dims");
    h.reduce_max = tf.attr("math").attr("reduce_max");
    h.reduce_mean = tf.attr("reduce_mean");
    h.softmax = tf.attr("nn").attr("softmax");
    h.minimum = tf.attr("minimum");
    h.ones = tf.attr("ones");
    h.zeros_like = tf.attr("zeros_like");
    h.reshape = tf.attr("reshape");
    h.variable = tf.attr("Variable");
    h.gradient_tape = tf.attr("GradientTape");
    h.image_resize = tf.attr("image").attr("resize");
    h.range = py::module_::import("builtins").attr("range");
    h.is_tensor = tf.attr("is_tensor");
    h.cast = tf.attr("cast");
    h.function = tf.attr("function");
    h.tensor_spec = tf.attr("TensorSpec");
    h.scatter_update = tf.attr("tensor_scatter_nd_update");
    h.int32 = tf.attr("int32");
    py::module_ inspect = py::module_::import("inspect");
    h.signature = inspect.attr("Signature");
    h.parameter = inspect.attr("Parameter");
    h.positional = h.parameter.attr("POSITIONAL_OR_KEYWORD");
    h.ns = m.attr("__dict__");
    h.tape_kw["watch_accessed_variables"] = py::bool_(false);
    h.no_exc = py::make_tuple(py::none(), py::none(), py::none());
    h.spatial = py::make_tuple(1, 2);
    h.colour_idx = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(-1), py::none()));
    h.alpha_idx = py::make_tuple(py::ellipsis(), py::slice(py::int_(-1), py::none(), py::none()));

    for (auto [field, name] : std::initializer_list<std::pair<py::str *, const char *>>{
             {&h.s_numpy, "numpy"},
             {&h.s_shape, "shape"},
             {&h.s_update, "update"},
             {&h.s_verbose_log, "verbose_log"},
             {&h.s_step_log, "step_log"},
             {&h.s_learning_rate, "learning_rate"},
             {&h.s_assign, "assign"},
             {&h.s_apply_gradients, "apply_gradients"},
             {&h.s_watch, "watch"},
             {&h.s_gradient, "gradient"},
             {&h.s_enter, "__enter__"},
             {&h.s_exit, "__exit__"},
             {&h.s_trainable, "trainable"},
             {&h.s_input, "input"},
             {&h.s_orig_input, "orig_input"},
             {&h.s_orig_logits, "orig_logits"},
             {&h.s_all_logits, "all_logits"},
             {&h.s_logits, "logits"},
             {&h.s_target_mask, "target_mask"},
             {&h.s_alpha_mask, "alpha_mask"},
             {&h.s_vision_config, "vision_config"},
             {&h.s_user_config, "user_config"},
             {&h.s_target_class_labels, "target_class_labels"},
             {&h.s_alpha_only, "alpha_only"},
             {&h.s_logit_clamp, "logit_clamp"},
             {&h.s_use_alpha, "use_alpha"},
             {&h.s_verbose, "verbose"},
             {&h.s_nearest, "nearest"},
             {&h.s_draws, "_draws"},
             {&h.s_replay, "_replay"},
             {&h.s_out, "_out"},
             {&h.s_module, "__module__"},
             {&h.s_build, "build"},
             {&h.s_built, "built"},
             {&h.s_compiled, "compiled"},
         })
        veskor::intern(*field, name);

    // The backend's own defaults: objective, preprocessing step and optimiser.
    const py::object logit_objective = m.attr("logit_objective");
    const py::object identity = tf.attr("identity");
    // From Keras itself, not through `tf.optimizers`: TensorFlow's lazy alias
    // stays broken for the whole process once Keras failed to load through it,
    // so a retried import would fail with a RecursionError even after Keras
    // can be imported again.
    const py::object adam =
        veskor::import_framework("keras").attr("optimizers").attr("Adam");
    veskor::def(m, "generator", veskor::generator_params(logit_objective, identity, adam),
                generator_entry, kGeneratorDoc);
    // Whether stages run their steps as graph functions where they can; off,
    // every step runs eagerly (slower, the same results up to float rounding).
    m.attr("compiled") = py::bool_(true);
}
