import os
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
