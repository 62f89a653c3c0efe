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

#include <string>
#include <vector>

#include "common/pyfunc.hpp"
#include "common/stage_guard.hpp"

namespace py = pybind11;

namespace {

// Module handles and interned attribute names. Leaked on purpose: they must
// outlive every Python object, and destroying them after the interpreter has
// finalised would crash at exit.
struct Handles {
    py::object tf, float32, convert_to_tensor, identity, stop_gradient, concat, stack,
        expand_dims, reduce_max, reduce_mean, softmax, minimum, ones, zeros_like, reshape,
        variable, gradient_tape, image_resize, range, is_tensor, cast;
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
        s_target_mask, s_alpha_mask, s_mode, s_vision_config, s_user_config,
        s_target_class_labels, s_alpha_only, s_logit_clamp, s_use_alpha, s_verbose, s_nearest;
};

Handles *g = nullptr;

// `from <name> import *`: the module's `__all__` when it declares one, else
// every name of its namespace that does not begin with an underscore.
void star_import(py::module_ &into, const char *name) {
    py::module_ src = py::module_::import(name);
    py::object names;
    if (py::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else {
        py::list public_names;
        for (auto item : py::reinterpret_borrow<py::dict>(src.attr("__dict__"))) {
            const std::string key = py::str(item.first).cast<std::string>();
            if (!key.empty() && key[0] != '_') public_names.append(item.first);
        }
        names = public_names;
    }
    for (auto n : names) into.attr(py::reinterpret_borrow<py::str>(n)) = src.attr(n);
}

// Calls `fn(**kwargs)` without copying the keyword dictionary.
py::object call_kw(py::handle fn, const py::dict &kwargs) {
    static PyObject *const empty = PyTuple_New(0);  // never destroyed: see Handles
    PyObject *r = PyObject_Call(fn.ptr(), empty, kwargs.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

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

std::vector<long> shape_of(const py::object &t) {
    std::vector<long> s;
    for (auto d : t.attr(g->s_shape)) s.push_back(d.cast<long>());
    return s;
}

std::string shape_text(const std::vector<long> &s) {
    std::string out = "(";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) out += ", ";
        out += std::to_string(s[k]);
    }
    if (s.size() == 1) out += ",";
    return out + ")";
}

py::slice rows(long start, long stop) {
    return py::slice(py::int_(start), py::int_(stop), py::none());
}

std::string repr_text(py::handle h) { return py::repr(h).cast<std::string>(); }

// An integer setting, checked before the stage does anything.
long int_setting(py::handle section, const char *section_name, const char *name, long minimum) {
    py::object v = section.attr(name);
    bool ok = PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr());
    long value = 0;
    if (ok) {
        value = PyLong_AsLong(v.ptr());
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            ok = false;
        }
    }
    if (!ok || value < minimum)
        throw py::value_error(std::string(section_name) + "." + name +
                              " must be an integer of at least " + std::to_string(minimum) +
                              ", got " + repr_text(v));
    return value;
}

double number_setting(py::handle section, const char *section_name, const char *name) {
    py::object v = section.attr(name);
    double value = PyFloat_AsDouble(v.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(std::string(section_name) + "." + name + " must be a number, got " +
                              repr_text(v));
    }
    return value;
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
    const std::vector<long> ms = shape_of(mask);
    const long n = xs[0], h = xs[1], w = xs[2], c = xs[3];
    const std::vector<long> batch{n, h, w, c}, one{h, w, c}, one_b{1, h, w, c},
        batch_a{n, h, w, 1}, one_a{h, w, 1}, one_ab{1, h, w, 1};
    if (ms == batch || (alpha_only && ms == batch_a)) {
        for (long i = 0; i < n; ++i) {
            py::object row = mask[rows(i, i + 1)];
            if (alpha_only) row = row[g->alpha_idx];
            out.push_back(row);
        }
        return out;
    }
    py::object shared;
    if (ms == one || ms == one_b) {
        shared = g->reshape(mask, py::make_tuple(1, h, w, c));
        if (alpha_only) shared = shared[g->alpha_idx];
    } else if (alpha_only && (ms == one_a || ms == one_ab)) {
        shared = g->reshape(mask, py::make_tuple(1, h, w, 1));
    } else {
        std::string accepted = "one input's shape " + shape_text(one) + " or " +
                               shape_text(one_b) + ", or the whole batch's shape " +
                               shape_text(batch);
        if (alpha_only)
            accepted += ", or a single channel " + shape_text(one_a) + ", " +
                        shape_text(one_ab) + " or " + shape_text(batch_a);
        throw py::value_error("input_mask must have " + accepted + "; got " + shape_text(ms));
    }
    out.assign(static_cast<std::size_t>(n), shared);
    return out;
}

py::object global(const py::dict &ns, const char *name) {
    PyObject *v = PyDict_GetItemString(ns.ptr(), name);
    if (v == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool verbose_above_zero(py::handle user_config) {
    py::object v = user_config.attr(g->s_verbose);
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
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

py::object generator_impl(veskor::Call &c, py::object &created_logger) {
    const Handles &h = *g;
    py::object config = c[0], model = c[1], target_mask_in = c[2], input_in = c[3],
               objectives_in = c[4], weights_in = c[5], transforms_in = c[6],
               preprocessing = c[7], post_processing_in = c[8], optim = c[9],
               alpha_mask = c[10], input_mask_in = c[11], type = c[12], base_classes = c[13],
               logger = c[14];

    const bool is_prototype = type.equal(py::str("prototype"));
    const bool is_baseline = type.equal(py::str("baseline"));
    py::object vc = config.attr(h.s_vision_config);
    py::object uc = config.attr(h.s_user_config);

    // Settings first: a stage that cannot run must fail before it creates a
    // logger or freezes the caller's model.
    const long max_steps = int_setting(vc, "vision_config", "max_steps", 1);
    const long log_freq = int_setting(vc, "vision_config", "log_freq", 1);
    const bool sweep_type = is_prototype || is_baseline;
    long find_lr_steps = 0;
    if (sweep_type) {
        find_lr_steps = int_setting(vc, "vision_config", "find_lr_steps", 0);
        if (find_lr_steps > 0) {
            const long windows = int_setting(vc, "vision_config", "num_lr_windows", 1);
            if (find_lr_steps < windows)
                throw py::value_error("vision_config.find_lr_steps (" +
                                      std::to_string(find_lr_steps) +
                                      ") must be at least vision_config.num_lr_windows (" +
                                      std::to_string(windows) + ") so that every window gets a step");
            if (find_lr_steps > max_steps)
                throw py::value_error("vision_config.find_lr_steps (" +
                                      std::to_string(find_lr_steps) +
                                      ") must not exceed vision_config.max_steps (" +
                                      std::to_string(max_steps) + ")");
            if (!(number_setting(vc, "vision_config", "min_lr") > 0.0))
                throw py::value_error("vision_config.min_lr must be above 0 for the "
                                      "learning-rate sweep, got " +
                                      repr_text(vc.attr("min_lr")));
        }
    }
    std::vector<py::object> objectives;
    for (auto o : objectives_in) objectives.push_back(py::reinterpret_borrow<py::object>(o));
    if (objectives.empty()) throw py::value_error("objectives must hold at least one objective");

    // The variables below copy their rows: the caller's array is only read.
    py::object x = to_float32(input_in);
    const std::vector<long> xs = shape_of(x);
    if (xs.size() != 4)
        throw py::value_error("input must be a batch of images (N, H, W, C), got shape " +
                              shape_text(xs));
    const long n = xs[0];
    if (n < 1) throw py::value_error("input must hold at least one input, got a batch of 0");
    py::object target_mask = to_float32(target_mask_in);
    const std::vector<long> ts = shape_of(target_mask);
    if (ts.size() != 2 || ts[0] != n)
        throw py::value_error("target_mask must have one row per input (" + std::to_string(n) +
                              " rows, one column per class), got shape " + shape_text(ts));
    const auto m_count = static_cast<long>(objectives.size());
    py::object weights;
    bool weighted = !weights_in.is_none();
    if (!weighted) {
        weights = h.ones(py::int_(m_count));
    } else {
        weights = to_float32(weights_in);
        py::object flat = h.reshape(weights, py::make_tuple(-1));
        const long count = shape_of(flat)[0];
        if (count != 1 && count != m_count)
            throw py::value_error("objective_weights must hold one weight per objective (" +
                                  std::to_string(m_count) + ") or a single weight, got " +
                                  std::to_string(count));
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

    py::object tqdm = global(h.ns, "tqdm"), logger_cls = global(h.ns, "Logger"),
               lrfinder_cls = global(h.ns, "LRFinder"), compose = global(h.ns, "compose"),
               add_alpha = global(h.ns, "add_alpha");

    // Stage set-up. The logger gets the caller's objects before any
    // conversion: it reads each row's classes from the host mask.
    if (logger.is_none()) {
        logger = logger_cls(config, target_mask_in, objectives_in, transforms_in, base_classes,
                            type);
        created_logger = logger;
    } else {
        logger.attr(h.s_update)(config, target_mask_in, objectives_in, transforms_in,
                                base_classes, type);
    }
    py::object post_processing = compose(post_processing_in);
    if (!alpha_mask.is_none()) alpha_mask = h.convert_to_tensor(alpha_mask);
    model.attr(h.s_trainable) = py::bool_(false);
    py::object prep = compose(preprocessing);

    // The starting input the model and the objectives compare against has
    // no alpha channel whenever alpha handling is on.
    const bool alpha_handling = py::bool_(vc.attr(h.s_use_alpha)) || alpha_only;
    py::object start = h.stop_gradient(h.identity(x));
    if (alpha_handling) start = start[h.colour_idx];
    py::object orig_input = prep(start);
    py::object orig_logits = model(orig_input);
    bool seg = false;
    if (shape_of(orig_logits).size() == 4) {
        orig_logits = h.reduce_max(orig_logits, py::arg("axis") = h.spatial);
        seg = true;
    }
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
    py::object lr = sweep_type ? py::object(vc.attr("lr")) : py::object(vc.attr("isolation_lr"));
    const bool find_lr = sweep_type && find_lr_steps > 0;
    std::vector<py::object> stepscouts;
    if (find_lr) {
        lr = vc.attr("min_lr");
        py::object labels = logger.attr(h.s_target_class_labels);
        for (long i = 0; i < n; ++i)
            stepscouts.push_back(lrfinder_cls(
                h.identity(variables[static_cast<std::size_t>(i)]), vc.attr("min_lr"),
                vc.attr("max_lr"), vc.attr("num_lr_windows"), vc.attr("find_lr_steps"),
                vc.attr("stop_lr_early"), vc.attr(h.s_mode), labels[py::int_(i)]));
    }
    py::list lrs(n);
    for (long i = 0; i < n; ++i) lrs[static_cast<std::size_t>(i)] = lr;
    std::vector<py::object> optimisers;
    for (long i = 0; i < n; ++i) optimisers.push_back(optim(py::arg("learning_rate") = lr));
    py::object transforms_a = add_alpha();
    py::object transforms = compose(transforms_in);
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
            py::object planes = h.softmax(model(prep(shown)), py::arg("axis") = -1);
            seg_mask = host(h.image_resize(planes, size_hw, py::arg("method") = h.s_nearest));
        }
        logger.attr(h.s_verbose_log)(step, host(concat(all_logits)), host_probs(),
                                     host(concat(all_losses, -1)), lrs,
                                     host(concat(all_transformed)), host(post_proc),
                                     host(collapsed), host(orig_logits), seg_mask,
                                     py::arg("final") = final);
    };

    // An empty preprocessing or transform list composes to the identity:
    // such a chain is not called at all.
    auto is_identity = [](const py::object &chain) {
        return chain.is_none() || (PyList_Check(chain.ptr()) && PyList_GET_SIZE(chain.ptr()) == 0);
    };
    const bool no_transforms = is_identity(transforms_in);
    const bool no_prep = is_identity(preprocessing);

    // The optimisation steps.
    py::object bar = tqdm(h.range(max_steps));
    for (auto item : bar) {
        const long i = item.cast<long>();
        for (std::size_t ix = 0; ix < un; ++ix) {
            const py::object var = variables[ix];
            Tape tape;
            tape.watch(var);
            // A snapshot of the value this turn starts from: the logged and
            // returned image is the one the model saw, not the updated one.
            // The variables' layout was fixed when they were made: the alpha
            // switch of the set-up decides how an input is put together.
            py::object input_a = alpha_only
                                     ? h.concat(py::make_tuple(colour_rows[ix], var),
                                                py::arg("axis") = -1)
                                     : h.identity(var);
            all_inputs_a[ix] = input_a;
            py::object transformed = no_transforms ? input_a : transforms(input_a);
            if (!no_prep) transformed = prep(transformed);
            all_transformed[ix] = transformed;
            py::object logits = model(transformed);
            if (py::len(logits.attr(h.s_shape)) == 4)
                logits = h.reduce_max(logits, py::arg("axis") = h.spatial);
            all_logits[ix] = logits;
            if (!is_prototype && py::bool_(vc.attr(h.s_logit_clamp)))
                logits = h.minimum(logits, orig_logit_rows[ix]);

            // Every objective of the turn sees the same values; they only
            // read them.
            py::dict kw;
            kw[h.s_input] = input_a;
            kw[h.s_orig_input] = orig_input;
            kw[h.s_orig_logits] = orig_logit_rows[ix];
            kw[h.s_all_logits] = concat(all_logits);
            kw[h.s_logits] = logits;
            kw[h.s_target_mask] = target_rows[ix];
            kw[h.s_alpha_mask] = alpha_mask;
            py::list results(objectives.size());
            for (std::size_t k = 0; k < objectives.size(); ++k)
                results[k] = call_kw(objectives[k], kw);
            py::object losses = objectives.size() == 1
                                    ? h.expand_dims(results[0], 0)
                                    : h.stack(results, 0);
            if (weighted) losses = losses * weights_col;
            all_losses[ix] = losses;
            py::object loss = h.reduce_mean(losses);

            // The halt test needs every input's latest losses. In the first
            // step the inputs after this one have none yet, so the test waits
            // for the last of them: a step is never cut short before every
            // input has something to log.
            if (is_baseline && (i > 0 || ix + 1 == un)) {
                py::object mean = n == 1 ? loss : h.reduce_mean(concat(all_losses));
                py::float_ bar_value(0.01);
                const int below = PyObject_RichCompareBool(mean.ptr(), bar_value.ptr(), Py_LT);
                if (below < 0) throw py::error_already_set();
                if (below) break;
            }

            py::object grads = tape.gradient(loss, var);
            // Nothing left to record: the optimiser and the finder run
            // outside the tape.
            tape.close();
            if (grads.is_none()) grads = h.zeros_like(var);
            if (!mask_rows.empty()) grads = grads * mask_rows[ix];
            py::list pairs;
            pairs.append(py::make_tuple(grads, var));
            optimisers[ix].attr(h.s_apply_gradients)(pairs);

            if (find_lr) {
                py::tuple res = stepscouts[ix].attr(h.s_update)(i, lrs[ix], var, losses);
                if (res.size() != 2)
                    throw py::value_error("LRFinder.update must return (lr, input)");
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
        } else if (verbose_above_zero(uc)) {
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

void intern(py::str &field, const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (s == nullptr) throw py::error_already_set();
    field = py::reinterpret_steal<py::str>(s);
}

}  // namespace

PYBIND11_MODULE(protoflow, m) {
    veskor::register_function_type(m);

    g = new Handles();
    Handles &h = *g;
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    py::module_ tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;
    m.attr("Logger") = py::module_::import("veskor.utils.runledger").attr("Logger");
    m.attr("LRFinder") = py::module_::import("veskor.utils.stepscout").attr("LRFinder");
    star_import(m, "veskor.lossflow");
    star_import(m, "veskor.vision.warpflow");
    star_import(m, "veskor.utils");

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
             {&h.s_mode, "mode"},
             {&h.s_vision_config, "vision_config"},
             {&h.s_user_config, "user_config"},
             {&h.s_target_class_labels, "target_class_labels"},
             {&h.s_alpha_only, "alpha_only"},
             {&h.s_logit_clamp, "logit_clamp"},
             {&h.s_use_alpha, "use_alpha"},
             {&h.s_verbose, "verbose"},
             {&h.s_nearest, "nearest"},
         })
        intern(*field, name);

    // Defaults are made once, as a Python function's are: every call that
    // omits an argument receives the same object.
    py::list default_objectives;
    default_objectives.append(m.attr("logit_objective"));
    py::list default_preprocessing;
    default_preprocessing.append(tf.attr("identity"));

    // generator(config, model, target_mask, input, objectives=[logit_objective],
    //           objective_weights=None, transforms=[], preprocessing=[tf.identity],
    //           post_processing=[], optim=tf.optimizers.Adam, alpha_mask=None,
    //           input_mask=None, type="prototype", base_classes=None, logger=None)
    veskor::def(m, "generator",
                {veskor::arg("config"), veskor::arg("model"), veskor::arg("target_mask"),
                 veskor::arg("input"), veskor::arg("objectives", default_objectives),
                 veskor::arg("objective_weights", py::none()),
                 veskor::arg("transforms", py::list()),
                 veskor::arg("preprocessing", default_preprocessing),
                 veskor::arg("post_processing", py::list()),
                 veskor::arg("optim", tf.attr("optimizers").attr("Adam")),
                 veskor::arg("alpha_mask", py::none()), veskor::arg("input_mask", py::none()),
                 veskor::arg("type", py::str("prototype")),
                 veskor::arg("base_classes", py::none()), veskor::arg("logger", py::none())},
                generator_entry, kGeneratorDoc);
}
