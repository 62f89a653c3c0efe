// One input's turn: the model and the objectives on what the model sees, and
// the turn taken part by part with its gradient check.
#include "protoflow.hpp"

#include <memory>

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

}  // namespace protoflow
