import copy
import enum
import json
import pathlib

import pytest

import veskor.visualisation.plotspec as ps

SCHEMA = "https://vega.github.io/schema/vega-lite/v5.json"
BUILDERS = [ps.entanglement_chart, ps.entanglement_matrix, ps.entanglement_chart_and_matrix]


def rows():
    return [
        {"output_class": "cat", "target_class": "cat", "logits": 3.5, "probs": 0.75,
         "entanglement": 1.0, "orig_logits": 0.25, "output_ix": 0, "target_ix": 0},
        {"output_class": "dog", "target_class": "cat", "logits": -1.0, "probs": 0.125,
         "entanglement": -0.5, "orig_logits": 2.0, "output_ix": 1, "target_ix": 0},
    ]


TARGET = {"field": "target_class", "type": "nominal"}
OUTPUT = {"field": "output_class", "type": "nominal"}
VALUE = {"field": "entanglement", "type": "quantitative"}
TOOLTIP = [TARGET, OUTPUT, VALUE]
TICK_ENCODING = {"x": TARGET, "y": VALUE, "color": OUTPUT, "tooltip": TOOLTIP}
RECT_COLOUR = {"scale": {"domainMid": 0, "scheme": "viridis"}, "field": "entanglement",
               "type": "quantitative", "title": "Entanglement",
               "legend": {"direction": "vertical"}}
TEXT_LAYER = {"mark": "text", "encoding": {
    "text": {"field": "entanglement", "type": "quantitative", "format": ".1f"},
    "color": {"condition": {"test": "datum['entanglement'] > 0", "value": "black"},
              "value": "white"}}}
AXIS = {"grid": True, "tickBand": "extent"}


def head(values):
    return {"$schema": SCHEMA, "title": "Prototype Entanglement", "data": {"values": values}}


def expected(builder, values):
    spec = head(values)
    if builder is ps.entanglement_chart:
        spec.update({"config": {"tick": {"thickness": 2}}, "mark": "tick",
                     "encoding": TICK_ENCODING})
    elif builder is ps.entanglement_matrix:
        spec.update({"encoding": {"y": OUTPUT, "x": TARGET},
                     "layer": [{"mark": "rect", "encoding": {"color": RECT_COLOUR}}, TEXT_LAYER],
                     "config": {"axis": AXIS, "text": {"fontSize": 8}}})
    else:
        spec.update({
            "config": {"tick": {"thickness": 2}, "axis": AXIS, "text": {"fontSize": 8}},
            "concat": [
                {"mark": "tick", "encoding": TICK_ENCODING},
                {"encoding": {"y": OUTPUT, "x": TARGET},
                 "layer": [{"mark": "rect",
                            "encoding": {"tooltip": TOOLTIP, "color": RECT_COLOUR}},
                           TEXT_LAYER]},
            ]})
    return json.dumps(spec)


def test_is_compiled_and_offers_functions():
    assert ps.__file__.endswith(".so")
    for name in ["entanglement_chart", "entanglement_matrix", "entanglement_chart_and_matrix",
                 "entanglement_graph"]:
        f = getattr(ps, name)
        assert f.__name__ == name and f.__module__ == "veskor.visualisation.plotspec"
        assert repr(f).startswith(f"<function {name} at 0x")


def test_tick_chart_text_exactly():
    values = [{"target_class": "cat", "output_class": "dog", "entanglement": 0.25}]
    assert ps.entanglement_chart(values) == (
        '{"$schema": "https://vega.github.io/schema/vega-lite/v5.json", '
        '"title": "Prototype Entanglement", '
        '"data": {"values": [{"target_class": "cat", "output_class": "dog", '
        '"entanglement": 0.25}]}, '
        '"config": {"tick": {"thickness": 2}}, "mark": "tick", '
        '"encoding": {"x": {"field": "target_class", "type": "nominal"}, '
        '"y": {"field": "entanglement", "type": "quantitative"}, '
        '"color": {"field": "output_class", "type": "nominal"}, '
        '"tooltip": [{"field": "target_class", "type": "nominal"}, '
        '{"field": "output_class", "type": "nominal"}, '
        '{"field": "entanglement", "type": "quantitative"}]}}')


@pytest.mark.parametrize("builder", BUILDERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("values", [rows(), []], ids=["rows", "empty"])
def test_chart_text_matches_expected(builder, values):
    before = copy.deepcopy(values)
    assert builder(values) == expected(builder, before)
    assert builder(values=values) == expected(builder, before)  # by keyword too
    assert values == before  # the rows are only read


@pytest.mark.parametrize(
    "value",
    [
        0.25, 2.0, -0.0, 1e-05, 0.0001, 1e16, 123456789012345.0, 5e-324, 1.7976931348623157e308,
        0.1 + 0.2, 10**30, -7, True, False, None, "", "plain",
        "quote\" back\\ slash/ \n\r\t\b\f \x00\x1f\x7f", "caf\u00e9", "\U0001f600 \ud800",
        [1, [2.5, (3, "x")]], (), {},
        {1: "int", 2.5: "float", True: "bool", None: "none", float("nan"): "nan key"},
    ],
    ids=repr,
)
def test_values_are_encoded_as_the_standard_encoder_does(value):
    values = [{"target_class": "t", "output_class": "o", "entanglement": value}]
    assert ps.entanglement_chart(values) == expected(ps.entanglement_chart, values)


def test_subclasses_are_written_as_their_base():
    class Level(enum.IntEnum):
        HIGH = 3

    class Label(str):
        pass

    class Ordered(dict):
        pass

    class Score(float):
        def __repr__(self):
            return "Score!"

    values = [Ordered(a=Level.HIGH, b=Label("x"), c=Score(0.5)), ["list", "row"]]
    text = ps.entanglement_chart(values)
    assert text == expected(ps.entanglement_chart, values)
    assert '"values": [{"a": 3, "b": "x", "c": 0.5}, ["list", "row"]]' in text


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_numbers_become_null(bad):
    values = [{"target_class": "a", "output_class": "b", "entanglement": bad, "more": [bad]}]
    for builder in BUILDERS:
        text = builder(values)
        assert '"entanglement": null, "more": [null]' in text

        def refuse(token):
            raise AssertionError(f"{token} is not JSON")

        json.loads(text, parse_constant=refuse)
    assert values[0]["entanglement"] is bad  # the caller's row keeps its number


@pytest.mark.parametrize(
    "value, error, message",
    [
        (object(), TypeError, "Object of type object is not JSON serializable"),
        ({(1, 2): "x"}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
        ({1.5j}, TypeError, "Object of type set is not JSON serializable"),
    ],
)
def test_values_the_encoder_refuses(value, error, message):
    values = [{"target_class": "a", "output_class": "b", "entanglement": value}]
    with pytest.raises(error) as caught:
        json.dumps(values)
    assert str(caught.value) == message
    for builder in BUILDERS:
        with pytest.raises(error, match=message.replace("(", r"\(")):
            builder(values)


def test_circular_rows_are_refused():
    row = {"target_class": "a", "output_class": "b"}
    row["self"] = [row]
    with pytest.raises(ValueError, match="Circular reference detected"):
        ps.entanglement_chart([row])
    deep = []
    for _ in range(5000):
        deep = [deep]
    with pytest.raises(RecursionError):
        ps.entanglement_chart(deep)


def test_graph_record_list():
    values = rows()
    keys = list(values[0])
    text = ps.entanglement_graph(values)
    assert len(values) == 3
    assert values[0]["target_class"] == ""  # target equals output
    assert values[1]["target_class"] == "cat"
    assert list(values[2]) == keys and set(values[2].values()) == {None}
    assert text == json.dumps(values)
    assert text.endswith(", ".join(f'"{k}": null' for k in keys) + "}]")

    # A second call appends another closing record; the first one's labels
    # (both null) are equal, so it is blanked.
    ps.entanglement_graph(values)
    assert len(values) == 4
    assert values[2]["target_class"] == "" and values[3]["target_class"] is None


def test_graph_of_no_rows_or_rows_without_labels():
    with pytest.raises(ValueError, match="vega_json"):
        ps.entanglement_graph([])
    values = [{"target_class": "a", "output_class": "a"}, {"target_class": "b"}]
    before = copy.deepcopy(values)
    with pytest.raises(KeyError, match="row 1 has no 'output_class'"):
        ps.entanglement_graph(vega_json=values)
    assert values == before  # nothing changed before the refusal


def test_non_ascii_labels_are_escaped():
    values = [{"target_class": "K\u00e4fer", "output_class": "\u732b", "entanglement": 1.0}]
    text = ps.entanglement_matrix(values)
    assert text.isascii()
    assert '"target_class": "K\\u00e4fer", "output_class": "\\u732b"' in text


def _vega_lite_v5_schema():
    altair = pytest.importorskip("altair")
    root = pathlib.Path(altair.__file__).parent / "vegalite"
    found = sorted(root.glob("v5/schema/vega-lite-schema.json"))
    if not found:
        pytest.skip("the installed altair ships no Vega-Lite v5 schema")
    return json.loads(found[0].read_text())


@pytest.mark.parametrize("builder", BUILDERS, ids=lambda f: f.__name__)
def test_charts_are_valid_vega_lite_5(builder):
    schema = _vega_lite_v5_schema()
    jsonschema = pytest.importorskip("jsonschema")
    jsonschema.validate(json.loads(builder(rows())), schema)


# Rows whose contents change while they are being written: the writer holds
# what it reads and goes on (it used to read freed memory and crash). One
# child interpreter runs every case and answers what each call gave.
CHANGING_ROWS = """
import gc
import json
import os
import numpy as np
from veskor.utils.runledger import VeskData
from veskor.visualisation import plotspec

def churn():
    gc.collect()
    return [("y" * 64, object()) for _ in range(500)]

class Outer(dict):
    # items() hands out a list it keeps, which a nested value empties.
    def items(self):
        self.kept = [("target_class", "cat"), ("output_class", "dog"), ("nested", Inner(self)),
                     ("tail", "x" * 64), ("more", [1.5] * 8)]
        return self.kept

class Inner(dict):
    def __init__(self, outer):
        super().__init__()
        self.outer = outer

    def items(self):
        self.outer.kept.clear()
        churn()
        return []

def outer():
    return Outer(target_class="cat", output_class="dog")

class Leaving(dict):
    # Asked whether it holds a key, the row takes itself out of the list.
    def __contains__(self, key):
        del listed[:]
        churn()
        return True

def tail_of(text):
    return [row.get("tail") for row in json.loads(text)["data"]["values"]]

os.makedirs("vesk_files", exist_ok=True)
cases = {
    "chart": lambda: tail_of(plotspec.entanglement_chart([outer()])),
    "matrix": lambda: tail_of(plotspec.entanglement_matrix([outer()])),
    "graph": lambda: [r.get("tail") for r in json.loads(plotspec.entanglement_graph([outer()]))],
    "vega record": lambda: [r["output_class"].get("tail") for r in json.loads(VeskData(
        "VEGA", "vesk_files/t_", ["output_class"], np.array([[outer()]], dtype=object),
        "prototype_entanglement").data)["data"]["values"]],
}
for name, call in cases.items():
    try:
        print("=", name, call())
    except Exception as e:
        print("=", name, type(e).__name__)
listed = [Leaving(target_class="a", output_class="b")]
try:
    plotspec.entanglement_graph(listed)
    print("= leaving row", listed)
except Exception as e:
    print("= leaving row", type(e).__name__)
"""


def test_rows_that_change_while_written_are_held():
    from tests.support.processes import said

    tail = "x" * 64
    assert said(CHANGING_ROWS) == [
        f"chart ['{tail}']", f"matrix ['{tail}']", f"graph ['{tail}', None]",
        f"vega record ['{tail}']",
        # The row left the list while it was checked: the list is then empty,
        # and an empty list has no first row to copy the keys of.
        "leaving row ValueError",
    ]
