// veskor.utils.runledger: the run logger, its image and data records, and the
// delivery of every logged step to the tracking service and the results
// service.
#include "runledger.hpp"

#include <common/pyfunc.hpp>

#include <limits>

namespace runledger {

namespace {

Handles *g_handles = nullptr;

struct SiblingName {
    const char *module;
    const char *name;
};

// Names this module takes from its siblings when it is loaded.
constexpr SiblingName kSiblings[] = {
    {"veskor.utils.jobwire", "VeskLogger"},
    {"veskor.utils.utils", "get_labels"},
    {"veskor.utils.utils", "normalise"},
    {"veskor.utils.utils", "calc_entanglement"},
    {"veskor.visualisation.plotspec", "entanglement_chart"},
    {"veskor.visualisation.plotspec", "entanglement_matrix"},
    {"veskor.visualisation.plotspec", "entanglement_graph"},
};

// Imports `module` and binds `name` on this module, as a from-import does.
void bind_sibling(const SiblingName &s) {
    py::object mod = py::module_::import(s.module);
    g_handles->self.attr(s.name) = mod.attr(s.name);
}

}  // namespace

Handles &handles() { return *g_handles; }

void init_handles(py::module_ &m) {
    g_handles = new Handles();
    Handles &h = *g_handles;
    h.self = m;
    h.builtins = py::module_::import("builtins");
    h.copy = py::module_::import("copy");
    h.os = py::module_::import("os");
    h.json = py::module_::import("json");
    h.bytes_io = py::module_::import("io").attr("BytesIO");
    h.weakref = py::module_::import("weakref");
    h.pil_image = py::module_::import("PIL.Image");
    m.attr("copy") = h.copy;
    m.attr("os") = h.os;
    m.attr("json") = h.json;
    m.attr("Image") = h.pil_image;
    for (const auto &s : kSiblings) bind_sibling(s);
    h.np = py::module_::import("numpy");
    m.attr("np") = h.np;
    h.np_object = h.builtins.attr("object");
    h.np_float64 = h.np.attr("float64");
    // Arrays in printed records and captions are shown whole, never elided.
    h.np.attr("set_printoptions")(
        py::arg("threshold") = py::float_(std::numeric_limits<double>::infinity()));
}

py::object helper(const char *name) { return handles().self.attr(name); }

py::module_ wandb() {
    Handles &h = handles();
    if (!h.wandb) {
        py::object import_clean = py::module_::import("veskor.utils.utils").attr("import_clean");
        h.wandb = py::reinterpret_borrow<py::module_>(import_clean("wandb"));
        h.self.attr("wandb") = h.wandb;
    }
    return h.wandb;
}

}  // namespace runledger

PYBIND11_MODULE(runledger, m) {
    namespace py = pybind11;
    veskor::register_function_type(m);
    m.doc() =
        "The run logger: per-step numeric records, images and charts written under "
        "\"vesk_files/\", the results table, and delivery to Weights & Biases and the results "
        "service.";
    runledger::init_handles(m);
    // VeskFile(content_type, path=None, pixels=None, caption="", priority=1, mode="pt")
    // VeskData(content_type, path=None, columns=None, rows=None, vega_preset=None, priority=3)
    runledger::register_records(m);
    // Logger(config, target_mask, objectives, transforms, base_classes, type)
    //   .update(config, target_mask, objectives, transforms, base_classes, type)
    //   .step_log(step, logits, probs, losses, lrs, return_log=False)
    //   .verbose_log(step, logits, probs, losses, lrs, transformed_input, post_proc,
    //                post_proc_alpha_collapsed, orig_logits, seg_mask, final=False)
    //   .get_table()
    //   .finish(error=False, error_message=None)
    runledger::register_logger(m);
    // `wandb` still answers on the module, loaded on first access.
    // Defined last: pybind11 reads module attributes while binding.
    m.def("__getattr__", [](const py::str &name) -> py::object {
        if (name.equal(py::str("wandb"))) return runledger::wandb();
        throw py::attribute_error("module 'veskor.utils.runledger' has no attribute '" +
                                  veskor::escaped_text(name) + "'");
    });
}
