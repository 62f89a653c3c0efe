"""Which backends' frameworks this environment has.

The suite runs in an environment with both backends, or with only one
(``veskor[torch]`` or ``veskor[tf]``). A test of one backend is skipped only
when that backend's framework is not installed at all: a framework that is
installed but fails to import, or a veskor module missing from the install,
fails the test instead.

- ``require(backend)``: at the top of a test module that is about one backend
  ("torch" or "tf"), before its framework imports; skips the whole module
  without that framework.
- ``@pytest.mark.torch`` / ``@pytest.mark.tf`` (also as ``marks=`` of a
  ``pytest.param``): one test or one parameter of a test needs that backend
  (the conftest skips it without the framework). Such a test imports the
  framework inside its body.
- ``imported(backend)``: the framework's module ("torch" or "tensorflow") for
  a test module that mixes backends, or None where it is not installed.
- ``module_params(names)``: veskor module names as parameters, each marked
  with the backend whose framework it imports (``marks_of(name)``).
- ``marks_of_mode(mode)``: the mark of a run mode ("pt" or "tf"), for
  parameters that carry a mode among other values.
- ``BACKENDS``: the "pt" and "tf" parameters of a test run on both backends,
  each marked with its framework.
"""

import importlib

import pytest

# What each backend's extra installs, as importable modules.
FRAMEWORKS = {"torch": ("torch", "torchvision"), "tf": ("tensorflow", "keras")}
NAMES = {"torch": "PyTorch", "tf": "TensorFlow"}
# The veskor modules that import a backend's framework when they load.
BACKEND_MODULES = {
    "torch": ("veskor.objectives", "veskor.vision.generation", "veskor.vision.saliency",
              "veskor.vision.transforms"),
    "tf": ("veskor.lossflow", "veskor.vision.protoflow", "veskor.vision.probeflow",
           "veskor.vision.warpflow"),
}

_installed = {}


def _importable(module):
    try:
        importlib.import_module(module)
    except ModuleNotFoundError as exc:
        # Only the framework's own absence counts; a missing dependency of an
        # installed framework is a broken install and is raised.
        if exc.name != module:
            raise
        return False
    return True


def installed(backend):
    if backend not in _installed:
        _installed[backend] = all(_importable(m) for m in FRAMEWORKS[backend])
    return _installed[backend]


def skip_reason(backend):
    return f"{NAMES[backend]} is not installed"


def require(backend):
    if not installed(backend):
        pytest.skip(skip_reason(backend), allow_module_level=True)


def imported(backend):
    return importlib.import_module(FRAMEWORKS[backend][0]) if installed(backend) else None


def skip_unless_installed(item):
    """For the conftest: skips a test marked with a backend that is absent."""
    for backend in FRAMEWORKS:
        if item.get_closest_marker(backend) is not None and not installed(backend):
            pytest.skip(skip_reason(backend))


def marks_of_mode(mode):
    return [{"pt": pytest.mark.torch, "tf": pytest.mark.tf}[mode]]


BACKENDS = [pytest.param(mode, marks=marks_of_mode(mode), id=mode) for mode in ("pt", "tf")]


def marks_of(module):
    """The marks of a test of the veskor module `module`: its backend's, if any."""
    return [getattr(pytest.mark, backend)
            for backend, modules in BACKEND_MODULES.items() if module in modules]


def module_params(names):
    return [pytest.param(name, marks=marks_of(name)) for name in names]
