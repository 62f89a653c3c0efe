// Paths and texts that a caller hands to the C++ layer, taken the way the
// interpreter's own functions take them. Every path that reaches the file
// system goes through `fs_path`; every caller text that C++ keeps as UTF-8
// goes through `utf8_text`; every message that quotes a caller's value
// quotes it through `quoted`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// A name in the file system's encoding as text, as `os.fsdecode` reads it:
// bytes that do not decode become lone surrogates, and encode back to
// themselves.
inline py::str fs_text(const std::string &native) {
    PyObject *s =
        PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// A caller's path, as `open` takes it.
struct FsPath {
    std::string native;  // what the file system calls get
    py::str text;        // the same path as text (`os.fsdecode` of it)
};

// Takes what `os.fspath` takes: a str, bytes or an os.PathLike (anything
// else is the interpreter's TypeError). Text is encoded with the file
// system's encoding, keeping the surrogates that stand for undecodable bytes
// of a listed name; a text it cannot encode is the interpreter's
// UnicodeEncodeError. A NUL is "ValueError: embedded null byte", raised
// before anything is written: the C calls would end the name there and
// create or replace another file.
inline FsPath fs_path(py::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(encoded);
    FsPath out;
    out.native.assign(PyBytes_AS_STRING(encoded),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    out.text = fs_text(out.native);
    return out;
}

inline std::string quoted(py::handle value);  // below

// A caller's text as UTF-8. A text UTF-8 cannot carry (a lone surrogate, as
// in a name listed from an undecodable file name) is a ValueError naming the
// argument (`what`), chained to the codec's error.
inline std::string utf8_text(py::handle text, const std::string &what) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(text.ptr()));
    if (!s) throw py::error_already_set();
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!utf8) {
        py::error_already_set e;
        if (!e.matches(PyExc_UnicodeEncodeError)) throw e;
        py::raise_from(e, PyExc_ValueError,
                       (what + " holds a character that UTF-8 cannot encode (a lone surrogate, "
                               "as from an undecodable file name), got " +
                        quoted(s))
                           .c_str());
        throw py::error_already_set();
    }
    return std::string(utf8, static_cast<std::size_t>(n));
}

// str(obj) as UTF-8 where any text will do (a message, a name that is made
// file-safe anyway): characters UTF-8 cannot carry are written as backslash
// escapes, so making it never fails over them.
inline std::string escaped_text(py::handle obj) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
    if (!s) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// How many characters of a value's repr a message quotes.
inline constexpr Py_ssize_t kQuotedChars = 200;

namespace quoting {

// Clears a pending error that is an Exception and says so; anything else
// (KeyboardInterrupt, SystemExit) stays pending for the caller to raise.
inline bool cleared_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// `text` cut after `cap` characters, with "..." where it was cut.
inline py::str capped(py::str text, Py_ssize_t cap) {
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw py::error_already_set();
    if (n <= cap) return text;
    PyObject *head = PyUnicode_Substring(text.ptr(), 0, cap);
    if (!head) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(head) + py::str("...");
}

// repr(value) or str(value) (`use_str`), capped; null when it raises an
// Exception, which is cleared.
inline py::object printed(py::handle value, bool use_str, Py_ssize_t cap) {
    PyObject *text = use_str ? PyObject_Str(value.ptr()) : PyObject_Repr(value.ptr());
    if (!text) {
        if (cleared_exception()) return py::object();
        throw py::error_already_set();
    }
    return capped(py::reinterpret_steal<py::str>(text), cap);
}

// The axes of an array or tensor as a tuple of sizes (None where unknown);
// null for anything whose `shape` is no such tuple, or that has no axis.
inline py::object axes_of(py::handle value) {
    PyObject *shape = PyObject_GetAttrString(value.ptr(), "shape");
    if (!shape) {
        if (cleared_exception()) return py::object();
        throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(shape);
    if (PyUnicode_Check(shape) || PyBytes_Check(shape)) return py::object();
    PyObject *items = PySequence_Tuple(shape);
    if (!items) {
        if (cleared_exception()) return py::object();
        throw py::error_already_set();
    }
    py::tuple axes = py::reinterpret_steal<py::tuple>(items);
    if (axes.size() == 0) return py::object();
    for (py::handle size : axes)
        if (!size.is_none() && !PyIndex_Check(size.ptr())) return py::object();
    return std::move(axes);
}

inline std::string utf8(const py::str &text) {
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace quoting

// A caller's value as a message quotes it: short, whatever the value.
// - An array or tensor (a value with a `shape` of at least one axis: NumPy
//   arrays, torch and TensorFlow tensors) by its type, shape and dtype,
//   "numpy.ndarray of shape (1, 3, 512, 512), dtype float64": its repr would
//   print every element (the run logger has NumPy print arrays in full) and
//   take seconds for an image.
// - Anything else by its repr, cut after kQuotedChars characters with "...";
//   a short value reads exactly as repr prints it.
// - A value whose repr raises by its type, "<Spam object>": the message is
//   about the caller's mistake, which a failing repr must not replace.
inline std::string quoted(py::handle value) {
    const std::string type = Py_TYPE(value.ptr())->tp_name;
    py::object axes = quoting::axes_of(value);
    if (axes) {
        std::string out = type + " of shape ";
        py::object shape = quoting::printed(axes, false, kQuotedChars);
        out += shape ? quoting::utf8(shape) : std::string("(...)");
        PyObject *dtype = PyObject_GetAttrString(value.ptr(), "dtype");
        if (!dtype) {
            if (!quoting::cleared_exception()) throw py::error_already_set();
            return out;
        }
        py::object owned = py::reinterpret_steal<py::object>(dtype);
        // NumPy's and TensorFlow's dtypes carry a plain `name`; torch's
        // print as "torch.float32".
        py::object name = py::getattr(owned, "name", py::none());
        py::object text =
            quoting::printed(PyUnicode_Check(name.ptr()) ? name : owned, true, kQuotedChars);
        if (text) out += ", dtype " + quoting::utf8(text);
        return out;
    }
    py::object text = quoting::printed(value, false, kQuotedChars);
    if (!text) return "<" + type + " object>";
    return quoting::utf8(text);
}

}  // namespace veskor
