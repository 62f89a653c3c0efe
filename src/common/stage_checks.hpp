// Settings readers, argument checks and set-up shared by the optimisation
// stages of both backends (PyTorch and TensorFlow). A stage that cannot run
// fails the same way on either backend, with the same message, and before it
// creates a logger or touches the caller's model; the backends differ only in
// the image layout their messages name. Both generators also take the same
// parameters and read the same module globals and learning-rate settings.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/lossutil.hpp"
#include "common/caller_text.hpp"
#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// A shape as Python prints the tuple: "(3,)" for a single axis.
inline std::string shape_text(const std::vector<long> &s) {
    std::string out = "(";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) out += ", ";
        out += std::to_string(s[k]);
    }
    if (s.size() == 1) out += ",";
    return out + ")";
}

// The sizes of a tensor's axes (every axis must be known).
inline std::vector<long> shape_of(const py::handle &t) {
    std::vector<long> s;
    for (auto d : t.attr("shape")) s.push_back(d.cast<long>());
    return s;
}

// An integer setting, checked before the stage does anything.
inline long int_setting(py::handle section, const char *section_name, const char *name,
                        long minimum) {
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
                              ", got " + quoted(v));
    return value;
}

inline double number_setting(py::handle section, const char *section_name, const char *name) {
    py::object v = section.attr(name);
    double value = PyFloat_AsDouble(v.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(std::string(section_name) + "." + name + " must be a number, got " +
                              quoted(v));
    }
    return value;
}

// Every stage reads the run configuration record by attribute. A caller who
// calls a stage directly with the plain mapping that `generate` takes is told
// how to build the record, not that a dict has no `user_config`.
inline void check_config_record(const py::handle &config) {
    const bool mapping = PyDict_Check(config.ptr()) || py::hasattr(config, "keys");
    if (!mapping || py::hasattr(config, "vision_config")) return;
    throw py::type_error(
        "config must be the run configuration record, not a mapping of settings; build it as "
        "generate does: veskor.utils.config.Config(config=settings), with \"class_list\" (and "
        "\"mode\") among the settings");
}

// What the caller's preprocessing returns is differentiated back to the
// optimised input: an array made on the way (NumPy) carries no gradient, and
// would fail later with an error that names neither.
inline void check_preprocessed(const py::handle &out, bool is_tensor, const char *framework) {
    if (is_tensor) return;
    throw py::type_error(std::string("preprocessing must return a ") + framework +
                         " tensor, computed with " + framework +
                         " operations so that the gradient reaches the input; it returned " +
                         Py_TYPE(out.ptr())->tp_name);
}

// The step counts of a generation stage.
struct StageSteps {
    long max_steps;
    long log_freq;
    long find_lr_steps;  // 0: no learning-rate sweep
};

// Reads and checks the step settings of `vision_config`. Only the stage types
// that sweep the learning rate (`sweeps`) read the sweep's settings, and the
// sweep must fit: every window gets a step, the sweep ends before the stage,
// and its lowest rate can grow.
inline StageSteps stage_steps(py::handle vc, bool sweeps) {
    StageSteps s{};
    s.max_steps = int_setting(vc, "vision_config", "max_steps", 1);
    s.log_freq = int_setting(vc, "vision_config", "log_freq", 1);
    if (!sweeps) return s;
    s.find_lr_steps = int_setting(vc, "vision_config", "find_lr_steps", 0);
    if (s.find_lr_steps > 0) {
        const long windows = int_setting(vc, "vision_config", "num_lr_windows", 1);
        if (s.find_lr_steps < windows)
            throw py::value_error("vision_config.find_lr_steps (" +
                                  std::to_string(s.find_lr_steps) +
                                  ") must be at least vision_config.num_lr_windows (" +
                                  std::to_string(windows) + ") so that every window gets a step");
        if (s.find_lr_steps > s.max_steps)
            throw py::value_error("vision_config.find_lr_steps (" +
                                  std::to_string(s.find_lr_steps) +
                                  ") must not exceed vision_config.max_steps (" +
                                  std::to_string(s.max_steps) + ")");
        // The sweep runs whole windows and must end before the stage does:
        // otherwise the best rate is never set and the stage ends at the top.
        const long swept = s.find_lr_steps / windows * windows;
        if (swept >= s.max_steps)
            throw py::value_error("vision_config.find_lr_steps (" +
                                  std::to_string(s.find_lr_steps) +
                                  ") must leave steps after the learning-rate sweep: its " +
                                  std::to_string(windows) + " windows take " +
                                  std::to_string(swept) +
                                  " steps, which must be fewer than vision_config.max_steps (" +
                                  std::to_string(s.max_steps) + ")");
        if (!(number_setting(vc, "vision_config", "min_lr") > 0.0))
            throw py::value_error("vision_config.min_lr must be above 0 for the "
                                  "learning-rate sweep, got " +
                                  quoted(vc.attr("min_lr")));
    }
    return s;
}

// The caller's objectives, of which a stage needs at least one.
inline std::vector<py::object> objective_list(const py::handle &objectives_in) {
    std::vector<py::object> objectives;
    for (auto o : objectives_in) objectives.push_back(py::reinterpret_borrow<py::object>(o));
    if (objectives.empty()) throw py::value_error("objectives must hold at least one objective");
    return objectives;
}

// The number of inputs of a batch of images of shape `xs`; `layout` names the
// backend's axes, e.g. "(N, C, H, W)".
inline long image_count(const std::vector<long> &xs, const char *layout) {
    if (xs.size() != 4)
        throw py::value_error(std::string("input must be a batch of images ") + layout +
                              ", got shape " + shape_text(xs));
    const long n = xs[0];
    if (n < 1) throw py::value_error("input must hold at least one input, got a batch of 0");
    return n;
}

inline void check_target_mask(const std::vector<long> &ts, long n) {
    if (ts.size() != 2 || ts[0] != n)
        throw py::value_error("target_mask must have one row per input (" + std::to_string(n) +
                              " rows, one column per class), got shape " + shape_text(ts));
}

// `count` weights for `objectives` objectives: one each, or one for all.
inline void check_weight_count(long count, long objectives) {
    if (count != 1 && count != objectives)
        throw py::value_error("objective_weights must hold one weight per objective (" +
                              std::to_string(objectives) + ") or a single weight, got " +
                              std::to_string(count));
}

// The shapes an input mask may have, in the backend's image layout: the whole
// batch, one input (with or without its batch axis), and the single-channel
// forms of each that an alpha-only stage also takes.
struct MaskShapes {
    std::vector<long> batch, one, one_b, batch_a, one_a, one_ab;
};

enum class MaskCover {
    each_row,      // row i of the mask for input i
    shared,        // one mask with every channel, for every input
    shared_alpha,  // one single-channel mask, for every input
};

// How a mask of shape `ms` applies. Anything else is refused rather than
// silently dropped.
inline MaskCover mask_cover(const std::vector<long> &ms, const MaskShapes &s, bool alpha_only) {
    if (ms == s.batch || (alpha_only && ms == s.batch_a)) return MaskCover::each_row;
    if (ms == s.one || ms == s.one_b) return MaskCover::shared;
    if (alpha_only && (ms == s.one_a || ms == s.one_ab)) return MaskCover::shared_alpha;
    std::string accepted = "one input's shape " + shape_text(s.one) + " or " +
                           shape_text(s.one_b) + ", or the whole batch's shape " +
                           shape_text(s.batch);
    if (alpha_only)
        accepted += ", or a single channel " + shape_text(s.one_a) + ", " + shape_text(s.one_ab) +
                    " or " + shape_text(s.batch_a);
    throw py::value_error("input_mask must have " + accepted + "; got " + shape_text(ms));
}

// How a run's input mask is laid out: `rows` is 0 for one image without a
// batch axis, else the size of its batch axis (1 or the batch's); `channels`
// is what its channel axis holds.
struct RunMaskLayout {
    long rows;
    long channels;
};

// The entry point's check of an input mask, made once before any stage: it
// must have one image's shape or the whole batch's (`n` rows), and its
// channel axis may hold the colour channels, a single channel shared by all
// of them, or, when the run's images carry an alpha channel, colour and
// alpha. `image` is one colour image without the batch axis, in the
// backend's layout; `channel_axis` is where its channels are (0 or 2).
inline RunMaskLayout check_run_mask(const std::vector<long> &ms, long n,
                                    const std::vector<long> &image, std::size_t channel_axis,
                                    bool alpha) {
    const long colour = image[channel_axis];
    auto with_channels = [&](long c) {
        std::vector<long> s = image;
        s[channel_axis] = c;
        return s;
    };
    auto batched = [](long rows, std::vector<long> s) {
        s.insert(s.begin(), rows);
        return s;
    };
    RunMaskLayout layout{-1, 0};
    std::vector<long> one;
    if (ms.size() == 3) {
        layout.rows = 0;
        one = ms;
    } else if (ms.size() == 4 && (ms[0] == 1 || ms[0] == n)) {
        layout.rows = ms[0];
        one.assign(ms.begin() + 1, ms.end());
    }
    if (layout.rows >= 0) {
        const long c = one[channel_axis];
        if ((c == colour || c == 1 || (alpha && c == colour + 1)) && one == with_channels(c))
            layout.channels = c;
        else
            layout.rows = -1;
    }
    if (layout.rows >= 0) return layout;
    std::string message = "input_mask must have one image's shape " + shape_text(image) + " or " +
                          shape_text(batched(1, image));
    if (n != 1) message += ", or the whole batch's shape " + shape_text(batched(n, image));
    message += ", where the channel axis may also hold a single channel for all channels, as in " +
               shape_text(with_channels(1));
    if (alpha)
        message += ", or the colour and alpha channels, as in " +
                   shape_text(with_channels(colour + 1));
    throw py::value_error(message + "; got " + shape_text(ms));
}

// A host array of the caller's that a run uses as given: every value must
// be finite and, for a mask (`unit`), lie from 0 (fixed) to 1 (free).
// Anything else ends in prototypes of NaN, which would read as results.
inline void check_values(const py::object &host, const std::string &name, bool unit) {
    py::module_ np = py::module_::import("numpy");
    if (!truthy(np.attr("isfinite")(host).attr("all")()))
        throw py::value_error(name + " must hold finite values" +
                              (unit ? " from 0 (fixed) to 1 (free)" : "") +
                              ", but it holds NaN or infinity");
    if (!unit || py::len(host.attr("flat")) == 0) return;
    const double lo = host.attr("min")().cast<double>(), hi = host.attr("max")().cast<double>();
    if (lo < 0.0 || hi > 1.0)
        throw py::value_error(name + " must hold values from 0 (fixed) to 1 (free), got values "
                              "from " + quoted(py::float_(lo)) + " to " +
                              quoted(py::float_(hi)));
}

// How a run's starting input is laid out: `rows` is 0 for one image without
// a batch axis, else its batch axis (1, or one row per target).
// `channels` is the count the run's images have (alpha included when alpha
// handling is on); `height` and `width` are those of `input_dim`, which the
// prototypes keep (a fixed-size model would otherwise fail deep inside).
inline long check_start_input(const std::vector<long> &bs, long targets, long channels,
                              long height, long width, bool tf, bool alpha) {
    const std::size_t c_axis = bs.size() == 4 ? (tf ? 3 : 1) : (tf ? 2 : 0);
    long rows = -1;
    if (bs.size() == 3) rows = 0;
    else if (bs.size() == 4 && (bs[0] == 1 || bs[0] == targets)) rows = bs[0];
    if (rows >= 0 && bs[c_axis] == channels) {
        const std::size_t h_axis = bs.size() - (tf ? 3 : 2);
        if (bs[h_axis] == height && bs[h_axis + 1] == width) return rows;
        throw py::value_error("base_input must have the height and width of input_dim (" +
                              std::to_string(height) + ", " + std::to_string(width) +
                              "), got (" + std::to_string(bs[h_axis]) + ", " +
                              std::to_string(bs[h_axis + 1]) +
                              "); set input_dim to the size of the starting image, or resize "
                              "it");
    }
    auto image = [&](const char *batch) {
        const std::string c = std::to_string(channels);
        return std::string("(") + batch + (tf ? "H, W, " + c : c + ", H, W") + ")";
    };
    std::string accepted = "one starting image " + image("1, ") + " or " + image("");
    if (targets > 1)
        accepted += ", or one per target " + image((std::to_string(targets) + ", ").c_str());
    throw py::value_error(
        "base_input must be " + accepted + (tf ? ", channels last" : ", channels first") +
        " as the model takes them: " + std::to_string(alpha ? channels - 1 : channels) +
        " channels" + (alpha ? " and the alpha channel (alpha handling is on)" : "") +
        "; got shape " + shape_text(bs));
}

// A caller's array or tensor of complex numbers: converting it to the
// run's float32 would keep the real part alone, with at most a warning.
inline void check_real(const py::handle &x, const char *name) {
    py::object dtype = py::getattr(x, "dtype", py::none());
    bool complex = false;
    if (!dtype.is_none() && py::hasattr(dtype, "is_complex")) {  // torch and TensorFlow
        complex = truthy(dtype.attr("is_complex"));
    } else if (!dtype.is_none() && py::hasattr(dtype, "kind")) {  // NumPy
        complex = py::object(dtype.attr("kind")).equal(py::str("c"));
    } else {  // a list, say: as NumPy would read it
        complex = truthy(py::module_::import("numpy").attr("iscomplexobj")(x));
    }
    if (complex)
        throw py::type_error(std::string(name) + " must hold real numbers, got complex values (" +
                             py::str(dtype.is_none() ? py::str("complex") : py::str(dtype))
                                 .cast<std::string>() +
                             "); converting them would drop the imaginary part: pass their real "
                             "part (.real) or their magnitude (abs) instead");
}

// The caller's samples, checked before the model sees them against the
// channel counts the run knows the model takes (`channels`: the configured
// input_dim's, and the model's own where it tells, as `source` says):
// channels first on PyTorch, channels last on TensorFlow.
inline void check_samples_layout(const std::vector<long> &ss, const std::vector<long> &channels,
                                 bool tf, const std::string &source) {
    const long given = ss[tf ? 3 : 1];
    for (long c : channels)
        if (given == c) return;
    std::string counts;
    for (std::size_t k = 0; k < channels.size(); ++k) {
        if (k) counts += " or ";
        const std::string c = std::to_string(channels[k]);
        counts += tf ? "(N, H, W, " + c + ")" : "(N, " + c + ", H, W)";
    }
    std::string message = "samples must be a batch of images " + counts +
                          (tf ? ", channels last" : ", channels first") +
                          " as the model takes them (" + source + "); got shape " +
                          shape_text(ss);
    const long other = ss[tf ? 1 : 3];
    for (long c : channels)
        if (other == c) {
            message += tf ? ", which looks channels first: move the channels last, as "
                            "np.moveaxis(samples, 1, -1)"
                          : ", which looks channels last, as PIL images and arrays read from "
                            "image files are: move the channels to axis 1, as "
                            "np.moveaxis(samples, -1, 1)";
            break;
        }
    throw py::value_error(message);
}

// The caller's samples on TensorFlow against the height and width the Keras
// model declares (`declared`: height, width, channels; -1 for an axis of any
// size), said as check_samples_layout says a channel count: the prototypes
// and every blend are made at that size.
inline void check_samples_size(const std::vector<long> &ss, const std::vector<long> &declared,
                               const std::string &source) {
    if (declared.size() != 3 || ss.size() != 4) return;
    bool fits = true;
    for (std::size_t k = 0; k < 2; ++k) fits = fits && (declared[k] < 0 || ss[k + 1] == declared[k]);
    if (fits) return;
    auto axis = [](long size, const char *any) {
        return size < 0 ? std::string(any) : std::to_string(size);
    };
    throw py::value_error("samples must be a batch of images (N, " + axis(declared[0], "H") + ", " +
                          axis(declared[1], "W") + ", " + std::to_string(ss[3]) +
                          "), channels last as the model takes them (" + source +
                          "); got shape " + shape_text(ss));
}

// The framework a model object belongs to, read from the modules of its
// classes, so that finding out imports no backend.
enum class ModelFramework { torch, keras, other };

inline ModelFramework model_framework(const py::handle &model) {
    py::tuple mro = py::type::handle_of(model).attr("__mro__");
    for (auto cls : mro) {
        py::object module = py::getattr(cls, "__module__", py::none());
        if (!py::isinstance<py::str>(module)) continue;
        const std::string name = module.cast<std::string>();
        auto under = [&name](const char *root) {
            const std::string r(root);
            return name == r || name.compare(0, r.size() + 1, r + ".") == 0;
        };
        if (under("torch")) return ModelFramework::torch;
        if (under("keras") || under("tf_keras") || under("tensorflow"))
            return ModelFramework::keras;
    }
    return ModelFramework::other;
}

// A PyTorch module cannot run in the TensorFlow stages, nor a Keras model in
// the PyTorch ones; said before anything runs, naming the setting to change.
inline void check_model_mode(const py::handle &model, bool tf) {
    const ModelFramework framework = model_framework(model);
    if (tf && framework == ModelFramework::torch)
        throw py::type_error("model is a PyTorch module, but mode is \"tf\" (TensorFlow); "
                             "run PyTorch models with mode=\"pt\"");
    if (!tf && framework == ModelFramework::keras)
        throw py::type_error("model is a Keras/TensorFlow model, but mode is \"pt\" (PyTorch); "
                             "run Keras models with mode=\"tf\"");
}

// The model a stage is handed must be callable, and on PyTorch a module: the
// stages move it to the run's device and set it to evaluation mode.
inline void check_model(const py::handle &model, bool tf) {
    // A class is callable and has the methods of its instances, but calling
    // it makes a model rather than scoring images.
    if (PyType_Check(model.ptr())) {
        const std::string name = escaped_text(model.attr("__name__"));
        throw py::type_error("model must be a model, not the class " + name +
                             ": create it first (model = " + name +
                             "(...), then load its weights) and pass that");
    }
    if (!PyCallable_Check(model.ptr()))
        throw py::type_error(std::string("model must be callable: a ") +
                             (tf ? "Keras model" : "PyTorch module (torch.nn.Module)") +
                             " that takes a batch of images and returns their logits, got " +
                             Py_TYPE(model.ptr())->tp_name);
    if (!tf && !(py::hasattr(model, "to") && py::hasattr(model, "eval")))
        throw py::type_error(
            std::string("model must be a PyTorch module (torch.nn.Module) in mode \"pt\": the "
                        "stages move it to the device and set it to evaluation mode; got ") +
            Py_TYPE(model.ptr())->tp_name + "; wrap a function in a torch.nn.Module");
}

// The channels a PyTorch model's first layer takes: the `in_channels` of
// the first module that holds weights of its own, when it has them; -1 when
// the model does not tell (its first weights are not a convolution's).
inline long torch_input_channels(const py::handle &model) {
    if (!py::hasattr(model, "modules")) return -1;
    for (auto module : model.attr("modules")()) {
        bool own = false;
        for (auto p : module.attr("parameters")(py::arg("recurse") = false)) {
            (void)p;
            own = true;
            break;
        }
        if (!own) continue;
        py::object c = py::getattr(module, "in_channels", py::none());
        return PyLong_CheckExact(c.ptr()) ? c.cast<long>() : -1;
    }
    return -1;
}

// `obj.name`, or None where the object has no such attribute; any other
// error of the look-up propagates.
inline py::object attr_or_none(const py::handle &obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// `torch.<backend>.is_available`, for a device type ("cuda", "mps", "xpu"),
// or None where PyTorch offers none to ask.
inline py::object availability_of(const py::handle &torch, const std::string &type) {
    py::object backend = type == "mps" ? attr_or_none(attr_or_none(torch, "backends"), "mps")
                                       : attr_or_none(torch, type.c_str());
    return attr_or_none(backend, "is_available");
}

inline bool backend_available(const py::handle &torch, const std::string &type) {
    py::object is_available = availability_of(torch, type);
    return !is_available.is_none() && truthy(is_available());
}

// How many devices of `type` PyTorch finds, or -1 where it does not count
// them (a backend of one device, as "mps").
inline long device_count_of(const py::handle &torch, const std::string &type) {
    if (type == "mps") return -1;
    py::object count = attr_or_none(attr_or_none(torch, type.c_str()), "device_count");
    return count.is_none() ? -1 : count().cast<long>();
}

// The devices a run can use on this machine, as `device` names them and a
// message lists them: "cpu", then every CUDA device, then "mps".
inline std::string available_torch_devices(const py::handle &torch) {
    std::string out = "'cpu'";
    if (backend_available(torch, "cuda")) {
        out += ", 'cuda'";
        const long n = device_count_of(torch, "cuda");
        for (long k = 0; k < n; ++k) out += ", 'cuda:" + std::to_string(k) + "'";
    }
    if (backend_available(torch, "mps")) out += ", 'mps'";
    return out;
}

// The device of a PyTorch run, checked before the model is moved there:
// - a name PyTorch does not know ("gpu") and a device this machine or this
//   build does not have ("cuda:7" without CUDA, or past its last GPU; "xla"
//   without its plug-in) would fail only when the model moves, with an error
//   that names neither;
// - a device that holds no data ("meta") cannot run a model: moving the
//   caller's model there drops its weights, and the first model call fails
//   with "Cannot copy out of meta tensor".
inline void check_torch_device(const py::handle &torch, const py::handle &device) {
    const std::string choose = " (or leave device None to let get_device choose)";
    py::object parsed;
    try {
        parsed = torch.attr("device")(device);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // a value of no device kind: TypeError
        const std::string message = "device " + quoted(device) +
                                    " is not a PyTorch device; the devices available here are: " +
                                    available_torch_devices(torch) + choose;
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    const std::string type = py::str(parsed.attr("type")).cast<std::string>();
    if (type == "meta")
        throw py::value_error("device " + quoted(device) +
                              " holds no data: a model moved there loses its weights and cannot "
                              "compute; the devices available here are: " +
                              available_torch_devices(torch) + choose);
    if (type == "cpu") return;
    std::string missing;
    if (availability_of(torch, type).is_none()) {
        // A backend PyTorch offers nothing to ask about ("xla", "hpu", a
        // backend of a plug-in): it is there when a tensor can be made on it.
        // Without its plug-in, PyTorch says so as NotImplementedError (a
        // RuntimeError), as an ImportError of its module, or as an
        // AssertionError that it was built without it.
        try {
            torch.attr("empty")(0, py::arg("device") = parsed);
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_ImportError) &&
                !e.matches(PyExc_AssertionError))
                throw;
            const std::string message = "device " + quoted(device) +
                                        " is not available on this machine (this PyTorch "
                                        "cannot make a tensor there); the devices available "
                                        "here are: " +
                                        available_torch_devices(torch) + choose;
            py::raise_from(e, PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
    }
    if (!backend_available(torch, type)) {
        missing = "PyTorch finds no " + type + " device";
    } else {
        py::object index = parsed.attr("index");
        const long n = device_count_of(torch, type);
        if (!index.is_none() && n >= 0 && index.cast<long>() >= n)
            missing = "PyTorch finds " + std::to_string(n) + " " + type + " device" +
                      (n == 1 ? "" : "s") + ", " + type + ":0 to " + type + ":" +
                      std::to_string(n - 1);
    }
    if (missing.empty()) return;
    throw py::value_error("device " + quoted(device) + " is not available on this machine (" +
                          missing + "); the devices available here are: " +
                          available_torch_devices(torch) + choose);
}

// The one input a Keras model declares (`keras.Input(shape, dtype=...)`):
// its type name and its shape without the batch axis (-1 for an axis of any
// size), and whether the model's layers work channels first. `known` is
// false for anything else: another framework, a model built without an
// Input, or one of several inputs.
struct DeclaredInput {
    bool known = false;
    std::string dtype;
    std::vector<long> shape;
    bool channels_first = false;
};

// A model takes channels-first images when its layers say so, or when it
// moves axis 1 of its input last (a Permute((2, 3, 1)) in front of layers
// that work channels last). Each layer is looked at once: a layer shared by
// two models, or a model that lists itself among its `layers`, would
// otherwise be walked again and again.
inline bool any_layer_channels_first(const py::handle &model) {
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(model)};
    std::vector<py::object> seen;  // holds what `visited` points to
    std::unordered_set<PyObject *> visited;
    while (!pending.empty()) {
        py::object layer = pending.back();
        pending.pop_back();
        if (!visited.insert(layer.ptr()).second) continue;
        seen.push_back(layer);
        py::object format = attr_or_none(layer, "data_format");
        if (py::isinstance<py::str>(format) && format.cast<std::string>() == "channels_first")
            return true;
        py::object dims = attr_or_none(layer, "dims");
        if (PyTuple_Check(dims.ptr()) && dims.equal(py::make_tuple(2, 3, 1))) return true;
        py::object inner = attr_or_none(layer, "layers");
        if (PyList_Check(inner.ptr()) || PyTuple_Check(inner.ptr()))
            for (auto l : inner) pending.push_back(py::reinterpret_borrow<py::object>(l));
    }
    return false;
}

inline DeclaredInput keras_declared_input(const py::handle &model) {
    DeclaredInput d;
    if (model_framework(model) != ModelFramework::keras) return d;
    py::object inputs = attr_or_none(model, "inputs");
    if (!(PyList_Check(inputs.ptr()) || PyTuple_Check(inputs.ptr())) || py::len(inputs) != 1)
        return d;
    py::object input = inputs[py::int_(0)];
    py::object dtype = attr_or_none(input, "dtype");
    py::object name = attr_or_none(dtype, "name");  // a tf.DType names itself
    if (!dtype.is_none())
        d.dtype = py::str(py::isinstance<py::str>(name) ? name : dtype).cast<std::string>();
    py::object shape = attr_or_none(input, "shape");
    if (shape.is_none()) return d;
    bool first = true;
    for (auto axis : shape) {
        if (first) {  // the batch axis
            first = false;
            continue;
        }
        d.shape.push_back(axis.is_none() ? -1L : axis.cast<long>());
    }
    d.known = true;
    d.channels_first = any_layer_channels_first(model);
    return d;
}

// Gradients reach the optimised images only through a floating input: Keras
// casts a float image to a declared integer type, every value from 0 to 1
// becoming 0, and the run would end normally with nothing optimised.
inline void check_keras_input_type(const DeclaredInput &d) {
    if (!d.known || d.dtype.empty() || d.dtype.rfind("float", 0) == 0 ||
        d.dtype.rfind("bfloat", 0) == 0)
        return;
    throw py::type_error(
        "model declares its input as " + d.dtype + " (keras.Input(..., dtype=\"" + d.dtype +
        "\")), but gradients cannot reach an integer input: the run optimises floating-point "
        "images, which the model would cast to whole numbers. Build the model on a floating "
        "input, as keras.Input(shape) followed by the same layers");
}

// The declared shape as a tuple, an axis of any size as None.
inline std::string declared_shape_text(const std::vector<long> &s) {
    std::string out = "(";
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (k) out += ", ";
        out += s[k] < 0 ? "None" : std::to_string(s[k]);
    }
    if (s.size() == 1) out += ",";
    return out + ")";
}

// The caller's preprocessing as the chain `compose` walks: None, or a list
// of callables. A list is the caller's own object; one callable is a chain
// of one; a tuple's (or a list subclass's) entries are a chain like a list's.
// Anything else, and a chain holding something that cannot be called, would
// fail only at the first step, naming neither.
inline py::object preprocessing_chain(const py::object &p) {
    if (p.is_none()) return p;
    const bool exact_list = PyList_CheckExact(p.ptr());
    if (!exact_list && PyCallable_Check(p.ptr())) {
        py::list chain;
        chain.append(p);
        return chain;
    }
    const char *accepted = "preprocessing must be a callable or a list of callables";
    if (!exact_list && !PyList_Check(p.ptr()) && !PyTuple_Check(p.ptr()))
        throw py::type_error(std::string(accepted) + ", got " + Py_TYPE(p.ptr())->tp_name);
    py::object chain = exact_list ? p : py::object(list_of(p));
    for (auto step : chain)
        if (!PyCallable_Check(step.ptr()))
            throw py::type_error(std::string(accepted) + ", but it holds " + quoted(step) +
                                 " (" + Py_TYPE(step.ptr())->tp_name + ")");
    return chain;
}

// The preprocessing is applied to a whole batch at once, one output image
// per input image: said at its first call, not inside a compiled step.
inline void check_preprocessed_batch(long given, long returned) {
    if (given == returned) return;
    throw py::value_error("preprocessing must keep the batch size: it turned a batch of " +
                          std::to_string(given) + " images into " + std::to_string(returned));
}

// Each row of the model's logits is one image's class scores, and the
// stage reads the score of a class from the column of target_mask that
// names it: the model must return one row per image given, and as many
// classes as target_mask has columns. Said at the call, not as a gather
// error, or as maps and scores of the wrong images or classes.
inline void check_logit_rows(long given, long returned) {
    if (given == returned) return;
    throw py::value_error("model must return one row of logits per image: given a batch of " +
                          std::to_string(given) + " images it returned " +
                          std::to_string(returned) + " rows");
}

inline void check_mask_columns(long columns, long classes) {
    if (columns == classes) return;
    throw py::value_error("target_mask has " + std::to_string(columns) +
                          " columns, one per class, but the model returns " +
                          std::to_string(classes) +
                          " logits per image; give target_mask one column per model output");
}

// The kinds of value of a host array that are not finite, as the results
// table prints them ("NaN", "inf", "-inf", separated by ", "); empty when
// every value is finite. The array is looked at in its own type: a cast
// could overflow, and NumPy would tell the caller so.
inline std::string not_finite_kinds(const py::handle &np, const py::handle &values) {
    py::object array = np.attr("asarray")(values);
    if (truthy(np.attr("isfinite")(array).attr("all")())) return "";
    std::string kinds;
    for (const auto &[test, name] : {std::pair{"isnan", "NaN"}, std::pair{"isposinf", "inf"},
                                     std::pair{"isneginf", "-inf"}})
        if (truthy(np.attr(test)(array).attr("any")()))
            kinds += (kinds.empty() ? "" : ", ") + std::string(name);
    return kinds;
}

// What the results table holds of a stage of `type` that ended with values
// that are not finite, in its logits (`logits`) or elsewhere only.
// `probs_of_logits`: whether the table's "probs" of a "saliency" row are the
// softmax of these logits (a blend's, in hierarchical perturbation), not the
// model's probabilities of the sample as given (isolation by optimisation).
inline std::string table_after_not_finite(const std::string &type, bool logits,
                                          bool probs_of_logits) {
    const bool has_rows = type == "prototype" || type == "saliency";
    if (has_rows && !logits)
        return "its logits are finite, and so are its numbers in the results table";
    // A softmax over a NaN or +inf logit has no finite value (PyTorch makes
    // the whole row NaN, TensorFlow the classes at +inf), one over -inf reads
    // 0 there; an entanglement divides by its row's largest gain, so a row
    // with any such start or final logit has none at all.
    if (type == "prototype")
        return "in the results table \"logits\" shows them as they are, \"entanglement\" reads NaN "
               "in every row of their targets and \"probs\" reads NaN where their softmax has no "
               "finite value";
    if (type == "saliency")
        return probs_of_logits
                   ? "in the results table \"logits\" shows them as they are and \"probs\" reads "
                     "NaN where their softmax has no finite value"
                   : "in the results table \"logits\" shows them as they are and \"probs\" the "
                     "model's probabilities of the samples as given";
    if (type == "isolation")
        return "the results table holds none of this stage's numbers, only its images";
    if (type == "baseline")
        return "the results table holds no row of this stage, but the prototypes start from its "
               "result";
    return "the results table holds none of this stage's numbers";
}

// How the warning of a stage that ended with values that are not finite
// begins; a caller that says it for a stage it runs filters the stage's own
// by it.
inline std::string not_finite_lead(const std::string &type) {
    return "veskor: the \"" + type + "\" stage ended with values that are not finite";
}

// Raises the project's RuntimeWarning of a stage that met values that are
// not finite.
inline void warn_not_finite(const std::string &message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// Says that a stage has ended with values that are not finite in `values`
// (its inputs: `what`) or in its final `logits`, or that it started from
// `start_logits` that are not finite (None where the caller has none to
// show: only a prototype's entanglement reads them), of which kinds, and
// what the results table then holds (`probs_of_logits` as in
// table_after_not_finite); `hint` names what to change when the stage
// started from finite logits. Returns whether it said so.
inline bool warn_if_not_finite(const py::handle &np, const std::string &type, const char *what,
                               const py::handle &values, const py::handle &start_logits,
                               const py::handle &logits, bool probs_of_logits, const char *hint) {
    const std::string in_values = not_finite_kinds(np, values);
    const std::string in_start =
        start_logits.is_none() ? std::string() : not_finite_kinds(np, start_logits);
    const std::string in_logits = not_finite_kinds(np, logits);
    if (in_values.empty() && in_start.empty() && in_logits.empty()) return false;
    std::string message = "veskor: the \"" + type + "\" stage ";
    if (!in_values.empty() || !in_logits.empty()) {
        std::string found;
        if (!in_values.empty()) found = std::string(what) + " (" + in_values + ")";
        if (!in_logits.empty())
            found += (found.empty() ? "" : " and ") + ("logits (" + in_logits + ")");
        message = not_finite_lead(type) + " in its " + found;
        if (!in_start.empty()) message += ", and ";
    }
    if (!in_start.empty()) message += "started from logits that are not finite (" + in_start + ")";
    message += ": ";
    // Only the start's logits failed: the final numbers are finite, but the
    // gains an entanglement measures start from those logits.
    if (in_logits.empty() && !in_start.empty() && type == "prototype")
        message += "its final logits are finite, and so are \"logits\" and \"probs\" in the "
                   "results table, but \"entanglement\" reads NaN in every row of a target whose "
                   "starting logits are not all finite";
    else
        message += table_after_not_finite(type, !in_logits.empty() || !in_start.empty(),
                                          probs_of_logits);
    message += ". ";
    message += in_start.empty() ? hint
                                : "Check the starting input (baseline_init, base_input or the "
                                  "baseline's result), the model and the preprocessing.";
    warn_not_finite(message);
    return true;
}

// What one model call returned must be one tensor of logits. Several outputs
// (a tuple, a list, a dict such as a model-output mapping) would otherwise
// fail steps later with an error that names none of them.
inline void check_single_output(const py::handle &out) {
    PyObject *p = out.ptr();
    const char *kind = PyTuple_Check(p)  ? "a tuple"
                       : PyList_Check(p) ? "a list"
                       : PyDict_Check(p) ? "a dict"
                                         : nullptr;
    if (kind)
        throw py::type_error(std::string("model must return one tensor of logits, but it "
                                         "returned ") +
                             kind + " (" + Py_TYPE(p)->tp_name +
                             "); wrap it so that it returns the logits alone");
    // Anything without a shape is no tensor: most often a wrapper's output
    // object that holds the logits as an attribute.
    if (!py::hasattr(out, "shape"))
        throw py::type_error(
            std::string("model must return one tensor of logits, but it returned an object of "
                        "type ") +
            Py_TYPE(p)->tp_name +
            (py::hasattr(out, "logits")
                 ? "; its .logits attribute holds them: wrap the model so that it returns "
                   "model(x).logits"
                 : "; wrap the model so that it returns the logits alone"));
}

// What a model returned must be a tensor of its backend (`tf`: TensorFlow,
// else PyTorch): a NumPy array (a forward or call that ends in `.numpy()`)
// carries no gradient and has none of the tensor methods the stages use.
// `known` caches the last type found to be a tensor, so that the check costs
// one comparison per call.
inline void check_tensor_output(const py::handle &out, PyTypeObject *&known, bool tf) {
    if (Py_TYPE(out.ptr()) == known) return;
    if (model_framework(out) == (tf ? ModelFramework::keras : ModelFramework::torch)) {
        known = Py_TYPE(out.ptr());
        return;
    }
    const std::string type = Py_TYPE(out.ptr())->tp_name;
    const std::string tensor = tf ? "TensorFlow tensor" : "torch tensor";
    const bool numpy = type == "numpy.ndarray";
    throw py::type_error(
        std::string("model must return one tensor of logits, but it returned ") +
        (numpy ? "a NumPy array (numpy.ndarray): gradients cannot reach the input through "
                 "NumPy; return the " + tensor + " itself (no .numpy() in " +
                     (tf ? "the model)" : "forward)")
               : "an object of type " + type + "; return a " + tensor + " of logits"));
}

// The first logits of a run, one row per input (per-pixel logits already
// reduced), against the class names: one name per model output. Logits of
// any other number of axes are refused here, before the first step: one
// logit per input (N,) would pass for the same logit of every class, and
// three axes would fail steps later inside the framework.
inline void check_class_count(const py::handle &logits, const py::handle &class_list, bool tf) {
    const std::vector<long> shape = shape_of(logits);
    if (shape.size() != 2)
        throw py::value_error(
            std::string("model must return logits of shape (N, classes), one row of class "
                        "scores per input, or per-pixel logits ") +
            (tf ? "(N, height, width, classes)" : "(N, classes, height, width)") +
            "; it returned shape " + shape_text(shape) +
            (shape.size() == 1 ? ": keep the class axis (a model that squeezes it away returns "
                                 "(N,); return (N, 1) or (N, 2) instead)"
                               : ""));
    if (class_list.is_none()) return;
    const long names = static_cast<long>(py::len(class_list));
    if (shape[1] != names)
        throw py::value_error("class_list has " + std::to_string(names) +
                              " names, but the model returns " + std::to_string(shape[1]) +
                              " logits per input; class_list must name every output of the "
                              "model, in order");
}

// The stage's logger: the caller's, re-targeted at this stage, or a new one
// for the run's first stage, which is also stored in `created` so that a
// failing stage can finish it.
template <class... Args>
py::object stage_logger(py::object logger, py::handle logger_cls, py::object &created,
                        const Args &...args) {
    if (logger.is_none()) {
        logger = logger_cls(args...);
        created = logger;
    } else {
        logger.attr("update")(args...);
    }
    return logger;
}

// The module globals a generation stage reads once per call, as a Python
// function reads its globals, so that a rebinding in the module is seen.
struct StageGlobals {
    py::object tqdm, logger_cls, lrfinder_cls, compose, add_alpha;
};

inline StageGlobals stage_globals(const py::dict &ns) {
    return StageGlobals{module_global(ns, "tqdm"), module_global(ns, "Logger"),
                        module_global(ns, "LRFinder"), module_global(ns, "compose"),
                        module_global(ns, "add_alpha")};
}

// The learning rate every input starts from: the sweep's lowest when the
// stage sweeps (`find_lr`), else the one of the stage's type.
inline py::object starting_lr(const py::handle &vc, bool sweep_type, bool find_lr) {
    py::object lr = sweep_type ? py::object(vc.attr("lr")) : py::object(vc.attr("isolation_lr"));
    if (find_lr) lr = vc.attr("min_lr");
    return lr;
}

// The learning-rate sweep of one input, starting from `start` (a copy of the
// input that the sweep may keep) for the class labelled `label`.
inline py::object lr_finder(const py::handle &lrfinder_cls, const py::handle &vc,
                            const py::object &start, const py::object &label) {
    return lrfinder_cls(start, vc.attr("min_lr"), vc.attr("max_lr"), vc.attr("num_lr_windows"),
                        vc.attr("find_lr_steps"), vc.attr("stop_lr_early"), vc.attr("mode"),
                        label);
}

// An empty preprocessing or transform list composes to the identity: such a
// chain need not be called at all.
inline bool is_identity_chain(const py::handle &chain) {
    return chain.is_none() || (PyList_Check(chain.ptr()) && PyList_GET_SIZE(chain.ptr()) == 0);
}

// `value < bar` by Python's rules, so a tensor compares in its own precision.
inline bool less_than(const py::handle &value, double bar) {
    py::float_ bar_value(bar);
    const int below = PyObject_RichCompareBool(value.ptr(), bar_value.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    return below == 1;
}

// `user_config.verbose > 0`; `verbose` is the attribute's (interned) name.
inline bool verbose_above_zero(py::handle user_config, py::handle verbose) {
    py::object v = user_config.attr(verbose);
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// What `LRFinder.update` returns: the next learning rate and the input.
inline py::tuple lr_update_result(py::tuple res) {
    if (res.size() != 2) throw py::value_error("LRFinder.update must return (lr, input)");
    return res;
}

// generator(config, model, target_mask, input, objectives=[logit_objective],
//           objective_weights=None, transforms=[], preprocessing=[identity],
//           post_processing=[], optim=Adam, alpha_mask=None, input_mask=None,
//           type="prototype", base_classes=None, logger=None)
// on either backend, given the backend's own objective, identity and
// optimiser. Defaults are made once, as a Python function's are: every call
// that omits an argument receives the same object.
inline std::vector<Param> generator_params(const py::object &logit_objective,
                                           const py::object &identity, const py::object &adam) {
    py::list default_objectives;
    default_objectives.append(logit_objective);
    py::list default_preprocessing;
    default_preprocessing.append(identity);
    return {arg("config"),
            arg("model"),
            arg("target_mask"),
            arg("input"),
            arg("objectives", default_objectives),
            arg("objective_weights", py::none()),
            arg("transforms", py::list()),
            arg("preprocessing", default_preprocessing),
            arg("post_processing", py::list()),
            arg("optim", adam),
            arg("alpha_mask", py::none()),
            arg("input_mask", py::none()),
            arg("type", py::str("prototype")),
            arg("base_classes", py::none()),
            arg("logger", py::none())};
}

}  // namespace veskor
