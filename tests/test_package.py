"""The package in fresh interpreters: import order beside TensorFlow, runs that
load only their own backend's framework, the errors for a missing one, this
suite where a framework or a veskor module is missing, and the lowest-bounds
set-up against the declared dependency ranges."""

import json
import pathlib
import re
import textwrap

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

from tests.support.frameworks import marks_of
from tests.support.processes import run_pytest, run_python

TF_PACKAGES = ("tensorflow", "keras")
TORCH_PACKAGES = ("torch", "torchvision", "triton")


def result_of(proc):
    """The JSON the child printed on its last line, after checking it ran."""
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


# One step of a PyTorch stage: the first Adam step loads triton, which
# crashes the interpreter when its native library binds to TensorFlow's.
TORCH_STEP = """
    import torch
    from tests.support.models import class_names, make_torch_cnn
    from veskor.vision.engine import generate

    torch.set_num_threads(1)
    cfg = {"vesk_api_key": "", "input_dim": [3, 8, 8], "max_steps": 1, "isolation": False}
    table, results = generate("order", make_torch_cnn(), class_names(4), cfg)
    print(json.dumps({"prototypes": list(results["prototypes"].shape)}))
"""


@pytest.mark.torch
@pytest.mark.tf
@pytest.mark.parametrize("order", [
    ["tensorflow", "veskor"],
    ["torch", "tensorflow", "veskor"],
    ["veskor", "tensorflow"],
], ids="->".join)
def test_any_import_order_with_tensorflow_survives_a_torch_stage(order):
    imports = "".join(f"import {name}\n" for name in order)
    proc = run_python("import json\n" + imports + textwrap.dedent(TORCH_STEP))
    assert result_of(proc) == {"prototypes": [1, 3, 8, 8]}


# Every module a "pt" process can load, and a run that reaches each part of the
# PyTorch road: the learning-rate sweep, charts (verbose 2), an (offline)
# tracking run, saliency.
PT_RUN = """
    import json, sys
    import torch
    import veskor.utils.stepscout, veskor.vision.labelbank, veskor.visualisation.plotspec
    from tests.support.models import class_names, make_torch_cnn
    from veskor.vision.engine import generate

    torch.set_num_threads(1)
    cfg = {"vesk_api_key": "", "verbose": 2, "input_dim": [3, 16, 16], "max_steps": 4,
           "log_freq": 2, "find_lr_steps": 2, "num_lr_windows": 2, "use_hipe": True,
           "wandb_api_key": "w" * 40}
    table, results = generate("pt", make_torch_cnn(), class_names(4), cfg, target_classes=[1])
    print(json.dumps({
        "rows": len(table), "isolations": len(results["isolations"]),
        "loaded": sorted(m for m in ("tensorflow", "keras") if sys.modules.get(m) is not None)}))
"""


@pytest.mark.torch
@pytest.mark.parametrize("blocked", [(), TF_PACKAGES], ids=["tf-installed", "tf-missing"])
def test_pt_run_neither_needs_nor_loads_tensorflow(blocked):
    out = result_of(run_python(PT_RUN, blocked=blocked))
    assert out == {"rows": 4, "isolations": 1, "loaded": []}


TF_RUN = """
    import json, sys
    import tensorflow as tf
    from tests.support.models import class_names, make_keras_cnn
    from veskor.vision.engine import generate

    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    cfg = {"vesk_api_key": "", "verbose": 2, "input_dim": [16, 16, 3], "max_steps": 4,
           "log_freq": 2, "find_lr_steps": 2, "num_lr_windows": 2, "wandb_api_key": "w" * 40}
    table, results = generate("tf", make_keras_cnn(size=16), class_names(4), cfg,
                              target_classes=[1], mode="tf")
    print(json.dumps({
        "rows": len(table), "isolations": len(results["isolations"]),
        "loaded": sorted(m for m in ("torch", "torchvision") if sys.modules.get(m) is not None)}))
"""


@pytest.mark.tf
def test_tf_run_works_without_torch():
    out = result_of(run_python(TF_RUN, blocked=TORCH_PACKAGES))
    assert out == {"rows": 4, "isolations": 1, "loaded": []}


# Every way into a backend, each tried once in a process without its framework
# (a module whose import failed is not imported a second time).
MISSING_BACKEND = """
    import json
    from veskor.utils.utils import get_device
    from veskor.vision.engine import generate

    def attempt(action):
        try:
            action()
        except ImportError as exc:
            return str(exc)
        return "no ImportError"

    def import_module(name):
        return lambda: __import__(name)

    def generate_run():
        generate("missing", object(), ["a", "b"], {"vesk_api_key": ""}, mode=MODE)

    def lr_finder():
        from veskor.utils.stepscout import LRFinder
        LRFinder(None, 0.01, 1.0, 2, 4, True, "tf", "a")

    def stepscout_tf():
        import veskor.utils.stepscout
        veskor.utils.stepscout.tf
"""

MISSING_CASES = {
    "torch": (TORCH_PACKAGES, """
        MODE = "pt"
        ATTEMPTS = {"generate": generate_run,
                    "objectives": import_module("veskor.objectives"),
                    "saliency": import_module("veskor.vision.saliency"),
                    "get_device": lambda: get_device("pt")}
    """),
    "tf": (TF_PACKAGES, """
        MODE = "tf"
        ATTEMPTS = {"generate": generate_run,
                    "lossflow": import_module("veskor.lossflow"),
                    "probeflow": import_module("veskor.vision.probeflow"),
                    "protoflow": import_module("veskor.vision.protoflow"),
                    "LRFinder": lr_finder,
                    "stepscout.tf": stepscout_tf,
                    "get_device": lambda: get_device("tf")}
    """),
}


@pytest.mark.parametrize("extra", list(MISSING_CASES))
def test_missing_backend_names_its_extra(extra):
    blocked, attempts = MISSING_CASES[extra]
    body = (textwrap.dedent(MISSING_BACKEND) + textwrap.dedent(attempts)
            + "print(json.dumps({name: attempt(action) for name, action in ATTEMPTS.items()}))\n")
    errors = result_of(run_python(body, blocked=blocked))
    assert errors.keys() and all(
        f'pip install "veskor[{extra}]"' in message for message in errors.values()), errors


# Backend modules imported while their framework cannot be, each twice with a
# garbage collection in between (which frees what the failed first attempt
# made), then once more after the framework became importable; one child per
# backend. A case that blocks the framework itself runs before those that let
# it load.
RETRIED_IMPORT = """
    import gc, importlib, json, sys
    from tests.support.processes import block_imports

    cases = []
    for module, blocked, broken in CASES:
        already = sorted(name for name in blocked if name in sys.modules)
        finder = block_imports(blocked, broken=broken)
        errors = []
        for attempt in range(2):
            try:
                importlib.import_module(module)
            except ImportError as exc:
                errors.append(f"{type(exc).__name__}: {exc} (cause: {exc.__cause__!r})")
            else:
                errors.append("imported")
            gc.collect()
        sys.meta_path.remove(finder)
        cases.append({"errors": errors, "already loaded": already})
    loaded = [importlib.import_module(module).__name__ for module, _, _ in CASES]
    print(json.dumps({"cases": cases, "loaded": loaded}))
"""

BROKEN = "this build of the framework fails to load"

# Each needs the module's framework, which the test finally lets through.
RETRIED_IMPORT_CASES = [
    # PyTorch only: the TensorFlow modules
    ("veskor.vision.protoflow", TF_PACKAGES, False),
    ("veskor.lossflow", TF_PACKAGES, False),
    ("veskor.vision.probeflow", TF_PACKAGES, False),
    ("veskor.vision.warpflow", TF_PACKAGES, False),
    # TensorFlow only: the PyTorch modules
    ("veskor.objectives", TORCH_PACKAGES, False),
    ("veskor.vision.generation", TORCH_PACKAGES, False),
    ("veskor.vision.saliency", TORCH_PACKAGES, False),
    ("veskor.vision.transforms", TORCH_PACKAGES, False),
    # TensorFlow without Keras (its optimisers come from Keras)
    ("veskor.vision.protoflow", ("keras",), False),
    # A framework that is installed but fails to load
    ("veskor.vision.protoflow", ("keras",), True),
    ("veskor.lossflow", ("tensorflow",), True),
    ("veskor.objectives", ("torch",), True),
    ("veskor.vision.transforms", ("torchvision",), True),
]


@pytest.mark.parametrize("backend", [pytest.param("torch", marks=pytest.mark.torch),
                                     pytest.param("tf", marks=pytest.mark.tf)])
def test_retried_import_of_a_backend_fails_alike_then_works(backend):
    root = {"torch": "torch", "tf": "tensorflow"}[backend]
    cases = sorted((case for case in RETRIED_IMPORT_CASES
                    if [mark.name for mark in marks_of(case[0])] == [backend]),
                   key=lambda case: root not in case[1])
    body = (f"CASES = {[(m, list(b), BROKEN if broken else None) for m, b, broken in cases]!r}\n"
            + textwrap.dedent(RETRIED_IMPORT))
    result = result_of(run_python(body))
    assert result["loaded"] == [module for module, _, _ in cases]
    for (module, blocked, broken), got in zip(cases, result["cases"], strict=True):
        case = (module, blocked, "broken" if broken else "missing")
        assert got["already loaded"] == [], case
        # The error names what failed: the message of the framework's own
        # ImportError, or the framework that is missing.
        named = BROKEN if broken else f"'{blocked[0]}'"
        first, second = got["errors"]
        assert first.startswith("ImportError: ") and named in first, (case, first)
        assert "RecursionError" not in first and second == first, case


# ------------------------------------------------ the suite in one backend

@pytest.mark.parametrize("missing, files", [
    (TORCH_PACKAGES, ["tests/utils/test_config.py", "tests/vision/test_generation.py"]),
    (TF_PACKAGES, ["tests/utils/test_config.py", "tests/vision/test_protoflow.py"]),
], ids=["without-torch", "without-tf"])
def test_suite_starts_without_a_framework_and_skips_its_tests(missing, files):
    proc = run_pytest(["--collect-only", *files], blocked=missing)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    name = "PyTorch" if missing is TORCH_PACKAGES else "TensorFlow"
    assert f"{name} is not installed" in proc.stdout
    assert "test_config.py::" in proc.stdout


# A module missing from the install fails the files that test it; only a
# missing framework skips them. One test of each file that needs the module
# is enough to show it.
@pytest.mark.parametrize("module, node", [
    pytest.param("veskor.vision.protoflow",
                 "tests/vision/test_protoflow.py::test_module_namespace_and_defaults",
                 marks=pytest.mark.tf),
    pytest.param("veskor.vision.protoflow",
                 "tests/vision/test_engine_tf.py::test_prototype_run_with_baseline",
                 marks=pytest.mark.tf),
    pytest.param("veskor.vision.probeflow",
                 "tests/vision/test_engine_tf.py::test_samples_run_isolates_each_sample",
                 marks=pytest.mark.tf),
    pytest.param("veskor.vision.protoflow",
                 "tests/vision/test_engine_inputs.py::"
                 "test_input_mask_reaches_every_stage_in_the_form_that_fits_it[one colour image-tf]",
                 marks=pytest.mark.tf),
    pytest.param("veskor.vision.generation",
                 "tests/vision/test_generation.py::test_module_namespace_and_defaults",
                 marks=pytest.mark.torch),
], ids=lambda v: v.split("::")[0].rpartition("/")[2] if v.startswith("tests/") else None)
def test_suite_fails_where_a_veskor_module_is_missing(module, node):
    proc = run_pytest([node], blocked=[module])
    # A file that cannot be imported leaves no test to select (status 4).
    assert proc.returncode in (1, 2, 4), f"exit {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    summary = proc.stdout.strip().splitlines()[-1]
    assert ("failed" in summary or "error" in summary) and "skipped" not in summary, summary
    # It fails for the module's absence.
    assert re.search(rf"['.]{module.rpartition('.')[2]}'", proc.stdout), proc.stdout[-3000:]


# ------------------------------------------------------------------ release

def test_the_version_is_written_once():
    import importlib.metadata
    import re

    import veskor
    from tests.support.processes import REPO_ROOT

    version = veskor.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", version)
    # What builds and installs the package reads it from there.
    sources = [REPO_ROOT / "pyproject.toml", REPO_ROOT / "CMakeLists.txt",
               *REPO_ROOT.glob("scripts/*"), *REPO_ROOT.glob("src/**/*.py"),
               *REPO_ROOT.glob("src/**/*.[ch]pp")]
    written = sorted(str(p.relative_to(REPO_ROOT)) for p in sources
                     if re.search(rf"\b{re.escape(version)}\b", p.read_text()))
    assert written == ["src/veskor/__init__.py"]
    try:
        installed = importlib.metadata.version("veskor")
    except importlib.metadata.PackageNotFoundError:  # the in-place build, not installed
        return
    assert installed == version


# ------------------------------------------------- declared lower bounds

ROOT = pathlib.Path(__file__).resolve().parent.parent


def declared_requirements():
    """The runtime dependencies and the frameworks of the backend extras, as
    pyproject.toml declares them."""
    text = (ROOT / "pyproject.toml").read_text()
    blocks = [re.search(r"^dependencies = \[(.*?)^\]", text, re.M | re.S).group(1)]
    blocks += [re.search(rf"^{extra} = \[(.*?)\]", text, re.M | re.S).group(1)
               for extra in ("torch", "tf", "tf-cpu")]
    return [Requirement(r) for block in blocks for r in re.findall(r'"([^"]+)"', block)]


def test_lowest_bounds_constraints_pin_each_declared_lower_bound():
    pins = {}
    for line in (ROOT / "constraints-lowest.txt").read_text().splitlines():
        line = line.partition("#")[0].strip()
        if line:
            name, _, version = line.partition("==")
            pins[canonicalize_name(name)] = Version(version)
    lower = {}
    for req in declared_requirements():
        bounds = [Version(s.version) for s in req.specifier if s.operator == ">="]
        assert len(bounds) == 1, f"{req}: one lower bound (>=) expected"
        # keras appears in both TensorFlow extras, with one bound
        assert lower.setdefault(canonicalize_name(req.name), bounds[0]) == bounds[0], req
    assert pins == lower
