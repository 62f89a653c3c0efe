// veskor.visualisation.plotspec: Vega-Lite 5 chart specifications of
// entanglement rows, and the record list of the graph view.
//
// Every builder returns JSON text laid out as the interpreter's `json.dumps`
// with default settings lays it out (insertion-ordered keys, ", " and ": "
// separators, ASCII only), so the text reads the same whichever side wrote
// it, except that a float that is not finite is written as null (a chart
// renderer rejects the whole specification over a bare NaN).
#include <common/json_text.hpp>
#include <common/pyfunc.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace {

using veskor::to_json;

constexpr const char *kModule = "veskor.visualisation.plotspec";
constexpr const char *kSchema = "https://vega.github.io/schema/vega-lite/v5.json";

// ---------------------------------------------------------------------------
// Chart pieces. Each call builds fresh mappings: the text is the only thing
// handed out, and the caller's rows are embedded as they are.

py::dict field(const char *name, const char *type) {
    py::dict d;
    d["field"] = name;
    d["type"] = type;
    return d;
}

py::dict target_field() { return field("target_class", "nominal"); }
py::dict output_field() { return field("output_class", "nominal"); }
py::dict value_field() { return field("entanglement", "quantitative"); }

py::list tooltip() {
    py::list l;
    l.append(target_field());
    l.append(output_field());
    l.append(value_field());
    return l;
}

py::dict head(py::handle values) {
    py::dict spec;
    spec["$schema"] = kSchema;
    spec["title"] = "Prototype Entanglement";
    py::dict data;
    data["values"] = values;
    spec["data"] = data;
    return spec;
}

py::dict tick_config() {
    py::dict tick;
    tick["thickness"] = py::int_(2);
    return tick;
}

py::dict axis_config() {
    py::dict axis;
    axis["grid"] = py::bool_(true);
    axis["tickBand"] = "extent";
    return axis;
}

py::dict text_config() {
    py::dict text;
    text["fontSize"] = py::int_(8);
    return text;
}

py::dict tick_encoding() {
    py::dict enc;
    enc["x"] = target_field();
    enc["y"] = value_field();
    enc["color"] = output_field();
    enc["tooltip"] = tooltip();
    return enc;
}

py::dict matrix_encoding() {
    py::dict enc;
    enc["y"] = output_field();
    enc["x"] = target_field();
    return enc;
}

py::list matrix_layers(bool with_tooltip) {
    py::dict scale;
    scale["domainMid"] = py::int_(0);
    scale["scheme"] = "viridis";
    py::dict legend;
    legend["direction"] = "vertical";
    py::dict colour;
    colour["scale"] = scale;
    colour["field"] = "entanglement";
    colour["type"] = "quantitative";
    colour["title"] = "Entanglement";
    colour["legend"] = legend;
    py::dict rect_enc;
    if (with_tooltip) rect_enc["tooltip"] = tooltip();
    rect_enc["color"] = colour;
    py::dict rect;
    rect["mark"] = "rect";
    rect["encoding"] = rect_enc;

    py::dict text_value = field("entanglement", "quantitative");
    text_value["format"] = ".1f";
    py::dict condition;
    condition["test"] = "datum['entanglement'] > 0";
    condition["value"] = "black";
    py::dict text_colour;
    text_colour["condition"] = condition;
    text_colour["value"] = "white";
    py::dict text_enc;
    text_enc["text"] = text_value;
    text_enc["color"] = text_colour;
    py::dict text;
    text["mark"] = "text";
    text["encoding"] = text_enc;

    py::list layers;
    layers.append(rect);
    layers.append(text);
    return layers;
}

py::dict chart_spec(py::handle values) {
    py::dict spec = head(values);
    py::dict config;
    config["tick"] = tick_config();
    spec["config"] = config;
    spec["mark"] = "tick";
    spec["encoding"] = tick_encoding();
    return spec;
}

py::dict matrix_spec(py::handle values) {
    py::dict spec = head(values);
    spec["encoding"] = matrix_encoding();
    spec["layer"] = matrix_layers(false);
    py::dict config;
    config["axis"] = axis_config();
    config["text"] = text_config();
    spec["config"] = config;
    return spec;
}

py::dict chart_and_matrix_spec(py::handle values) {
    py::dict spec = head(values);
    py::dict config;
    config["tick"] = tick_config();
    config["axis"] = axis_config();
    config["text"] = text_config();
    spec["config"] = config;
    py::dict tick_view;
    tick_view["mark"] = "tick";
    tick_view["encoding"] = tick_encoding();
    py::dict matrix_view;
    matrix_view["encoding"] = matrix_encoding();
    matrix_view["layer"] = matrix_layers(true);
    py::list concat;
    concat.append(tick_view);
    concat.append(matrix_view);
    spec["concat"] = concat;
    return spec;
}

// ---------------------------------------------------------------------------
// Graph record list

py::object item(py::handle row, py::handle key) {
    PyObject *v = PyObject_GetItem(row.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::str graph_records(py::handle vega_json) {
    if (!PyList_Check(vega_json.ptr()))
        throw py::type_error(std::string("vega_json must be a list of row mappings, not ") +
                             Py_TYPE(vega_json.ptr())->tp_name);
    py::list rows = py::reinterpret_borrow<py::list>(vega_json);
    py::str target("target_class"), output("output_class");
    // Checked before anything changes, so a bad row leaves the list as it was.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        py::object row = rows[i];  // held: a row's __contains__ may take it out of the list
        for (const py::str &k : {target, output}) {
            const int has = PySequence_Contains(row.ptr(), k.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has)
                throw py::key_error("vega_json row " + std::to_string(i) + " has no '" +
                                    k.cast<std::string>() + "'");
        }
    }
    // The closing record copies the first row's keys, so there must be one
    // (asked after the checks, which may run a row's own code).
    if (rows.empty()) throw py::value_error("vega_json must hold at least one row");
    py::str blank("");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        py::object row = rows[i];
        // Plain ==, as a Python comparison: NaN labels never match.
        PyObject *eq = PyObject_RichCompare(item(row, target).ptr(), item(row, output).ptr(),
                                            Py_EQ);
        if (!eq) throw py::error_already_set();
        const int same = PyObject_IsTrue(eq);
        Py_DECREF(eq);
        if (same < 0) throw py::error_already_set();
        if (same && PyObject_SetItem(row.ptr(), target.ptr(), blank.ptr()) < 0)
            throw py::error_already_set();
    }
    py::dict closing;
    py::object first = rows[0];
    for (py::handle k : first.attr("keys")()) closing[k] = py::none();
    rows.append(closing);
    return to_json(rows);
}

}  // namespace

PYBIND11_MODULE(plotspec, m, py::mod_gil_not_used()) {
    m.doc() = "Vega-Lite 5 chart specifications of entanglement rows, as JSON text.";
    veskor::register_function_type(m);

    veskor::def(
        m, "entanglement_chart", {veskor::arg("values")},
        [](veskor::Call &c) -> py::object { return to_json(chart_spec(c[0])); },
        "Tick chart of the entanglement of every target and output class, as Vega-Lite 5 "
        "JSON text.");
    veskor::def(
        m, "entanglement_matrix", {veskor::arg("values")},
        [](veskor::Call &c) -> py::object { return to_json(matrix_spec(c[0])); },
        "Heat map of entanglement, output classes by target classes, as Vega-Lite 5 JSON "
        "text.");
    veskor::def(
        m, "entanglement_chart_and_matrix", {veskor::arg("values")},
        [](veskor::Call &c) -> py::object { return to_json(chart_and_matrix_spec(c[0])); },
        "The tick chart and the heat map side by side, as Vega-Lite 5 JSON text.");
    veskor::def(
        m, "entanglement_graph", {veskor::arg("vega_json")},
        [](veskor::Call &c) -> py::object { return graph_records(c[0]); },
        "Graph record list: blanks the target label of rows whose target and output labels "
        "are equal, appends a record of nulls with the first row's keys (both in place) and "
        "returns the list as JSON text.");
}
