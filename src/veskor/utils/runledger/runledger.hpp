// Shared declarations of the run-logger module (veskor.utils.runledger).
//
// The module is split by concern: records.cpp (VeskFile, VeskData and the
// file writing), logger.cpp (construction, retargeting, delivery, finish),
// steplog.cpp (numeric step records), images.cpp (the logged step with
// images) and table.cpp (the results table and its read-out).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <common/caller_text.hpp>

#include <string>
#include <vector>

namespace runledger __attribute__((visibility("hidden"))) {

namespace py = pybind11;

inline constexpr const char *kModule = "veskor.utils.runledger";
inline constexpr const char *kFolder = "vesk_files/";

// Module handles, looked up once at import. They are leaked on purpose: the
// interpreter tears modules down in an order we do not control.
struct Handles {
    py::module_ self;       // this module: the imported helper names live on it
    py::module_ builtins;
    py::module_ np;
    py::module_ os;
    py::module_ json;
    py::module_ copy;
    py::object bytes_io;    // io.BytesIO
    py::module_ weakref;
    py::object pil_image;   // PIL.Image
    py::module_ wandb;      // null until a run tracks; its names looked up per call
    py::object np_object;   // numpy dtype `object`
    py::object np_float64;
};

Handles &handles();
void init_handles(py::module_ &m);

// A helper name of this module (get_labels, normalise, calc_entanglement,
// VeskLogger, the chart builders), bound at import. They are looked up on the
// module at call time, as the module-level names of a Python module are, so
// a name replaced on the module (say, by a test) is the one used.
py::object helper(const char *name);

// The tracking client, imported on first use: a run that does not track never
// loads it (nor pays for, nor can be interrupted in, its import).
py::module_ wandb();

// Whether the logger's run tracks with the tracking service (a key is set).
inline bool tracks(py::handle self) {
    return !self.attr("config").attr("user_config").attr("wandb_api_key").is_none();
}

// Keeps a text usable as one piece of a file name: every character other
// than ASCII letters, digits, "-" and "_" becomes "_", and the result is cut
// to `cap` characters. Labels come from the caller's class list, so they may
// hold "/", ".." or anything else.
std::string file_safe(const std::string &text, std::size_t cap = 64);

// file_safe of str(obj), whatever characters it holds.
inline std::string file_safe_text(py::handle obj, std::size_t cap = 64) {
    return file_safe(veskor::escaped_text(obj), cap);
}

// Temporary files are written in the folder of the file they become, under
// hidden names marked as unfinished, ".vesk-XXXXXX.partial": a process
// stopped in the middle of a write (SIGTERM, SIGKILL, a power cut) leaves at
// most such a file, never an empty or cut-short file under a record's name.
inline constexpr const char *kPartialPrefix = ".vesk-";
inline constexpr const char *kPartialSuffix = ".partial";

// Writes `data` as a new file of this run: `stem` + `suffix`, or, when that
// name is taken by a file (of an earlier run, of another process) or is in
// `written` (this run's own), the first free `stem`_2`suffix`,
// `stem`_3`suffix`, ...; returns the name it took and adds it to `written`.
// A run never replaces a file it did not write. The file is finished under a
// temporary name first and then given its name without replacing another
// (a hard link, taken atomically), so two runs in one folder cannot take the
// same name, and the name never shows a partial file. A name in `reusable`
// (one this run gave back) is taken again as it is: the file under it, this
// run's own, is replaced.
std::string write_new_file(const std::string &stem, const std::string &suffix,
                           const py::bytes &data, py::set *written = nullptr,
                           py::set *reusable = nullptr);

// Writes `data` to `path`, replacing any file there, through a temporary
// file in the same folder and a rename, so neither a reader on another
// thread nor a stopped process sees a half-written file under `path`.
void write_bytes_atomic(const std::string &path, const py::bytes &data);

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A caller's host array as C-ordered float64, converted as NumPy converts.
// `array_t::ensure` would clear NumPy's error and leave nothing to raise, so
// the conversion error is kept and raised as a TypeError that names the
// argument (`what`), chained to NumPy's own.
inline Float64Array float64_array(py::handle value, const std::string &what) {
    try {
        return Float64Array(py::reinterpret_borrow<py::object>(value));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        const std::string reason = py::str(e.value()).cast<std::string>();
        py::raise_from(e, PyExc_TypeError,
                       (what + " must be an array of numbers: " + reason).c_str());
        throw py::error_already_set();
    }
}

// An "IMAGE" record of a logged step, written as a new file of this run with
// write_new_file (`stem` + `suffix` or the first free numbered name), built
// as VeskFile("IMAGE", path, pixels, caption=caption, mode=mode) builds it;
// its path is the name the file took.
py::object make_step_image(const std::string &stem, const std::string &suffix,
                           py::object pixels, py::object caption, py::object mode,
                           py::set *written, py::set *reusable);
// Constructs a record by calling its class as Python would.
py::object make_vesk_data(py::object content_type, py::object path, py::object columns,
                          py::object rows, py::object vega_preset);

// Text conversion of an arbitrary object (Python's str()).
// A borrowed handle as an owned object.
inline py::object own(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

inline std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

// The C++ side of a Logger. Everything a caller reads lives in the
// instance's attribute dictionary, as the stages read and write attributes
// directly; this only holds the bookkeeping that nobody outside reads.
struct Logger {
    enum class Layout { none, prototype, saliency };
    Layout layout = Layout::none;
    // Classes of each prototype block of the table (one block per target of
    // the prototype stage) and whether an isolation stage has filled it yet.
    std::vector<std::vector<long>> block_classes;
    std::vector<long> block_target_ix;
    std::vector<bool> block_isolated;
    std::size_t block_size = 0;  // rows per block: the number of classes
    long isolation_block = -1;   // block of the current isolation stage
};

// Stage parts, implemented in their own files.
py::object step_log(py::object self, py::object step, py::object logits, py::object probs,
                    py::object losses, py::object lrs, bool return_log);
void verbose_log(py::object self, py::object step, py::object logits, py::object probs,
                 py::object losses, py::object lrs, py::object transformed_input,
                 py::object post_proc, py::object post_proc_alpha_collapsed,
                 py::object orig_logits, py::object seg_mask, bool final);
void build_final_table(py::object self, py::dict data_log, py::dict file_log,
                       py::object logits, py::object probs, py::object orig_logits);
py::tuple get_table(py::object self);
// Chooses the prototype block that the isolation stage now starting fills.
void claim_isolation_block(Logger &st, py::object base_classes);

// Record prefix of the current stage: base-class labels, "_", stage type.
inline std::string record_prefix(py::handle self) {
    return text_of(self.attr("base_class_labels")) + "_" + text_of(self.attr("type"));
}

void register_records(py::module_ &m);
void register_logger(py::module_ &m);

}  // namespace runledger
