"""Fresh interpreters for tests of what a process loads and in which order.

- ``run_python(body, blocked=())``: runs ``body`` in a new interpreter that
  imports the same veskor as the tests (and ``tests.support``), inheriting the
  environment and working folder. The packages or modules named in
  ``blocked`` (with their submodules) are made unimportable before ``body``
  runs, as if they were not installed.
- ``block_imports(names, broken=None)``: what the child runs first for
  ``blocked``; returns the finder, which ``sys.meta_path.remove`` takes out to
  let the packages through again. With ``broken`` (a message), importing them
  raises that ImportError instead, as from a package that is installed but
  fails to load.
- ``run_pytest(args, blocked=())``: the project's test suite in a new
  interpreter, on the test files in ``args`` (relative to the project root),
  with ``blocked`` as for ``run_python``.
- ``child_env()``: the environment ``run_python`` gives the child, for tests
  that start one themselves.
- ``CHILD_TIMEOUT``: how long a child may take before the test gives up on
  it (every helper here defaults to it): children that import both
  frameworks while every core is busy take minutes, and only a hung one
  should reach it.
- ``survived(body)``: runs ``body`` like ``run_python`` and returns what it
  printed; a child that crashed or aborted fails the calling test, with its
  exit status and the end of its stderr.
- ``said(body)``: the lines ``body`` printed that begin with "= ", without
  that prefix (the child's answers, apart from whatever libraries print),
  under the same rule as ``survived``.
- ``interrupt_import_once(name)``: for the child; importing the module
  ``name`` raises KeyboardInterrupt the first time, as Ctrl-C pressed while it
  loads. Returns the finder, whose ``fired`` tells whether it did.
"""

import importlib.abc
import importlib.machinery
import os
import pathlib
import subprocess
import sys
import textwrap

from tests.support import forced_order


class _NotInstalled(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Importing a blocked package raises the ModuleNotFoundError of a package
    that is not installed. It answers before the path finders, so the files on
    disk are never reached. (A None entry in sys.modules would block too, but
    some libraries read any name present there as a loaded module.)"""

    def __init__(self, names, broken=None):
        self.names = frozenset(names)
        self.broken = broken

    def find_spec(self, name, path=None, target=None):
        if any(name == blocked or name.startswith(blocked + ".") for blocked in self.names):
            return importlib.machinery.ModuleSpec(name, self)
        return None

    def create_module(self, spec):
        if self.broken is not None:
            raise ImportError(self.broken, name=spec.name)
        raise ModuleNotFoundError(f"No module named {spec.name!r}", name=spec.name)

    def exec_module(self, module):  # pragma: no cover - create_module always raises
        raise AssertionError("unreachable")


def block_imports(names, broken=None):
    finder = _NotInstalled(names, broken)
    sys.meta_path.insert(0, finder)
    return finder


class _InterruptOnce(importlib.abc.MetaPathFinder):
    def __init__(self, name):
        self.name = name
        self.fired = False

    def find_spec(self, name, path=None, target=None):
        if name == self.name and not self.fired:
            self.fired = True
            raise KeyboardInterrupt
        return None


def interrupt_import_once(name):
    finder = _InterruptOnce(name)
    sys.meta_path.insert(0, finder)
    return finder


REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
CHILD_TIMEOUT = 600


def child_env():
    """The environment for a child interpreter that imports the same veskor as
    the tests, and `tests.support`."""
    import veskor

    package_root = pathlib.Path(veskor.__file__).resolve().parent.parent
    env = dict(os.environ)
    path = [str(package_root), str(REPO_ROOT)]
    if forced_order.any_child_hold():  # its sitecustomize holds the child's threads
        path.insert(0, forced_order.CHILD_SITE)
    env["PYTHONPATH"] = os.pathsep.join(path)
    return env


def run_python(body, *, blocked=(), timeout=CHILD_TIMEOUT):
    prelude = ""
    if blocked:
        prelude = ("from tests.support.processes import block_imports\n"
                   f"block_imports({sorted(blocked)!r})\n")
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(body)],
                          env=child_env(), capture_output=True, text=True, timeout=timeout)


def run_pytest(args, *, blocked=(), timeout=CHILD_TIMEOUT):
    # No cache: the child must leave nothing in the project folder.
    argv = ["-p", "no:cacheprovider", "-q", *(str(REPO_ROOT / a) if a.startswith("tests/") else a
                                              for a in args)]
    return run_python(f"import sys, pytest\nsys.exit(pytest.main({argv!r}))",
                      blocked=blocked, timeout=timeout)


def survived(body, *, timeout=CHILD_TIMEOUT):
    result = run_python(body, timeout=timeout)
    assert result.returncode == 0, (
        f"the child ended with status {result.returncode}:\n{result.stderr[-3000:]}")
    return result.stdout


def said(body, *, timeout=CHILD_TIMEOUT):
    return [line[2:] for line in survived(body, timeout=timeout).splitlines()
            if line.startswith("= ")]
