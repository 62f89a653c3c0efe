// Stages that create the run's logger when given none.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Runs `stage(created)`, where the stage stores the logger it creates (if
// any) in `created`. A stage that fails after creating the run's logger is
// its only holder: the logger is finished with the error, so that the
// results-service job and the tracking run end as failed, and the stage's
// own exception goes on to the caller unchanged.
template <class Stage>
py::object finishing_created_logger(Stage &&stage) {
    py::object created;
    auto finish_failed = [&created](const std::string &message) {
        try {
            created.attr("finish")(py::arg("error") = true, py::arg("error_message") = message);
        } catch (py::error_already_set &) {
            // The stage's error is the one the caller needs to see.
        }
    };
    try {
        return std::forward<Stage>(stage)(created);
    } catch (py::error_already_set &e) {
        if (created) finish_failed(py::str(e.value()).cast<std::string>());
        throw;
    } catch (const std::exception &e) {
        if (created) finish_failed(e.what());
        throw;
    }
}

}  // namespace veskor
