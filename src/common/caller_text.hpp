// Paths and texts that a caller hands to the C++ layer, taken the way the
// interpreter's own functions take them. Every path that reaches the file
// system goes through `fs_path`; every caller text that C++ keeps as UTF-8
// goes through `utf8_text`.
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
                        py::repr(s).cast<std::string>())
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

}  // namespace veskor
