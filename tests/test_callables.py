"""Every public function, closure and bound class of veskor behaves as its
Python counterpart would: copies, pickling, signatures, argument errors, and a
module import that can be retried after it failed."""

import copy
import importlib
import inspect
import pickle
import pydoc
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

from veskor.utils.config import Config
from tests.support.frameworks import marks_of, module_params
from tests.support.processes import CHILD_TIMEOUT, child_env, survived

# Every extension module that defines functions or bound classes.
MODULES = module_params([
    "veskor.vision.engine",
    "veskor.vision.generation",
    "veskor.vision.protoflow",
    "veskor.vision.saliency",
    "veskor.vision.probeflow",
    "veskor.objectives",
    "veskor.lossflow",
    "veskor.vision.transforms",
    "veskor.vision.warpflow",
    "veskor.visualisation.plotspec",
    "veskor.utils.runledger",
    "veskor.utils.stepscout",
    "veskor.utils.jobwire",
])


def own_callables(module_name):
    """(qualified name, object) of the module's own functions and of the
    methods of its own classes, the constructors included."""
    module = importlib.import_module(module_name)
    found = []
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module_name:
            continue
        if isinstance(value, type):
            found += [(f"{name}.{attr}", member) for attr, member in vars(value).items()
                      if callable(member) and (attr == "__init__" or not attr.startswith("_"))]
        elif callable(value):
            found.append((name, value))
    assert found
    return found


def closures(module_name):
    """One `inner` of every maker of the module, with the maker's name."""
    module = importlib.import_module(module_name)
    return [
        ("random_transform", module.random_transform(degrees=5)),
        ("add_alpha", module.add_alpha()),
        ("compose", module.compose([])),
        ("img_normalise", module.img_normalise()),
        ("increase_contrast", module.increase_contrast()),
    ]


def python_local_function():
    def inner(x):
        return x

    return inner


def pickle_error(obj):
    with pytest.raises(Exception) as info:
        pickle.dumps(obj)
    return info.value


# ------------------------------------------------------- copies and pickling


@pytest.mark.parametrize("module_name", MODULES)
def test_functions_copy_and_pickle_to_themselves(module_name):
    for qualname, f in own_callables(module_name):
        assert f.__qualname__ == qualname
        assert copy.copy(f) is f, qualname
        assert copy.deepcopy(f) is f, qualname
        # A configuration holding functions deep-copies around them.
        held = {"objectives": [f], "weights": [1.0]}
        copied = copy.deepcopy(held)
        assert copied["objectives"][0] is f and copied["objectives"] is not held["objectives"]
        for protocol in (0, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL):
            assert pickle.loads(pickle.dumps(f, protocol)) is f, (qualname, protocol)


@pytest.mark.parametrize("module_name", module_params(["veskor.vision.transforms",
                                                       "veskor.vision.warpflow"]))
def test_closures_copy_to_themselves_and_refuse_pickling_as_local_functions(module_name):
    reference = python_local_function()
    expected = pickle_error(reference)
    for maker, inner in closures(module_name):
        qualname = f"{maker}.<locals>.inner"
        assert inner.__qualname__ == qualname
        assert copy.copy(inner) is inner and copy.deepcopy(inner) is inner
        assert copy.deepcopy([inner])[0] is inner
        error = pickle_error(inner)
        assert type(error) is type(expected)
        assert str(error) == str(expected).replace(reference.__qualname__, qualname)


# ------------------------------------------------------------- signatures


@pytest.mark.parametrize("module_name", MODULES)
def test_every_signature_matches_the_binding(module_name):
    for qualname, f in own_callables(module_name):
        sig = inspect.signature(f)
        defaults = tuple(p.default for p in sig.parameters.values()
                         if p.default is not inspect.Parameter.empty)
        # The very default objects the call binds, in order.
        assert len(defaults) == len(f.__defaults__ or ()), qualname
        assert all(a is b for a, b in zip(defaults, f.__defaults__ or ())), qualname
        kinds = {p.kind for p in sig.parameters.values()}
        assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD}


def signature_cases():
    from veskor import lossflow, objectives
    from veskor.utils import jobwire, runledger, stepscout
    from veskor.vision import engine, saliency, transforms as T, warpflow as W
    from veskor.visualisation import plotspec

    logger = runledger.Logger.__new__(runledger.Logger)
    return [
        (engine.generate, "(project_name, model, class_list, config, target_classes=None, "
                          "preprocessing=None, samples=None, device=None, base_input=None, "
                          "input_mask=None, mode='pt')"),
        (engine.display_df, "(df)"),
        (T.get_transforms, "(tf, alpha=True)"),
        (W.get_transforms, "(transf, alpha=True)"),
        (T.random_transform, "(degrees=0, translate=(0, 0), scale=(1, 1), "
                             "interpolation=<InterpolationMode.NEAREST: 'nearest'>)"),
        (W.increase_contrast, "(contrast=2, omit_alpha=False, alpha_only=False)"),
        (T.random_transform(), "(x)"),
        (W.compose(None), "(x)"),
        (objectives.logit_objective, "(logits, target_mask, **kwargs)"),
        (lossflow.maximise_diversity, "(logits, all_logits, target_mask, **kwargs)"),
        (objectives.contrast_alpha_objective, "(input)"),
        (plotspec.entanglement_chart, "(values)"),
        (saliency.normalise, "(x)"),
        (runledger.Logger, "(config, target_mask, objectives, transforms, base_classes, type)"),
        (runledger.Logger.finish, "(self, error=False, error_message=None)"),
        (logger.finish, "(error=False, error_message=None)"),
        (logger.verbose_log, "(step, logits, probs, losses, lrs, transformed_input, post_proc, "
                             "post_proc_alpha_collapsed, orig_logits, seg_mask, final=False)"),
        (runledger.VeskFile, "(content_type, path=None, pixels=None, caption='', priority=1, "
                             "mode='pt')"),
        (runledger.VeskData, "(content_type, path=None, columns=None, rows=None, "
                             "vega_preset=None, priority=3)"),
        (stepscout.LRFinder, "(input, min_lr, max_lr, num_windows, num_steps, stop_lr_early, "
                             "mode, class_name)"),
        (stepscout.LRFinder.update, "(self, i, lr, input, losses)"),
        (jobwire.VeskLogger, "(vesk_api_key, config)"),
        (jobwire.VeskLogger.finish, "(self, error=False, error_message=None)"),
    ]


@pytest.mark.torch
@pytest.mark.tf
def test_signatures_and_help_show_the_parameters():
    for f, expected in signature_cases():
        assert str(inspect.signature(f)) == expected, f
    # help() documents a function with its parameters, as for a def.
    from veskor.vision import transforms as T

    text = pydoc.plain(pydoc.render_doc(T.get_transforms))
    assert "get_transforms(tf, alpha=True)" in text
    text = pydoc.plain(pydoc.render_doc(T.add_alpha()))
    assert "inner(x)" in text


@pytest.mark.torch
def test_a_signature_set_by_the_caller_is_kept():
    from veskor.vision import transforms as T

    inner = T.compose(None)
    replaced = inspect.Signature([inspect.Parameter("batch", inspect.Parameter.POSITIONAL_ONLY)])
    inner.__signature__ = replaced
    assert inspect.signature(inner) is replaced
    assert str(inspect.signature(T.compose(None))) == "(x)"


# --------------------------------------------------------- argument errors

CLASSES = ["cat", "dog", "fox"]


@pytest.fixture
def bound(results_service):
    """One instance of every bound class (the results-service client against
    the stand-in), ended afterwards."""
    from veskor.utils.jobwire import VeskLogger
    from veskor.utils.runledger import Logger, VeskData, VeskFile
    from veskor.utils.stepscout import LRFinder

    config = Config(config={"class_list": CLASSES, "target_classes": [[0]]})
    client = VeskLogger("key", {"a": 1})
    made = SimpleNamespace(
        logger=Logger(config, np.eye(3, dtype=np.float32)[:1], [], [], None, "prototype"),
        file=VeskFile("STRING"),
        data=VeskData("WANDB_TABLE"),
        finder=LRFinder(np.zeros(1), 0.01, 1.0, 2, 4, True, "pt", "cat"),
        client=client,
    )
    yield made
    client.finish()


ERROR_CASES = [
    ("Logger", (1,), {},
     "Logger.__init__() missing 5 required positional arguments: 'target_mask', 'objectives', "
     "'transforms', 'base_classes', and 'type'"),
    ("Logger", (1, 2, 3, 4, 5, 6, 7), {},
     "Logger.__init__() takes 7 positional arguments but 8 were given"),
    ("logger.verbose_log", (1, 2, 3), {},
     "Logger.verbose_log() missing 7 required positional arguments: 'losses', 'lrs', "
     "'transformed_input', 'post_proc', 'post_proc_alpha_collapsed', 'orig_logits', and "
     "'seg_mask'"),
    ("logger.verbose_log", tuple(range(12)), {},
     "Logger.verbose_log() takes from 11 to 12 positional arguments but 13 were given"),
    ("logger.step_log", (1, 2, 3), {"lrs": 5, "step": 0},
     "Logger.step_log() got multiple values for argument 'step'"),
    ("logger.step_log", (1, 2, 3, 4), {},
     "Logger.step_log() missing 1 required positional argument: 'lrs'"),
    ("logger.update", (), {"configs": 1},
     "Logger.update() got an unexpected keyword argument 'configs'"),
    ("logger.get_table", (1,), {}, "Logger.get_table() takes 1 positional argument but 2 were given"),
    ("logger.finish", (True, None, 3), {},
     "Logger.finish() takes from 1 to 3 positional arguments but 4 were given"),
    # Keywords are bound before the positional count is checked, as for a def.
    ("logger.finish", (True, None, 3), {"error": False},
     "Logger.finish() got multiple values for argument 'error'"),
    ("VeskFile", (), {}, "VeskFile.__init__() missing 1 required positional argument: 'content_type'"),
    ("VeskFile", ("IMAGE",), {"colour": 1},
     "VeskFile.__init__() got an unexpected keyword argument 'colour'"),
    ("file.to_wandb_image", (1,), {},
     "VeskFile.to_wandb_image() takes 1 positional argument but 2 were given"),
    ("VeskData", tuple(range(7)), {},
     "VeskData.__init__() takes from 2 to 7 positional arguments but 8 were given"),
    ("data.to_st", ("entity",), {},
     "VeskData.to_st() missing 1 required positional argument: 'project'"),
    ("LRFinder", (None, 0.01), {},
     "LRFinder.__init__() missing 6 required positional arguments: 'max_lr', 'num_windows', "
     "'num_steps', 'stop_lr_early', 'mode', and 'class_name'"),
    ("finder.update", (0, 0.01), {"input": None},
     "LRFinder.update() missing 1 required positional argument: 'losses'"),
    ("VeskLogger", ("key",), {}, "VeskLogger.__init__() missing 1 required positional argument: 'config'"),
    ("client.log", (1, {}), {}, "VeskLogger.log() missing 1 required positional argument: 'file_log'"),
    ("client.finish", (True, "why", 3), {},
     "VeskLogger.finish() takes from 1 to 3 positional arguments but 4 were given"),
    ("client.finish", (), {"err": True}, "VeskLogger.finish() got an unexpected keyword argument 'err'"),
]


def resolve(bound, target):
    from veskor.utils import jobwire, runledger, stepscout

    owner, _, attr = target.partition(".")
    if not attr:
        return getattr({"LRFinder": stepscout, "VeskLogger": jobwire}.get(owner, runledger), owner)
    return getattr(getattr(bound, owner), attr)


@pytest.mark.parametrize("target, args, kwargs, message", ERROR_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(ERROR_CASES)])
def test_bound_classes_bad_calls_read_as_python_methods(bound, target, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        resolve(bound, target)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.torch
def test_closure_and_function_errors_name_the_qualified_name():
    from veskor import objectives
    from veskor.utils.stepscout import LRFinder
    from veskor.vision import transforms as T

    jitter = T.get_transforms("s", False)[0]
    cases = [
        (lambda: jitter(1, 2),
         "random_transform.<locals>.inner() takes 1 positional argument but 2 were given"),
        (lambda: T.compose([])(),
         "compose.<locals>.inner() missing 1 required positional argument: 'x'"),
        (lambda: T.add_alpha()(y=1), "add_alpha.<locals>.inner() got an unexpected keyword argument 'y'"),
        (lambda: T.p_sigmoid(1, 2, 3), "p_sigmoid() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: objectives.maximise_diversity(logits=1),
         "maximise_diversity() missing 2 required positional arguments: 'all_logits' and 'target_mask'"),
        # A method taken off its class refuses an object of another class.
        (lambda: LRFinder.update(object(), 0, 0.1, None, None),
         "descriptor for 'LRFinder' objects doesn't apply to a 'object' object"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def python_twin(f):
    """A def with `f`'s qualified name and signature, whose errors are the
    interpreter's own."""
    sig = inspect.signature(f)
    params = ", ".join(str(p.replace(default=i)) if p.default is not p.empty else str(p)
                       for i, p in enumerate(sig.parameters.values()))
    namespace = {}
    exec(f"def twin({params}): pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = f.__qualname__
    return twin


@pytest.mark.parametrize("module_name", MODULES)
def test_every_argument_error_is_the_interpreters(module_name):
    for qualname, f in own_callables(module_name):
        twin = python_twin(f)
        n = len(inspect.signature(f).parameters)
        first = next(iter(inspect.signature(f).parameters), "x")
        for args, kwargs in [((), {}), (tuple(range(n + 1)), {}), ((), {"no_such_name": 1}),
                             ((0,), {first: 1})]:
            try:
                twin(*args, **kwargs)
            except TypeError as error:
                expected = str(error)
            else:
                continue  # a call the function accepts: nothing to compare
            with pytest.raises(TypeError) as got:
                f(*args, **kwargs)
            assert str(got.value) == expected, qualname


@pytest.mark.parametrize("error, sent", [("yes", True), ([], False), (SimpleNamespace(), True),
                                         (np.float32(0), False)])
def test_client_finish_takes_the_truth_value_of_any_object(results_service, error, sent):
    from veskor.utils.jobwire import VeskLogger

    client = VeskLogger("key", {"a": 1})
    client.finish(error, "why" if sent else None)
    assert results_service.bodies("end") == [
        {"job_id": "job-1", "error": sent, "error_message": "why" if sent else None}]


# ------------------------------------------------- uninitialised objects

# Objects made by their class's __new__ without __init__ have no C++ side:
# every use raises, where it used to crash the process or read raw memory.
# They run in a child interpreter, one per backend (a crash ends the rest).
UNINITIALISED = [
    ("veskor.utils.jobwire", "VeskLogger", "obj.finish()"),
    ("veskor.utils.jobwire", "VeskLogger", "obj.job_id"),
    ("veskor.utils.jobwire", "VeskLogger", "setattr(obj, 'session', None)"),
    ("veskor.utils.jobwire", "_StepPool", "obj.submit(print)"),
    ("veskor.utils.stepscout", "LRFinder", "obj.best_loss"),
    ("veskor.utils.stepscout", "LRFinder", "obj.mode"),
    ("veskor.utils.stepscout", "LRFinder", "obj.update(0, 0.1, None, [[1.0]])"),
    ("veskor.utils.runledger", "Logger",
     "obj.update(stage_config(), np.eye(2, 4), [], [], [1], 'isolation')"),
    ("veskor.vision.transforms", "_function", "obj(1)"),
    ("veskor.vision.transforms", "_function", "repr(obj)"),
]


def uninitialised_uses(backend):
    return [case for case in UNINITIALISED
            if [mark.name for mark in marks_of(case[0])] == ([backend] if backend else [])]


@pytest.mark.parametrize("backend", [None, pytest.param("torch", marks=pytest.mark.torch)],
                         ids=["no framework", "torch"])
def test_objects_made_without_their_constructor_refuse_every_use(backend):
    cases = uninitialised_uses(backend)
    assert cases
    uses = "".join(f"""
        from {module} import {cls} as cls
        obj = cls.__new__(cls)
        try:
            {use}
        except TypeError as e:
            print({number}, e)
        else:
            print({number}, "no TypeError")
    """ for number, (module, cls, use) in enumerate(cases))
    printed = survived("""
        import numpy as np
        from tests.support.stages import stage_config
    """ + uses)
    assert printed.splitlines() == [
        f"{number} '{cls}' object is not initialised: {cls}.__init__() was never called"
        for number, (_, cls, _) in enumerate(cases)]


# --------------------------------------------------- values in messages

# A message quotes a caller's value shortly, whatever the value: an array or
# tensor by its type, shape and dtype (the run logger has NumPy print arrays
# in full, so its repr would run to millions of characters and take
# seconds), anything else by its repr cut after 200 characters, and a value
# whose repr raises by its type, the caller's real error kept.
IMAGE = np.zeros((1, 3, 64, 64))
LONG_TEXT = "x" * 100_000


class LongRepr:
    def __float__(self):
        return -1.0

    def __repr__(self):
        return "<" + "y" * 1_000_000 + ">"


class FailingRepr:
    def __float__(self):
        return -1.0

    def __repr__(self):
        raise RuntimeError("no repr today")


def finder(min_lr):
    from veskor.utils.stepscout import LRFinder

    return LRFinder(np.zeros(1), min_lr, 1.0, 2, 4, True, "pt", "c")


def saliency_depth(max_depth):
    from tests.vision.test_saliency import ConstantModel, one_hot, run

    return run(ConstantModel(), one_hot([0], 3), np.zeros((1, 3, 16, 16)), max_depth=max_depth)


def vega_record(preset):
    from veskor.utils.runledger import VeskData

    return VeskData("VEGA", "vesk_files/x_", ["a"], np.array([[1]]), preset)


def image_record(path):
    from veskor.utils.runledger import VeskFile

    return VeskFile("IMAGE", path, np.ones((2, 2)))


ARRAY = "numpy.ndarray of shape (1, 3, 64, 64), dtype float64"
QUOTED = [
    pytest.param(lambda: Config(config={"lr": IMAGE}), ValueError,
                 f"config['lr'] must be a positive finite number (within 32-bit float range), "
                 f"got {ARRAY}", id="config-array"),
    pytest.param(lambda: Config(config={"mode": LONG_TEXT}), ValueError,
                 "config['mode'] must be one of 'pt' or 'tf', got '" + "x" * 199 + "...",
                 id="config-text"),
    pytest.param(lambda: finder(LongRepr()), ValueError,
                 "min_lr must be above 0, got <" + "y" * 199 + "...", id="finder-long-repr"),
    pytest.param(lambda: finder(FailingRepr()), ValueError,
                 "min_lr must be above 0, got <FailingRepr object>", id="finder-failing-repr"),
    pytest.param(lambda: vega_record("\udcff" * 100_000), ValueError,
                 "vega_preset holds a character that UTF-8 cannot encode (a lone surrogate, as "
                 "from an undecodable file name), got '" + "\\udcff" * 33 + "\\...",
                 id="vega-preset"),
    pytest.param(lambda: image_record("vesk_files/" + LONG_TEXT + ".txt"), ValueError,
                 "VeskFile: path 'vesk_files/" + "x" * 188 + "... does not end in",
                 id="image-path"),
    pytest.param(lambda: saliency_depth(LONG_TEXT), TypeError,
                 "max_depth must be an integer, got '" + "x" * 199 + "...", id="saliency-depth",
                 marks=pytest.mark.torch),
]


@pytest.mark.parametrize("call, error, quoted", QUOTED)
def test_messages_quote_a_callers_value_shortly(call, error, quoted):
    with np.printoptions(threshold=sys.maxsize):  # as the run logger sets it
        with pytest.raises(error) as caught:
            call()
    message = str(caught.value)
    assert quoted in message and len(message) < 600


# --------------------------------------------------------- retried imports

RETRY = textwrap.dedent("""
    import importlib, sys
    import veskor
    module, dependency = sys.argv[1], sys.argv[2]
    sys.modules[dependency] = None  # as if it were not installed
    try:
        importlib.import_module(module)
    except ImportError:
        pass
    else:
        raise SystemExit("the first import should have failed")
    del sys.modules[dependency]  # installed now
    loaded = importlib.import_module(module)
    print(type(loaded.__dict__[sys.argv[3]]).__name__)
""")


@pytest.mark.parametrize("module, dependency, name", [
    pytest.param("veskor.vision.transforms", "torchvision", "compose", marks=pytest.mark.torch),
    ("veskor.vision.engine", "matplotlib", "generate"),
    ("veskor.utils.runledger", "PIL", "Logger"),
])
def test_an_import_that_failed_works_once_the_cause_is_fixed(module, dependency, name):
    proc = subprocess.run([sys.executable, "-c", RETRY, module, dependency, name],
                          env=child_env(), capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split()[-1] in ("_function", "pybind11_type")
