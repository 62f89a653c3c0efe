"""Helpers shared by the tests of the optimisation stages of both backends."""

from tests.support.models import class_names
from tests.support.processes import survived
from veskor.utils.config import Config


def stage_config(**settings):
    """A run config for a short stage: three steps, no learning-rate sweep."""
    mapping = {
        "vesk_api_key": "",
        "verbose": 1,
        "class_list": class_names(4),
        "max_steps": 3,
        "log_freq": 100,
        "lr": 0.1,
        "isolation_lr": 0.1,
        "find_lr_steps": 0,
    }
    mapping.update(settings)
    return Config(config=mapping)


class RecordingLogger:
    """Stands in for the run logger where a test looks at what a stage logs."""

    def __init__(self):
        self.updates = []
        self.calls = []
        self.target_class_labels = []

    def update(self, config, target_mask, objectives, transforms, base_classes, type):
        self.updates.append((config, target_mask, objectives, transforms, base_classes, type))
        self.target_class_labels = [f"label_{i}" for i in range(len(target_mask))]

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, seg_mask, final=False):
        self.calls.append(("verbose", step, final, dict(
            logits=logits, probs=probs, losses=losses, lrs=list(lrs),
            transformed_input=transformed_input, post_proc=post_proc,
            collapsed=post_proc_alpha_collapsed, orig_logits=orig_logits, seg_mask=seg_mask)))

    def step_log(self, step, logits, probs, losses, lrs, return_log=False):
        self.calls.append(("step", step, False, dict(logits=logits, probs=probs, losses=losses,
                                                      lrs=list(lrs))))

    def cadence(self):
        return [(kind, step, final) for kind, step, final, _ in self.calls]


def created_logger_class():
    """(class, list): a stand-in for the run logger a stage creates when it is
    given none (patch the class in as the stage module's `Logger`), and the
    list of every instance made, each keeping its `finish` calls."""
    made = []

    class CreatedLogger(RecordingLogger):
        def __init__(self, *args):
            super().__init__()
            self.update(*args)
            self.finished = []
            made.append(self)

        def finish(self, **kwargs):
            self.finished.append(kwargs)

    return CreatedLogger, made


# Hierarchical perturbation given each value as each setting (its max_depth
# argument or its module's batch_size), all in one child interpreter: such
# values crashed the process once. Each case's lines begin with its number.
_INDEX_CHILD = """
import operator
import numpy as np
import {framework}
from {module} import ConstantModel, one_hot, run
import {module} as tests_module

kept_batch_size = tests_module.{backend}.batch_size
for case, (setting, make_value) in enumerate([{cases}]):
    value = make_value()
    try:
        operator.index(value)
    except Exception as e:
        print(f"{{case}} index:", type(e).__name__, e)
    kwargs = {{}}
    if setting == "batch_size":
        tests_module.{backend}.batch_size = value
    else:
        kwargs["max_depth"] = value
    try:
        run(ConstantModel(), one_hot([0], 3), {image}, **kwargs)
    except Exception as e:
        print(f"{{case}} call:", type(e).__name__, e)
    tests_module.{backend}.batch_size = kept_batch_size
"""


def check_index_refusal(test_module, backend, framework, image, settings, values):
    """For every setting and value: a float tensor gets exactly the error its
    own index conversion (`operator.index(value)`) raises; an int no C long
    holds an OverflowError naming the setting. `test_module` provides
    ConstantModel, one_hot and run."""
    cases = [(setting, value) for setting in settings for value in values]
    printed = survived(_INDEX_CHILD.format(
        module=test_module, backend=backend, framework=framework, image=image,
        cases=", ".join(f"({setting!r}, lambda: {value})" for setting, value in cases)))
    answers = {}
    for line in printed.splitlines():
        case, _, rest = line.partition(" ")
        kind, _, text = rest.partition(": ")
        answers.setdefault(cases[int(case)], {})[kind] = text
    for setting, value in cases:
        got = answers.get((setting, value), {})
        assert "call" in got, (setting, value, printed)
        if "index" in got:
            assert got["call"] == got["index"], (setting, value)
        else:
            assert got["call"].startswith("OverflowError "), (setting, value, got)
            assert f"{setting} is out of range, got " in got["call"], (setting, value, got)


def centre_mask_of(height, width):
    """The centre mask a run weighs an image of height by width with: the
    product of the two sides' tents, each 0 at its ends and 1 in the middle."""
    import numpy as np

    def tent(side):
        ramp = np.minimum(np.arange(side), side - 1 - np.arange(side)).astype(np.float32)
        return ramp / max(ramp.max(), 1)

    return np.outer(tent(height), tent(width))


def record_alpha_masks(monkeypatch, module):
    """Wraps the stage function `generator` of `module` so that each call's
    `alpha_mask` is kept, in call order, in the returned list."""
    masks, original = [], module.generator

    def recording(**kwargs):
        masks.append(kwargs["alpha_mask"])
        return original(**kwargs)

    monkeypatch.setattr(module, "generator", recording)
    return masks


# A caller's progress wrapper (the module's `tqdm`) in place of the bar over
# the window columns: whatever it yields, the maps are those of the plain bar.
# The bar over the copies (called with `total=`) stays a real, silent one.
_PROGRESS_CHILD = """
import types
import numpy as np
from tqdm import tqdm as real_tqdm
from veskor.vision import {twin} as module

class Quiet:
    def update(self, *args):
        pass

    def verbose_log(self, **kwargs):
        pass

{model}
image = np.random.default_rng(0).random((1, 3, 16, 16))
mask = np.eye(3)[:2]
COLUMNS = {{
    "plain": lambda r: real_tqdm(r, disable=True),
    "far": lambda r: iter(range(10**6, 10**6 + len(r))),
    "negative": lambda r: iter(range(-10**6, -10**6 + len(r))),
    "text": lambda r: iter(["column"] * len(r)),
    "none": lambda r: iter(()),
    "more": lambda r: iter(range(-1, 10 * len(r))),
}}

def wrapper(columns):
    def bar(*args, **kwargs):
        return columns(args[0]) if args else real_tqdm(*args, disable=True, **kwargs)
    return bar

plain = None
for name, columns in COLUMNS.items():
    module.tqdm = wrapper(columns)
    try:
        images, _, _ = module.hierarchical_perturbation(config, model, mask, image,
                                                        substrate="fade", logger=Quiet())
    except Exception as e:
        print("=", name, type(e).__name__)
        continue
    images = np.asarray(images)
    plain = images if plain is None else plain
    print("=", name, bool(np.array_equal(images, plain)) and bool(images.std() > 0))
"""

_BRIGHTNESS_MODELS = {
    "saliency": """
import torch
class Bright(torch.nn.Module):
    def forward(self, x):
        return torch.stack([x[:, :, :6, :6].mean((1, 2, 3)), x[:, :, 8:, 4:12].mean((1, 2, 3)),
                            x.mean((1, 2, 3))], 1)
model = Bright()
config = types.SimpleNamespace(device="cpu", max_steps=10)
""",
    "probeflow": """
import tensorflow as tf
class Bright:
    trainable = True
    def __call__(self, x):
        return tf.stack([tf.reduce_mean(x[:, :, :6, :6], (1, 2, 3)),
                         tf.reduce_mean(x[:, :, 8:, 4:12], (1, 2, 3)),
                         tf.reduce_mean(x, (1, 2, 3))], 1)
model = Bright()
config = types.SimpleNamespace(max_steps=10, vision_config=types.SimpleNamespace(mode="tf"))
""",
}


def progress_wrapper_outcomes(twin):
    """In a child interpreter, one run of hierarchical perturbation of `twin`
    per kind of progress wrapper; answers "<kind> True" where the maps equal
    those of the plain bar (and are not blank)."""
    from tests.support.processes import said

    return said(_PROGRESS_CHILD.format(twin=twin, model=_BRIGHTNESS_MODELS[twin]))


PROGRESS_KINDS = ["plain", "far", "negative", "text", "none", "more"]


# What each twin of hierarchical perturbation refuses of one scoring or its
# substrate, for a target mask of 4 columns and a model of `classes`
# constant logits put through `shape` (None: as they are): (case, classes,
# shape, keyword arguments, message). The slices work on either backend's
# tensors.
SCORING_MISTAKES = [
    ("preprocessing drops rows", 4, None, {"preprocessing": lambda t: t[:1]},
     r"^preprocessing must keep the batch size: it turned a batch of \d+ images into 1$"),
    ("model drops rows", 4, lambda t: t[:1], {}, r"^model must return one row of logits per image"),
    ("logits (N,)", 4, lambda t: t[:, 0], {},
     r"^model must return logits of shape \(N, classes\).*returned shape \(1,\)"),
    ("logits (N, 1, K)", 4, lambda t: t[:, None], {}, r"returned shape \(1, 1, 4\)"),
    ("fewer classes", 3, None, {},
     r"^target_mask has 4 columns, one per class, but the model returns 3 logits per image"),
    ("more classes", 6, None, {}, r"^target_mask has 4 columns.*returns 6 logits"),
    ("substrate None", 4, None, {"substrate": None},
     r"^substrate must be 'blur', 'noise', 'fade' or an image tensor, got None$"),
    ("substrate number", 4, None, {"substrate": 0.5}, r"^substrate must be .* got 0\.5$"),
]
class Reshaped:
    """A model of either backend whose logits are those of `inner` put
    through `shape`."""

    trainable = True

    def __init__(self, inner, shape):
        self.inner, self.shape = inner, shape

    def __call__(self, x, *args, **kwargs):
        return self.shape(self.inner(x, *args, **kwargs))

    def to(self, device):
        return self

    def eval(self):
        return self


def scoring_mistake_model(constant_model, classes, shape):
    """The model of a case of SCORING_MISTAKES, given the backend's model
    class of constant logits."""
    model = constant_model(classes)
    return model if shape is None else Reshaped(model, shape)


SCORING_MISTAKE_CASES = {"argnames": "classes, shape, kwargs, message",
                         "argvalues": [case[1:] for case in SCORING_MISTAKES],
                         "ids": [case[0] for case in SCORING_MISTAKES]}


# Rows of target_mask that hold a 1 beside entries other than 0 weigh
# several classes: each twin refuses them as it refuses a row of no 1 or of
# several, saying what the row holds. (mask, the row refused, what it holds)
MASKS_WITH_A_ONE_BESIDE_OTHERS = [
    ([[1, 0.5, 0, 0]], 0, r"a 1 \(column 0\) beside entries other than 0: 0\.5 \(column 1\)"),
    ([[1, -1, 0, 0]], 0, r"a 1 \(column 0\) beside entries other than 0: -1 \(column 1\)"),
    ([[1, float("nan"), 0, 0]], 0,
     r"a 1 \(column 0\) beside entries other than 0: nan \(column 1\)"),
    ([[1, 2, 0, 0]], 0, r"a 1 \(column 0\) beside entries other than 0: 2 \(column 1\)"),
    ([[0, 1, 0, 0], [0.25, 0, 1, -3]], 1,
     r"a 1 \(column 2\) beside entries other than 0: 0\.25 \(column 0\) and -3\.0 \(column 3\)"),
]


def masks_with_a_one_beside_others():
    """The cases of MASKS_WITH_A_ONE_BESIDE_OTHERS as (NumPy mask, pattern
    of the whole message)."""
    import numpy as np

    return [(np.array(mask), r"^each row of target_mask must hold exactly one 1 \(the class of its "
                             rf"saliency map\) and 0 elsewhere; row {row} holds {holds}$")
            for mask, row, holds in MASKS_WITH_A_ONE_BESIDE_OTHERS]


# Hierarchical perturbation given values that are not finite, on either twin.
# The warning names what was not finite and where it came from, and says
# what to check. name: (a value planted in the input image, one planted in an
# image substrate (None: the "fade" substrate), whether the model puts class 0
# past float range on every image, what the warning says).
NOT_FINITE_PERTURBATIONS = {
    "input holds NaN": (
        float("nan"), None, False,
        r"its blended images \(NaN\) and their logits \(NaN\), since its input image holds NaN, "
        r"which every blend carries: .* Check that the input image holds finite values\.$"),
    "substrate holds inf": (
        None, float("inf"), False,
        r"its blended images \(.*\) and their logits \(.*\), since its substrate holds inf, "
        r"which every blend carries: .* Check that the substrate holds finite values\.$"),
    "model past float range": (
        None, None, True,
        r"its blended images \(NaN\) and their logits \(.*inf.*\); its input image is finite, "
        r"but the model's logits of it or of its perturbed copies were not, which leaves the "
        r'saliency maps NaN: in the results table "logits" shows them as they are and "probs" '
        r"reads NaN where their softmax has no finite value\. Check the model and the "
        r"preprocessing\.$"),
}


def not_finite_perturbation(case):
    """The input image and substrate of a case of NOT_FINITE_PERTURBATIONS,
    whether its model is past float range, and the warning it gives (a
    pattern of the whole message)."""
    import numpy as np

    in_input, in_substrate, past_range, said = NOT_FINITE_PERTURBATIONS[case]

    def image(value, where):
        out = np.random.default_rng(0).random((1, 3, 16, 16), np.float32)
        if value is not None:
            out[0, 0, where, where] = value
        return out

    substrate = "fade" if in_substrate is None else image(in_substrate, 9)
    return (image(in_input, 3), substrate, past_range,
            r'^veskor: the "saliency" stage ended with values that are not finite in ' + said)
