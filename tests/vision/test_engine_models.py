"""The entry point on the kinds of model users bring, on both backends: other
floating types and mixed precision, more than three channels, a final softmax,
a grey model behind a preprocessing, and runs called from evaluation code
under torch.no_grad() or torch.inference_mode(). Every kind runs to the end,
or stops before any stage with an error that names the cause."""

import contextlib
import importlib
import json
import re
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from tests.support.frameworks import BACKENDS, installed, marks_of_mode
from tests.support.models import (class_names, make_keras_cnn, make_torch_cnn,
                                  make_torch_segmenter)
from veskor.vision import engine

# Each case uses its own mode's framework only (the marks skip the others).
if installed("torch"):
    import torch
    from torch import nn
else:
    torch = None
if installed("tf"):
    import keras
    import tensorflow as tf

SIZE = 8
SOFTMAX_WARNING = r"return probabilities.*classifier_activation=None"


def run_config(mode, channels=3, size=SIZE, **overrides):
    cfg = {
        "vesk_api_key": "",
        "verbose": 3,
        "max_verbose": 3,
        "input_dim": [channels, size, size] if mode == "pt" else [size, size, channels],
        "max_steps": 3,
        "log_freq": 2,
        "seed": 0,
        "baseline_init": "r",
        "transform": "s",
        "max_isolate_classes": 2,
    }
    cfg.update(overrides)
    return cfg


def keras_under(policy, build):
    """A Keras model built under a dtype policy (the policy is global in
    Keras, so it is put back at once)."""
    keras.mixed_precision.set_global_policy(policy)
    try:
        return build()
    finally:
        keras.mixed_precision.set_global_policy("float32")


def torch_float64_logits():
    """A float32 model whose logits come out as float64."""

    class Float64Logits(nn.Module):
        def __init__(self):
            super().__init__()
            self.net = make_torch_cnn()

        def forward(self, x):
            return self.net(x).double()

    return Float64Logits()


def keras_float64_logits():
    return keras.Sequential([make_keras_cnn(size=SIZE),
                             keras.layers.Activation("linear", dtype="float64")])


def pt_grey_preprocessing():
    return lambda x: x.mean(dim=1, keepdim=True)


def tf_grey_preprocessing():
    return lambda x: tf.reduce_mean(x, axis=-1, keepdims=True)


def keras_plain_function():
    """A function of the batch alone: a training keyword would be refused."""
    model = make_keras_cnn(size=SIZE)
    return lambda x: model(x)


def keras_in_tf_module():
    class Wrapped(tf.Module):
        def __init__(self):
            super().__init__()
            self.model = make_keras_cnn(size=SIZE)

        def __call__(self, x):
            return self.model(x)

    return Wrapped()


# name: {mode: (model factory, run settings, generate keywords, context factory)}.
# Kinds without a counterpart on a backend have no entry for it.
MODEL_KINDS = {
    "float64": {
        "pt": (lambda: make_torch_cnn().double(), {}, {}, None),
        "tf": (lambda: keras_under("float64", lambda: make_keras_cnn(size=SIZE)), {}, {}, None),
    },
    "half": {
        "pt": (lambda: make_torch_cnn().half(), {}, {}, None),
        "tf": (lambda: keras_under("float16", lambda: make_keras_cnn(size=SIZE)), {}, {}, None),
    },
    "bfloat16": {
        "pt": (lambda: make_torch_cnn().to(torch.bfloat16), {}, {}, None),
        "tf": (lambda: keras_under("bfloat16", lambda: make_keras_cnn(size=SIZE)), {}, {}, None),
    },
    "float64 logits, hierarchical perturbation": {
        "pt": (torch_float64_logits, {"use_hipe": True}, {}, None),
        "tf": (keras_float64_logits, {"use_hipe": True}, {}, None),
    },
    "autocast / mixed precision": {
        "pt": (make_torch_cnn, {}, {}, lambda: torch.autocast("cpu", dtype=torch.bfloat16)),
        "tf": (lambda: keras_under("mixed_float16", lambda: make_keras_cnn(size=SIZE)), {}, {},
               None),
    },
    "keras.applications under mixed_float16": {
        "tf": (lambda: keras_under("mixed_float16", lambda: keras.applications.MobileNetV3Small(
            input_shape=(32, 32, 3), weights=None, classes=4, classifier_activation=None,
            include_preprocessing=False)), {"input_dim": [32, 32, 3], "max_steps": 2}, {}, None),
    },
    "plain function": {
        "tf": (lambda: keras_plain_function(), {}, {}, None),
    },
    "tf.Module": {
        "tf": (lambda: keras_in_tf_module(), {}, {}, None),
    },
    "grey model behind a preprocessing, hierarchical perturbation": {
        "pt": (lambda: make_torch_cnn(in_channels=1), {"use_hipe": True},
               {"preprocessing": pt_grey_preprocessing()}, None),
        "tf": (lambda: make_keras_cnn(size=SIZE, channels=1), {"use_hipe": True},
               {"preprocessing": tf_grey_preprocessing()}, None),
    },
    "float32 model behind a preprocessing that returns float64": {
        "pt": (make_torch_cnn, {}, {"preprocessing": lambda x: x.double()}, None),
    },
    "float32 model behind a float64 preprocessing, hierarchical perturbation": {
        "pt": (make_torch_cnn, {"use_hipe": True}, {"preprocessing": lambda x: x.double()}, None),
    },
    "under torch.no_grad()": {
        "pt": (make_torch_cnn, {"use_baseline": True}, {}, lambda: torch.no_grad()),
    },
    "under torch.inference_mode()": {
        "pt": (make_torch_cnn, {"use_baseline": True, "alpha_mask": True}, {},
               lambda: torch.inference_mode()),
    },
    "samples under torch.inference_mode()": {
        "pt": (make_torch_cnn, {}, {"samples": "inference"}, lambda: torch.inference_mode()),
    },
}


def model_kind_cases():
    return [pytest.param(kind, mode, id=f"{kind}-{mode}", marks=marks_of_mode(mode))
            for kind, modes in MODEL_KINDS.items() for mode in modes]


def assert_ran_to_the_end(df, results, samples_run=False):
    assert len(df) > 0
    if not samples_run:
        assert results["prototypes"].dtype == np.float32
    assert len(results["isolations"]) > 0
    paths = df["input"].dropna()
    assert len(paths) > 0
    for p in paths:
        with Image.open(p) as image:
            image.load()


@pytest.mark.parametrize("kind, mode", model_kind_cases())
def test_model_kind_runs_to_the_end(kind, mode):
    build, settings, keywords, context = MODEL_KINDS[kind][mode]
    keywords = dict(keywords)
    cfg = run_config(mode, **settings)
    model = build()
    with (context or contextlib.nullcontext)():
        if keywords.get("samples") == "inference":
            # made in inference mode, as an evaluation loop would hand them over
            keywords["samples"] = torch.rand(2, 3, SIZE, SIZE)
            assert keywords["samples"].is_inference()
        grad_modes = (torch.is_grad_enabled(), torch.is_inference_mode_enabled()) if torch else None
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a softmax warning here would be a false alarm
            df, results = engine.generate("p", model, class_names(4), cfg, target_classes=[1, 2],
                                          mode=mode, **keywords)
        # the caller's mode is given back
        if torch:
            assert (torch.is_grad_enabled(), torch.is_inference_mode_enabled()) == grad_modes
    assert_ran_to_the_end(df, results, samples_run="samples" in keywords)


# --- more than three channels ------------------------------------------------


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("channels", [4, 5, 6])
@pytest.mark.parametrize("use_alpha", [False, True])
def test_models_of_many_channels_run_and_write_three_colours(mode, channels, use_alpha):
    model = (make_torch_cnn(in_channels=channels) if mode == "pt"
             else make_keras_cnn(size=SIZE, channels=channels))
    cfg = run_config(mode, channels=channels, use_alpha=use_alpha)
    df, results = engine.generate("p", model, class_names(4), cfg, target_classes=[1, 2],
                                  mode=mode)
    assert_ran_to_the_end(df, results)
    axis = 1 if mode == "pt" else -1
    # the arrays are kept whole: every channel, and the alpha where there is one
    assert results["prototypes"].shape[axis] == channels + use_alpha
    assert {iso.shape[axis] for iso in results["isolations"]} == {channels + 1}
    # images carrying an alpha plane are written RGBA, every other one RGB
    modes = {}
    for path in Path("vesk_files").glob("*.png"):
        with Image.open(path) as image:
            modes[path.name] = image.mode
    alpha_images = {name for name in modes if name.startswith("isolation_")
                    or (use_alpha and name.startswith("prototype_"))}
    for name, image_mode in modes.items():
        if name.endswith("_alpha.png"):
            assert image_mode == "L", name
        elif name.endswith(("_transformed.png", "_collapsed.png")):
            assert image_mode == "RGB", name
        else:
            assert image_mode == ("RGBA" if name in alpha_images else "RGB"), name


def segmenter(mode, num_classes):
    """A per-pixel model: logits (N, K, H/2, W/2) on PyTorch, (N, H, W, K) on Keras."""
    if mode == "pt":
        return make_torch_segmenter(num_classes=num_classes)
    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.Input((SIZE, SIZE, 3)),
                             keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
                             keras.layers.Conv2D(num_classes, 1)])


@pytest.mark.parametrize("mode", BACKENDS)
def test_segmentation_target_of_five_classes_writes_three_planes(mode):
    cfg = run_config(mode, isolation=False)
    df, results = engine.generate("p", segmenter(mode, 6), class_names(6), cfg,
                                  target_classes=[[0, 1, 2, 3, 4]], mode=mode)
    assert len(df) > 0 and results["prototypes"].shape[0] == 1
    masks = list(Path("vesk_files").glob("*_segmentation.png"))
    assert masks
    for path in masks:
        with Image.open(path) as image:
            assert image.mode == "RGB"


# --- Keras models are called as at inference ---------------------------------


def keras_augmenting():
    """A small CNN behind RandomFlip and RandomRotation, a common Keras
    pattern: the augmentation acts only on calls in training behaviour."""
    keras.utils.set_random_seed(0)
    return keras.Sequential([
        keras.Input((SIZE, SIZE, 3)),
        keras.layers.RandomFlip("horizontal"),
        keras.layers.RandomRotation(0.2),
        keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(4),
    ])


@pytest.mark.tf
def test_keras_augmentation_layers_do_not_act_in_a_run():
    cfg = run_config("tf", isolation=False, transform=None, max_steps=4)
    model = keras_augmenting()
    runs = [engine.generate("p", model, class_names(4), dict(cfg), target_classes=[0, 1],
                            mode="tf") for _ in range(2)]
    (df, results), (_, again) = runs
    np.testing.assert_array_equal(results["prototypes"], again["prototypes"])
    # The table's probabilities are the model's own on the returned prototypes.
    own = tf.nn.softmax(model(results["prototypes"], training=False)).numpy()
    for row, target in enumerate([0, 1]):
        rows = df[df["target_class"] == f"class_{target}"]
        table = dict(zip(rows["output_class"], rows["probs"]))
        np.testing.assert_allclose([table[f"class_{k}"] for k in range(4)], own[row],
                                   rtol=1e-4, atol=1e-6)


def training_recorder(inner):
    """`inner` in a Keras model that keeps the `training` value of every
    call, eager or traced."""

    class Recorder(keras.Model):
        def __init__(self):
            super().__init__()
            self.inner = inner
            self.seen = []

        def call(self, x, training=None):
            self.seen.append(training)
            return self.inner(x, training=training)

    return Recorder()


# name: (model factory, run settings, generate keywords)
TRAINING_CASES = {
    "baseline, prototypes and isolation with alpha": (
        lambda: make_keras_cnn(size=SIZE), {"use_baseline": True, "use_alpha": True},
        {"target_classes": [1, 2]}),
    "samples": (lambda: make_keras_cnn(size=SIZE), {},
                {"samples": "batch"}),
    "per-pixel model": (lambda: segmenter("tf", 4), {"isolation": False},
                        {"target_classes": [1]}),
    "eager steps": (lambda: make_keras_cnn(size=SIZE), {}, {"target_classes": [1]}),
}


@pytest.mark.tf
@pytest.mark.parametrize("case", list(TRAINING_CASES))
def test_every_call_of_a_keras_model_is_in_inference_behaviour(case, monkeypatch):
    build, settings, keywords = TRAINING_CASES[case]
    keywords = dict(keywords)
    if keywords.get("samples") == "batch":
        keywords["samples"] = tf.random.uniform((2, SIZE, SIZE, 3), seed=1)
    if case == "eager steps":
        monkeypatch.setattr(importlib.import_module("veskor.vision.protoflow"), "compiled", False)
    model = training_recorder(build())
    engine.generate("p", model, class_names(4), run_config("tf", **settings), mode="tf",
                    **keywords)
    assert model.seen and set(model.seen) == {False}


# --- values past float16 in a mixed-precision model --------------------------


# name: (run settings, generate keywords, the stage that fails)
PAST_FLOAT16 = {
    "start past 65504": ({"baseline_init": 1e5}, {"target_classes": [1, 2]}, "prototype"),
    "steps past 65504": ({"lr": 1e6, "baseline_init": 0.5}, {"target_classes": [1, 2]},
                         "prototype"),
    "samples past 65504": ({}, {"samples": np.full((2, SIZE, SIZE, 3), 1e5, np.float32)},
                           "saliency"),
}


@pytest.mark.tf
@pytest.mark.parametrize("case", list(PAST_FLOAT16))
def test_mixed_precision_model_that_overflows_is_reported_not_finite(case):
    # The model's float16 layers overflow to infinity and give NaN, which the
    # table must show as NaN, with the stage's warning, as for a float32 model.
    settings, keywords, stage = PAST_FLOAT16[case]
    model = keras_under("mixed_float16", lambda: make_keras_cnn(size=SIZE))
    cfg = run_config("tf", transform=None, isolation="samples" in keywords, **settings)
    with pytest.warns(RuntimeWarning, match=rf'"{stage}" stage ended with values that are '
                                            r"not finite in its .*logits \(NaN.*: in the "
                                            r'results table "logits" shows them as they are.* '
                                            r'"probs" (reads NaN|the model\'s probabilities of '
                                            r"the samples as given)"):
        df, results = engine.generate("p", model, class_names(4), cfg, mode="tf", **keywords)
    assert len(df) > 0 and df["logits"].isna().all() and df["probs"].isna().all()
    returned = results["prototypes"] if stage == "prototype" else keywords["samples"]
    assert not np.isfinite(model(returned, training=False).numpy()).all()


def head_past_float16(mode):
    """A float16 classifier of 16x16 images (5 classes) whose head puts class
    0 past float16's largest value, 65504: that logit is +inf on every image,
    the other classes' stay finite."""
    if mode == "pt":
        model = make_torch_cnn(num_classes=5)
        with torch.no_grad():
            model[3].bias.fill_(1.0)  # features of about 1, whatever the image
            model[-1].weight[0] = 1e4
            model[-1].bias[0] = 65000.0
        return model.half()
    model = keras_under("mixed_float16", lambda: make_keras_cnn(num_classes=5, size=16))
    conv, head = model.layers[2], model.layers[-1]
    kernel, bias = conv.get_weights()
    conv.set_weights([kernel, np.ones_like(bias)])
    kernel, bias = head.get_weights()
    kernel[:, 0], bias[0] = 1e4, 65000.0
    head.set_weights([kernel, bias])
    return model


def past_range_on_grey(mode):
    """A classifier of 16x16 images (5 classes) whose class 0 logit is +inf on
    a uniform grey image (every value 0.5), such as a run starts from with
    baseline_init 0.5, and finite on any other image."""
    if mode == "pt":
        class GreyOverflow(nn.Module):
            def __init__(self):
                super().__init__()
                self.net = make_torch_cnn(num_classes=5)

            def forward(self, x):
                logits = self.net(x)
                grey = (x == 0.5).flatten(1).all(dim=1, keepdim=True)
                return torch.where(grey & (torch.arange(5) == 0), torch.inf, logits)

        return GreyOverflow()

    class KerasGreyOverflow(keras.Model):
        def __init__(self):
            super().__init__()
            self.net = make_keras_cnn(num_classes=5, size=16)

        def call(self, x):
            logits = self.net(x)
            grey = tf.reduce_all(tf.equal(tf.reshape(x, (tf.shape(x)[0], -1)), 0.5), axis=1,
                                 keepdims=True)
            return tf.where(grey & (tf.range(5) == 0), np.float32(np.inf), logits)

    return KerasGreyOverflow()


STARTED_PAST_RANGE = (r'started from logits that are not finite \(inf\)')
FROM_THE_START = (r"Check the starting input \(baseline_init, base_input or the baseline's "
                  r"result\), the model and the preprocessing\.$")

# name: (model, what the warning says, whether the final logits are finite)
NOT_FINITE_LOGITS = {
    "start and steps": (head_past_float16,
                        r'veskor: the "prototype" stage ended with values that are not finite in '
                        r"its logits \(inf\), and " + STARTED_PAST_RANGE + r': in the results '
                        r'table "logits" shows them as they are, "entanglement" reads NaN in '
                        r'every row of their targets and "probs" reads NaN where their softmax '
                        r"has no finite value\. " + FROM_THE_START, False),
    "start only": (past_range_on_grey,
                   r'veskor: the "prototype" stage ' + STARTED_PAST_RANGE + r': its final logits '
                   r'are finite, and so are "logits" and "probs" in the results table, but '
                   r'"entanglement" reads NaN in every row of a target whose starting logits are '
                   r"not all finite\. " + FROM_THE_START, True),
}


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("case", list(NOT_FINITE_LOGITS))
def test_logits_that_are_not_finite_are_said_and_leave_no_entanglement(mode, case):
    build, message, final_finite = NOT_FINITE_LOGITS[case]
    cfg = run_config(mode, size=16, max_steps=5, isolation=False, baseline_init=0.5,
                     transform=None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df, _ = engine.generate("p", build(mode), class_names(5), cfg, target_classes=[1],
                                mode=mode)
    # NumPy says nothing of its own; the stage's warning says what the table holds.
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(said) == 1, said
    assert re.match(message, said[0]), said[0]
    rows = df.set_index("output_class")
    if final_finite:
        assert np.isfinite(df["logits"]).all() and np.isfinite(df["probs"]).all()
    else:
        assert rows.loc["class_0", "logits"] == np.inf and np.isnan(rows.loc["class_0", "probs"])
        assert np.isfinite(rows.drop(index="class_0")["logits"]).all()
    # The target's row of logits holds an infinity: none of its gains means anything.
    assert df["entanglement"].isna().all()
    chart = json.loads(Path("vesk_files/prototype_prototype_entanglement.json").read_text())
    assert [row["entanglement"] for row in chart] == [None] * 5


def sum_past_float16(mode):
    """A float16 classifier (4 classes) that sums its whole image: finite on
    a black image, past float16's largest value on anything brighter."""
    if mode == "pt":
        class Summing(nn.Module):
            def __init__(self):
                super().__init__()
                self.head = nn.Linear(3, 4)

            def forward(self, x):
                return self.head(x.sum(dim=(2, 3)))

        model = Summing()
        with torch.no_grad():
            model.head.weight.fill_(6e4)
            model.head.bias.zero_()
        return model.half()

    def build():
        head = keras.layers.Dense(4, kernel_initializer=keras.initializers.Constant(6e4),
                                  bias_initializer="zeros")
        return keras.Sequential([keras.Input((SIZE, SIZE, 3)), keras.layers.Flatten(), head])

    return keras_under("mixed_float16", build)


@pytest.mark.parametrize("mode", BACKENDS)
def test_isolation_past_float16_says_the_samples_keep_their_probabilities(mode):
    # A sample's "probs" is the model's on the sample as given, here a black
    # image it scores finitely; only the isolated image's logits overflow.
    samples = np.zeros((1, 3, SIZE, SIZE) if mode == "pt" else (1, SIZE, SIZE, 3), np.float32)
    with pytest.warns(RuntimeWarning) as caught:
        df, _ = engine.generate("p", sum_past_float16(mode), class_names(4),
                                run_config(mode, transform=None), samples=samples,
                                target_classes=[1], mode=mode)
    said = [str(w.message) for w in caught if "not finite" in str(w.message)]
    assert len(said) == 1, said
    assert re.match(r'veskor: the "saliency" stage ended with values that are not finite in '
                    r'its (inputs \(.*\) and )?logits \(.*\): in the results table "logits" shows '
                    r'them as they are and "probs" the model\'s probabilities of the samples as '
                    r"given\. ", said[0]), said[0]
    assert not np.isfinite(df["logits"]).any()
    np.testing.assert_allclose(df["probs"], [0.25])


# --- a model that ends in a softmax ------------------------------------------


def softmax_model(mode):
    if mode == "pt":
        return nn.Sequential(make_torch_cnn(), nn.Softmax(dim=1))
    return keras.Sequential([make_keras_cnn(size=SIZE), keras.layers.Softmax()])


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("hipe", [False, True], ids=["optimisation", "perturbation"])
@pytest.mark.parametrize("samples_run", [False, True], ids=["prototypes", "samples"])
def test_softmax_ended_model_warns_once_naming_the_remedy(mode, hipe, samples_run):
    cfg = run_config(mode, use_hipe=hipe, use_baseline=True)
    extra = {"samples": np.random.default_rng(0).random(
        (2, 3, SIZE, SIZE) if mode == "pt" else (2, SIZE, SIZE, 3)).astype(np.float32)} \
        if samples_run else {"target_classes": [1, 2]}
    with pytest.warns(UserWarning, match=SOFTMAX_WARNING) as caught:
        df, results = engine.generate("p", softmax_model(mode), class_names(4), cfg, mode=mode,
                                      **extra)
    assert len([w for w in caught if "softmax" in str(w.message)]) == 1
    assert_ran_to_the_end(df, results, samples_run=samples_run)


# --- hierarchical perturbation through the caller's preprocessing ------------


def spy_on_perturbation(monkeypatch):
    module = importlib.import_module("veskor.vision.saliency")
    real = module.hierarchical_perturbation
    seen = []

    def spy(**kw):
        seen.append(kw.get("preprocessing", "absent"))
        return real(**kw)

    monkeypatch.setattr(module, "hierarchical_perturbation", spy)
    return seen


@pytest.mark.torch
def test_perturbation_of_prototypes_goes_through_the_preprocessing_and_samples_do_not(
        monkeypatch):
    seen = spy_on_perturbation(monkeypatch)
    shift = lambda x: x - 0.5  # noqa: E731
    cfg = run_config("pt", use_hipe=True)
    engine.generate("p", make_torch_cnn(), class_names(4), cfg, target_classes=[1, 2],
                    preprocessing=shift)
    assert seen == [[shift], [shift]]

    seen.clear()
    samples = np.random.default_rng(0).random((2, 3, SIZE, SIZE)).astype(np.float32)
    engine.generate("p", make_torch_cnn(), class_names(4), run_config("pt", use_hipe=True),
                    samples=samples, preprocessing=shift)
    assert seen == [None, None]


# --- a model whose weights were made in inference mode -----------------------


@pytest.mark.torch
def test_model_made_in_inference_mode_stops_before_any_stage(monkeypatch, capsys):
    with torch.inference_mode():
        model = make_torch_cnn()
    module = importlib.import_module("veskor.vision.generation")
    calls = []
    monkeypatch.setattr(module, "generator", lambda **kw: calls.append(kw))
    with pytest.raises(ValueError, match=r"inference_mode"):
        engine.generate("p", model, class_names(4), run_config("pt"), target_classes=[1])
    assert calls == []
    assert "Generating" not in capsys.readouterr().out


# --- model kinds a run cannot use --------------------------------------------


def torch_squeezed():
    """A binary model ending in a squeeze: one logit per input, (N,)."""
    return nn.Sequential(make_torch_cnn(num_classes=1), nn.Flatten(0))


def keras_squeezed():
    return keras.Sequential([make_keras_cnn(size=SIZE, num_classes=1),
                             keras.layers.Lambda(lambda t: keras.ops.squeeze(t, axis=-1))])


def torch_unpooled():
    """Features of every position, (N, positions, classes): the pooling is missing."""

    class Unpooled(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(3, 4, 1)

        def forward(self, x):
            return self.conv(x).flatten(2).transpose(1, 2)

    return Unpooled()


def keras_unpooled():
    return keras.Sequential([keras.Input((SIZE, SIZE, 3)), keras.layers.Conv2D(4, 1),
                             keras.layers.Reshape((SIZE * SIZE, 4))])


def torch_output_object():
    """A wrapper's output: an object holding the logits under `.logits`."""

    class Out:
        def __init__(self, logits):
            self.logits = logits

    class Wrapped(nn.Module):
        def __init__(self):
            super().__init__()
            self.net = make_torch_cnn()

        def forward(self, x):
            return Out(self.net(x))

    return Wrapped()


def keras_integer_input():
    """A deployment model: uint8 images, rescaled inside the model."""
    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.Input((SIZE, SIZE, 3), dtype="uint8"),
                             keras.layers.Rescaling(1 / 255),
                             keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
                             keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(4)])


def keras_channels_first():
    keras.utils.set_random_seed(0)
    return keras.Sequential([
        keras.Input((3, SIZE, SIZE)),
        keras.layers.Conv2D(4, 3, padding="same", activation="relu", data_format="channels_first"),
        keras.layers.GlobalAveragePooling2D(data_format="channels_first"),
        keras.layers.Dense(4)])


SHAPES_ACCEPTED = r"logits of shape \(N, classes\)"

# name: {mode: (model factory, run settings, error, message)}. Each is refused
# by name before the first optimisation step.
REFUSED_MODELS = {
    "1-D logits from a squeeze": {
        "pt": (torch_squeezed, {}, ValueError, SHAPES_ACCEPTED + r".*returned shape \(1,\)"),
        "tf": (keras_squeezed, {}, ValueError, SHAPES_ACCEPTED + r".*returned shape \(1,\)"),
    },
    "three axes, no pooling": {
        "pt": (torch_unpooled, {}, ValueError, SHAPES_ACCEPTED + r".*returned shape \(1, 64, 4\)"),
        "tf": (keras_unpooled, {}, ValueError, SHAPES_ACCEPTED + r".*returned shape \(1, 64, 4\)"),
    },
    "an output object with .logits": {
        "pt": (torch_output_object, {}, TypeError, r"^model must return one tensor of logits.*Out"
                                                   r".*\.logits"),
    },
    "integer input": {
        "tf": (keras_integer_input, {}, TypeError, r"^model declares its input as uint8.*"
                                                   r"gradients cannot reach an integer input"),
    },
    "channels first": {
        "tf": (keras_channels_first, {"input_dim": [3, SIZE, SIZE]}, ValueError,
               r"^input_dim \[3, 8, 8\] does not fit the model.*\(3, 8, 8\).*channels first.*"
               r'mode "tf" takes images channels last, \(height, width, channels\)'),
    },
    "channels first, permuted to channels last inside": {
        "tf": (lambda: keras.Sequential([keras.Input((3, SIZE, SIZE)),
                                         keras.layers.Permute((2, 3, 1)),
                                         make_keras_cnn(size=SIZE)]),
               {"input_dim": [3, SIZE, SIZE]}, ValueError,
               r"^input_dim \[3, 8, 8\] does not fit the model.*\(3, 8, 8\).*channels first"),
    },
    "declared size unlike input_dim": {
        "tf": (lambda: make_keras_cnn(size=16), {}, ValueError,
               r"^input_dim \[8, 8, 3\] does not fit the model.*\(16, 16, 3\).*"
               r'mode "tf" takes images channels last'),
    },
}


def refused_cases():
    return [pytest.param(kind, mode, id=f"{kind}-{mode}", marks=marks_of_mode(mode))
            for kind, modes in REFUSED_MODELS.items() for mode in modes]


@pytest.mark.parametrize("kind, mode", refused_cases())
def test_model_kind_a_run_cannot_use_is_refused_before_any_step(kind, mode, capsys):
    build, settings, error, message = REFUSED_MODELS[kind][mode]
    with pytest.raises(error, match=message):
        engine.generate("p", build(), class_names(4), run_config(mode, **settings),
                        target_classes=[1], mode=mode)
    assert not list(Path().glob("vesk_files/*.png"))
    assert "Isolating" not in capsys.readouterr().out


# --- a gradient that never reaches the image ---------------------------------


def torch_detaching():
    """A model that cuts its input off the gradient before its layers, whose
    own weights still take part in one."""

    class Detaching(nn.Module):
        def __init__(self):
            super().__init__()
            self.net = make_torch_cnn()

        def forward(self, x):
            return self.net(x.detach())

    return Detaching()


def keras_stopping():
    """A Keras model that stops the gradient at its input, in the graph it is
    traced into as much as eagerly."""

    class Stopping(keras.Model):
        def __init__(self):
            super().__init__()
            self.inner = make_keras_cnn(size=SIZE)

        def call(self, x, training=None):
            return self.inner(tf.stop_gradient(x), training=training)

    return Stopping()


def keras_through_numpy():
    """A model of the batch through a NumPy round trip: it cannot be traced,
    so the steps fall back to running eagerly."""
    model = make_keras_cnn(size=SIZE)
    return lambda x: model(tf.constant(x.numpy()))


def keras_in_py_function(cut=False):
    """A Keras model run inside tf.py_function, eagerly even in a graph: its
    backward pass can be taken once per call. With `cut` its body hands back
    the scores as a constant, through which no gradient passes."""
    inner = make_keras_cnn(size=SIZE)

    def body(a):
        logits = inner(a)
        return tf.constant(logits.numpy()) if cut else logits

    return lambda x: tf.ensure_shape(tf.py_function(body, [x], tf.float32), [None, 4])


def py_function_preprocessing(cut=False, behind=False):
    """A preprocessing run inside tf.py_function; with `cut` its body goes
    through NumPy. With `behind` the py_function takes what a ReLU made of
    the image, and TensorFlow's gradient of the ReLU fails on the zero scalar
    that a cutting body hands it."""

    def body(a):
        scaled = a * 2.0 - 1.0
        return tf.constant(scaled.numpy()) if cut else scaled

    def preprocessing(x):
        inner = tf.nn.relu(x) if behind else x
        return tf.ensure_shape(tf.py_function(body, [inner], tf.float32), x.shape)

    return preprocessing


def keras_with_py_function_inside(where, cut=True):
    """A Keras model with a tf.py_function behind other operations: after its
    first layer, or on its logits. With `cut` its body goes through NumPy,
    and TensorFlow hands the layers before it a zero scalar for a gradient,
    on which their own gradients fail."""
    inner = make_keras_cnn(size=SIZE)

    def body(a):
        return tf.constant(a.numpy()) if cut else a * 1.0

    def through(h):
        return tf.ensure_shape(tf.py_function(body, [h], tf.float32), h.shape)

    def model(x):
        if where == "logits":
            return through(inner(x))
        h = through(inner.layers[0](x))
        for layer in inner.layers[1:]:
            h = layer(h)
        return h

    return model


def direct_isolation(mode, model):
    """The stage function itself, as a caller may call it: an "isolation"
    stage of one image's alpha, composited over noise for the model."""
    module = importlib.import_module("veskor.vision.generation" if mode == "pt"
                                     else "veskor.vision.protoflow")
    from tests.support.stages import RecordingLogger, stage_config

    shape = (2, 4, SIZE, SIZE) if mode == "pt" else (2, SIZE, SIZE, 4)
    image = np.random.default_rng(0).random(shape).astype(np.float32)
    config = stage_config(mode=mode, alpha_only=True, use_alpha=True)
    return module.generator(config=config, model=model, target_mask=np.eye(4)[:2], input=image,
                            transforms=[module.add_alpha()], preprocessing=None,
                            type="isolation", logger=RecordingLogger())


MODEL_CUT = r"^model does not pass a gradient to its input"
PREPROCESSING_CUT = r"^preprocessing does not pass a gradient to its input"


def stage_cut(who, stage):
    return who + rf': the logits of the "{stage}" stage do not depend on the image it optimises'


# name: (mode, model factory, run settings, generate keywords, steps compiled,
# message, or None where the run goes to its end). "direct" keywords call the
# isolation stage itself instead of generate.
GRADIENT_CUTS = {
    "model detaches, prototype": (
        "pt", torch_detaching, {}, {"target_classes": [1, 2]}, True,
        stage_cut(MODEL_CUT, "prototype")),
    "model detaches, baseline": (
        "pt", torch_detaching, {"use_baseline": True}, {"target_classes": [1]}, True,
        stage_cut(MODEL_CUT, "baseline")),
    "preprocessing detaches": (
        "pt", make_torch_cnn, {}, {"target_classes": [1], "preprocessing": lambda x: x.detach()},
        True, stage_cut(PREPROCESSING_CUT, "prototype")),
    "model detaches, samples": (
        "pt", torch_detaching, {}, {"samples": "batch"}, True, stage_cut(MODEL_CUT, "saliency")),
    "model detaches, stage called directly": (
        "pt", torch_detaching, {}, {"direct": True}, True, stage_cut(MODEL_CUT, "isolation")),
    "model detaches, hierarchical perturbation": (
        "pt", torch_detaching, {"use_hipe": True}, {"samples": "batch"}, True, None),
    "model stops the gradient in its graph, prototype": (
        "tf", keras_stopping, {}, {"target_classes": [1, 2]}, True,
        stage_cut(MODEL_CUT, "prototype")),
    "model stops the gradient in its graph, baseline": (
        "tf", keras_stopping, {"use_baseline": True}, {"target_classes": [1]}, True,
        stage_cut(MODEL_CUT, "baseline")),
    "model stops the gradient, eager steps": (
        "tf", keras_stopping, {"use_baseline": True}, {"target_classes": [1]}, False,
        stage_cut(MODEL_CUT, "baseline")),
    "model stops the gradient, samples": (
        "tf", keras_stopping, {}, {"samples": "batch"}, True, stage_cut(MODEL_CUT, "saliency")),
    "model stops the gradient, stage called directly": (
        "tf", keras_stopping, {}, {"direct": True}, True, stage_cut(MODEL_CUT, "isolation")),
    "model stops the gradient, stage called directly, eager steps": (
        "tf", keras_stopping, {}, {"direct": True}, False, stage_cut(MODEL_CUT, "isolation")),
    "model stops the gradient, preprocessing runs eagerly": (
        "tf", keras_stopping, {},
        {"target_classes": [1], "preprocessing": lambda t: (t.numpy(), t)[1]}, True,
        stage_cut(MODEL_CUT, "prototype")),
    "model through NumPy, eager fallback": (
        "tf", keras_through_numpy, {}, {"target_classes": [1]}, True,
        stage_cut(MODEL_CUT, "prototype")),
    "preprocessing stops the gradient in its graph": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": lambda t: tf.stop_gradient(t)}, True,
        stage_cut(PREPROCESSING_CUT, "prototype")),
    "preprocessing stops the gradient, eager steps": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": lambda t: tf.stop_gradient(t)}, False,
        stage_cut(PREPROCESSING_CUT, "prototype")),
    "preprocessing through NumPy, eager fallback": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": lambda t: tf.constant(t.numpy())}, True,
        stage_cut(PREPROCESSING_CUT, "prototype")),
    "model in tf.py_function": (
        "tf", keras_in_py_function, {}, {"target_classes": [1, 2]}, True, None),
    "model in tf.py_function, eager steps": (
        "tf", keras_in_py_function, {}, {"target_classes": [1, 2]}, False, None),
    "model in tf.py_function, baseline": (
        "tf", keras_in_py_function, {"use_baseline": True}, {"target_classes": [1]}, True, None),
    "model in tf.py_function, preprocessing runs eagerly": (
        "tf", keras_in_py_function, {},
        {"target_classes": [1], "preprocessing": lambda t: (t.numpy(), t)[1]}, True, None),
    "preprocessing in tf.py_function": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": py_function_preprocessing()}, True, None),
    "preprocessing in tf.py_function, eager steps": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": py_function_preprocessing()}, False, None),
    "model in tf.py_function cuts in its body": (
        "tf", lambda: keras_in_py_function(cut=True), {}, {"target_classes": [1, 2]}, True,
        stage_cut(MODEL_CUT, "prototype")),
    "model in tf.py_function cuts in its body, eager steps": (
        "tf", lambda: keras_in_py_function(cut=True), {}, {"target_classes": [1, 2]}, False,
        stage_cut(MODEL_CUT, "prototype")),
    "model in tf.py_function cuts in its body, baseline": (
        "tf", lambda: keras_in_py_function(cut=True), {"use_baseline": True},
        {"target_classes": [1]}, True, stage_cut(MODEL_CUT, "baseline")),
    "model in tf.py_function cuts in its body, preprocessing runs eagerly": (
        "tf", lambda: keras_in_py_function(cut=True), {},
        {"target_classes": [1], "preprocessing": lambda t: (t.numpy(), t)[1]}, True,
        stage_cut(MODEL_CUT, "prototype")),
    "model cuts in a tf.py_function after its first layer": (
        "tf", lambda: keras_with_py_function_inside("first layer"), {},
        {"target_classes": [1, 2]}, True, stage_cut(MODEL_CUT, "prototype")),
    "model cuts in a tf.py_function after its first layer, eager steps": (
        "tf", lambda: keras_with_py_function_inside("first layer"), {},
        {"target_classes": [1, 2]}, False, stage_cut(MODEL_CUT, "prototype")),
    "model cuts in a tf.py_function on its logits": (
        "tf", lambda: keras_with_py_function_inside("logits"), {"use_baseline": True},
        {"target_classes": [1]}, True, stage_cut(MODEL_CUT, "baseline")),
    "model cuts in a tf.py_function on its logits, eager steps": (
        "tf", lambda: keras_with_py_function_inside("logits"), {},
        {"target_classes": [1, 2]}, False, stage_cut(MODEL_CUT, "prototype")),
    "model cuts in a tf.py_function on its logits, preprocessing runs eagerly": (
        "tf", lambda: keras_with_py_function_inside("logits"), {},
        {"target_classes": [1], "preprocessing": lambda t: (t.numpy(), t)[1]}, True,
        stage_cut(MODEL_CUT, "prototype")),
    "model with a tf.py_function after its first layer": (
        "tf", lambda: keras_with_py_function_inside("first layer", cut=False), {},
        {"target_classes": [1, 2]}, True, None),
    "model with a tf.py_function on its logits, eager steps": (
        "tf", lambda: keras_with_py_function_inside("logits", cut=False), {},
        {"target_classes": [1, 2]}, False, None),
    "preprocessing cuts in a tf.py_function behind other operations": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": py_function_preprocessing(cut=True, behind=True)},
        True, stage_cut(PREPROCESSING_CUT, "prototype")),
    "preprocessing cuts in a tf.py_function behind other operations, eager steps": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": py_function_preprocessing(cut=True, behind=True)},
        False, stage_cut(PREPROCESSING_CUT, "prototype")),
    "preprocessing in tf.py_function cuts in its body": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": py_function_preprocessing(cut=True)}, True,
        stage_cut(PREPROCESSING_CUT, "prototype")),
    "preprocessing in tf.py_function cuts in its body, eager steps": (
        "tf", lambda: make_keras_cnn(size=SIZE), {},
        {"target_classes": [1], "preprocessing": py_function_preprocessing(cut=True)}, False,
        stage_cut(PREPROCESSING_CUT, "prototype")),
}


@pytest.mark.parametrize("case", [pytest.param(name, marks=marks_of_mode(case[0]))
                                  for name, case in GRADIENT_CUTS.items()])
def test_gradient_that_never_reaches_the_image_is_named_at_the_first_step(case, monkeypatch):
    # The penalty terms move the image whatever the model does: without the
    # check such a stage ran to its end and returned images that the model's
    # scores never moved.
    mode, build, settings, keywords, compiled, message = GRADIENT_CUTS[case]
    keywords = dict(keywords)
    if mode == "tf":
        monkeypatch.setattr(importlib.import_module("veskor.vision.protoflow"), "compiled",
                            compiled)
    if keywords.get("samples") == "batch":
        keywords["samples"] = np.random.default_rng(1).random(
            (2, 3, SIZE, SIZE) if mode == "pt" else (2, SIZE, SIZE, 3)).astype(np.float32)
    direct = keywords.pop("direct", False)

    def run():
        if direct:
            return direct_isolation(mode, build())
        return engine.generate("p", build(), class_names(4), run_config(mode, **settings),
                               mode=mode, **keywords)

    if message is None:
        df, results = run()
        assert_ran_to_the_end(df, results, samples_run="samples" in keywords)
        return
    with pytest.raises(TypeError, match=message) as caught:
        run()
    assert "gradient" in str(caught.value) and len(str(caught.value)) < 400
    # said at the first step, before it logged anything
    assert not list(Path().glob("vesk_files/*.png"))


def keras_with_failing_backward(kind):
    """Models whose backward pass fails in TensorFlow on a zero scalar behind
    their first layer although their logits depend on the image: a cutting
    tf.py_function beside a way the gradient still takes, or a gradient of
    the model's own of the wrong shape."""
    inner = make_keras_cnn(size=SIZE)
    if kind == "py_function beside a way through":
        cutting = keras_with_py_function_inside("first layer")
        return lambda x: cutting(x) + inner(x)

    @tf.custom_gradient
    def scalar_gradient(h):
        return tf.identity(h), lambda dy: tf.zeros([])

    def model(x):
        h = scalar_gradient(inner.layers[0](x))
        for layer in inner.layers[1:]:
            h = layer(h)
        return h

    return model


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled", "eager"])
@pytest.mark.parametrize("kind", ["py_function beside a way through", "own gradient"])
@pytest.mark.tf
def test_backward_pass_failing_for_another_reason_is_not_named_a_cut(kind, compiled, monkeypatch):
    # Only a py_function that cuts every way to the image is named; any other
    # failure of TensorFlow's backward pass is TensorFlow's own error (a
    # ValueError where the wrong shape shows as the graph is traced).
    monkeypatch.setattr(importlib.import_module("veskor.vision.protoflow"), "compiled", compiled)
    with pytest.raises((tf.errors.InvalidArgumentError, ValueError)):
        engine.generate("p", keras_with_failing_backward(kind), class_names(4),
                        run_config("tf"), mode="tf", target_classes=[1])
