// Logger.step_log: the numeric records of one optimisation step.
#include "runledger.hpp"

#include <cmath>
#include <limits>

namespace runledger {

namespace {

using Matrix = Float64Array;

// A host array of two axes as float64, named after the argument it came from.
Matrix as_matrix(py::handle value, const char *name) {
    Matrix m = float64_array(value, std::string("step_log: ") + name);
    if (m.ndim() != 2)
        throw py::value_error(std::string("step_log: ") + name +
                              " must have two axes, got shape " + text_of(m.attr("shape")));
    return m;
}

double at(const Matrix &m, py::ssize_t r, py::ssize_t c, const char *name) {
    if (r < 0 || r >= m.shape(0) || c < 0 || c >= m.shape(1))
        throw py::index_error(std::string("step_log: index (") + std::to_string(r) + ", " +
                              std::to_string(c) + ") is out of bounds for " + name +
                              " of shape (" + std::to_string(m.shape(0)) + ", " +
                              std::to_string(m.shape(1)) + ")");
    return *m.data(r, c);
}

// Mean of row `r` of `m` over the listed columns; NaN for no columns, as
// NumPy's mean of nothing.
double row_mean(const Matrix &m, py::ssize_t r, const std::vector<py::ssize_t> &cols,
                const char *name) {
    if (cols.empty()) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (auto c : cols) sum += at(m, r, c, name);
    return sum / static_cast<double>(cols.size());
}

}  // namespace

py::object step_log(py::object self, py::object step, py::object logits, py::object probs,
                    py::object losses, py::object lrs, bool return_log) {
    py::dict data_log;
    // Verbosity below 2 leaves the dict empty, but it is still returned or passed to logging_fn
    // exactly as a filled one would be.
    const long verbose = self.attr("verbose").cast<long>();
    if (verbose >= 2) {
        const std::string prefix = record_prefix(self);
        py::dict probs_group, logits_group, lrs_group;
        // The groups go into data_log before they are filled; the dict holds the same objects, so
        // entries added later, including the verbosity-4 output entries, appear in the log.
        data_log[py::str(prefix + "_probs")] = probs_group;
        data_log[py::str(prefix + "_logits")] = logits_group;
        data_log[py::str(prefix + "_lrs")] = lrs_group;
        // A baseline stage skips the per-target means and rates. Its probs, logits and lrs groups
        // stay empty unless verbosity 4 adds per-output entries.
        const bool baseline = own(self.attr("type")).equal(py::str("baseline"));
        py::object labels = self.attr("target_class_labels");
        py::list target_classes(self.attr("target_classes"));
        Matrix logit_m = as_matrix(logits, "logits");
        Matrix prob_m = as_matrix(probs, "probs");
        if (!baseline) {
            // Row i of logits and probs belongs to target i, and target_classes[i] lists the
            // columns averaged. For example, [3, 5] logs the mean of columns 3 and 5 of row i
            // under label i.
            const auto n = py::len(labels);
            for (std::size_t i = 0; i < n; ++i) {
                std::vector<py::ssize_t> cols;
                for (py::handle c : target_classes[i]) cols.push_back(c.cast<py::ssize_t>());
                py::object label = labels[py::int_(i)];
                const auto r = static_cast<py::ssize_t>(i);
                probs_group[label] = py::float_(row_mean(prob_m, r, cols, "probs"));
                logits_group[label] = py::float_(row_mean(logit_m, r, cols, "logits"));
                // The rate is stored as given, with no conversion; lrs must accept integer
                // indexing up to the number of labels.
                lrs_group[label] = lrs[py::int_(i)];
            }
        }
        if (verbose >= 3) {
            py::dict loss_group;
            data_log[py::str(prefix + "_loss")] = loss_group;
            py::list names(self.attr("objective_names"));
            // The count comes from target_classes while keys come from labels, so labels must be
            // at least as long as target_classes.
            const std::size_t targets = target_classes.size();
            Matrix loss_m;
            // Rows of losses are objectives and columns are targets. It is converted only when
            // present, so loss_m stays empty otherwise.
            if (!losses.is_none()) loss_m = as_matrix(losses, "losses");
            // A stage with objectives must supply losses. With no objectives and no losses, the
            // mean-loss group stays empty and nothing raises.
            if (names.size() > 0 && losses.is_none())
                throw py::type_error("step_log: losses is None, but the stage has objectives");
            for (std::size_t o = 0; o < names.size(); ++o) {
                py::dict group;
                const auto row = static_cast<py::ssize_t>(o);
                for (std::size_t c = 0; c < targets; ++c)
                    group[labels[py::int_(c)]] =
                        py::float_(at(loss_m, row, static_cast<py::ssize_t>(c), "losses"));
                // Each objective's group is keyed by the objective's own name, with no record
                // prefix, unlike the four grouped entries.
                data_log[names[o]] = group;
            }
            py::list class_list;
            if (verbose >= 4) class_list = py::list(self.attr("config").attr("class_list"));
            for (std::size_t c = 0; c < targets; ++c) {
                py::object label = labels[py::int_(c)];
                const auto col = static_cast<py::ssize_t>(c);
                if (!losses.is_none()) {
                    // The mean runs over every row of losses, not only the named objectives. For
                    // example, column values 1.0 and 3.0 give 2.0, and zero rows give NaN.
                    const auto rows = loss_m.shape(0);
                    double sum = 0.0;
                    for (py::ssize_t o = 0; o < rows; ++o) sum += at(loss_m, o, col, "losses");
                    loss_group[label] = py::float_(
                        rows > 0 ? sum / static_cast<double>(rows)
                                 : std::numeric_limits<double>::quiet_NaN());
                }
                if (verbose >= 4) {
                    // For example, label "cat" and class "dog" give the key
                    // "target_cat_output_dog". Row c is target c and column w is output class w.
                    const std::string head = "target_" + text_of(label) + "_output_";
                    for (std::size_t w = 0; w < class_list.size(); ++w)
                        logits_group[py::str(head + text_of(class_list[w]))] = py::float_(
                            at(logit_m, col, static_cast<py::ssize_t>(w), "logits"));
                    for (std::size_t w = 0; w < class_list.size(); ++w)
                        probs_group[py::str(head + text_of(class_list[w]))] = py::float_(
                            at(prob_m, col, static_cast<py::ssize_t>(w), "probs"));
                }
            }
        }
    }
    // With return_log the dict goes back to the caller and logging_fn is never called.
    if (return_log) return std::move(data_log);
    self.attr("logging_fn")(step, data_log, py::dict());
    return py::none();
}

}  // namespace runledger
