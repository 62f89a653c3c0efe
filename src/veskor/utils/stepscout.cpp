// veskor.utils.stepscout: the learning-rate finder.
//
// One `LRFinder` per optimised input sweeps the input's rate geometrically
// from `min_lr` to `max_lr` over `num_windows` windows, scores each window by
// the highest loss seen in it, and at the end rewinds the input to its state
// after the best window and hands back that window's rate. The same class
// serves both backends: `mode` "tf" picks the TensorFlow operations, anything
// else the tensor methods PyTorch offers. TensorFlow is loaded only by a
// finder in "tf" mode (or by reading the module's `tf`), so a PyTorch run
// never pays for it.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace py = pybind11;

namespace {

// Handles looked up once; intentionally leaked so that nothing is released
// after the interpreter has started tearing the modules down.
struct Handles {
    py::module_ self;
    // Filled by load_tf(), on first use.
    py::object tf, tf_reduce_mean, tf_identity, tf_stop_gradient;
    py::str s_mean{"mean"}, s_item{"item"}, s_numpy{"numpy"}, s_detach{"detach"},
        s_clone{"clone"}, s_data{"data"}, s_copy_{"copy_"}, s_assign{"assign"};
};

Handles *g_handles = nullptr;

Handles &handles() { return *g_handles; }

const py::object &load_tf() {
    Handles &h = handles();
    if (!h.tf) {
        py::module_ tf = veskor::import_framework("tensorflow");
        h.tf_reduce_mean = tf.attr("reduce_mean");
        h.tf_identity = tf.attr("identity");
        h.tf_stop_gradient = tf.attr("stop_gradient");
        // From now on `stepscout.tf` is a plain module attribute.
        h.self.attr("tf") = tf;
        h.tf = std::move(tf);
    }
    return h.tf;
}

// The score a fresh finder starts from: any first window beats it, and the
// first window wins anyway (see update()).
constexpr double kNoLoss = 999999999.0;

long long as_integer(py::handle v, const char *name) {
    PyObject *idx = PyNumber_Index(v.ptr());
    if (!idx) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " +
                             Py_TYPE(v.ptr())->tp_name);
    }
    py::object owned = py::reinterpret_steal<py::object>(idx);
    const long long out = PyLong_AsLongLong(idx);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

double as_double(py::handle v) {
    const double out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

class LRFinder {
  public:
    py::object best_input, min_lr, max_lr;
    long long num_windows = 0, lr_window = 0;
    double best_loss = kNoLoss;
    py::object best_lr;
    py::list lr_losses;
    double mult = 1.0;
    py::object lr, stop_lr_early, class_name;
    bool find_lr = true;

    LRFinder() = default;  // the binding builds the Python object first, then assigns
    LRFinder(py::object input, py::object min_lr_, py::object max_lr_, py::object num_windows_,
             py::object num_steps_, py::object stop_lr_early_, py::object mode_,
             py::object class_name_) {
        const long long windows = as_integer(num_windows_, "num_windows");
        const long long steps = as_integer(num_steps_, "num_steps");
        const double lo = as_double(min_lr_), hi = as_double(max_lr_);
        // Settings no sweep can run with are refused here, by name, rather
        // than surfacing later as a bare division by zero.
        if (windows < 1)
            throw py::value_error("num_windows must be at least 1, got " +
                                  std::to_string(windows));
        if (steps < windows)
            throw py::value_error("num_steps must be at least num_windows (" +
                                  std::to_string(windows) + ") so that every window gets a " +
                                  "step, got " + std::to_string(steps));
        if (!(lo > 0))
            throw py::value_error("min_lr must be above 0, got " + text(min_lr_));
        if (!(hi > lo))
            throw py::value_error("max_lr must be above min_lr (" + text(min_lr_) + "), got " +
                                  text(max_lr_));

        best_input = std::move(input);
        min_lr = min_lr_;
        max_lr = max_lr_;
        num_windows = windows;
        lr_window = steps / windows;  // both positive: floor division
        best_loss = kNoLoss;
        best_lr = min_lr_;
        mult = std::pow(hi / lo, 1.0 / static_cast<double>(windows));
        lr = min_lr_;
        stop_lr_early = std::move(stop_lr_early_);
        set_mode(std::move(mode_));
        class_name = std::move(class_name_);
        find_lr = true;
    }

    const py::object &mode() const { return mode_; }
    void set_mode(py::object m) {
        const int eq = PyObject_RichCompareBool(m.ptr(), py::str("tf").ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq != 0) load_tf();
        tf_ = eq != 0;
        mode_ = std::move(m);
    }

    py::tuple update(py::object i_, py::object lr_in, py::object input, py::object losses) {
        if (!find_lr) return py::make_tuple(lr_in, input);
        Handles &h = handles();

        // Only the first objective's weighted loss steers the sweep.
        py::object row = losses[py::int_(0)];
        const double loss = tf_ ? as_double(h.tf_reduce_mean(row).attr(h.s_numpy)())
                                : as_double(row.attr(h.s_mean)().attr(h.s_item)());
        lr_losses.append(py::float_(loss));

        // Window ends follow the step number, not the number of calls.
        const long long i = as_integer(i_, "i");
        if (lr_window < 1)  // only reachable by assigning the attribute
            throw py::value_error("lr_window must be at least 1, got " +
                                  std::to_string(lr_window));
        long long rem = i % lr_window;
        if (rem < 0) rem += lr_window;
        if (rem != 0) return py::make_tuple(lr_in, input);

        // The window's score. A NaN anywhere in the window makes the score NaN,
        // so a window that blew up can neither win nor count as diverging.
        const Py_ssize_t n = static_cast<Py_ssize_t>(lr_losses.size());
        const Py_ssize_t w = static_cast<Py_ssize_t>(lr_window);
        double max_loss = -std::numeric_limits<double>::infinity();
        for (Py_ssize_t k = n > w ? n - w : 0; k < n; ++k) {
            const double v = as_double(lr_losses[static_cast<std::size_t>(k)]);
            if (std::isnan(v)) {
                max_loss = v;
                break;
            }
            if (v > max_loss) max_loss = v;
        }

        // Step 0 always becomes the first best, whatever its loss; after that
        // only a strictly lower score wins, so a tie keeps the lower rate.
        if (max_loss < best_loss || i == 0) {
            best_loss = max_loss;
            best_input = snapshot(input);
            best_lr = lr_in;
        }
        py::object next_lr = py::reinterpret_steal<py::object>(
            PyNumber_Multiply(lr_in.ptr(), py::float_(mult).ptr()));
        if (!next_lr) throw py::error_already_set();

        const bool diverging = std::fabs(max_loss - best_loss) > std::fabs(best_loss) * 4 &&
                               max_loss > best_loss && veskor::truthy(stop_lr_early);
        // The early stop waits for step 101: the first windows of a sweep
        // are noisy and would end it on a single spike.
        if (i >= lr_window * num_windows || (diverging && i > 100)) {
            py::print(py::str("Setting lr for " + text(class_name) + " to " + text(best_lr)));
            lr = best_lr;
            rewind(input);
            find_lr = false;
            return py::make_tuple(best_lr, input);
        }
        return py::make_tuple(next_lr, input);
    }

  private:
    py::object mode_;
    bool tf_ = false;

    py::object snapshot(const py::object &input) const {
        Handles &h = handles();
        if (tf_) return h.tf_stop_gradient(h.tf_identity(input));
        return input.attr(h.s_detach)().attr(h.s_clone)();
    }

    // Values go back into the very parameter or variable the optimiser was
    // built with: a Keras 3 optimiser refuses a variable it has not seen, and
    // a PyTorch optimiser would keep stepping the old tensor.
    void rewind(const py::object &input) const {
        Handles &h = handles();
        if (tf_) {
            input.attr(h.s_assign)(best_input);
        } else {
            input.attr(h.s_data).attr(h.s_copy_)(best_input.attr(h.s_detach)());
        }
    }
};

}  // namespace

PYBIND11_MODULE(stepscout, m, py::mod_gil_not_used()) {
    m.doc() = "Learning-rate finder: sweeps each optimised input's rate over windows, keeps "
              "the best window's rate and rewinds the input to it.";

    m.attr("np") = py::module_::import("numpy");
    g_handles = new Handles();
    g_handles->self = m;

    using veskor::arg;
    auto cls = veskor::bound_class<LRFinder>(m, "LRFinder",
                                             "Chooses one optimised input's learning rate by a "
                                             "windowed sweep from min_lr to max_lr.",
                                             py::dynamic_attr());
    veskor::constructor(cls,
                        {arg("input"), arg("min_lr"), arg("max_lr"), arg("num_windows"),
                         arg("num_steps"), arg("stop_lr_early"), arg("mode"), arg("class_name")},
                        [](veskor::Call &c) {
                            veskor::self_as<LRFinder>(c[0]) =
                                LRFinder(c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]);
                            return py::none();
                        });
    veskor::method(
        cls, "update", {arg("i"), arg("lr"), arg("input"), arg("losses")},
        [](veskor::Call &c) -> py::object {
            return veskor::self_as<LRFinder>(c[0]).update(c[1], c[2], c[3], c[4]);
        },
        "Records step i's loss; at a window end scores the window and grows the rate. "
        "Returns (lr, input): the rate for the next steps and the input itself.");
    cls.def_readwrite("best_input", &LRFinder::best_input)
        .def_readwrite("min_lr", &LRFinder::min_lr)
        .def_readwrite("max_lr", &LRFinder::max_lr)
        .def_readwrite("num_windows", &LRFinder::num_windows)
        .def_readwrite("lr_window", &LRFinder::lr_window)
        .def_readwrite("best_loss", &LRFinder::best_loss)
        .def_readwrite("best_lr", &LRFinder::best_lr)
        .def_readwrite("lr_losses", &LRFinder::lr_losses)
        .def_readwrite("mult", &LRFinder::mult)
        .def_readwrite("lr", &LRFinder::lr)
        .def_readwrite("stop_lr_early", &LRFinder::stop_lr_early)
        .def_property("mode", &LRFinder::mode, &LRFinder::set_mode)
        .def_readwrite("class_name", &LRFinder::class_name)
        .def_readwrite("find_lr", &LRFinder::find_lr);

    // The module still answers `tf` as before, loading TensorFlow on first
    // access. Defined last: pybind11 reads module attributes while binding.
    m.def("__getattr__", [](const py::str &name) -> py::object {
        if (name.equal(py::str("tf"))) return load_tf();
        throw py::attribute_error("module '" + text(handles().self.attr("__name__")) +
                                  "' has no attribute '" + name.cast<std::string>() + "'");
    });
}
