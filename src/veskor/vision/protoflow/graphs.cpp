// The compiled graph functions, their calls, the store that keeps them per
// model, and the optimisers' update that runs in them.
#include "protoflow.hpp"

#include <limits>
#include <string_view>

namespace protoflow {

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
                          bool rest) {
    py::list params;
    for (const char *n : names) params.append(g->parameter(py::str(n), g->positional));
    if (rest) params.append(g->parameter(py::str("flat"), g->var_positional));
    fn.attr("__signature__") = g->signature(params);
    return g->function(fn, py::arg("autograph") = false);
}

namespace {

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

}  // namespace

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
py::object kept_function(GraphStore &store, const py::tuple &key, const py::object &held,
                         std::function<py::object()> make) {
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

}  // namespace protoflow
