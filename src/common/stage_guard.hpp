// Stages that create the run's logger when given none.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The text a failed run's job ends with: the exception's message, or its type
// name when it has none (a KeyboardInterrupt) or none can be made (a __str__
// that raises). Characters UTF-8 cannot carry (an undecodable file name in an
// OSError) are escaped rather than lost. Never raises: it runs while the
// stage's own exception is on its way to the caller.
inline std::string exception_text(const py::error_already_set &e) {
    PyObject *value = e.value().ptr();
    std::string text;
    PyObject *s = PyObject_Str(value);
    PyObject *bytes = s ? PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace") : nullptr;
    if (bytes != nullptr)
        text.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_XDECREF(bytes);
    Py_XDECREF(s);
    if (text.empty()) {
        PyObject *name = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value)),
                                                "__name__");
        const char *utf8 = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        text = utf8 ? utf8 : Py_TYPE(value)->tp_name;
        Py_XDECREF(name);
    }
    // Whatever making the text raised is dropped: the stage's exception is
    // the one that goes on.
    PyErr_Clear();
    return text;
}

// While it lives, the thread handles `e` as a Python `except` block does:
// code called meanwhile sees it in sys.exc_info(). A run's logger finished
// from here so learns that a Ctrl-C ended the run, and waits for nothing.
class Handling {
  public:
    explicit Handling(const py::error_already_set &e) {
        PyErr_GetExcInfo(&type_, &value_, &traceback_);
        PyErr_SetExcInfo(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(),
                         e.trace().inc_ref().ptr());
    }
    ~Handling() { PyErr_SetExcInfo(type_, value_, traceback_); }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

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
        } catch (const std::exception &) {
            // The stage's error is the one the caller needs to see.
        }
    };
    try {
        return std::forward<Stage>(stage)(created);
    } catch (py::error_already_set &e) {
        if (created) {
            Handling handling(e);
            finish_failed(exception_text(e));
        }
        throw;
    } catch (const std::exception &e) {
        if (created) finish_failed(e.what());
        throw;
    }
}

}  // namespace veskor
