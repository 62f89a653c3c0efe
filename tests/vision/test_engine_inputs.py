"""The entry point on the inputs users bring, on both backends: input masks
of every accepted form reaching every stage, caller samples of any array
type, and one-channel (grey) models. Isolation stays on (the default)."""

import contextlib
import importlib
import re
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from tests.support.frameworks import BACKENDS, imported, marks_of_mode
from tests.support.models import class_names, make_keras_cnn, make_torch_cnn
from veskor.vision import engine

# A test uses only the framework of its mode (the marks skip the others).
tf, torch = imported("tf"), imported("torch")

SIZE = 8
GENERATORS = {"pt": "veskor.vision.generation", "tf": "veskor.vision.protoflow"}


def run_config(mode, channels=3, **overrides):
    cfg = {
        "vesk_api_key": "",
        "verbose": 1,
        "input_dim": [channels, SIZE, SIZE] if mode == "pt" else [SIZE, SIZE, channels],
        "max_steps": 3,
        "log_freq": 2,
        "seed": 0,
        "baseline_init": 0.5,
        "transform": None,
        "max_isolate_classes": 2,
        "logit_clamp": False,
    }
    cfg.update(overrides)
    return cfg


def model_for(mode, channels=3):
    if mode == "pt":
        return make_torch_cnn(in_channels=channels)
    return make_keras_cnn(size=SIZE, channels=channels)


def to_layout(mode, array):
    """A channels-first array (3 or 4 axes) in the backend's layout."""
    return array if mode == "pt" else np.moveaxis(array, -3, -1)


def channels_first(mode, array):
    return np.asarray(array) if mode == "pt" else np.moveaxis(np.asarray(array), -1, -3)


def spy_on_stages(monkeypatch, mode):
    """Records every stage call of the backend's generator: its type, the
    input and mask it was handed, and the inputs it returned."""
    module = importlib.import_module(GENERATORS[mode])
    real = module.generator
    calls = []

    def spy(**kw):
        given = channels_first(mode, np.array(kw["input"], dtype=np.float32))
        out = real(**kw)
        calls.append({"type": kw["type"], "mask": kw["input_mask"], "input": given,
                      "output": channels_first(mode, out[0])})
        return out

    monkeypatch.setattr(module, "generator", spy)
    return calls


def top(rows=1, channels=1):
    m = np.zeros((rows, channels, SIZE, SIZE), np.float32)
    m[..., : SIZE // 2, :] = 1
    return m


def left(rows=1, channels=1):
    m = np.zeros((rows, channels, SIZE, SIZE), np.float32)
    m[..., : SIZE // 2] = 1
    return m


def first_channel_top():
    m = np.zeros((1, 3, SIZE, SIZE), np.float32)
    m[:, 0, : SIZE // 2] = 1
    return m


def per_row():
    # row 0: only the first colour channel, top half; row 1: every channel, left half
    return np.concatenate([first_channel_top(), left(channels=3)])


def colour_and_alpha():
    return np.concatenate([top(channels=3), left()], axis=1)


# name: (channels-first mask with a batch axis, whether it is given without
# that axis, use_alpha). Two targets, so a two-row mask is the batch's shape.
MASKS = {
    "one colour image": (first_channel_top(), True, False),
    "one colour image with a batch axis": (first_channel_top(), False, False),
    "whole batch": (per_row(), False, False),
    "single channel": (top(), True, False),
    "single channel per row": (np.concatenate([top(), left()]), False, False),
    "colour mask, alpha handling on": (first_channel_top(), True, True),
    "colour and alpha channels": (colour_and_alpha(), True, True),
}


def prototype_freedom(mask, channels):
    """Where each stage input may change: the mask's channels as they are,
    one channel for all of them, and for an alpha channel the mask's own
    or, from colour alone, wherever any colour channel is free."""
    if mask.shape[1] == channels:
        return mask > 0
    if mask.shape[1] == 1:
        return np.repeat(mask, channels, axis=1) > 0
    return np.concatenate([mask, mask.max(axis=1, keepdims=True)], axis=1) > 0


def assert_changes_only_where_free(call, free, channels=slice(None)):
    changed = ~np.isclose(call["output"], call["input"])[:, channels]
    free = np.broadcast_to(free, call["input"].shape)[:, channels]
    assert not changed[~free].any(), call["type"]
    assert changed[free].mean() > 0.5, call["type"]


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("case", list(MASKS))
def test_input_mask_reaches_every_stage_in_the_form_that_fits_it(mode, case, monkeypatch):
    mask, without_batch_axis, use_alpha = MASKS[case]
    given = to_layout(mode, mask[0] if without_batch_axis else mask)
    calls = spy_on_stages(monkeypatch, mode)
    cfg = run_config(mode, use_baseline=True, use_alpha=use_alpha)
    _, results = engine.generate("p", model_for(mode), class_names(4), cfg,
                                 target_classes=[1, 2], input_mask=given, mode=mode)

    assert [c["type"] for c in calls] == ["baseline", "prototype", "isolation", "isolation"]
    baseline, prototype, *isolations = calls
    channels = prototype["input"].shape[1]
    free = prototype_freedom(mask, channels)
    if mask.shape[0] == 1:
        assert_changes_only_where_free(baseline, free)
    else:  # one row per target: the single baseline image has no row of its own
        assert baseline["mask"] is None
    assert_changes_only_where_free(prototype, free)
    if mask.shape[1] == channels:
        assert prototype["mask"] is given

    # Isolation optimises one alpha plane, free wherever the prototype's row
    # of the mask is free in any channel; the colour stays as it was.
    for i, call in enumerate(isolations):
        row = mask[i if mask.shape[0] > 1 else 0]
        assert_changes_only_where_free(call, row.max(axis=0) > 0, channels=-1)
        np.testing.assert_array_equal(call["output"][:, :-1], call["input"][:, :-1])
    assert [iso.shape[0] for iso in results["isolations"]] == [2, 2]


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("mask", [first_channel_top()[0], per_row()], ids=["one image", "batch"])
def test_input_mask_in_samples_runs_masks_the_saliency_alpha(mode, mask, monkeypatch):
    samples = to_layout(mode, np.random.default_rng(0).random((2, 3, SIZE, SIZE)))
    calls = spy_on_stages(monkeypatch, mode)
    engine.generate("p", model_for(mode), class_names(4), run_config(mode), samples=samples,
                    input_mask=to_layout(mode, mask), mode=mode)
    assert [c["type"] for c in calls] == ["saliency", "saliency"]
    rows = mask[None] if mask.ndim == 3 else mask
    for i, call in enumerate(calls):
        free = rows[i if len(rows) > 1 else 0].max(axis=0) > 0
        assert_changes_only_where_free(call, free, channels=-1)


def layout_shape(mode, shape):
    """A channels-first shape in the backend's layout."""
    if mode == "pt" or len(shape) < 3:
        return shape
    return shape[:-3] + shape[-2:] + shape[-3:-2]


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("shape, samples", [
    ((5, SIZE, SIZE), False),        # a channel count of no image of the run
    ((1, 3, SIZE, 5), False),        # another width
    ((3, 3, SIZE, SIZE), False),     # rows that are neither one nor the batch's
    ((SIZE, SIZE), False),           # no channel axis
    ((4, SIZE, SIZE), False),        # colour and alpha, with alpha handling off
    ((3, 3, SIZE, SIZE), True),      # samples run: three rows for two samples
])
def test_input_mask_that_fits_no_stage_fails_before_any_stage(mode, shape, samples, capsys,
                                                             monkeypatch):
    calls = spy_on_stages(monkeypatch, mode)
    extra = {"samples": to_layout(mode, np.random.default_rng(0).random((2, 3, SIZE, SIZE)))} \
        if samples else {"target_classes": [1, 2]}
    one = layout_shape(mode, (3, SIZE, SIZE))
    with pytest.raises(ValueError, match="^" + re.escape(f"input_mask must have one image's "
                                                         f"shape {one} or (1, {str(one)[1:]}")):
        engine.generate("p", model_for(mode), class_names(4), run_config(mode),
                        input_mask=np.ones(layout_shape(mode, shape)), mode=mode, **extra)
    assert calls == []
    assert "Generating" not in capsys.readouterr().out


# --- samples -------------------------------------------------------------------


def sample_batch(mode, kind, n=2):
    values = np.random.default_rng(1).random((n, 3, SIZE, SIZE))
    values = to_layout(mode, values)
    if kind == "numpy float64":
        return values
    if kind == "numpy float32":
        return values.astype(np.float32)
    if kind == "float64 tensor":
        return torch.tensor(values) if mode == "pt" else tf.constant(values)
    if kind == "nested list":
        return values.tolist()
    raise AssertionError(kind)


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("kind", ["numpy float64", "numpy float32", "float64 tensor",
                                  "nested list"])
def test_samples_of_any_array_type_are_isolated(mode, kind):
    samples = sample_batch(mode, kind)
    expected = np.asarray(samples.numpy() if hasattr(samples, "numpy") else samples,
                          dtype=np.float32)
    df, results = engine.generate("p", model_for(mode), class_names(4), run_config(mode),
                                  samples=samples, mode=mode)
    isolations = results["isolations"]
    assert len(isolations) == 2 and len(df) > 0
    for i, iso in enumerate(isolations):
        # the caller's colour, once converted to float32, and an optimised alpha
        assert iso.dtype == np.float32
        colour = iso[:, :3] if mode == "pt" else iso[..., :3]
        np.testing.assert_array_equal(colour, np.repeat(expected[i:i + 1], 2, axis=0))


def meddling_model(mode, in_place):
    """The backend's model behind a change of what it is handed: a PyTorch
    tensor shifted by -0.5 in place (`in_place`; else on a new tensor), a
    TensorFlow variable set to zero (a tensor cannot change)."""
    inner = model_for(mode)
    if mode == "pt":
        class Shifted(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.inner = inner

            def forward(self, x):
                return self.inner(x.sub_(0.5) if in_place else x - 0.5)
        return Shifted()

    class Zeroing:
        trainable = True

        def __call__(self, x, *args, **kwargs):
            if in_place and isinstance(x, tf.Variable):
                x.assign(tf.zeros_like(x))
            return inner(x, *args, **kwargs)
    return Zeroing()


def in_place_normalise(in_place):
    from torchvision.transforms import Normalize
    return Normalize([0.5, 0.4, 0.3], [0.25, 0.25, 0.25], inplace=in_place)


# The caller's preprocessing and model may change in place what they are
# handed (torchvision's Normalize(..., inplace=True), say): the caller's
# images stay as they are, and the run gives what it gives with their
# out-of-place forms, by optimisation and by hierarchical perturbation alike.
@pytest.mark.parametrize("case", [
    pytest.param("samples", marks=pytest.mark.torch),
    pytest.param("samples, hipe", marks=pytest.mark.torch),
    pytest.param("preprocessing, hipe", marks=pytest.mark.torch),
    pytest.param("preprocessing", marks=pytest.mark.torch),
    pytest.param("tf variable samples", marks=pytest.mark.tf),
])
def test_functions_that_change_their_argument_in_place_change_nothing_of_the_callers(case):
    mode = "tf" if case.startswith("tf") else "pt"
    outcomes = []
    for in_place in (True, False):
        kwargs = {"mode": mode}
        if "samples" in case:
            values = sample_batch(mode, "numpy float32")
            kwargs["samples"] = tf.Variable(values) if mode == "tf" else torch.tensor(values)
            model = meddling_model(mode, in_place)
        else:
            kwargs["preprocessing"] = in_place_normalise(in_place)
            model = model_for(mode)
        cfg = run_config(mode, use_hipe=case.endswith("hipe"))
        _, results = engine.generate("p", model, class_names(4), cfg, **kwargs)
        if "samples" in kwargs:
            np.testing.assert_array_equal(np.asarray(kwargs["samples"]), values)
        outcomes.append([np.asarray(results.get("prototypes", 0))] +
                        [np.asarray(iso) for iso in results["isolations"]])
    for changed, kept in zip(*outcomes):
        np.testing.assert_array_equal(changed, kept)


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("shape", [(3, SIZE, SIZE), (1, 2, 3, SIZE, SIZE), (SIZE, SIZE)])
def test_samples_without_a_batch_of_images_are_refused_before_any_stage(mode, shape, capsys,
                                                                       monkeypatch):
    calls = spy_on_stages(monkeypatch, mode)
    with pytest.raises(ValueError, match=r"^samples must be a batch of images "):
        engine.generate("p", model_for(mode), class_names(4), run_config(mode),
                        samples=np.zeros(shape), mode=mode)
    assert calls == []
    assert "Isolating" not in capsys.readouterr().out


def pil_images(count=2, size=16):
    rng = np.random.default_rng(0)
    return [Image.fromarray(rng.integers(0, 256, (size, size, 3), dtype=np.uint8))
            for _ in range(count)]


def keras_channels_first_model(lists_itself=False):
    import keras

    class SelfListing(keras.Sequential):
        @property
        def layers(self):
            return super().layers + [self]

    return (SelfListing if lists_itself else keras.Sequential)([
        keras.Input((3, SIZE, SIZE)),
        keras.layers.Conv2D(4, 3, padding="same", data_format="channels_first"),
        keras.layers.GlobalAveragePooling2D(data_format="channels_first"),
        keras.layers.Dense(4)])


LOOKS_LAST = r"which looks channels last.*np\.moveaxis\(samples, -1, 1\)"
LOOKS_FIRST = r"which looks channels first.*np\.moveaxis\(samples, 1, -1\)"
TF_DECLARED = r"^samples must be a batch of images \(N, H, W, 3\), channels last as the model " \
              r"takes them \(it declares its input as \(8, 8, 3\)\); got shape "
PT_RGB = r"^samples must be a batch of images \(N, 3, H, W\), channels first as the model " \
         r"takes them \(input_dim gives its channels\); got shape "

# case: {mode: (samples, model, settings, error, message)}. Samples the model
# cannot take, each refused before the model sees them.
SAMPLES_REFUSED = {
    "channels last": {
        "pt": (lambda: np.random.rand(2, 16, 16, 3), None, {}, ValueError,
               PT_RGB + r"\(2, 16, 16, 3\), " + LOOKS_LAST),
    },
    "a list of PIL images": {
        "pt": (pil_images, None, {}, ValueError, PT_RGB + r"\(2, 16, 16, 3\), " + LOOKS_LAST),
    },
    "channels first": {
        "tf": (lambda: np.random.rand(2, 3, SIZE, SIZE), None, {}, ValueError,
               TF_DECLARED + r"\(2, 3, 8, 8\), " + LOOKS_FIRST),
    },
    "one channel for a colour model": {
        "pt": (lambda: np.random.rand(2, 1, SIZE, SIZE), None, {}, ValueError,
               PT_RGB + r"\(2, 1, 8, 8\)$"),
        "tf": (lambda: np.random.rand(2, SIZE, SIZE, 1), None, {}, ValueError,
               TF_DECLARED + r"\(2, 8, 8, 1\)$"),
    },
    "colour and an alpha channel": {
        "pt": (lambda: np.random.rand(2, 4, SIZE, SIZE), None, {}, ValueError,
               PT_RGB + r"\(2, 4, 8, 8\)$"),
        "tf": (lambda: np.random.rand(2, SIZE, SIZE, 4), None, {}, ValueError,
               TF_DECLARED + r"\(2, 8, 8, 4\)$"),
    },
    "a channels-first Keras model": {
        "tf": (lambda: np.random.rand(2, 3, SIZE, SIZE), keras_channels_first_model,
               {"input_dim": [3, SIZE, SIZE]}, ValueError,
               r'^samples are isolated channels last in mode "tf", but the model declares a '
               r"channels-first input \(3, 8, 8\)"),
    },
    # its layers are each looked at once, the model among them
    "a channels-first Keras model that lists itself among its layers": {
        "tf": (lambda: np.random.rand(2, 3, SIZE, SIZE),
               lambda: keras_channels_first_model(lists_itself=True),
               {"input_dim": [3, SIZE, SIZE]}, ValueError,
               r'^samples are isolated channels last in mode "tf", but the model declares a '
               r"channels-first input \(3, 8, 8\)"),
    },
    # a Keras model that declares its size takes that size
    "larger than the model declares": {
        "tf": (lambda: np.random.rand(2, 2 * SIZE, 2 * SIZE, 3), None, {}, ValueError,
               r"^samples must be a batch of images \(N, 8, 8, 3\), channels last as the model "
               r"takes them \(it declares its input as \(8, 8, 3\)\); got shape "
               r"\(2, 16, 16, 3\)$"),
    },
    "of another height than the model declares": {
        "tf": (lambda: np.random.rand(2, SIZE + 1, SIZE, 3), None, {}, ValueError,
               r"^samples must be a batch of images \(N, 8, 8, 3\), .*got shape "
               r"\(2, 9, 8, 3\)$"),
    },
    "complex numbers": {
        mode: (lambda mode=mode: to_layout(mode, np.random.rand(2, 3, SIZE, SIZE) + 1j), None,
               {}, TypeError,
               r"^samples must hold real numbers, got complex values \(complex128\)")
        for mode in ("pt", "tf")
    },
}


def samples_refused_cases():
    return [pytest.param(case, mode, id=f"{case}-{mode}", marks=marks_of_mode(mode))
            for case, modes in SAMPLES_REFUSED.items() for mode in modes]


@pytest.mark.parametrize("case, mode", samples_refused_cases())
def test_samples_the_model_cannot_take_are_refused_before_any_stage(case, mode, capsys,
                                                                    monkeypatch):
    samples, build, settings, error, message = SAMPLES_REFUSED[case][mode]
    calls = spy_on_stages(monkeypatch, mode)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy's ComplexWarning included
        with pytest.raises(error, match=message):
            engine.generate("p", model_for(mode) if build is None else build(),
                            class_names(4), run_config(mode, **settings), samples=samples(),
                            mode=mode)
    assert calls == []
    assert "Isolating" not in capsys.readouterr().out


@pytest.mark.parametrize("case, mode, samples, settings", [
    # the configured channels are left at three: the model's first layer tells
    pytest.param("grey model, input_dim left at colour", "pt", (2, 1, SIZE, SIZE),
                 {"input_dim": [3, SIZE, SIZE]}, marks=marks_of_mode("pt")),
    # a Keras model that declares no height and width takes any
    pytest.param("any size declared", "tf", (2, 2 * SIZE, 2 * SIZE, 3), {},
                 marks=marks_of_mode("tf")),
])
def test_samples_the_model_takes_are_isolated(case, mode, samples, settings):
    channels = samples[1] if mode == "pt" else samples[3]
    model = (make_keras_cnn(size=None, channels=channels) if case == "any size declared"
             else model_for(mode, channels))
    _, results = engine.generate("p", model, class_names(4), run_config(mode, **settings),
                                 samples=np.random.rand(*samples).astype(np.float32), mode=mode)
    assert len(results["isolations"]) == 2


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("target_classes, names", [
    (2, ["class_2"]),
    ([3, 1], ["class_3", "class_1"]),
    ([[3], [1]], ["class_3", "class_1"]),
    ([[0, 2]], ["class_0", "class_2"]),
])
def test_samples_runs_take_every_form_of_target_classes(mode, target_classes, names, capsys):
    samples = sample_batch(mode, "numpy float32")
    _, results = engine.generate("p", model_for(mode), class_names(4),
                                 run_config(mode, max_steps=1), samples=samples,
                                 target_classes=target_classes, mode=mode)
    out = capsys.readouterr().out
    assert out.count(f"Isolating features for: {names!r}") == 2
    assert [iso.shape[0] for iso in results["isolations"]] == [len(names)] * 2


# --- one-channel models ------------------------------------------------------


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("use_alpha", [False, True])
def test_grey_model_runs_end_to_end_with_isolation(mode, use_alpha):
    cfg = run_config(mode, channels=1, use_alpha=use_alpha, verbose=3, max_verbose=3,
                     baseline_init="r", transform="s")
    df, results = engine.generate("p", model_for(mode, channels=1), class_names(4), cfg,
                                  target_classes=[1, 2], mode=mode)
    protos = channels_first(mode, results["prototypes"])
    assert protos.shape == (2, 2 if use_alpha else 1, SIZE, SIZE)
    assert [channels_first(mode, iso).shape for iso in results["isolations"]] == \
        [(2, 2, SIZE, SIZE)] * 2
    # Grey and grey with alpha are written as such, and every row with an
    # image points at a file.
    written = {p.name: Image.open(p).mode for p in Path("vesk_files").glob("*.png")}
    assert {m for name, m in written.items() if name.startswith("isolation_")
            and not name.endswith(("_alpha.png", "_transformed.png", "_collapsed.png"))} == {"LA"}
    assert {m for name, m in written.items() if name.endswith("_alpha.png")} == {"L"}
    prototype_modes = {m for name, m in written.items() if name.startswith("prototype_")
                       and not name.endswith(("_alpha.png", "_transformed.png", "_collapsed.png"))}
    assert prototype_modes == {"LA" if use_alpha else "L"}
    images = df["input"].dropna()
    assert len(images) > 0 and all(Path(p).is_file() for p in images)


# --- inputs and settings checked before any stage ------------------------------


def start_image(mode, rows=1, channels=3, value=0.5):
    return to_layout(mode, np.full((rows, channels, SIZE, SIZE), value, np.float32))


# (case, settings, generate's arguments, error, message). Every one of them
# is a mistake that must stop the run before its first stage, naming what to
# change. `base_input` values are made per backend by `value_for`.
BEFORE_ANY_STAGE = [
    ("base_input of one image without channels", {}, {"base_input": ("image", (SIZE, SIZE))},
     ValueError, r"^base_input must be one starting image"),
    ("base_input of too few channels", {}, {"base_input": ("start", 1, 2)}, ValueError,
     r"^base_input must be one starting image.*3 channels; got shape"),
    ("base_input rows neither one nor one per target", {"target_classes": [1, 2, 3]},
     {"base_input": ("start", 2, 3)}, ValueError,
     r"^base_input must be .*or one per target \(3, "),
    ("base_input without alpha, alpha on", {"use_alpha": True}, {"base_input": ("start", 1, 3)},
     ValueError, r"^base_input must be .*4.*and the alpha channel"),
    ("base_input per target with a baseline", {"target_classes": [1, 2], "use_baseline": True},
     {"base_input": ("start", 2, 3)}, ValueError, r"^base_input with one row per target"),
    ("base_input holding NaN", {}, {"base_input": ("nan",)}, ValueError,
     r"^base_input must hold finite values"),
    ("base_input of complex numbers", {}, {"base_input": ("complex",)}, TypeError,
     r"^base_input must hold real numbers, got complex values"),
    ("input_mask of complex numbers", {}, {"input_mask": ("complex",)}, TypeError,
     r"^input_mask must hold real numbers, got complex values"),
    ("input_mask holding NaN", {}, {"input_mask": ("mask", np.nan)}, ValueError,
     r"^input_mask must hold finite values from 0 \(fixed\) to 1 \(free\)"),
    ("input_mask above 1", {}, {"input_mask": ("mask", 2.0)}, ValueError,
     r"^input_mask must hold values from 0 \(fixed\) to 1 \(free\), got values from 0.0 to 2.0"),
    ("input_mask below 0", {}, {"input_mask": ("mask", -1.0)}, ValueError,
     r"^input_mask must hold values from 0 \(fixed\) to 1 \(free\), got values from -1.0"),
    ("baseline_init infinite", {"baseline_init": float("inf")}, {}, ValueError,
     r"config\['baseline_init'\] must be 'r' \(random\) or a finite number"),
    ("baseline_init NaN", {"baseline_init": float("nan")}, {}, ValueError,
     r"config\['baseline_init'\]"),
    ("hf_weight beyond 32-bit floats", {"hf_weight": 1e39}, {}, ValueError,
     r"config\['hf_weight'\] must be a finite number"),
    ("switch as text", {"use_baseline": "false"}, {}, ValueError,
     r"config\['use_baseline'\] must be a switch"),
    ("class_list as one text", {}, {"class_list": "abcd"}, TypeError, r"^class_list must be"),
    ("class_list mapping of names", {}, {"class_list": {"a": "cat", "b": "dog", "c": "x", "d": "y"}},
     TypeError, r"^class_list as a mapping must map every output index"),
    ("class_list mapping with a gap", {}, {"class_list": {0: "a", 1: "b", 2: "c", 4: "d"}},
     TypeError, r"^class_list as a mapping"),
    ("class name with a lone surrogate", {}, {"class_list": ["a", "b\udcff", "c", "d"]},
     ValueError, r"^class_list entry 1 .*cannot be encoded as UTF-8"),
    ("class_list None", {}, {"class_list": None}, TypeError, r"^class_list must be a list"),
    ("model not callable", {}, {"model": ("not callable",)}, TypeError,
     r"^model must be callable"),
    ("base_input of another size than input_dim", {}, {"base_input": ("sized", 2 * SIZE)},
     ValueError, r"^base_input must have the height and width of input_dim \(8, 8\), got "
                 r"\(16, 16\)"),
    ("preprocessing a number", {}, {"preprocessing": 5}, TypeError,
     r"^preprocessing must be a callable or a list of callables, got int"),
    ("preprocessing list holding None", {}, {"preprocessing": [None]}, TypeError,
     r"^preprocessing must be a callable or a list of callables, but it holds None"),
    ("preprocessing a generator", {}, {"preprocessing": ("generator",)}, TypeError,
     r"^preprocessing must be a callable or a list of callables, got generator"),
    ("seed past what PyTorch takes", {"seed": 2**64}, {}, ValueError,
     r"^config\['seed'\] must be an integer from 0 to 18446744073709551615, got "
     r"18446744073709551616$"),
    ("isolate_classes flat, one prototype", {"isolate_classes": [0, 2]}, {}, ValueError,
     r"config\['isolate_classes'\] must be None or one non-empty list of class indices per "
     r"prototype, got the entry 0"),
]


def value_for(mode, spec):
    kind, *args = spec
    if kind == "image":
        return np.zeros(args[0], np.float32)
    if kind == "start":
        rows, channels = args
        return start_image(mode, rows, channels)
    if kind == "nan":
        return start_image(mode, value=np.nan)
    if kind == "complex":
        return start_image(mode) + 0.5j
    if kind == "sized":
        return to_layout(mode, np.full((1, 3, args[0], args[0]), 0.5, np.float32))
    if kind == "generator":
        return (step for step in [lambda x: x])
    if kind == "not callable":
        return object()
    if kind == "mask":
        mask = np.ones((1, 3, SIZE, SIZE), np.float32)
        mask[..., 0] = args[0]
        mask[..., 1] = 0.0
        return to_layout(mode, mask)
    raise AssertionError(kind)


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("case", [c[0] for c in BEFORE_ANY_STAGE])
def test_mistakes_stop_before_any_stage_naming_the_setting(mode, case, capsys, monkeypatch):
    _, settings, call, error, message = next(c for c in BEFORE_ANY_STAGE if c[0] == case)
    settings = dict(settings)
    targets = settings.pop("target_classes", [1])
    call = {k: value_for(mode, v) if isinstance(v, tuple) else v for k, v in call.items()}
    classes = call.pop("class_list", class_names(4))
    model = call.pop("model") if "model" in call else model_for(mode)
    calls = spy_on_stages(monkeypatch, mode)
    with pytest.raises(error, match=message):
        engine.generate("p", model, classes, run_config(mode, **settings),
                        target_classes=targets, mode=mode, **call)
    assert calls == []
    assert "Generating" not in capsys.readouterr().out


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("form", ["one image", "without batch axis", "one per target",
                                  "tensor that requires grad", "alpha on"])
def test_base_input_forms_start_the_prototypes(mode, form, monkeypatch):
    calls = spy_on_stages(monkeypatch, mode)
    settings = {"use_alpha": form == "alpha on"}
    channels = 4 if form == "alpha on" else 3
    per_target = np.stack([np.full((channels, SIZE, SIZE), v, np.float32) for v in (0.2, 0.7)])
    given = {
        "one image": start_image(mode, channels=channels, value=0.2),
        "without batch axis": start_image(mode, value=0.2)[0],
        "one per target": to_layout(mode, per_target),
        "alpha on": start_image(mode, channels=4, value=0.2),
    }.get(form)
    if form == "tensor that requires grad":
        if mode == "pt":
            given = torch.full((1, 3, SIZE, SIZE), 0.2, requires_grad=True)
        else:
            given = tf.Variable(to_layout(mode, np.full((1, 3, SIZE, SIZE), 0.2, np.float32)))
    engine.generate("p", model_for(mode), class_names(4),
                    run_config(mode, isolation=False, **settings), target_classes=[1, 2],
                    base_input=given, mode=mode)
    (prototype,) = calls
    expected = per_target if form == "one per target" else \
        np.repeat(np.full((1, channels, SIZE, SIZE), 0.2, np.float32), 2, axis=0)
    np.testing.assert_allclose(prototype["input"], expected)


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("labels", [
    {0: "cat", 1: "dog", 2: "fox", 3: "owl"},
    {"3": "owl", "1": "dog", "0": "cat", "2": "fox"},
    {np.int64(k): v for k, v in enumerate(["cat", "dog", "fox", "owl"])},
], ids=["int keys", "digit strings out of order", "numpy int keys"])
def test_class_list_label_map_is_the_list_of_its_names(mode, labels, capsys):
    df, _ = engine.generate("p", model_for(mode), labels, run_config(mode, max_isolate_classes=1),
                            target_classes=[2], mode=mode)
    assert sorted(df["output_class"]) == ["cat", "dog", "fox", "owl"]
    assert set(df["target_class"]) == {"fox"}
    images = df["input"].dropna()
    assert len(images) > 0 and all("fox" in Path(p).name for p in images)


@pytest.mark.parametrize("mode", BACKENDS)
def test_results_table_numbers_are_float_columns(mode):
    df, _ = engine.generate("p", model_for(mode), class_names(4), run_config(mode),
                            target_classes=[1, 2], mode=mode)
    assert list(df.columns) == ["output_class", "target_class", "logits", "probs",
                                "entanglement", "input"]
    for column in ("logits", "probs", "entanglement"):
        assert df[column].dtype == np.float64, column
    assert df["input"].dtype == object
    assert any(v is None for v in df["input"]) and df["input"].notnull().any()
    assert len(df.nlargest(3, "probs")) == 3


@pytest.mark.parametrize("mode", BACKENDS)
def test_saliency_table_numbers_are_float_columns(mode):
    df, _ = engine.generate("p", model_for(mode), class_names(4), run_config(mode),
                            samples=sample_batch(mode, "numpy float32"), mode=mode)
    assert list(df.columns) == ["output_class", "logits", "probs", "input"]
    assert df["logits"].dtype == df["probs"].dtype == np.float64
    assert df["input"].dtype == object


@pytest.mark.parametrize("mode", BACKENDS)
def test_stage_that_ends_not_finite_warns_once_and_keeps_nan(mode):
    # A preprocessing that breaks the numbers: logits, gradients and so the
    # prototypes become NaN, as an overflowing loss makes them.
    def broken(x):
        return x * float("nan")

    with pytest.warns(RuntimeWarning, match=r'"prototype" stage ended with values that are '
                                            r"not finite in its inputs \(NaN\) and logits "
                                            r"\(NaN\), and started from logits that are not "
                                            r'finite \(NaN\): in the results table "logits" shows '
                                            r'them as they are, "entanglement" reads NaN') as record:
        df, results = engine.generate("p", model_for(mode), class_names(4),
                                      run_config(mode, isolation=False), target_classes=[1, 2],
                                      preprocessing=broken, mode=mode)
    prototype_warnings = [w for w in record if '"prototype" stage' in str(w.message)]
    assert len(prototype_warnings) == 1
    assert not np.isfinite(results["prototypes"]).all()
    nan_rows = df[df["logits"].isna()]
    assert nan_rows["entanglement"].isna().all()  # never 0.0 for a failed stage
    assert len(nan_rows) == len(df) and df["probs"].isna().all()


@pytest.mark.parametrize("mode", BACKENDS)
def test_preprocessing_tuple_is_a_chain(mode, monkeypatch):
    calls = spy_on_stages(monkeypatch, mode)
    seen = []

    def first(x):
        seen.append("first")
        return x * 1.0

    def second(x):
        seen.append("second")
        return x + 0.0

    engine.generate("p", model_for(mode), class_names(4), run_config(mode, isolation=False),
                    preprocessing=(first, second), mode=mode)
    assert len(calls) == 1 and seen[:2] == ["first", "second"]


@pytest.mark.parametrize("mode", BACKENDS)
def test_target_classes_as_a_tensor(mode, capsys):
    targets = torch.tensor([2, 1]) if mode == "pt" else tf.constant([2, 1])
    df, _ = engine.generate("p", model_for(mode), class_names(4),
                            run_config(mode, isolation=False), target_classes=targets, mode=mode)
    assert sorted(set(df["target_class"])) == ["class_1", "class_2"]


@pytest.mark.tf
def test_zero_samples_on_tensorflow_run_no_stage():
    df, results = engine.generate("p", model_for("tf"), class_names(4), run_config("tf"),
                                  samples=np.zeros((0, SIZE, SIZE, 3), np.float32), mode="tf")
    assert list(df.columns) == ["output_class", "logits", "probs", "input"] and len(df) == 0
    assert results == {"isolations": []}


@pytest.mark.parametrize("mode", BACKENDS)
def test_preprocessing_that_returns_a_numpy_array_is_named(mode, monkeypatch):
    def to_numpy(x):
        return np.asarray(x) * 1.0

    framework = "PyTorch" if mode == "pt" else "TensorFlow"
    with pytest.raises(TypeError, match=rf"^preprocessing must return a {framework} tensor.*"
                                        r"it returned numpy.ndarray"):
        engine.generate("p", model_for(mode), class_names(4), run_config(mode, isolation=False),
                        preprocessing=to_numpy, mode=mode)
    assert not list(Path().glob("vesk_files/*.png"))


@pytest.mark.parametrize("mode", BACKENDS)
def test_preprocessing_that_changes_the_batch_size_is_named_at_its_first_call(mode):
    def first_only(x):
        return x[:1]

    with pytest.raises(ValueError, match=r"^preprocessing must keep the batch size: it turned a "
                                         r"batch of 2 images into 1"):
        engine.generate("p", model_for(mode), class_names(4), run_config(mode),
                        target_classes=[1, 2], preprocessing=first_only, mode=mode)
    assert not list(Path().glob("vesk_files/*.png"))


# --- settings the parameters of generate replace ------------------------------


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("key, configured, parameters, used", [
    ("target_classes", [2, 3], {}, "None"),
    ("target_classes", [[2]], {"target_classes": [1]}, "[1]"),
    ("mode", "other", {}, None),
])
def test_configured_value_the_parameter_replaces_warns_once(mode, key, configured, parameters,
                                                            used):
    used = repr(mode) if used is None else used
    cfg = run_config(mode, isolation=False)
    cfg[key] = configured
    with pytest.warns(UserWarning, match=rf"config\['{key}'\] is .* generate's {key}"
                                         rf" parameter replaces it: using {re.escape(used)}") as w:
        engine.generate("p", model_for(mode), class_names(4), cfg, mode=mode, **parameters)
    assert len([x for x in w if f"config['{key}']" in str(x.message)]) == 1
    # The mapping now holds the run's own values: a second run with it, or a
    # configuration that agrees with the parameters, warns of nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        engine.generate("p", model_for(mode), class_names(4), cfg, mode=mode, **parameters)
        agreeing = run_config(mode, isolation=False, target_classes=[[3]])
        agreeing["mode"] = mode
        engine.generate("p", model_for(mode), class_names(4), agreeing, target_classes=[3],
                        mode=mode)


# --- the results table ---------------------------------------------------------


@contextlib.contextmanager
def chained_assignment_shown():
    """pandas' detection of chained assignment, as strict as its releases make
    it: copy-on-write warnings on pandas 2, and on pandas 3 without the check
    of the caller's own code that only its latest releases make (so a table
    built from compiled code is judged as pandas 3.0 judges it)."""
    import pandas as pd
    import pandas.core.common as com

    with contextlib.ExitStack() as stack:
        if pd.__version__.startswith("2."):
            try:
                stack.enter_context(pd.option_context("mode.copy_on_write", "warn"))
            except ValueError:  # before pandas 2.2, copy-on-write itself tells
                stack.enter_context(pd.option_context("mode.copy_on_write", True))
        elif hasattr(com, "is_setitem_syntax_in_caller_frame"):
            stack.enter_context(pytest.MonkeyPatch.context()).setattr(
                com, "is_setitem_syntax_in_caller_frame", lambda: True)
        yield


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("samples_run", [False, True], ids=["prototypes", "samples"])
@pytest.mark.filterwarnings("error")
def test_results_table_is_built_without_chained_assignment(mode, samples_run):
    extra = {"samples": sample_batch(mode, "numpy float32")} if samples_run else \
        {"target_classes": [1, 2]}
    with chained_assignment_shown():
        df, _ = engine.generate("p", model_for(mode), class_names(4), run_config(mode),
                                mode=mode, **extra)
    assert len(df) > 0
