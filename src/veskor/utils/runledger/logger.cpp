// Logger: construction, retargeting at a stage (update), the delivery
// function every logged step passes through, and finish.
#include "runledger.hpp"

#include <common/held_items.hpp>
#include <common/pyfunc.hpp>
#include <common/pymodule.hpp>
#include <common/working_folder.hpp>

#include <algorithm>

namespace runledger {

namespace {

// Creates "vesk_files/" in the working folder. A folder that cannot be made
// (a read-only working folder, a file of that name) is named in the error,
// with the working folder, so the caller knows where to run from; the error
// keeps its type (PermissionError, FileExistsError, ...) and has the
// original as its cause.
void make_output_folder() {
    Handles &h = handles();
    // A working folder that was deleted is named as such, not as a folder
    // that could not be made.
    const py::object working = veskor::working_folder();
    try {
        h.os.attr("makedirs")(kFolder, py::arg("exist_ok") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object err = e.value();
        const std::string message =
            std::string("cannot create the folder \"") + kFolder +
            "\" for the run's images and charts in the working folder " +
            py::repr(working).cast<std::string>() + ": " +
            text_of(py::getattr(err, "strerror", py::none()).is_none()
                        ? py::str(err)
                        : py::str(err.attr("strerror"))) +
            "; run from a folder you can write to";
        py::raise_from(e, reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), message.c_str());
        throw py::error_already_set();
    }
}

void update(py::object self, py::object config, py::object target_mask, py::object objectives,
            py::object transforms, py::object base_classes, py::object type) {
    Handles &h = handles();
    // The stage type names the stage's files and records.
    veskor::utf8_text(type, "type");
    py::object user_config = config.attr("user_config");
    self.attr("vesk_logging") = user_config.attr("vesk_logging");
    self.attr("config") = config;
    self.attr("user_config") = user_config;
    self.attr("transforms") = transforms;
    self.attr("type") = type;
    self.attr("base_classes") = base_classes;

    py::object class_list = config.attr("vision_config").attr("class_list");
    py::object get_labels = helper("get_labels");
    std::string base_labels;
    if (!base_classes.is_none()) {
        py::list labels(get_labels(base_classes, class_list));
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) base_labels += "_";
            base_labels += text_of(labels[i]);
        }
    }
    self.attr("base_class_labels") = py::str(base_labels);
    self.attr("base_class_labels_str") =
        py::str(base_classes.is_none() ? std::string() : "base_" + base_labels + "_target_");

    self.attr("target_mask") = target_mask;
    py::list target_classes;
    for (py::handle row : target_mask) {
        py::object ones = h.np.attr("equal")(h.np.attr("asarray")(row), 1);
        py::object hits = h.np.attr("flatnonzero")(ones);
        target_classes.append(hits.attr("tolist")());
    }
    self.attr("target_classes") = target_classes;
    self.attr("target_class_labels") = get_labels(target_classes, class_list);

    // A function prints as "<function NAME at 0x...>": its name is the
    // second blank-separated piece.
    py::list objective_names;
    for (py::handle objective : objectives) {
        const std::string printed = text_of(objective);
        const auto first = printed.find(' ');
        if (first == std::string::npos) {
            objective_names.append(py::str(printed));
            continue;
        }
        const auto second = printed.find(' ', first + 1);
        objective_names.append(py::str(printed.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1)));
    }
    self.attr("objective_names") = objective_names;
    py::list transform_names;
    for (py::handle transform : transforms) transform_names.append(py::str(transform));
    self.attr("transform_names") = transform_names;

    // The user's verbosity, capped by the setting that allows the levels with
    // losses and per-class values; a baseline stage only logs from level 3.
    long verbose = user_config.attr("verbose").cast<long>();
    const long cap = py::getattr(user_config, "max_verbose", py::int_(2)).cast<long>();
    verbose = std::min(verbose, cap);
    if (type.equal(py::str("baseline")) && verbose < 3) verbose = 0;
    self.attr("verbose") = py::int_(verbose);

    Logger &st = veskor::self_as<Logger>(self);
    if (type.equal(py::str("isolation")))
        claim_isolation_block(st, base_classes);
    else
        st.isolation_block = -1;

    self.attr("file_path") = py::str(std::string(kFolder) + file_safe_text(type, 32) + "_");
    make_output_folder();
}

// The delivery function with the tracking service on. It holds the logger
// weakly: the logger holds it, and a strong reference from inside a C++
// closure is a cycle the collector cannot see.
py::object make_dual_log(py::object self) {
    py::object ref = handles().weakref.attr("ref")(self);
    return veskor::make_function(
        kModule, "dual_log", "Logger.__init__.<locals>.dual_log", "",
        {veskor::arg("step"), veskor::arg("data_log"), veskor::arg("file_log")},
        [ref](veskor::Call &c) -> py::object {
            py::object logger = ref();
            if (logger.is_none()) {
                PyErr_SetString(PyExc_ReferenceError, "the Logger of this delivery is gone");
                throw py::error_already_set();
            }
            py::object step = c[0], data_log = c[1], file_log = c[2];
            if (py::bool_(logger.attr("vesk_logging")) && py::hasattr(logger, "vesk_run"))
                logger.attr("vesk_run").attr("log")(step, data_log, file_log);
            Handles &h = handles();
            py::object file_cls = h.self.attr("VeskFile");
            py::object data_cls = h.self.attr("VeskData");
            py::dict wandb_logs;
            // Held pairs: the records' own methods run Python code.
            for (const auto &[name, value] : veskor::held_items(py::dict(file_log))) {
                if (py::isinstance(value, file_cls)) {
                    wandb_logs[name] = value.attr("to_wandb_image")();
                    continue;
                }
                if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
                    bool all_records = true;
                    for (py::handle member : value)
                        if (!py::isinstance(member, file_cls)) {
                            all_records = false;
                            break;
                        }
                    if (all_records) {
                        py::list images;
                        for (py::handle member : value)
                            images.append(member.attr("to_wandb_image")());
                        wandb_logs[name] = images;
                        continue;
                    }
                }
                wandb_logs[name] = value;
            }
            for (const auto &[name, value] : veskor::held_items(py::dict(data_log)))
                wandb_logs[name] = py::isinstance(value, data_cls) ? value.attr("to_wandb")() : value;
            wandb().attr("log")(wandb_logs);
            return py::none();
        });
}

// Both services take the run configuration as JSON. A setting written into
// the record after it was built (a NumPy number, say) is named here, before
// a job is opened, rather than failing inside the services' clients.
void require_json_settings(const py::dict &settings) {
    py::object dumps = handles().json.attr("dumps");
    for (const auto &item : veskor::held_items(settings)) {
        try {
            dumps(item.second);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            const std::string reason = py::str(e.value()).cast<std::string>();
            throw py::value_error("vision_config." + text_of(item.first) +
                                  " must be plain numbers, text or lists of them (the run "
                                  "configuration is sent as JSON), got " +
                                  veskor::quoted(item.second) + ": " + reason);
        }
    }
}

void logger_init(py::object self, py::object config, py::object target_mask,
                 py::object objectives, py::object transforms, py::object base_classes,
                 py::object type) {
    Handles &h = handles();
    update(self, config, target_mask, objectives, transforms, base_classes, type);
    py::object vision_config = config.attr("vision_config");
    self.attr("vision_config") = vision_config;

    // The run configuration: the vision settings (from a shallow copy, the
    // record itself untouched) without access keys, plus the stage's names.
    py::dict config_dict(h.builtins.attr("vars")(h.copy.attr("copy")(vision_config)));
    for (const char *secret : {"vesk_api_key", "wandb_api_key"})
        if (config_dict.contains(secret) && PyDict_DelItemString(config_dict.ptr(), secret) < 0)
            throw py::error_already_set();
    config_dict["objectives"] = self.attr("objective_names");
    config_dict["transforms"] = self.attr("transform_names");
    config_dict["base class labels"] = self.attr("base_class_labels");
    config_dict["target class labels"] = self.attr("target_class_labels");
    config_dict["type"] = type;

    py::object user_config = config.attr("user_config");
    if (py::bool_(self.attr("vesk_logging")) || !user_config.attr("wandb_api_key").is_none())
        require_json_settings(config_dict);
    // The tracking client is loaded before a results-service job is opened:
    // an import that fails or is interrupted leaves no job behind.
    if (!user_config.attr("wandb_api_key").is_none()) wandb();
    if (py::bool_(self.attr("vesk_logging"))) {
        py::object run = helper("VeskLogger")(user_config.attr("vesk_api_key"), config_dict);
        self.attr("vesk_run") = run;
        self.attr("logging_fn") = run.attr("log");
    } else {
        self.attr("logging_fn") = veskor::make_function(
            kModule, "<lambda>", "Logger.__init__.<locals>.<lambda>", "",
            {veskor::arg("s"), veskor::arg("d"), veskor::arg("f")},
            [](veskor::Call &) -> py::object { return py::none(); });
    }
    py::object wandb_key = user_config.attr("wandb_api_key");
    if (wandb_key.is_none()) return;
    py::object environ = h.os.attr("environ");
    environ["WANDB_API_KEY"] = wandb_key;
    environ["WANDB_SILENT"] = "true";
    wandb().attr("init")(py::arg("entity") = user_config.attr("wandb_entity"),
                         py::arg("project") = vision_config.attr("project_name"),
                         py::arg("reinit") = true, py::arg("config") = config_dict);
    self.attr("logging_fn") = make_dual_log(self);
}

void finish(py::object self, py::object error, py::object error_message) {
    const bool failed = py::bool_(error);
    if (py::bool_(self.attr("vesk_logging")) && py::hasattr(self, "vesk_run")) {
        py::object run = self.attr("vesk_run");
        try {
            run.attr("wait_for_completion")();
            if (failed)
                run.attr("finish")(py::arg("error") = true,
                                   py::arg("error_message") = error_message);
            else
                run.attr("finish")();
        } catch (py::error_already_set &e) {
            // An interrupted (or failed) wait must not leave the job open
            // until the process exits: end it as failed, naming what stopped
            // it (a job already ended sends nothing more), then go on with
            // the original exception.
            std::string why = py::str(e.value()).cast<std::string>();
            if (why.empty()) why = py::str(e.type().attr("__name__")).cast<std::string>();
            try {
                run.attr("finish")(py::arg("error") = true, py::arg("error_message") = why);
            } catch (py::error_already_set &) {
                // What stopped the wait is the error to see.
            }
            throw;
        }
    }
    if (!self.attr("config").attr("user_config").attr("wandb_api_key").is_none()) {
        // A non-zero exit code marks the tracking run as failed.
        if (failed)
            wandb().attr("finish")(py::arg("exit_code") = 1);
        else
            wandb().attr("finish")();
    }
}

}  // namespace

void register_logger(py::module_ &m) {
    using veskor::arg;
    using veskor::Call;
    auto cls = veskor::bound_class<Logger>(
        m, "Logger", "The run logger: one per run, pointed at each stage in turn.",
        py::dynamic_attr());
    const std::vector<veskor::Param> stage = {arg("config"),     arg("target_mask"),
                                              arg("objectives"), arg("transforms"),
                                              arg("base_classes"), arg("type")};
    veskor::constructor(cls, stage, [](Call &c) {
        logger_init(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
        return py::none();
    });
    veskor::method(
        cls, "update", stage,
        [](Call &c) {
            update(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
            return py::none();
        },
        "Points the logger at a new stage.");
    veskor::method(
        cls, "step_log",
        {arg("step"), arg("logits"), arg("probs"), arg("losses"), arg("lrs"),
         arg("return_log", py::bool_(false))},
        [](Call &c) {
            return step_log(c[0], c[1], c[2], c[3], c[4], c[5], veskor::truthy(c[6]));
        },
        "The numeric records of one step; delivered, or returned with return_log.");
    veskor::method(
        cls, "verbose_log",
        {arg("step"), arg("logits"), arg("probs"), arg("losses"), arg("lrs"),
         arg("transformed_input"), arg("post_proc"), arg("post_proc_alpha_collapsed"),
         arg("orig_logits"), arg("seg_mask"), arg("final", py::bool_(false))},
        [](Call &c) {
            verbose_log(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
                        veskor::truthy(c[11]));
            return py::none();
        },
        "One step logged with images; at a stage's final log also the results table.");
    veskor::method(
        cls, "get_table", {}, [](Call &c) -> py::object { return get_table(c[0]); },
        "The results table as (column names, rows).");
    veskor::method(
        cls, "finish", {arg("error", py::bool_(false)), arg("error_message", py::none())},
        [](Call &c) {
            finish(c[0], c[1], c[2]);
            return py::none();
        },
        "Waits for pending uploads and closes the results-service job and the tracking run.");
}

}  // namespace runledger
