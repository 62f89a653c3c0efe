"""Orders of threads a test must hold in, forced.

A pytest plugin (registered in ``tests/conftest.py``). Which thread runs first
is up to the scheduler: on idle cores nearly always the same one, on loaded
cores (or one core) now and then another. A test that counts on one order
passes a thousand runs and fails the next. Each setting here holds one kind
of thread at the point where it would usually be quick, so that the order a
test rarely meets happens every time:

``VESKOR_TEST_THREAD_HOLD=<seconds>``
    Every thread a child interpreter starts (``tests.support.processes``
    children, and any other that takes ``child_env()``) sleeps this long
    before it runs its target: whatever the child's main thread does after
    ``start()`` happens first. The child finds the hold through a
    ``sitecustomize`` module (tests/support/child_site/) that ``child_env()``
    puts on its path.
``VESKOR_TEST_LOCAL_THREAD_HOLD=<seconds>``
    The same for the threads the tests' own process starts (the client's
    workers among them), but for the results service's stand-in: its
    threads held would make a slow service, not another order. Keep it
    below the stall limits some tests set (1 or 2 s): a worker held that
    long is a stall, which the client rightly gives up.
``VESKOR_TEST_RESULT_HOLD=<seconds>``
    A thread other than the main one that sets a ``concurrent.futures.Future``'s
    result or exception sleeps this long after, before it lets go of the
    future: a test that reads the moment a future says it is done meets a
    worker that has not finished with it. In the tests' own process and in
    children alike.
``VESKOR_TEST_SERVICE_HOLD=<seconds>``
    The results service's stand-in sleeps this long after it has written an
    answer's body, before it goes on with that request: the client has the
    answer while the stand-in has not yet done what comes after it.

Each is off unless set (a number of seconds, 0 or more). A run of the suite
with one of them set finds the tests that count on the order it breaks;
tests that count on speed take longer then, and some check bounds that the
hold itself outruns: judge each failure.
"""

from __future__ import annotations

import functools
import os
import threading
import time

THREAD_HOLD = "VESKOR_TEST_THREAD_HOLD"
LOCAL_THREAD_HOLD = "VESKOR_TEST_LOCAL_THREAD_HOLD"
RESULT_HOLD = "VESKOR_TEST_RESULT_HOLD"
SERVICE_HOLD = "VESKOR_TEST_SERVICE_HOLD"

# Where the children's sitecustomize lives (see processes.child_env).
CHILD_SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child_site")


def as_seconds(given, what: str) -> float:
    """``given`` as a number of seconds, 0 or more; a ValueError names
    ``what`` was given otherwise."""
    try:
        value = float(given)
    except (TypeError, ValueError):
        value = float("nan")
    if not value >= 0:
        raise ValueError(f"{what} is a number of seconds, 0 or more, not {given!r}")
    return value


def seconds(name: str) -> float:
    """The hold that the environment variable ``name`` sets (0: none)."""
    return as_seconds(os.environ.get(name, "").strip() or 0, name)


def any_child_hold() -> bool:
    """Whether a child needs the sitecustomize: a hold it applies is set."""
    return bool(seconds(THREAD_HOLD) or seconds(RESULT_HOLD))


def _held_run(run, pause: float, spare):
    @functools.wraps(run)
    def held(self, *args, **kwargs):
        # A subclass's run that calls Thread.run is held once.
        if not getattr(self, "_veskor_test_held", False):
            self._veskor_test_held = True
            if spare is None or not spare(self):
                time.sleep(pause)
        return run(self, *args, **kwargs)

    held._veskor_test_hold = True
    return held


def hold_threads(pause: float, spare=None) -> None:
    """Every thread started from now on sleeps ``pause`` seconds before it
    runs, unless ``spare(thread)`` is true: ``Thread.run`` is wrapped, and so
    is the ``run`` of every subclass (the ones threading defines, and those
    defined later)."""
    if not pause:
        return
    for cls in (threading.Thread, threading.Timer):
        if "run" in vars(cls) and not getattr(cls.run, "_veskor_test_hold", False):
            cls.run = _held_run(cls.run, pause, spare)
    defined = threading.Thread.__dict__.get("__init_subclass__")

    @classmethod
    def __init_subclass__(cls, **kwargs):
        if defined is not None:
            defined.__func__(cls, **kwargs)
        else:
            super(threading.Thread, cls).__init_subclass__(**kwargs)
        run = vars(cls).get("run")
        if run is not None and not getattr(run, "_veskor_test_hold", False):
            cls.run = _held_run(run, pause, spare)

    threading.Thread.__init_subclass__ = __init_subclass__


def hold_results(pause: float, patch=None) -> None:
    """A thread other than the main one that sets a future's result or
    exception sleeps ``pause`` seconds after. ``patch`` (a pytest
    MonkeyPatch) undoes it; without one it lasts for the process."""
    if not pause:
        return
    from concurrent.futures import Future

    def held(setter):
        @functools.wraps(setter)
        def set_and_hold(self, *args, **kwargs):
            setter(self, *args, **kwargs)
            if threading.current_thread() is not threading.main_thread():
                time.sleep(pause)

        return set_and_hold

    for name in ("set_result", "set_exception"):
        wrapped = held(getattr(Future, name))
        if patch is not None:
            patch.setattr(Future, name, wrapped)
        else:
            setattr(Future, name, wrapped)


def _serves(thread: threading.Thread) -> bool:
    """Whether ``thread`` is a server's (the stand-in's accept loop, or the
    handler of one of its connections)."""
    import socketserver

    return isinstance(getattr(getattr(thread, "_target", None), "__self__", None),
                      socketserver.BaseServer)


def pytest_configure(config):
    import pytest

    config._veskor_forced_order = pytest.MonkeyPatch()
    for name in (THREAD_HOLD, LOCAL_THREAD_HOLD, RESULT_HOLD, SERVICE_HOLD):
        seconds(name)  # a setting it cannot read stops the run at once
    hold_results(seconds(RESULT_HOLD), config._veskor_forced_order)
    hold_threads(seconds(LOCAL_THREAD_HOLD), spare=_serves)


def pytest_unconfigure(config):
    patch = getattr(config, "_veskor_forced_order", None)  # None: another plugin stopped the run first
    if patch is not None:
        patch.undo()
