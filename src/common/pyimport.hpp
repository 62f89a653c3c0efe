// `from module import name`, done from C++ at module init.
//
// A missing name must fail the way the Python statement does (ImportError
// naming the module), not with the AttributeError that `mod.attr(name)` gives,
// so that a broken sibling module reads the same to the caller whichever
// language the importing module is written in.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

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

}  // namespace veskor
