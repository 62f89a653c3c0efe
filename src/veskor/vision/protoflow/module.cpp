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
#include "protoflow.hpp"

#include "common/pyfunc.hpp"
#include "common/pymodule.hpp"

namespace py = pybind11;

namespace {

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

}  // namespace

PYBIND11_MODULE(protoflow, m) {
    using protoflow::generator_entry;
    using protoflow::init_handles;
    using protoflow::kKeptGraphs;

    veskor::register_function_type(m);

    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    py::module_ tf = veskor::import_framework("tensorflow");
    m.attr("tf") = tf;
    m.attr("Logger") = py::module_::import("veskor.utils.runledger").attr("Logger");
    m.attr("LRFinder") = py::module_::import("veskor.utils.stepscout").attr("LRFinder");
    veskor::star_import(m, "veskor.lossflow");
    veskor::star_import(m, "veskor.vision.warpflow");
    veskor::star_import(m, "veskor.utils");
    init_handles(m, tf);

    // The backend's own defaults: objective, preprocessing step and optimiser.
    const py::object logit_objective = m.attr("logit_objective");
    const py::object identity = tf.attr("identity");
    // From Keras itself, not through `tf.optimizers`: TensorFlow's lazy alias
    // stays broken for the whole process once Keras failed to load through it,
    // so a retried import would fail with a RecursionError even after Keras
    // can be imported again.
    const py::object adam =
        veskor::import_framework("keras").attr("optimizers").attr("Adam");
    veskor::def(m, "generator", veskor::generator_params(logit_objective, identity, adam),
                generator_entry, kGeneratorDoc);
    // Whether stages run their steps as graph functions where they can; off,
    // every step runs eagerly (slower, the same results up to float rounding).
    m.attr("compiled") = py::bool_(true);
    // How many graph functions each model keeps, the ones used last: each
    // new preprocessing function (or objective list, transform setting,
    // input shape) traces new ones, and what is traced costs memory while
    // it is kept.
    m.attr("kept_graphs") = py::int_(kKeptGraphs);
}
