"""The PyTorch optimisation stage: `veskor.vision.generation.generator`."""

import contextlib
import os

import numpy as np
import pytest

from tests.support.frameworks import require

require("torch")
import torch  # noqa: E402

from tests.support.models import class_names, make_torch_cnn, make_torch_segmenter  # noqa: E402
from tests.support.stages import RecordingLogger, created_logger_class  # noqa: E402
from tests.support.stages import stage_config as make_config  # noqa: E402
from veskor.vision import generation  # noqa: E402

generator = generation.generator


def start(n=2, c=3, size=16, seed=0):
    rng = np.random.default_rng(seed)
    return rng.random((n, c, size, size), dtype=np.float32)


def eye_rows(n, k=4):
    return np.eye(k)[:n]


def recording_objective(seen):
    def objective(**kwargs):
        seen.append(kwargs)
        return -(kwargs["logits"] * kwargs["target_mask"]).sum(-1)
    return objective


# ---------------------------------------------------------------- contract

def test_module_namespace_and_defaults():
    d = generator.__defaults__
    assert len(d) == 11
    assert d[0] == [generation.logit_objective] and d[0][0] is generation.logit_objective
    assert d[1] is None and d[2] == [] and d[4] == []
    assert len(d[3]) == 1 and isinstance(d[3][0], torch.nn.Identity)
    assert d[5] is torch.optim.Adam
    assert d[6:] == (None, None, "prototype", None, None)
    for name in ("tqdm", "Logger", "LRFinder", "compose", "add_alpha", "torch", "F"):
        assert hasattr(generation, name), name
    assert generation.F is torch.nn.functional
    assert repr(generator).startswith("<function generator at ")


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {"nonsense": 1}),
    ((1, 2, 3, 4), {"config": 1}),
    (tuple(range(16)), {}),
])
def test_argument_errors_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        generator(*args, **kwargs)


def test_defaults_are_shared_and_never_changed(torch_cnn):
    before = list(generator.__defaults__[0])
    for _ in range(2):
        generator(make_config(max_steps=2), torch_cnn, eye_rows(1), start(1),
                  logger=RecordingLogger())
    assert generator.__defaults__[0] == before
    assert generator.__defaults__[2] == [] and generator.__defaults__[4] == []


# ---------------------------------------------------------------- results

def test_prototype_stage_result_and_side_effects(torch_cnn, capsys):
    from veskor.utils.runledger import Logger

    x = start(2).astype(np.float64)
    x_before = x.copy()
    weights_before = [p.detach().clone() for p in torch_cnn.parameters()]
    assert torch_cnn.training

    inputs, logits, logger = generator(make_config(max_steps=20, target_classes=[0, 1]),
                                     torch_cnn, eye_rows(2), x)

    assert isinstance(logger, Logger)
    assert inputs.shape == (2, 3, 16, 16) and inputs.dtype == np.float32
    assert logits.shape == (2, 4) and logits.dtype == np.float32
    # the caller's starting input is not optimised in place
    np.testing.assert_array_equal(x, x_before)
    assert not np.allclose(inputs, x_before)
    # the stage optimised towards each row's own target
    with torch.no_grad():
        before = torch_cnn(torch.tensor(x_before, dtype=torch.float32))
    assert logits[0, 0] > before[0, 0] and logits[1, 1] > before[1, 1]
    # the caller's model: evaluation mode, weights untouched, no gradients
    assert not torch_cnn.training
    for p, w in zip(torch_cnn.parameters(), weights_before):
        assert p.grad is None
        assert torch.equal(p.detach(), w)
    assert capsys.readouterr().out.count("Using device cpu\n") == 1

    # a later stage re-targets the logger it is given and hands it back
    again = generator(make_config(max_steps=1), torch_cnn, eye_rows(1), inputs[:1],
                      type="isolation", base_classes=[0], logger=logger)
    assert again[2] is logger


@pytest.mark.parametrize("kind", ["float32 array", "tensor"])
def test_starting_input_is_copied_not_optimised_in_place(torch_cnn, kind):
    # both would share memory with a plain torch.Tensor(...) conversion
    x = start(1) if kind == "float32 array" else torch.rand(1, 3, 16, 16)
    before = x.copy() if kind == "float32 array" else x.clone()
    inputs, _, _ = generator(make_config(max_steps=3), torch_cnn, eye_rows(1), x,
                             logger=RecordingLogger())
    assert np.array_equal(np.asarray(x), np.asarray(before))
    assert not np.allclose(inputs, np.asarray(before))


def test_logger_receives_arguments_as_given(torch_cnn):
    logger = RecordingLogger()
    tm = eye_rows(2)
    objectives = [generation.logit_objective]
    transforms = []
    config = make_config(max_steps=1)
    generator(config, torch_cnn, tm, start(2), objectives=objectives, transforms=transforms,
              type="isolation", base_classes=[3], logger=logger)
    (c, m, o, t, b, ty), = logger.updates
    assert c is config and m is tm and o is objectives and t is transforms
    assert b == [3] and ty == "isolation"


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text for this one")


@pytest.mark.parametrize("error, message", [
    (KeyboardInterrupt(), "KeyboardInterrupt"),
    (UnprintableError("x"), "UnprintableError"),
    # a file name the file system gave as undecodable bytes, in the text itself
    (FileNotFoundError("no image at " + os.fsdecode(b"vesk_\xff.png")),
     "no image at vesk_\\udcff.png"),
])
def test_a_failed_stage_passes_its_exception_on_unchanged(torch_cnn, monkeypatch, error,
                                                          message):
    """Whatever the exception's text, the caller gets the very exception the
    stage raised, and the logger the stage created ends with its text, or
    with its type name where it has none."""
    CreatedLogger, made = created_logger_class()

    def broken(**kwargs):
        raise error

    monkeypatch.setattr(generation, "Logger", CreatedLogger)
    with pytest.raises(type(error)) as raised:
        generator(make_config(), torch_cnn, eye_rows(1), start(1), objectives=[broken])
    assert raised.value is error
    (logger,) = made
    assert logger.finished == [{"error": True, "error_message": message}]


# ---------------------------------------------------------------- logging

@pytest.mark.parametrize("max_steps, log_freq, verbose, expected", [
    (5, 2, 1, [("verbose", 0, False), ("step", 1, False), ("verbose", 2, False),
               ("step", 3, False), ("step", 4, False), ("verbose", 4, True)]),
    (1, 1, 1, [("step", 0, False), ("verbose", 0, True)]),
    (4, 10, 0, [("verbose", 0, False), ("verbose", 3, True)]),
    (3, 1, 2, [("verbose", 0, False), ("verbose", 1, False), ("step", 2, False),
               ("verbose", 2, True)]),
])
def test_logging_cadence(torch_cnn, max_steps, log_freq, verbose, expected):
    logger = RecordingLogger()
    generator(make_config(max_steps=max_steps, log_freq=log_freq, verbose=verbose), torch_cnn,
              eye_rows(2), start(2), logger=logger)
    assert logger.cadence() == expected


def test_logged_values_are_host_arrays_of_the_documented_shapes(torch_cnn):
    logger = RecordingLogger()
    objectives = [generation.logit_objective, generation.logit_objective]
    generator(make_config(max_steps=3, log_freq=1), torch_cnn, eye_rows(3), start(3),
              objectives=objectives, objective_weights=[1.0, 3.0], logger=logger)
    for kind, _, _, values in logger.calls:
        assert values["logits"].shape == (3, 4) and values["probs"].shape == (3, 4)
        assert values["losses"].shape == (2, 3)
        # weights multiply the objective rows
        np.testing.assert_allclose(values["losses"][1], 3 * values["losses"][0], rtol=1e-5)
        assert values["lrs"] == [0.1, 0.1, 0.1]
        if kind == "verbose":
            for key in ("transformed_input", "post_proc", "collapsed"):
                assert isinstance(values[key], np.ndarray)
                assert values[key].shape == (3, 3, 16, 16)
            assert values["orig_logits"].shape == (3, 4)
            assert values["seg_mask"] is None
            assert values["collapsed"] is not values["post_proc"]
            np.testing.assert_array_equal(values["collapsed"], values["post_proc"])
        np.testing.assert_allclose(values["probs"].sum(1), 1, rtol=1e-5)


@pytest.mark.parametrize("type, renewed", [("prototype", True), ("isolation", False),
                                           ("saliency", False), ("baseline", False)])
def test_probabilities_tracked_only_in_prototype_stages(torch_cnn, type, renewed):
    logger = RecordingLogger()
    generator(make_config(max_steps=4, log_freq=1, lr=0.5, isolation_lr=0.5), torch_cnn,
              eye_rows(1), start(1), type=type, logger=logger)
    first = logger.calls[0][3]["probs"]
    last = logger.calls[-1][3]["probs"]
    assert (not np.allclose(first, last)) == renewed
    orig = torch.softmax(torch.tensor(logger.calls[0][3]["orig_logits"]), -1).numpy()
    if not renewed:
        np.testing.assert_allclose(last, orig, rtol=1e-5)


# ---------------------------------------------------------------- step rules

@pytest.mark.parametrize("type, clamped", [("isolation", True), ("saliency", True),
                                           ("prototype", False)])
def test_logit_clamp(torch_cnn, type, clamped):
    seen = []
    generator(make_config(max_steps=8, lr=0.5, isolation_lr=0.5, logit_clamp=True), torch_cnn,
              eye_rows(1), start(1), objectives=[recording_objective(seen)], type=type,
              logger=RecordingLogger())
    assert len(seen) == 8
    assert set(seen[0]) == {"input", "orig_input", "orig_logits", "all_logits", "logits",
                            "target_mask", "alpha_mask"}
    over = [bool((kw["logits"] > kw["orig_logits"] + 1e-6).any()) for kw in seen]
    if clamped:
        assert not any(over)
        # the stored logits are not clamped
        assert any(bool((kw["all_logits"] > kw["orig_logits"] + 1e-6).any()) for kw in seen)
    else:
        assert any(over)


def test_objectives_see_other_inputs_starting_logits_in_step_zero(torch_cnn):
    seen = []
    generator(make_config(max_steps=1), torch_cnn, eye_rows(2), start(2),
              objectives=[recording_objective(seen)], logger=RecordingLogger())
    first = seen[0]
    assert first["all_logits"].shape == (2, 4)
    torch.testing.assert_close(first["all_logits"][1:].detach(), seen[1]["orig_logits"])
    assert first["target_mask"].shape == (1, 4) and first["orig_input"].shape[0] == 2
    assert first["alpha_mask"] is None


def constant_objective(value):
    def objective(input, **kwargs):
        # a constant loss whose gradient still moves every pixel
        return value + (input - input.detach()).sum().reshape(1)
    return objective


@pytest.mark.parametrize("value, halts", [(0.009, True), (0.01, False), (0.5, False)])
def test_baseline_halt(torch_cnn, value, halts):
    logger = RecordingLogger()
    x = start(1)
    inputs, _, _ = generator(make_config(max_steps=3, log_freq=1), torch_cnn, np.zeros((1, 4)),
                             x, objectives=[constant_objective(value)], type="baseline",
                             logger=logger)
    assert np.array_equal(inputs, x) == halts
    # every step is logged, halted or not
    assert logger.cadence() == [("verbose", 0, False), ("verbose", 1, False),
                                ("step", 2, False), ("verbose", 2, True)]


def test_baseline_halt_with_several_inputs_waits_for_the_first_steps_losses(torch_cnn):
    # A halt at the first input of the first step would leave the others with
    # nothing to log.
    logger = RecordingLogger()
    x = start(2)
    inputs, logits, _ = generator(make_config(max_steps=2, log_freq=1), torch_cnn,
                                  np.zeros((2, 4)), x, objectives=[constant_objective(0.001)],
                                  type="baseline", logger=logger)
    assert inputs.shape == x.shape and logits.shape == (2, 4)
    assert not np.array_equal(inputs, x)  # step 0 updated every input before the test
    assert logger.cadence() == [("verbose", 0, False), ("step", 1, False), ("verbose", 1, True)]


class ScriptedFinder:
    """Records its construction; at step `rewind_at` rewinds and picks a new rate."""

    made = []
    rewind_at = 2

    def __init__(self, *args):
        self.args = args
        ScriptedFinder.made.append(self)

    def update(self, i, lr, input, losses):
        assert losses.shape == (1, 1)
        if i == self.rewind_at:
            with torch.no_grad():
                input.copy_(self.args[0])
            return 0.5, input
        return lr, input


def test_learning_rate_sweep_and_rewind(torch_cnn, monkeypatch):
    ScriptedFinder.made = []
    monkeypatch.setattr(generation, "LRFinder", ScriptedFinder)
    logger = RecordingLogger()
    x = start(2)
    config = make_config(max_steps=3, log_freq=1, find_lr_steps=2, num_lr_windows=2,
                         min_lr=0.01, max_lr=1.0, lr=0.3)
    inputs, _, _ = generator(config, torch_cnn, eye_rows(2), x, logger=logger)
    assert len(ScriptedFinder.made) == 2
    for ix, finder in enumerate(ScriptedFinder.made):
        snapshot, min_lr, max_lr, windows, steps, stop, mode, label = finder.args
        assert torch.equal(snapshot, torch.tensor(x[ix:ix + 1]))
        assert (min_lr, max_lr, windows, steps, mode, label) == (
            0.01, 1.0, 2, 2, "pt", f"label_{ix}")
    # the sweep starts at the lowest rate; the finder's rate is taken over
    assert logger.calls[0][3]["lrs"] == [0.01, 0.01]
    assert logger.calls[-1][3]["lrs"] == [0.5, 0.5]
    # the rewind shows in the result: the parameters are the finder's snapshot
    np.testing.assert_array_equal(inputs, x)


@pytest.mark.parametrize("type", ["isolation", "saliency"])
def test_no_sweep_outside_prototype_and_baseline(torch_cnn, monkeypatch, type):
    ScriptedFinder.made = []
    monkeypatch.setattr(generation, "LRFinder", ScriptedFinder)
    logger = RecordingLogger()
    config = make_config(max_steps=3, log_freq=1, find_lr_steps=2, num_lr_windows=2,
                         isolation_lr=0.2)
    generator(config, torch_cnn, eye_rows(1), start(1), type=type, logger=logger)
    assert ScriptedFinder.made == []
    assert logger.calls[-1][3]["lrs"] == [0.2]


def test_real_learning_rate_finder_ends_its_sweep(torch_cnn, capsys):
    logger = RecordingLogger()
    config = make_config(max_steps=6, log_freq=100, find_lr_steps=4, num_lr_windows=2,
                         min_lr=0.01, max_lr=1.0)
    generator(config, torch_cnn, eye_rows(1), start(1), logger=logger)
    assert "Setting lr for label_0 to " in capsys.readouterr().out
    chosen = logger.calls[-1][3]["lrs"][0]
    assert any(chosen == pytest.approx(lr) for lr in (0.01, 0.1, 1.0))


# ---------------------------------------------------------------- input mask

def pixel_changes(inputs, x):
    return ~np.isclose(inputs, x)


@pytest.mark.parametrize("layout", ["one", "one_batched", "batch"])
def test_input_mask_limits_the_optimised_pixels(torch_cnn, layout):
    x = start(2)
    mask = np.zeros((2, 3, 16, 16), np.float32)
    mask[:, :, :8] = 1  # top half may change
    if layout == "batch":
        mask[1] = 0
        mask[1, :, 8:] = 1  # row 1: bottom half instead
        given = torch.tensor(mask)
    elif layout == "one":
        given = torch.tensor(mask[0])
    else:
        given = mask[:1]  # host arrays are accepted too
    inputs, _, _ = generator(make_config(max_steps=3), torch_cnn, eye_rows(2), x,
                             input_mask=given, logger=RecordingLogger())
    changed = pixel_changes(inputs, x)
    expected = mask.astype(bool) if layout == "batch" else np.broadcast_to(mask[:1] > 0, x.shape)
    assert not changed[~expected].any()
    assert changed[expected].mean() > 0.5


@pytest.mark.parametrize("mask_shape", [(2, 4, 8, 8), (2, 1, 8, 8), (1, 8, 8), (4, 8, 8)])
def test_input_mask_in_alpha_only_stages_masks_the_alpha(torch_cnn, mask_shape):
    x = start(2, c=4, size=8)
    mask = np.zeros(mask_shape, np.float32)
    mask[..., :4, :] = 1
    inputs, _, _ = generator(make_config(max_steps=3, alpha_only=True, logit_clamp=False), torch_cnn,
                             eye_rows(2),
                             x, transforms=[generation.add_alpha()], input_mask=mask,
                             type="isolation", logger=RecordingLogger())
    np.testing.assert_array_equal(inputs[:, :3], x[:, :3])
    changed = pixel_changes(inputs[:, 3], x[:, 3])
    assert not changed[:, 4:].any() and changed[:, :4].any()


@pytest.mark.parametrize("mask_shape", [(3, 3, 16, 16), (2, 2, 16, 16), (16, 16), (2, 1, 16, 16)])
def test_input_mask_of_another_shape_is_refused_before_anything_happens(torch_cnn, capsys,
                                                                        mask_shape):
    logger = RecordingLogger()
    with pytest.raises(ValueError, match=r"input_mask.*\(3, 16, 16\).*\(2, 3, 16, 16\)"):
        generator(make_config(), torch_cnn, eye_rows(2), start(2),
                  input_mask=torch.ones(mask_shape), logger=logger)
    assert logger.updates == [] and capsys.readouterr().out == ""
    assert torch_cnn.training


@pytest.mark.parametrize("value, words", [(np.nan, "finite values"), (2.0, "got values from 1.0 to 2.0"),
                                          (-0.5, "got values from -0.5 to 1.0")])
def test_input_mask_values_outside_0_to_1_are_refused_before_anything_happens(torch_cnn, capsys,
                                                                              value, words):
    logger = RecordingLogger()
    mask = torch.ones(2, 3, 16, 16)
    mask[0, 0, 0, 0] = value
    with pytest.raises(ValueError, match=rf"^input_mask must hold .*{words}"):
        generator(make_config(), torch_cnn, eye_rows(2), start(2), input_mask=mask,
                  logger=logger)
    assert logger.updates == [] and capsys.readouterr().out == ""


# ---------------------------------------------------------------- settings

def set_vision(config, **values):
    for key, value in values.items():
        setattr(config.vision_config, key, value)
    return config


@pytest.mark.parametrize("settings, n, match", [
    ({"max_steps": 0}, 1, "max_steps"),
    ({"log_freq": 0}, 1, "log_freq"),
    ({}, 0, "at least one input"),
    ({"find_lr_steps": 5, "max_steps": 4}, 1, "find_lr_steps"),
    # a sweep of whole windows that fills the stage would never end
    ({"find_lr_steps": 10, "num_lr_windows": 2}, 1, r"find_lr_steps .*fewer than"),
    ({"find_lr_steps": 3, "num_lr_windows": 4}, 1, "num_lr_windows"),
    ({"find_lr_steps": 3, "num_lr_windows": 0}, 1, "num_lr_windows"),
    ({"find_lr_steps": 2, "num_lr_windows": 2, "min_lr": 0.0}, 1, "min_lr"),
])
def test_settings_are_checked_before_side_effects(torch_cnn, capsys, settings, n, match):
    logger = RecordingLogger()
    config = set_vision(make_config(max_steps=10), **settings)
    with pytest.raises(ValueError, match=match):
        generator(config, torch_cnn, np.zeros((n, 4)), start(max(n, 1))[:n], logger=logger)
    assert logger.updates == [] and capsys.readouterr().out == ""
    assert torch_cnn.training


@pytest.mark.tf
def test_a_keras_model_is_refused_by_name():
    from tests.support.models import make_keras_cnn

    logger = RecordingLogger()
    with pytest.raises(TypeError, match=r"Keras.*mode=\"tf\""):
        generator(make_config(), make_keras_cnn(size=16), eye_rows(1), start(1), logger=logger)
    assert logger.updates == []


@pytest.mark.parametrize("kwargs, match", [
    ({"objectives": []}, "objectives"),
    ({"objective_weights": [1.0, 2.0, 3.0]}, "objective_weights"),
    ({"target_mask": eye_rows(2)}, "target_mask"),
    ({"input": np.zeros((3, 16, 16))}, r"\(N, C, H, W\)"),
])
def test_arguments_are_checked_before_side_effects(torch_cnn, kwargs, match):
    logger = RecordingLogger()
    call = dict(config=make_config(), model=torch_cnn, target_mask=eye_rows(1),
                input=start(1), objectives=[generation.logit_objective] * 2, logger=logger)
    call.update(kwargs)
    with pytest.raises(ValueError, match=match):
        generator(**call)
    assert logger.updates == [] and torch_cnn.training


def test_sweep_settings_are_not_read_outside_sweep_stages(torch_cnn):
    config = set_vision(make_config(max_steps=2), find_lr_steps=None, num_lr_windows=0)
    generator(config, torch_cnn, eye_rows(1), start(1), type="isolation",
              logger=RecordingLogger())


# ---------------------------------------------------------------- alpha and models

def alpha_mean(input, **kwargs):
    return input[:, -1].mean().reshape(1)


def test_alpha_only_stage_optimises_alpha_and_preprocesses_once(torch_cnn):
    x = start(2, c=4, size=8)
    x[:, 3] = 1.0  # opaque at the start: compositing returns the colour itself
    logger = RecordingLogger()
    inputs, logits, _ = generator(
        make_config(max_steps=3, alpha_only=True, log_freq=1, logit_clamp=False), torch_cnn,
        eye_rows(2), x,
        objectives=[alpha_mean], transforms=[generation.add_alpha()],
        preprocessing=[lambda t: t * 2], type="isolation", logger=logger)
    assert inputs.shape == x.shape and logits.shape == (2, 4)
    # colour channels stay the raw starting colour; only the alpha moved
    np.testing.assert_array_equal(inputs[:, :3], x[:, :3])
    assert not np.allclose(inputs[:, 3], x[:, 3])
    # the model input is the raw colour preprocessed once (step 0: alpha still 1)
    seen = logger.calls[0][3]["transformed_input"]
    np.testing.assert_allclose(seen, 2 * x[:, :3], rtol=1e-6)


class Shifted(torch.nn.Module):
    """A CNN behind a shift of the image by -0.5, made in place on what the
    model is handed (`in_place`) or on a new tensor."""

    def __init__(self, in_place):
        super().__init__()
        self.inner, self.in_place = make_torch_cnn(), in_place

    def forward(self, x):
        return self.inner(x.sub_(0.5) if self.in_place else x - 0.5)


def normalise(in_place):
    from torchvision.transforms import Normalize
    return Normalize([0.5, 0.4, 0.3], [0.25, 0.25, 0.25], inplace=in_place)


# The caller's preprocessing and model may change in place what they are
# handed, also without transforms, where the step hands on the optimised
# input itself: the stage runs as with their out-of-place forms.
@pytest.mark.parametrize("make", [
    lambda in_place: (make_torch_cnn(), {"preprocessing": [normalise(in_place)]}),
    lambda in_place: (Shifted(in_place), {"preprocessing": None}),
    # what the model is handed is logged as the image it saw
    lambda in_place: (Shifted(in_place), {"preprocessing": [normalise(False)]}),
], ids=["preprocessing", "model", "model behind preprocessing"])
def test_functions_that_change_their_argument_in_place_change_nothing_of_ours(make):
    x = start(2, size=8)
    results = []
    for in_place in (True, False):
        model, kwargs = make(in_place)
        logger = RecordingLogger()
        inputs, logits, _ = generator(make_config(log_freq=1), model, eye_rows(2),
                                      x, transforms=[], logger=logger, **kwargs)
        seen = logger.calls[0][3]["transformed_input"]
        results.append((inputs, logits, seen))
    for changed, kept in zip(*results):
        np.testing.assert_array_equal(changed, kept)


def test_objectives_of_the_callers_may_change_their_arguments(torch_cnn):
    alpha_mask = torch.ones(16, 16)
    sums = []

    def objective(meddles):
        def score(input, orig_input, orig_logits, all_logits, logits, target_mask, alpha_mask):
            loss = -(logits * target_mask.clone()).sum(-1)
            if meddles:
                kept = (orig_input, orig_logits, target_mask, alpha_mask)
                sums.append([float(t.sum()) for t in kept])
                for t in kept + (input, all_logits):
                    t.add_(1.0)
            return loss
        return score

    results = []
    for meddles in (True, False):
        inputs, logits, _ = generator(make_config(max_steps=3), torch_cnn, eye_rows(2), start(2),
                                      objectives=[objective(meddles), generation.minimise_hf],
                                      alpha_mask=alpha_mask, logger=RecordingLogger())
        results.append((inputs, logits))
    # every turn is handed the same values, and the caller's mask stays
    assert len(sums) == 6 and sums[2:] == sums[:2] + sums[:2]   # two inputs, three steps
    assert torch.equal(alpha_mask, torch.ones(16, 16))
    for changed, kept in zip(*results):
        np.testing.assert_array_equal(changed, kept)


def test_use_alpha_stage_composites_for_the_collapsed_image(torch_cnn):
    x = start(1, c=4)
    x[:, 3] = 1.0  # opaque: compositing keeps the colour
    logger = RecordingLogger()
    add_alpha = generation.add_alpha()
    generator(make_config(max_steps=2, use_alpha=True, log_freq=1), torch_cnn, eye_rows(1), x,
              transforms=[add_alpha], logger=logger)
    values = logger.calls[0][3]
    assert values["post_proc"].shape == (1, 4, 16, 16)
    assert values["collapsed"].shape == (1, 3, 16, 16)
    assert values["transformed_input"].shape == (1, 3, 16, 16)


def test_segmentation_model(torch_segmenter):
    logger = RecordingLogger()
    x = start(2)
    inputs, logits, _ = generator(make_config(max_steps=2, log_freq=1,
                                              class_list=class_names(3)),
                                  torch_segmenter, np.eye(3)[:2], x, logger=logger)
    assert logits.shape == (2, 3)
    with torch.no_grad():
        raw = torch_segmenter(torch.tensor(x))
    orig = logger.calls[0][3]["orig_logits"]
    np.testing.assert_allclose(orig, raw.amax(dim=(2, 3)).numpy(), rtol=1e-5)
    for kind, _, _, values in logger.calls:
        if kind == "verbose":
            seg = values["seg_mask"]
            assert seg.shape == (2, 3, 16, 16)
            np.testing.assert_allclose(seg.sum(1), 1, rtol=1e-5)


def test_segmentation_model_with_alpha_gets_the_composited_image():
    model = make_torch_segmenter(in_channels=3)
    x = start(1, c=4)
    logger = RecordingLogger()
    generator(make_config(max_steps=2, log_freq=1, use_alpha=True, class_list=class_names(3)),
              model, np.eye(3)[:1], x, transforms=[generation.add_alpha()], logger=logger)
    assert logger.calls[-1][3]["seg_mask"].shape == (1, 3, 16, 16)


# ---------------------------------------------------------------- with the run logger

@pytest.mark.parametrize("make_model", [make_torch_cnn, make_torch_segmenter])
def test_prototype_then_isolation_with_the_run_logger(make_model, tmp_path):
    from veskor.utils.runledger import Logger

    model = make_model(num_classes=3)
    config = make_config(verbose=2, max_steps=3, log_freq=1, class_list=class_names(3),
                         target_classes=[0, 2], use_alpha=True)
    x = start(2, c=4)
    x[:, 3] = 1.0
    protos, logits, logger = generator(
        config, model, np.eye(3)[[0, 2]], x, transforms=[generation.add_alpha()],
        post_processing=[], logger=None)
    assert isinstance(logger, Logger) and protos.shape == (2, 4, 16, 16)
    columns, rows = logger.get_table()
    assert list(columns)[:2] == ["output_class", "target_class"] and len(rows) == 6

    config.vision_config.alpha_only = True
    iso = np.repeat(protos[:1], 2, axis=0)
    iso[:, 3] = 1.0
    masks, iso_logits, same = generator(
        config, model, np.eye(3)[[0, 1]], iso, transforms=[generation.add_alpha()],
        preprocessing=None, type="isolation", base_classes=[0], logger=logger)
    assert same is logger and masks.shape == (2, 4, 16, 16) and iso_logits.shape == (2, 3)
    np.testing.assert_array_equal(masks[:, :3], iso[:, :3])
    files = sorted(p.name for p in (tmp_path / "vesk_files").glob("*.png"))
    assert any(f.startswith("prototype_") for f in files)
    assert any(f.startswith("isolation_") for f in files)
    if make_model is make_torch_segmenter:
        assert any("segmentation" in f for f in files)


# ---------------------------------------------------------------- the caller's mode

def raising_objective(**kwargs):
    raise KeyError("from the objective")


@pytest.mark.parametrize("mode", [torch.no_grad, torch.inference_mode])
@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_stage_records_gradients_under_the_callers_mode_and_gives_it_back(torch_cnn, mode,
                                                                         fails):
    objectives = [raising_objective] if fails else [generation.logit_objective]
    with mode():
        x = torch.rand(1, 3, 16, 16)  # made under the caller's mode
        before = (torch.is_grad_enabled(), torch.is_inference_mode_enabled())
        with pytest.raises(KeyError, match="from the objective") if fails \
                else contextlib.nullcontext():
            inputs, logits, _ = generator(make_config(max_steps=3), torch_cnn, eye_rows(1), x,
                                          objectives=objectives, logger=RecordingLogger())
        assert (torch.is_grad_enabled(), torch.is_inference_mode_enabled()) == before
    if not fails:
        assert not np.allclose(inputs, x.numpy())
        assert logits[0, 0] > torch_cnn(x.clone())[0, 0].item()


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16, torch.bfloat16])
def test_model_of_another_floating_type_is_optimised_in_float32(dtype):
    model = make_torch_cnn().to(dtype)
    x = start(1)
    inputs, logits, logger = generator(make_config(max_steps=5), model, eye_rows(1), x,
                                       logger=RecordingLogger())
    assert inputs.dtype == np.float32 and logits.dtype == np.float32
    # the logged logits are float32 as well, and the target's logit has grown
    verbose = [c for c in logger.calls if c[0] == "verbose"]
    assert all(c[3]["logits"].dtype == np.float32 for c in verbose)
    with torch.no_grad():
        first = model(torch.tensor(x).to(dtype)).float()
    assert logits[0, 0] > first[0, 0].item()
