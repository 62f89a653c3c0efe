// A C++ callable that looks and binds like a Python function.
//
// Plain pybind11 functions print as "<built-in method ...>" and carry no
// `__qualname__` or `__defaults__`. Callers of this package (and the run
// logger, which reads an objective's name out of its printable form) expect
// ordinary functions, so every public function and every `inner` closure is a
// `veskor::Function`: it carries `__name__`, `__qualname__`, `__module__`,
// `__doc__` and `__defaults__`, prints as "<function QUALNAME at 0x...>",
// binds its arguments with Python's rules and messages (missing, duplicate,
// extra or unknown keyword arguments raise the interpreter's TypeError texts),
// reports an `inspect.signature`, copies to itself, pickles by reference like
// a module-level function (a closure refuses, as a local function does), and
// binds to an instance when it sits on a class, so it serves as a method too.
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
//
// and for a class whose C++ side is `T` (default-constructible):
//
//     auto cls = veskor::bound_class<T>(m, "Name", "doc", py::dynamic_attr());
//     veskor::constructor(cls, {veskor::arg("a")}, [](veskor::Call &c) {
//         veskor::self_as<T>(c[0]) ... c[1] ...;
//         return py::none();
//     });
//     veskor::method(cls, "run", {veskor::arg("x", py::none())}, impl, "doc");
//
// Methods see `self` as c[0]; their errors name "Name.run()" as a Python
// method's do.
#pragma once

#include <pybind11/pybind11.h>

#include "common/caller_text.hpp"
#include "common/exit_gate.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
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

    // What `inspect.signature` reports: the parameters as a Python def would
    // declare them, the catch-alls last under their usual names.
    py::object signature() const {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::list out;
        for (const auto &p : params_) {
            if (p.has_default())
                out.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD"),
                                     py::arg("default") = p.default_value));
            else
                out.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD")));
        }
        if (opts_.varargs) out.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
        if (opts_.varkw) out.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(out);
    }

  private:
    // Binds as CPython binds a def's arguments, in its order and with its
    // messages: keywords first (unknown, then duplicates), then surplus
    // positional arguments, then missing ones. Messages name the qualified
    // name, so a method reads "Class.method()" and a closure
    // "maker.<locals>.inner()".
    void bind(const py::args &args, const py::kwargs &kwargs, Call &c) const {
        const std::size_t n = params_.size();
        const std::size_t npos = args.size();
        c.values.assign(n, py::object());
        const std::size_t take = npos < n ? npos : n;
        for (std::size_t i = 0; i < take; ++i) c.values[i] = args[i];
        if (npos > n && opts_.varargs) {
            py::tuple rest(npos - n);
            for (std::size_t i = n; i < npos; ++i) rest[i - n] = args[i];
            c.varargs = std::move(rest);
        } else {
            c.varargs = py::tuple();
        }
        if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
            for (auto item : kwargs) {
                // Held: a key's own __eq__ runs Python code.
                py::object key = py::reinterpret_borrow<py::object>(item.first);
                py::object value = py::reinterpret_borrow<py::object>(item.second);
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
                        throw py::type_error(qualname_ + "() got an unexpected keyword argument '" +
                                             escaped_text(key) + "'");
                    c.kwargs[key] = value;
                    continue;
                }
                if (c.values[idx])
                    throw py::type_error(qualname_ + "() got multiple values for argument '" +
                                         params_[idx].name + "'");
                c.values[idx] = value;
            }
        }
        if (npos > n && !opts_.varargs) throw too_many_positional(npos);
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < n; ++i) {
            if (c.values[i]) continue;
            if (params_[i].has_default())
                c.values[i] = params_[i].default_value;
            else
                missing.push_back("'" + params_[i].name + "'");
        }
        if (!missing.empty()) {
            // "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's
            // own wording, serial comma included.
            std::string list;
            for (std::size_t i = 0; i < missing.size(); ++i) {
                if (i > 0) list += missing.size() == 2 ? " and " : ", ";
                if (i > 0 && i + 1 == missing.size() && missing.size() > 2) list += "and ";
                list += missing[i];
            }
            throw py::type_error(qualname_ + "() missing " + std::to_string(missing.size()) +
                                 " required positional argument" +
                                 (missing.size() == 1 ? "" : "s") + ": " + list);
        }
    }

    py::type_error too_many_positional(std::size_t given) const {
        const std::size_t n = params_.size();
        std::size_t required = 0;
        while (required < n && !params_[required].has_default()) ++required;
        std::string takes;
        bool plural = true;
        if (required < n) {
            takes = "from " + std::to_string(required) + " to " + std::to_string(n);
        } else {
            takes = std::to_string(n);
            plural = n != 1;
        }
        return py::type_error(qualname_ + "() takes " + takes + " positional argument" +
                              (plural ? "s" : "") + " but " + std::to_string(given) +
                              (given == 1 ? " was" : " were") + " given");
    }

    std::string module_, name_, qualname_, doc_;
    std::vector<Param> params_;
    std::vector<py::str> names_;
    Options opts_;
    Impl impl_;
};

// The C++ side of a bound method's `self`. A method taken off the class and
// handed another object fails as a built-in method descriptor does. An
// instance made by `T.__new__(T)` without `__init__` has no C++ side yet
// (pybind11 would hand out raw memory), so it is refused before anything
// reads it.
template <typename T>
T &self_as(const py::handle &self) {
    auto *known = py::detail::get_type_info(typeid(T));
    auto owner_name = [known]() -> std::string {
        if (!known) return "?";
        return py::str(py::handle(reinterpret_cast<PyObject *>(known->type)).attr("__name__"))
            .cast<std::string>();
    };
    if (!known || !PyObject_TypeCheck(self.ptr(), known->type))
        throw py::type_error("descriptor for '" + owner_name() + "' objects doesn't apply to a '" +
                             std::string(Py_TYPE(self.ptr())->tp_name) + "' object");
    auto vh = reinterpret_cast<py::detail::instance *>(self.ptr())
                  ->get_value_and_holder(known, /*throw_if_missing=*/false);
    if (!vh || !vh.holder_constructed()) {
        const std::string type_name =
            py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>();
        throw py::type_error("'" + type_name + "' object is not initialised: " + owner_name() +
                             ".__init__() was never called");
    }
    return *vh.template value_ptr<T>();
}

// A type registered with pybind11 lives as long as the process. When the
// module init that made it fails, the module is freed and the type with it at
// the next garbage collection, but pybind11's registry may still point at it:
// a retried import would then reuse a freed type. The one reference taken here
// is never released, so the registry never dangles.
inline void keep_registered(const py::handle &type) { type.inc_ref(); }

// Registers the callable type in module `m`. Call it before any def() or
// closure() of that module (bound_class() calls it itself). The type is
// module-local: every extension module carries its own copy, so modules never
// depend on each other's binaries. Calls go through the package's exit gate
// (common/exit_gate.hpp).
inline void register_function_type(py::module_ &m) {
    attach_exit_gate();
    // A failed import (a missing dependency, say) leaves this binary loaded
    // and the type registered; pybind11 refuses a second registration, so a
    // retried import takes the type it already has (kept alive: see
    // keep_registered).
    if (auto *known = py::detail::get_local_type_info(typeid(Function))) {
        m.attr("_function") = py::handle(reinterpret_cast<PyObject *>(known->type));
        return;
    }
    // Private name: a star import of the module must not pick the type up.
    // The function attributes live in each instance's __dict__: the type's
    // own __name__/__module__/__doc__ slots cannot be replaced by properties.
    py::class_<Function, std::shared_ptr<Function>> cls(m, "_function", py::module_local(),
                                                        py::dynamic_attr());
    keep_registered(cls);
    cls.def("__call__",
            [](py::handle self, py::args args, py::kwargs kwargs) {
                CallScope scope;
                return self_as<Function>(self).call(std::move(args), std::move(kwargs));
            })
        .def("__repr__",
             [](py::handle self) { return self_as<Function>(self).repr(self.ptr()); })
        // On a class it is a method: looked up on an instance it binds it as
        // the first argument, as a Python function does.
        .def(
            "__get__",
            [](py::object self, py::handle instance, py::handle) -> py::object {
                if (instance.is_none()) return self;
                PyObject *bound = PyMethod_New(self.ptr(), instance.ptr());
                if (bound == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(bound);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        // copy, deepcopy and pickle see a global name, as for a Python
        // function: copies are the function itself, pickle stores the
        // reference, and a closure ("maker.<locals>.inner") fails to pickle
        // with the interpreter's own error for a local object.
        .def("__reduce__", [](py::handle self) { return self.attr("__qualname__"); });
    // Computed on first use and then kept in the instance, where a caller
    // may also set its own (as functools.wraps-style helpers do).
    py::object compute = py::cpp_function(
        [](py::handle self) { return self_as<Function>(self).signature(); });
    py::object cached = py::module_::import("functools").attr("cached_property")(compute);
    cached.attr("__set_name__")(cls, "__signature__");
    cls.attr("__signature__") = cached;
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

// Bound classes. Every method, the constructor included, is a Function on the
// class, so it binds its arguments, reports its signature and words its
// errors as a Python method does, rather than as pybind11's overload
// dispatch ("incompatible function arguments ...").

// pybind11's own constructor of T's C++ side, kept once per type: the
// class's visible __init__ is ours and calls it first.
template <typename T>
py::object &cpp_init() {
    static py::object *init = new py::object();  // leaked: outlives the modules
    return *init;
}

// Registers class `name` for the C++ type T on `m`; when an earlier import of
// the module failed after registering it, takes that class again (see
// register_function_type). T must be default-constructible: constructor()
// sets it up. Methods and properties are (re)defined by the caller in both
// cases; they replace what the failed import had put there.
template <typename T, typename... Options, typename... Extra>
py::class_<T, Options...> bound_class(py::module_ &m, const char *name, const char *doc,
                                      const Extra &...extra) {
    using Class = py::class_<T, Options...>;
    register_function_type(m);  // the methods are Functions of this module
    if (auto *known = py::detail::get_global_type_info(typeid(T))) {
        auto cls = py::reinterpret_borrow<Class>(reinterpret_cast<PyObject *>(known->type));
        m.attr(name) = cls;
        return cls;
    }
    Class cls(m, name, doc, extra...);
    keep_registered(cls);
    cls.def(py::init<>());
    cpp_init<T>() = cls.attr("__init__");
    return cls;
}

// Defines method `name` of `cls`; the implementation sees the instance as
// c[0], followed by `params`.
inline py::object method(py::handle cls, const std::string &name, std::vector<Param> params,
                         Impl impl, std::string doc = "", Options opts = {}) {
    params.insert(params.begin(), arg("self"));
    py::object f = make_function(cls.attr("__module__").cast<std::string>(), name,
                                 cls.attr("__qualname__").cast<std::string>() + "." + name,
                                 std::move(doc), std::move(params), std::move(impl), opts);
    cls.attr(name.c_str()) = f;
    return f;
}

// Defines `__init__` of `cls`: builds the C++ side, then runs `impl` (whose
// result is ignored; __init__ returns None).
template <typename T, typename... Options>
py::object constructor(py::class_<T, Options...> &cls, std::vector<Param> params, Impl impl) {
    return method(cls, "__init__", std::move(params), [impl](Call &c) -> py::object {
        cpp_init<T>()(c[0]);
        impl(c);
        return py::none();
    });
}

// A read-write attribute backed by member `member` of T, as
// `def_readwrite`, but reached through self_as, so an uninitialised
// instance raises instead of reading raw memory.
template <typename T, typename D, typename... Options>
void field(py::class_<T, Options...> &cls, const char *name, D T::*member) {
    cls.def_property(
        name, [member](const py::handle &self) -> D { return self_as<T>(self).*member; },
        [member](const py::handle &self, const D &value) { self_as<T>(self).*member = value; });
}

// A read-write attribute with its own getter and setter, reached through
// self_as as field() is.
template <typename T, typename Get, typename Set, typename... Options>
void property(py::class_<T, Options...> &cls, const char *name, Get get, Set set) {
    cls.def_property(
        name, [get](const py::handle &self) { return (self_as<T>(self).*get)(); },
        [set](const py::handle &self, py::object value) {
            (self_as<T>(self).*set)(std::move(value));
        });
}

}  // namespace veskor
