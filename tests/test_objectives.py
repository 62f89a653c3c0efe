"""The objectives of both backends: veskor.objectives (PyTorch, channels first)
and veskor.lossflow (TensorFlow, channels last).

Images are written here channels first, (N, C, H, W), and turned into the
backend's layout by the backend helper, so one table of cases serves both."""

import math
import re

import numpy as np
import pytest

from tests.support.frameworks import BACKENDS
from tests.support.processes import said

OBJECTIVES = [
    "logit_objective",
    "combined_logit_objective",
    "prob_objective",
    "log_prob_objective",
    "minimise_logit_variance",
    "minimise_prob_variance",
    "minimise_prob_range",
    "minimise_logit_range",
    "minimise_diff",
    "minimise_var",
    "minimise_hf",
    "minimise_alpha_hf",
    "alpha_objective",
    "masked_alpha_objective",
    "contrast_alpha_objective",
    "maximise_diversity",
]
GENERATOR_OBJECTIVES = [name for name in OBJECTIVES if name != "contrast_alpha_objective"]
KEYWORDS = ("input", "orig_input", "orig_logits", "all_logits", "logits", "target_mask", "alpha_mask")

LN3 = math.log(3.0)


class TorchBackend:
    name = "pt"

    def __init__(self):
        import torch

        import veskor.objectives

        self.torch = torch
        self.mod = veskor.objectives

    def tensor(self, a):
        return self.torch.tensor(np.asarray(a, dtype=np.float32))

    def bool_tensor(self, a):
        return self.torch.tensor(np.asarray(a, dtype=bool))

    def image(self, a):
        return self.tensor(a)

    def numpy(self, x):
        return x.detach().cpu().numpy()

    def gradient(self, loss_of, x0):
        """d loss_of(x) / dx at x0 (an array in the backend's layout)."""
        x = self.torch.tensor(np.asarray(x0, dtype=np.float32), requires_grad=True)
        loss_of(x).backward()
        return x.grad.numpy()

    def stack(self, losses):
        return self.torch.stack(losses)


class TFBackend:
    name = "tf"

    def __init__(self):
        import tensorflow as tf

        import veskor.lossflow

        self.tf = tf
        self.mod = veskor.lossflow

    def tensor(self, a):
        return self.tf.constant(np.asarray(a, dtype=np.float32))

    def bool_tensor(self, a):
        return self.tf.constant(np.asarray(a, dtype=bool))

    def image(self, a):
        return self.tensor(np.transpose(np.asarray(a, dtype=np.float32), (0, 2, 3, 1)))

    def numpy(self, x):
        return np.asarray(x)

    def gradient(self, loss_of, x0):
        x = self.tf.Variable(np.asarray(x0, dtype=np.float32))
        with self.tf.GradientTape() as tape:
            loss = loss_of(x)
        return tape.gradient(loss, x).numpy()

    def stack(self, losses):
        return self.tf.stack(losses)


_BACKENDS = {}


@pytest.fixture(params=BACKENDS)
def backend(request):
    if request.param not in _BACKENDS:
        _BACKENDS[request.param] = TorchBackend() if request.param == "pt" else TFBackend()
    return _BACKENDS[request.param]


def softmax(z):
    e = np.exp(np.asarray(z, dtype=np.float64) - np.max(z))
    return e / e.sum()


P = softmax([2.0, 0.0, -1.0])  # about 0.8438, 0.1142, 0.0420

# The worked numbers: (objective, arguments, expected on PyTorch, expected on
# TensorFlow). Arguments are positional, images channels first.
ROW = [[2.0, 0.0, -1.0]]
SQUARE = [[[[0.0, 1.0], [2.0, 3.0]]]]
HALF_AND_THREE_QUARTERS = [[[[0.0, 0.0], [LN3, LN3]]]]
WORKED = [
    # class scores
    ("logit_objective", (ROW, [[1, 0, 0]]), -2 / 3, -2 / 3),
    ("combined_logit_objective", (ROW, [[1, 0, 0]]), -(2 + 1 / 3), -(2 + 1 / 3)),
    ("prob_objective", (ROW, [[1, 0, 0]]), -P[0], -P[0]),
    ("log_prob_objective", (ROW, [[1, 0, 0]]), -math.log(P[0]), -math.log(P[0])),
    ("logit_objective", (ROW, [[1, 1, 0]]), -2 / 3, -2 / 3),
    ("combined_logit_objective", (ROW, [[1, 1, 0]]), -(2 + 1 / 3), -(2 + 1 / 3)),
    ("prob_objective", (ROW, [[1, 1, 0]]), -(P[0] + P[1]), -(P[0] + P[1])),
    ("log_prob_objective", (ROW, [[1, 1, 0]]), -math.log(P[0] * P[1]), -math.log(P[0] * P[1])),
    ("logit_objective", (ROW, [[0, 0, 0]]), 0.0, 0.0),
    ("prob_objective", (ROW, [[0, 0, 0]]), 0.0, 0.0),
    ("log_prob_objective", (ROW, [[0, 0, 0]]), 0.0, 0.0),
    ("combined_logit_objective", (ROW, [[0, 0, 0]]), 1 / 3, 1 / 3),
    ("logit_objective", (ROW, [[1, 1, 1]]), -1 / 3, -1 / 3),
    ("combined_logit_objective", (ROW, [[1, 1, 1]]), -1.0, -1.0),
    ("prob_objective", ([[50.0, -3.0, 7.0]], [[1, 1, 1]]), -1.0, -1.0),
    # mask values other than 0 and 1 act as weights
    ("logit_objective", (ROW, [[0.5, 0, 0]]), -1 / 3, -1 / 3),
    # score penalties: unbiased variance on PyTorch, population on TensorFlow
    ("minimise_logit_variance", (np.zeros((1, 1, 1, 1)), [[1.0, 2.0, 3.0, 4.0]]), 5 / 3, 1.25),
    ("minimise_logit_range", (np.zeros((1, 1, 1, 1)), [[1.0, 2.0, 3.0, 4.0]]), 3.0, 3.0),
    ("minimise_prob_range", (np.zeros((1, 1, 1, 1)), [[0.0, LN3]]), 0.5, 0.5),
    ("minimise_prob_variance", (np.zeros((1, 1, 1, 1)), [[0.0, LN3]]), 0.125, 0.0625),
    ("minimise_logit_variance", (np.zeros((1, 1, 1, 1)), [[7.0, 7.0, 7.0]]), 0.0, 0.0),
    ("minimise_prob_variance", (np.zeros((1, 1, 1, 1)), [[7.0, 7.0, 7.0]]), 0.0, 0.0),
    ("minimise_logit_range", (np.zeros((1, 1, 1, 1)), [[7.0, 7.0, 7.0]]), 0.0, 0.0),
    ("minimise_prob_range", (np.zeros((1, 1, 1, 1)), [[7.0, 7.0, 7.0]]), 0.0, 0.0),
    # a single class: the unbiased variance has no value there, its limit is 0
    ("minimise_logit_variance", (np.zeros((1, 1, 1, 1)), [[3.0]]), 0.0, 0.0),
    ("minimise_prob_variance", (np.zeros((1, 1, 1, 1)), [[3.0]]), 0.0, 0.0),
    ("minimise_logit_range", (np.zeros((1, 1, 1, 1)), [[3.0]]), 0.0, 0.0),
    ("minimise_prob_range", (np.zeros((1, 1, 1, 1)), [[3.0]]), 0.0, 0.0),
    # image penalties
    ("minimise_diff", ([[[[0.0, 2.0]]]], np.zeros((1, 1, 1, 2))), 1.0, 1.0),
    ("minimise_diff", (SQUARE, SQUARE), 0.0, 0.0),
    ("minimise_var", ([[[[0.0, 2.0]]]],), 1.0, 1.0),
    ("minimise_var", (np.full((1, 3, 2, 2), 0.3),), 0.0, 0.0),
    # high frequency: PyTorch compares the border with itself, TensorFlow wraps
    ("minimise_hf", (SQUARE,), 0.75, 5 / 3),
    ("minimise_hf", (np.full((1, 3, 4, 5), 0.7),), 0.0, 0.0),
    ("minimise_hf", ([[[[0.0, 1.0, 3.0]]]],), 1 / 3, 4 / 3),  # one row high
    # the alpha channel alone: the colour channel's noise does not count
    ("minimise_alpha_hf", (np.concatenate([np.random.default_rng(0).random((1, 2, 2, 2)), SQUARE], 1),), 0.75, 5 / 3),
    ("minimise_alpha_hf", (np.full((1, 2, 3, 3), 1.0),), 0.0, 0.0),
    # alpha
    ("alpha_objective", (np.zeros((1, 4, 3, 3)),), 0.5, 0.5),
    ("alpha_objective", (HALF_AND_THREE_QUARTERS,), 0.625, 0.625),
    ("masked_alpha_objective", (np.zeros((1, 4, 3, 3)), np.zeros((3, 3))), 0.5, 0.5),
    ("masked_alpha_objective", (np.zeros((1, 4, 3, 3)), np.ones((3, 3))), 0.0, 0.0),
    # the mask weighs each pixel on both backends: only the second row counts
    ("masked_alpha_objective", (HALF_AND_THREE_QUARTERS, [[1.0, 1.0], [0.0, 0.0]]), 0.375, 0.375),
    # a bool centre mask weighs as 0 and 1 (a bool array is given as a bool tensor)
    ("masked_alpha_objective", (HALF_AND_THREE_QUARTERS, np.array([[True, True], [False, False]])),
     0.375, 0.375),
    ("contrast_alpha_objective", ([[[[0.0, LN3]]]],), -0.25 / math.sqrt(2), -0.125),
    ("contrast_alpha_objective", (np.full((1, 2, 3, 3), 1.0),), 0.0, 0.0),
    ("contrast_alpha_objective", (np.zeros((1, 1, 1, 1)),), 0.0, 0.0),  # single pixel
    # diversity: a constant row is zeros on PyTorch and kept on TensorFlow
    ("maximise_diversity", (ROW, [[2.0, 0.0, -1.0], [0.0, 1.0, 2.0]], [[1, 0, 0]]), -(1 / 6 + 1) / 6, -(1 / 6 + 1) / 6),
    ("maximise_diversity", (ROW, [[2.0, 0.0, -1.0], [1.0, 1.0, 1.0]], [[1, 0, 0]]), -(1 / 3) / 6, -(2 / 3 + 1) / 6),
    ("maximise_diversity", (ROW, ROW, [[1, 0, 0]]), 0.0, 0.0),
    ("maximise_diversity", (ROW, [[2.0, 0.0, -1.0], [0.0, 1.0, 2.0]], [[1, 1, 1]]), 0.0, 0.0),
    # target masks of bools weigh as masks of 0 and 1
    ("combined_logit_objective", (ROW, np.array([[True, True, False]])), -(2 + 1 / 3), -(2 + 1 / 3)),
    ("log_prob_objective", (ROW, np.array([[True, False, False]])), -math.log(P[0]), -math.log(P[0])),
    ("maximise_diversity", (ROW, [[2.0, 0.0, -1.0], [0.0, 1.0, 2.0]], np.array([[True, False, False]])),
     -(1 / 6 + 1) / 6, -(1 / 6 + 1) / 6),
]

IMAGE_ARGS = {
    "minimise_logit_variance": (0,),
    "minimise_prob_variance": (0,),
    "minimise_prob_range": (0,),
    "minimise_logit_range": (0,),
    "minimise_diff": (0, 1),
    "minimise_var": (0,),
    "minimise_hf": (0,),
    "minimise_alpha_hf": (0,),
    "alpha_objective": (0,),
    "masked_alpha_objective": (0,),
    "contrast_alpha_objective": (0,),
}


def as_args(backend, name, args):
    images = IMAGE_ARGS.get(name, ())
    return [backend.image(a) if i in images else
            backend.bool_tensor(a) if getattr(a, "dtype", None) == bool else backend.tensor(a)
            for i, a in enumerate(args)]


@pytest.mark.parametrize("name, args, expected_pt, expected_tf", WORKED)
def test_worked_numbers(backend, name, args, expected_pt, expected_tf):
    expected = expected_pt if backend.name == "pt" else expected_tf
    result = backend.numpy(getattr(backend.mod, name)(*as_args(backend, name, args)))
    assert result.shape == (1,)
    assert result.dtype == np.float32
    assert result[0] == pytest.approx(expected, abs=1e-4)


# ------------------------------------------------------------------ contract


def seven_keywords(backend):
    """The keywords as a generator passes them: one optimised input with an
    alpha channel, a stage of two inputs, three classes."""
    rng = np.random.default_rng(1)
    image = rng.normal(size=(1, 4, 5, 5))
    return {
        "input": backend.image(image),
        "orig_input": backend.image(image + rng.normal(scale=0.1, size=image.shape)),
        "orig_logits": backend.tensor([[0.5, 0.1, -0.2]]),
        "all_logits": backend.tensor([[1.0, -0.5, 0.3], [0.2, 0.4, -1.0]]),
        "logits": backend.tensor([[1.0, -0.5, 0.3]]),
        "target_mask": backend.tensor([[1.0, 0.0, 0.0]]),
        "alpha_mask": backend.tensor(rng.random((5, 5))),
    }


PARAMETERS = {
    "logit_objective": ("logits", "target_mask"),
    "combined_logit_objective": ("logits", "target_mask"),
    "prob_objective": ("logits", "target_mask"),
    "log_prob_objective": ("logits", "target_mask"),
    "minimise_logit_variance": ("input", "logits"),
    "minimise_prob_variance": ("input", "logits"),
    "minimise_prob_range": ("input", "logits"),
    "minimise_logit_range": ("input", "logits"),
    "minimise_diff": ("input", "orig_input"),
    "minimise_var": ("input",),
    "minimise_hf": ("input",),
    "minimise_alpha_hf": ("input",),
    "alpha_objective": ("input",),
    "masked_alpha_objective": ("input", "alpha_mask"),
    "contrast_alpha_objective": ("input",),
    "maximise_diversity": ("logits", "all_logits", "target_mask"),
}


@pytest.mark.parametrize("name", GENERATOR_OBJECTIVES)
def test_seven_keywords_and_extras_are_accepted_and_ignored(backend, name):
    fn = getattr(backend.mod, name)
    kw = seven_keywords(backend)
    by_keyword = fn(**kw, step=3, anything="ignored")
    by_position = fn(*[kw[p] for p in PARAMETERS[name]])
    assert backend.numpy(by_keyword).shape == (1,)
    np.testing.assert_allclose(backend.numpy(by_keyword), backend.numpy(by_position), rtol=1e-6)


def test_contrast_alpha_objective_takes_input_only(backend):
    fn = backend.mod.contrast_alpha_objective
    kw = seven_keywords(backend)
    assert backend.numpy(fn(input=kw["input"])).shape == (1,)
    with pytest.raises(TypeError, match=r"contrast_alpha_objective\(\) got an unexpected keyword"):
        fn(**kw)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        fn(kw["input"], kw["input"])


@pytest.mark.parametrize("name", OBJECTIVES)
def test_declared_parameters_are_required(backend, name):
    with pytest.raises(TypeError, match=rf"{name}\(\) missing {len(PARAMETERS[name])} required"):
        getattr(backend.mod, name)()


@pytest.mark.parametrize("name", OBJECTIVES)
def test_printable_form_carries_the_name(backend, name):
    fn = getattr(backend.mod, name)
    assert re.fullmatch(rf"<function {name} at 0x[0-9a-f]+>", str(fn))
    # the run logger names an objective by the second word of that form
    assert str(fn).split(" ")[1] == fn.__name__ == name
    assert fn.__module__ == backend.mod.__name__


def test_module_names(backend):
    public = {n for n in dir(backend.mod) if not n.startswith("_")}
    assert set(OBJECTIVES) <= public
    if backend.name == "pt":
        import torch

        import veskor.utils.utils
        import veskor.vision.transforms

        assert backend.mod.torch is torch
        assert backend.mod.normalise is veskor.vision.transforms.normalise
        assert backend.mod.normalise_each is veskor.vision.transforms.normalise_each
        assert backend.mod.get_device is veskor.utils.utils.get_device
    else:
        import tensorflow as tf

        import veskor.vision.warpflow

        assert backend.mod.tf is tf
        assert backend.mod.normalise_each is veskor.vision.warpflow.normalise_each


# ----------------------------------------------------------------- batching


def test_class_scores_give_one_loss_per_row(backend):
    logits = [[2.0, 0.0, -1.0], [0.0, 3.0, 1.0], [1.0, 1.0, 1.0]]
    masks = [[1, 0, 0], [0, 1, 1], [0, 0, 1]]
    for name in PARAMETERS:
        if PARAMETERS[name] != ("logits", "target_mask"):
            continue
        fn = getattr(backend.mod, name)
        together = backend.numpy(fn(backend.tensor(logits), backend.tensor(masks)))
        alone = [backend.numpy(fn(backend.tensor([z]), backend.tensor([m])))[0] for z, m in zip(logits, masks)]
        np.testing.assert_allclose(together, alone, rtol=1e-5, err_msg=name)


@pytest.mark.parametrize(
    "name", ["minimise_diff", "minimise_var", "minimise_hf", "minimise_alpha_hf", "alpha_objective",
             "masked_alpha_objective", "contrast_alpha_objective"]
)
def test_image_penalties_give_one_loss_per_image(backend, name):
    rng = np.random.default_rng(2)
    images = rng.normal(size=(2, 4, 3, 3))
    extra = {"minimise_diff": rng.normal(size=(2, 4, 3, 3)), "masked_alpha_objective": rng.random((3, 3))}
    fn = getattr(backend.mod, name)

    def call(rows):
        args = [backend.image(images[rows])]
        if name == "minimise_diff":
            args.append(backend.image(extra[name][rows]))
        elif name == "masked_alpha_objective":
            args.append(backend.tensor(extra[name]))
        return backend.numpy(fn(*args))

    together = call(slice(0, 2))
    assert together.shape == (2,)
    np.testing.assert_allclose(together, [call(slice(0, 1))[0], call(slice(1, 2))[0]], rtol=1e-5)


@pytest.mark.parametrize("name", ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range"])
def test_score_penalties_read_one_row_per_image(backend, name):
    fn = getattr(backend.mod, name)
    logits = [[1.0, 2.0, 4.0], [0.0, 0.0, 1.0], [9.0, -9.0, 0.0]]
    two = backend.numpy(fn(backend.image(np.zeros((2, 1, 2, 2))), backend.tensor(logits)))
    first_two = backend.numpy(fn(backend.image(np.zeros((2, 1, 2, 2))), backend.tensor(logits[:2])))
    np.testing.assert_allclose(two, first_two)
    assert two.shape == (2,)
    with pytest.raises(Exception):  # fewer logits rows than images
        fn(backend.image(np.zeros((2, 1, 2, 2))), backend.tensor(logits[:1]))


def test_score_penalties_of_no_images_are_empty(backend):
    for name in ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range"]:
        result = getattr(backend.mod, name)(backend.image(np.zeros((0, 1, 2, 2))), backend.tensor([[1.0, 2.0]]))
        assert backend.numpy(result).shape == (0,), name


def test_diversity_has_length_one_for_any_stage(backend):
    all_logits = np.random.default_rng(3).normal(size=(5, 4))
    result = backend.mod.maximise_diversity(
        backend.tensor(all_logits[2:3]), backend.tensor(all_logits), backend.tensor([[0, 0, 1, 0]])
    )
    assert backend.numpy(result).shape == (1,)
    assert backend.numpy(result)[0] < 0


def test_score_penalties_ignore_a_shift_of_the_logits(backend):
    image = backend.image(np.zeros((1, 1, 1, 1)))
    for name in ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range"]:
        fn = getattr(backend.mod, name)
        plain = backend.numpy(fn(image, backend.tensor([[0.3, -1.0, 2.0]])))
        shifted = backend.numpy(fn(image, backend.tensor([[10.3, 9.0, 12.0]])))
        np.testing.assert_allclose(plain, shifted, rtol=1e-4, atol=1e-6, err_msg=name)


# ------------------------------------------------------------------ errors


def test_masked_alpha_objective_reports_a_missing_or_misfit_mask(backend):
    fn = backend.mod.masked_alpha_objective
    image = backend.image(np.zeros((1, 4, 3, 5)))
    with pytest.raises(ValueError, match="alpha_mask"):
        fn(image, None)
    # a square centre mask does not fit an image that is not square
    with pytest.raises(ValueError, match=r"\(3, 5\)"):
        fn(image, backend.tensor(np.ones((5, 5))))
    assert backend.numpy(fn(image, backend.tensor(np.ones((3, 5)))))[0] == 0.0


CLASS_SCORES = ["logit_objective", "combined_logit_objective", "prob_objective",
                "log_prob_objective"]


def assert_mask_refused(backend, name, logits, mask):
    """`name` of `backend`, given logits of shape `logits` and `mask` as
    target_mask, refuses them, naming both shapes."""
    fn = getattr(backend.mod, name)
    args = {"logits": backend.tensor(np.ones(logits)), "target_mask": mask}
    if name == "maximise_diversity":
        args["all_logits"] = backend.tensor(np.ones((2,) + logits[-1:]))
    with pytest.raises(ValueError, match=rf"^{name}\(\) needs target_mask with one column per "
                                         rf"class of logits, got logits of shape "
                                         rf"{re.escape(str(logits))} and target_mask of shape "
                                         rf"{re.escape(str(tuple(np.shape(mask))))}$"):
        fn(**args)


# The mask weighs each class's logit: a class axis of another length would
# broadcast into numbers for classes that do not exist (logits of one class
# against a mask of five gave one loss per mask column).
@pytest.mark.parametrize("name", CLASS_SCORES + ["maximise_diversity"])
@pytest.mark.parametrize("logits, mask", [((2, 1), (2, 5)), ((1, 5), (1, 1)), ((1, 3), (1, 4)),
                                          ((3,), (1, 4))])
def test_class_scores_refuse_a_mask_of_other_classes(backend, name, logits, mask):
    assert_mask_refused(backend, name, logits, backend.tensor(np.ones(mask)))


# Both backends take a target_mask given as nested lists, and so must check
# its classes too: a list of one column broadcast over every class.
@pytest.mark.parametrize("name", CLASS_SCORES + ["maximise_diversity"])
@pytest.mark.parametrize("logits, mask", [((2, 5), [[1.0]]), ((1, 1), [[1.0, 0.0, 0.0, 0.0, 0.0]])])
def test_class_scores_refuse_a_mask_list_of_other_classes(backend, name, logits, mask):
    assert_mask_refused(backend, name, logits, mask)


# The forms a target_mask is given in besides a float tensor.
MASK_FORMS = {
    "lists": lambda backend, mask: mask,
    "bool tensor": lambda backend, mask: backend.bool_tensor(mask),
    "NumPy bools": lambda backend, mask: np.asarray(mask, dtype=bool),
}


@pytest.mark.parametrize("name", CLASS_SCORES + ["maximise_diversity"])
@pytest.mark.parametrize("mask, form", [
    ([[0, 1, 0]], "lists"), ([[0.0, 1.0, 0.0], [1.0, 0.0, 0.0]], "lists"),
    ([[0, 1, 0]], "bool tensor"), ([[0, 1, 1], [1, 0, 0]], "bool tensor"),
    ([[0, 1, 0], [1, 0, 1]], "NumPy bools")],
    ids=["one row", "a row per input", "one row as a bool tensor",
         "a row per input as a bool tensor", "a row per input as NumPy bools"])
def test_class_scores_take_a_mask_given_as_lists_as_a_tensor(backend, name, mask, form):
    fn = getattr(backend.mod, name)
    args = {"logits": backend.tensor([[2.0, 0.5, -1.0], [0.0, 3.0, 1.0]])}
    if name == "maximise_diversity":
        args["all_logits"] = backend.tensor([[1.0, 0.0, 2.0], [0.5, 0.5, 0.0]])
    from_form = backend.numpy(fn(target_mask=MASK_FORMS[form](backend, mask), **args))
    from_tensor = backend.numpy(fn(target_mask=backend.tensor(mask), **args))
    assert from_form.dtype == np.float32
    np.testing.assert_allclose(from_form, from_tensor, rtol=1e-6)


@pytest.mark.parametrize("name", CLASS_SCORES)
def test_class_scores_broadcast_one_mask_row_over_the_rows(backend, name):
    fn = getattr(backend.mod, name)
    logits = [[2.0, 0.0, -1.0], [0.0, 3.0, 1.0]]
    together = backend.numpy(fn(backend.tensor(logits), backend.tensor([[1, 0, 0]])))
    alone = [backend.numpy(fn(backend.tensor([z]), backend.tensor([[1, 0, 0]])))[0]
             for z in logits]
    np.testing.assert_allclose(together, alone, rtol=1e-5)


def test_diversity_refuses_reference_logits_of_other_classes(backend):
    with pytest.raises(ValueError, match=r"^maximise_diversity\(\) needs target_mask with one "
                                         r"column per class of all_logits, got all_logits of "
                                         r"shape \(2, 3\) and target_mask of shape \(1, 4\)$"):
        backend.mod.maximise_diversity(backend.tensor(np.ones((1, 4))),
                                       backend.tensor(np.ones((2, 3))),
                                       backend.tensor(np.ones((1, 4))))


@pytest.mark.parametrize("name", ["minimise_hf", "minimise_alpha_hf", "masked_alpha_objective"])
def test_image_objectives_need_four_axes(backend, name):
    with pytest.raises(ValueError, match="four axes"):
        getattr(backend.mod, name)(backend.tensor(np.zeros((4, 3, 3))), alpha_mask=backend.tensor(np.zeros((3, 3))))


# A list whose len() lies sends PyTorch's argument-error formatter past the
# list's end (a crash, also without veskor). The score penalties refuse
# what is not a tensor before PyTorch sees it, as the other objectives
# refuse it; the TensorFlow twins raise their own errors. Run in a child
# interpreter, so a crash fails the test rather than ending the worker.
LYING_LOGITS = """
if {mode!r} == "pt":
    import torch
    import veskor.objectives as module
    image = torch.zeros((1, 1, 2, 2))
else:
    import tensorflow as tf
    import veskor.lossflow as module
    image = tf.zeros((1, 2, 2, 1))


class Lying(list):
    def __len__(self):
        return 10**6


for name in {names!r}:
    try:
        getattr(module, name)(input=image, logits=Lying([[1.0, 2.0]]))
    except Exception as exc:
        print("=", name, type(exc).__name__, str(exc)[:200])
    else:
        print("=", name, "accepted")
"""

SCORE_PENALTIES = ["minimise_logit_range", "minimise_logit_variance", "minimise_prob_range",
                   "minimise_prob_variance"]


@pytest.mark.parametrize("mode", BACKENDS)
def test_score_penalties_refuse_logits_whose_length_lies(mode):
    answers = said(LYING_LOGITS.format(mode=mode, names=SCORE_PENALTIES))
    assert [a.split(" ")[0] for a in answers] == SCORE_PENALTIES
    for name, answer in zip(SCORE_PENALTIES, answers):
        if mode == "pt":
            assert answer == f"{name} TypeError {name}() needs logits as a tensor (torch.Tensor), got Lying"
        else:
            assert answer.split(" ")[1].endswith("Error"), answer


# --------------------------------------------------------------- gradients

# The lists the entry point hands the generators: baseline, prototype (alpha
# and centre mask on, a repeated target) and isolation, each with a main
# objective.
TYPICAL_LISTS = {
    "baseline": ["minimise_prob_range", "minimise_hf", "alpha_objective", "masked_alpha_objective"],
    "prototype": ["log_prob_objective", "minimise_hf", "alpha_objective", "masked_alpha_objective", "maximise_diversity"],
    "prototype-logit": ["logit_objective", "minimise_hf", "maximise_diversity"],
    "prototype-combined": ["combined_logit_objective", "minimise_hf"],
    "isolation": ["prob_objective", "minimise_alpha_hf", "alpha_objective"],
    "callers": ["minimise_logit_variance", "minimise_prob_variance", "minimise_logit_range", "minimise_diff", "minimise_var"],
}


def linear_model(backend, weights):
    """A fixed linear classifier over the colour channels: enough to carry the
    gradient from the logits back to the image."""
    w = backend.tensor(weights)
    if backend.name == "pt":
        return lambda x: x[:, :-1].reshape(x.shape[0], -1) @ w
    tf = backend.tf
    return lambda x: tf.reshape(tf.transpose(x[..., :-1], (0, 3, 1, 2)), (tf.shape(x)[0], -1)) @ w


@pytest.mark.parametrize("scale", [1.0, 1e4], ids=["ordinary", "very-negative-logits"])
@pytest.mark.parametrize("stage", TYPICAL_LISTS)
def test_typical_lists_give_finite_gradients(backend, stage, scale):
    rng = np.random.default_rng(4)
    start = rng.random((1, 4, 6, 6))
    start[:, -1] = 1.0  # the entry point's starting alpha: constant
    weights = rng.normal(size=(3 * 6 * 6, 3))
    weights[:, 0] -= 1.0  # the target trails the other classes
    model = linear_model(backend, weights * scale)
    names = TYPICAL_LISTS[stage]
    objectives = [getattr(backend.mod, n) for n in names]
    x0 = np.asarray(backend.numpy(backend.image(start)))
    orig_input = backend.image(start + 0.1)
    alpha_mask = backend.tensor(rng.random((6, 6)))
    all_logits = backend.tensor(rng.normal(size=(2, 3)))

    def loss_of(x):
        logits = model(x)
        losses = [
            f(input=x, orig_input=orig_input, orig_logits=logits, all_logits=all_logits, logits=logits,
              target_mask=backend.tensor([[1.0, 0.0, 0.0]]), alpha_mask=alpha_mask)
            for f in objectives
        ]
        stacked = backend.stack(losses)
        return (stacked * backend.tensor(np.ones((len(losses), 1)))).mean() if backend.name == "pt" else \
            backend.tf.reduce_mean(stacked * backend.tensor(np.ones((len(losses), 1))))

    grad = backend.gradient(loss_of, x0)
    assert np.all(np.isfinite(grad)), stage
    assert np.any(grad != 0), stage


@pytest.mark.parametrize(
    "name, logits",
    [
        ("log_prob_objective", [[-1e4, 0.0, 5.0]]),
        ("prob_objective", [[-1e4, 0.0, 5.0]]),
        ("minimise_logit_variance", [[3.0]]),
        ("minimise_prob_variance", [[3.0]]),
        ("minimise_prob_range", [[3.0]]),
    ],
)
def test_extreme_scores_give_finite_losses_and_gradients(backend, name, logits):
    fn = getattr(backend.mod, name)
    image = backend.image(np.zeros((1, 1, 1, 1)))
    mask = backend.tensor([[1.0] + [0.0] * (len(logits[0]) - 1)])
    loss = {}

    def loss_of(z):
        loss["value"] = fn(input=image, logits=z, target_mask=mask)
        return loss["value"]

    grad = backend.gradient(loss_of, np.asarray(logits))
    assert np.all(np.isfinite(backend.numpy(loss["value"])))
    assert np.all(np.isfinite(grad))
    if name == "log_prob_objective":
        assert backend.numpy(loss["value"])[0] == pytest.approx(1e4 + 5.0 + math.log1p(math.exp(-5.0)), rel=1e-6)
        np.testing.assert_allclose(grad[0, 0], -1.0, atol=1e-5)


@pytest.mark.parametrize("shape", [(1, 2, 1, 1), (1, 2, 3, 3)], ids=["single-pixel", "constant"])
def test_contrast_of_a_flat_alpha_has_finite_gradient(backend, shape):
    grad = backend.gradient(lambda x: backend.mod.contrast_alpha_objective(x), backend.numpy(backend.image(np.ones(shape))))
    assert np.all(np.isfinite(grad))


def test_diversity_pulls_only_on_the_current_logits(backend):
    """The stage's logits are a fixed reference: all_logits that depend on the
    current input must give the gradient of the same values held fixed."""
    z0 = np.array([[2.0, 0.0, -1.0]])
    other = backend.tensor([[0.0, 1.0, 2.0]])
    mask = backend.tensor([[1.0, 0.0, 0.0]])
    fn = backend.mod.maximise_diversity
    concat = backend.torch.cat if backend.name == "pt" else (lambda ts: backend.tf.concat(ts, 0))
    spread = backend.tensor([[1.0, 2.0, 3.0]])
    fixed = backend.tensor(np.concatenate([z0 * [[1.0, 2.0, 3.0]], [[0.0, 1.0, 2.0]]]))
    through = backend.gradient(lambda z: fn(logits=z, all_logits=concat([z * spread, other]), target_mask=mask), z0)
    reference = backend.gradient(lambda z: fn(logits=z, all_logits=fixed, target_mask=mask), z0)
    assert np.all(np.isfinite(through)) and np.any(through != 0)
    np.testing.assert_allclose(through, reference, rtol=1e-6)


@pytest.mark.parametrize("logits, mask, expected", [
    # a non-target class the model rules out entirely: 0 x -inf must not count
    ([[2.0, 0.0, -np.inf]], [[1, 0, 0]], -math.log(softmax([2.0, 0.0])[0])),
    ([[2.0, -np.inf, -np.inf]], [[1, 0, 0]], 0.0),
    ([[2.0, 0.0, -np.inf]], [[1, 1, 0]], -math.log(np.prod(softmax([2.0, 0.0])))),
    ([[2.0, 0.0, -np.inf]], [[0, 0, 0]], 0.0),
    ([[2.0, 0.0, -np.inf]], [[0.5, 0, 0]], -0.5 * math.log(softmax([2.0, 0.0])[0])),
])
def test_log_prob_objective_counts_only_target_classes(backend, logits, mask, expected):
    objective = backend.mod.log_prob_objective
    target = backend.tensor(mask)
    value = backend.numpy(objective(logits=backend.tensor(logits), target_mask=target))
    np.testing.assert_allclose(value, [expected], rtol=1e-5, atol=1e-6)
    grad = backend.gradient(lambda x: objective(logits=x, target_mask=target)[0], logits)
    assert np.isfinite(grad).all()
    # The excluded class gets no gradient; the kept ones move as softmax says.
    assert grad[0, -1] == 0
