"""Hierarchical perturbation on the PyTorch backend (veskor.vision.saliency)."""

import re
import types

import numpy as np
import pytest

from tests.support.frameworks import require

require("torch")
import torch  # noqa: E402
from torch import nn  # noqa: E402

from tests.support.stages import (NOT_FINITE_PERTURBATIONS, PROGRESS_KINDS,  # noqa: E402
                                  SCORING_MISTAKE_CASES, check_index_refusal,
                                  masks_with_a_one_beside_others, not_finite_perturbation,
                                  progress_wrapper_outcomes, scoring_mistake_model, stage_config)
from veskor.vision import saliency  # noqa: E402


class RecordingLogger:
    """Stands in for the run logger: keeps every re-targeting and logged step."""

    def __init__(self):
        self.updates = []
        self.logs = []

    def update(self, *args):
        self.updates.append(args)

    def verbose_log(self, **kwargs):
        self.logs.append(kwargs)


class ConstantModel(nn.Module):
    """Logits that ignore the image, so no window ever lowers them: every
    window of every level is then selected."""

    def __init__(self, num_classes=3):
        super().__init__()
        self.num_classes = num_classes

    def forward(self, x):
        return torch.zeros(x.shape[0], self.num_classes) + 0.0 * x.sum()


class PlantedSquares(nn.Module):
    """Class k's logit is the mean brightness inside square k, so only that
    square's pixels matter for it."""

    def __init__(self, size, squares):
        super().__init__()
        height, width = size if isinstance(size, tuple) else (size, size)
        weights = torch.zeros(len(squares) + 1, 1, height, width)
        for k, (top, left, side) in enumerate(squares):
            weights[k, 0, top:top + side, left:left + side] = 1.0 / side**2
        self.register_buffer("weights", weights)

    def forward(self, x):
        return torch.einsum("nchw,kchw->nk", x, self.weights.expand(-1, x.shape[1], -1, -1))


def cfg(max_steps=100):
    return types.SimpleNamespace(device="cpu", max_steps=max_steps)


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
    return saliency.hierarchical_perturbation(config or cfg(), model, mask, image, logger=logger,
                                              **kwargs)


def saliency_maps(logger):
    """The final log's per-class saliency maps (last channel of post_proc)."""
    return logger.logs[-1]["post_proc"][:, -1]


# ----------------------------------------------------------------- grid and levels

class CoverageModel(nn.Module):
    """Constant logits (every window is selected at every level) that keeps,
    per level, how many copies it saw and how often each pixel was replaced.
    With the "fade" substrate a blend of nothing salient is all zeros, which
    marks the end of a level."""

    def __init__(self):
        super().__init__()
        self.levels = []
        self.fresh = True

    def forward(self, x):
        replaced = (x == 0).any(dim=1)
        if bool(replaced.all()):            # the level's blends
            self.fresh = True
        elif x.shape[0] > 1 or bool(replaced.any()):
            if self.fresh:
                self.levels.append({"copies": 0, "times": 0, "first": replaced[0]})
                self.fresh = False
            level = self.levels[-1]
            level["copies"] += x.shape[0]
            level["times"] = level["times"] + replaced.sum(dim=0)
        return torch.zeros(x.shape[0], 2) + 0.0 * x.sum()


@pytest.mark.parametrize(
    "height, width, cells",
    [
        (224, 224, [8, 16, 32, 64]),
        (100, 140, [6, 12, 24, 48]),
        (100, 100, [6, 12, 24, 48]),
        (64, 48, [6, 12, 24]),
        (4, 4, [2]),
        (3, 3, []),
    ],
)
def test_grid_and_window_count_per_level(monkeypatch, height, width, cells):
    monkeypatch.setattr(saliency, "batch_size", 256)
    image = torch.rand(1, 1, height, width) + 0.5
    model = CoverageModel()
    logger = RecordingLogger()
    run(model, one_hot([1, 0], 2), image, substrate="fade", logger=logger)

    assert [level["copies"] for level in model.levels] == [(n + 1) ** 2 for n in cells]
    for n, level in zip(cells, model.levels):
        # Every cell lies in two windows along each axis, so every pixel is
        # replaced exactly four times: no row or column is left out, whatever
        # the remainder of the size by the grid.
        assert level["times"].min() == level["times"].max() == 4
        # The first window is the top-left corner cell, on the level's edges.
        first = level["first"]
        rows = first.any(dim=1).nonzero().max().item() + 1
        cols = first.any(dim=0).nonzero().max().item() + 1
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
    model = ConstantModel()
    logger = RecordingLogger()
    run(model, one_hot([0], 3), torch.rand(1, 3, 16, 16), max_depth=max_depth, logger=logger)
    assert len(logger.logs) == levels
    assert logger.logs[-1]["step"] == 100 and logger.logs[-1]["final"] is True


def test_max_depth_zero_gives_zero_saliency():
    sub = torch.rand(1, 3, 16, 16)
    logger = RecordingLogger()
    blended, _, _ = run(PlantedSquares(16, [(0, 0, 4)]), one_hot([0], 2), torch.rand(1, 3, 16, 16),
                        max_depth=0, substrate=sub, logger=logger)
    assert np.all(saliency_maps(logger) == 0)
    assert torch.equal(blended, sub.expand(1, -1, -1, -1))
    assert [(log["step"], log["final"]) for log in logger.logs] == [(0, True)]


# ----------------------------------------------------------------- the map itself

@pytest.mark.parametrize("threshold_mode", ["mid-range", "mean", "anything-else"])
def test_planted_square_is_found(threshold_mode):
    model = PlantedSquares(32, SQUARES)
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
    squares = PlantedSquares(32, SQUARES)
    squares.weights.neg_()
    logger = RecordingLogger()
    # Fading the bright square raises this class's (negated) logit everywhere.
    run(squares, one_hot([0], 3), planted_image(), substrate="fade", logger=logger)
    assert np.all(saliency_maps(logger) == 0)


def test_other_threshold_text_behaves_as_mid_range():
    model = PlantedSquares(32, SQUARES)
    results = []
    for mode in ("mid-range", "no-such-mode"):
        torch.manual_seed(3)
        results.append(run(model, one_hot([0, 1], 3), planted_image(), threshold_mode=mode))
    assert torch.equal(results[0][0], results[1][0])
    assert torch.equal(results[0][1], results[1][1])


def test_var_mode_with_one_class_still_refines():
    model = PlantedSquares(32, SQUARES)
    logger = RecordingLogger()
    run(model, one_hot([0], 3), planted_image(), substrate="fade", threshold_mode="var",
        logger=logger)
    # Population variance of one value is 0, so the first level keeps every
    # window and the run reaches its last level.
    assert len(logger.logs) == 3 and logger.logs[-1]["step"] == 100
    assert saliency_maps(logger)[0].max() > 0


def test_window_saliency_stays_on_replaced_pixels():
    # A single salient pixel at the far bottom-right corner of a size that is
    # no multiple of the grid: the map must be there, not shifted inwards.
    size = 30
    model = PlantedSquares(size, [(size - 1, size - 1, 1)])
    image = np.full((1, 1, size, size), 0.5)
    logger = RecordingLogger()
    run(model, one_hot([0], 2), image, substrate="fade", interp_mode="nearest", logger=logger)
    m = saliency_maps(logger)[0]
    assert m[size - 1, size - 1] == m.max() > 0
    # Nearest-mode window maps are exactly the replaced blocks: everything
    # outside the windows that hold the pixel stays zero.
    assert m[: size // 2].max() == 0 and m[:, : size // 2].max() == 0


@pytest.mark.parametrize("batch_size", [1, 5])
def test_batches_give_the_map_of_one_copy_at_a_time(monkeypatch, batch_size):
    model = PlantedSquares(32, SQUARES)
    image = planted_image()
    outs = []
    for bs in (batch_size, 1 << 30):
        monkeypatch.setattr(saliency, "batch_size", bs)
        logger = RecordingLogger()
        torch.manual_seed(0)
        blended, logits, _ = run(model, one_hot([0, 1], 3), image, logger=logger)
        outs.append((blended, logits, saliency_maps(logger)))
    torch.testing.assert_close(outs[0][0], outs[1][0], rtol=1e-4, atol=1e-5)
    torch.testing.assert_close(outs[0][1], outs[1][1], rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(outs[0][2], outs[1][2], rtol=1e-4, atol=1e-5)


def test_batch_size_must_be_positive(monkeypatch):
    monkeypatch.setattr(saliency, "batch_size", 0)
    with pytest.raises(ValueError, match="batch_size"):
        run(ConstantModel(), one_hot([0], 3), torch.rand(1, 3, 8, 8))


# ----------------------------------------------------------------- failures inside the region

class Exploding(nn.Module):
    """Scores the unperturbed input, then fails on the first perturbed batch."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def forward(self, x):
        if x.shape[0] > 1:
            raise self.error
        return torch.zeros(x.shape[0], 3) + 0.0 * x.sum()


@pytest.mark.parametrize(
    "model, substrate, error, message",
    [
        # A tensor operation of the library fails: no Python frame, no traceback.
        (ConstantModel(), torch.rand(1, 3, 16, 16, dtype=torch.complex64), NotImplementedError,
         "complex"),
        (Exploding(KeyError("model exploded")), "fade", KeyError, "model exploded"),
    ],
)
def test_error_inside_the_region_restores_gradients(model, substrate, error, message):
    assert torch.is_grad_enabled()
    with pytest.raises(error, match=message) as raised:
        run(model, one_hot([0], 3), torch.rand(1, 3, 16, 16), substrate=substrate)
    if isinstance(model, Exploding):
        assert raised.value is model.error
    assert torch.is_grad_enabled()
    # The caller's next training step still records gradients.
    weight = nn.Parameter(torch.ones(2))
    (weight * 3).sum().backward()
    assert torch.equal(weight.grad, torch.full((2,), 3.0))


def test_region_keeps_a_caller_setting_of_no_gradients():
    with torch.no_grad():
        run(ConstantModel(), one_hot([0], 3), torch.rand(1, 3, 8, 8))
        assert not torch.is_grad_enabled()
    assert torch.is_grad_enabled()


# ----------------------------------------------------------------- per-pixel models

def test_per_pixel_model_is_scored_by_its_per_class_maximum(torch_segmenter):
    image = torch.rand(1, 3, 20, 24)

    class SpatialMax(nn.Module):
        def __init__(self, seg):
            super().__init__()
            self.seg = seg

        def forward(self, x):
            return self.seg(x).amax(dim=(2, 3))

    results = []
    for model in (torch_segmenter, SpatialMax(torch_segmenter)):
        logger = RecordingLogger()
        torch.manual_seed(5)
        blended, logits, _ = run(model, one_hot([2, 0], 3), image, logger=logger)
        results.append((blended, logits, saliency_maps(logger)))
    (blended, logits, maps), (blended_ref, logits_ref, maps_ref) = results
    assert logits.shape == (2, 3) and maps.max() > 0
    torch.testing.assert_close(blended, blended_ref)
    torch.testing.assert_close(logits, logits_ref)
    np.testing.assert_allclose(maps, maps_ref, rtol=1e-5, atol=1e-6)


# ----------------------------------------------------------------- preprocessing and types

def normalising(x):
    return (x - 0.45) / 0.2


class Preprocessed(nn.Module):
    """The model with the preprocessing built in: what the model sees when
    it is called through the preprocessing."""

    def __init__(self, model, prep):
        super().__init__()
        self.model, self.prep = model, prep

    def forward(self, x):
        return self.model(self.prep(x))


@pytest.mark.parametrize("prep", [normalising, lambda x: x.mean(dim=1, keepdim=True)],
                         ids=["normalising", "grey"])
def test_model_is_called_through_the_preprocessing(prep):
    model = PlantedSquares(32, SQUARES)
    results = []
    # a list of one callable, or the callable itself, as generate takes it
    for m, kwargs in ((model, {"preprocessing": [prep]}), (model, {"preprocessing": prep}),
                      (Preprocessed(model, prep), {})):
        logger = RecordingLogger()
        torch.manual_seed(3)
        blended, logits, _ = run(m, one_hot([0, 1], 3), planted_image(), logger=logger, **kwargs)
        results.append((blended, logits, saliency_maps(logger)))
    (blended, logits, maps), single, (blended_ref, logits_ref, maps_ref) = results
    for given, same in zip(single, results[0]):
        np.testing.assert_array_equal(np.asarray(given), np.asarray(same))
    # the image is perturbed as given, and scored as the model sees it
    assert blended.shape == (2, 3, 32, 32)
    torch.testing.assert_close(blended, blended_ref)
    torch.testing.assert_close(logits, logits_ref)
    torch.testing.assert_close(logits, model(prep(blended)))
    np.testing.assert_allclose(maps, maps_ref, rtol=1e-5, atol=1e-6)


class Shifted(nn.Module):
    """PlantedSquares behind a shift of the image by -0.5, made in place on
    what the model is handed (`in_place`) or on a new tensor."""

    def __init__(self, in_place):
        super().__init__()
        self.inner, self.in_place = PlantedSquares(32, SQUARES), in_place

    def forward(self, x):
        return self.inner(x.sub_(0.5) if self.in_place else x - 0.5)


def in_place_normalise(in_place):
    from torchvision.transforms import Normalize
    return Normalize([0.5, 0.4, 0.3], [0.25, 0.25, 0.25], inplace=in_place)


# The caller's preprocessing and model may change in place what they are
# handed: neither the caller's image nor the blends change, and the result is
# that of their out-of-place forms.
@pytest.mark.parametrize("make", [
    lambda in_place: (PlantedSquares(32, SQUARES), {"preprocessing": in_place_normalise(in_place)}),
    lambda in_place: (Shifted(in_place), {}),
], ids=["preprocessing", "model"])
def test_functions_that_change_their_argument_in_place_change_nothing_of_ours(make):
    results = []
    for in_place in (True, False):
        model, kwargs = make(in_place)
        image = torch.tensor(planted_image(), dtype=torch.float32)
        given = image.clone()
        logger = RecordingLogger()
        blended, logits, _ = run(model, one_hot([0, 1], 3), image, substrate="fade",
                                 logger=logger, **kwargs)
        assert torch.equal(image, given)
        assert 0 <= blended.min() and blended.max() <= 1
        results.append((blended, logits, saliency_maps(logger)))
    for changed, kept in zip(*results):
        np.testing.assert_array_equal(np.asarray(changed), np.asarray(kept))


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16, torch.bfloat16])
def test_model_of_another_floating_type(dtype):
    logger = RecordingLogger()
    blended, logits, _ = run(PlantedSquares(32, SQUARES).to(dtype), one_hot([0, 1], 3),
                             planted_image(), substrate="fade", logger=logger)
    assert blended.dtype == torch.float32 and logits.dtype == torch.float32
    # the planted squares are found whatever the model's precision
    maps = saliency_maps(logger)
    for k, (top, left, side) in enumerate(SQUARES):
        inside = square_mask(top, left, side)
        assert maps[k][inside].mean() > 5 * maps[k][~inside].mean()


def test_float32_model_with_float64_logits():
    model = Preprocessed(PlantedSquares(32, SQUARES), lambda x: x)
    model.forward = lambda x: PlantedSquares.forward(model.model, x).double()
    blended, logits, _ = run(model, one_hot([0, 1], 3), planted_image())
    assert logits.dtype == torch.float32 and blended.shape == (2, 3, 32, 32)


@pytest.mark.parametrize("image, prep", [
    (lambda: torch.from_numpy(planted_image()), None),
    (planted_image, lambda x: x.double()),
], ids=["float64 image tensor", "preprocessing that returns float64"])
def test_float32_model_takes_float64_input_in_its_own_type(image, prep):
    logger = RecordingLogger()
    blended, logits, _ = run(PlantedSquares(32, SQUARES), one_hot([0, 1], 3), image(),
                             substrate="fade", logger=logger, preprocessing=prep)
    assert logits.dtype == torch.float32 and blended.shape == (2, 3, 32, 32)
    maps = saliency_maps(logger)
    for k, (top, left, side) in enumerate(SQUARES):
        inside = square_mask(top, left, side)
        assert maps[k][inside].mean() > 5 * maps[k][~inside].mean()


# ----------------------------------------------------------------- substrates

def test_substrates():
    image = torch.rand(1, 3, 16, 16)
    model = ConstantModel()   # nothing is salient: every blend is the substrate
    blended, _, _ = run(model, one_hot([0, 2], 3), image, substrate="fade")
    assert torch.equal(blended, torch.zeros(2, 3, 16, 16))

    own = torch.full((1, 3, 16, 16), 0.25)
    blended, _, _ = run(model, one_hot([0], 3), image, substrate=own)
    assert torch.equal(blended[0], own[0])

    torch.manual_seed(7)
    blended, _, _ = run(model, one_hot([0], 3), image, substrate="noise")
    torch.manual_seed(7)
    assert torch.equal(blended[0], torch.rand(1, 3, 16, 16)[0])

    blended, _, _ = run(model, one_hot([0], 3), image, substrate="blur")
    from torchvision.transforms.functional import gaussian_blur
    torch.testing.assert_close(blended[0], gaussian_blur(image, 5)[0])

    with pytest.raises(ValueError, match="substrate"):
        run(model, one_hot([0], 3), image, substrate="smudge")

    # an image substrate as an array, or a tensor of another type
    for given in (np.full((1, 3, 16, 16), 0.25), own.double()):
        blended, _, _ = run(model, one_hot([0], 3), image, substrate=given)
        assert blended.dtype == torch.float32 and torch.equal(blended[0], own[0])


# ----------------------------------------------------------------- contract

def test_result_types_and_shapes():
    model = PlantedSquares((20, 24), [(2, 2, 4), (10, 10, 4), (0, 12, 5)])
    logger = RecordingLogger()
    image = np.random.default_rng(0).random((1, 3, 20, 24))   # float64 host array
    blended, logits, returned = saliency.hierarchical_perturbation(
        cfg(), model, one_hot([3, 1, 1], 4), image, logger=logger)
    assert returned is logger
    assert blended.shape == (3, 3, 20, 24) and blended.dtype == torch.float32
    assert logits.shape == (3, 4)
    for t in (blended, logits):
        assert isinstance(t, torch.Tensor) and not t.requires_grad and t.grad_fn is None
    # Two rows naming the same class give the same map.
    torch.testing.assert_close(blended[1], blended[2])
    assert not model.training

    config, mask, objectives, transforms, base, stage = logger.updates[0]
    assert objectives == [] and len(transforms) == 1 and isinstance(transforms[0], nn.Identity)
    assert base is None and stage == "feature_isolation"


def test_signature_and_shared_defaults():
    f = saliency.hierarchical_perturbation
    assert f.__name__ == "hierarchical_perturbation"
    defaults = f.__defaults__
    assert defaults[1:] == ("feature_isolation", None, "noise", "mid-range", "bilinear", -1, None,
                            None)
    assert isinstance(defaults[0], list) and isinstance(defaults[0][0], nn.Identity)
    assert f.__defaults__[0] is defaults[0]
    with pytest.raises(TypeError):
        f(cfg(), ConstantModel(), one_hot([0], 3))
    with pytest.raises(TypeError):
        f(cfg(), ConstantModel(), one_hot([0], 3), torch.rand(1, 3, 8, 8), colour="red")


@pytest.mark.parametrize(
    "image, mask, kwargs, message",
    [
        (torch.rand(1, 3, 2, 40), one_hot([0], 3), {}, "at least 3 pixels"),
        (torch.rand(3, 16, 16), one_hot([0], 3), {}, "batch axis"),
        (torch.rand(2, 3, 16, 16), one_hot([0], 3), {}, "exactly one image"),
        (torch.rand(1, 3, 16, 16), np.ones((1, 3)), {}, "exactly one 1"),
        # the mask is checked before the run logger reads its classes' names
        (torch.rand(1, 3, 16, 16), one_hot([5], 6), {"config": stage_config(), "logger": None},
         r"^target_mask row 0 marks class 5, but the class list names 4 classes \(0 to 3\)$"),
        (torch.rand(1, 3, 16, 16), one_hot([0, 5], 6).max(axis=0, keepdims=True),
         {"config": stage_config(), "logger": None}, r"exactly one 1.*; row 0 holds 2 ones \(columns 0 and 5\)$"),
        # a row without a 1 is told by what it holds, not as holding nothing
        (torch.rand(1, 3, 16, 16), np.array([[2, 0, 0, 0]]), {},
         r"exactly one 1.*; row 0 holds no 1: its entries other than 0 are 2 \(column 0\)$"),
        # nor one that holds a 1 beside entries other than 0 as the 1's
        # class, given as a NumPy array or as a tensor
        *[(torch.rand(1, 3, 16, 16), given, {}, message)
          for mask, message in masks_with_a_one_beside_others() for given in (mask, torch.tensor(mask))],
        (torch.rand(1, 3, 16, 16), np.zeros((2, 3)), {}, r"exactly one 1.*; row 0 holds no 1: all its entries are 0$"),
        (torch.rand(1, 3, 16, 16), one_hot([0], 3), {"max_depth": -2}, "max_depth"),
        # an image substrate of another size than the input
        (torch.rand(1, 3, 16, 16), one_hot([0], 3), {"substrate": torch.zeros(1, 3, 8, 8)},
         r"^substrate must be .*the input's shape \(1, 3, 16, 16\) or \(3, 16, 16\), got shape "
         r"\(1, 3, 8, 8\)"),
    ],
)
def test_bad_arguments(image, mask, kwargs, message):
    with pytest.raises(ValueError, match=message):
        run(ConstantModel(), mask, image, **kwargs)


# A one-hot mask marks its classes whatever its number type: ints, floats and
# bools, as a NumPy array or a tensor, give the maps of float64 rows.
@pytest.mark.parametrize("form", [
    lambda m: m.astype(np.int64), lambda m: m.astype(np.float32), lambda m: m.astype(bool),
    lambda m: torch.tensor(m, dtype=torch.int64), lambda m: torch.tensor(m, dtype=torch.bool),
    lambda m: m.tolist()], ids=["int64", "float32", "bool", "int tensor", "bool tensor", "lists"])
def test_one_hot_masks_of_every_number_type_mark_their_classes(form):
    model = PlantedSquares(16, [(2, 2, 4), (8, 8, 4)])
    image = np.random.default_rng(0).random((1, 3, 16, 16))
    reference, _, _ = run(model, one_hot([1, 0], 3), image, substrate="fade")
    blended, _, _ = run(model, form(one_hot([1, 0], 3)), image, substrate="fade")
    torch.testing.assert_close(blended, reference)


# What the model or the preprocessing returns is checked at every scoring,
# as the generators check theirs: not left to a gather error, nor to maps
# made from the scores of other images or classes.
@pytest.mark.parametrize(**SCORING_MISTAKE_CASES)
def test_scores_and_substrate_are_checked(classes, shape, kwargs, message):
    model = scoring_mistake_model(ConstantModel, classes, shape)
    with pytest.raises(ValueError, match=message):
        run(model, one_hot([1, 3], 4), torch.rand(1, 3, 16, 16), **kwargs)


class PastRange(nn.Module):
    """A model's logits with class 0 at +inf on every image."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        logits = self.inner(x)
        return torch.where(torch.arange(logits.shape[1]) == 0, torch.inf, logits)


@pytest.mark.parametrize("case", list(NOT_FINITE_PERTURBATIONS))
def test_values_that_are_not_finite_are_said_with_their_cause(case):
    image, substrate, past_range, said = not_finite_perturbation(case)
    model = PlantedSquares(16, [(2, 2, 4)])
    with pytest.warns(RuntimeWarning, match=said):
        blended, _, _ = run(PastRange(model) if past_range else model, one_hot([0], 2), image,
                            substrate=substrate, type="saliency")
    assert not torch.isfinite(blended).all()


# An argument whose __index__ raises, or whose value no C long holds, is
# refused with the interpreter's own index error or an OverflowError naming it.
def test_index_arguments_that_cannot_be_counts():
    check_index_refusal(__name__, "saliency", "torch", "torch.rand(1, 3, 8, 8)",
                        ["max_depth", "batch_size"], ["torch.tensor(2.0)", "2**70", "-2**70"])


@pytest.mark.parametrize("pack, kind", [(lambda t: (t, t), "a tuple"), (lambda t: [t], "a list"),
                                        (lambda t: {"logits": t}, "a dict"),
                                        (lambda t: t.numpy(), "a NumPy array")])
def test_a_model_with_several_outputs_is_named(pack, kind):
    inner = ConstantModel()

    class Packed(nn.Module):
        trainable = True

        def forward(self, x):
            return pack(inner(x))

    with pytest.raises(TypeError, match=f"one tensor of logits.*{kind}"):
        run(Packed(), one_hot([0], 3), torch.rand(1, 3, 16, 16))


def test_normalise():
    a = np.array([[2.0, 4.0], [6.0, 10.0]])
    np.testing.assert_allclose(saliency.normalise(a), (a - 2) / 8)
    t = torch.tensor([1.0, 1.00001])
    out = saliency.normalise(t)
    assert isinstance(out, torch.Tensor)
    torch.testing.assert_close(out, (t - 1) * 10000)   # range below 0.0001 is not stretched
    assert np.all(saliency.normalise(np.full(4, 3.0)) == 0)


# ----------------------------------------------------------------- logging

def test_log_calls_carry_every_value_by_keyword():
    logger = RecordingLogger()
    run(PlantedSquares(16, [(2, 2, 4)]), one_hot([0, 1], 2), torch.rand(1, 3, 16, 16),
        logger=logger)
    assert len(logger.logs) == 2
    for log in logger.logs:
        assert set(log) == {"step", "logits", "probs", "losses", "lrs", "transformed_input",
                            "post_proc", "post_proc_alpha_collapsed", "orig_logits", "seg_mask",
                            "final"}
        assert type(log["step"]) is int
        assert log["losses"] is None and log["orig_logits"] is None and log["seg_mask"] is None
        assert log["lrs"] == [0.0, 0.0]
        assert log["transformed_input"].shape == (2, 3, 16, 16)   # the blends
        assert log["post_proc"].shape == (2, 4, 16, 16)           # input + saliency channel
        assert log["post_proc_alpha_collapsed"].shape == (2, 3, 16, 16)
        for key in ("logits", "probs", "transformed_input", "post_proc"):
            assert isinstance(log[key], np.ndarray)
        np.testing.assert_allclose(log["probs"].sum(axis=1), 1, rtol=1e-5)


@pytest.mark.parametrize("verbose", [1, 2, 3, 4])
def test_real_logger_at_every_verbosity(tmp_path, verbose):
    from veskor.utils.config import Config
    from veskor.utils.runledger import Logger

    config = Config(config={"verbose": verbose, "max_verbose": 4, "max_steps": 10,
                            "class_list": ["zero", "one", "two"], "use_alpha": True})
    model = PlantedSquares(16, [(2, 2, 4), (8, 8, 6)])
    blended, _, logger = saliency.hierarchical_perturbation(
        config=config, model=model, target_mask=one_hot([1, 0], 3), input=torch.rand(1, 3, 16, 16),
        post_processing=[nn.Identity()], type="saliency", base_classes=None, logger=None)
    assert isinstance(logger, Logger) and logger.type == "saliency"
    columns, rows = logger.get_table()
    assert list(columns) == ["output_class", "logits", "probs", "input"]
    assert [row[0] for row in rows] == ["one", "zero"]
    for path in rows[:, -1]:
        assert (tmp_path / path).is_file()
    written = {p.name for p in (tmp_path / "vesk_files").iterdir()}
    assert "saliency_10_0_one.png" in written
    assert ("saliency_10_0_one_transformed.png" in written) == (verbose >= 3)


@pytest.mark.parametrize("model_name, classes_name", [("torch_cnn", "class_list4"),
                                                      ("torch_segmenter", "class_list3")])
def test_generate_with_hipe_on_samples(request, model_name, classes_name):
    from veskor.vision.engine import generate

    model = request.getfixturevalue(model_name)
    class_list = request.getfixturevalue(classes_name)
    config = {"vesk_api_key": "key", "use_hipe": True, "input_dim": [3, 16, 16], "verbose": 1}
    samples = torch.rand(2, 3, 16, 16)
    table, results = generate("hipe", model, class_list, config, samples=samples,
                              target_classes=[2, 0], mode="pt")
    assert len(results["isolations"]) == 2
    for iso in results["isolations"]:
        assert isinstance(iso, torch.Tensor) and iso.shape == (2, 3, 16, 16)
        assert not iso.requires_grad
    assert set(table["output_class"]) == {"class_2", "class_0"}
    assert all(str(path).startswith("vesk_files/saliency_") for path in table["input"])
    # A row's logit and probability are both the blended image's, not the sample's.
    rows = table.sort_index()
    for s, blends in enumerate(results["isolations"]):
        with torch.no_grad():
            logits = model(blends)
        if logits.dim() == 4:
            logits = logits.amax(dim=(2, 3))
        probs = torch.softmax(logits, dim=-1)
        for k, c in enumerate([2, 0]):
            row = rows.iloc[2 * s + k]
            assert row["output_class"] == f"class_{c}"
            np.testing.assert_allclose([row["logits"], row["probs"]],
                                       [logits[k, c].item(), probs[k, c].item()], rtol=1e-4)


def samples_with_inf():
    samples = torch.rand(3, 3, 16, 16)
    samples[:, 1, 5, 5] = float("inf")
    return samples


# name: (model given the run's CNN, samples, what the warning says)
RUN_NOT_FINITE_CASES = {
    "samples hold inf": (lambda cnn: cnn, samples_with_inf,
                         r"its blended images \(.*\) and their logits \(.*\), since its input "
                         r"image holds inf, which every blend carries: .* Check that the input "
                         r"image holds finite values\.$"),
    # Class 0 is not isolated: only the blends' logits of it are not finite.
    "model past float range": (PastRange, lambda: torch.rand(3, 3, 16, 16),
                               r"the logits of its blended images \(inf\); its blended images are "
                               r"finite, but the model's logits of them are not: .* Check the "
                               r"model and the preprocessing\.$"),
}


# Said once for the run, as of any other stage, not once per sample.
@pytest.mark.parametrize("case", list(RUN_NOT_FINITE_CASES))
def test_generate_says_once_what_was_not_finite(case, torch_cnn, class_list4):
    from veskor.vision.engine import generate

    model, samples, message = RUN_NOT_FINITE_CASES[case]
    config = {"vesk_api_key": "key", "use_hipe": True, "input_dim": [3, 16, 16], "verbose": 1}
    with pytest.warns(RuntimeWarning, match="not finite") as record:
        generate("hipe", model(torch_cnn), class_list4, config, samples=samples(),
                 target_classes=[1], mode="pt")
    said = [str(w.message) for w in record if "not finite" in str(w.message)]
    assert len(said) == 1, said
    assert re.match(r'veskor: the "saliency" stage ended with values that are not finite in '
                    + message, said[0]), said[0]


def test_a_progress_wrapper_only_displays():
    # It used to pick the window columns: values it yields off the grid read
    # outside the selection array (a crash), others failed or dropped windows.
    assert progress_wrapper_outcomes("saliency") == [f"{kind} True" for kind in PROGRESS_KINDS]
