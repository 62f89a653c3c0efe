"""Small helpers shared by the entry point and the run logger: device choice,
seeding, class labels and captions, scaling and the entanglement measure."""

from __future__ import annotations

import importlib
import random
import sys
from typing import Any, Sequence

import numpy as np

__all__ = ["get_device", "set_seed", "get_labels", "normalise", "calc_entanglement"]

# The backend each framework serves and the extra that installs it.
_FRAMEWORK_EXTRAS = {
    "torch": ("PyTorch", "torch"),
    "torchvision": ("PyTorch", "torch"),
    "tensorflow": ("TensorFlow", "tf"),
    "keras": ("TensorFlow", "tf"),
}

# The seeds set_seed takes: Python's generator takes any integer, NumPy's and
# Keras's are given the seed modulo 2**32, and PyTorch's takes those from
# -2**63 to 2**64 - 1 (anything else is its bare "Overflow when unpacking
# long long").
SEED_MIN, SEED_MAX = -2**63, 2**64 - 1

# Label of a target row that names no class (the baseline's all-zero row).
BASELINE_LABEL = "baseline"


# How many characters of a value's repr a message quotes.
QUOTED_CHARS = 200


def _type_name(value: Any) -> str:
    """The type's name as the interpreter's own messages print it: with its
    module for a type built into an extension (numpy.ndarray), bare for a
    class defined in Python or a built-in type."""
    kind = type(value)
    if kind.__flags__ & (1 << 9) or kind.__module__ == "builtins":  # a heap type
        return kind.__name__
    return f"{kind.__module__}.{kind.__name__}"


def _capped(text: str) -> str:
    return text if len(text) <= QUOTED_CHARS else text[:QUOTED_CHARS] + "..."


def _axes_of(value: Any) -> tuple | None:
    """The axes of an array or tensor (None where a size is unknown); None for
    anything else, or for a value without an axis."""
    try:
        shape = value.shape
        if isinstance(shape, (str, bytes)):
            return None
        axes = tuple(shape)
    except Exception:
        return None
    if not axes or not all(d is None or hasattr(d, "__index__") for d in axes):
        return None
    return axes


def quoted(value: Any) -> str:
    """A caller's value as an error message quotes it: short, whatever the
    value (the extension modules quote values the same way).

    - An array or tensor (a value with a ``shape`` of at least one axis) by
      its type, shape and dtype, "numpy.ndarray of shape (1, 3, 512, 512),
      dtype float64": its repr would print every element, and take seconds.
    - Anything else by its repr, cut after QUOTED_CHARS characters with "...".
    - A value whose repr raises by its type, "<Spam object>": the message is
      about the caller's mistake, which a failing repr must not replace.
    """
    axes = _axes_of(value)
    if axes is not None:
        out = f"{_type_name(value)} of shape {_capped(repr(axes))}"
        try:
            dtype = value.dtype
            name = getattr(dtype, "name", None)
            out += f", dtype {_capped(str(name if isinstance(name, str) else dtype))}"
        except Exception:
            pass
        return out
    try:
        return _capped(repr(value))
    except Exception:
        return f"<{_type_name(value)} object>"


def get_device(mode: str = "pt") -> str:
    """The device a run uses: for "pt" "cuda" when available, else "mps", else
    "cpu"; for "tf" "gpu" when TensorFlow sees one, else "cpu"."""
    if mode == "pt":
        torch = import_framework("torch")
        if torch.cuda.is_available():
            return "cuda"
        mps = getattr(torch.backends, "mps", None)
        if mps is not None and mps.is_available():
            return "mps"
        return "cpu"
    if mode == "tf":
        tf = import_framework("tensorflow")
        return "gpu" if tf.config.list_physical_devices("GPU") else "cpu"
    raise ValueError(f'mode must be either "pt" or "tf", got {quoted(mode)}')


def import_framework(name: str) -> Any:
    """Imports a framework module (or one of its submodules) for a backend.
    When the framework is not installed at all, the error says which extra of
    veskor installs it; any other import failure propagates unchanged."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        top = name.partition(".")[0]
        if exc.name != top or top not in _FRAMEWORK_EXTRAS:
            raise
        backend, extra = _FRAMEWORK_EXTRAS[top]
        raise ModuleNotFoundError(
            f"veskor's {backend} backend needs the '{top}' package, which cannot be "
            f'imported here ({exc}). Install it with: pip install "veskor[{extra}]"',
            name=top) from exc


def import_clean(name: str) -> Any:
    """Imports a package that a run loads only when it needs it (the tracking
    client). An import that fails part-way, or that Ctrl-C interrupts, leaves
    the submodules it had already loaded in ``sys.modules``, and every later
    import of the package then fails on those half-built pieces; they are
    removed again, so the next attempt starts afresh. The exception (a
    KeyboardInterrupt included) propagates unchanged."""
    top = name.partition(".")[0]
    def loaded() -> set[str]:
        return {key for key in list(sys.modules) if key == top or key.startswith(top + ".")}

    before = loaded()
    try:
        return importlib.import_module(name)
    except BaseException:
        for key in loaded() - before:
            sys.modules.pop(key, None)
        raise


def set_seed(seed: int) -> None:
    """Seeds Python's and NumPy's global generators, and those of PyTorch (CUDA
    included) and TensorFlow when the process has loaded them, so a run with
    the same seed repeats its draws. A framework is never loaded just to be
    seeded: a run on one backend needs only that backend."""
    seed = int(seed)
    # Checked before any generator is seeded, whichever frameworks are loaded,
    # so that a seed is taken or refused the same way in every process.
    if not SEED_MIN <= seed <= SEED_MAX:
        raise ValueError(f"seed must be an integer from {SEED_MIN} to {SEED_MAX}, "
                         f"got {quoted(seed)}")
    random.seed(seed)
    np.random.seed(seed % 2**32)
    # (A module blocked with a None entry in sys.modules counts as absent.)
    if sys.modules.get("torch") is not None:
        import torch

        torch.manual_seed(seed)
        if torch.cuda.is_available():
            torch.cuda.manual_seed_all(seed)
    if sys.modules.get("tensorflow") is not None or sys.modules.get("keras") is not None:
        import keras

        # Keras seeds Python, NumPy, the TensorFlow backend's global generator
        # and the seed its random layers draw theirs from.
        keras.utils.set_random_seed(seed % 2**32)


def _class_name(index: Any, class_list: Sequence[str]) -> str:
    return str(class_list[int(index)])


def _is_row(entry: Any) -> bool:
    return isinstance(entry, (list, tuple, np.ndarray))


def get_labels(classes: Sequence[Any], class_list: Sequence[str], probs: Any = None) -> list[str]:
    """Class labels, one per entry of ``classes``.

    - ``get_labels(base_classes, class_list)`` with a flat sequence of class
      indices: the class names.
    - ``get_labels(target_classes, class_list)`` with one list of class
      indices per target row: one label per row, its class names joined with
      "_"; a row with no class is labelled "baseline".
    - ``get_labels(target_classes, class_list, probs)``: one caption per
      target row, "name: 0.93" for each class of the row (probability from
      that row of ``probs``), joined with ", "; a row with no class gets
      "baseline" and the row's top class.
    """
    if probs is None:
        labels = []
        for entry in classes:
            if _is_row(entry):
                names = [_class_name(c, class_list) for c in entry]
                labels.append("_".join(names) if names else BASELINE_LABEL)
            else:
                labels.append(_class_name(entry, class_list))
        return labels

    probs = np.asarray(probs, dtype=np.float64)
    if probs.ndim == 1:
        probs = probs[None, :]
    captions = []
    for row, entry in enumerate(classes):
        entry = list(entry) if _is_row(entry) else [entry]
        row_probs = probs[min(row, len(probs) - 1)]
        if entry:
            captions.append(", ".join(
                f"{_class_name(c, class_list)}: {row_probs[int(c)]:.2f}" for c in entry))
        else:
            top = int(np.argmax(row_probs))
            captions.append(
                f"{BASELINE_LABEL} (top {_class_name(top, class_list)}: {row_probs[top]:.2f})")
    return captions


def normalise(x: Any) -> np.ndarray:
    """Min-max scaling of the whole array into [0, 1]; a constant array (or
    one without a finite value) becomes zeros. Non-finite values are clipped
    into the range."""
    arr = np.asarray(x, dtype=np.float64)
    finite = arr[np.isfinite(arr)]
    if finite.size == 0:
        return np.zeros(arr.shape, dtype=np.float64)
    lo, hi = finite.min(), finite.max()
    if hi <= lo:
        return np.zeros(arr.shape, dtype=np.float64)
    out = (np.nan_to_num(arr, nan=lo, posinf=hi, neginf=lo) - lo) / (hi - lo)
    return np.clip(out, 0.0, 1.0)


def calc_entanglement(orig_logits: Any, logits: Any) -> np.ndarray:
    """Entanglement of every target row with every class, shape (targets, classes).

    Per row, gain = logits - orig_logits; entanglement = gain / (the row's
    largest gain), clipped to [0, 1]. A row whose largest gain is not positive
    is all 0. A row with a start or final logit that is not finite (NaN, or an
    overflow to either infinity) has no largest gain to measure against: its
    whole row is NaN, so a stage that failed numerically never reads as "not
    entangled", and nothing of NumPy's about it reaches the caller.
    """
    orig = np.atleast_2d(np.asarray(orig_logits, dtype=np.float64))
    final = np.atleast_2d(np.asarray(logits, dtype=np.float64))
    shape = np.broadcast_shapes(orig.shape, final.shape)
    out = np.full(shape, np.nan)
    if out.size == 0:
        return out
    orig, final = np.broadcast_to(orig, shape), np.broadcast_to(final, shape)
    rows = np.isfinite(orig).all(axis=-1) & np.isfinite(final).all(axis=-1)
    # Finite logits far apart can still overflow their difference; such a gain
    # counts as the largest number there is.
    big = np.finfo(np.float64).max
    with np.errstate(over="ignore"):
        gain = np.clip(final[rows] - orig[rows], -big, big)
        top = gain.max(axis=-1, keepdims=True)
        scaled = np.where(top > 0, gain / np.where(top > 0, top, 1.0), 0.0)
    out[rows] = np.clip(scaled, 0.0, 1.0)
    return out
