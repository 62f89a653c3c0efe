import os
import signal
import threading
import time
# veskor (imported first) preloads triton before anything loads TensorFlow.
import veskor  # noqa: F401

import pytest

from tests.support import frameworks

# pytest-xdist runs one worker per core; more intra-op threads per worker only
# oversubscribe the machine.
if frameworks.installed("torch"):
    import torch

    torch.set_num_threads(1)

# Shared fixtures live in tests/support/; each module there is a pytest plugin.
pytest_plugins = [
    "tests.support.forced_order",  # before the plugins that import it
    "tests.support.caller_lag",
    "tests.support.models",
    "tests.support.results_service",
]


def pytest_configure(config):
    for backend, name in frameworks.NAMES.items():
        config.addinivalue_line("markers", f"{backend}: needs {name} (skipped where it is not installed)")


def pytest_runtest_setup(item):
    frameworks.skip_unless_installed(item)


@pytest.fixture(autouse=True)
def _isolated_run(tmp_path, monkeypatch):
    """Every test runs in its own working folder ("vesk_files/" lands there)
    with the tracking client offline and quiet."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    monkeypatch.setenv("WANDB_SILENT", "true")
    monkeypatch.delenv("WANDB_API_KEY", raising=False)
    monkeypatch.delenv("VESKOR_RESULTS_URL", raising=False)
    yield


# Signals whose handling a test (or a library it loads) may change; a later
# test that sends one must find Python's own handling.
_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGALRM)


@pytest.fixture(autouse=True)
def _signal_state():
    """Every test ends with the signal handlers, the pending alarm and the
    main thread's signal mask it began with."""
    if threading.current_thread() is not threading.main_thread():
        yield  # handlers can be set on the main thread only
        return
    handlers = {sig: signal.getsignal(sig) for sig in _SIGNALS}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    # The alarm pending when the test began (pytest-timeout's bound of the
    # test) goes on after it, for what it has left.
    pending, _ = signal.getitimer(signal.ITIMER_REAL)
    began = time.monotonic()
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    for sig, handler in handlers.items():
        if handler is not None and signal.getsignal(sig) is not handler:
            signal.signal(sig, handler)
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    if pending:
        signal.setitimer(signal.ITIMER_REAL, max(pending - (time.monotonic() - began), 0.001))
