// The transforms' draws and their replays: a turn's random draws are made
// eagerly and replayed, as values, in a graph of the turn.
#include "protoflow.hpp"

#include <cstdint>

namespace protoflow {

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

}  // namespace protoflow
