// A C++ callable that looks and binds like a Python function.
//
// Plain pybind11 functions print as "<built-in method ...>" and carry no
// `__qualname__` or `__defaults__`. Callers of this package (and the run
// logger, which reads an objective's name out of its printable form) expect
// ordinary functions, so every public function and every `inner` closure is a
// `veskor::Function`: it carries `__name__`, `__qualname__`, `__module__`,
// `__doc__` and `__defaults__`, prints as "<function QUALNAME at 0x...>", and
// binds its arguments with Python's rules (missing, duplicate, extra or
// unknown keyword arguments raise TypeError).
//
// Usage, in a module init:
//
//     veskor::register_function_type(m);           // once per module, first
//     veskor::def(m, "compose", {veskor::arg("transforms", py::none())},
//                 [](veskor::Call &c) { ... c[0] ... }, "doc");
//
// and for a closure returned by a maker:
//
//     return veskor::closure("veskor.vision.transforms", "compose",
//                            {veskor::arg("x")},
//                            [captured](veskor::Call &c) { ... });
#pragma once

#include <pybind11/pybind11.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Hidden visibility, as pybind11's own types: each extension module keeps its
// private copy of these helpers.
namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

struct Param {
    std::string name;
    py::object default_value;  // null handle: required
    bool has_default() const { return static_cast<bool>(default_value); }
};

// A required parameter.
inline Param arg(std::string name) { return Param{std::move(name), py::object()}; }
// A parameter with a default value (the object is shared by every call,
// exactly as a Python default is).
inline Param arg(std::string name, py::object default_value) {
    return Param{std::move(name), std::move(default_value)};
}

// What the implementation receives: the bound parameters in declaration
// order, plus any surplus positional arguments (`*args`, when the function
// accepts them) and surplus keywords (`**kwargs`, when it accepts them).
struct Call {
    std::vector<py::object> values;
    py::tuple varargs;
    py::dict kwargs;

    py::object &operator[](std::size_t i) { return values[i]; }
    const py::object &operator[](std::size_t i) const { return values[i]; }
};

using Impl = std::function<py::object(Call &)>;

struct Options {
    bool varargs = false;  // accept surplus positional arguments
    bool varkw = false;    // accept (and hand on) unknown keywords
};

class Function {
  public:
    Function(std::string module, std::string name, std::string qualname, std::string doc,
             std::vector<Param> params, Options opts, Impl impl)
        : module_(std::move(module)), name_(std::move(name)), qualname_(std::move(qualname)),
          doc_(std::move(doc)), params_(std::move(params)), opts_(opts), impl_(std::move(impl)) {
        // Python forbids a required parameter after one with a default; keep
        // the same invariant so __defaults__ lines up with the tail.
        bool seen_default = false;
        for (const auto &p : params_) {
            if (p.has_default())
                seen_default = true;
            else if (seen_default)
                throw std::logic_error("veskor::Function " + qualname_ +
                                       ": required parameter after a default");
        }
        names_.reserve(params_.size());
        for (const auto &p : params_) names_.push_back(py::str(p.name));
    }

    py::object call(py::args args, py::kwargs kwargs) const {
        Call c;
        bind(args, kwargs, c);
        return impl_(c);
    }

    const std::string &name() const { return name_; }
    const std::string &qualname() const { return qualname_; }
    const std::string &module() const { return module_; }
    const std::string &doc() const { return doc_; }

    py::object defaults() const {
        std::vector<py::object> d;
        for (const auto &p : params_)
            if (p.has_default()) d.push_back(p.default_value);
        if (d.empty()) return py::none();
        py::tuple t(d.size());
        for (std::size_t i = 0; i < d.size(); ++i) t[i] = d[i];
        return std::move(t);
    }

    std::string repr(const void *self) const {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", self);
        return "<function " + qualname_ + " at " + buf + ">";
    }

  private:
    void bind(const py::args &args, const py::kwargs &kwargs, Call &c) const {
        const std::size_t n = params_.size();
        const std::size_t npos = args.size();
        c.values.assign(n, py::object());
        if (npos > n && !opts_.varargs) {
            throw py::type_error(name_ + "() takes " + std::to_string(n) +
                                 " positional argument" + (n == 1 ? "" : "s") + " but " +
                                 std::to_string(npos) + (npos == 1 ? " was" : " were") +
                                 " given");
        }
        const std::size_t take = npos < n ? npos : n;
        for (std::size_t i = 0; i < take; ++i) c.values[i] = args[i];
        if (npos > n) {
            py::tuple rest(npos - n);
            for (std::size_t i = n; i < npos; ++i) rest[i - n] = args[i];
            c.varargs = std::move(rest);
        } else {
            c.varargs = py::tuple();
        }
        if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
            for (auto item : kwargs) {
                py::handle key = item.first;
                std::size_t idx = n;
                for (std::size_t i = 0; i < n; ++i) {
                    int eq = PyObject_RichCompareBool(key.ptr(), names_[i].ptr(), Py_EQ);
                    if (eq < 0) throw py::error_already_set();
                    if (eq) {
                        idx = i;
                        break;
                    }
                }
                if (idx == n) {
                    if (!opts_.varkw)
                        throw py::type_error(name_ + "() got an unexpected keyword argument '" +
                                             py::str(key).cast<std::string>() + "'");
                    c.kwargs[key] = item.second;
                    continue;
                }
                if (c.values[idx])
                    throw py::type_error(name_ + "() got multiple values for argument '" +
                                         params_[idx].name + "'");
                c.values[idx] = py::reinterpret_borrow<py::object>(item.second);
            }
        }
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < n; ++i) {
            if (c.values[i]) continue;
            if (params_[i].has_default())
                c.values[i] = params_[i].default_value;
            else
                missing.push_back("'" + params_[i].name + "'");
        }
        if (!missing.empty()) {
            std::string list;
            for (std::size_t i = 0; i < missing.size(); ++i) {
                if (i > 0) list += (i + 1 == missing.size()) ? " and " : ", ";
                list += missing[i];
            }
            throw py::type_error(name_ + "() missing " + std::to_string(missing.size()) +
                                 " required positional argument" +
                                 (missing.size() == 1 ? "" : "s") + ": " + list);
        }
    }

    std::string module_, name_, qualname_, doc_;
    std::vector<Param> params_;
    std::vector<py::str> names_;
    Options opts_;
    Impl impl_;
};

// Registers the callable type in module `m`. Call once, before any def() or
// closure() of that module. The type is module-local: every extension module
// carries its own copy, so modules never depend on each other's binaries.
inline void register_function_type(py::module_ &m) {
    // Private name: a star import of the module must not pick the type up.
    // The function attributes live in each instance's __dict__: the type's
    // own __name__/__module__/__doc__ slots cannot be replaced by properties.
    py::class_<Function, std::shared_ptr<Function>>(m, "_function", py::module_local(),
                                                    py::dynamic_attr())
        .def("__call__", &Function::call)
        .def("__repr__", [](py::handle self) {
            return self.cast<const Function &>().repr(self.ptr());
        });
}

inline py::object make_function(std::string module, std::string name, std::string qualname,
                                std::string doc, std::vector<Param> params, Impl impl,
                                Options opts = {}) {
    auto f = std::make_shared<Function>(std::move(module), std::move(name), std::move(qualname),
                                        std::move(doc), std::move(params), opts,
                                        std::move(impl));
    const Function &fn = *f;
    py::object obj = py::cast(f);
    obj.attr("__name__") = py::str(fn.name());
    obj.attr("__qualname__") = py::str(fn.qualname());
    obj.attr("__module__") = py::str(fn.module());
    obj.attr("__doc__") = fn.doc().empty() ? py::object(py::none()) : py::object(py::str(fn.doc()));
    obj.attr("__defaults__") = fn.defaults();
    // As on a Python function without keyword-only parameters.
    obj.attr("__kwdefaults__") = py::none();
    return obj;
}

// Defines a module-level function `name` on `m`.
inline py::object def(py::module_ &m, const std::string &name, std::vector<Param> params,
                      Impl impl, std::string doc = "", Options opts = {}) {
    auto mod = m.attr("__name__").cast<std::string>();
    py::object f = make_function(mod, name, name, std::move(doc), std::move(params),
                                 std::move(impl), opts);
    m.attr(name.c_str()) = f;
    return f;
}

// Makes the `inner` callable that a maker function returns; its qualified
// name is "<maker>.<locals>.inner", as for a Python closure.
inline py::object closure(const std::string &module, const std::string &maker,
                          std::vector<Param> params, Impl impl, std::string doc = "",
                          Options opts = {}) {
    return make_function(module, "inner", maker + ".<locals>.inner", std::move(doc),
                         std::move(params), std::move(impl), opts);
}

}  // namespace veskor
