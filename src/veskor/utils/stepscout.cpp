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
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace py = pybind11;

namespace {

// Names looked up once, at load; intentionally leaked so that nothing is
// released after the interpreter has started tearing the modules down.
struct Names {
    py::module_ self;
    py::str mean{"mean"}, item{"item"}, numpy{"numpy"}, detach{"detach"}, clone{"clone"},
        data{"data"}, copy_{"copy_"}, assign{"assign"};
};

Names *g_names = nullptr;

const Names &names() { return *g_names; }

// The TensorFlow operations of a "tf" finder. TensorFlow is imported by the
// first finder that needs it (a PyTorch run never pays for it), once, even
// when several threads ask at the same moment.
struct TfOps {
    py::module_ tf;
    py::object reduce_mean, identity, stop_gradient;
};

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<TfOps> g_tf_ops;

const TfOps &tf_ops() {
    return g_tf_ops
        .call_once_and_store_result([] {
            py::module_ tf = veskor::import_framework("tensorflow");
            // From now on `stepscout.tf` is a plain module attribute.
            names().self.attr("tf") = tf;
            return TfOps{tf, tf.attr("reduce_mean"), tf.attr("identity"),
                         tf.attr("stop_gradient")};
        })
        .get_stored();
}

// The score a fresh finder starts from: any first window beats it, and the
// first window wins anyway (see update()).
constexpr double kNoLoss = 999999999.0;

// A count of steps or windows. The finder counts in 64 bits: a count past
// them is refused by name rather than wrapped around.
long long as_integer(py::handle v, const char *name) {
    PyObject *idx = PyNumber_Index(v.ptr());
    if (!idx) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " +
                             Py_TYPE(v.ptr())->tp_name);
    }
    py::object owned = py::reinterpret_steal<py::object>(idx);
    int overflow = 0;
    const long long out = PyLong_AsLongLongAndOverflow(idx, &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError,
                        (std::string(name) + " must be an integer from " +
                         std::to_string(std::numeric_limits<long long>::min()) + " to " +
                         std::to_string(std::numeric_limits<long long>::max()) +
                         " (the counts the finder keeps), got " + veskor::quoted(owned))
                            .c_str());
        throw py::error_already_set();
    }
    return out;
}

// Whether step `i` has reached the end of a full sweep, lr_window x
// num_windows steps, with the product taken as Python takes it: one past 64
// bits lies beyond every step (or, negative, before every step) rather than
// wrapping around.
bool sweep_ended(long long i, long long lr_window, long long num_windows) {
    long long end = 0;
    if (__builtin_mul_overflow(lr_window, num_windows, &end))
        return (lr_window < 0) != (num_windows < 0);
    return i >= end;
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
            throw py::value_error("min_lr must be above 0, got " + veskor::quoted(min_lr_));
        // An infinite rate makes every swept rate, and the one kept, infinite.
        if (!std::isfinite(lo))
            throw py::value_error("min_lr must be a finite number, got " + veskor::quoted(min_lr_));
        if (!(hi > lo))
            throw py::value_error("max_lr must be above min_lr (" + veskor::quoted(min_lr_) +
                                  "), got " + veskor::quoted(max_lr_));
        if (!std::isfinite(hi))
            throw py::value_error("max_lr must be a finite number, got " + veskor::quoted(max_lr_));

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

    // Counts a caller may set, held in 64 bits.
    long long get_num_windows() const { return num_windows; }
    void set_num_windows(py::object v) { num_windows = as_integer(v, "num_windows"); }
    long long get_lr_window() const { return lr_window; }
    void set_lr_window(py::object v) { lr_window = as_integer(v, "lr_window"); }

    const py::object &mode() const { return mode_; }
    void set_mode(py::object m) {
        const int eq = PyObject_RichCompareBool(m.ptr(), py::str("tf").ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq != 0) tf_ops();
        tf_ = eq != 0;
        mode_ = std::move(m);
    }

    py::tuple update(py::object i_, py::object lr_in, py::object input, py::object losses) {
        if (!find_lr) return py::make_tuple(lr_in, input);
        // Everything that can fail runs before the finder changes: a call
        // that raises leaves it as it was, so the caller may call again.
        const long long i = as_integer(i_, "i");
        if (lr_window < 1)  // only reachable by assigning the attribute
            throw py::value_error("lr_window must be at least 1, got " +
                                  std::to_string(lr_window));

        // Only the first objective's weighted loss steers the sweep.
        py::object row = losses[py::int_(0)];
        const TfOps *tf = tf_ ? &tf_ops() : nullptr;
        const py::float_ loss(tf ? as_double(tf->reduce_mean(row).attr(names().numpy)())
                                 : as_double(row.attr(names().mean)().attr(names().item)()));

        // Window ends follow the step number, not the number of calls.
        long long rem = i % lr_window;
        if (rem < 0) rem += lr_window;
        if (rem != 0) {
            lr_losses.append(loss);
            return py::make_tuple(lr_in, input);
        }

        // The window's score: this step's loss and the ones before it in the
        // window. A NaN anywhere in the window makes the score NaN, so a
        // window that blew up can neither win nor count as diverging.
        const Py_ssize_t n = static_cast<Py_ssize_t>(lr_losses.size());
        const Py_ssize_t w = static_cast<Py_ssize_t>(lr_window);
        double max_loss = loss.cast<double>();
        for (Py_ssize_t k = n > w - 1 ? n - (w - 1) : 0; k < n && !std::isnan(max_loss); ++k) {
            const double v = as_double(lr_losses[static_cast<std::size_t>(k)]);
            if (std::isnan(v) || v > max_loss) max_loss = v;
        }

        // Step 0 always becomes the first best, whatever its loss; after that
        // only a strictly lower score wins, so a tie keeps the lower rate.
        const bool better = max_loss < best_loss || i == 0;
        const double new_best_loss = better ? max_loss : best_loss;
        py::object new_best_input = better ? snapshot(input) : best_input;
        py::object new_best_lr = better ? lr_in : best_lr;
        py::object next_lr = py::reinterpret_steal<py::object>(
            PyNumber_Multiply(lr_in.ptr(), py::float_(mult).ptr()));
        if (!next_lr) throw py::error_already_set();

        const bool diverging = std::fabs(max_loss - new_best_loss) > std::fabs(new_best_loss) * 4 &&
                               max_loss > new_best_loss && veskor::truthy(stop_lr_early);
        // The early stop waits for step 101: the first windows of a sweep
        // are noisy and would end it on a single spike.
        const bool stop = sweep_ended(i, lr_window, num_windows) || (diverging && i > 100);
        if (stop) {
            py::print(
                py::str("Setting lr for " + text(class_name) + " to " + text(new_best_lr)));
            rewind(input, new_best_input);
        }

        lr_losses.append(loss);
        best_loss = new_best_loss;
        best_input = std::move(new_best_input);
        best_lr = std::move(new_best_lr);
        if (!stop) return py::make_tuple(next_lr, input);
        lr = best_lr;
        find_lr = false;
        return py::make_tuple(best_lr, input);
    }

  private:
    py::object mode_;
    bool tf_ = false;

    py::object snapshot(const py::object &input) const {
        if (tf_) return tf_ops().stop_gradient(tf_ops().identity(input));
        return input.attr(names().detach)().attr(names().clone)();
    }

    // Values go back into the very parameter or variable the optimiser was
    // built with: a Keras 3 optimiser refuses a variable it has not seen, and
    // a PyTorch optimiser would keep stepping the old tensor.
    void rewind(const py::object &input, const py::object &snapshot) const {
        if (tf_) {
            input.attr(names().assign)(snapshot);
        } else {
            input.attr(names().data).attr(names().copy_)(snapshot.attr(names().detach)());
        }
    }
};

}  // namespace

// Not declared free of the GIL: a finder's fields are plain C++ members, and
// threads sharing one finder would race on them without it.
PYBIND11_MODULE(stepscout, m) {
    m.doc() = "Learning-rate finder: sweeps each optimised input's rate over windows, keeps "
              "the best window's rate and rewinds the input to it.";

    m.attr("np") = py::module_::import("numpy");
    g_names = new Names();
    g_names->self = m;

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
    veskor::field(cls, "best_input", &LRFinder::best_input);
    veskor::field(cls, "min_lr", &LRFinder::min_lr);
    veskor::field(cls, "max_lr", &LRFinder::max_lr);
    veskor::property(cls, "num_windows", &LRFinder::get_num_windows,
                     &LRFinder::set_num_windows);
    veskor::property(cls, "lr_window", &LRFinder::get_lr_window, &LRFinder::set_lr_window);
    veskor::field(cls, "best_loss", &LRFinder::best_loss);
    veskor::field(cls, "best_lr", &LRFinder::best_lr);
    veskor::field(cls, "lr_losses", &LRFinder::lr_losses);
    veskor::field(cls, "mult", &LRFinder::mult);
    veskor::field(cls, "lr", &LRFinder::lr);
    veskor::field(cls, "stop_lr_early", &LRFinder::stop_lr_early);
    veskor::property(cls, "mode", &LRFinder::mode, &LRFinder::set_mode);
    veskor::field(cls, "class_name", &LRFinder::class_name);
    veskor::field(cls, "find_lr", &LRFinder::find_lr);

    // The module still answers `tf` as before, loading TensorFlow on first
    // access. Defined last: pybind11 reads module attributes while binding.
    m.def("__getattr__", [](const py::str &name) -> py::object {
        if (name.equal(py::str("tf"))) return tf_ops().tf;
        throw py::attribute_error("module '" + text(names().self.attr("__name__")) +
                                  "' has no attribute '" + veskor::escaped_text(name) + "'");
    });
}
