// JSON text as the interpreter's `json.dumps` with default settings lays it
// out (insertion-ordered keys, ", " and ": " separators, ASCII only), so a
// file reads the same whichever side wrote it. One difference: a float that
// is not finite is written as null, since the bare NaN / Infinity tokens that
// `json.dumps` emits are not JSON, and a chart renderer or a strict parser
// rejects the whole text over one of them.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "common/held_items.hpp"
#include "common/nesting_path.hpp"

namespace veskor __attribute__((visibility("hidden"))) {

namespace py = pybind11;

class JsonWriter {
  public:
    std::string out;

    void value(py::handle o) {
        PyObject *p = o.ptr();
        if (p == Py_None) {
            out += "null";
        } else if (p == Py_True) {
            out += "true";
        } else if (p == Py_False) {
            out += "false";
        } else if (PyUnicode_Check(p)) {
            string(p);
        } else if (PyLong_Check(p)) {
            integer(p);
        } else if (PyFloat_Check(p)) {
            floating(PyFloat_AS_DOUBLE(p), /*as_key=*/false);
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            array(p);
        } else if (PyDict_Check(p)) {
            object(p);
        } else {
            throw py::type_error(std::string("Object of type ") + Py_TYPE(p)->tp_name +
                                 " is not JSON serializable");
        }
    }

  private:
    NestingPath path_;  // a container holding itself, or nested too deep, is refused

    void append_repr(PyObject *r) {
        if (!r) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(r);
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) throw py::error_already_set();
        out.append(s, static_cast<std::size_t>(n));
    }

    // int subclasses (IntEnum and the like) are written as the plain number.
    void integer(PyObject *p) { append_repr(PyLong_Type.tp_repr(p)); }

    void floating(double v, bool as_key) {
        if (!std::isfinite(v)) {
            // A key is a string in the text anyway, so it keeps its name.
            if (as_key)
                out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
            else
                out += "null";
            return;
        }
        // float.__repr__: shortest round-trip digits, "2.0" rather than "2".
        char *s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!s) throw py::error_already_set();
        out += s;
        PyMem_Free(s);
    }

    void string(PyObject *p) {
        static const char hex[] = "0123456789abcdef";
        const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        const int kind = PyUnicode_KIND(p);
        const void *data = PyUnicode_DATA(p);
        auto escape4 = [&](Py_UCS4 c) {
            out += "\\u";
            out += hex[(c >> 12) & 0xf];
            out += hex[(c >> 8) & 0xf];
            out += hex[(c >> 4) & 0xf];
            out += hex[c & 0xf];
        };
        out += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
                out += static_cast<char>(c);
                continue;
            }
            switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x10000) {
                    const Py_UCS4 v = c - 0x10000;
                    escape4(0xd800 | ((v >> 10) & 0x3ff));
                    escape4(0xdc00 | (v & 0x3ff));
                } else {
                    escape4(c);
                }
            }
        }
        out += '"';
    }

    void array(PyObject *p) {
        NestingPath::Enter guard(path_, p);
        out += '[';
        // Re-read the size every turn: a dict subclass's items() inside may
        // run Python code that shortens the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(p); ++i) {
            if (i) out += ", ";
            py::object item =
                py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(p, i));
            value(item);
        }
        out += ']';
    }

    void key(PyObject *k) {
        if (PyUnicode_Check(k)) {
            string(k);
            return;
        }
        out += '"';
        if (PyFloat_Check(k))
            floating(PyFloat_AS_DOUBLE(k), /*as_key=*/true);
        else if (k == Py_True)
            out += "true";
        else if (k == Py_False)
            out += "false";
        else if (k == Py_None)
            out += "null";
        else if (PyLong_Check(k))
            integer(k);
        else
            throw py::type_error(std::string("keys must be str, int, float, bool or None, not ") +
                                 Py_TYPE(k)->tp_name);
        out += '"';
    }

    void object(PyObject *p) {
        NestingPath::Enter guard(path_, p);
        out += '{';
        // Held pairs (see held_items): a nested dict subclass's items() runs
        // Python code, which may change this mapping or the list its own
        // items() answered while the nested value is written.
        bool first = true;
        for (const auto &[k, v] : held_items(p)) {
            if (!first) out += ", ";
            first = false;
            key(k.ptr());
            out += ": ";
            value(v);
        }
        out += '}';
    }
};

inline py::str to_json(py::handle o) {
    JsonWriter w;
    w.value(o);
    // The text is pure ASCII by construction.
    PyObject *s = PyUnicode_DecodeASCII(w.out.data(), static_cast<Py_ssize_t>(w.out.size()),
                                        nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace veskor
