// The handles: every module, function and attribute name the stage touches,
// looked up once when the module loads.
#include "protoflow.hpp"

#include <initializer_list>
#include <utility>

namespace protoflow {

// Null until `init_handles` runs when the module loads; every file reads TensorFlow and its
// attribute names through this one pointer, so no handle may be used before the module definition
// has called it.
Handles *g = nullptr;

// Eager tensor to host array.
py::object host(const py::object &t) { return t.attr(g->s_numpy)(); }

// Builds the handles in one pass, reading each attribute once so that the step loop never looks
// them up again; the module definition calls it after TensorFlow and the star imports are in
// place.
void init_handles(py::module_ &m, const py::module_ &tf) {
    g = new Handles();
    Handles &h = *g;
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
    // The callable that makes new variables (the template optimiser's variable is built with it);
    // `tf_variable` below is the same class, kept for `isinstance` checks on optimiser state.
    h.variable = tf.attr("Variable");
    h.gradient_tape = tf.attr("GradientTape");
    h.image_resize = tf.attr("image").attr("resize");
    // Python's own `range`, not TensorFlow's, which is `tf_range` below.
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
    // A TensorFlow without this internal store leaves None, but the module itself must still
    // import.
    h.tape_cache = py::getattr(py::module_::import("tensorflow.python.ops.script_ops"),
                               "tape_cache", py::none());
    h.invalid_argument = tf.attr("errors").attr("InvalidArgumentError");
    h.executing_eagerly = tf.attr("executing_eagerly");
    h.tf_range = tf.attr("range");
    h.tf_size = tf.attr("size");
    h.simple_namespace = py::module_::import("types").attr("SimpleNamespace");
    {
        py::module_ eager = py::module_::import("tensorflow.python.eager.context");
        h.eager_context = py::getattr(eager, "context", py::none());
        h.call_options = py::getattr(eager, "FunctionCallOptions", py::none());
        // A call options class without a context to apply it to is useless, so both become None
        // together and a None `call_options` covers both.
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
    // Keyed weakly by model, so a model's kept graphs go once the model does; a model that cannot
    // be weakly referred to never enters it.
    h.stores = py::module_::import("weakref").attr("WeakKeyDictionary")();
    // The module's live namespace, not a copy: a later `protoflow.kept_graphs = 4` is read by
    // `kept_graphs_setting` at the next stage.
    h.ns = m.attr("__dict__");
    // Makes every `Tape` record only what it is told to watch, keeping the model's weights off the
    // tape.
    h.tape_kw["watch_accessed_variables"] = py::bool_(false);
    // Passed to `__exit__` as a clean exit with no exception.
    h.no_exc = py::make_tuple(py::none(), py::none(), py::none());
    // Axes 1 and 2 of a channels-last batch: height and width.
    h.spatial = py::make_tuple(1, 2);
    h.colour_idx = py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(-1), py::none()));
    // The slice keeps the channel axis: an (n, h, w, 4) image splits into colour (n, h, w, 3) and
    // alpha (n, h, w, 1).
    h.alpha_idx = py::make_tuple(py::ellipsis(), py::slice(py::int_(-1), py::none(), py::none()));

    // Pairs each name field with its text, so a field and its name cannot drift apart; each is
    // interned once here.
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
}

}  // namespace protoflow
