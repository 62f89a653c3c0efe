// Shared declarations of the TensorFlow prototype stage
// (veskor.vision.protoflow).
//
// The module is split by concern: module.cpp (the module definition),
// handles.cpp (the handles looked up when the module loads), graphs.cpp (the
// compiled graph functions, the store that keeps them per model, and the
// optimiser update they run), draws.cpp (the transforms' draws and their
// replays), turn.cpp (one input's turn and its gradient check) and stage.cpp
// (the stage, `generator`).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/gradient_reach.hpp"
#include "common/model_call.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace protoflow __attribute__((visibility("hidden"))) {

namespace py = pybind11;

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
    // What tells a tf.py_function that cuts behind other operations from
    // another failure of a backward pass: TensorFlow's store of the tapes of
    // py_function calls (None where this TensorFlow has none) and the error
    // its backward pass fails with.
    py::object tape_cache, invalid_argument, executing_eagerly, tf_range, tf_size,
        simple_namespace;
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

// handles.cpp: the handles, made once when the module loads, and what every
// part reads with them.
extern Handles *g;
void init_handles(py::module_ &m, const py::module_ &tf);
py::object host(const py::object &t);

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

// graphs.cpp: the compiled graph functions, their calls, the store that
// keeps them and the optimiser update they run.
py::object graph_function(py::object fn, std::initializer_list<const char *> names,
                          bool rest = false);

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

std::optional<py::object> call_graph(const py::object &fn, GraphCalls &calls,
                                     const py::tuple &args);

// draws.cpp: the transforms' draws and their replays.
// The transforms as halves (eager draws, traceable replays), when every one
// of them is separable, with what identifies each in a trace key: its
// settings when it names them (`_key`), else the object itself.
struct SplitChain {
    std::vector<py::object> draws, replays, outs, keys;
};

py::object identity_key(const py::handle &obj);
std::optional<SplitChain> split_chain(const py::handle &transforms);
std::vector<py::object> chain_specs(const SplitChain &c, py::object spec);
py::list make_draws(const SplitChain &c, const std::vector<py::object> &specs,
                    std::vector<std::size_t> &sizes);
py::object replay_chain(const SplitChain &c, const std::vector<std::size_t> &sizes, py::object x,
                        const py::object &flat, std::size_t first);

// turn.cpp: one input's turn and its gradient check.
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

// Gives every input's latest logits with one input's new ones in its row.
using JoinLogits = std::function<py::object(const py::object &)>;
Head run_head(const StageView &v, const py::object &input_a, const py::object &transformed,
              const py::object &orig_row, const py::object &target_row, JoinLogits join_logits);
JoinLogits row_update(const py::object &before, const py::object &index);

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

std::pair<py::object, py::object> turn_input(const StepSpec &s, const py::object &transforms,
                                             const py::object &colour, const py::object &var,
                                             const py::object *flat);

// The stage whose turn this thread traces or runs (stage.cpp).
extern thread_local std::string current_stage;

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
    // Where TensorFlow's own backward pass of the part failed on such a
    // stand-in behind other operations: its error.
    std::optional<py::error_already_set> failure;
};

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

// Runs the model and the objectives of a turn: (input_a, model_input).
using TurnHead = std::function<Head(const py::object &, const py::object &)>;
SplitTurn split_turn(const StepSpec &s, const py::object &transforms, const py::object &colour,
                     const py::object &var, const py::object *flat, TurnHead head);
void check_runtime_verdicts(const StepSpec &s, const py::object &verdicts);
// After the first run of a graph of the whole turn failed with `error`:
// names the cut when a tf.py_function that cuts, in the preprocessing (run
// again on `image`) or the model (on `model_input`), is what failed.
void name_py_function_cut(py::error_already_set &error, const StepSpec &s,
                          const py::object &image, const py::object &model_input);

// graphs.cpp, the optimisers' update and the store.
py::list optimiser_state(const py::object &opt);
void swapped_update(const StepSpec &s, const py::object &var, const py::object &grads,
                    const py::object &state, std::size_t first);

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

long kept_graphs_setting();
GraphStore model_store(const py::object &model, long bound);
py::object kept_function(GraphStore &store, const py::tuple &key, const py::object &held,
                         std::function<py::object()> make);
void mark_untraceable(GraphStore &store, const py::tuple &key, const py::object &held);
bool keras_class(const py::handle &cls);
std::optional<py::tuple> optimiser_kind(const py::object &opt, const py::object &var);
py::object template_optimiser(const py::tuple &kind, const py::object &opt,
                              const py::object &var, py::object &template_var);

// stage.cpp: the stage, the module's `generator`.
py::object generator_entry(veskor::Call &c);

}  // namespace protoflow
