// Bodies: JSON that the encoder takes, and the files a step names.
#include "jobwire.hpp"

#include "common/held_items.hpp"

namespace jobwire {

py::object json_safe(const py::handle &value, veskor::NestingPath &path, bool build);

py::object json_safe(const py::handle &value) {
    veskor::NestingPath path;
    return json_safe(value, path, /*build=*/true);
}

namespace {

// NumPy scalars, 0-d arrays and 0-d tensors (PyTorch, TensorFlow) become
// Python numbers, so the encoder takes them; other objects stay as they are.
py::object python_number(const py::handle &value) {
    Handles &h = handles();
    if (py::isinstance(value, h.integral_abc)) {
        auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!number) throw py::error_already_set();
        return number;
    }
    if (py::isinstance(value, h.real_abc))
        return py::float_(py::reinterpret_borrow<py::object>(value));
    return py::object();
}

py::object plain_number(const py::handle &value) {
    py::object number;
    if (py::hasattr(value, "ndim")) {
        if (py::int_(0).equal(value.attr("ndim"))) {
            if (py::hasattr(value, "item"))
                number = value.attr("item")();
            else if (py::hasattr(value, "numpy"))  // a TensorFlow tensor
                number = value.attr("numpy")().attr("item")();
        }
    } else if (py::hasattr(value, "numpy") && py::hasattr(value, "shape")) {
        // A TensorFlow variable has no `ndim`; its value has.
        py::object array = value.attr("numpy")();
        if (py::hasattr(array, "ndim") && py::int_(0).equal(array.attr("ndim")))
            number = array.attr("item")();
    } else {
        number = python_number(value);
    }
    // `item()` of a long double is still a NumPy scalar.
    if (number && !PyFloat_Check(number.ptr()) && !PyLong_Check(number.ptr()))
        number = python_number(number);
    if (number && (PyFloat_Check(number.ptr()) || PyLong_Check(number.ptr())))
        return json_safe(number);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

// JSON has no NaN or infinity; the service gets null instead of a body the
// encoder refuses. Builds new containers, so the caller's step stays as it is.
// A container that holds itself, or nests deeper than the recursion limit, is
// refused as the encoder refuses it. Without `build` it only walks (the
// caller's thread does so before a step is queued, to refuse such a value
// there) and returns None.
py::object json_safe(const py::handle &value, veskor::NestingPath &path, bool build) {
    PyObject *p = value.ptr();
    if (PyFloat_Check(p)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(p))) return py::none();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyLong_Check(p) || PyUnicode_Check(p) || value.is_none())
        return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(p)) {
        veskor::NestingPath::Enter guard(path, value);
        py::dict out;
        // Held pairs: making a value safe may run Python code.
        for (const auto &[k, v] : veskor::held_items(value)) {
            py::object safe = json_safe(v, path, build);
            if (build) out[k] = safe;
        }
        return build ? py::object(std::move(out)) : py::object(py::none());
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        veskor::NestingPath::Enter guard(path, value);
        py::list out;
        for (auto item : py::tuple(py::reinterpret_borrow<py::object>(value))) {
            py::object safe = json_safe(item, path, build);
            if (build) out.append(safe);
        }
        return build ? py::object(std::move(out)) : py::object(py::none());
    }
    // A group of numbers may be any mapping; the encoder only takes dicts.
    if (py::isinstance(value, handles().mapping_abc)) {
        veskor::NestingPath::Enter guard(path, value);
        return json_safe(py::dict(py::reinterpret_borrow<py::object>(value)), path, build);
    }
    return build ? plain_number(value) : py::object(py::none());
}

// A value that holds itself or nests too deep, refused in the caller's
// thread before its step is queued.
void check_nesting(const py::handle &value, veskor::NestingPath &path) {
    json_safe(value, path, /*build=*/false);
}

// The file records of one `file_log` item: a list (or tuple) of them, or one.
// A tuple made once: the caller's list may change while the step is sent.
py::tuple records_of(const py::object &item) {
    return PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()) ? py::tuple(item)
                                                                 : py::make_tuple(item);
}

std::string after_last(const std::string &text, char sep) {
    auto pos = text.rfind(sep);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace jobwire
