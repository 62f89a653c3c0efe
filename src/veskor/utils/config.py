"""The run configuration record.

``Config(config=mapping)`` turns the caller's configuration mapping into the
record every stage reads by attribute: ``user_config`` (access keys, tracking,
verbosity, device) and ``vision_config`` (everything about the optimisation).
Every setting is read from the mapping key of the same name, else it takes the
default listed in ``USER_DEFAULTS`` / ``VISION_DEFAULTS``.
"""

from __future__ import annotations

import json
import math
import numbers
import os
import warnings
from types import SimpleNamespace
from typing import Any, Mapping

import numpy as np

from veskor.utils.utils import SEED_MAX, quoted

__all__ = ["Config", "USER_DEFAULTS", "VISION_DEFAULTS"]

# Settings of the user part. "device" is written by the entry point.
USER_DEFAULTS: dict[str, Any] = {
    "device": "cpu",
    "verbose": 1,
    "max_verbose": 2,
    "vesk_logging": False,
    "vesk_api_key": "",
    "wandb_api_key": None,
    "wandb_entity": None,
}

# Settings of the vision part. "project_name", "mode", "class_list" and
# "target_classes" are written by the entry point; "input_dim" defaults by mode.
VISION_DEFAULTS: dict[str, Any] = {
    "project_name": "veskor",
    "mode": "pt",
    "class_list": None,
    "target_classes": None,
    "seed": 0,
    "objective": "logit_objective",
    "hf_weight": 0.1,
    "alpha_weight": 0.5,
    "diversity_weight": 1.0,
    "isolation_hf_weight": 0.1,
    "use_alpha": False,
    "alpha_only": False,
    "alpha_mask": False,
    "input_dim": None,
    "transform": "s",
    "baseline_init": "r",
    "use_baseline": False,
    "isolation": True,
    "use_hipe": False,
    "max_isolate_classes": 3,
    "isolate_classes": None,
    "lr": 0.05,
    "isolation_lr": 0.05,
    "min_lr": 1e-3,
    "max_lr": 1.0,
    "find_lr_steps": 0,
    "num_lr_windows": 10,
    "stop_lr_early": True,
    "logit_clamp": True,
    "max_steps": 500,
    "log_freq": 100,
}

_DEFAULT_INPUT_DIM = {"pt": [3, 224, 224], "tf": [224, 224, 3]}
_MODES = ("pt", "tf")


def _is_int(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _require_int(key: str, value: Any, minimum: int, maximum: int | None = None) -> int:
    accepted = f"an integer from {minimum} to {maximum}" if maximum is not None else (
        f"an integer of at least {minimum}")
    if not _is_int(value) or value < minimum or (maximum is not None and value > maximum):
        raise ValueError(f"config[{key!r}] must be {accepted}, got {quoted(value)}")
    return int(value)


# The stages compute in 32-bit floats: a larger number is infinite there.
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def _is_finite_number(value: Any) -> bool:
    return _is_number(value) and math.isfinite(value) and abs(float(value)) <= _FLOAT32_MAX


def _require_number(key: str, value: Any, positive: bool = False) -> float:
    if not _is_finite_number(value) or (positive and value <= 0):
        kind = "a positive finite number" if positive else "a finite number"
        raise ValueError(f"config[{key!r}] must be {kind} (within 32-bit float range), "
                         f"got {quoted(value)}")
    return float(value)


def _require_switch(key: str, value: Any) -> bool:
    """A switch is on or off: True or False, 1 or 0. Text is refused, since
    the truth of "false", "no" or "0" would turn the switch on."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if _is_int(value) and value in (0, 1):
        return bool(value)
    raise ValueError(f"config[{key!r}] must be a switch: True or False (or 1 or 0), "
                     f"got {quoted(value)}")


def _class_names(value: Any) -> list[str]:
    """The class names, one per model output. A mapping from output index to
    name (a label map such as ``id2label``) is taken in index order when its
    keys are exactly 0 to K-1, as integers or digit strings."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"class_list must be a list of class names, one per model output, "
                        f"not a single text: got {quoted(value)}")
    if isinstance(value, Mapping):
        by_index = {}
        for key in value:
            if _is_int(key):
                index = int(key)
            elif isinstance(key, str) and key.isdigit() and key.isascii():
                index = int(key)
            else:
                index = None
            if index is None or index in by_index:
                by_index = None
                break
            by_index[index] = value[key]
        if not by_index or sorted(by_index) != list(range(len(by_index))):
            raise TypeError(
                "class_list as a mapping must map every output index 0 to K-1 (as integers or "
                f"digit strings) to its class name, got the keys {quoted(list(value))}")
        return _encodable([str(by_index[k]) for k in range(len(by_index))])
    try:
        names = [str(c) for c in _as_list(value)]
    except TypeError:
        raise TypeError(f"class_list must be a list of class names, one per model output, "
                        f"got {type(value).__name__}") from None
    if not names:
        raise ValueError("class_list must name at least one class, got an empty list")
    return _encodable(names)


def _encodable(names: list[str]) -> list[str]:
    """The names, each of which UTF-8 can encode: they name the run's files
    and records. A lone surrogate (a name listed from an undecodable file
    name) cannot be."""
    for i, name in enumerate(names):
        try:
            name.encode("utf-8")
        except UnicodeEncodeError as error:
            raise ValueError(f"class_list entry {i} ({quoted(name)}) cannot be encoded as UTF-8: "
                             f"{error.reason} at position {error.start}") from error
    return names


def _as_list(value: Any) -> Any:
    """Arrays and tensors (NumPy, PyTorch, TensorFlow) as nested lists of
    plain Python values; anything else unchanged."""
    if isinstance(value, (list, tuple, str, bytes)) or value is None:
        return value
    if hasattr(value, "tolist"):
        return value.tolist()
    if hasattr(value, "numpy"):
        return value.numpy().tolist()
    return value


def _normalise_targets(value: Any) -> list[list[int]]:
    """One entry per prototype, each a list of class indices."""
    if value is None:
        return [[0]]
    value = _as_list(value)
    if _is_int(value):
        return [[int(value)]]
    try:
        entries = list(value)
    except TypeError:
        raise ValueError(
            "config['target_classes'] must be None, a class index, a list of class "
            f"indices or a list of lists of class indices, got {quoted(value)}") from None
    if not entries:
        raise ValueError("config['target_classes'] must name at least one target, got []")
    targets = []
    for entry in entries:
        if _is_int(entry):
            targets.append([int(entry)])
            continue
        try:
            classes = list(entry)
        except TypeError:
            classes = []
        if not classes or not all(_is_int(c) for c in classes):
            _raise_target(entry)
        targets.append([int(c) for c in classes])
    return targets


def _normalise_isolate(value: Any, class_count: int | None) -> list[list[int]]:
    """One non-empty list of class indices per prototype. A lone index is
    refused: a flat list such as [0, 4] would otherwise read as one class for
    each of two prototypes. Negative indices count from the end of the class
    list."""
    described = ("config['isolate_classes'] must be None or one non-empty list of class "
                 "indices per prototype")
    value = _as_list(value)
    if isinstance(value, (str, bytes)) or _is_int(value):
        raise ValueError(f"{described}, got {quoted(value)}")
    try:
        entries = list(value)
    except TypeError:
        raise ValueError(f"{described}, got {quoted(value)}") from None
    out = []
    for entry in entries:
        if _is_int(entry) or isinstance(entry, (str, bytes)):
            classes = None
        else:
            try:
                classes = list(entry)
            except TypeError:
                classes = None
        if not classes or not all(_is_int(c) for c in classes):
            raise ValueError(f"{described}, got the entry {quoted(entry)}")
        if class_count is not None:
            for c in classes:
                if not -class_count <= c < class_count:
                    raise ValueError(
                        f"config['isolate_classes'] holds class index {c}, outside {-class_count} "
                        f"to {class_count - 1} for a class list of {class_count} entries")
        out.append([int(c) for c in classes])
    return out


def _plain(value: Any) -> Any:
    """The value as plain Python data: NumPy scalars, str subclasses and paths
    become the int, float, bool or str they stand for, sequences become lists.
    The record is encoded as JSON for the tracking and results services, which
    take nothing else."""
    if value is None or type(value) in (bool, int, float, str):
        return value
    if isinstance(value, np.bool_):
        return bool(value)
    if _is_int(value):
        return int(value)
    if _is_number(value):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, os.PathLike):
        path = os.fspath(value)
        return path if isinstance(path, str) else os.fsdecode(path)
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    return value


def _require_json(section: dict[str, Any], skip: tuple[str, ...] = ()) -> None:
    for key, value in section.items():
        if key in skip:
            continue
        try:
            json.dumps(value)
        except (TypeError, ValueError) as exc:
            raise ValueError(
                f"config[{key!r}] must be plain numbers, text or lists of them (the run "
                f"configuration is sent as JSON), got {quoted(value)}: {exc}") from None


def _raise_target(entry: Any) -> None:
    raise ValueError(
        "each entry of config['target_classes'] must be a class index or a non-empty "
        f"list of class indices, got {quoted(entry)}")


class Config:
    """The run configuration record, built from the caller's mapping.

    ``Config(config=mapping)``; ``user_config`` and ``vision_config`` are plain
    attribute objects, and writes to them are seen by every later reader.
    ``device``, ``max_steps`` and ``class_list`` answer the values of
    ``user_config.device``, ``vision_config.max_steps`` and
    ``vision_config.class_list``.
    """

    def __init__(self, config: Mapping[str, Any]):
        if not isinstance(config, Mapping):
            raise TypeError(f"config must be a mapping of settings, got {type(config).__name__}")
        known = set(USER_DEFAULTS) | set(VISION_DEFAULTS)
        for key in config:
            if key not in known:
                warnings.warn(f"veskor: configuration key {quoted(key)} is not a setting and is "
                              "ignored", UserWarning, stacklevel=2)

        def pick(defaults: dict[str, Any]) -> dict[str, Any]:
            return {k: config.get(k, d) for k, d in defaults.items()}

        user = pick(USER_DEFAULTS)
        vision = pick(VISION_DEFAULTS)

        # user part
        user["verbose"] = _require_int("verbose", user["verbose"], 0, 4)
        user["max_verbose"] = _require_int("max_verbose", user["max_verbose"], 0, 4)
        user["vesk_logging"] = _require_switch("vesk_logging", user["vesk_logging"])
        if not isinstance(user["vesk_api_key"], str):
            raise ValueError("config['vesk_api_key'] must be text (str), got "
                             f"a {type(user['vesk_api_key']).__name__}")
        if user["vesk_logging"] and not user["vesk_api_key"]:
            raise ValueError("config['vesk_api_key'] must be a non-empty access key when "
                             "config['vesk_logging'] is on")
        for key in ("wandb_api_key", "wandb_entity"):
            if user[key] is not None and not isinstance(user[key], str):
                raise ValueError(f"config[{key!r}] must be None or text (str), "
                                 f"got {quoted(user[key])}")

        # vision part
        mode = vision["mode"]
        if mode not in _MODES:
            raise ValueError(f"config['mode'] must be one of 'pt' or 'tf', got {quoted(mode)}")
        if vision["class_list"] is not None:
            vision["class_list"] = _class_names(vision["class_list"])
        vision["target_classes"] = _normalise_targets(vision["target_classes"])
        vision["target_class_ix"] = [entry[0] for entry in vision["target_classes"]]
        if vision["class_list"] is not None:
            n = len(vision["class_list"])
            for entry in vision["target_classes"]:
                for c in entry:
                    if not 0 <= c < n:
                        raise ValueError(
                            f"config['target_classes'] holds class index {c}, outside 0 to "
                            f"{n - 1} for a class list of {n} entries")

        dim = vision["input_dim"]
        if dim is None:
            dim = _DEFAULT_INPUT_DIM[mode]
        try:
            dims = list(dim)
        except TypeError:
            dims = None
        if dims is None or len(dims) != 3 or not all(_is_int(d) and d > 0 for d in dims):
            raise ValueError("config['input_dim'] must be three positive integers in the "
                             "backend's layout ((channels, height, width) for 'pt', (height, "
                             f"width, channels) for 'tf'), got {quoted(dim)}")
        vision["input_dim"] = [int(d) for d in dims]

        vision["seed"] = _require_int("seed", vision["seed"], 0, SEED_MAX)
        vision["max_steps"] = _require_int("max_steps", vision["max_steps"], 1)
        vision["log_freq"] = _require_int("log_freq", vision["log_freq"], 1)
        vision["max_isolate_classes"] = _require_int(
            "max_isolate_classes", vision["max_isolate_classes"], 1)
        for key in ("hf_weight", "alpha_weight", "diversity_weight", "isolation_hf_weight"):
            vision[key] = _require_number(key, vision[key])
        for key in ("lr", "isolation_lr"):
            vision[key] = _require_number(key, vision[key], positive=True)
        for key in ("use_alpha", "alpha_only", "alpha_mask", "use_baseline", "isolation",
                    "use_hipe", "stop_lr_early", "logit_clamp"):
            vision[key] = _require_switch(key, vision[key])
        init = vision["baseline_init"]
        if not (_is_finite_number(init) or (isinstance(init, str) and init == "r")):
            raise ValueError("config['baseline_init'] must be 'r' (random) or a finite number "
                             f"(within 32-bit float range), got {quoted(init)}")
        # Used only by a sweep, but never meaningful as anything but a rate.
        for key in ("min_lr", "max_lr"):
            _require_number(key, vision[key], positive=True)

        steps = vision["find_lr_steps"]
        vision["find_lr_steps"] = _require_int("find_lr_steps", steps, 0)
        if vision["find_lr_steps"] > 0:
            windows = _require_int("num_lr_windows", vision["num_lr_windows"], 1)
            vision["num_lr_windows"] = windows
            if vision["find_lr_steps"] < windows:
                raise ValueError(
                    f"config['find_lr_steps'] ({vision['find_lr_steps']}) must be at least "
                    f"config['num_lr_windows'] ({windows}) so that every window gets a step")
            if vision["find_lr_steps"] > vision["max_steps"]:
                raise ValueError(
                    f"config['find_lr_steps'] ({vision['find_lr_steps']}) must not exceed "
                    f"config['max_steps'] ({vision['max_steps']})")
            # The sweep runs whole windows; it must end before the stage does,
            # or the best rate is never set and the stage ends at the top rate.
            swept = vision["find_lr_steps"] // windows * windows
            if swept >= vision["max_steps"]:
                raise ValueError(
                    f"config['find_lr_steps'] ({vision['find_lr_steps']}) must leave steps "
                    f"after the learning-rate sweep: its {windows} windows take {swept} steps, "
                    f"which must be fewer than config['max_steps'] ({vision['max_steps']})")
            min_lr = _require_number("min_lr", vision["min_lr"], positive=True)
            max_lr = _require_number("max_lr", vision["max_lr"], positive=True)
            if max_lr <= min_lr:
                raise ValueError(f"config['max_lr'] ({max_lr}) must be above "
                                 f"config['min_lr'] ({min_lr})")
        if vision["isolate_classes"] is not None:
            class_count = None if vision["class_list"] is None else len(vision["class_list"])
            vision["isolate_classes"] = _normalise_isolate(vision["isolate_classes"], class_count)

        user = {k: (v if k == "device" else _plain(v)) for k, v in user.items()}
        vision = {k: _plain(v) for k, v in vision.items()}
        # The entry point replaces an objective it does not know by name, so
        # only the other settings must already be JSON here.
        _require_json(vision, skip=("objective",))

        self.user_config = SimpleNamespace(**user)
        self.vision_config = SimpleNamespace(**vision)

    @property
    def device(self) -> Any:
        return self.user_config.device

    @property
    def max_steps(self) -> int:
        return self.vision_config.max_steps

    @property
    def class_list(self) -> Any:
        return self.vision_config.class_list

    def __repr__(self) -> str:
        user = {k: ("***" if k.endswith("api_key") and v else v)
                for k, v in vars(self.user_config).items()}
        return f"Config(user_config={user!r}, vision_config={vars(self.vision_config)!r})"
