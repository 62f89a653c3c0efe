"""Hierarchical perturbation on the TensorFlow backend (veskor.vision.probeflow)."""

import types

import numpy as np
import pytest

from tests.support.frameworks import require

require("tf")
# veskor (imported by the conftest) has loaded triton before TensorFlow.
import keras  # noqa: E402
import tensorflow as tf  # noqa: E402

from tests.support.models import make_keras_cnn  # noqa: E402
from tests.support.stages import (NOT_FINITE_PERTURBATIONS, PROGRESS_KINDS,  # noqa: E402
                                  SCORING_MISTAKE_CASES, check_index_refusal,
                                  masks_with_a_one_beside_others, not_finite_perturbation,
                                  progress_wrapper_outcomes, scoring_mistake_model, stage_config)
from veskor.vision import probeflow  # noqa: E402


class RecordingLogger:
    """Stands in for the run logger: keeps every re-targeting and logged step."""

    def __init__(self):
        self.updates = []
        self.logs = []

    def update(self, *args):
        self.updates.append(args)

    def verbose_log(self, **kwargs):
        self.logs.append(kwargs)


class ConstantModel:
    """Logits that ignore the image, so no window ever lowers them: every
    window of every level is then selected."""

    trainable = True

    def __init__(self, num_classes=3):
        self.num_classes = num_classes
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return tf.zeros((x.shape[0], self.num_classes)) + 0.0 * tf.reduce_sum(x)


def planted_squares(size, squares, channels=3):
    """A Keras model whose class k logit is the mean brightness inside square
    k (one more class sees nothing), so only that square matters for it.
    It reads channels-first images, as hierarchical perturbation hands them on."""
    height, width = size if isinstance(size, tuple) else (size, size)
    weights = np.zeros((channels, height, width, len(squares) + 1), np.float32)
    for k, (top, left, side) in enumerate(squares):
        weights[:, top:top + side, left:left + side, k] = 1.0 / side**2
    model = keras.Sequential([
        keras.Input((channels, height, width)),
        keras.layers.Flatten(),
        keras.layers.Dense(len(squares) + 1, use_bias=False),
    ])
    model.layers[-1].set_weights([weights.reshape(-1, len(squares) + 1)])
    return model


def cfg(max_steps=100, mode="tf"):
    return types.SimpleNamespace(max_steps=max_steps,
                                 vision_config=types.SimpleNamespace(mode=mode))


def one_hot(classes, num_classes):
    mask = np.zeros((len(classes), num_classes))
    for row, c in enumerate(classes):
        mask[row, c] = 1
    return mask


def planted_image(size=32):
    img = np.full((1, 3, size, size), 0.1)
    img[..., 4:12, 18:26] = 1.0   # square of class 0
    img[..., 20:28, 4:12] = 1.0   # square of class 1
    return img


SQUARES = [(4, 18, 8), (20, 4, 8)]


def square_mask(top, left, side, size=32):
    """Where a planted square lies in the image."""
    inside = np.zeros((size, size), bool)
    inside[top:top + side, left:left + side] = True
    return inside


def run(model, mask, image, config=None, **kwargs):
    logger = kwargs.pop("logger", RecordingLogger())
    return probeflow.hierarchical_perturbation(config or cfg(), model, mask, image, logger=logger,
                                               **kwargs)


def saliency_maps(logger):
    """The final log's per-row saliency maps (last channel of post_proc,
    channels last in a "tf" run)."""
    return logger.logs[-1]["post_proc"][..., -1]


# ----------------------------------------------------------------- grid and levels

class CoverageModel:
    """Constant logits (every window is selected at every level) that keeps,
    per level, how many copies it saw and how often each pixel was replaced.
    The input is a constant image above 0 and the substrate "fade", so a
    replaced pixel is exactly 0 and a call without one (the unperturbed input,
    the level's blends) closes a level."""

    trainable = True

    def __init__(self):
        self.levels = []
        self.fresh = True

    def __call__(self, x):
        replaced = tf.reduce_any(tf.equal(x, 0.0), axis=1).numpy()
        if not replaced.any() or replaced.all():   # the input, or blends of the substrate alone
            self.fresh = True
        else:
            if self.fresh:
                self.levels.append({"copies": 0, "times": 0, "first": replaced[0]})
                self.fresh = False
            level = self.levels[-1]
            level["copies"] += x.shape[0]
            level["times"] = level["times"] + replaced.sum(axis=0)
        return tf.zeros((x.shape[0], 2))


@pytest.mark.parametrize(
    "height, width, cells",
    [
        (224, 224, [8, 16, 32, 64]),
        (100, 140, [6, 12, 24, 48]),
        (64, 48, [6, 12, 24]),
        (4, 4, [2]),
        (3, 3, []),
    ],
)
def test_grid_and_window_count_per_level(monkeypatch, height, width, cells):
    monkeypatch.setattr(probeflow, "batch_size", 512)
    image = np.full((1, 1, height, width), 0.7)
    model = CoverageModel()
    logger = RecordingLogger()
    run(model, one_hot([1, 0], 2), image, substrate="fade", logger=logger)

    assert [level["copies"] for level in model.levels] == [(n + 1) ** 2 for n in cells]
    for n, level in zip(cells, model.levels):
        # Every cell lies in two windows along each axis, so every pixel is
        # replaced exactly four times: no row or column is left out, whatever
        # the remainder of the size by the grid.
        assert level["times"].min() == level["times"].max() == 4
        # The first window is the top-left corner cell, on the level's edges
        # (the PyTorch twin's: cell i starts at pixel ceil(i * size / n)).
        first = level["first"]
        rows = first.any(axis=1).nonzero()[0].max() + 1
        cols = first.any(axis=0).nonzero()[0].max() + 1
        assert rows == -(-height // n) and cols == -(-width // n)

    steps = [log["step"] for log in logger.logs]
    finals = [log["final"] for log in logger.logs]
    if cells:
        d = len(cells)
        assert steps == [int(k / d * 100) for k in range(1, d)] + [100]
    else:
        assert steps == [0]
    assert finals == [False] * (len(steps) - 1) + [True]


@pytest.mark.parametrize("max_depth, levels", [(1, 1), (2, 2), (9, 2), (-1, 2)])
def test_max_depth_limits_levels(max_depth, levels):
    logger = RecordingLogger()
    run(ConstantModel(), one_hot([0], 3), np.random.rand(1, 3, 16, 16), max_depth=max_depth,
        logger=logger)
    assert len(logger.logs) == levels
    assert logger.logs[-1]["step"] == 100 and logger.logs[-1]["final"] is True


def test_max_depth_zero_gives_zero_saliency():
    sub = tf.random.uniform((1, 3, 16, 16))
    model = ConstantModel()
    logger = RecordingLogger()
    blended, _, _ = run(model, one_hot([0, 2], 3), np.random.rand(1, 3, 16, 16), max_depth=0,
                        substrate=sub, logger=logger)
    assert np.all(saliency_maps(logger) == 0)
    np.testing.assert_array_equal(blended, np.repeat(sub.numpy(), 2, axis=0))
    assert [(log["step"], log["final"]) for log in logger.logs] == [(0, True)]
    # The unperturbed input and the blends: no perturbation pass ran.
    assert model.calls == 2


# ----------------------------------------------------------------- the map itself

@pytest.mark.parametrize("threshold_mode", ["mid-range", "mean", "anything-else"])
def test_planted_square_is_found(threshold_mode):
    model = planted_squares(32, SQUARES)
    logger = RecordingLogger()
    run(model, one_hot([0, 1], 3), planted_image(), substrate="fade",
        threshold_mode=threshold_mode, logger=logger)
    maps = saliency_maps(logger)
    for k, (top, left, side) in enumerate(SQUARES):
        inside = square_mask(top, left, side)
        m = maps[k]
        assert inside[np.unravel_index(m.argmax(), m.shape)]
        assert m[inside].mean() > 5 * m[~inside].mean()
        # The other class's square is not salient for this one.
        t2, l2, s2 = SQUARES[1 - k]
        assert m[t2:t2 + s2, l2:l2 + s2].mean() < m[inside].mean() / 5


def test_window_that_raises_the_logit_adds_nothing():
    model = planted_squares(32, SQUARES)
    weights = model.layers[-1].get_weights()[0]
    model.layers[-1].set_weights([-weights])
    logger = RecordingLogger()
    image = planted_image()
    # Fading the bright square raises this class's (negated) logit everywhere:
    # the map stays constant, is not rescaled, and the blend is the input alone.
    blended, _, _ = run(model, one_hot([0], 3), image, substrate="fade", logger=logger)
    assert np.all(saliency_maps(logger) == 1)
    np.testing.assert_allclose(blended[0], (image[0] - 0.1) / 0.9, rtol=1e-5, atol=1e-6)


def test_other_threshold_text_behaves_as_mid_range():
    model = planted_squares(32, SQUARES)
    results = []
    for mode in ("mid-range", "no-such-mode"):
        tf.random.set_seed(3)
        results.append(run(model, one_hot([0, 1], 3), planted_image(), threshold_mode=mode))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])


@pytest.mark.parametrize("rows", [[0], [0, 1]])
def test_var_mode_refines(rows):
    model = planted_squares(32, SQUARES)
    logger = RecordingLogger()
    run(model, one_hot(rows, 3), planted_image(), substrate="fade", threshold_mode="var",
        logger=logger)
    # The first level keeps every window (a population variance of equal
    # values is 0, never NaN) and later levels still find windows.
    assert logger.logs[-1]["final"] is True and logger.logs[-1]["step"] == 100
    assert all(saliency_maps(logger)[k].max() > 0 for k in range(len(rows)))


def test_window_saliency_stays_on_replaced_pixels():
    # A single salient pixel at the far bottom-right corner of a size that is
    # no multiple of the grid: the map must be there, not shifted inwards.
    size = 30
    model = planted_squares(size, [(size - 1, size - 1, 1)], channels=1)
    image = np.full((1, 1, size, size), 0.5)
    logger = RecordingLogger()
    run(model, one_hot([0], 2), image, substrate="fade", interp_mode="nearest", logger=logger)
    m = saliency_maps(logger)[0]
    assert m[size - 1, size - 1] == m.max() > 0
    # Nearest-mode window maps are exactly the replaced blocks: everything
    # outside the windows that hold the pixel stays zero.
    assert m[: size // 2].max() == 0 and m[:, : size // 2].max() == 0


def test_unknown_interpolation_method_fails():
    with pytest.raises(ValueError, match="no-such-method"):
        run(ConstantModel(), one_hot([0], 3), np.random.rand(1, 3, 8, 8),
            interp_mode="no-such-method")


@pytest.mark.parametrize("batch_size", [1, 5])
def test_batches_give_the_map_of_one_copy_at_a_time(monkeypatch, batch_size):
    model = planted_squares(32, SQUARES)
    image = planted_image()
    outs = []
    for bs in (batch_size, 1 << 30):
        monkeypatch.setattr(probeflow, "batch_size", bs)
        logger = RecordingLogger()
        tf.random.set_seed(0)
        blended, logits, _ = run(model, one_hot([0, 1], 3), image, logger=logger)
        outs.append((blended, logits, saliency_maps(logger)))
    for a, b in zip(*outs):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("value, error", [(0, ValueError), (2.0, TypeError)])
def test_batch_size_setting_is_checked(monkeypatch, value, error):
    monkeypatch.setattr(probeflow, "batch_size", value)
    with pytest.raises(error, match="batch_size"):
        run(ConstantModel(), one_hot([0], 3), np.random.rand(1, 3, 8, 8))


# An argument whose __index__ raises, or whose value no C long holds, is
# refused with the interpreter's own index error or an OverflowError naming it.
def test_index_arguments_that_cannot_be_counts():
    check_index_refusal(__name__, "probeflow", "tensorflow as tf", "np.random.rand(1, 3, 8, 8)",
                        ["max_depth", "batch_size"], ["tf.constant(2.0)", "2**70"])


# ----------------------------------------------------------------- per-pixel models

def keras_segmenter(height, width, channels=3, num_classes=3):
    """Per-pixel logits, channels last like every Keras model, at half the
    input size; it reads channels-first images."""
    keras.utils.set_random_seed(4)
    return keras.Sequential([
        keras.Input((channels, height, width)),
        keras.layers.Permute((2, 3, 1)),
        keras.layers.Conv2D(6, 3, padding="same", activation="relu"),
        keras.layers.Conv2D(num_classes, 3, strides=2, padding="same"),
    ])


def test_per_pixel_model_is_scored_by_its_per_class_maximum():
    seg = keras_segmenter(20, 24)

    def spatial_max(x):
        return tf.reduce_max(seg(x), axis=(1, 2))

    spatial_max.trainable = True
    image = np.random.default_rng(2).random((1, 3, 20, 24))
    results = []
    for model in (seg, spatial_max):
        logger = RecordingLogger()
        tf.random.set_seed(5)
        blended, logits, _ = run(model, one_hot([2, 0], 3), image, logger=logger)
        results.append((blended, logits, saliency_maps(logger)))
    (blended, logits, maps), (blended_ref, logits_ref, maps_ref) = results
    assert logits.shape == (2, 3) and maps.max() > 0
    for a, b in zip(results[0], results[1]):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


# ----------------------------------------------------------------- module names read per call

@pytest.mark.parametrize("twin", [pytest.param("saliency", marks=pytest.mark.torch), "probeflow"])
def test_logger_and_progress_bar_are_read_at_each_call(monkeypatch, twin):
    if twin == "saliency":
        import torch
        from veskor.vision import saliency as module

        model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * 8 * 8, 3))
        config = types.SimpleNamespace(device="cpu", max_steps=100)
    else:
        module, model, config = probeflow, ConstantModel(), cfg()
    made, bars = [], []

    class OwnLogger(RecordingLogger):
        def __init__(self, *args):
            super().__init__()
            made.append(args)

    def own_tqdm(*args, **kwargs):
        bars.append((args, kwargs))
        from tqdm import tqdm
        return tqdm(*args, disable=True, **kwargs)

    monkeypatch.setattr(module, "Logger", OwnLogger)
    monkeypatch.setattr(module, "tqdm", own_tqdm)
    _, _, logger = module.hierarchical_perturbation(config, model, one_hot([0], 3),
                                                    np.random.rand(1, 3, 8, 8))
    assert isinstance(logger, OwnLogger) and len(made) == 1
    assert len(logger.logs) == 2
    # One bar over the window columns and one over the copies, per level.
    assert len(bars) == 4


# A model class for a model is refused before anything is made or set: on
# TensorFlow setting `trainable` would change the class itself (a class of
# the test's own, so that a failure changes no class another test uses).
@pytest.mark.parametrize("twin", [pytest.param("saliency", marks=pytest.mark.torch), "probeflow"])
def test_a_model_class_is_refused_before_anything_runs(twin):
    if twin == "saliency":
        import torch
        from veskor.vision import saliency as module

        class TinyNet(torch.nn.Sequential):
            pass

        config = types.SimpleNamespace(device="cpu", max_steps=100)
    else:
        class TinyNet(keras.Sequential):
            pass

        module, config = probeflow, cfg()
    model_class = TinyNet
    logger = RecordingLogger()
    with pytest.raises(TypeError, match=r"^model must be a model, not the class TinyNet"):
        module.hierarchical_perturbation(config, model_class, one_hot([0], 3),
                                         np.random.rand(1, 3, 8, 8), logger=logger)
    assert logger.updates == [] and "trainable" not in vars(model_class)


# ----------------------------------------------------------------- twin parity

def twin_classifiers(height, width, seed=0):
    """The same small CNN in both frameworks (weights copied from PyTorch),
    each taking channels-first images. Weights in eighths (and images in
    64ths, below) keep every convolution sum exact in float32, and the max
    pool rounds nothing, so both give the same logits whatever order their
    libraries sum in: what is compared is the perturbation itself."""
    import torch
    from torch import nn

    torch.manual_seed(seed)
    pt = nn.Sequential(
        nn.Conv2d(3, 6, 3, padding=1), nn.ReLU(),
        nn.Conv2d(6, 8, 3, padding=1), nn.ReLU(),
        nn.AdaptiveMaxPool2d(1), nn.Flatten(), nn.Linear(8, 3),
    ).eval()
    with torch.no_grad():
        for p in pt.parameters():
            p.copy_(torch.round(p * 8) / 8)
    conv1 = keras.layers.Conv2D(6, 3, padding="same", activation="relu")
    conv2 = keras.layers.Conv2D(8, 3, padding="same", activation="relu")
    dense = keras.layers.Dense(3)
    tf_model = keras.Sequential([
        keras.Input((3, height, width)), keras.layers.Permute((2, 3, 1)),
        conv1, conv2, keras.layers.GlobalMaxPooling2D(), dense,
    ])
    for layer, conv in ((conv1, pt[0]), (conv2, pt[2])):
        layer.set_weights([conv.weight.detach().numpy().transpose(2, 3, 1, 0),
                           conv.bias.detach().numpy()])
    dense.set_weights([pt[6].weight.detach().numpy().T, pt[6].bias.detach().numpy()])
    return pt, tf_model


@pytest.mark.torch
@pytest.mark.parametrize("substrate", ["blur", "own"])
@pytest.mark.parametrize("threshold_mode", ["mid-range", "mean", "var"])
@pytest.mark.parametrize("height, width", [(32, 32), (30, 30), (28, 28), (27, 41)])
def test_twins_give_the_same_maps(height, width, threshold_mode, substrate):
    import torch
    from veskor.vision import saliency

    pt_model, tf_model = twin_classifiers(height, width)
    rng = np.random.default_rng(height * width)
    image, own = (np.round(rng.random((1, 3, height, width)) * 64).astype(np.float32) / 64
                  for _ in range(2))
    mask = one_hot([0, 2], 3)
    pt_log, tf_log = RecordingLogger(), RecordingLogger()
    pt_blend, pt_logits, _ = saliency.hierarchical_perturbation(
        types.SimpleNamespace(device="cpu", max_steps=100), pt_model, mask, image,
        substrate=torch.from_numpy(own) if substrate == "own" else substrate,
        threshold_mode=threshold_mode, logger=pt_log)
    tf_blend, tf_logits, _ = probeflow.hierarchical_perturbation(
        cfg(mode="pt"), tf_model, mask, image,
        substrate=tf.constant(own) if substrate == "own" else substrate,
        threshold_mode=threshold_mode, logger=tf_log)
    assert len(pt_log.logs) == len(tf_log.logs) > 1
    for pt_step, tf_step in zip(pt_log.logs, tf_log.logs):
        assert pt_step["step"] == tf_step["step"]
        pt_maps, tf_maps = pt_step["post_proc"][:, -1], tf_step["post_proc"][:, -1]
        # Every class found something: the twins scale an all-zero map apart.
        assert pt_maps.max(axis=(1, 2)).min() > 0
        np.testing.assert_allclose(tf_maps, pt_maps, atol=1e-4)
    np.testing.assert_allclose(tf_blend, pt_blend.numpy(), atol=1e-4)
    np.testing.assert_allclose(tf_logits, pt_logits.numpy(), atol=1e-4)


@pytest.mark.torch
@pytest.mark.parametrize("shape", [(1, 3, 16, 16), (1, 3, 27, 41), (1, 2, 9, 64)])
def test_blur_substrate_is_torchvisions(shape):
    import torch
    from torchvision.transforms.functional import gaussian_blur

    image = np.random.default_rng(3).random(shape).astype(np.float32)
    blended, _, _ = run(ConstantModel(), one_hot([0], 3), image, substrate="blur", max_depth=0)
    k = int(np.sqrt(max(shape))) // 2 * 2 + 1
    expected = gaussian_blur(torch.from_numpy(image), k).numpy()
    np.testing.assert_allclose(blended[0], expected[0], atol=1e-5)


# ----------------------------------------------------------------- substrates

def test_substrates():
    image = np.random.default_rng(1).random((1, 3, 16, 16)).astype(np.float32)
    model = ConstantModel()

    def blend(substrate):
        # No level: nothing is salient, so every blend is the substrate.
        blended, _, _ = run(model, one_hot([0, 2], 3), image, substrate=substrate, max_depth=0)
        assert blended.shape == (2, 3, 16, 16)
        np.testing.assert_array_equal(blended[0], blended[1])
        return blended[0]

    assert np.all(blend("fade") == 0)

    own = np.full((1, 3, 16, 16), 0.25)
    np.testing.assert_array_equal(blend(tf.constant(own, tf.float32)), own[0])

    tf.random.set_seed(7)
    noise = blend("noise")
    tf.random.set_seed(7)
    np.testing.assert_array_equal(noise, tf.random.uniform((1, 3, 16, 16))[0])
    assert 0 <= noise.min() and noise.max() < 1

    blurred = blend("blur")
    assert blurred.std() < 0.6 * image.std()
    np.testing.assert_allclose(blurred.mean(), image.mean(), atol=0.02)

    with pytest.raises(ValueError, match="substrate"):
        blend("Blur")   # names are matched exactly


@pytest.mark.parametrize("shape", [(1, 3, 16, 16), (1, 1, 3, 100)])
def test_blur_keeps_a_constant_image_at_every_border(shape):
    # A window wider than the image (3 rows, 11 taps) works as well.
    image = np.full(shape, 0.4)
    blended, _, _ = run(ConstantModel(), one_hot([0], 3), image, substrate="blur", max_depth=0)
    np.testing.assert_allclose(blended[0], image[0], rtol=1e-5)


# ----------------------------------------------------------------- contract

def test_result_types_and_shapes():
    model = planted_squares((20, 24), [(2, 2, 4), (10, 10, 4), (0, 12, 5)])
    model.trainable = True
    logger = RecordingLogger()
    image = np.random.default_rng(0).random((1, 3, 20, 24))   # float64 host array
    before = image.copy()
    blended, logits, returned = probeflow.hierarchical_perturbation(
        cfg(), model, one_hot([3, 1, 1], 4), image, logger=logger)
    assert returned is logger
    assert isinstance(blended, np.ndarray) and blended.shape == (3, 3, 20, 24)
    assert blended.dtype == np.float32
    assert isinstance(logits, np.ndarray) and logits.shape == (3, 4)
    np.testing.assert_allclose(logits, model(blended).numpy(), rtol=1e-5, atol=1e-6)
    # Two rows naming the same class give the same map.
    np.testing.assert_allclose(blended[1], blended[2])
    assert model.trainable is False
    np.testing.assert_array_equal(image, before)

    config, mask, objectives, transforms, base, stage = logger.updates[0]
    assert mask is not None and objectives == [] and transforms == [tf.identity]
    assert base is None and stage == "feature_isolation"


def normalising(x):
    return (x - 0.45) / 0.2


class Preprocessed:
    """The model with the preprocessing built in: what the model sees when
    it is called through the preprocessing."""

    trainable = True

    def __init__(self, model, prep):
        self.model, self.prep = model, prep

    def __call__(self, x):
        return self.model(self.prep(x))


@pytest.mark.parametrize("prep", [normalising, lambda x: tf.reduce_mean(x, axis=1, keepdims=True)],
                         ids=["normalising", "grey"])
def test_model_is_called_through_the_preprocessing(prep):
    channels = 3 if prep is normalising else 1
    model = planted_squares(32, SQUARES, channels=channels)
    results = []
    # a list of one callable, or the callable itself, as generate takes it
    for m, kwargs in ((model, {"preprocessing": [prep]}), (model, {"preprocessing": prep}),
                      (Preprocessed(model, prep), {})):
        logger = RecordingLogger()
        keras.utils.set_random_seed(3)
        blended, logits, _ = run(m, one_hot([0, 1], 3), planted_image(), logger=logger, **kwargs)
        results.append((blended, logits, saliency_maps(logger)))
    (blended, logits, maps), single, (blended_ref, logits_ref, maps_ref) = results
    for given, same in zip(single, results[0]):
        np.testing.assert_array_equal(np.asarray(given), np.asarray(same))
    # the image is perturbed as given, and scored as the model sees it
    assert blended.shape == (2, 3, 32, 32)
    np.testing.assert_allclose(blended, blended_ref, rtol=1e-6)
    np.testing.assert_allclose(logits, logits_ref, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(logits, model(prep(blended)).numpy(), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(maps, maps_ref, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("policy", ["float64", "float16", "mixed_float16", "bfloat16"])
def test_model_of_another_floating_type(policy):
    keras.mixed_precision.set_global_policy(policy)
    try:
        model = planted_squares(32, SQUARES)
    finally:
        keras.mixed_precision.set_global_policy("float32")
    logger = RecordingLogger()
    blended, logits, _ = run(model, one_hot([0, 1], 3), planted_image(), substrate="fade",
                             logger=logger)
    assert blended.dtype == np.float32 and logits.dtype == np.float32
    maps = saliency_maps(logger)
    for k, (top, left, side) in enumerate(SQUARES):
        inside = square_mask(top, left, side)
        assert maps[k][inside].mean() > 5 * maps[k][~inside].mean()


def test_keras_cnn_through_a_channels_first_input():
    cnn = make_keras_cnn(num_classes=4, size=16)
    model = keras.Sequential([keras.Input((3, 16, 16)), keras.layers.Permute((2, 3, 1)), cnn])
    blended, logits, _ = run(model, one_hot([2, 0], 4), tf.random.uniform((1, 3, 16, 16)))
    assert blended.shape == (2, 3, 16, 16) and logits.shape == (2, 4)
    assert np.all(np.isfinite(blended)) and np.all(np.isfinite(logits))


def test_keras_model_is_called_as_at_inference():
    # Augmentation layers act on every call in training behaviour: the maps
    # would change from call to call and the logits would not be the model's.
    keras.utils.set_random_seed(0)
    model = keras.Sequential([
        keras.Input((3, 16, 16)), keras.layers.Permute((2, 3, 1)),
        keras.layers.RandomFlip("horizontal"), keras.layers.RandomRotation(0.2),
        make_keras_cnn(num_classes=4, size=16)])
    image = tf.random.uniform((1, 3, 16, 16), seed=2)
    runs = []
    for _ in range(2):
        logger = RecordingLogger()
        blended, logits, _ = run(model, one_hot([2, 0], 4), image, substrate="fade",
                                 logger=logger)
        runs.append((blended, logits, saliency_maps(logger)))
    for first, second in zip(*runs):
        np.testing.assert_array_equal(first, second)
    blended, logits, _ = runs[0]
    np.testing.assert_allclose(logits, model(blended, training=False).numpy(), rtol=1e-5,
                               atol=1e-5)


def test_signature_and_shared_defaults():
    f = probeflow.hierarchical_perturbation
    assert f.__name__ == "hierarchical_perturbation"
    defaults = f.__defaults__
    assert defaults[1:] == ("feature_isolation", None, "noise", "mid-range", "bilinear", -1, None,
                            None)
    assert defaults[0] == [tf.identity]
    run(ConstantModel(), one_hot([0], 3), np.random.rand(1, 3, 8, 8))
    assert f.__defaults__[0] is defaults[0] and defaults[0] == [tf.identity]
    with pytest.raises(TypeError):
        f(cfg(), ConstantModel(), one_hot([0], 3))
    with pytest.raises(TypeError):
        f(cfg(), ConstantModel(), one_hot([0], 3), np.random.rand(1, 3, 8, 8), colour="red")


@pytest.mark.parametrize(
    "image, mask, kwargs, message",
    [
        (np.random.rand(1, 3, 2, 40), one_hot([0], 3), {}, "at least 3 pixels"),
        (np.random.rand(3, 16, 16), one_hot([0], 3), {}, "batch axis"),
        (np.random.rand(2, 3, 16, 16), one_hot([0], 3), {}, "exactly one image"),
        (np.random.rand(1, 3, 16, 16), np.ones((1, 3)), {}, "exactly one 1"),
        (np.random.rand(1, 3, 16, 16), np.zeros((1, 3)), {}, "exactly one 1"),
        (np.random.rand(1, 3, 16, 16), np.zeros((0, 3)), {}, "at least one row"),
        # the mask is checked before the run logger reads its classes' names
        (np.random.rand(1, 3, 16, 16), one_hot([5], 6),
         {"config": stage_config(mode="tf"), "logger": None},
         r"^target_mask row 0 marks class 5, but the class list names 4 classes \(0 to 3\)$"),
        (np.random.rand(1, 3, 16, 16), one_hot([0, 5], 6).max(axis=0, keepdims=True),
         {"config": stage_config(mode="tf"), "logger": None}, r"exactly one 1.*; row 0 holds 2 ones \(columns 0 and 5\)$"),
        # a row without a 1 is told by what it holds, not as holding nothing
        (np.random.rand(1, 3, 16, 16), np.array([[2, 0, 0, 0]]), {},
         r"exactly one 1.*; row 0 holds no 1: its entries other than 0 are 2 \(column 0\)$"),
        # nor one that holds a 1 beside entries other than 0 as the 1's
        # class, given as a NumPy array or as a tensor
        *[(np.random.rand(1, 3, 16, 16), given, {}, message)
          for mask, message in masks_with_a_one_beside_others() for given in (mask, tf.constant(mask))],
        (np.random.rand(1, 3, 16, 16), np.zeros((2, 3)), {}, r"exactly one 1.*; row 0 holds no 1: all its entries are 0$"),
        (np.random.rand(1, 3, 16, 16), one_hot([0], 3), {"max_depth": -2}, "max_depth"),
        # What a Keras user holds: channels last. Read channels first it would
        # be an image 3 pixels wide that no level can refine.
        (np.random.rand(1, 24, 16, 3), one_hot([0], 3), {}, r"channels first.*model"),
        (np.random.rand(1, 224, 160, 4), one_hot([0], 3), {}, r"channels first.*model"),
        (np.random.rand(1, 5, 16, 1), one_hot([0], 3), {}, r"channels first.*model"),
        # an image substrate of another size than the input
        (np.random.rand(1, 3, 16, 16), one_hot([0], 3), {"substrate": np.zeros((1, 3, 8, 8))},
         r"^substrate must be .*the input's shape \(1, 3, 16, 16\) or \(3, 16, 16\), got shape "
         r"\(1, 3, 8, 8\)"),
        (np.random.rand(1, 3, 16, 16), one_hot([0], 3), {"substrate": np.zeros((1, 16, 16, 3))},
         r"^substrate must be"),
    ],
)
def test_bad_arguments(image, mask, kwargs, message):
    with pytest.raises(ValueError, match=message):
        run(ConstantModel(), mask, image, **kwargs)


# A one-hot mask marks its classes whatever its number type: ints, floats and
# bools, as a NumPy array or a tensor, give the maps of float64 rows.
@pytest.mark.parametrize("form", [
    lambda m: m.astype(np.int64), lambda m: m.astype(np.float32), lambda m: m.astype(bool),
    lambda m: tf.constant(m, dtype=tf.int64), lambda m: tf.constant(m.astype(bool)),
    lambda m: m.tolist()], ids=["int64", "float32", "bool", "int tensor", "bool tensor", "lists"])
def test_one_hot_masks_of_every_number_type_mark_their_classes(form):
    model = planted_squares(16, [(2, 2, 4), (8, 8, 4)])
    model.trainable = True
    image = np.random.default_rng(0).random((1, 3, 16, 16))
    reference, _, _ = run(model, one_hot([1, 0], 3), image, substrate="fade")
    blended, _, _ = run(model, form(one_hot([1, 0], 3)), image, substrate="fade")
    np.testing.assert_allclose(blended, reference)


# What the model or the preprocessing returns is checked at every scoring,
# as the generators check theirs: not left to a gather error, nor to maps
# made from the scores of other images or classes.
@pytest.mark.parametrize(**SCORING_MISTAKE_CASES)
def test_scores_and_substrate_are_checked(classes, shape, kwargs, message):
    model = scoring_mistake_model(ConstantModel, classes, shape)
    with pytest.raises(ValueError, match=message):
        run(model, one_hot([1, 3], 4), np.random.rand(1, 3, 16, 16), **kwargs)


class PastRange:
    """A model's logits with class 0 at +inf on every image."""

    trainable = True

    def __init__(self, inner):
        self.inner = inner

    def __call__(self, x):
        logits = self.inner(x)
        return tf.where(tf.range(logits.shape[1]) == 0, np.float32(np.inf), logits)


@pytest.mark.parametrize("case", list(NOT_FINITE_PERTURBATIONS))
def test_values_that_are_not_finite_are_said_with_their_cause(case):
    image, substrate, past_range, said = not_finite_perturbation(case)
    model = planted_squares(16, [(2, 2, 4)])
    with pytest.warns(RuntimeWarning, match=said):
        blended, _, _ = run(PastRange(model) if past_range else model, one_hot([0], 2), image,
                            substrate=substrate, type="saliency")
    assert not np.isfinite(blended).all()


def declaring_model(shape, channels_first):
    """A Keras model that declares its input, of one image without its batch
    axis, channels first or channels last."""
    keras.utils.set_random_seed(0)
    if channels_first == "permuted":  # channels first in front of channels-last layers
        return keras.Sequential([keras.Input(shape), keras.layers.Permute((2, 3, 1)),
                                 keras.layers.Conv2D(4, 1), keras.layers.GlobalAveragePooling2D(),
                                 keras.layers.Dense(3)])
    layout = "channels_first" if channels_first else "channels_last"
    return keras.Sequential([keras.Input(shape),
                             keras.layers.Conv2D(4, 1, data_format=layout),
                             keras.layers.GlobalAveragePooling2D(data_format=layout),
                             keras.layers.Dense(3)])


LOOKS_CHANNELS_LAST = r"channels first.*model"


@pytest.mark.parametrize(
    "shape, declared, message",
    [
        # the last axis is no colour count, or axis 1 is short enough for one:
        # channels first
        ((1, 4, 16, 3), None, None),
        ((1, 8, 16, 5), None, None),
        ((1, 8, 16, 2), None, "at least 3 pixels"),  # too narrow, but not for its layout
        # a colour count last beside a longer axis 1: taken for channels last,
        # square images and a side equal to axis 1 included
        ((1, 5, 16, 3), None, LOOKS_CHANNELS_LAST),
        ((1, 8, 16, 4), None, LOOKS_CHANNELS_LAST),
        ((1, 16, 8, 1), None, LOOKS_CHANNELS_LAST),
        ((1, 16, 16, 3), None, LOOKS_CHANNELS_LAST),
        ((1, 8, 8, 4), None, LOOKS_CHANNELS_LAST),
        ((1, 16, 16, 3), ("channels last", (16, 16, 3)), LOOKS_CHANNELS_LAST),
        # ...unless the model declares a channels-first input of exactly this shape
        ((1, 16, 16, 3), ("channels first", (16, 16, 3)), None),
        ((1, 8, 16, 4), ("channels first", (8, 16, 4)), None),
        ((1, 8, 16, 4), ("permuted", (8, 16, 4)), None),
        ((1, 16, 16, 3), ("channels first", (16, 16, 4)), LOOKS_CHANNELS_LAST),
        ((1, 16, 16, 3), ("channels first", (8, 16, 3)), LOOKS_CHANNELS_LAST),
    ],
)
def test_channels_last_refusal_boundaries(shape, declared, message):
    image = np.random.rand(*shape)
    layouts = {"channels first": True, "channels last": False, "permuted": "permuted"}
    model = ConstantModel() if declared is None else \
        declaring_model(declared[1], layouts[declared[0]])
    if message:
        with pytest.raises(ValueError, match=message):
            run(model, one_hot([0], 3), image)
    else:
        blended, logits, _ = run(model, one_hot([0], 3), image)
        assert blended.shape == shape and logits.shape == (1, 3)


@pytest.mark.parametrize("pack, kind", [(lambda t: (t, t), "a tuple"), (lambda t: [t], "a list"),
                                        (lambda t: {"logits": t}, "a dict")])
def test_a_model_with_several_outputs_is_named(pack, kind):
    inner = ConstantModel()

    class Packed:
        trainable = True

        def __call__(self, x):
            return pack(inner(x))

    with pytest.raises(TypeError, match=f"one tensor of logits.*{kind}"):
        run(Packed(), one_hot([0], 3), np.random.rand(1, 3, 16, 16))


@pytest.mark.parametrize(
    "x, expected",
    [
        ([2.0, 4.0, 6.0], [0.0, 0.5, 1.0]),
        ([3.0, 3.0, 3.0], [0.0, 0.0, 0.0]),
        ([1.0, 1.00005], [0.0, 0.5]),        # a range below 0.0001 is not stretched
        ([[2.0, 4.0], [6.0, 10.0]], [[0.0, 0.25], [0.5, 1.0]]),   # whole tensor, not per row
    ],
)
def test_normalise(x, expected):
    out = probeflow.normalise(tf.constant(x))
    assert isinstance(out, tf.Tensor) and out.dtype == tf.float32
    np.testing.assert_allclose(out.numpy(), expected, atol=1e-3)
    arr = probeflow.normalise(np.array(x))
    assert isinstance(arr, np.ndarray)
    np.testing.assert_allclose(arr, expected, atol=1e-3)


# ----------------------------------------------------------------- logging

@pytest.mark.parametrize("mode", ["tf", "pt"])
def test_log_calls_carry_every_value_by_keyword(mode):
    logger = RecordingLogger()
    run(planted_squares(16, [(2, 2, 4)]), one_hot([0, 1], 2), np.random.rand(1, 3, 16, 16),
        config=cfg(mode=mode), logger=logger)
    assert [(log["step"], log["final"]) for log in logger.logs] == [(50, False), (100, True)]
    # The logger lays images out by the run's mode.
    image, with_map = ((2, 16, 16, 3), (2, 16, 16, 4)) if mode == "tf" else \
        ((2, 3, 16, 16), (2, 4, 16, 16))
    for log in logger.logs:
        assert set(log) == {"step", "logits", "probs", "losses", "lrs", "transformed_input",
                            "post_proc", "post_proc_alpha_collapsed", "orig_logits", "seg_mask",
                            "final"}
        assert type(log["step"]) is int
        assert log["losses"] is None and log["orig_logits"] is None and log["seg_mask"] is None
        assert log["lrs"] == [0.0, 0.0]
        assert log["transformed_input"].shape == image                 # the blends
        assert log["post_proc"].shape == with_map                       # input + saliency
        assert log["post_proc_alpha_collapsed"].shape == image          # the normalised input
        for key in ("logits", "probs", "transformed_input", "post_proc"):
            assert isinstance(log[key], np.ndarray)
        np.testing.assert_allclose(log["probs"].sum(axis=1), 1, rtol=1e-5)


def real_config(**settings):
    from veskor.utils.config import Config

    base = {"mode": "tf", "max_steps": 10, "class_list": ["zero", "one", "two"]}
    base.update(settings)
    return Config(config=base)


@pytest.mark.parametrize("verbose", [1, 3])
def test_real_logger_writes_the_saliency_stage(tmp_path, verbose):
    from veskor.utils.runledger import Logger

    config = real_config(verbose=verbose, max_verbose=4, use_alpha=True)
    model = planted_squares(16, [(2, 2, 4), (8, 8, 6)])
    blended, _, logger = probeflow.hierarchical_perturbation(
        config=config, model=model, target_mask=one_hot([1, 0], 3),
        input=np.random.rand(1, 3, 16, 16), post_processing=[tf.identity], type="saliency",
        base_classes=None, logger=None)
    assert isinstance(logger, Logger) and logger.type == "saliency"
    columns, rows = logger.get_table()
    assert list(columns) == ["output_class", "logits", "probs", "input"]
    assert [row[0] for row in rows] == ["one", "zero"]
    for path in rows[:, -1]:
        assert (tmp_path / path).is_file()
    written = {p.name for p in (tmp_path / "vesk_files").iterdir()}
    assert "saliency_10_0_one.png" in written
    assert ("saliency_10_0_one_transformed.png" in written) == (verbose >= 3)
    logger.finish()


def test_failure_after_creating_the_logger_ends_the_job(results_service):
    config = real_config(vesk_logging=True, vesk_api_key="test-key")
    model = planted_squares(16, [(2, 2, 4)])

    def flaky(x):
        if x.shape[0] > 1:   # the unperturbed input scores; the perturbation pass fails
            raise RuntimeError("model exploded")
        return model(x)

    flaky.trainable = True
    with pytest.raises(RuntimeError, match="model exploded"):
        probeflow.hierarchical_perturbation(config, flaky, one_hot([0], 2),
                                            np.random.rand(1, 3, 16, 16))
    ends = results_service.bodies("end")
    assert len(ends) == 1
    assert ends[0]["error"] is True and "model exploded" in ends[0]["error_message"]


@pytest.mark.parametrize("twin", ["probeflow", pytest.param("saliency", marks=pytest.mark.torch)])
def test_plain_settings_mapping_is_refused_with_how_to_build_the_record(twin):
    import importlib

    module = importlib.import_module(f"veskor.vision.{twin}")
    with pytest.raises(TypeError, match=r"^config must be the run configuration record.*"
                                        r"Config\(config=settings\)"):
        module.hierarchical_perturbation({"vesk_api_key": "", "max_steps": 2}, ConstantModel(),
                                         one_hot([0], 3), np.random.rand(1, 3, 16, 16))


def test_a_progress_wrapper_only_displays():
    # It used to pick the window columns: values it yields off the grid read
    # outside the selection array (a crash), others failed or dropped windows.
    assert progress_wrapper_outcomes("probeflow") == [f"{kind} True" for kind in PROGRESS_KINDS]
