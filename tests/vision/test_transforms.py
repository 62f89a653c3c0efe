import re

import numpy as np
import pytest

from tests.support.frameworks import require

require("torch")
import torch  # noqa: E402
from torchvision.transforms.functional import InterpolationMode, affine  # noqa: E402

import veskor.vision.transforms as T  # noqa: E402

PUBLIC = [
    "get_transforms", "random_transform", "sigmoid", "add_alpha", "add_alpha_np", "get_mask",
    "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise", "increase_contrast",
]
MAKERS = ["random_transform", "add_alpha", "compose", "img_normalise", "increase_contrast"]


def make(maker):
    return getattr(T, maker)(None) if maker == "compose" else getattr(T, maker)()


# ------------------------------------------------------------------ namespace


def test_namespace_is_functions_plus_library_names():
    assert T.__file__.endswith(".so")
    public = {k for k in vars(T) if not k.startswith("_")}
    assert public == set(PUBLIC) | {"torch", "Normalize", "affine", "InterpolationMode", "np"}
    assert T.torch is torch and T.np is np
    assert T.affine is affine and T.InterpolationMode is InterpolationMode


@pytest.mark.parametrize("name", PUBLIC)
def test_functions_look_like_python_functions(name):
    f = getattr(T, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "veskor.vision.transforms"
    assert f.__doc__
    assert re.fullmatch(rf"<function {name} at 0x[0-9a-f]+>", repr(f))


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("get_transforms", (True,)),
        ("random_transform", (0, (0, 0), (1, 1), InterpolationMode.NEAREST)),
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
def test_defaults(name, defaults):
    got = getattr(T, name).__defaults__
    assert got == defaults
    assert getattr(T, name).__kwdefaults__ is None
    if defaults:
        assert [type(v) for v in got] == [type(v) for v in defaults]


@pytest.mark.parametrize("maker", MAKERS)
def test_makers_return_fresh_inner_closures(maker):
    a, b = make(maker), make(maker)
    assert a is not b
    assert a.__name__ == "inner"
    assert a.__qualname__ == f"{maker}.<locals>.inner"
    assert a.__module__ == "veskor.vision.transforms"
    assert re.fullmatch(rf"<function {maker}\.<locals>\.inner at 0x[0-9a-f]+>", repr(a))
    x = torch.rand(1, 3, 6, 6)
    a(x=x)  # the one argument may come by keyword
    for bad_call in (lambda: a(), lambda: a(x, x), lambda: a(y=x), lambda: a(x, x=x)):
        with pytest.raises(TypeError):
            bad_call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: T.get_transforms(),
        lambda: T.get_transforms("s", True, 1),
        lambda: T.get_transforms(transf="s"),
        lambda: T.random_transform(0, (0, 0), (1, 1), InterpolationMode.NEAREST, 1),
        lambda: T.compose(),
        lambda: T.add_alpha_np(),
        lambda: T.p_sigmoid(torch.zeros(1), c=1, k=2),
        lambda: T.get_mask((3, 3), dims=(3, 3)),
    ],
)
def test_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- composition


@pytest.mark.parametrize("steps", [None, []])
def test_compose_identity_returns_the_same_object(steps):
    x = torch.rand(2, 3, 4, 4)
    assert T.compose(steps)(x) is x


def test_compose_applies_in_order_and_sees_later_appends():
    calls = []

    def f(*args):
        calls.append(("f", args))
        return args[0] + 1

    def g(*args):
        calls.append(("g", args))
        return args[0] * 10

    steps = [f, g]
    inner = T.compose(steps)
    assert inner(1) == 20
    assert calls == [("f", (1,)), ("g", (2,))]
    steps.append(lambda v: -v)
    assert inner(1) == -20


def test_compose_propagates_step_errors_and_fails_late_for_non_iterables():
    def boom(x):
        raise KeyError("step")

    with pytest.raises(KeyError):
        T.compose([boom])(1)
    inner = T.compose(5)  # accepted; fails only when called
    with pytest.raises(TypeError):
        inner(1)


# ---------------------------------------------------------------- normalising


def test_normalise_global_range():
    assert torch.equal(T.normalise(torch.full((2, 3), 7.0)), torch.zeros(2, 3))
    x = torch.tensor([0.0, 0.5, 1.0])
    out = T.normalise(x)
    assert out[0] == 0 and out[2] == 1 and out.dtype == torch.float32
    assert torch.equal(x, torch.tensor([0.0, 0.5, 1.0]))


def test_normalise_each_per_sample_over_all_channels():
    x = torch.stack([torch.full((2, 2, 2), 3.0), torch.linspace(2, 4, 8).reshape(2, 2, 2)])
    out = T.normalise_each(x)
    assert torch.equal(out[0], torch.zeros(2, 2, 2))
    assert torch.allclose(out[1], (x[1] - 2) / (2 + 1e-8))
    # One range per sample: a channel spanning half the range keeps half of it.
    y = torch.zeros(1, 2, 1, 2)
    y[0, 0, 0] = torch.tensor([0.0, 1.0])
    y[0, 1, 0] = torch.tensor([0.0, 0.5])
    out = T.normalise_each(y)
    assert torch.allclose(out[0, 1, 0], torch.tensor([0.0, 0.5]))


def test_normalise_each_keeps_gradients():
    x = torch.rand(2, 3, 4, 4, requires_grad=True)
    T.normalise_each(x).pow(2).sum().backward()
    assert x.grad is not None and x.grad.abs().sum() > 0


def test_img_normalise_defaults_and_input_untouched():
    x = torch.rand(2, 3, 4, 4)
    x[:, 0] = 0.485
    before = x.clone()
    out = T.img_normalise()(x)
    assert torch.allclose(out[:, 0], torch.zeros(2, 4, 4), atol=1e-7)
    assert torch.allclose(out[:, 1], (x[:, 1] - 0.456) / 0.224)
    assert torch.equal(x, before)
    custom = T.img_normalise([1.0, 2.0, 3.0], (2, 2, 2))(torch.ones(1, 3, 1, 1))
    assert torch.allclose(custom.flatten(), torch.tensor([0.0, -0.5, -1.0]))


@pytest.mark.parametrize("make", [list, np.array])
def test_img_normalise_keeps_the_values_it_was_given(make):
    mean, std = make([1.0, 2.0, 3.0]), make([2.0, 2.0, 2.0])
    inner = T.img_normalise(mean, std)
    mean[0], std[0] = 100.0, 100.0  # later edits of the caller's sequences
    out = inner(torch.ones(1, 3, 1, 1))
    assert torch.allclose(out.flatten(), torch.tensor([0.0, -0.5, -1.0]))


# -------------------------------------------------------------------- presets

PRESETS = {
    "s": {"degrees": 5, "translate": (0.05, 0.05), "scale": (0.95, 1.05)},
    "m": {"degrees": 10, "translate": (0.05, 0.05), "scale": (0.9, 1.1)},
    "l": {"degrees": 20, "translate": (0.1, 0.1), "scale": (0.8, 1.2)},
    "xl": {"degrees": 30, "translate": (0.2, 0.2), "scale": (0.7, 1.3)},
    "shift": {"translate": (0.2, 0.2)},
    "shift_scale": {"translate": (0.2, 0.2), "scale": (0.8, 1.2)},
}


@pytest.fixture
def recorded(monkeypatch):
    """Stands in for the module's own makers, which get_transforms looks up by
    name at call time."""
    log = []

    def random_transform(*args, **kwargs):
        log.append(("random_transform", args, kwargs))
        return "jitter"

    def add_alpha(*args, **kwargs):
        log.append(("add_alpha", args, kwargs))
        return "alpha"

    monkeypatch.setattr(T, "random_transform", random_transform)
    monkeypatch.setattr(T, "add_alpha", add_alpha)
    return log


@pytest.mark.parametrize("name", list(PRESETS))
@pytest.mark.parametrize("alpha", [True, False])
def test_presets_pass_their_row_by_keyword(recorded, name, alpha):
    out = T.get_transforms(name, alpha)
    assert out == (["alpha", "jitter"] if alpha else ["jitter"])
    calls = [c for c in recorded if c[0] == "random_transform"]
    assert calls == [("random_transform", (), PRESETS[name])]
    kw = calls[0][2]
    if "degrees" in kw:
        assert type(kw["degrees"]) is int
    if alpha:
        assert ("add_alpha", (), {}) in recorded


@pytest.mark.parametrize("name", ["S", "M ", "small", None, 5])
@pytest.mark.parametrize("alpha, expected", [(True, ["alpha"]), (False, []), (0, []), ("", []),
                                             (None, []), ("no", ["alpha"])])
def test_unknown_presets_add_no_jitter(recorded, name, alpha, expected):
    assert T.get_transforms(name, alpha) == expected


def test_get_transforms_builds_real_callables():
    a = T.get_transforms("m")
    b = T.get_transforms(tf="m", alpha=True)
    assert [f.__qualname__ for f in a] == ["add_alpha.<locals>.inner",
                                          "random_transform.<locals>.inner"]
    assert a[0] is not b[0] and a[1] is not b[1]
    out = T.compose(a)(torch.rand(2, 4, 16, 16))
    assert out.shape == (2, 3, 16, 16)


# --------------------------------------------------------------------- jitter


def reference_jitter(x, degrees=0, translate=(0, 0), scale=(1, 1),
                     interpolation=InterpolationMode.NEAREST):
    """The jitter written out step by step with the same draws."""
    angle = torch.randint(-degrees, degrees, (1,)).item() if degrees != 0 else 0
    tx = x.shape[-2] * torch.rand(1) * translate[0]
    ty = x.shape[-1] * torch.rand(1) * translate[1]
    s = scale[0] + torch.rand(1) * (scale[1] - scale[0])
    tfx = affine(x, angle=angle, translate=[tx, ty], scale=s, shear=0,
                 interpolation=interpolation, fill=0)
    return torch.stack([torch.where(tfx[t] == 0, x.mean(), tfx[t]) for t in range(tfx.shape[0])])


@pytest.mark.parametrize(
    "kwargs, shape",
    [
        (PRESETS["s"], (2, 3, 16, 16)),
        (PRESETS["xl"], (3, 3, 20, 20)),
        (PRESETS["shift"], (2, 3, 10, 20)),
        ({"degrees": 7, "translate": (0.1, 0.3), "scale": (0.5, 1.5),
          "interpolation": InterpolationMode.BILINEAR}, (1, 2, 12, 9)),
    ],
)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_jitter_matches_the_stepwise_reference(kwargs, shape, seed):
    x = torch.rand(*shape)
    torch.manual_seed(seed)
    got = T.random_transform(**kwargs)(x)
    torch.manual_seed(seed)
    want = reference_jitter(x, **kwargs)
    assert torch.equal(got, want)


@pytest.mark.parametrize("preset", list(PRESETS))
def test_jitter_values_and_gradients_equal_the_zero_fill_call(preset):
    # Every preset resamples by nearest neighbour: the jitter must give what
    # the zero-fill affine call gives, in values and in gradients.
    x = (torch.rand(2, 3, 24, 24) + 0.1).requires_grad_(True)
    weights = torch.rand(2, 3, 24, 24)
    results = []
    for jitter in (T.random_transform(**PRESETS[preset]),
                   lambda v: reference_jitter(v, **PRESETS[preset])):
        torch.manual_seed(9)
        out = jitter(x)
        (grad,) = torch.autograd.grad((out * weights).sum(), x)
        results.append((out.detach(), grad))
    (got, got_grad), (want, want_grad) = results
    assert torch.equal(got, want)
    # The reference fills sample by sample: the batch mean's share of the
    # gradient is summed in another order.
    torch.testing.assert_close(got_grad, want_grad, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("degrees", [0, 5])
def test_jitter_draw_count(degrees):
    # No angle draw without rotation; the three uniform draws always happen.
    x = torch.rand(1, 3, 8, 8)
    torch.manual_seed(123)
    T.random_transform(degrees=degrees)(x)
    after = torch.rand(1)
    torch.manual_seed(123)
    if degrees:
        torch.randint(-degrees, degrees, (1,))
    torch.rand(3)
    assert torch.equal(after, torch.rand(1))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_jitter_defaults_keep_the_image_and_fill_zeros_with_the_batch_mean(dtype):
    x = torch.rand(2, 3, 8, 8, dtype=dtype) + 0.5
    x[0, 1, 2, 3] = 0.0
    before = x.clone()
    out = T.random_transform()(x)
    assert out.dtype == dtype and out.shape == x.shape and out is not x
    assert torch.equal(x, before)
    expected = x.clone()
    expected[0, 1, 2, 3] = x.mean()
    assert torch.equal(out, expected)


def test_jitter_is_one_transform_for_the_whole_batch_and_carries_gradients():
    torch.manual_seed(5)
    img = torch.rand(1, 3, 16, 16)
    x = img.repeat(3, 1, 1, 1).requires_grad_(True)
    inner = T.random_transform(**PRESETS["xl"])
    out = inner(x)
    assert torch.equal(out[0], out[1]) and torch.equal(out[0], out[2])
    out.sum().backward()
    assert x.grad is not None and x.grad.abs().sum() > 0
    # A second call of the same closure draws anew.
    assert not torch.equal(inner(x.detach()), out.detach())


def test_jitter_shift_runs_right_and_down_only():
    x = torch.zeros(1, 1, 20, 20)
    x[0, 0, 0, 0] = 1.0  # a marker in the top-left corner
    for seed in range(10):
        torch.manual_seed(seed)
        out = T.random_transform(translate=(0.2, 0.2))(x)
        r, c = divmod(int(out[0, 0].argmax()), 20)
        assert 0 <= r < 4 and 0 <= c < 4


def test_jitter_failures_surface_when_called():
    inner = T.random_transform(degrees=-3)
    with pytest.raises(RuntimeError):
        inner(torch.rand(1, 3, 4, 4))
    with pytest.raises(IndexError):
        T.random_transform(translate=(0.1,))(torch.rand(1, 3, 4, 4))
    with pytest.raises(RuntimeError):
        T.random_transform()(torch.rand(0, 3, 4, 4))


def test_seeded_preset_pipeline_is_reproducible():
    x = torch.rand(2, 4, 16, 16)
    runs = []
    for _ in range(2):
        torch.manual_seed(42)
        steps = T.compose(T.get_transforms("l"))
        runs.append([steps(x) for _ in range(3)])
    for a, b in zip(*runs):
        assert torch.equal(a, b)
    assert not torch.equal(runs[0][0], runs[0][1])


# ------------------------------------------------------------------- contrast


def test_contrast_worked_example():
    x = torch.tensor([0.0, 0.25, 0.5, 0.75, 1.0]).reshape(1, 1, 1, 5)
    out = T.increase_contrast()(x)
    assert torch.allclose(out.flatten(), torch.tensor([0.0, 0.0, 0.5, 1.0, 1.0]))


@pytest.mark.parametrize("contrast", [1, 0, -1, 3.5])
def test_contrast_against_formula(contrast):
    torch.manual_seed(0)
    x = torch.randn(2, 3, 5, 6) * 4
    n = T.normalise_each(x)
    m = n.mean(dim=(-1, -2), keepdim=True)
    want = torch.clamp((n - m) * contrast + m, 0, 1)
    got = T.increase_contrast(contrast)(x)
    assert torch.allclose(got, want, atol=1e-6)
    if contrast == 1:
        assert torch.allclose(got, n)
    if contrast == 0:
        assert torch.allclose(got, m.expand_as(got))


def test_contrast_without_flags_returns_a_new_tensor_without_gradient():
    x = torch.randn(2, 4, 5, 5, requires_grad=True)
    before = x.detach().clone()
    out = T.increase_contrast()(x)
    assert out is not x and not out.requires_grad
    assert torch.equal(x.detach(), before)
    assert torch.is_grad_enabled()
    assert out.min() >= 0 and out.max() <= 1


@pytest.mark.parametrize("flags, part, kept", [
    ({"omit_alpha": True}, slice(0, 3), slice(3, 4)),
    ({"omit_alpha": True, "alpha_only": True}, slice(0, 3), slice(3, 4)),
    ({"alpha_only": True}, slice(3, 4), slice(0, 3)),
])
def test_contrast_flags_write_into_the_argument(flags, part, kept):
    torch.manual_seed(1)
    x = torch.randn(2, 4, 5, 5) * 3
    before = x.clone()
    out = T.increase_contrast(**flags)(x)
    assert out is x
    assert torch.equal(x[:, kept], before[:, kept])
    assert torch.allclose(x[:, part], T.increase_contrast()(before[:, part]))


def test_contrast_flags_ignored_without_four_channels():
    x = torch.randn(1, 3, 4, 4)
    before = x.clone()
    out = T.increase_contrast(omit_alpha=True, alpha_only=True)(x)
    assert out is not x and torch.equal(x, before)
    assert torch.allclose(out, T.increase_contrast()(x))


def test_contrast_restores_grad_mode_after_a_failure():
    with pytest.raises(TypeError):
        T.increase_contrast("x")(torch.rand(1, 3, 2, 2))
    assert torch.is_grad_enabled()
    with torch.no_grad():
        T.increase_contrast()(torch.rand(1, 3, 2, 2))
        assert not torch.is_grad_enabled()


# ----------------------------------------------------------- alpha, logistic


@pytest.mark.parametrize("logistic", [False, True])
def test_add_alpha_constant_batch_gives_the_constant(logistic):
    x = torch.full((2, 4, 3, 3), 0.7)
    out = T.add_alpha(logistic)(x)
    assert out.shape == (2, 3, 3, 3)
    assert torch.allclose(out, torch.full_like(out, 0.7))


def test_add_alpha_clamp_extremes():
    x = torch.rand(3, 4, 5, 5)
    x[:, 3] = 1.5
    assert torch.equal(T.add_alpha()(x), x[:, :3])
    x[:, 3] = -2.0
    before = x.clone()
    out = T.add_alpha()(x)
    assert torch.equal(x, before)
    assert torch.equal(out[0], out[1]) and torch.equal(out[0], out[2])
    assert out.min() >= x.min() and out.max() < x.max()


def test_add_alpha_matches_its_formula_with_the_same_draw():
    x = torch.randn(2, 4, 3, 5, dtype=torch.float64)
    x[:, 3] = 0.0
    torch.manual_seed(9)
    out = T.add_alpha(sigmoid=True)(x)
    torch.manual_seed(9)
    bgd = torch.rand_like(x[:1, :-1]) * (x.max() - x.min()) + x.min()
    assert out.dtype == torch.float64
    assert torch.allclose(out, 0.5 * x[:, :3] + 0.5 * bgd)
    # The alpha channel widens the background's range.
    y = torch.rand(1, 4, 8, 8)
    y[:, 3] = -5.0
    y[0, 3, 0, 0] = 5.0
    torch.manual_seed(3)
    out = T.add_alpha()(y)
    assert out[0, :, 1:, :].max() > 1.0


def test_add_alpha_gradients_reach_colour_and_alpha():
    x = torch.rand(2, 4, 6, 6)
    x[:, 3] = 0.5
    x.requires_grad_(True)
    T.add_alpha()(x).sum().backward()
    assert x.grad[:, :3].abs().sum() > 0 and x.grad[:, 3].abs().sum() > 0


@pytest.mark.parametrize("logistic", [False, True])
def test_add_alpha_np_matches_its_formula(logistic):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2, 4, 3, 5)).astype(np.float32)
    before = x.copy()
    np.random.seed(4)
    out = T.add_alpha_np(x, logistic)
    np.random.seed(4)
    bgd = np.random.uniform(x.min(), x.max(), size=[1, 3, 3, 5]).astype(np.float32)
    alpha = 1 / (1 + np.exp(-x[:, 3:])) if logistic else np.clip(x[:, 3:], 0, 1)
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.shape == (2, 3, 3, 5)
    np.testing.assert_allclose(out, x[:, :3] * alpha + bgd * (1 - alpha), rtol=1e-6)
    np.testing.assert_array_equal(x, before)


def test_logistic_functions():
    z = torch.zeros(3)
    assert torch.equal(T.sigmoid(z), torch.full((3,), 0.5))
    assert torch.equal(T.p_sigmoid(z), torch.full((3,), 0.5))
    x = torch.linspace(-3, 3, 13)
    assert torch.allclose(T.p_sigmoid(x, c=1), torch.sigmoid(x))
    assert torch.allclose(T.p_sigmoid(x), torch.sigmoid(4 * x))


# ---------------------------------------------------------------- centre mask

FIVE = [[0, 0, 0, 0, 0],
        [0, 0.25, 0.5, 0.25, 0],
        [0, 0.5, 1, 0.5, 0],
        [0, 0.25, 0.5, 0.25, 0],
        [0, 0, 0, 0, 0]]


@pytest.mark.parametrize(
    "dims, expected",
    [
        ((1,), [[0]]),
        ((2, 2), [[0, 0], [0, 0]]),
        ((3, 3), [[0, 0, 0], [0, 1, 0], [0, 0, 0]]),
        ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
        ((5, 5), FIVE),
        ([5, 5], FIVE),
        ((5,), FIVE),
        ((3, 5, 2), FIVE),
        # only the largest entry counts: a pair of sides still gives a square
        ((5, 3), FIVE),
        ((3, 5), FIVE),
        ((2, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ],
)
def test_centre_mask_values(dims, expected):
    mask = T.get_mask(dims)
    assert mask.dtype == torch.float32
    assert torch.equal(mask, torch.tensor(expected, dtype=torch.float32))


def test_centre_mask_six_and_symmetry():
    m = T.get_mask((6, 6))
    assert torch.allclose(m[1], torch.tensor([0, 0.25, 0.5, 0.5, 0.25, 0]))
    assert torch.equal(m[2], torch.tensor([0, 0.5, 1, 1, 0.5, 0]))
    for d in (7, 10, 33):
        m = T.get_mask((d, d))
        assert torch.equal(m, m.T) and torch.equal(m, m.flip(0)) and torch.equal(m, m.flip(1))
        assert m.max() == 1 and m[0].abs().sum() == 0 and m[:, -1].abs().sum() == 0


@pytest.mark.parametrize("dims", [(8, 13), (13, 8), (224, 3), (3, 224, 224)])
def test_centre_mask_is_the_square_of_the_largest_side(dims):
    side = max(dims)
    assert torch.equal(T.get_mask(dims), T.get_mask((side, side)))
    assert T.get_mask(dims).shape == (side, side)


def test_centre_mask_rejects_empty_dims():
    with pytest.raises(ValueError):
        T.get_mask(())
