// One input's turn: the model and the objectives on what the model sees, and
// the turn taken part by part with its gradient check.
#include "protoflow.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace protoflow {

// `join_logits(logits)` gives every input's latest logits with this one's in
// its row: a list join when eager, a row update in a graph.
Head run_head(const StageView &v, const py::object &input_a, const py::object &transformed,
              const py::object &orig_row, const py::object &target_row, JoinLogits join_logits) {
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
JoinLogits row_update(const py::object &before, const py::object &index) {
    return [before, index](const py::object &logits) -> py::object {
        return g->scatter_update(before, g->reshape(index, py::make_tuple(1, 1)), logits);
    };
}

namespace {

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

}  // namespace

// A turn's image and what the model sees of it.
std::pair<py::object, py::object> turn_input(const StepSpec &s, const py::object &transforms,
                                             const py::object &colour, const py::object &var,
                                             const py::object *flat) {
    py::object input_a = turn_image(s, colour, var);
    py::object transformed = s.no_transforms ? input_a : jitter(s, transforms, input_a, flat);
    if (!s.no_prep) transformed = s.prep(transformed);
    return {input_a, transformed};
}

namespace {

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

// ------------------------------------------ a tf.py_function that cuts
//
// A tf.py_function whose body gives its input no gradient hands the
// backward pass a zero scalar in its stead. At the border of a part the
// check sees it (`part_gradient`); behind other operations of the part their
// own gradients fail on it first, with an InvalidArgumentError. Only such an
// error is taken for the cut, and only when running the part again shows
// it: one of the py_functions it calls gives an input no gradient, and with
// zeros for that input nothing reaches the part's own input. Any other
// failure, and a part whose input still gets a gradient along another way,
// is raised as TensorFlow raised it.

using PartFn = std::function<py::object(const py::object &)>;

// In place of the tape TensorFlow keeps for one py_function call's backward
// pass: it gives what that tape gives, but zeros for an input that the body
// gave no gradient, which `cut` notes.
py::object zero_filling_tape(py::object tape, std::shared_ptr<bool> cut) {
    return g->simple_namespace(
        py::arg("gradient") = py::cpp_function(
            [tape, cut](const py::object &target, const py::object &sources,
                        const py::object &output_gradients) -> py::object {
                py::object given = tape.attr(g->s_gradient)(
                    target, sources, py::arg("output_gradients") = output_gradients);
                // A py_function's inputs are a list; anything else is left
                // as the tape gives it.
                if (!PyList_Check(sources.ptr()) || !PyList_Check(given.ptr())) return given;
                const py::list inputs = py::reinterpret_borrow<py::list>(sources);
                py::list grads = py::reinterpret_borrow<py::list>(given);
                for (std::size_t k = 0; k < grads.size() && k < inputs.size(); ++k) {
                    if (!grads[k].is_none() || !py::bool_(g->is_tensor(inputs[k]))) continue;
                    const py::object dtype = inputs[k].attr(g->s_dtype);
                    if (!py::bool_(dtype.attr("is_floating")) &&
                        !py::bool_(dtype.attr("is_complex")))
                        continue;
                    *cut = true;
                    grads[k] = g->zeros_like(inputs[k]);
                }
                return grads;
            },
            py::arg("target"), py::arg("sources"), py::arg("output_gradients") = py::none()));
}

// The tapes TensorFlow keeps for the py_function calls of one run of a part.
// Its backward pass drops those it uses; the others are dropped when the
// run is over, however it ends.
struct FreshTapes {
    explicit FreshTapes(py::dict cache) : cache(std::move(cache)) {}
    ~FreshTapes() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        // Nothing here can fail but for a key gone meanwhile, which is as
        // good as dropped; an error already in flight is the one to see.
        for (auto key : keys)
            if (PyDict_DelItem(cache.ptr(), key.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    FreshTapes(const FreshTapes &) = delete;
    FreshTapes &operator=(const FreshTapes &) = delete;

    py::dict cache;
    py::list keys;
};

// Runs `fn` on a copy of `input` and takes its backward pass with the tapes
// of the py_functions it calls filled in with zeros: whether one of them
// gave an input no gradient and nothing then reaches `input`. The seed
// differs from one output value to the next, so that values that cancel out
// under a seed of ones (logits less their mean, say) still count.
bool cuts_in_py_function(const PartFn &fn, const py::object &input) {
    const Handles &h = *g;
    if (!PyDict_Check(h.tape_cache.ptr())) return false;
    const py::dict cache = py::reinterpret_borrow<py::dict>(h.tape_cache);
    const py::set before = py::reinterpret_steal<py::set>(PySet_New(cache.ptr()));
    if (!before) throw py::error_already_set();
    FreshTapes fresh(cache);
    const py::object x = h.identity(input);
    Tape tape;
    tape.watch(x);
    const py::object out = fn(x);
    tape.close();
    for (auto item : cache)
        if (!before.contains(item.first)) fresh.keys.append(item.first);
    if (fresh.keys.empty()) return false;
    auto cut = std::make_shared<bool>(false);
    for (auto key : fresh.keys) {
        // (tape, inputs, outputs); kept otherwise by another TensorFlow,
        // which this cannot read.
        const py::object entry = cache[key];
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return false;
        const py::tuple call = py::reinterpret_borrow<py::tuple>(entry);
        cache[key] = py::make_tuple(zero_filling_tape(call[0], cut), call[1], call[2]);
    }
    const py::object seed =
        h.reshape(h.cast(h.tf_range(1, h.tf_size(out) + py::int_(1)), out.attr(h.s_dtype)),
                  h.tf_shape(out));
    py::object grad;
    try {
        grad = tape.gradient(out, x, seed);
    } catch (py::error_already_set &e) {
        // Another operation fails even so: not the cut's doing.
        if (!e.matches(h.invalid_argument)) throw;
        return false;
    }
    return *cut && (grad.is_none() || !py::bool_(host(grad).attr("any")()));
}

// Whether `error`, raised by the backward pass of a part that runs as `fn`
// on `input`, is a tf.py_function in it that cuts.
bool py_function_cut(const py::error_already_set &error, const PartFn &fn,
                     const py::object &input) {
    return error.matches(g->invalid_argument) && py::bool_(g->executing_eagerly()) &&
           cuts_in_py_function(fn, input);
}

PartFn model_of(const StepSpec &s) {
    return [model = veskor::TfModel(s.model_ref(), g->float32, g->cast)](
               const py::object &x) { return model(x); };
}

PartFn preprocessing_of(const StepSpec &s) {
    return [prep = s.prep](const py::object &x) { return prep(x); };
}

// The verdict of a part whose backward pass failed on a py_function's cut.
PartGradient failed_on_cut(const py::error_already_set &error) {
    PartGradient p;
    p.failure = error;
    return p;
}

}  // namespace

// `head(input_a, model_input)` runs the model and the objectives.
SplitTurn split_turn(const StepSpec &s, const py::object &transforms, const py::object &colour,
                     const py::object &var, const py::object *flat, TurnHead head) {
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
    py::object direct = py::none();
    std::vector<PartGradient> back;
    try {
        py::list gs = head_tape.gradient(
            py::make_tuple(t.head.loss, t.head.logits), py::make_tuple(t.input_a, x),
            py::make_tuple(h.ones_like(t.head.loss), h.zeros_like(t.head.logits)));
        direct = gs[0];
        back.push_back(part_gradient(gs[1], x));
    } catch (py::error_already_set &e) {
        if (!py_function_cut(e, model_of(s), x)) throw;
        back.push_back(failed_on_cut(e));
    }
    // A part that passes none leaves the stage to its error; the parts
    // before it are asked with a seed of ones, so that the error names the
    // first part in the chain that cuts.
    for (std::size_t k = chain.size(); k-- > 0;) {
        const PartGradient &after = back.back();
        py::object grad;
        try {
            grad = chain[k].tape->gradient(chain[k].output, chain[k].input,
                                           after.passes ? after.grad : py::none());
        } catch (py::error_already_set &e) {
            if (t.parts[k] != veskor::ChainPart::preprocessing ||
                !py_function_cut(e, preprocessing_of(s), chain[k].input))
                throw;
            back.push_back(failed_on_cut(e));
            continue;
        }
        back.push_back(part_gradient(grad, chain[k].input));
    }
    t.verdicts.assign(back.rbegin(), back.rend());
    for (std::size_t k = 0; k < t.verdicts.size(); ++k) {
        if (t.verdicts[k].passes) continue;
        if (t.verdicts[k].failure)
            veskor::raise_gradient_cut_from(*t.verdicts[k].failure, t.parts[k], current_stage,
                                            /*tf=*/true);
        break;
    }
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

void name_py_function_cut(py::error_already_set &error, const StepSpec &s,
                          const py::object &image, const py::object &model_input) {
    if (!s.no_prep && py_function_cut(error, preprocessing_of(s), image))
        veskor::raise_gradient_cut_from(error, veskor::ChainPart::preprocessing, current_stage,
                                        /*tf=*/true);
    if (py_function_cut(error, model_of(s), model_input))
        veskor::raise_gradient_cut_from(error, veskor::ChainPart::model, current_stage,
                                        /*tf=*/true);
}

}  // namespace protoflow
