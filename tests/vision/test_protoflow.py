"""The TensorFlow optimisation stage: `veskor.vision.protoflow.generator`."""

import numpy as np
import pytest

from tests.support.frameworks import require
from tests.support.models import class_names, make_keras_cnn, make_torch_cnn

require("tf")
import tensorflow as tf  # noqa: E402

from tests.support.stages import RecordingLogger, created_logger_class, stage_config  # noqa: E402
from veskor.vision import protoflow  # noqa: E402

generator = protoflow.generator

try:
    # The models here are tiny: extra threads only contend with each other
    # (and with the other pytest-xdist workers). Too late once TensorFlow has
    # run an operation in this process, which is harmless.
    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
except RuntimeError:
    pass


def make_config(**settings):
    return stage_config(**{"mode": "tf", **settings})


@pytest.fixture(scope="module")
def cnn():
    # One model for the module: a stage never changes its weights (checked
    # below), only its `trainable` flag.
    return make_keras_cnn(size=16)


def fresh_cnn(num_classes=4, channels=3):
    return make_keras_cnn(num_classes=num_classes, size=16, channels=channels)


def make_keras_segmenter(num_classes=3, channels=3, seed=0):
    """(N, 16, 16, channels) -> per-pixel logits (N, 8, 8, num_classes)."""
    import keras

    keras.utils.set_random_seed(seed)
    return keras.Sequential([
        keras.Input((16, 16, channels)),
        keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
        keras.layers.Conv2D(num_classes, 3, padding="same", strides=2),
    ])


def start(n=2, c=3, size=16, seed=0):
    rng = np.random.default_rng(seed)
    return rng.random((n, size, size, c), dtype=np.float32)


def eye_rows(n, k=4):
    return np.eye(k)[:n]


def recording_objective(seen):
    def objective(**kwargs):
        seen.append(kwargs)
        return -tf.reduce_sum(kwargs["logits"] * tf.cast(kwargs["target_mask"], tf.float32), -1)
    return objective


def model_logits(model, x):
    return model(tf.convert_to_tensor(x, tf.float32)).numpy()


# ---------------------------------------------------------------- contract

def test_module_namespace_and_defaults():
    d = generator.__defaults__
    assert len(d) == 11
    assert d[0] == [protoflow.logit_objective] and d[0][0] is protoflow.logit_objective
    assert d[1] is None and d[2] == [] and d[4] == []
    assert d[3] == [tf.identity] and d[3][0] is tf.identity
    assert d[5] is tf.optimizers.Adam
    assert d[6:] == (None, None, "prototype", None, None)
    for name in ("tqdm", "tf", "Logger", "LRFinder", "compose", "add_alpha", "minimise_hf",
                 "normalise_each"):
        assert hasattr(protoflow, name), name
    assert protoflow.tf is tf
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


def test_defaults_are_shared_and_never_changed(cnn):
    before = [list(generator.__defaults__[k]) for k in (0, 2, 3, 4)]
    for _ in range(2):
        generator(make_config(max_steps=1), cnn, eye_rows(1), start(1), logger=RecordingLogger())
    assert [generator.__defaults__[k] for k in (0, 2, 3, 4)] == before


# ---------------------------------------------------------------- results

def test_prototype_stage_result_and_side_effects(capsys):
    from veskor.utils.runledger import Logger

    model = fresh_cnn()
    assert model.trainable
    x = start(2).astype(np.float64)
    x_before = x.copy()
    weights_before = [w.copy() for w in model.get_weights()]

    inputs, logits, logger = generator(make_config(max_steps=20, target_classes=[0, 1]),
                                     model, eye_rows(2), x)

    assert isinstance(logger, Logger)
    assert isinstance(inputs, np.ndarray) and isinstance(logits, np.ndarray)
    assert inputs.shape == (2, 16, 16, 3) and inputs.dtype == np.float32
    assert logits.shape == (2, 4) and logits.dtype == np.float32
    # the caller's starting input is not optimised in place
    np.testing.assert_array_equal(x, x_before)
    assert not np.allclose(inputs, x_before)
    # the stage optimised towards each row's own target
    before = model_logits(model, x_before)
    assert logits[0, 0] > before[0, 0] and logits[1, 1] > before[1, 1]
    # the returned logits are those of the returned inputs as last evaluated
    # (no transforms here, so the model reproduces them)
    np.testing.assert_allclose(model_logits(model, inputs), logits, rtol=1e-4, atol=1e-5)
    # the caller's model: untrainable, weights untouched; nothing printed
    # beyond the progress bar (which goes to stderr)
    assert model.trainable is False
    for w, b in zip(model.get_weights(), weights_before):
        np.testing.assert_array_equal(w, b)
    assert capsys.readouterr().out == ""

    # a later stage re-targets the logger it is given and hands it back
    again = generator(make_config(max_steps=1), model, eye_rows(1), inputs[:1],
                      type="isolation", base_classes=[0], logger=logger)
    assert again[2] is logger


@pytest.mark.parametrize("kind", ["variable", "float64 tensor"])
def test_tensor_inputs_are_converted_and_not_optimised_in_place(cnn, kind):
    x = tf.Variable(start(1)) if kind == "variable" else tf.constant(start(1), tf.float64)
    before = x.numpy().copy()
    mask = tf.ones((1, 16, 16, 3), tf.float64)
    inputs, _, _ = generator(make_config(max_steps=3), cnn, tf.constant(eye_rows(1)), x,
                             input_mask=mask, logger=RecordingLogger())
    np.testing.assert_array_equal(x.numpy(), before)
    assert inputs.dtype == np.float32 and not np.allclose(inputs, before)


def test_logger_receives_arguments_as_given(cnn):
    logger = RecordingLogger()
    tm = eye_rows(2)
    objectives = [protoflow.logit_objective]
    transforms = []
    config = make_config(max_steps=1)
    generator(config, cnn, tm, start(2), objectives=objectives, transforms=transforms,
              type="isolation", base_classes=[3], logger=logger)
    (c, m, o, t, b, ty), = logger.updates
    assert c is config and m is tm and o is objectives and t is transforms
    assert b == [3] and ty == "isolation"


def test_a_stage_that_fails_finishes_the_logger_it_created(cnn, monkeypatch):
    CreatedLogger, made = created_logger_class()

    def broken(**kwargs):
        raise RuntimeError("objective broke")

    monkeypatch.setattr(protoflow, "Logger", CreatedLogger)
    with pytest.raises(RuntimeError, match="objective broke"):
        generator(make_config(), cnn, eye_rows(1), start(1), objectives=[broken])
    (logger,) = made
    assert logger.finished == [{"error": True, "error_message": "objective broke"}]

    # a logger the caller passed in is the caller's to finish
    given = CreatedLogger(None, eye_rows(1), [], [], None, "prototype")
    with pytest.raises(RuntimeError):
        generator(make_config(), cnn, eye_rows(1), start(1), objectives=[broken], logger=given)
    assert given.finished == []


# ---------------------------------------------------------------- logging

@pytest.mark.parametrize("max_steps, log_freq, verbose, expected", [
    (5, 2, 1, [("verbose", 0, False), ("step", 1, False), ("verbose", 2, False),
               ("step", 3, False), ("step", 4, False), ("verbose", 4, True)]),
    (1, 1, 1, [("step", 0, False), ("verbose", 0, True)]),
    (4, 10, 0, [("verbose", 0, False), ("verbose", 3, True)]),
    (3, 1, 2, [("verbose", 0, False), ("verbose", 1, False), ("step", 2, False),
               ("verbose", 2, True)]),
])
def test_logging_cadence(cnn, max_steps, log_freq, verbose, expected):
    logger = RecordingLogger()
    generator(make_config(max_steps=max_steps, log_freq=log_freq, verbose=verbose), cnn,
              eye_rows(2), start(2), logger=logger)
    assert logger.cadence() == expected


def test_logged_values_are_host_arrays_of_the_documented_shapes(cnn):
    logger = RecordingLogger()
    objectives = [protoflow.logit_objective, protoflow.logit_objective]
    generator(make_config(max_steps=3, log_freq=1), cnn, eye_rows(3), start(3),
              objectives=objectives, objective_weights=[1.0, 3.0], logger=logger)
    for kind, step, _, values in logger.calls:
        assert isinstance(step, int)
        assert values["logits"].shape == (3, 4) and values["probs"].shape == (3, 4)
        assert values["losses"].shape == (2, 3)
        # weights multiply the objective rows
        np.testing.assert_allclose(values["losses"][1], 3 * values["losses"][0], rtol=1e-5)
        assert values["lrs"] == [0.1, 0.1, 0.1]
        if kind == "verbose":
            for key in ("transformed_input", "post_proc", "collapsed"):
                assert isinstance(values[key], np.ndarray)
                assert values[key].shape == (3, 16, 16, 3)
            assert values["orig_logits"].shape == (3, 4)
            assert values["seg_mask"] is None
            np.testing.assert_array_equal(values["collapsed"], values["post_proc"])
        np.testing.assert_allclose(values["probs"].sum(1), 1, rtol=1e-5)


def test_logged_inputs_are_those_the_model_saw_before_the_update(cnn):
    logger = RecordingLogger()
    x = start(1)
    generator(make_config(max_steps=2, log_freq=1, lr=0.5), cnn, eye_rows(1), x, logger=logger)
    first, last = logger.calls[0][3], logger.calls[-1][3]
    # step 0 logs the starting input, not the one its update produced
    np.testing.assert_array_equal(first["post_proc"], x)
    assert not np.allclose(last["post_proc"], x)


@pytest.mark.parametrize("type, renewed", [("prototype", True), ("isolation", False),
                                           ("saliency", False), ("baseline", False)])
def test_probabilities_tracked_only_in_prototype_stages(cnn, type, renewed):
    logger = RecordingLogger()
    generator(make_config(max_steps=4, log_freq=1, lr=0.5, isolation_lr=0.5), cnn,
              eye_rows(1), start(1), type=type, logger=logger)
    first = logger.calls[0][3]["probs"]
    last = logger.calls[-1][3]["probs"]
    assert (not np.allclose(first, last)) == renewed
    orig = tf.nn.softmax(logger.calls[0][3]["orig_logits"], -1).numpy()
    if not renewed:
        np.testing.assert_allclose(last, orig, rtol=1e-5)


# ---------------------------------------------------------------- step rules

@pytest.mark.parametrize("type, clamped", [("isolation", True), ("saliency", True),
                                           ("prototype", False)])
def test_logit_clamp(cnn, type, clamped):
    seen = []
    generator(make_config(max_steps=6, lr=0.5, isolation_lr=0.5, logit_clamp=True), cnn,
              eye_rows(1), start(1), objectives=[recording_objective(seen)], type=type,
              logger=RecordingLogger())
    assert len(seen) == 6
    assert set(seen[0]) == {"input", "orig_input", "orig_logits", "all_logits", "logits",
                            "target_mask", "alpha_mask"}
    over = [bool(np.any(kw["logits"].numpy() > kw["orig_logits"].numpy() + 1e-6))
            for kw in seen]
    if clamped:
        assert not any(over)
        # the stored logits are not clamped
        assert any(bool(np.any(kw["all_logits"].numpy() > kw["orig_logits"].numpy() + 1e-6))
                   for kw in seen)
    else:
        assert any(over)


def test_objectives_see_other_inputs_starting_logits_in_step_zero(cnn):
    seen = []
    generator(make_config(max_steps=1), cnn, eye_rows(2), start(2),
              objectives=[recording_objective(seen)], logger=RecordingLogger())
    first = seen[0]
    assert first["all_logits"].shape == (2, 4)
    np.testing.assert_allclose(first["all_logits"][1:].numpy(), seen[1]["orig_logits"].numpy())
    assert first["target_mask"].shape == (1, 4) and first["target_mask"].dtype == tf.float32
    assert first["orig_input"].shape == (2, 16, 16, 3) and first["input"].shape == (1, 16, 16, 3)
    assert first["alpha_mask"] is None


def constant_objective(value):
    def objective(input, **kwargs):
        # a constant loss whose gradient still moves every pixel
        return value + tf.reshape(tf.reduce_sum(input - tf.stop_gradient(input)), (1,))
    return objective


@pytest.mark.parametrize("value, halts", [(0.009, True), (0.01, False), (0.5, False)])
def test_baseline_halt(cnn, value, halts):
    logger = RecordingLogger()
    x = start(1)
    inputs, _, _ = generator(make_config(max_steps=3, log_freq=1), cnn, np.zeros((1, 4)),
                             x, objectives=[constant_objective(value)], type="baseline",
                             logger=logger)
    assert np.array_equal(inputs, x) == halts
    # every step is logged, halted or not
    assert logger.cadence() == [("verbose", 0, False), ("verbose", 1, False),
                                ("step", 2, False), ("verbose", 2, True)]


def test_baseline_halt_of_several_inputs_waits_for_every_input(cnn):
    # Input 1 has no losses before its first turn, so step 0 cannot halt at
    # input 0; from then on the mean of both (below the bar) halts at input 0.
    logger = RecordingLogger()
    x = start(2)
    inputs, _, _ = generator(make_config(max_steps=3, log_freq=1), cnn, np.zeros((2, 4)), x,
                             objectives=[constant_objective(0.005)], type="baseline",
                             logger=logger)
    assert not np.array_equal(inputs[0], x[0])
    np.testing.assert_array_equal(inputs[1], x[1])
    assert logger.cadence() == [("verbose", 0, False), ("verbose", 1, False),
                                ("step", 2, False), ("verbose", 2, True)]
    assert all(values["losses"].shape == (1, 2) for _, _, _, values in logger.calls)


class ScriptedFinder:
    """Records its construction; at step `rewind_at` rewinds and picks a new rate."""

    made = []
    rewind_at = 2

    def __init__(self, *args):
        self.args = args
        ScriptedFinder.made.append(self)

    def update(self, i, lr, input, losses):
        assert tuple(losses.shape) == (1, 1)
        if i == self.rewind_at:
            input.assign(self.args[0])
            return 0.5, input
        return lr, input


def test_learning_rate_sweep_and_rewind(cnn, monkeypatch):
    ScriptedFinder.made = []
    monkeypatch.setattr(protoflow, "LRFinder", ScriptedFinder)
    logger = RecordingLogger()
    x = start(2)
    config = make_config(max_steps=4, log_freq=1, find_lr_steps=2, num_lr_windows=2,
                         min_lr=0.01, max_lr=1.0, lr=0.3)
    generator(config, cnn, eye_rows(2), x, logger=logger)
    assert len(ScriptedFinder.made) == 2
    for ix, finder in enumerate(ScriptedFinder.made):
        snapshot, min_lr, max_lr, windows, steps, stop, mode, label = finder.args
        assert not isinstance(snapshot, tf.Variable)
        np.testing.assert_array_equal(snapshot.numpy(), x[ix:ix + 1])
        assert (min_lr, max_lr, windows, steps, mode, label) == (
            0.01, 1.0, 2, 2, "tf", f"label_{ix}")
    # the sweep starts at the lowest rate; the finder's rate is taken over
    assert logger.calls[0][3]["lrs"] == [0.01, 0.01]
    assert logger.calls[-1][3]["lrs"] == [0.5, 0.5]
    # the rewind shows in the next step's input: the finder's snapshot
    np.testing.assert_array_equal(logger.calls[-1][3]["post_proc"], x)


def test_rewound_rate_reaches_the_optimiser(cnn, monkeypatch):
    made = []

    class RecordingAdam(tf.optimizers.Adam):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.rates = []
            made.append(self)

        def apply_gradients(self, pairs, *args, **kwargs):
            self.rates.append(float(self.learning_rate))
            return super().apply_gradients(pairs, *args, **kwargs)

    ScriptedFinder.made = []
    monkeypatch.setattr(protoflow, "LRFinder", ScriptedFinder)
    config = make_config(max_steps=4, find_lr_steps=2, num_lr_windows=2, min_lr=0.01,
                         max_lr=1.0)
    generator(config, cnn, eye_rows(1), start(1), optim=RecordingAdam,
              logger=RecordingLogger())
    (opt,) = made
    assert opt.rates == pytest.approx([0.01, 0.01, 0.01, 0.5])


@pytest.mark.parametrize("type", ["isolation", "saliency"])
def test_no_sweep_outside_prototype_and_baseline(cnn, monkeypatch, type):
    ScriptedFinder.made = []
    monkeypatch.setattr(protoflow, "LRFinder", ScriptedFinder)
    logger = RecordingLogger()
    config = make_config(max_steps=3, log_freq=1, find_lr_steps=2, num_lr_windows=2,
                         isolation_lr=0.2)
    generator(config, cnn, eye_rows(1), start(1), type=type, logger=logger)
    assert ScriptedFinder.made == []
    assert logger.calls[-1][3]["lrs"] == [0.2]


def test_real_learning_rate_finder_ends_its_sweep(cnn, capsys):
    logger = RecordingLogger()
    config = make_config(max_steps=6, log_freq=100, find_lr_steps=4, num_lr_windows=2,
                         min_lr=0.01, max_lr=1.0)
    generator(config, cnn, eye_rows(1), start(1), logger=logger)
    assert "Setting lr for label_0 to " in capsys.readouterr().out
    chosen = logger.calls[-1][3]["lrs"][0]
    assert any(chosen == pytest.approx(lr) for lr in (0.01, 0.1, 1.0))


# ---------------------------------------------------------------- input mask

def pixel_changes(inputs, x):
    return ~np.isclose(inputs, x)


@pytest.mark.parametrize("layout", ["one", "one_batched", "batch"])
def test_input_mask_limits_the_optimised_pixels(cnn, layout):
    x = start(2)
    mask = np.zeros((2, 16, 16, 3), np.float32)
    mask[:, :8] = 1  # top half may change
    if layout == "batch":
        mask[1] = 0
        mask[1, 8:] = 1  # row 1: bottom half instead
        given = tf.constant(mask)
    elif layout == "one":
        given = mask[0]
    else:
        given = mask[:1]
    inputs, _, _ = generator(make_config(max_steps=3), cnn, eye_rows(2), x,
                             input_mask=given, logger=RecordingLogger())
    changed = pixel_changes(inputs, x)
    expected = mask.astype(bool) if layout == "batch" else np.broadcast_to(mask[:1] > 0, x.shape)
    assert not changed[~expected].any()
    assert changed[expected].mean() > 0.5


@pytest.mark.parametrize("mask_shape", [(2, 8, 8, 4), (2, 8, 8, 1), (8, 8, 1), (8, 8, 4)])
def test_input_mask_in_alpha_only_stages_masks_the_alpha(mask_shape):
    model = make_keras_cnn(size=8)
    x = start(2, c=4, size=8)
    mask = np.zeros(mask_shape, np.float32)
    mask[..., :4, :, :] = 1  # top half of the rows may change
    inputs, _, _ = generator(make_config(max_steps=3, alpha_only=True, logit_clamp=False), model,
                             eye_rows(2), x, transforms=[protoflow.add_alpha()], input_mask=mask,
                             type="isolation", logger=RecordingLogger())
    np.testing.assert_array_equal(inputs[..., :3], x[..., :3])
    changed = pixel_changes(inputs[..., 3], x[..., 3])
    assert not changed[:, 4:].any() and changed[:, :4].any()


@pytest.mark.parametrize("mask_shape", [(3, 16, 16, 3), (2, 16, 16, 2), (16, 16),
                                        (2, 16, 16, 1)])
def test_input_mask_of_another_shape_is_refused_before_anything_happens(capsys, mask_shape):
    model = fresh_cnn()
    logger = RecordingLogger()
    with pytest.raises(ValueError, match=r"input_mask.*\(16, 16, 3\).*\(2, 16, 16, 3\)"):
        generator(make_config(), model, eye_rows(2), start(2),
                  input_mask=np.ones(mask_shape), logger=logger)
    assert logger.updates == [] and capsys.readouterr().out == ""
    assert model.trainable


@pytest.mark.parametrize("value, words", [(np.nan, "finite values"), (2.0, "got values from 1.0 to 2.0"),
                                          (-0.5, "got values from -0.5 to 1.0")])
def test_input_mask_values_outside_0_to_1_are_refused_before_anything_happens(capsys, value,
                                                                              words):
    logger = RecordingLogger()
    mask = np.ones((2, 16, 16, 3), np.float32)
    mask[0, 0, 0, 0] = value
    with pytest.raises(ValueError, match=rf"^input_mask must hold .*{words}"):
        generator(make_config(), fresh_cnn(), eye_rows(2), start(2), input_mask=mask,
                  logger=logger)
    assert logger.updates == [] and capsys.readouterr().out == ""


# ---------------------------------------------------------------- settings

def set_vision(config, **values):
    for key, value in values.items():
        setattr(config.vision_config, key, value)
    return config


@pytest.mark.torch
def test_a_torch_module_is_refused_by_name():
    logger = RecordingLogger()
    model = make_torch_cnn()
    with pytest.raises(TypeError, match=r"PyTorch.*mode=\"pt\""):
        generator(make_config(), model, np.zeros((1, 4)), start(1), logger=logger)
    assert logger.updates == []


@pytest.mark.parametrize("settings, n, match", [
    ({"max_steps": 0}, 1, "max_steps"),
    ({"log_freq": 0}, 1, "log_freq"),
    ({}, 0, "at least one input"),
    ({"find_lr_steps": 11, "max_steps": 10}, 1, "find_lr_steps"),
    # a sweep of whole windows that fills the stage would never end
    ({"find_lr_steps": 10, "num_lr_windows": 2}, 1, r"find_lr_steps .*fewer than"),
    ({"find_lr_steps": 3, "num_lr_windows": 4}, 1, "num_lr_windows"),
    ({"find_lr_steps": 3, "num_lr_windows": 0}, 1, "num_lr_windows"),
    ({"find_lr_steps": 2, "num_lr_windows": 2, "min_lr": 0.0}, 1, "min_lr"),
])
def test_settings_are_checked_before_side_effects(capsys, settings, n, match):
    model = fresh_cnn()
    logger = RecordingLogger()
    config = set_vision(make_config(max_steps=10), **settings)
    with pytest.raises(ValueError, match=match):
        generator(config, model, np.zeros((n, 4)), start(max(n, 1))[:n], logger=logger)
    assert logger.updates == [] and capsys.readouterr().out == ""
    assert model.trainable


@pytest.mark.parametrize("kwargs, match", [
    ({"objectives": []}, "objectives"),
    ({"objective_weights": [1.0, 2.0, 3.0]}, "objective_weights"),
    ({"target_mask": eye_rows(2)}, "target_mask"),
    ({"input": np.zeros((16, 16, 3))}, r"\(N, H, W, C\)"),
])
def test_arguments_are_checked_before_side_effects(kwargs, match):
    model = fresh_cnn()
    logger = RecordingLogger()
    call = dict(config=make_config(), model=model, target_mask=eye_rows(1),
                input=start(1), objectives=[protoflow.logit_objective] * 2, logger=logger)
    call.update(kwargs)
    with pytest.raises(ValueError, match=match):
        generator(**call)
    assert logger.updates == [] and model.trainable


def test_sweep_settings_are_not_read_outside_sweep_stages(cnn):
    config = set_vision(make_config(max_steps=2), find_lr_steps=None, num_lr_windows=0)
    generator(config, cnn, eye_rows(1), start(1), type="isolation", logger=RecordingLogger())


# ---------------------------------------------------------------- alpha and models

def alpha_mean(input, **kwargs):
    return tf.reshape(tf.reduce_mean(input[..., -1]), (1,))


def test_alpha_only_stage_optimises_alpha_and_preprocesses_once(cnn):
    x = start(2, c=4)
    x[..., 3] = 1.0  # opaque at the start: compositing returns the colour itself
    logger = RecordingLogger()
    inputs, logits, _ = generator(
        make_config(max_steps=3, alpha_only=True, log_freq=1, logit_clamp=False), cnn,
        eye_rows(2), x, objectives=[alpha_mean], transforms=[protoflow.add_alpha()],
        preprocessing=[lambda t: t * 2], type="isolation", logger=logger)
    assert inputs.shape == x.shape and logits.shape == (2, 4)
    # colour channels stay the raw starting colour; only the alpha moved
    np.testing.assert_array_equal(inputs[..., :3], x[..., :3])
    assert not np.allclose(inputs[..., 3], x[..., 3])
    # the model input is the raw colour preprocessed once (step 0: alpha still 1)
    seen = logger.calls[0][3]["transformed_input"]
    np.testing.assert_allclose(seen, 2 * x[..., :3], rtol=1e-6)


def test_use_alpha_stage_composites_for_the_collapsed_image(cnn):
    x = start(1, c=4)
    x[..., 3] = 1.0  # opaque: compositing keeps the colour
    logger = RecordingLogger()
    inputs, _, _ = generator(make_config(max_steps=2, use_alpha=True, log_freq=1), cnn,
                             eye_rows(1), x, transforms=[protoflow.add_alpha()], logger=logger)
    assert inputs.shape == (1, 16, 16, 4)
    values = logger.calls[0][3]
    assert values["post_proc"].shape == (1, 16, 16, 4)
    assert values["collapsed"].shape == (1, 16, 16, 3)
    np.testing.assert_allclose(values["collapsed"], x[..., :3], rtol=1e-6)
    assert values["transformed_input"].shape == (1, 16, 16, 3)


def test_alpha_mask_reaches_the_objectives_as_a_tensor(cnn):
    seen = []
    mask = np.ones((16, 16), np.float32)
    generator(make_config(max_steps=1), cnn, eye_rows(1), start(1),
              objectives=[recording_objective(seen)], alpha_mask=mask, logger=RecordingLogger())
    assert tf.is_tensor(seen[0]["alpha_mask"]) and seen[0]["alpha_mask"].dtype == tf.float32


def test_segmentation_model():
    model = make_keras_segmenter()
    logger = RecordingLogger()
    x = start(2)
    inputs, logits, _ = generator(make_config(max_steps=2, log_freq=1, class_list=class_names(3)),
                                  model, np.eye(3)[:2], x, logger=logger)
    assert logits.shape == (2, 3)
    raw = model_logits(model, x)
    assert raw.shape == (2, 8, 8, 3)
    orig = logger.calls[0][3]["orig_logits"]
    np.testing.assert_allclose(orig, raw.max(axis=(1, 2)), rtol=1e-5)
    for kind, _, _, values in logger.calls:
        if kind == "verbose":
            seg = values["seg_mask"]
            # class last, at the input's size
            assert seg.shape == (2, 16, 16, 3)
            np.testing.assert_allclose(seg.sum(-1), 1, rtol=1e-5)


def test_segmentation_model_with_alpha_gets_the_composited_image():
    model = make_keras_segmenter(channels=3)
    x = start(1, c=4)
    logger = RecordingLogger()
    generator(make_config(max_steps=2, log_freq=1, use_alpha=True, class_list=class_names(3)),
              model, np.eye(3)[:1], x, transforms=[protoflow.add_alpha()], logger=logger)
    assert logger.calls[-1][3]["seg_mask"].shape == (1, 16, 16, 3)


# ---------------------------------------------------------------- with the run logger

@pytest.mark.parametrize("make_model", [lambda: fresh_cnn(num_classes=3), make_keras_segmenter])
def test_prototype_then_isolation_with_the_run_logger(make_model, tmp_path):
    from veskor.utils.runledger import Logger

    model = make_model()
    config = make_config(verbose=2, max_steps=3, log_freq=1, class_list=class_names(3),
                         target_classes=[0, 2], use_alpha=True)
    x = start(2, c=4)
    x[..., 3] = 1.0
    protos, logits, logger = generator(
        config, model, np.eye(3)[[0, 2]], x, transforms=[protoflow.add_alpha()],
        post_processing=[], logger=None)
    assert isinstance(logger, Logger) and protos.shape == (2, 16, 16, 4)
    columns, rows = logger.get_table()
    assert list(columns)[:2] == ["output_class", "target_class"] and len(rows) == 6

    config.vision_config.alpha_only = True
    iso = np.repeat(protos[:1], 2, axis=0)
    iso[..., 3] = 1.0
    masks, iso_logits, same = generator(
        config, model, np.eye(3)[[0, 1]], iso, transforms=[protoflow.add_alpha()],
        preprocessing=None, type="isolation", base_classes=[0], logger=logger)
    assert same is logger and masks.shape == (2, 16, 16, 4) and iso_logits.shape == (2, 3)
    np.testing.assert_array_equal(masks[..., :3], iso[..., :3])
    files = sorted(p.name for p in (tmp_path / "vesk_files").glob("*.png"))
    assert any(f.startswith("prototype_") for f in files)
    assert any(f.startswith("isolation_") for f in files)
    if make_model is make_keras_segmenter:
        assert any("segmentation" in f for f in files)
    logger.finish()


# ---------------------------------------------------------------- compiled steps


class CountingModel:
    """Counts the Python-level calls of a Keras model: a traced step calls it
    once per trace, an eager step once per step."""

    def __init__(self, model):
        self.model, self.calls = model, 0

    def __getattr__(self, name):
        return getattr(self.model, name)

    def __setattr__(self, name, value):
        if name in ("model", "calls"):
            object.__setattr__(self, name, value)
        else:
            setattr(self.model, name, value)

    def __call__(self, x):
        self.calls += 1
        return self.model(x)


def recording_sgd(log):
    """An SGD optimiser class that keeps every gradient it is handed. Reading
    a value cannot be traced, so its update always runs eagerly."""
    import keras

    class RecordingSGD(keras.optimizers.SGD):
        def apply_gradients(self, pairs):
            pairs = list(pairs)
            log.append([g.numpy().copy() for g, _ in pairs])
            return super().apply_gradients(pairs)

    return RecordingSGD


def grey(x):
    return tf.reduce_mean(x, axis=-1, keepdims=True)


def untraceable_grey(x):
    # A Python branch on a value: it cannot be traced, only run eagerly.
    if float(tf.reduce_max(x)) > 1e6:
        x = x / 2
    return tf.reduce_mean(x, axis=-1, keepdims=True)


COMPILED_CASES = {
    # name: (settings, channels, preprocessing, stage type)
    "colour": ({}, 3, [grey], "prototype"),
    "colour, untraceable preprocessing": ({}, 3, [untraceable_grey], "prototype"),
    "alpha": ({"use_alpha": True}, 4, [grey], "prototype"),
    "alpha, untraceable preprocessing": ({"use_alpha": True}, 4, [untraceable_grey],
                                         "prototype"),
    "alpha only": ({"use_alpha": True, "alpha_only": True}, 4, [grey], "isolation"),
    "alpha only, untraceable preprocessing": ({"use_alpha": True, "alpha_only": True}, 4,
                                              [untraceable_grey], "isolation"),
}


@pytest.mark.parametrize("case", list(COMPILED_CASES))
def test_compiled_steps_equal_eager_steps(case, monkeypatch):
    import keras

    settings, channels, prep, type = COMPILED_CASES[case]
    x = start(2, c=channels, seed=4)
    if channels == 4:
        x[..., -1] = 0.8
    alpha = channels == 4
    objectives = [protoflow.log_prob_objective, protoflow.minimise_hf,
                  protoflow.maximise_diversity]
    weights = [1.0, 0.1, 0.5]
    if alpha and type == "prototype":
        objectives.append(protoflow.alpha_objective)
        weights.append(0.5)
    if type == "prototype":
        transforms = protoflow.get_transforms("m", alpha)
    else:
        transforms = [protoflow.add_alpha()]
    runs = {}
    for compiled in (False, True):
        monkeypatch.setattr(protoflow, "compiled", compiled)
        grads = []
        model = CountingModel(make_keras_cnn(size=16, channels=1))
        keras.utils.set_random_seed(0)
        inputs, logits, _ = generator(
            make_config(max_steps=4, **settings), model, eye_rows(2), x,
            objectives=objectives, objective_weights=weights, transforms=transforms,
            preprocessing=prep, optim=recording_sgd(grads), type=type,
            logger=RecordingLogger())
        runs[compiled] = (inputs, logits, grads, model.calls)
    (e_in, e_logits, e_grads, e_calls), (c_in, c_logits, c_grads, c_calls) = runs[False], runs[True]
    np.testing.assert_allclose(c_in, e_in, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(c_logits, e_logits, rtol=1e-4, atol=1e-4)
    assert len(c_grads) == len(e_grads) == 8
    for c_step, e_step in zip(c_grads, e_grads):
        np.testing.assert_allclose(c_step[0], e_step[0], rtol=1e-3, atol=1e-6)
    assert float(np.abs(np.concatenate([g[0].ravel() for g in e_grads])).max()) > 0
    # The model ran as a graph: a few traces instead of one call per turn.
    assert e_calls >= 8 and c_calls < e_calls / 2


def test_compiled_steps_fall_back_for_foreign_objectives_and_optimisers(monkeypatch):
    # An objective of the caller's may count its calls or keep what it sees:
    # it runs eagerly, once per turn, as before.
    seen = []
    grads = []
    model = CountingModel(make_keras_cnn(size=16))
    generator(make_config(max_steps=3), model, eye_rows(2), start(2),
              objectives=[recording_objective(seen)], transforms=protoflow.get_transforms("s", False),
              optim=recording_sgd(grads), logger=RecordingLogger())
    assert len(seen) == 6 and len(grads) == 6
    assert all(isinstance(kw["logits"], tf.Tensor) and kw["logits"].shape == (1, 4)
               for kw in seen)


def test_caller_transform_of_changing_size_runs_at_every_size(monkeypatch):
    # A caller's own transform runs eagerly and the model's part of the step
    # as a graph: a crop whose size changes from step to step hands that graph
    # a new shape, which it takes as any graph function would.
    import keras

    sizes = []

    def shrinking_crop(x):
        side = 16 - len(sizes) % 3
        sizes.append(side)
        return x[:, :side, :side, :]

    model = keras.Sequential([keras.Input((None, None, 3)),
                              keras.layers.Conv2D(4, 3, activation="relu"),
                              keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(4)])
    monkeypatch.setattr(protoflow, "compiled", True)
    inputs, logits, _ = generator(make_config(max_steps=4), model, eye_rows(1), start(1),
                                  transforms=[shrinking_crop], logger=RecordingLogger())
    assert sorted(set(sizes)) == [14, 15, 16]
    assert np.isfinite(inputs).all() and np.isfinite(logits).all()


def adam_stage_cases():
    # name: (settings, channels, stage type, input mask, keywords)
    return {
        "prototype, alpha, jitter": ({"use_alpha": True}, 4, "prototype", None, {}),
        "baseline (update after the halt test)": ({}, 3, "baseline", None, {}),
        "isolation, alpha only, masked": ({"use_alpha": True, "alpha_only": True}, 4,
                                          "isolation", 0.5, {}),
        "prototype with a rate sweep": ({"find_lr_steps": 2, "num_lr_windows": 2,
                                         "min_lr": 0.01, "max_lr": 0.5}, 3, "prototype", None,
                                        {}),
        "two objectives weighted": ({}, 3, "prototype", None,
                                    {"objectives": [protoflow.logit_objective,
                                                    protoflow.minimise_hf],
                                     "objective_weights": [1.0, 0.3]}),
    }


@pytest.mark.parametrize("case", list(adam_stage_cases()))
def test_compiled_update_equals_the_optimisers_own(case, monkeypatch):
    # Keras's own optimisers update inside the step's graph, each input's
    # state swapped in around one kept update: the values are those of every
    # input's own optimiser stepping eagerly.
    import keras

    settings, channels, type, mask_value, kw = adam_stage_cases()[case]
    x = start(2, c=channels, seed=6)
    if channels == 4:
        x[..., -1] = 0.8
    mask = None
    if mask_value is not None:
        mask = np.ones((16, 16, 1), np.float32)
        mask[:8] = mask_value
    transforms = (protoflow.get_transforms("m", channels == 4) if type == "prototype"
                  else [protoflow.add_alpha()] if channels == 4 else None)
    model = make_keras_cnn(size=16)
    runs = {}
    for compiled in (False, True, True):
        monkeypatch.setattr(protoflow, "compiled", compiled)
        keras.utils.set_random_seed(0)
        inputs, logits, _ = generator(
            make_config(max_steps=5, lr=0.05, isolation_lr=0.05, **settings), model,
            eye_rows(2), x, transforms=transforms, type=type, input_mask=mask,
            logger=RecordingLogger(), **kw)
        runs.setdefault(compiled, []).append((inputs, logits))
    (e_in, e_logits), = runs[False]
    for c_in, c_logits in runs[True]:
        np.testing.assert_allclose(c_in, e_in, rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(c_logits, e_logits, rtol=1e-4, atol=1e-4)
    # The kept graphs give a second seeded stage exactly the first one's values.
    np.testing.assert_array_equal(runs[True][0][0], runs[True][1][0])
    assert not np.allclose(e_in, x)


class RaisingModel(CountingModel):
    """Raises `error` at its `fail_at`-th call."""

    def __init__(self, model, error, fail_at):
        super().__init__(model)
        object.__setattr__(self, "error", error)
        object.__setattr__(self, "fail_at", fail_at)

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error
        return self.model(x)


@pytest.mark.parametrize("error", [
    RuntimeError("the model's own failure"),
    TypeError("a wrong argument, not a tracing limit"),
    MemoryError(),
    tf.errors.ResourceExhaustedError(None, None, "OOM when allocating tensor"),
    KeyboardInterrupt(),
], ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("transforms", [None, "jitter"])
def test_errors_while_a_step_is_traced_reach_the_caller(error, transforms):
    # Only TensorFlow's own refusals of untraceable code make a step run
    # eagerly instead; anything else raised during the first trace is the
    # caller's, unchanged, and the model has run once for it.
    model = RaisingModel(make_keras_cnn(size=16), error, fail_at=2)
    with pytest.raises(type(error)) as raised:
        generator(make_config(max_steps=3), model, eye_rows(1), start(1),
                  transforms=protoflow.get_transforms("s", False) if transforms else None,
                  logger=RecordingLogger())
    assert raised.value is error
    assert model.calls == 2


def resident_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    pytest.skip("no /proc/self/status")


def live_concrete_functions():
    import gc

    gc.collect()
    kind = tf.types.experimental.ConcreteFunction
    return sum(1 for o in gc.get_objects() if issubclass(type(o), kind))


def test_many_stages_keep_no_graphs_or_memory_of_their_own():
    # A stage's graphs are kept per model and kind, not per stage: after a
    # hundred stages on one model as many traced graphs are alive as after
    # ten. Nothing else stays behind either: not the graphs, not the names of
    # the optimisers made for every input (eager TensorFlow keeps a record of
    # every variable name it has seen; numbered names cost 0.28 MB a stage).
    # Graphs of models an earlier test on this worker left may be collected
    # meanwhile, so the count may fall; it must never rise.
    model = make_keras_cnn(size=16)

    def stage():
        generator(make_config(max_steps=2), model, eye_rows(2), start(2),
                  transforms=protoflow.get_transforms("s", False), logger=RecordingLogger())

    for _ in range(20):
        stage()
    graphs = live_concrete_functions()
    before = resident_mb()
    for _ in range(100):
        stage()
    assert live_concrete_functions() <= graphs
    grown = resident_mb() - before
    assert grown < 8, f"{grown:.1f} MB more after 100 stages"
