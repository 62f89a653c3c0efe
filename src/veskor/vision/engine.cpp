// veskor.vision.engine: the entry point of a run (`generate`) and the
// results display (`display_df`).
//
// `generate` is orchestration only: it amends the caller's mapping, builds
// the configuration record, chooses objectives and transforms, and drives the
// backend's stages (baseline, prototype, isolation) with one run logger that
// spans them. The backend modules are imported inside every call, so that a
// process that only ever runs "pt" never loads TensorFlow's halves.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/caller_text.hpp"
#include "common/grad_guard.hpp"
#include "common/handed.hpp"
#include "common/model_call.hpp"
#include "common/pyfunc.hpp"
#include "common/perturbation.hpp"
#include "common/pymodule.hpp"
#include "common/regular_file.hpp"
#include "common/stage_checks.hpp"
#include "common/stage_guard.hpp"
#include "common/transform_presets.hpp"
#include "common/working_folder.hpp"

namespace py = pybind11;

namespace {

// Handles imported when the module loads. They are leaked on purpose: module
// teardown order at interpreter exit is not ours to choose.
struct Handles {
    py::object display, HTML;
    py::object np, pd;
    py::object get_device, set_seed;
    py::object Config;
    py::object plt, mpimg;
    py::object builtins_format, builtins_iter, builtins_next, builtins_object;
    py::object list_type, tuple_type;
    py::object normalise_targets;
    // What runs wrote into callers' mappings, by the mapping's id: the
    // objects stored as "target_classes" and "mode", so that a later run with
    // the same mapping tells a run's own writes from the caller's settings.
    py::dict written;
};

Handles &handles() {
    static Handles *h = new Handles();
    return *h;
}

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

using veskor::truthy;

bool equals(const py::handle &a, const char *text) {
    int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// slice(start, stop) with either end None.
py::object slice_of(const py::object &start, const py::object &stop) {
    PyObject *s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object all_of() { return slice_of(py::none(), py::none()); }

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto &item : items) out.append(item);
    return out;
}

// A new list: the entries of `head` followed by `tail` (the caller's lists are
// never extended in place, the baseline stage keeps what it was given).
py::list appended(const py::list &head, const py::object &tail) {
    py::list out;
    for (auto item : head) out.append(item);
    out.append(tail);
    return out;
}

// The run's working values, handed from stage to stage.
struct Run {
    // parameters of generate
    py::object model, class_list, target_classes, preprocessing, samples, base_input, input_mask;
    bool tf = false;
    // backend
    py::object tran, obj, sal, generator;
    // configuration
    py::object config, vision_config;
    py::ssize_t num_classes = 0;
    // set-up
    py::object main_objective;
    py::list objectives, objective_weights, post_processing;
    py::object alpha_mask, transforms;
    py::object logger;
    // the input mask as checked before the stages: a float32 host copy with
    // a batch axis, for the forms of it that the stages need
    py::object mask_host;
    veskor::RunMaskLayout mask_layout{0, 0};
    // results
    py::dict results;
    py::object opt_inputs, opt_logits;
    py::set warned_stages;
};

// A backend module, imported at call time. An extension module whose
// initialisation is interrupted (Ctrl-C while it loads its framework) reports
// an ImportError caused by the KeyboardInterrupt; the caller gets the
// interrupt itself, as from any other line of a run.
py::object import_backend(const char *name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object cause = py::getattr(e.value(), "__cause__", py::none());
        if (cause.is_none() || !PyErr_GivenExceptionMatches(cause.ptr(), PyExc_KeyboardInterrupt))
            throw;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
        throw py::error_already_set();
    }
}

py::tuple stage_result(const py::object &result) {
    // A triple is the contract; unpack with the interpreter's rules so that
    // anything else fails with its usual error.
    py::tuple t = py::tuple(handles().tuple_type(result));
    if (t.size() < 3)
        raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                    std::to_string(t.size()) + ")");
    if (t.size() > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    return t;
}

void warn_user(const std::string &message) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// The caller's array or tensor as a host array of its own type.
py::object host_array(const py::object &x) {
    if (py::hasattr(x, "detach")) return x.attr("detach")().attr("cpu")().attr("numpy")();
    if (py::hasattr(x, "numpy")) return x.attr("numpy")();
    return x;
}

// The caller's array or tensor as a float32 host array.
py::object host_float32(const py::object &x) {
    return handles().np.attr("asarray")(host_array(x),
                                        py::arg("dtype") = handles().np.attr("float32"));
}

// A stage whose inputs or logits came back NaN or infinite has failed
// numerically, as has one that started from such logits (`start_logits`,
// None where no entanglement reads them); this says which stage it was,
// what is not finite and what the table then shows, once per stage type of
// a run. A sample's row shows the model's probabilities of the sample as
// given, not of these logits.
void warn_if_not_finite(Run &r, const char *type, const py::object &inputs,
                        const py::object &logits,
                        const py::object &start_logits = py::none()) {
    if (r.warned_stages.contains(py::str(type))) return;
    if (veskor::warn_if_not_finite(handles().np, type, "inputs", host_array(inputs), start_logits,
                                   host_array(logits),
                                   /*probs_of_logits=*/std::string(type) != "saliency",
                                   "Lower the learning rate or the objective weights, or check "
                                   "the model and the preprocessing."))
        r.warned_stages.add(py::str(type));
}

// The prototype stage's starting logits, as its final log put them in the
// results table (its "orig_logits" column), or None where no log built the
// table: a run at verbosity 0 has no rows, and so no entanglement to read.
py::object prototype_start_logits(const Run &r) {
    py::object columns = veskor::attr_or_none(r.logger, "columns");
    py::object table = veskor::attr_or_none(r.logger, "table");
    if (columns.is_none() || table.is_none()) return py::none();
    py::ssize_t k = 0;
    for (auto name : columns) {
        if (equals(name, "orig_logits"))
            return handles().np.attr("asarray")(table[py::make_tuple(all_of(), py::int_(k))],
                                                py::arg("dtype") = handles().np.attr("float64"));
        ++k;
    }
    return py::none();
}

// Hierarchical perturbation says at each of its calls when its blends or
// logits are not finite. A run calls it once per isolated input and says so
// once per stage type, as of every other stage: while the run calls it, the
// function's own warning of that stage is ignored.
template <class Stage>
py::object without_own_not_finite_warning(const char *type, Stage &&stage) {
    py::module_ warnings = py::module_::import("warnings");
    py::object pattern = py::module_::import("re").attr("escape")(veskor::not_finite_lead(type));
    py::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    py::object result;
    try {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = pattern,
                                        py::arg("category") = py::handle(PyExc_RuntimeWarning));
        result = stage();
    } catch (py::error_already_set &) {
        // The filters come back before the stage's exception goes on.
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    guard.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// The run's one warning of a hierarchical-perturbation stage whose blends or
// logits are not finite, for the isolated image `input`.
void warn_if_perturbation_not_finite(Run &r, const char *type, const py::object &input,
                                     const py::object &blends, const py::object &logits) {
    if (r.warned_stages.contains(py::str(type))) return;
    if (veskor::warn_if_perturbation_not_finite(handles().np, type, input, py::none(),
                                                host_array(blends), host_array(logits)))
        r.warned_stages.add(py::str(type));
}

// Adds `name` to the quoted, comma-separated list of accepted names that a
// warning shows.
void add_quoted(std::string &accepted, const char *name) {
    accepted += std::string(accepted.empty() ? "'" : ", '") + name + "'";
}

// A preset name outside the table selects no jitter; None is the way to ask
// for that, anything else is most likely a typing slip.
void warn_unknown_preset(const py::object &name) {
    if (name.is_none()) return;
    std::string accepted;
    for (const auto &p : veskor::kJitterPresets) {
        if (name.equal(py::str(p.name))) return;
        add_quoted(accepted, p.name);
    }
    warn_user("config['transform'] is " + veskor::quoted(name) +
              ", which is not a transform preset; no random jitter is applied. Accepted: " +
              accepted + ", or None for no jitter");
}

// Objective and transform set-up.
// The backend's get_mask is a square of the larger side; the masked alpha
// objective needs one weight per pixel of the image, height by width. The
// square mask of one side has that side's tent, scaled to 1, as its centre
// row, so a non-square image gets the product of its two sides' tents.
py::object centre_mask(Run &r) {
    py::object dim = r.vision_config.attr("input_dim");
    py::object hw = r.tf ? dim[slice_of(py::none(), py::int_(2))]
                         : dim[slice_of(py::int_(-2), py::none())];
    py::object get_mask = r.tran.attr("get_mask");
    py::object height = hw[py::int_(0)], width = hw[py::int_(1)];
    if (height.equal(width)) return get_mask(hw);
    auto tent = [&](const py::object &side) -> py::object {
        py::object square = get_mask(py::make_tuple(side));
        return square[py::int_(side.cast<long>() / 2)];
    };
    py::object column = tent(height)[py::make_tuple(all_of(), py::none())];
    py::object row = tent(width)[py::make_tuple(py::none(), all_of())];
    return column * row;
}

void set_up(Run &r) {
    auto &vc = r.vision_config;
    static const char *const names[] = {"logit_objective", "combined_logit_objective",
                                        "prob_objective", "log_prob_objective"};
    py::object chosen;
    py::object configured = vc.attr("objective");
    for (const char *name : names) {
        if (equals(configured, name)) {
            chosen = r.obj.attr(name);
            break;
        }
    }
    if (!chosen) {
        std::string accepted;
        for (const char *name : names) add_quoted(accepted, name);
        warn_user("config['objective'] is " + veskor::quoted(configured) +
                  ", which is not an objective name; using 'logit_objective'. Accepted: " +
                  accepted);
        vc.attr("objective") = py::str("logit_objective");
        chosen = r.obj.attr("logit_objective");
    }
    r.main_objective = chosen;

    r.objectives = list_of({r.main_objective, r.obj.attr("minimise_hf")});
    r.objective_weights = list_of({py::int_(1), vc.attr("hf_weight")});
    r.post_processing = list_of({r.tran.attr("increase_contrast")()});
    r.logger = py::none();

    if (truthy(vc.attr("use_alpha")) || truthy(vc.attr("alpha_only"))) {
        r.objectives = appended(r.objectives, r.obj.attr("alpha_objective"));
        r.objective_weights = appended(r.objective_weights, vc.attr("alpha_weight"));
    }

    if (truthy(vc.attr("alpha_mask"))) {
        vc.attr("use_alpha") = py::bool_(true);
        r.alpha_mask = centre_mask(r);
        r.objectives = appended(r.objectives, r.obj.attr("masked_alpha_objective"));
        r.objective_weights = appended(r.objective_weights, vc.attr("alpha_weight"));
    } else {
        r.alpha_mask = py::none();
    }

    // A list is the caller's own object; a tuple is a chain like a list;
    // one callable is wrapped.
    r.preprocessing = veskor::preprocessing_chain(r.preprocessing);

    warn_unknown_preset(vc.attr("transform"));

    py::object use_alpha = vc.attr("use_alpha");
    py::object alpha_switch = truthy(use_alpha) ? use_alpha : py::object(vc.attr("alpha_only"));
    r.transforms = r.tran.attr("get_transforms")(vc.attr("transform"), alpha_switch);
}

bool alpha_on(const py::object &vc) {
    return truthy(vc.attr("use_alpha")) || truthy(vc.attr("alpha_only"));
}

py::dict stage_kwargs(Run &r, const py::object &target_mask, const py::object &input,
                      const py::object &objectives, const py::object &weights,
                      const py::object &preprocessing, const py::object &post_processing,
                      const py::object &transforms, const py::object &input_mask,
                      const char *type) {
    py::dict kw;
    kw["config"] = r.config;
    kw["model"] = r.model;
    kw["target_mask"] = target_mask;
    kw["input"] = input;
    kw["objectives"] = objectives;
    kw["objective_weights"] = weights;
    kw["preprocessing"] = preprocessing;
    kw["post_processing"] = post_processing;
    kw["transforms"] = transforms;
    kw["alpha_mask"] = r.alpha_mask;
    kw["input_mask"] = input_mask;
    kw["type"] = py::str(type);
    kw["logger"] = r.logger;
    return kw;
}

// A float64 matrix with one row per entry of `rows` and 1 at the row's
// class index (or indices, for an entry that lists several).
py::object one_hot_rows(const py::object &rows, py::ssize_t num_classes) {
    py::object mask = handles().np.attr("zeros")(py::make_tuple(py::len(rows), num_classes));
    py::ssize_t i = 0;
    for (auto classes : rows) mask[py::make_tuple(i++, classes)] = py::int_(1);
    return mask;
}

// The shape of the prototypes' starting input: a batch axis of 1, then the
// configured image shape, its channel entry one larger with alpha handling.
py::list start_dim(const Run &r) {
    const auto &vc = r.vision_config;
    py::list init_dim;
    init_dim.append(py::int_(1));
    for (auto d : vc.attr("input_dim")) init_dim.append(d);
    if (alpha_on(vc)) {
        py::ssize_t at = r.tf ? static_cast<py::ssize_t>(init_dim.size()) - 1 : 1;
        init_dim[static_cast<size_t>(at)] = py::object(init_dim[static_cast<size_t>(at)]) + py::int_(1);
    }
    return init_dim;
}

// Samples are the model's own input: its channels, in the backend's layout.
// The run knows the model's channel count from input_dim and, where the
// model tells, from the model itself (a Keras model's declared input, the
// first convolution of a PyTorch module); samples that fit neither would fail
// inside the model, or, channels first on TensorFlow, be isolated along the
// wrong axis without an error.
void check_samples_fit_the_model(const Run &r, const std::vector<long> &shape,
                                 const veskor::DeclaredInput &declared) {
    if (r.tf && declared.known && declared.channels_first)
        raise(PyExc_ValueError,
              "samples are isolated channels last in mode \"tf\", but the model declares a "
              "channels-first input " + veskor::declared_shape_text(declared.shape) +
                  " (data_format=\"channels_first\", or axes permuted (2, 3, 1)): give a model "
                  "that takes channels-last images, (N, height, width, channels)");
    py::object input_dim = r.vision_config.attr("input_dim");
    std::vector<long> channels{
        py::int_(input_dim[py::int_(r.tf ? -1 : 0)]).cast<long>()};
    std::string source = "input_dim gives its channels";
    if (r.tf && declared.known && declared.shape.size() == 3 && declared.shape[2] > 0) {
        // What a Keras model declares is what it takes.
        channels = {declared.shape[2]};
        source = "it declares its input as " + veskor::declared_shape_text(declared.shape);
    } else if (!r.tf) {
        const long first = veskor::torch_input_channels(r.model);
        if (first > 0 && first != channels[0]) {
            source = "input_dim gives " + std::to_string(channels[0]) +
                     " channels, its first layer takes " + std::to_string(first);
            channels.push_back(first);
        }
    }
    veskor::check_samples_layout(shape, channels, r.tf, source);
    // A Keras model that declares its height and width takes that size alone.
    if (r.tf && declared.known) veskor::check_samples_size(shape, declared.shape, source);
}

// Caller samples become one float32 batch of the backend, converted once
// here: NumPy arrays and tensors of any numeric type are all taken, and the
// model later sees the dtype of its own weights.
void take_samples(Run &r, const veskor::DeclaredInput &declared) {
    auto &h = handles();
    py::object float32 = h.np.attr("float32");
    veskor::check_real(r.samples, "samples");
    py::object batch;
    if (r.tf) {
        py::object tf = py::module_::import("tensorflow");
        // A variable of the caller's is taken as its value: `cast` hands a
        // float32 variable back as it is.
        if (truthy(tf.attr("is_tensor")(r.samples)))
            batch = tf.attr("identity")(tf.attr("cast")(r.samples, tf.attr("float32")));
        else
            batch = tf.attr("convert_to_tensor")(
                h.np.attr("asarray")(r.samples, py::arg("dtype") = float32));
    } else {
        py::object torch = py::module_::import("torch");
        if (truthy(torch.attr("is_tensor")(r.samples)))
            batch = r.samples.attr("detach")().attr("to")(py::arg("dtype") = torch.attr("float32"));
        else
            batch = torch.attr("as_tensor")(
                h.np.attr("asarray")(r.samples, py::arg("dtype") = float32));
    }
    const std::vector<long> shape = veskor::shape_of(batch);
    if (shape.size() != 4)
        raise(PyExc_ValueError, std::string("samples must be a batch of images ") +
                                    (r.tf ? "(N, H, W, C)" : "(N, C, H, W)") + ", got shape " +
                                    veskor::shape_text(shape));
    check_samples_fit_the_model(r, shape, declared);
    r.samples = batch;
}

// The caller's starting input, checked with the other inputs before any
// stage: one image, or one row per target, of the run's channel count; taken
// as a float32 host copy (a tensor that requires grad is detached).
void check_base_input(Run &r) {
    if (r.base_input.is_none() || !r.samples.is_none()) return;
    const bool alpha = alpha_on(r.vision_config);
    const long targets = static_cast<long>(py::len(r.vision_config.attr("target_classes")));
    py::list dim = start_dim(r);
    const long channels = py::int_(dim[r.tf ? 3 : 1]).cast<long>();
    const long height = py::int_(dim[r.tf ? 1 : 2]).cast<long>();
    const long width = py::int_(dim[r.tf ? 2 : 3]).cast<long>();
    veskor::check_real(r.base_input, "base_input");
    py::object host = host_float32(r.base_input);
    const long rows = veskor::check_start_input(veskor::shape_of(host), targets, channels, height,
                                                width, r.tf, alpha);
    if (rows == 0) host = handles().np.attr("expand_dims")(host, 0);
    if (rows > 1 && truthy(r.vision_config.attr("use_baseline")))
        raise(PyExc_ValueError,
              "base_input with one row per target cannot start the baseline stage, which "
              "optimises one image: give one starting image or turn use_baseline off");
    veskor::check_values(host, "base_input", false);
    r.base_input = host;
}

// Checks the input mask once, before any stage, against the images of the
// run (the prototypes' start, or the caller's samples), so that a mask that
// fits no stage fails before minutes of optimisation rather than after.
void check_input_mask(Run &r) {
    if (r.input_mask.is_none()) return;
    const std::size_t channel_axis = r.tf ? 2 : 0;
    const bool alpha = alpha_on(r.vision_config);
    std::vector<long> image;
    long n = 0;
    if (!r.samples.is_none()) {
        const std::vector<long> s = veskor::shape_of(r.samples);
        n = s[0];
        image.assign(s.begin() + 1, s.end());
    } else {
        n = static_cast<long>(py::len(r.vision_config.attr("target_classes")));
        // The caller's start, when it is one, sets the prototypes' shape.
        py::object start_shape = r.base_input.is_none()
                                     ? py::object(start_dim(r))
                                     : py::object(handles().np.attr("shape")(r.base_input));
        if (py::len(start_shape) != 4) start_shape = start_dim(r);
        std::vector<long> start;
        for (auto d : start_shape) start.push_back(d.cast<long>());
        image.assign(start.begin() + 1, start.end());
        if (alpha) image[channel_axis] -= 1;
    }
    veskor::check_real(r.input_mask, "input_mask");
    r.mask_host = host_float32(r.input_mask);
    veskor::check_values(r.mask_host, "input_mask", true);
    r.mask_layout =
        veskor::check_run_mask(veskor::shape_of(r.mask_host), n, image, channel_axis, alpha);
    if (r.mask_layout.rows == 0) r.mask_host = handles().np.attr("expand_dims")(r.mask_host, 0);
}

int mask_channel_axis(const Run &r) { return r.tf ? -1 : 1; }

// One plane per mask row, free wherever any channel of the row is free.
py::object free_plane(const Run &r, const py::object &rows) {
    return rows.attr("max")(py::arg("axis") = mask_channel_axis(r), py::arg("keepdims") = true);
}

// The mask for a baseline or prototype stage whose inputs have `channels`
// channels: as given when it has them; a single channel is repeated for
// every channel; colour channels alone get an alpha plane that is free
// wherever a colour channel is free.
py::object mask_for_channels(const Run &r, long channels) {
    if (r.input_mask.is_none() || r.mask_layout.channels == channels) return r.input_mask;
    auto &np = handles().np;
    const int axis = mask_channel_axis(r);
    if (r.mask_layout.channels == 1)
        return np.attr("repeat")(r.mask_host, channels, py::arg("axis") = axis);
    return np.attr("concatenate")(py::make_tuple(r.mask_host, free_plane(r, r.mask_host)),
                                  py::arg("axis") = axis);
}

// The mask of the baseline, a single image: a mask with one row per target
// is ignored in the baseline stage.
py::object baseline_mask(const Run &r, long channels) {
    if (r.mask_layout.rows > 1) return py::none();
    return mask_for_channels(r, channels);
}

// The mask of an alpha-only stage over input `i`: one alpha plane, from the
// mask's row for that input or its only row.
py::object alpha_plane_mask(const Run &r, py::ssize_t i) {
    if (r.input_mask.is_none()) return py::none();
    const py::ssize_t row = r.mask_layout.rows > 1 ? i : 0;
    return free_plane(r, r.mask_host[slice_of(py::int_(row), py::int_(row + 1))]);
}

// Starting input, optional baseline, prototypes.
void prototype_stages(Run &r) {
    auto &h = handles();
    auto &vc = r.vision_config;
    py::object targets = vc.attr("target_classes");
    const py::ssize_t n = py::len(targets);

    py::object target_masks = one_hot_rows(targets, r.num_classes);

    const bool alpha = alpha_on(vc);
    py::list init_dim = start_dim(r);

    py::object baseline_init = vc.attr("baseline_init");
    py::object start;
    if (equals(baseline_init, "r"))
        start = h.np.attr("random").attr("rand")(*py::tuple(init_dim));
    else
        start = h.np.attr("ones")(init_dim) * baseline_init;
    if (alpha) {
        py::object last = r.tf ? py::object(py::make_tuple(py::ellipsis(), -1))
                               : py::object(py::make_tuple(all_of(), -1));
        start[last] = py::int_(1);
    }
    if (!r.base_input.is_none()) start = r.base_input;
    long stage_channels = 0;
    if (!r.input_mask.is_none()) {
        py::tuple start_shape = h.np.attr("shape")(start);
        stage_channels = start_shape[py::int_(r.tf ? -1 : 1)].cast<long>();
    }

    py::object baseline_input = start;
    if (truthy(vc.attr("use_baseline"))) {
        py::print("Generating baseline...");
        py::list base_objectives;
        base_objectives.append(r.obj.attr("minimise_prob_range"));
        for (size_t k = 1; k < r.objectives.size(); ++k) base_objectives.append(r.objectives[k]);
        py::object zero_mask = h.np.attr("zeros")(py::make_tuple(1, py::len(r.class_list)));
        py::dict kw = stage_kwargs(r, zero_mask, start, base_objectives, r.objective_weights,
                                   r.preprocessing, r.post_processing, r.transforms,
                                   baseline_mask(r, stage_channels), "baseline");
        py::tuple out = stage_result(r.generator(**kw));
        baseline_input = out[0];
        r.logger = out[2];
        warn_if_not_finite(r, "baseline", out[0], out[1]);
    }

    py::print("Generating class prototypes...");
    // A caller's start with one row per target is the prototypes' start as
    // it is; one image is repeated for every target.
    const bool per_target = !r.base_input.is_none() && n > 1 &&
                            py::len(r.base_input) == static_cast<std::size_t>(n);
    if (!per_target) {
        py::list copies;
        for (py::ssize_t k = 0; k < n; ++k) copies.append(baseline_input);
        baseline_input = h.np.attr("concatenate")(copies);
    } else {
        baseline_input = h.np.attr("array")(baseline_input);
    }

    // Repeated targets: later copies get a small offset so that the
    // diversity term has something to push apart.
    py::list entries;
    py::set distinct;
    for (auto t : targets) {
        entries.append(t);
        distinct.add(h.tuple_type(t));
    }
    if (n > static_cast<py::ssize_t>(distinct.size())) {
        for (py::ssize_t i = 0; i < n; ++i) {
            for (py::ssize_t j = i + 1; j < n; ++j) {
                int same = PyObject_RichCompareBool(entries[static_cast<size_t>(i)].ptr(),
                                                    entries[static_cast<size_t>(j)].ptr(), Py_EQ);
                if (same < 0) throw py::error_already_set();
                if (!same) continue;
                py::object row = baseline_input[py::int_(j)];
                py::object noise = h.np.attr("random").attr("rand")(*py::tuple(row.attr("shape")));
                noise = (noise - py::float_(0.5)) * py::float_(0.01);
                row.attr("__iadd__")(noise);
            }
        }
        r.objectives = appended(r.objectives, r.obj.attr("maximise_diversity"));
        r.objective_weights = appended(r.objective_weights, vc.attr("diversity_weight"));
    }

    py::dict kw = stage_kwargs(r, target_masks, baseline_input, r.objectives, r.objective_weights,
                               r.preprocessing, r.post_processing, r.transforms,
                               mask_for_channels(r, stage_channels), "prototype");
    py::tuple out = stage_result(r.generator(**kw));
    r.opt_inputs = out[0];
    r.opt_logits = out[1];
    r.logger = out[2];
    warn_if_not_finite(r, "prototype", out[0], out[1], prototype_start_logits(r));
    r.results["prototypes"] = r.opt_inputs;
}

// Scores the caller's samples once, as the model is used at inference: in
// evaluation mode, without a gradient graph, on the run's device; the scores
// come back to the host, per-pixel scores reduced to per-class maxima.
void score_samples(Run &r) {
    if (py::len(r.samples) == 0) {
        // No image, nothing to score (TensorFlow models refuse an empty
        // batch): the stage has no input to isolate.
        r.opt_logits = handles().np.attr("zeros")(py::make_tuple(0, r.num_classes));
        r.opt_inputs = r.opt_logits;
        return;
    }
    if (r.tf) {
        py::object tf = py::module_::import("tensorflow");
        py::object logits =
            veskor::TfModel(r.model, tf.attr("float32"), tf.attr("cast"))(r.samples);
        logits = logits.attr("numpy")();
        if (py::len(logits.attr("shape")) == 4)
            logits = logits.attr("max")(py::arg("axis") = py::make_tuple(1, 2));
        veskor::check_class_count(logits, r.class_list, true);
        r.opt_logits = logits;
        r.opt_inputs = r.samples.attr("numpy")();
        return;
    }
    py::object torch = py::module_::import("torch");
    py::object device = r.config.attr("user_config").attr("device");
    r.model.attr("to")(device);
    r.model.attr("eval")();
    py::object batch = r.samples;
    py::object logits;
    {
        veskor::GradSwitch guard(torch, false);
        // The samples are the caller's own and become the isolations' input.
        logits = veskor::TorchModel(r.model, torch.attr("float32"))(
            veskor::handed(batch.attr("to")(device), veskor::Handing::kept));
    }
    if (py::len(logits.attr("shape")) == 4)
        logits = logits.attr("amax")(py::arg("dim") = py::make_tuple(2, 3));
    veskor::check_class_count(logits, r.class_list, false);
    r.opt_logits = logits.attr("detach")().attr("cpu")().attr("numpy")();
    r.opt_inputs = batch.attr("detach")().attr("cpu")().attr("numpy")();
}

void isolation_stage(Run &r) {
    auto &h = handles();
    auto &vc = r.vision_config;
    if (!truthy(vc.attr("isolation"))) return;
    py::list isolations;
    r.results["isolations"] = isolations;
    py::print("Isolating salient features...");
    vc.attr("alpha_only") = py::bool_(true);
    vc.attr("use_alpha") = py::bool_(true);

    const bool samples_run = !r.samples.is_none();
    if (samples_run) score_samples(r);
    const char *type = samples_run ? "saliency" : "isolation";

    py::object input_dim = vc.attr("input_dim");
    py::object configured_channels = r.tf ? py::object(input_dim[py::int_(-1)])
                                          : py::object(input_dim[py::int_(0)]);
    const py::ssize_t count = py::len(r.opt_inputs);
    for (py::ssize_t i = 0; i < count; ++i) {
        py::object c_input = r.opt_inputs[py::int_(i)];
        py::object base_classes =
            samples_run ? py::object(py::none())
                        : py::object(vc.attr("target_classes")[py::int_(i)]);
        py::object row_logits = r.opt_logits[py::int_(i)];
        py::object sorted_ix = h.np.attr("argsort")(-row_logits);
        py::object ix = sorted_ix[slice_of(py::none(), vc.attr("max_isolate_classes"))];
        if (!samples_run) {
            py::object isolate = vc.attr("isolate_classes");
            if (!isolate.is_none()) ix = isolate[py::int_(i)];
        } else if (!r.target_classes.is_none()) {
            // Whatever form the configuration took (a class index, a flat
            // list, lists of indices): the classes of its entries, in order.
            py::list classes;
            for (auto entry : vc.attr("target_classes"))
                for (auto k : entry) classes.append(k);
            ix = classes;
        }

        py::list names;
        for (auto k : ix) names.append(r.class_list[k]);
        py::print(py::str("Isolating features for: ") + py::repr(names));

        py::object shape = c_input.attr("shape");
        py::object channels = r.tf ? py::object(shape[py::int_(-1)]) : py::object(shape[py::int_(0)]);
        py::object plain = h.np.attr("expand_dims")(h.np.attr("copy")(c_input), 0);
        if (channels.equal(configured_channels + py::int_(1)))
            plain = r.tran.attr("add_alpha_np")(plain);
        c_input = plain;

        const py::ssize_t n = py::len(ix);
        py::object target_masks = one_hot_rows(ix, r.num_classes);

        const bool hipe = truthy(vc.attr("use_hipe"));
        if (r.tf && hipe)
            py::print("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, "
                      "sorry! Using default instead.");

        py::object result;
        if (hipe && !r.tf) {
            py::dict kw;
            kw["config"] = r.config;
            kw["model"] = r.model;
            kw["target_mask"] = target_masks;
            kw["input"] = c_input;
            kw["post_processing"] = r.post_processing;
            kw["type"] = py::str(type);
            kw["base_classes"] = base_classes;
            kw["logger"] = r.logger;
            // As in isolation by optimisation below: prototypes through the
            // caller's preprocessing, samples as they are.
            kw["preprocessing"] = samples_run ? py::object(py::none()) : r.preprocessing;
            result = without_own_not_finite_warning(
                type, [&] { return r.sal.attr("hierarchical_perturbation")(**kw); });
        } else {
            py::object last = r.tf ? py::object(py::make_tuple(py::ellipsis(), slice_of(py::int_(-1), py::none())))
                                   : py::object(py::make_tuple(all_of(), slice_of(py::int_(-1), py::none())));
            py::object opaque = h.np.attr("ones_like")(c_input[last]);
            py::object one = h.np.attr("concatenate")(py::make_tuple(c_input, opaque),
                                                     py::arg("axis") = r.tf ? -1 : 1);
            py::list copies;
            for (py::ssize_t k = 0; k < n; ++k) copies.append(one);
            py::object input = h.np.attr("concatenate")(copies);

            py::list objectives = list_of({r.main_objective, r.obj.attr("minimise_alpha_hf"),
                                           r.obj.attr("alpha_objective")});
            py::list weights = list_of({py::int_(1), vc.attr("isolation_hf_weight"), py::int_(1)});
            py::object contrast = samples_run
                                      ? r.tran.attr("increase_contrast")(py::arg("alpha_only") = true)
                                      : r.tran.attr("increase_contrast")();
            py::list post = list_of({contrast});
            py::list transforms = list_of({r.tran.attr("add_alpha")()});
            // Prototypes are raw images that were optimised through the
            // caller's preprocessing, so their isolation sees it too; caller
            // samples are already what the model takes.
            py::object preprocessing = samples_run ? py::object(py::none()) : r.preprocessing;
            py::dict kw = stage_kwargs(r, target_masks, input, objectives, weights, preprocessing,
                                       post, transforms, alpha_plane_mask(r, i), type);
            kw["base_classes"] = base_classes;
            result = r.generator(**kw);
        }
        py::tuple out = stage_result(result);
        r.logger = out[2];
        if (hipe && !r.tf)
            warn_if_perturbation_not_finite(r, type, c_input, out[0], out[1]);
        else
            warn_if_not_finite(r, type, out[0], out[1]);
        isolations.append(out[0]);
    }
}

// Isolation runs over the prototypes, one `isolate_classes` entry each: a
// list too short would fail only after the whole prototype stage. Entries
// beyond the last prototype are not used.
void check_isolate_count(Run &r) {
    auto &vc = r.vision_config;
    if (!truthy(vc.attr("isolation"))) return;
    py::object isolate = vc.attr("isolate_classes");
    if (isolate.is_none()) return;
    const auto entries = py::len(isolate), prototypes = py::len(vc.attr("target_classes"));
    if (entries < prototypes)
        raise(PyExc_ValueError,
              "config['isolate_classes'] must hold one list of classes per prototype (" +
                  std::to_string(prototypes) + ", one per target), got " +
                  std::to_string(entries));
}

py::list layout_columns(bool samples_run) {
    py::list cols;
    if (samples_run) {
        for (const char *c : {"output_class", "logits", "probs", "input"}) cols.append(c);
    } else {
        for (const char *c :
             {"output_class", "target_class", "logits", "probs", "entanglement", "input"})
            cols.append(c);
    }
    return cols;
}

// The results table as a data frame: the numbers as float columns (so that
// sorting, nlargest and plotting work on them, NaN kept), the image paths as
// an object column holding None where a row has no image. The typed columns
// replace the inferred ones in one `assign`, which makes a new frame: an
// item assignment from here would look to pandas like chained assignment,
// since no Python frame holds the table.
py::object results_frame(const py::object &columns, const py::object &rows) {
    auto &h = handles();
    py::object frame = h.pd.attr("DataFrame")(py::arg("columns") = columns, py::arg("data") = rows);
    py::object table = h.np.attr("asarray")(rows, py::arg("dtype") = h.builtins_object);
    py::dict typed;
    py::ssize_t k = 0;
    for (auto name : columns) {
        py::object cells = table.attr("reshape")(-1, py::len(columns))[py::make_tuple(all_of(), k++)];
        if (equals(name, "logits") || equals(name, "probs") || equals(name, "entanglement")) {
            typed[name] = cells.attr("astype")(h.np.attr("float64"));
        } else if (equals(name, "input")) {
            typed[name] = h.pd.attr("Series")(cells, py::arg("dtype") = h.builtins_object,
                                               py::arg("index") = frame.attr("index"));
        }
    }
    return frame.attr("assign")(**typed);
}

using veskor::exception_text;

// The results table as a data frame, sorted as the caller gets it.
py::object sorted_results(const py::object &tab, bool samples_run) {
    py::object columns = layout_columns(samples_run);
    py::object rows = py::list();
    if (tab) {
        py::object names = tab[py::int_(0)];
        py::object data = tab[py::int_(1)];
        if (!names.is_none()) columns = names;
        if (!data.is_none()) rows = data;
    }
    py::object frame = results_frame(columns, rows);
    py::list by;
    if (samples_run) {
        by.append("probs");
    } else {
        by.append("entanglement");
        by.append("target_class");
    }
    return frame.attr("sort_values")(py::arg("by") = by, py::arg("ascending") = false);
}

// Puts a finished run's table and results on the exception that ends it.
void attach_run(py::error_already_set &e, const py::object &table, const py::object &results) {
    py::object error = e.value();
    if (PyObject_SetAttrString(error.ptr(), "table", table.ptr()) != 0 ||
        PyObject_SetAttrString(error.ptr(), "results", results.ptr()) != 0)
        PyErr_Clear();  // an exception type without attributes keeps just its message
}

// The key under which a run wrote into `mapping` before.
py::int_ mapping_key(const py::handle &mapping) {
    return py::int_(reinterpret_cast<std::uintptr_t>(mapping.ptr()));
}

void remember_writes(const py::handle &mapping, const py::object &target_classes,
                     const py::object &mode) {
    auto &written = handles().written;
    py::int_ key = mapping_key(mapping);
    if (written.contains(key)) PyDict_DelItem(written.ptr(), key.ptr());
    // Only the latest mappings: a notebook's few configurations.
    while (py::len(written) >= 64) {
        py::object oldest = py::reinterpret_borrow<py::object>((*written.begin()).first);
        if (PyDict_DelItem(written.ptr(), oldest.ptr()) != 0) throw py::error_already_set();
    }
    written[key] = py::make_tuple(target_classes, mode);
}

// Whether two target lists name the same classes for the same prototypes,
// in whatever form each was given.
bool same_targets(const py::object &a, const py::object &b) {
    auto &h = handles();
    try {
        return h.normalise_targets(a).equal(h.normalise_targets(b));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

// generate's `target_classes` and `mode` replace what the mapping holds
// under those keys. A caller who set them there and not in the call would
// otherwise get another run than the one asked for, silently: said once per
// key, unless the mapping holds what an earlier run wrote into it.
void warn_if_replaced(const py::object &mapping, const char *key, const py::object &used) {
    auto &h = handles();
    if (!PyDict_Check(mapping.ptr())) return;
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object configured = py::reinterpret_borrow<py::object>(found);
    py::int_ id = mapping_key(mapping);
    if (h.written.contains(id)) {
        py::tuple own = h.written[id];
        if (configured.is(own[static_cast<std::size_t>(std::string(key) == "mode")])) return;
    }
    const bool same = std::string(key) == "mode" ? configured.equal(used)
                                                 : same_targets(configured, used);
    if (same) return;
    warn_user(std::string("config['") + key + "'] is " + veskor::quoted(configured) +
              ", but generate's " + key + " parameter replaces it: using " +
              veskor::quoted(used) + " (pass the value to generate as " + key + "=...)");
}

// A Keras model that declares its input fixes the images the prototypes
// are made of: channels last (every TensorFlow stage and transform works so),
// of the declared size. A caller's preprocessing may turn the configured
// image into the model's, so a run with one is taken as configured.
void check_declared_layout(Run &r, const veskor::DeclaredInput &declared) {
    if (!r.tf || !declared.known || declared.shape.size() != 3 || !r.preprocessing.is_none())
        return;
    py::object input_dim = r.vision_config.attr("input_dim");
    const std::string given = veskor::quoted(input_dim);
    const std::string shape = veskor::declared_shape_text(declared.shape);
    const char *layout = "mode \"tf\" takes images channels last, (height, width, channels)";
    if (declared.channels_first)
        raise(PyExc_ValueError,
              "input_dim " + given + " does not fit the model: it declares its input as " +
                  shape + ", channels first (data_format=\"channels_first\", or axes permuted " +
                  "(2, 3, 1)); " +
                  layout + ": give a model that takes channels-last images, and their shape as "
                  "input_dim");
    std::size_t k = 0;
    for (auto d : input_dim) {
        const long want = declared.shape[k++];
        if (want >= 0 && d.cast<long>() != want)
            raise(PyExc_ValueError, "input_dim " + given +
                                        " does not fit the model: it declares its input as " +
                                        shape + "; " + layout +
                                        ", so input_dim must be the model's input shape");
    }
}

// The configuration is read as a mapping and amended in place: anything
// else (a file path given as text, a list of keys, a read-only mapping) would
// fail at the first write, after the backends have loaded, with an error
// that names no argument.
void check_config_mapping(const py::handle &mapping) {
    py::object abc_mapping = py::module_::import("collections.abc").attr("Mapping");
    const int is_mapping = PyObject_IsInstance(mapping.ptr(), abc_mapping.ptr());
    if (is_mapping < 0) throw py::error_already_set();
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(mapping.ptr()));
    if (is_mapping && PyObject_HasAttrString(type, "__setitem__")) return;
    raise(PyExc_TypeError,
          std::string("config must be a mapping of settings (a dict) that generate can add keys "
                      "to: it writes \"project_name\", \"device\", \"mode\", \"class_list\" "
                      "and \"target_classes\" into it; got ") +
              Py_TYPE(mapping.ptr())->tp_name);
}

py::object generate_impl(veskor::Call &c) {
    auto &h = handles();
    Run r;
    py::object project_name = c[0];
    r.model = c[1];
    r.class_list = c[2];
    py::object mapping = c[3];
    r.target_classes = c[4];
    r.preprocessing = c[5];
    r.samples = c[6];
    py::object device = c[7];
    r.base_input = c[8];
    r.input_mask = c[9];
    py::object mode = c[10];

    r.results = py::dict();
    if (equals(mode, "tf")) {
        r.tf = true;
        py::print("Tensorflow mode enabled.");
    } else if (equals(mode, "pt")) {
        py::print("Pytorch mode enabled.");
    } else {
        raise(PyExc_ValueError, "Invalid mode. Please set mode = either \"pt\" or \"tf\".");
    }
    check_config_mapping(mapping);
    // Before the backends load: some of them resolve the working folder as
    // they do, and a deleted one would fail there without its name.
    veskor::working_folder();

    // Before the backend is imported: a model of the other framework is told
    // at once, not after seconds of loading a framework it never uses.
    veskor::check_model_mode(r.model, r.tf);

    if (r.tf) {
        r.tran = import_backend("veskor.vision.warpflow");
        r.obj = import_backend("veskor.lossflow");
        r.sal = import_backend("veskor.vision.probeflow");
        r.generator = import_backend("veskor.vision.protoflow").attr("generator");
    } else {
        r.tran = import_backend("veskor.vision.transforms");
        r.obj = import_backend("veskor.objectives");
        r.sal = import_backend("veskor.vision.saliency");
        r.generator = import_backend("veskor.vision.generation").attr("generator");
    }
    veskor::check_model(r.model, r.tf);
    if (r.class_list.is_none())
        raise(PyExc_TypeError,
              "class_list must be a list of class names, one per model output, got None");
    // Evaluation code often calls a run under torch.inference_mode(); the
    // tensors the run makes must be usable for gradients all the same.
    std::optional<veskor::InferenceModeOff> outside_inference;
    if (!r.tf) {
        outside_inference.emplace(r.tran.attr("torch"));
        veskor::check_weights_outside_inference_mode(r.model);
    }

    const veskor::DeclaredInput declared =
        r.tf ? veskor::keras_declared_input(r.model) : veskor::DeclaredInput{};
    veskor::check_keras_input_type(declared);

    warn_if_replaced(mapping, "target_classes", r.target_classes);
    warn_if_replaced(mapping, "mode", mode);
    mapping[py::str("project_name")] = project_name;
    if (device.is_none()) device = h.get_device(mode);
    mapping[py::str("device")] = device;
    mapping[py::str("mode")] = mode;
    mapping[py::str("class_list")] = r.class_list;
    mapping[py::str("target_classes")] = r.target_classes;
    remember_writes(mapping, r.target_classes, mode);
    if (!r.tf) veskor::check_torch_device(r.tran.attr("torch"), device);

    r.config = h.Config(py::arg("config") = mapping);
    r.vision_config = r.config.attr("vision_config");
    if (!r.samples.is_none()) r.vision_config.attr("isolation") = py::bool_(true);
    // The record's class names: a label map or an array becomes a list.
    r.class_list = r.config.attr("class_list");
    r.num_classes = static_cast<py::ssize_t>(py::len(r.class_list));
    h.set_seed(r.vision_config.attr("seed"));

    set_up(r);

    const bool samples_run = !r.samples.is_none();
    if (samples_run) take_samples(r, declared);
    else check_declared_layout(r, declared);
    check_base_input(r);
    check_input_mask(r);
    if (!samples_run) check_isolate_count(r);
    py::object tab;
    try {
        if (!samples_run) prototype_stages(r);
        isolation_stage(r);
        if (!r.logger.is_none()) tab = r.logger.attr("get_table")();
    } catch (py::error_already_set &e) {
        // Close the job and the tracking run as failed, then hand the
        // caller the exception exactly as raised.
        if (!r.logger.is_none()) {
            try {
                veskor::Handling handling(e);
                r.logger.attr("finish")(py::arg("error") = true,
                                        py::arg("error_message") = exception_text(e));
            } catch (py::error_already_set &) {
                // The stage's exception is the one the caller needs to see.
            }
        }
        throw;
    }
    if (!r.logger.is_none()) {
        try {
            r.logger.attr("finish")();
        } catch (py::error_already_set &e) {
            // Every stage finished; only closing the job failed. The caller
            // gets that error, with the run's table and results on it.
            try {
                attach_run(e, sorted_results(tab, samples_run), r.results);
            } catch (py::error_already_set &) {
                // Without a table the job's error is still the one to see.
            }
            throw;
        }
    }
    return py::make_tuple(sorted_results(tab, samples_run), r.results);
}

// Whether `value` is a path object (os.PathLike: its type has __fspath__).
bool is_path_object(const py::handle &value) {
    return PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())),
                                  "__fspath__");
}

// An image path of a results table, looked at before the figure is made:
// one that is not a regular file is refused by name, before anything opens
// it. A value that is no path (a file object, say) is left to the reader.
void check_image_path(const py::handle &path) {
    if (!truthy(path)) return;
    const bool path_like =
        PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr()) || is_path_object(path);
    if (!path_like) return;
    veskor::require_regular_file(veskor::fs_path(path), "only an image file can be drawn");
}

// The image at `path`. What Pillow cannot read in a file's content comes as
// a SyntaxError ("not a PNG file") or an OSError without a file name, which
// do not say which file it was: they are raised again as a ValueError that
// names it. An error of the file system (a missing file) names it already.
py::object read_image(const py::object &path) {
    try {
        return handles().mpimg.attr("imread")(path);
    } catch (py::error_already_set &e) {
        const bool content = e.matches(PyExc_SyntaxError) ||
                             (e.matches(PyExc_OSError) &&
                              py::getattr(e.value(), "filename", py::none()).is_none());
        if (!content) throw;
        const std::string message = veskor::quoted(path) + " cannot be read as an image: " +
                                    veskor::escaped_text(e.value());
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

// The entries of `column` with its bytes paths decoded as os.fsdecode
// decodes them, or None when it holds none.
py::object fs_decoded(const py::object &column) {
    py::list out;
    bool any = false;
    for (auto value : column) {
        if (!PyBytes_Check(value.ptr())) {
            out.append(value);
            continue;
        }
        any = true;
        out.append(veskor::fs_text(std::string(
            PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())))));
    }
    return any ? py::object(out) : py::object(py::none());
}

// Whether `value`, an entry of display_df's "input" column that pandas does
// not take as missing, has an image to draw: a path as text that is not
// blank (bytes are decoded before), a path object, or an open file, which
// the image reader takes as it takes a path. Anything else is a TypeError
// naming its row (`label`).
bool names_an_image(const py::handle &value, const py::handle &label) {
    if (PyUnicode_Check(value.ptr())) return py::len(value.attr("strip")()) > 0;
    if (is_path_object(value) || PyObject_HasAttrString(value.ptr(), "read")) return true;
    raise(PyExc_TypeError,
          "row " + veskor::quoted(label) + " of df[\"input\"] holds a value of type " +
              Py_TYPE(value.ptr())->tp_name + " (" + veskor::quoted(value) +
              "): each row holds an image path (str, bytes or os.PathLike) or an open image "
              "file, or None, NaN or blank text for a row without an image");
}

// Whether each row of display_df's "input" column has an image, as a NumPy
// bool array, every row checked before any path is looked at. A row without
// one holds what pandas takes as missing (None, NaN, pd.NA; a column of no
// image paths reads back from CSV as floats, all NaN) or blank text.
py::object rows_with_images(const py::object &column) {
    auto &h = handles();
    const py::list values = column.attr("tolist")();
    const py::list present = column.attr("notnull")().attr("tolist")();
    const py::list labels = column.attr("index").attr("tolist")();
    const std::size_t n = values.size();
    if (present.size() != n || labels.size() != n)
        throw std::logic_error("a column's values, labels and missing entries differ in number");
    py::list keep;
    for (std::size_t k = 0; k < n; ++k)
        keep.append(py::bool_(truthy(present[k]) && names_an_image(values[k], labels[k])));
    return h.np.attr("array")(keep, py::arg("dtype") = h.np.attr("bool_"));
}

py::object display_df_impl(veskor::Call &c) {
    auto &h = handles();
    py::object df = c[0];
    if (!py::isinstance(df, h.pd.attr("DataFrame")))
        raise(PyExc_TypeError, std::string("df must be a pandas DataFrame, such as the results "
                                           "table that generate returns; got ") +
                                   Py_TYPE(df.ptr())->tp_name);
    // A frame without rows has no image, whatever its columns.
    if (py::len(df) == 0) {
        py::print("No images to display.");
        return py::none();
    }
    if (!df.attr("columns").contains(py::str("input"))) {
        // A KeyError shows its message quoted: no quotes of its own in it.
        std::string columns;
        for (auto name : df.attr("columns"))
            columns += (columns.empty() ? "" : ", ") + veskor::escaped_text(name);
        raise(PyExc_KeyError, "df has no \"input\" column, which holds the image path of each "
                              "row (as in the results table that generate returns); its "
                              "columns are: " + columns);
    }
    py::object column = df[py::str("input")];
    // Bytes paths are taken as the text paths they decode to (as
    // os.fsdecode does), so that blank entries are told apart, and the
    // files read, as for text paths.
    if (py::object decoded = fs_decoded(column); !decoded.is_none()) {
        column = h.pd.attr("Series")(decoded, py::arg("index") = column.attr("index"),
                                     py::arg("dtype") = h.builtins_object);
        df = df.attr("assign")(py::arg("input") = column);
    }
    py::object filtered_df = df[rows_with_images(column)];
    const py::ssize_t n_rows = static_cast<py::ssize_t>(py::len(filtered_df));
    if (n_rows == 0) {
        py::print("No images to display.");
        return py::none();
    }
    for (auto path : filtered_df[py::str("input")]) check_image_path(path);
    py::tuple fig_axs = h.plt.attr("subplots")(n_rows, 1, py::arg("figsize") = py::make_tuple(5, 2 * n_rows));
    py::object axs = fig_axs[1];
    if (n_rows == 1) axs = list_of({axs});

    py::list names;
    for (auto name : df.attr("columns")) {
        if (equals(name, "input")) continue;
        names.append(name);
    }
    py::object empty_spec = py::str("");
    py::object rows = h.builtins_iter(filtered_df.attr("iterrows")());
    for (auto ax : axs) {
        py::tuple pair = py::tuple(h.builtins_next(rows));
        py::object row = pair[1];
        py::object path = row[py::str("input")];
        if (!truthy(path)) continue;
        py::object img = read_image(path);
        ax.attr("imshow")(img);
        ax.attr("axis")("off");
        std::string info;
        bool first = true;
        for (auto name : names) {
            if (!first) info += "\n";
            first = false;
            // Any text shows, a lone surrogate too (as an escape).
            info += veskor::escaped_text(h.builtins_format(name, empty_spec));
            info += ": ";
            info += veskor::escaped_text(h.builtins_format(row[name], empty_spec));
        }
        ax.attr("text")(1.05, 0.5, info, py::arg("transform") = ax.attr("transAxes"),
                        py::arg("verticalalignment") = "center");
    }
    h.plt.attr("tight_layout")();
    h.plt.attr("show")();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(engine, m) {
    veskor::register_function_type(m);

    auto &h = handles();
    py::object ipy = py::module_::import("IPython.display");
    h.display = ipy.attr("display");
    h.HTML = ipy.attr("HTML");
    h.np = py::module_::import("numpy");
    h.pd = py::module_::import("pandas");
    py::object utils = py::module_::import("veskor.utils.utils");
    h.get_device = utils.attr("get_device");
    h.set_seed = utils.attr("set_seed");
    py::object config_module = py::module_::import("veskor.utils.config");
    h.Config = config_module.attr("Config");
    h.normalise_targets = config_module.attr("_normalise_targets");
    h.plt = py::module_::import("matplotlib.pyplot");
    h.mpimg = py::module_::import("matplotlib.image");
    py::object builtins = py::module_::import("builtins");
    h.builtins_format = builtins.attr("format");
    h.builtins_iter = builtins.attr("iter");
    h.builtins_next = builtins.attr("next");
    h.builtins_object = builtins.attr("object");
    h.list_type = builtins.attr("list");
    h.tuple_type = builtins.attr("tuple");

    // The names a Python module of the same design would bind.
    m.attr("display") = h.display;
    m.attr("HTML") = h.HTML;
    m.attr("np") = h.np;
    m.attr("pd") = h.pd;
    m.attr("get_device") = h.get_device;
    m.attr("set_seed") = h.set_seed;
    m.attr("Config") = h.Config;
    m.attr("plt") = h.plt;
    m.attr("mpimg") = h.mpimg;

    py::object none = py::none();
    veskor::def(m, "generate",
                {veskor::arg("project_name"), veskor::arg("model"), veskor::arg("class_list"),
                 veskor::arg("config"), veskor::arg("target_classes", none),
                 veskor::arg("preprocessing", none), veskor::arg("samples", none),
                 veskor::arg("device", none), veskor::arg("base_input", none),
                 veskor::arg("input_mask", none), veskor::arg("mode", py::str("pt"))},
                generate_impl,
                "Generates prototypes or feature isolations for a given model and class list.\n"
                "\n"
                "Parameters:\n"
                "    project_name: name of the project, used for logging.\n"
                "    model: the classifier; takes a batch of images and returns a batch of\n"
                "        logits (not probabilities): channels first for \"pt\", channels last\n"
                "        for \"tf\".\n"
                "    class_list: the class names, one per model output.\n"
                "    config: the configuration mapping; it must hold at least the access key\n"
                "        under \"vesk_api_key\". It is amended in place with \"project_name\",\n"
                "        \"device\", \"mode\", \"class_list\" and \"target_classes\".\n"
                "    target_classes: the target class indices, one per prototype (e.g. [0, 1]);\n"
                "        None makes one prototype of class 0 and isolates the top 3 classes.\n"
                "    preprocessing: the model's own preprocessing, a callable or a list of\n"
                "        callables; the preprocessing used at inference gives the best results.\n"
                "    samples: a batch of images; when given, features are isolated in these\n"
                "        images and no prototypes are made.\n"
                "    device: the device of the PyTorch stages; None lets get_device choose.\n"
                "    base_input: the starting input of the prototypes.\n"
                "    input_mask: the gradient mask handed to every optimisation stage.\n"
                "    mode: the backend, \"pt\" (PyTorch) or \"tf\" (TensorFlow).\n"
                "\n"
                "Returns:\n"
                "    (results table as a pandas DataFrame, results dictionary with\n"
                "    \"prototypes\" and/or \"isolations\").");
    veskor::def(m, "display_df", {veskor::arg("df")}, display_df_impl,
                "Draws every row of a results table that has an image, with the row's other "
                "values beside it, in one figure.");
}
