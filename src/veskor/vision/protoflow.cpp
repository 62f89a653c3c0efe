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

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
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

namespace py = pybind11;

namespace {

using veskor::call_kw;
using veskor::shape_of;

// Module handles and interned attribute names. Leaked on purpose: they must
// outlive every Python object, and destroying them after the interpreter has
// finalised would crash at exit.
struct Handles {
    py::object tf, float32, convert_to_tensor, identity, stop_gradient, concat, stack,
        expand_dims, reduce_max, reduce_mean, softmax, minimum, ones, ones_like, zeros_like,
        reshape, broadcast_to, rank, tf_shape, equal,
        variable, gradient_tape, image_resize, range, is_tensor, cast, function, tensor_spec,
        scatter_update, int32, signature, parameter, positional, var_positional, tf_variable,
        operator_not_allowed;
    // The per-thread options of graph function calls (`call_options` None
    // where this TensorFlow lacks them), the distribution context of the
    // optimiser updates, and the collection of dropped graphs.
    py::object eager_context, call_options, config_proto, rewriter_off;
    py::object has_strategy, get_replica_context;
    py::object gc_collect;
    long dropped_graphs = 0;  // since the last collection
    // The kept graph functions: model -> {key: (function, held)}, weakly
    // keyed so that a model's graphs go with it.
    py::object stores;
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
    py::str s_numpy, s_shape, s_rank, s_update, s_verbose_log, s_step_log,
        s_learning_rate, s_assign, s_apply_gradients, s_watch, s_gradient, s_enter, s_exit,
        s_trainable, s_input, s_orig_input, s_orig_logits, s_all_logits, s_logits,
        s_target_mask, s_alpha_mask, s_vision_config, s_user_config,
        s_target_class_labels, s_alpha_only, s_logit_clamp, s_use_alpha, s_verbose, s_nearest,
        s_draws, s_replay, s_out, s_module, s_build, s_built, s_compiled, s_key, s_variables,
        s_value, s_get_config, s_from_config, s_name, s_dtype, s_get_concrete_function;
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

// A gradient tape of one input's turn, or of one part of it. It watches
// only what it is told to (the optimised input, a part's input): the
// caller's model weights are never recorded. Left on every path, an
// exception included. It gives one gradient.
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
    // The gradient with `seed` as the gradient of `target` (None: ones).
    py::object gradient(const py::object &target, const py::object &source,
                        const py::object &seed) {
        return tape_.attr(g->s_gradient)(target, source, py::arg("output_gradients") = seed);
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

// ------------------------------------------------------------ compiled steps
//
// An input's turn (transforms, preprocessing, model, objectives, gradient,
// and the optimiser's update where it can join) runs as one TensorFlow graph
// function when it can: eager execution costs far more per operation than
// the work itself at these sizes. The random draws of the transforms are
// made eagerly, in the same order and from the same generators as an eager
// turn, and fed into the graph as values, so a seeded stage gives the same
// result either way (up to float rounding). What cannot be traced runs
// eagerly: a transform without separable draws, a preprocessing step that
// fails to trace, an objective that is not the package's own (it may count
// its calls or keep what it sees), an optimiser whose update fails to trace.
//
// Tracing costs far more than a step, so the graph functions outlive the
// stage: they are kept per model and found again by what decides their
// trace (the objectives, the transforms' settings, the preprocessing, the
// alpha layout, the weighting, the clamp, the optimiser's kind). Everything
// else a stage brings (its start input, its masks, its weights, its draws,
// its variables and its optimisers' state) is an argument; a new shape
// retraces.

// A graph function of `fn`, whose parameters are `names` (and `*flat` when
// `rest`). The stage's own callables are C++ and carry no Python signature,
// so one is given; their source cannot be converted either, so autograph
// stays off.
py::object graph_function(py::object fn, std::initializer_list<const char *> names,
                          bool rest = false) {
    py::list params;
    for (const char *n : names) params.append(g->parameter(py::str(n), g->positional));
    if (rest) params.append(g->parameter(py::str("flat"), g->var_positional));
    fn.attr("__signature__") = g->signature(params);
    return g->function(fn, py::arg("autograph") = false);
}

// Whether an error says the code being traced cannot run as a graph:
// TensorFlow refusing a Python operation on a graph tensor, or code asking a
// graph tensor for its value (a number, an array, `.numpy()`). Nothing else
// is: the caller's own errors, an interrupt or running out of memory are
// raised on as they are, whenever they happen.
bool untraceable(const py::error_already_set &e) {
    if (e.matches(g->operator_not_allowed)) return true;
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError) &&
        !e.matches(PyExc_NotImplementedError))
        return false;
    PyObject *text = PyObject_Str(e.value().ptr());
    if (text == nullptr) {
        // A message that cannot be made is not TensorFlow's; the error
        // itself is the one to raise.
        PyErr_Clear();
        return false;
    }
    const py::str owned = py::reinterpret_steal<py::str>(text);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(owned.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    const std::string_view message(utf8, static_cast<std::size_t>(size));
    return message.find("SymbolicTensor") != std::string_view::npos ||
           message.find("symbolic tf.Tensor") != std::string_view::npos;
}

// The calls of one graph function in a stage. The first goes through the
// function itself, which traces or finds its kept trace. When `direct`,
// every later one goes straight to the graph that call chose: finding it
// again among the function's traces (a dozen and more arguments to sort and
// compare) costs more than a small model's whole step. That holds only for
// functions whose arguments are all the stage's own (its variables, state,
// masks and draws), which keep their kinds and shapes from step to step; the
// model's part behind a caller's transforms takes what they return, whose
// shape may change, and is looked up every time.
struct GraphCalls {
    explicit GraphCalls(bool direct) : direct(direct) {}
    const bool direct;
    bool traced = false;
    py::object fn, concrete;
};

// Calls a graph function with `args`. An untraceable error at a call before
// any traced one went through gives nothing, so that the caller hands the
// work to the next mode down; once a call went through (`traced`), and for
// every other error, errors are the caller's.
std::optional<py::object> call_graph(const py::object &fn, GraphCalls &calls,
                                     const py::tuple &args) {
    if (calls.concrete && calls.fn.is(fn)) return calls.concrete(*args);
    py::object r;
    try {
        r = fn(*args);
    } catch (py::error_already_set &e) {
        if (calls.traced || !untraceable(e)) throw;
        return std::nullopt;
    }
    calls.traced = true;
    if (calls.direct) {
        calls.fn = fn;
        calls.concrete = fn.attr(g->s_get_concrete_function)(*args);
    }
    return r;
}

// The transforms as halves (eager draws, traceable replays), when every one
// of them is separable, with what identifies each in a trace key: its
// settings when it names them (`_key`), else the object itself.
struct SplitChain {
    std::vector<py::object> draws, replays, outs, keys;
};

py::object identity_key(const py::handle &obj) {
    return py::int_(reinterpret_cast<std::uintptr_t>(obj.ptr()));
}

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
        c.keys.push_back(py::hasattr(t, g->s_key) ? py::object(t.attr(g->s_key))
                                                   : py::make_tuple(identity_key(t), t));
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

// One turn's draws as one flat list of tensors, made in chain order from
// the shape and dtype each transform will see (`specs`); `sizes` gets how
// many each transform made.
py::list make_draws(const SplitChain &c, const std::vector<py::object> &specs,
                    std::vector<std::size_t> &sizes) {
    py::list flat;
    sizes.resize(c.draws.size());
    for (std::size_t k = 0; k < c.draws.size(); ++k) {
        py::tuple d = c.draws[k](specs[k]);
        sizes[k] = d.size();
        for (auto v : d)
            flat.append(py::bool_(g->is_tensor(v)) ? py::reinterpret_borrow<py::object>(v)
                                                   : g->convert_to_tensor(v));
    }
    return flat;
}

// Replays the chain on `x` with the flat draws from `first` on.
py::object replay_chain(const SplitChain &c, const std::vector<std::size_t> &sizes, py::object x,
                        const py::object &flat, std::size_t first) {
    for (std::size_t k = 0; k < c.replays.size(); ++k) {
        py::tuple args(sizes[k] + 1);
        args[0] = x;
        for (std::size_t j = 0; j < sizes[k]; ++j) args[j + 1] = flat[py::int_(first++)];
        x = c.replays[k](*args);
    }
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
    veskor::TfModel model;
    py::object orig_input, alpha_mask, weights_col;
    std::vector<py::object> objectives;
    bool weighted = false, clamp = false;
};

// `join_logits(logits)` gives every input's latest logits with this one's in
// its row: a list join when eager, a row update in a graph.
template <class Join>
Head run_head(const StageView &v, const py::object &input_a, const py::object &transformed,
              const py::object &orig_row, const py::object &target_row, Join join_logits) {
    const Handles &h = *g;
    py::object logits = v.model(transformed);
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

// What a kept graph function knows of the stage that first traced it: only
// what its key holds, so every later stage with that key agrees. The model
// is held weakly, as the store that keeps the function is keyed by it.
struct StepSpec {
    py::object model_ref;
    std::vector<py::object> objectives;
    bool weighted = false, clamp = false, alpha_only = false, no_transforms = true,
         no_prep = true;
    SplitChain chain;
    std::vector<std::size_t> draw_sizes;
    py::object prep;
    // The optimiser update run in the graph: a template optimiser of the
    // stage optimisers' kind, built on a variable of their variables'
    // shape. Each input's own state is swapped in around the update.
    py::object opt, opt_var;

    StageView view(const py::object &orig_input, const py::object &alpha_mask,
                   const py::object &weights_col) const {
        return StageView{veskor::TfModel(model_ref(), g->float32, g->cast),
                         orig_input,
                         alpha_mask,
                         weights_col,
                         objectives,
                         weighted,
                         clamp};
    }
};

// A snapshot of the value a turn starts from: the logged and returned
// image is the one the model saw, not the updated one. With alpha_only the
// variable is the alpha channel alone and joins the fixed colour rows.
py::object turn_image(const StepSpec &s, const py::object &colour, const py::object &var) {
    return s.alpha_only ? g->concat(py::make_tuple(colour, var), py::arg("axis") = -1)
                        : g->identity(var);
}

// The transforms applied to `image`: given `flat` draws they replay them;
// without, `transforms` draws eagerly.
py::object jitter(const StepSpec &s, const py::object &transforms, const py::object &image,
                  const py::object *flat) {
    return flat ? replay_chain(s.chain, s.draw_sizes, image, *flat, 0) : transforms(image);
}

// A turn's image and what the model sees of it.
std::pair<py::object, py::object> turn_input(const StepSpec &s, const py::object &transforms,
                                             const py::object &colour, const py::object &var,
                                             const py::object *flat) {
    py::object input_a = turn_image(s, colour, var);
    py::object transformed = s.no_transforms ? input_a : jitter(s, transforms, input_a, flat);
    if (!s.no_prep) transformed = s.prep(transformed);
    return {input_a, transformed};
}

// The stage whose turn this thread traces or runs, as `stage_label` names it:
// a kept graph function may be traced again by a later stage than the one
// that made it, and its messages name the stage at hand.
thread_local std::string current_stage;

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

// What one part of a turn passes back to its input. A tf.py_function whose
// body cuts the gradient gives a zero scalar in its stead (TensorFlow's
// stand-in for none), of another rank than the input. In a graph such a
// gradient has no static shape, so whether it is the stand-in shows only
// when the graph runs: `runtime` then holds the answer as a boolean tensor,
// and the gradient is spread to the input's shape so that the parts before
// it can take it.
struct PartGradient {
    py::object grad = py::none();
    bool passes = false;
    py::object runtime = py::none();
};

PartGradient part_gradient(py::object grad, const py::object &input) {
    const Handles &h = *g;
    PartGradient p;
    if (grad.is_none()) return p;
    const py::object input_rank = input.attr(h.s_shape).attr(h.s_rank);
    const py::object rank = grad.attr(h.s_shape).attr(h.s_rank);
    p.passes = true;
    if (!rank.is_none() && !input_rank.is_none()) {
        p.passes = rank.equal(input_rank);
        p.grad = grad;
        return p;
    }
    p.runtime = h.equal(h.rank(grad), h.rank(input));
    p.grad = h.broadcast_to(grad, h.tf_shape(input));
    return p;
}

// The parts of a turn's chain that run, in chain order.
std::vector<veskor::ChainPart> chain_parts(const StepSpec &s) {
    std::vector<veskor::ChainPart> parts;
    if (!s.no_transforms) parts.push_back(veskor::ChainPart::transforms);
    if (!s.no_prep) parts.push_back(veskor::ChainPart::preprocessing);
    parts.push_back(veskor::ChainPart::model);
    return parts;
}

// A turn recorded part by part, each part (the making of the image, the
// transforms, the preprocessing, the model with the objectives) on a tape
// of its own, with the gradient taken back through the parts one by one.
// Every part's backward pass runs once, as the step's gradient needs it: a
// tf.py_function's gradient can be taken once per call, so a check that
// asked the whole chain for gradients of its own before the step's would
// leave the step none. On the way back each part shows whether it passes a
// gradient to its input, which is the check. The first eager turn of a stage
// runs so, and every graph of a whole turn, whose check is made as it is
// traced.
struct SplitTurn {
    py::object input_a, transformed, grads;
    Head head;
    // The parts that ran, in chain order, and whether each passes a
    // gradient: known (`passes`) or known when the graph runs (`runtime`).
    std::vector<veskor::ChainPart> parts;
    std::vector<PartGradient> verdicts;

    // The first part, in chain order, known not to pass a gradient.
    std::optional<veskor::ChainPart> cut() const {
        for (std::size_t k = 0; k < parts.size(); ++k)
            if (!verdicts[k].passes) return parts[k];
        return std::nullopt;
    }
    // One boolean per part, in chain order, or None when every verdict is
    // known already.
    py::object runtime_verdicts() const {
        bool any = false;
        py::list flags;
        for (const auto &v : verdicts) {
            any = any || !v.runtime.is_none();
            flags.append(v.runtime.is_none() ? py::object(py::bool_(v.passes)) : v.runtime);
        }
        return any ? g->stack(flags) : py::object(py::none());
    }
};

// `head(input_a, model_input)` runs the model and the objectives.
template <class HeadFn>
SplitTurn split_turn(const StepSpec &s, const py::object &transforms, const py::object &colour,
                     const py::object &var, const py::object *flat, HeadFn head) {
    const Handles &h = *g;
    SplitTurn t;
    Tape image_tape;
    image_tape.watch(var);
    t.input_a = turn_image(s, colour, var);
    image_tape.close();

    struct Part {
        std::unique_ptr<Tape> tape;
        py::object input, output;
    };
    std::vector<Part> chain;
    py::object x = t.input_a;
    auto run_part = [&](auto fn) {
        auto tape = std::make_unique<Tape>();
        tape->watch(x);
        py::object out = fn(x);
        tape->close();
        chain.push_back(Part{std::move(tape), x, out});
        x = out;
    };
    t.parts = chain_parts(s);
    if (!s.no_transforms)
        run_part([&](const py::object &in) { return jitter(s, transforms, in, flat); });
    if (!s.no_prep) run_part([&](const py::object &in) { return s.prep(in); });
    // The objectives read the image itself: with nothing before the model,
    // it takes a copy of its own, so that its part of the gradient comes
    // apart from theirs.
    if (x.is(t.input_a)) x = h.identity(x);
    t.transformed = x;
    Tape head_tape;
    head_tape.watch(t.input_a);
    head_tape.watch(x);
    t.head = head(t.input_a, x);
    head_tape.close();

    // The logits are a target of their own with a zero seed: the model's
    // part shows whatever the objectives read, and the loss's gradient is
    // unchanged.
    py::list gs = head_tape.gradient(
        py::make_tuple(t.head.loss, t.head.logits), py::make_tuple(t.input_a, x),
        py::make_tuple(h.ones_like(t.head.loss), h.zeros_like(t.head.logits)));
    const py::object direct = gs[0];
    std::vector<PartGradient> back{part_gradient(gs[1], x)};
    // A part that passes none leaves the stage to its error; the parts
    // before it are asked with a seed of ones, so that the error names the
    // first part in the chain that cuts.
    for (std::size_t k = chain.size(); k-- > 0;) {
        const PartGradient &after = back.back();
        py::object grad = chain[k].tape->gradient(chain[k].output, chain[k].input,
                                                  after.passes ? after.grad : py::none());
        back.push_back(part_gradient(grad, chain[k].input));
    }
    t.verdicts.assign(back.rbegin(), back.rend());
    if (t.cut()) return t;

    // The chain's gradient reaches the image through its first part.
    py::object total = t.verdicts.front().grad;
    if (!direct.is_none()) total = total + direct;
    t.grads = image_tape.gradient(t.input_a, var, total);
    return t;
}

// The verdicts a graph of the whole turn gave at its first run (None when
// its trace knew them all): the first part that passes no gradient is named.
void check_runtime_verdicts(const StepSpec &s, const py::object &verdicts) {
    if (verdicts.is_none()) return;
    const std::vector<veskor::ChainPart> parts = chain_parts(s);
    const py::list passes = host(verdicts).attr("tolist")();
    for (std::size_t k = 0; k < parts.size() && k < passes.size(); ++k)
        if (!py::bool_(passes[k]))
            veskor::raise_gradient_cut(parts[k], current_stage, /*tf=*/true);
}

// The optimiser's variables as TensorFlow variables (Keras wraps its own).
py::list optimiser_state(const py::object &opt) {
    py::list out;
    for (auto v : opt.attr(g->s_variables))
        out.append(py::isinstance(v, g->tf_variable) ? py::reinterpret_borrow<py::object>(v)
                                                     : py::object(v.attr(g->s_value)));
    return out;
}

// One input's optimiser step on the template: its state in, the update, its
// state back out. Inside a graph these are a few assignments around the
// update; the values are those of the input's own optimiser.
void swapped_update(const StepSpec &s, const py::object &var, const py::object &grads,
                    const py::object &state, std::size_t first) {
    py::list template_state = s.opt.attr(g->s_variables);
    const std::size_t count = template_state.size();
    for (std::size_t k = 0; k < count; ++k)
        template_state[k].attr(g->s_assign)(state[py::int_(first + k)]);
    s.opt_var.attr(g->s_assign)(var);
    py::list pairs;
    pairs.append(py::make_tuple(grads, s.opt_var));
    // Keras first sums the gradients over the replicas. Without a
    // distribution strategy there is one replica and the sum is the gradient
    // itself, but in a graph it registers a gradient function with
    // TensorFlow for the life of the process, which holds on to the whole
    // traced graph: every new trace (a new preprocessing function each run,
    // say) would stay in memory for good. Applied in the cross-replica
    // context, the update skips the sum.
    const py::object replica =
        py::bool_(g->has_strategy()) ? py::object(py::none()) : g->get_replica_context();
    if (!replica.is_none()) {
        const py::object opt = s.opt;
        replica.attr("merge_call")(py::cpp_function(
            [opt, pairs](const py::object &) { opt.attr(g->s_apply_gradients)(pairs); }));
    } else {
        s.opt.attr(g->s_apply_gradients)(pairs);
    }
    var.attr(g->s_assign)(s.opt_var);
    for (std::size_t k = 0; k < count; ++k)
        state[py::int_(first + k)].attr(g->s_assign)(template_state[k]);
}

// Enough for every stage kind of a run (baseline, prototype and isolation
// steps, two optimiser updates, each maybe with a fallback) several times
// over: re-running with the same functions, or alternating between two
// preprocessings, finds every graph kept.
constexpr long kKeptGraphs = 16;
// Graph functions dropped from the stores between two garbage collections.
constexpr long kCollectAfter = 4;

// The graph functions of one model, kept while it lives. An entry is
// (fn, held): fn is None once its code proved untraceable (it then runs
// eagerly, without trying again); held keeps alive whatever the key names
// by identity.
//
// A store keeps the `bound` entries used last, oldest first (a dict keeps
// its order; a use moves an entry to the end). Each new preprocessing
// function, as re-running a notebook cell makes, is a new key: without a
// bound every one of them would keep its traced graphs, and the function
// itself, for as long as the model lives.
class GraphStore {
  public:
    GraphStore(py::dict entries, long bound) : entries_(std::move(entries)), bound_(bound) {}

    // The entry under `key`, moved to the end as the latest used, or None.
    py::object find(const py::tuple &key) {
        if (!entries_.contains(key)) return py::none();
        py::object entry = entries_.attr("pop")(key);
        entries_[key] = entry;
        return entry;
    }

    // Stores `entry` under `key` as the latest used and drops the oldest
    // entries beyond the bound. What a stage took out of an entry stays
    // valid when the entry is dropped: it holds what it needs itself.
    void put(const py::tuple &key, const py::object &entry) {
        if (entries_.contains(key) && PyDict_DelItem(entries_.ptr(), key.ptr()) < 0)
            throw py::error_already_set();
        entries_[key] = entry;
        trim();
    }

    // Drops the oldest entries beyond the bound: a bound lowered since the
    // store was last used applies before anything is found in it.
    void trim() {
        while (static_cast<long>(entries_.size()) > bound_) {
            Py_ssize_t pos = 0;
            PyObject *first = nullptr, *value = nullptr;
            if (!PyDict_Next(entries_.ptr(), &pos, &first, &value)) break;
            const py::object oldest = py::reinterpret_borrow<py::object>(first);
            if (PyDict_DelItem(entries_.ptr(), oldest.ptr()) < 0) throw py::error_already_set();
            // A traced graph refers to itself all over, so a dropped one is
            // freed only by a full collection, which a process holding
            // TensorFlow's millions of objects runs rarely: dropped graphs
            // would pile up in the meantime. One collection every few
            // drops (a few tenths of a second) keeps what waits small.
            if (++g->dropped_graphs >= kCollectAfter) {
                g->dropped_graphs = 0;
                g->gc_collect();
            }
        }
    }

  private:
    py::dict entries_;
    long bound_;
};

// How many graph functions each model keeps: the module's `kept_graphs`,
// read at every stage so that a change applies from the next one.
long kept_graphs_setting() {
    py::object value = g->ns.attr("get")("kept_graphs", py::int_(kKeptGraphs));
    // A count past what a long holds keeps every graph, as a large one does.
    int overflow = 0;
    const long kept = PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())
                          ? -1
                          : PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (kept == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long>::max();
    if (overflow < 0 || kept < 0)
        throw py::value_error(
            "veskor.vision.protoflow.kept_graphs must be a whole number of 0 or more (graph "
            "functions kept per model), got " +
            veskor::quoted(value));
    return kept;
}

// The store of `model` (a fresh one, kept nowhere, for a model that cannot
// be referred to weakly). `bound` is the module's `kept_graphs`.
GraphStore model_store(const py::object &model, long bound) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(model.ptr()))) return GraphStore(py::dict(), bound);
    py::object store = g->stores.attr("get")(model);
    if (store.is_none()) {
        store = py::dict();
        g->stores.attr("__setitem__")(model, store);
    }
    GraphStore kept(py::reinterpret_borrow<py::dict>(store), bound);
    kept.trim();
    return kept;
}

// A kept graph function: the one stored under `key`, else `make()` stored.
// Gives None when the key's code is known not to trace.
template <class Make>
py::object kept_function(GraphStore &store, const py::tuple &key, const py::object &held,
                         Make make) {
    py::object entry = store.find(key);
    if (!entry.is_none()) return py::reinterpret_borrow<py::tuple>(entry)[0];
    py::object fn = make();
    store.put(key, py::make_tuple(fn, held));
    return fn;
}

void mark_untraceable(GraphStore &store, const py::tuple &key, const py::object &held) {
    store.put(key, py::make_tuple(py::none(), held));
}

// Whether a class is one of Keras's own, not a caller's.
bool keras_class(const py::handle &cls) {
    const std::string module = py::str(py::getattr(cls, g->s_module, py::str("")));
    return module.rfind("keras.", 0) == 0;
}

// The kind of an optimiser, for a kept update, when one graph can serve
// every optimiser of that kind: one of Keras's own classes, which rebuild
// from their configuration and keep their state in variables. A caller's
// class is never instantiated behind its back: it updates eagerly. `var`
// fixes the shape the update is built for.
std::optional<py::tuple> optimiser_kind(const py::object &opt, const py::object &var) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(opt));
    if (!keras_class(cls) || !py::hasattr(opt, g->s_get_config) ||
        !py::hasattr(cls, g->s_from_config) || !py::hasattr(opt, g->s_variables) ||
        !py::hasattr(opt, g->s_build))
        return std::nullopt;
    py::dict config = opt.attr(g->s_get_config)();
    // Names and rates are not part of the update's graph: the rate is one
    // of the variables swapped in.
    py::dict settings;
    for (const auto &[k, v] : veskor::held_items(config))
        if (!k.equal(g->s_name) && !k.equal(g->s_learning_rate)) settings[k] = v;
    return py::make_tuple(identity_key(cls), py::repr(settings),
                          py::repr(var.attr(g->s_shape)), py::repr(var.attr(g->s_dtype)), cls,
                          config);
}

// A template optimiser for `kind`, built on a variable like `var`, or None
// when its state does not line up with `opt`'s variable for variable.
py::object template_optimiser(const py::tuple &kind, const py::object &opt,
                              const py::object &var, py::object &template_var) {
    py::object cls = kind[4];
    py::object tmpl = cls.attr(g->s_from_config)(kind[5]);
    template_var = g->variable(g->zeros_like(var), py::arg("trainable") = true);
    py::list vars;
    vars.append(template_var);
    tmpl.attr(g->s_build)(vars);
    py::list mine = optimiser_state(opt), theirs = optimiser_state(tmpl);
    if (mine.size() != theirs.size()) return py::none();
    for (std::size_t k = 0; k < mine.size(); ++k)
        if (!mine[k].attr(g->s_shape).equal(theirs[k].attr(g->s_shape)) ||
            !mine[k].attr(g->s_dtype).equal(theirs[k].attr(g->s_dtype)))
            return py::none();
    return tmpl;
}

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
                    r = call_graph(fn, full_calls, py::tuple(args));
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
    h.ones_like = tf.attr("ones_like");
    h.broadcast_to = tf.attr("broadcast_to");
    h.rank = tf.attr("rank");
    h.tf_shape = tf.attr("shape");
    h.equal = tf.attr("equal");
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
    h.var_positional = h.parameter.attr("VAR_POSITIONAL");
    h.tf_variable = tf.attr("Variable");
    h.operator_not_allowed = tf.attr("errors").attr("OperatorNotAllowedInGraphError");
    {
        py::module_ eager = py::module_::import("tensorflow.python.eager.context");
        h.eager_context = py::getattr(eager, "context", py::none());
        h.call_options = py::getattr(eager, "FunctionCallOptions", py::none());
        if (h.eager_context.is_none()) h.call_options = py::none();
        h.config_proto = py::module_::import("tensorflow.core.protobuf.config_pb2")
                             .attr("ConfigProto");
        h.rewriter_off = py::module_::import("tensorflow.core.protobuf.rewriter_config_pb2")
                             .attr("RewriterConfig")
                             .attr("OFF");
    }
    h.has_strategy = tf.attr("distribute").attr("has_strategy");
    h.get_replica_context = tf.attr("distribute").attr("get_replica_context");
    h.gc_collect = py::module_::import("gc").attr("collect");
    h.stores = py::module_::import("weakref").attr("WeakKeyDictionary")();
    h.ns = m.attr("__dict__");
    h.tape_kw["watch_accessed_variables"] = py::bool_(false);
    h.no_exc = py::make_tuple(py::none(), py::none(), py::none());
    h.spatial = py::make_tuple(1, 2);
    h.colour_idx = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(-1), py::none()));
    h.alpha_idx = py::make_tuple(py::ellipsis(), py::slice(py::int_(-1), py::none(), py::none()));

    for (auto [field, name] : std::initializer_list<std::pair<py::str *, const char *>>{
             {&h.s_numpy, "numpy"},
             {&h.s_shape, "shape"},
             {&h.s_rank, "rank"},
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
             {&h.s_key, "_key"},
             {&h.s_variables, "variables"},
             {&h.s_value, "value"},
             {&h.s_get_config, "get_config"},
             {&h.s_from_config, "from_config"},
             {&h.s_get_concrete_function, "get_concrete_function"},
             {&h.s_name, "name"},
             {&h.s_dtype, "dtype"},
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
    // How many graph functions each model keeps, the ones used last: each
    // new preprocessing function (or objective list, transform setting,
    // input shape) traces new ones, and what is traced costs memory while
    // it is kept.
    m.attr("kept_graphs") = py::int_(kKeptGraphs);
}
