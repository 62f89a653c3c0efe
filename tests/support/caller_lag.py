"""A caller that falls behind the results client's workers.

A pytest plugin (registered in ``tests/conftest.py``). ``VeskLogger.log``
hands a step to a worker thread and returns; when the test's next statement
runs, the worker may not have begun, may be under way or may be done, as the
threads happen to be scheduled. On idle cores the caller is nearly always
first; on loaded ones, or wherever a request is quick, it need not be. A test
of the client must hold in every order, so it must say what it waits for
(an answer the stand-in holds, a line printed, a request arrived) instead of
counting on the caller being first.

This plugin makes the caller last: after each ``log`` returns, the caller's
thread sleeps, so the workers run ahead of the test.

Fixture
-------
``caller_lag`` (function)
    Seconds the caller sleeps after each ``log`` returns while the test runs
    (default 0: no lag). Give it as a row of the test's table::

        @pytest.mark.parametrize("caller_lag", [0, 0.05, 0.5], indirect=True)
        def test_something(results_service, client, caller_lag): ...

Environment
-----------
``VESKOR_TEST_CALLER_LAG=<seconds>`` lags the caller in every test of the
session (a run of the client's and the run logger's tests this way finds the
tests that count on an order of threads). Tests that log hundreds of steps then
take hundreds of times that long, and some of them check that a bound holds
against how quickly steps are logged; run them on their own. The tests of
the modules' own callables (tests/test_callables.py) then meet the wrapper in
place of ``VeskLogger.log`` and fail on its argument errors: leave them out.
"""

from __future__ import annotations

import functools
import os
import time

import pytest

from tests.support.forced_order import as_seconds

ENV = "VESKOR_TEST_CALLER_LAG"


def _lagging_log(seconds: float):
    """``VeskLogger.log`` followed by a sleep of ``seconds`` on the caller's
    thread."""
    from veskor.utils.jobwire import VeskLogger

    original = VeskLogger.log

    @functools.wraps(original)
    def log(self, *args, **kwargs):
        result = original(self, *args, **kwargs)
        time.sleep(seconds)
        return result

    return log


def _seconds(given) -> float:
    return as_seconds(given, "a caller lag")


def _lag(patch: pytest.MonkeyPatch, seconds: float) -> None:
    if seconds:
        from veskor.utils.jobwire import VeskLogger

        patch.setattr(VeskLogger, "log", _lagging_log(seconds))


def pytest_configure(config):
    config._veskor_caller_lag = pytest.MonkeyPatch()
    _lag(config._veskor_caller_lag, _seconds(os.environ.get(ENV, "").strip() or 0))


def pytest_unconfigure(config):
    patch = getattr(config, "_veskor_caller_lag", None)  # None: another plugin stopped the run first
    if patch is not None:
        patch.undo()


@pytest.fixture
def caller_lag(request, monkeypatch) -> float:
    seconds = _seconds(getattr(request, "param", 0))
    _lag(monkeypatch, seconds)
    return seconds
