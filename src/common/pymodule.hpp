// Module plumbing shared by extension modules that stand in for Python ones:
// `from ... import` and star imports done at module init, keyword calls on the
// hot path, interned attribute names and Python truth tests.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/caller_text.hpp"
#include "common/held_items.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// `from module import name`. A missing name fails the way the Python
// statement does (ImportError naming the module), not with the AttributeError
// that `mod.attr(name)` gives, so a broken sibling module reads the same to
// the caller whichever language the importing module is written in.
inline py::object import_from(const char *module, const char *name) {
    py::module_ mod = py::module_::import(module);
    if (!py::hasattr(mod, name)) {
        std::string where;
        if (py::hasattr(mod, "__file__") && !mod.attr("__file__").is_none())
            where = " (" + py::str(mod.attr("__file__")).cast<std::string>() + ")";
        throw py::import_error(std::string("cannot import name '") + name + "' from '" + module +
                               "'" + where);
    }
    return mod.attr(name);
}

// `import name` of a framework module a backend needs. The package's helper
// does the import, so that a framework that is not installed reads the same
// from every module: an ImportError naming the extra that installs it. That
// error, and any other ImportError of a framework that is installed but fails
// to load, is re-raised as a plain C++ ImportError carrying the framework's
// own message, because pybind11 reports a Python error raised while a module
// initialises as a bare "initialization failed".
inline py::module_ import_framework(const char *name) {
    py::object helper = py::module_::import("veskor.utils.utils").attr("import_framework");
    try {
        return py::reinterpret_borrow<py::module_>(helper(name));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        const std::string top = std::string(name).substr(0, std::string(name).find('.'));
        const std::string message = py::str(e.value()).cast<std::string>();
        if (e.matches(PyExc_ModuleNotFoundError) && py::hasattr(e.value(), "name") &&
            py::str(e.value().attr("name")).cast<std::string>() == top)
            throw py::import_error(message);
        const std::string kind = py::str(py::type::handle_of(e.value()).attr("__name__"));
        throw py::import_error("cannot import '" + std::string(name) + "': " + kind + ": " +
                               message);
    }
}

// `bool(value)` by Python's rules; an error raised by __bool__ propagates.
inline bool truthy(const py::handle &value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `from <name> import *`: the module's `__all__` when it declares one, else
// every name of its namespace that does not begin with an underscore.
inline void star_import(py::module_ &into, const char *name) {
    py::module_ src = py::module_::import(name);
    py::object names;
    if (py::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else {
        py::list public_names;
        for (const auto &item : held_items(src.attr("__dict__"))) {
            const std::string key = escaped_text(item.first);
            if (!key.empty() && key[0] != '_') public_names.append(item.first);
        }
        names = public_names;
    }
    for (auto n : names) into.attr(py::reinterpret_borrow<py::str>(n)) = src.attr(n);
}

// Calls `fn(**kwargs)` without copying the keyword dictionary.
inline py::object call_kw(py::handle fn, const py::dict &kwargs) {
    PyObject *r = PyObject_VectorcallDict(fn.ptr(), nullptr, 0, kwargs.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// An interned attribute or keyword name: lookups with it compare by identity.
inline void intern(py::str &field, const char *name) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (s == nullptr) throw py::error_already_set();
    field = py::reinterpret_steal<py::str>(s);
}

// A new list of the items of any sequence, as `list(values)`: pybind11's
// py::list(list) shares the caller's list instead of copying it.
inline py::list list_of(const py::handle &values) {
    PyObject *copy = PySequence_List(values.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

}  // namespace veskor
