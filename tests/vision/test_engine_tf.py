"""The entry point end to end in mode "tf", on a tiny Keras model."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tests.support.frameworks import require
from tests.support.models import class_names, make_keras_cnn
from tests.support.stages import centre_mask_of, record_alpha_masks

require("tf")
import tensorflow as tf  # noqa: E402

from veskor.vision import engine  # noqa: E402

PROTO_COLUMNS = ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
SALIENCY_COLUMNS = ["output_class", "logits", "probs", "input"]
SIZE = 16

try:
    # Tiny models: extra threads only contend with the other test workers.
    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
except RuntimeError:  # TensorFlow already ran an operation in this process
    pass


def run_config(**overrides):
    cfg = {
        "vesk_api_key": "",
        "vesk_logging": False,
        "verbose": 1,
        "input_dim": [SIZE, SIZE, 3],
        "max_steps": 3,
        "log_freq": 2,
        "isolation": False,
        "seed": 0,
    }
    cfg.update(overrides)
    return cfg


def keras_cnn():
    return make_keras_cnn(size=SIZE)


def notices(out):
    keep = ("Tensorflow mode", "Pytorch mode", "Generating", "Isolating", "Hierarchicial")
    return [line for line in out.splitlines() if line.startswith(keep)]


def assert_sorted_desc(df, by):
    expected = df.sort_values(by=by, ascending=False, kind="mergesort")
    assert [tuple(r) for r in df[by].itertuples(index=False)] == \
        [tuple(r) for r in expected[by].itertuples(index=False)]


def test_prototype_run_with_baseline(capsys, tmp_path):
    model = keras_cnn()
    weights = [w.copy() for w in model.get_weights()]
    cfg = run_config(use_baseline=True)
    df, results = engine.generate("proj", model, class_names(4), cfg, target_classes=[1, 2],
                                  mode="tf")
    out = capsys.readouterr().out

    assert notices(out) == ["Tensorflow mode enabled.", "Generating baseline...",
                            "Generating class prototypes..."]
    # the caller's mapping gains the five keys
    assert list(cfg)[-5:] == ["project_name", "device", "mode", "class_list", "target_classes"]
    assert cfg["project_name"] == "proj" and cfg["mode"] == "tf"
    assert cfg["device"] == engine.get_device("tf")
    assert cfg["class_list"] == class_names(4) and cfg["target_classes"] == [1, 2]

    assert list(results) == ["prototypes"]
    protos = results["prototypes"]
    assert isinstance(protos, np.ndarray)
    assert protos.shape == (2, SIZE, SIZE, 3) and protos.dtype == np.float32

    assert isinstance(df, pd.DataFrame) and list(df.columns) == PROTO_COLUMNS
    # one row per target and class
    assert len(df) == 8 and sorted(df["target_class"].unique()) == ["class_1", "class_2"]
    assert_sorted_desc(df, ["entanglement", "target_class"])
    images = df["input"].dropna()
    assert len(images) > 0 and all((tmp_path / p).is_file() for p in images)

    # the model is left untrainable, its weights untouched
    assert model.trainable is False
    for w, b in zip(model.get_weights(), weights):
        np.testing.assert_array_equal(w, b)


def test_prototypes_with_alpha_and_isolation(capsys):
    cfg = run_config(isolation=True, use_alpha=True, max_isolate_classes=2, use_hipe=True)
    df, results = engine.generate("p", keras_cnn(), class_names(4), cfg, target_classes=[0, 3],
                                  mode="tf")
    out = capsys.readouterr().out
    assert list(results) == ["prototypes", "isolations"]
    protos = results["prototypes"]
    assert protos.shape == (2, SIZE, SIZE, 4)
    # each prototype is composited to its colour channels and isolated for
    # its two top classes with a fresh, optimised alpha channel
    assert [iso.shape for iso in results["isolations"]] == [(2, SIZE, SIZE, 4)] * 2
    for iso in results["isolations"]:
        assert not np.allclose(iso[..., 3], 1.0)
        np.testing.assert_array_equal(iso[0, ..., :3], iso[1, ..., :3])
    picked = [line for line in out.splitlines() if line.startswith("Isolating features for: ")]
    assert len(picked) == 2
    # TensorFlow isolates by optimisation whatever use_hipe says
    assert out.count("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, "
                     "sorry! Using default instead.") == 2
    assert notices(out)[:4] == ["Tensorflow mode enabled.", "Generating class prototypes...",
                                "Isolating salient features...", picked[0]]
    assert list(df.columns) == PROTO_COLUMNS
    # the isolation stage wrote its images into the prototype rows
    assert df["input"].notnull().any()


@pytest.mark.parametrize("height, width", [(12, SIZE), (SIZE, 12)])
def test_centre_mask_on_a_rectangular_image(height, width, monkeypatch):
    # height and width differ, so a mask built from the wrong axes would not fit
    import keras

    from veskor.vision import protoflow

    masks = record_alpha_masks(monkeypatch, protoflow)
    keras.utils.set_random_seed(0)
    model = keras.Sequential([
        keras.Input((height, width, 3)),
        keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(4),
    ])
    cfg = run_config(alpha_mask=True, input_dim=[height, width, 3], isolation=True,
                     max_isolate_classes=1)
    df, results = engine.generate("p", model, class_names(4), cfg, target_classes=[2],
                                  mode="tf")
    assert results["prototypes"].shape == (1, height, width, 4)
    assert results["isolations"][0].shape == (1, height, width, 4)
    assert list(df.columns) == PROTO_COLUMNS
    # one mask for the run, handed to every stage
    assert len(masks) >= 2 and all(m is masks[0] for m in masks)
    np.testing.assert_allclose(masks[0].numpy(), centre_mask_of(height, width), atol=1e-6)


def test_samples_run_isolates_each_sample(capsys):
    rng = np.random.default_rng(1)
    samples = tf.constant(rng.random((2, SIZE, SIZE, 3), dtype=np.float32))
    cfg = run_config(max_isolate_classes=3)
    df, results = engine.generate("p", keras_cnn(), class_names(4), cfg, samples=samples,
                                  target_classes=[3, 1], mode="tf")
    out = capsys.readouterr().out
    assert "Generating class prototypes..." not in out
    assert notices(out)[1] == "Isolating salient features..."
    assert out.count("Isolating features for: ['class_3', 'class_1']") == 2
    assert list(results) == ["isolations"]
    assert [iso.shape for iso in results["isolations"]] == [(2, SIZE, SIZE, 4)] * 2
    # the colour channels are the caller's samples, untouched
    np.testing.assert_allclose(results["isolations"][1][..., :3],
                               np.repeat(samples.numpy()[1:2], 2, axis=0))
    # one row per sample and isolated class
    assert list(df.columns) == SALIENCY_COLUMNS and len(df) == 4
    assert_sorted_desc(df, ["probs"])


# The TensorFlow stages do not read `device` (TensorFlow places its work
# itself): a device that only PyTorch would refuse is stored, and the run
# goes on.
@pytest.mark.parametrize("device", ["gpu", "cuda:7"])
def test_device_is_stored_and_not_read(device):
    cfg = run_config(max_steps=1)
    df, _ = engine.generate("p", keras_cnn(), class_names(4), cfg, device=device, mode="tf")
    assert cfg["device"] == device and len(df) == 4


def test_input_mask_freezes_masked_pixels():
    cfg = run_config(baseline_init=0.5, transform=None)
    mask = np.ones((1, SIZE, SIZE, 3), np.float32)
    mask[:, :, : SIZE // 2] = 0
    _, results = engine.generate("p", keras_cnn(), class_names(4), cfg, target_classes=[2],
                                 input_mask=mask, mode="tf")
    proto = results["prototypes"][0]
    assert np.all(proto[:, : SIZE // 2] == np.float32(0.5))
    assert not np.allclose(proto[:, SIZE // 2:], 0.5)


def trace_counter(inner):
    """`inner` in a Keras model that counts how often it is traced."""
    import keras

    class TraceCounter(keras.Model):
        def __init__(self):
            super().__init__()
            self.inner = inner
            self.traces = 0

        def call(self, x):
            if not tf.executing_eagerly():
                self.traces += 1
            return self.inner(x)

    return TraceCounter()


def test_graphs_are_traced_once_per_kind_and_kept_across_stages_and_runs():
    # Every stage kind traces its step once; later stages and later runs on
    # the same model reuse the traced graphs, and a seeded run repeats.
    model = trace_counter(keras_cnn())
    cfg = run_config(isolation=True, max_isolate_classes=2, use_alpha=True)
    runs = []
    for _ in range(2):
        before = model.traces
        df, results = engine.generate("p", model, class_names(4), dict(cfg),
                                      target_classes=[0, 1, 3], mode="tf")
        runs.append((model.traces - before, results))
    (first_traces, first), (second_traces, second) = runs
    # baseline, prototype and isolation each trace one step at most
    assert 1 <= first_traces <= 3
    assert second_traces == 0
    np.testing.assert_array_equal(first["prototypes"], second["prototypes"])
    for a, b in zip(first["isolations"], second["isolations"]):
        np.testing.assert_array_equal(a, b)


def test_graphs_kept_per_model_are_the_latest_few(monkeypatch):
    # A new preprocessing function per run, as re-running a notebook cell
    # makes, traces new graphs; a model keeps only the ones used last, and
    # with them the functions they were traced from.
    import gc
    import weakref

    from veskor.vision import protoflow

    monkeypatch.setattr(protoflow, "kept_graphs", 3, raising=False)
    model = trace_counter(keras_cnn())
    functions = []

    def run_with(prep):
        before = model.traces
        engine.generate("p", model, class_names(4), run_config(), target_classes=[1],
                        preprocessing=prep, mode="tf")
        return model.traces - before

    def live_graphs():
        from tensorflow.python.framework.func_graph import FuncGraph

        gc.collect()
        return sum(issubclass(type(o), FuncGraph) for o in gc.get_objects())

    graphs = []
    for _ in range(6):
        prep = lambda x: x * 1.0  # noqa: E731
        functions.append(weakref.ref(prep))
        assert run_with(prep) == 1
        graphs.append(live_graphs())
    del prep
    gc.collect()
    # the graphs of functions no longer kept are freed with them
    assert graphs[-1] <= graphs[2]
    alive = [k for k, f in enumerate(functions) if f() is not None]
    assert 1 <= len(alive) <= 3 and alive == list(range(6 - len(alive), 6))
    # the graphs of the functions still kept are found again
    for k in alive:
        assert run_with(functions[k]()) == 0


def scaled_model():
    """A Keras model whose logits are scaled by a Python number it holds,
    which a trace reads once."""
    import keras

    class Scaled(keras.Model):
        def __init__(self):
            super().__init__()
            self.inner = keras_cnn()
            self.scale = 1.0

        def call(self, x, training=None):
            return self.inner(x, training=training) * self.scale

    return Scaled()


# remedy: (what is done between the runs, whether the second run sees the
# model's new value)
FRESH_TRACES = {
    "none": (lambda protoflow, monkeypatch: None, False),
    "a new preprocessing function": (lambda protoflow, monkeypatch: None, True),
    "compiled off": (lambda protoflow, monkeypatch: monkeypatch.setattr(protoflow, "compiled",
                                                                        False), True),
    "kept_graphs 0": (lambda protoflow, monkeypatch: monkeypatch.setattr(
        protoflow, "kept_graphs", 0, raising=False), True),
}


@pytest.mark.parametrize("remedy", list(FRESH_TRACES))
def test_a_value_the_model_holds_is_read_when_its_graph_is_traced(remedy, monkeypatch):
    # One step from a seeded start: the table's logits are the model's on the
    # start itself, so a value read afresh scales them.
    from veskor.vision import protoflow

    act, seen = FRESH_TRACES[remedy]
    model = scaled_model()
    prep = lambda x: x * 1.0  # noqa: E731

    def target_logit():
        df, _ = engine.generate("p", model, class_names(4), run_config(max_steps=1,
                                                                         transform=None),
                                target_classes=[1], preprocessing=prep, mode="tf")
        return df.loc[df["output_class"] == "class_1", "logits"].iloc[0]

    first = target_logit()
    model.scale = 100.0
    act(protoflow, monkeypatch)
    if remedy == "a new preprocessing function":
        prep = lambda x: x * 1.0  # noqa: E731
    second = target_logit()
    assert second == pytest.approx(100 * first if seen else first, rel=1e-4)
    assert first != pytest.approx(100 * first, rel=1e-4)


@pytest.mark.parametrize("value", [-1, 1.5, True, "4"])
def test_kept_graphs_setting_is_checked_before_the_stage(value, monkeypatch):
    from veskor.vision import protoflow

    monkeypatch.setattr(protoflow, "kept_graphs", value, raising=False)
    with pytest.raises(ValueError, match=r"kept_graphs must be a whole number of 0 or more"):
        engine.generate("p", keras_cnn(), class_names(4), run_config(), target_classes=[1],
                        mode="tf")
    assert not list(Path("vesk_files").glob("*.png"))
