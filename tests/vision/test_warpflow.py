import re

import numpy as np
import pytest

from tests.support.frameworks import require

require("tf")
import keras  # noqa: E402
import tensorflow as tf  # noqa: E402

import veskor.vision.warpflow as W  # noqa: E402
from tests.support.processes import run_python  # noqa: E402

PUBLIC = [
    "get_transforms", "random_transform", "sigmoid", "add_alpha", "add_alpha_np", "get_mask",
    "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise", "increase_contrast",
]
MAKERS = ["random_transform", "add_alpha", "compose", "img_normalise", "increase_contrast"]

PRESETS = {
    "s": {"degrees": 5, "translate": (0.05, 0.05), "scale": (0.95, 1.05)},
    "m": {"degrees": 10, "translate": (0.05, 0.05), "scale": (0.9, 1.1)},
    "l": {"degrees": 20, "translate": (0.1, 0.1), "scale": (0.8, 1.2)},
    "xl": {"degrees": 30, "translate": (0.2, 0.2), "scale": (0.7, 1.3)},
    "shift": {"translate": (0.2, 0.2)},
    "shift_scale": {"translate": (0.2, 0.2), "scale": (0.8, 1.2)},
}


def arr(t):
    return np.asarray(t)


# ------------------------------------------------------------------ namespace


def test_namespace_is_functions_plus_library_names():
    assert W.__file__.endswith(".so")
    public = {k for k in vars(W) if not k.startswith("_")}
    assert public == set(PUBLIC) | {"tf", "np"}
    assert W.tf is tf and W.np is np


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("get_transforms", (True,)),
        ("random_transform", (0, (0, 0), (1, 1))),
        ("sigmoid", None),
        ("add_alpha", (False,)),
        ("add_alpha_np", (False,)),
        ("get_mask", None),
        ("compose", None),
        ("normalise", None),
        ("normalise_each", None),
        ("p_sigmoid", (4,)),
        ("img_normalise", ((0.485, 0.456, 0.406), (0.229, 0.224, 0.225))),
        ("increase_contrast", (2, False, False)),
    ],
)
def test_functions_look_like_python_functions(name, defaults):
    f = getattr(W, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "veskor.vision.warpflow" and f.__doc__
    assert re.fullmatch(rf"<function {name} at 0x[0-9a-f]+>", repr(f))
    assert f.__defaults__ == defaults and f.__kwdefaults__ is None


@pytest.mark.parametrize("maker", MAKERS)
def test_makers_return_fresh_inner_closures(maker):
    f = getattr(W, maker)
    a, b = (f(None), f(None)) if maker == "compose" else (f(), f())
    assert a is not b
    assert a.__qualname__ == f"{maker}.<locals>.inner" and a.__name__ == "inner"
    assert re.fullmatch(rf"<function {maker}\.<locals>\.inner at 0x[0-9a-f]+>", repr(a))
    x = tf.random.uniform((1, 6, 6, 3))
    a(x=x)
    for bad_call in (lambda: a(), lambda: a(x, x), lambda: a(y=x)):
        with pytest.raises(TypeError):
            bad_call()


def test_get_transforms_takes_transf_not_tf():
    assert len(W.get_transforms(transf="s")) == 2
    with pytest.raises(TypeError):
        W.get_transforms(tf="s")
    with pytest.raises(TypeError):
        W.get_transforms("s", True, 1)


# ---------------------------------------------------------------- composition


@pytest.mark.parametrize("steps", [None, []])
def test_compose_identity_returns_the_same_object(steps):
    x = tf.random.uniform((2, 4, 4, 3))
    assert W.compose(steps)(x) is x


def test_compose_applies_in_order_and_sees_later_appends():
    steps = [lambda v: v + 1, lambda v: v * 10]
    inner = W.compose(steps)
    assert inner(1) == 20
    steps.append(lambda v: -v)
    assert inner(1) == -20


# ---------------------------------------------------------------- normalising


def test_normalise_global_range():
    np.testing.assert_array_equal(arr(W.normalise(tf.fill((2, 3), 7.0))), np.zeros((2, 3)))
    out = arr(W.normalise(tf.constant([0.0, 0.5, 1.0])))
    assert out[0] == 0 and out[2] == 1 and out.dtype == np.float32


def test_normalise_each_keeps_constant_samples():
    x = tf.stack([tf.fill((2, 2, 2), 3.0), tf.reshape(tf.linspace(2.0, 4.0, 8), (2, 2, 2))])
    out = arr(W.normalise_each(x))
    np.testing.assert_array_equal(out[0], np.full((2, 2, 2), 3.0))
    np.testing.assert_allclose(out[1], (arr(x)[1] - 2) / (2 + 1e-8), rtol=1e-6)
    assert out.dtype == np.float32


def test_normalise_each_scales_all_channels_together_and_in_graphs():
    y = np.zeros((1, 1, 2, 2), np.float32)
    y[0, 0, :, 0] = [0.0, 1.0]
    y[0, 0, :, 1] = [0.0, 0.5]
    np.testing.assert_allclose(arr(W.normalise_each(tf.constant(y)))[0, 0, :, 1], [0.0, 0.5])
    traced = tf.function(lambda t: W.normalise_each(t))
    x = tf.random.uniform((3, 4, 4, 2))
    np.testing.assert_allclose(arr(traced(x)), arr(W.normalise_each(x)))


def test_img_normalise_defaults_broadcast_on_the_last_axis():
    x = np.random.default_rng(0).random((2, 3, 3, 3)).astype(np.float32)
    x[..., 0] = 0.485
    xt = tf.constant(x)
    out = arr(W.img_normalise()(xt))
    np.testing.assert_allclose(out[..., 0], 0, atol=1e-7)
    np.testing.assert_allclose(out[..., 2], (x[..., 2] - 0.406) / 0.225, rtol=1e-6)
    np.testing.assert_array_equal(arr(xt), x)
    inner = W.img_normalise([1.0], [2.0])
    np.testing.assert_allclose(arr(inner(tf.ones((1, 1, 1, 3)))).ravel(), [0, 0, 0])


@pytest.mark.parametrize("make", [list, np.array])
def test_img_normalise_keeps_the_values_it_was_given(make):
    mean, std = make([1.0, 2.0, 3.0]), make([2.0, 2.0, 2.0])
    inner = W.img_normalise(mean, std)
    mean[0], std[0] = 100.0, 100.0  # later edits of the caller's sequences
    np.testing.assert_allclose(arr(inner(tf.ones((1, 1, 1, 3)))).ravel(), [0.0, -0.5, -1.0])


# -------------------------------------------------------------------- presets


@pytest.fixture
def recorded(monkeypatch):
    log = []

    def random_transform(*args, **kwargs):
        log.append((args, kwargs))
        return "jitter"

    monkeypatch.setattr(W, "random_transform", random_transform)
    monkeypatch.setattr(W, "add_alpha", lambda *a, **k: "alpha" if not (a or k) else "bad")
    return log


@pytest.mark.parametrize("name", list(PRESETS) + ["S", "small", None, 5])
@pytest.mark.parametrize("alpha", [True, False, 0, None, "yes"])
def test_presets(recorded, name, alpha):
    out = W.get_transforms(name, alpha)
    expected = (["alpha"] if alpha else []) + (["jitter"] if name in PRESETS else [])
    assert out == expected
    assert recorded == ([((), PRESETS[name])] if name in PRESETS else [])


# --------------------------------------------------------------------- jitter


@pytest.mark.parametrize(
    "shape, kwargs",
    [
        ((2, 32, 32, 3), PRESETS["xl"]),
        ((2, 31, 31, 3), PRESETS["s"]),
        ((1, 17, 31, 3), {"scale": (0.7, 0.9)}),
        ((1, 31, 17, 3), {"scale": (1.0, 1.0)}),
        ((1, 29, 29, 3), PRESETS["shift_scale"]),
    ],
)
def test_jitter_keeps_the_size_for_every_zoom(shape, kwargs):
    inner = W.random_transform(**kwargs)
    x = tf.random.uniform(shape)
    for seed in range(4):
        keras.utils.set_random_seed(seed)
        out = inner(x)
        assert out.shape == shape and out.dtype == tf.float32


def test_jitter_odd_299_shrinks_to_full_size():
    x = tf.random.uniform((1, 299, 299, 3)) + 0.1
    out = W.random_transform(scale=(0.9, 0.9))(x)
    assert out.shape == (1, 299, 299, 3)


@pytest.mark.parametrize(
    "size, first, last",
    [
        # zoom 0.9: 11 -> 9 -> 10 (even), one row of padding, at the bottom
        (11, 1.0, 2.0),
        # 12 -> 10: one row on each side
        (12, 2.0, 2.0),
    ],
)
def test_jitter_padding_places_the_odd_row_at_the_bottom(size, first, last):
    x = np.ones((1, size, size, 2), np.float32)
    x[..., 1] = 3.0  # the batch mean is 2, so padding shows up in channel 0
    out = arr(W.random_transform(scale=(0.9, 0.9))(tf.constant(x)))
    assert out.shape == x.shape
    assert out[0, 0, size // 2, 0] == first and out[0, -1, size // 2, 0] == last
    assert out[0, size // 2, 0, 0] == first and out[0, size // 2, -1, 0] == last
    assert out[0, size // 2, size // 2, 0] == 1.0


def test_jitter_defaults_keep_the_image_and_fill_zeros_with_the_batch_mean():
    x = np.random.default_rng(1).random((2, 8, 8, 3)).astype(np.float32) + 0.5
    x[0, 2, 3, 1] = 0.0
    xt = tf.constant(x)
    out = arr(W.random_transform()(xt))
    expected = x.copy()
    expected[0, 2, 3, 1] = arr(tf.reduce_mean(xt))
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    np.testing.assert_array_equal(arr(xt), x)


@pytest.mark.parametrize("degrees", [0, 5])
def test_jitter_numpy_draws(degrees):
    # The angle bound only when rotating, then the zoom, then three uniforms
    # per image, from NumPy.
    x = tf.random.uniform((2, 8, 8, 3))
    np.random.seed(7)
    W.random_transform(degrees=degrees, scale=(0.9, 1.1))(x)
    after = np.random.rand()
    np.random.seed(7)
    if degrees:
        np.random.randint(-degrees, degrees)
    np.random.rand()
    np.random.rand(2, 3)
    assert after == np.random.rand()


def test_jitter_seeded_runs_repeat_and_calls_draw_anew():
    x = tf.random.uniform((2, 24, 24, 4), seed=1)
    runs = []
    for _ in range(2):
        keras.utils.set_random_seed(11)
        steps = W.compose(W.get_transforms("xl"))
        runs.append([arr(steps(x)) for _ in range(2)])
    for a, b in zip(*runs):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(runs[0][0], runs[0][1])


@pytest.mark.parametrize(
    "make, shape",
    [
        (lambda: W.random_transform(**PRESETS["xl"]), (3, 12, 12, 3)),
        (lambda: W.random_transform(**PRESETS["shift"]), (2, 12, 12, 3)),
        (lambda: W.add_alpha(), (2, 6, 6, 4)),
        (lambda: W.add_alpha(sigmoid=True), (1, 6, 6, 4)),
    ],
)
def test_draws_come_from_numpy_alone(make, shape):
    # Seeding NumPy fixes every draw: what TensorFlow's or Keras's generators
    # did in between changes nothing. The per-image draws are NumPy's own.
    inner = make()
    x = tf.constant(np.random.default_rng(5).random(shape).astype(np.float32))
    np.random.seed(21)
    first = arr(inner(x))
    keras.random.uniform((4,))
    tf.random.uniform((4,))
    np.random.seed(21)
    np.testing.assert_array_equal(arr(inner(x)), first)
    np.random.seed(21)
    drawn = inner._draws(tf.TensorSpec(shape, tf.float32))
    np.random.seed(21)
    np.testing.assert_array_equal(arr(inner._replay(x, *drawn)), first)


def test_first_draws_on_many_threads_do_not_hang():
    # Eight threads make their first draws at once while every framework
    # look-up gives the interpreter to other threads (as a slow first import
    # does): no draw may wait on a lock while holding the interpreter.
    proc = run_python(
        """
        import sys, threading, time, types
        import numpy as np
        import veskor.vision.warpflow as W
        from tests.support.waits import WAIT_LIMIT_SECONDS
        import tensorflow as tf
        import keras

        class SlowToLoad(types.ModuleType):
            def __getattr__(self, name):
                time.sleep(0.2)
                return getattr(keras, name)

        x = tf.constant(np.random.rand(1, 16, 16, 4).astype(np.float32))
        # TensorFlow's own first run of an op may crash when many threads make
        # it at once; the ops the draws run are run once here, without
        # veskor, so the threads meet veskor's first draws and nothing else.
        y = tf.image.resize_with_crop_or_pad(tf.image.resize(x, [20, 12]), 16, 16)
        theta = tf.constant([0.1], tf.float32) * 2.0 - 1.0
        c, s, zero = tf.cos(theta), tf.sin(theta), tf.zeros_like(theta)
        matrices = tf.cast(tf.stack([c, -s, zero, s, c, zero, zero, zero], axis=1), tf.float32)
        y = tf.raw_ops.ImageProjectiveTransformV3(
            images=y, transforms=matrices, output_shape=[16, 16], fill_value=0.0,
            interpolation="NEAREST", fill_mode="CONSTANT")
        tf.where(tf.equal(y, 0), tf.reduce_mean(x), y)

        sys.modules["keras"] = SlowToLoad("keras")
        start = threading.Barrier(8, timeout=WAIT_LIMIT_SECONDS)
        def work():
            start.wait()
            W.compose(W.get_transforms("xl"))(x)
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + WAIT_LIMIT_SECONDS
        for t in threads:
            t.join(max(deadline - time.monotonic(), 0))
        print("hung" if any(t.is_alive() for t in threads) else "done", flush=True)
        sys.stdout.flush()
        import os
        os._exit(0)
        """
    )
    assert (proc.returncode, proc.stdout.strip().splitlines()[-1:]) == (0, ["done"]), (
        f"the child ended with status {proc.returncode}:\n{proc.stderr[-2000:]}")


def test_jitter_gradients_flow():
    x = tf.Variable(tf.random.uniform((2, 16, 16, 4)))
    steps = W.compose(W.get_transforms("m"))
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(steps(x))
    g = tape.gradient(loss, x)
    assert g is not None and float(tf.reduce_sum(tf.abs(g))) > 0


JITTER_EDGES = [
    # (shape, dtype, settings, the image must come back untouched)
    # A zoom of exactly 1 keeps an odd side as it is: no resize and crop.
    ((1, 299, 299, 3), np.float32, {}, True),
    ((1, 31, 17, 3), np.float32, {"scale": (1.0, 1.0)}, True),
    ((2, 33, 33, 3), np.float32, {"scale": (1, 1), "translate": (0, 0)}, True),
    # A 1-pixel side never zooms down to nothing.
    ((1, 1, 9, 3), np.float32, {"scale": (0.5, 0.9)}, False),
    ((1, 9, 1, 3), np.float32, {"scale": (0.2, 0.6)}, False),
    ((1, 1, 1, 3), np.float32, PRESETS["xl"], False),
    # Another float dtype is jittered in float32.
    ((2, 8, 8, 3), np.float64, PRESETS["s"], False),
    ((2, 9, 9, 4), np.float16, PRESETS["shift_scale"], False),
]


@pytest.mark.parametrize("shape, dtype, kwargs, untouched", JITTER_EDGES)
def test_jitter_edge_cases(shape, dtype, kwargs, untouched):
    x = np.random.default_rng(3).random(shape).astype(dtype) + 0.5
    inner = W.random_transform(**kwargs)
    for seed in range(4):
        keras.utils.set_random_seed(seed)
        out = inner(tf.constant(x))
        assert out.shape == shape and out.dtype == tf.float32
        if untouched:
            np.testing.assert_array_equal(arr(out), x)
        if dtype != np.float32:
            # The same draws on the float32 batch give the same image.
            keras.utils.set_random_seed(seed)
            ref = inner(tf.constant(x.astype(np.float32)))
            np.testing.assert_allclose(arr(out), arr(ref), rtol=1e-6)


def test_jitter_keeps_no_state_per_call(monkeypatch):
    # Random layers (and the seed generators they own) hold native memory
    # that is never returned, and so does a seeded TensorFlow random op (each
    # call builds and keeps a kernel of its own, and moves the op-seed
    # counter): no call may create any of them.
    inner = W.compose(W.get_transforms("xl"))
    x = tf.random.uniform((2, 16, 16, 4))
    keras.utils.set_random_seed(7)
    expected = arr(tf.random.uniform((3,)))
    keras.utils.set_random_seed(7)
    inner(x)  # the first draw makes Keras's one global seed generator
    made = []
    for cls in (keras.layers.Layer, keras.random.SeedGenerator):
        init = cls.__init__

        def counting(self, *a, _init=init, _cls=cls, **k):
            made.append(_cls.__name__)
            _init(self, *a, **k)

        monkeypatch.setattr(cls, "__init__", counting)
    for _ in range(5):
        inner(x)
    assert made == []
    np.testing.assert_array_equal(arr(tf.random.uniform((3,))), expected)


def marker_positions(out, value):
    return [np.argwhere(np.isclose(img[..., 0], value)) for img in arr(out)]


def test_jitter_shifts_each_image_both_ways_within_its_fractions():
    size, n = 41, 64
    x = np.ones((n, size, size, 1), np.float32)
    x[:, 20, 20, 0] = 5.0
    keras.utils.set_random_seed(0)
    out = W.random_transform(translate=(0.25, 0.125))(tf.constant(x))
    offsets = np.array([p[0] - 20 for p in marker_positions(out, 5.0) if len(p)])
    assert len(offsets) > n // 2
    assert np.abs(offsets[:, 0]).max() <= 0.25 * size + 1
    assert np.abs(offsets[:, 1]).max() <= 0.125 * size + 1
    for axis in (0, 1):
        assert offsets[:, axis].min() < 0 < offsets[:, axis].max()
    assert len({tuple(o) for o in offsets}) > n // 4  # each image draws its own


def test_jitter_rotates_each_image_within_the_drawn_bound():
    size, n, r = 65, 48, 24
    x = np.ones((n, size, size, 1), np.float32)
    x[:, 32, 32 + r, 0] = 5.0
    np.random.seed(1)
    bound = abs(np.random.randint(-30, 30))
    assert bound > 5
    keras.utils.set_random_seed(1)  # seeds NumPy too: the call draws that bound
    out = W.random_transform(degrees=30)(tf.constant(x))
    angles = []
    for pos in marker_positions(out, 5.0):
        for y, xx in pos:
            assert abs(np.hypot(y - 32, xx - 32) - r) < 1.5  # turned about the centre
            angles.append(np.degrees(np.arctan2(y - 32, xx - 32)))
    assert len(angles) > n // 2
    assert max(abs(a) for a in angles) <= bound + 3
    assert len({round(a) for a in angles}) > 3


@pytest.mark.parametrize("make, channels", [
    (lambda: W.random_transform(**PRESETS["xl"]), 3),
    (lambda: W.add_alpha(), 4),
    (lambda: W.add_alpha(True), 4),
])
def test_random_transform_halves_replay_the_call(make, channels):
    inner = make()
    x = tf.random.uniform((3, 20, 20, channels))
    # The draws read only the shape and dtype; the result's are announced.
    spec = tf.TensorSpec(x.shape, x.dtype)
    assert inner._out(spec).shape == inner(x).shape
    keras.utils.set_random_seed(5)
    direct = arr(inner(x))
    keras.utils.set_random_seed(5)
    draws = inner._draws(spec)
    np.testing.assert_array_equal(arr(inner._replay(x, *draws)), direct)
    # The same values fed into a traced graph give the same image.
    traced = tf.function(lambda t, *d: inner._replay(t, *d))
    fed = [tf.constant(d) for d in draws]
    np.testing.assert_allclose(arr(traced(x, *fed)), direct, atol=1e-6)


def test_jitter_failures_surface_when_called():
    with pytest.raises(ValueError):
        W.random_transform(degrees=-3)(tf.random.uniform((1, 4, 4, 3)))
    with pytest.raises(IndexError):
        W.random_transform(scale=(1,))(tf.random.uniform((1, 4, 4, 3)))


# ------------------------------------------------------------------- contrast


def test_contrast_worked_example():
    x = tf.reshape(tf.constant([0.0, 0.25, 0.5, 0.75, 1.0]), (1, 1, 5, 1))
    np.testing.assert_allclose(arr(W.increase_contrast()(x)).ravel(), [0, 0, 0.5, 1, 1])


@pytest.mark.parametrize("contrast", [1, 0, 3.5])
def test_contrast_against_formula(contrast):
    x = tf.random.normal((2, 5, 6, 3), seed=3) * 4
    n = W.normalise_each(x)
    m = tf.reduce_mean(n, axis=(1, 2), keepdims=True)
    want = tf.clip_by_value((n - m) * contrast + m, 0, 1)
    np.testing.assert_allclose(arr(W.increase_contrast(contrast)(x)), arr(want), atol=1e-6)


@pytest.mark.parametrize("flags, part, kept", [
    ({"omit_alpha": True}, slice(0, 3), slice(3, 4)),
    ({"alpha_only": True}, slice(3, 4), slice(0, 3)),
])
def test_contrast_flags_return_new_tensors(flags, part, kept):
    x = tf.random.normal((2, 5, 5, 4), seed=5) * 3
    before = arr(x).copy()
    out = arr(W.increase_contrast(**flags)(x))
    np.testing.assert_array_equal(arr(x), before)
    np.testing.assert_array_equal(out[..., kept], before[..., kept])
    np.testing.assert_allclose(out[..., part], arr(W.increase_contrast()(x[..., part])), atol=1e-6)


def test_contrast_stops_gradients():
    x = tf.Variable(tf.random.uniform((1, 4, 4, 3)))
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(W.increase_contrast()(x))
    assert tape.gradient(loss, x) is None


# ----------------------------------------------------------- alpha, logistic


@pytest.mark.parametrize("logistic", [False, True])
def test_add_alpha_constant_batch_gives_the_constant(logistic):
    out = W.add_alpha(logistic)(tf.fill((2, 3, 3, 4), 0.7))
    assert out.shape == (2, 3, 3, 3)
    np.testing.assert_allclose(arr(out), 0.7, rtol=1e-6)


def test_add_alpha_clamp_extremes_and_shared_background():
    x = np.random.default_rng(2).random((3, 5, 5, 4)).astype(np.float32)
    x[..., 3] = 1.5
    np.testing.assert_array_equal(arr(W.add_alpha()(tf.constant(x))), x[..., :3])
    x[..., 3] = -2.0
    out = arr(W.add_alpha()(tf.constant(x)))
    np.testing.assert_array_equal(out[0], out[1])
    assert out.min() >= x.min() and out.max() < x.max()


def test_add_alpha_logistic_half_and_half():
    x = np.zeros((2, 4, 4, 3), np.float32)
    x[..., :2] = 1.0  # range [0, 1]; alpha 0 -> logistic 0.5
    np.random.seed(3)
    out = arr(W.add_alpha(sigmoid=True)(tf.constant(x)))
    np.random.seed(3)
    bgd = np.random.rand(1, 4, 4, 2).astype(np.float32)
    np.testing.assert_allclose(out, 0.5 + 0.5 * np.broadcast_to(bgd, out.shape), rtol=1e-6)


def test_add_alpha_gradients_and_float64():
    x = tf.Variable(tf.random.uniform((2, 6, 6, 4), dtype=tf.float64) * 0.5 + 0.25)
    with tf.GradientTape() as tape:
        out = W.add_alpha()(x)
        loss = tf.reduce_sum(out)
    assert out.dtype == tf.float64
    g = arr(tape.gradient(loss, x))
    assert np.abs(g[..., :3]).sum() > 0 and np.abs(g[..., 3]).sum() > 0


@pytest.mark.parametrize("logistic", [False, True])
def test_add_alpha_np_matches_its_formula(logistic):
    x = np.random.default_rng(0).normal(size=(2, 3, 5, 4)).astype(np.float32)
    np.random.seed(4)
    out = W.add_alpha_np(x, sigmoid=logistic)
    np.random.seed(4)
    bgd = np.random.uniform(x.min(), x.max(), size=[1, 3, 5, 3]).astype(np.float32)
    alpha = 1 / (1 + np.exp(-x[..., 3:])) if logistic else np.clip(x[..., 3:], 0, 1)
    assert out.dtype == np.float32 and out.shape == (2, 3, 5, 3)
    np.testing.assert_allclose(out, x[..., :3] * alpha + bgd * (1 - alpha), rtol=1e-6)


def test_logistic_functions():
    z = tf.zeros(3)
    np.testing.assert_array_equal(arr(W.sigmoid(z)), 0.5)
    np.testing.assert_array_equal(arr(W.p_sigmoid(z)), 0.5)
    x = tf.linspace(-3.0, 3.0, 13)
    np.testing.assert_allclose(arr(W.p_sigmoid(x, 1)), arr(tf.sigmoid(x)), rtol=1e-6)
    np.testing.assert_allclose(arr(W.p_sigmoid(x)), arr(tf.sigmoid(4 * x)), rtol=1e-6)


# ---------------------------------------------------------------- centre mask


@pytest.mark.parametrize(
    "dims, expected",
    [
        ((1,), [[0]]),
        ((2, 2), [[0, 0], [0, 0]]),
        ((3, 3), [[0, 0, 0], [0, 1, 0], [0, 0, 0]]),
        ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
        ((5, 5), [[0, 0, 0, 0, 0], [0, .25, .5, .25, 0], [0, .5, 1, .5, 0],
                  [0, .25, .5, .25, 0], [0, 0, 0, 0, 0]]),
        # only the largest entry counts: a pair of sides still gives a square
        ((3, 5), [[0, 0, 0, 0, 0], [0, .25, .5, .25, 0], [0, .5, 1, .5, 0],
                  [0, .25, .5, .25, 0], [0, 0, 0, 0, 0]]),
        ((4, 2), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ],
)
def test_centre_mask_values(dims, expected):
    mask = W.get_mask(dims)
    assert mask.dtype == tf.float32
    np.testing.assert_array_equal(arr(mask), np.array(expected, np.float32))


@pytest.mark.torch
@pytest.mark.parametrize("dims", [(6, 6), (9, 9), (7, 12), (16, 5), (4,), (3, 8, 2)])
def test_centre_mask_equals_the_pytorch_one(dims):
    # The PyTorch twin: both backends must agree on it.
    import veskor.vision.transforms as torch_transforms

    np.testing.assert_array_equal(arr(W.get_mask(dims)), torch_transforms.get_mask(dims).numpy())


@pytest.mark.parametrize("dims", [(224, 3), (3, 224), (12, 16, 3)])
def test_centre_mask_is_the_square_of_the_largest_side(dims):
    side = max(dims)
    np.testing.assert_array_equal(arr(W.get_mask(dims)), arr(W.get_mask((side, side))))
