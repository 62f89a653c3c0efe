import json
import warnings
from pathlib import Path

import numpy as np

import pytest

from veskor.utils.config import VISION_DEFAULTS, Config


def make(**overrides):
    mapping = {"vesk_api_key": "", "class_list": ["a", "b", "c", "d"], "mode": "pt"}
    mapping.update(overrides)
    return Config(config=mapping)


def test_defaults_and_direct_answers():
    cfg = make(device="cpu")
    vc, uc = cfg.vision_config, cfg.user_config
    assert cfg.device == uc.device == "cpu"
    assert cfg.max_steps == vc.max_steps == VISION_DEFAULTS["max_steps"]
    assert cfg.class_list == vc.class_list == ["a", "b", "c", "d"]
    assert vc.input_dim == [3, 224, 224]
    assert make(mode="tf").vision_config.input_dim == [224, 224, 3]
    assert uc.verbose == 1 and uc.max_verbose == 2 and uc.wandb_api_key is None
    assert vc.target_classes == [[0]] and vc.target_class_ix == [0]


def test_overrides_and_shared_writes():
    cfg = make(max_steps=7, lr=0.2, objective="prob_objective", input_dim=(3, 8, 8), verbose=4,
               max_verbose=4)
    vc = cfg.vision_config
    assert (vc.max_steps, vc.lr, vc.objective, vc.input_dim) == (7, 0.2, "prob_objective", [3, 8, 8])
    assert cfg.user_config.verbose == 4
    vc.use_alpha = True
    assert cfg.vision_config.use_alpha is True


@pytest.mark.parametrize(
    "given, entries, first",
    [
        (None, [[0]], [0]),
        (2, [[2]], [2]),
        ([1, 3], [[1], [3]], [1, 3]),
        ([[1, 2], [3]], [[1, 2], [3]], [1, 3]),
        ((1, [0, 2]), [[1], [0, 2]], [1, 0]),
    ],
)
def test_target_classes_normalised(given, entries, first):
    vc = make(target_classes=given).vision_config
    assert vc.target_classes == entries and vc.target_class_ix == first


@pytest.mark.parametrize(
    "key, value, words",
    [
        ("verbose", 5, "verbose"),
        ("verbose", -1, "verbose"),
        ("seed", 2**64, r"^config\['seed'\] must be an integer from 0 to 18446744073709551615"),
        ("mode", "TF", "'pt' or 'tf'"),
        ("max_steps", 0, "max_steps"),
        ("log_freq", 0, "log_freq"),
        ("input_dim", (3, 8), "input_dim"),
        ("input_dim", (3, 0, 8), "input_dim"),
        ("input_dim", (3.0, 8, 8), "input_dim"),
        ("target_classes", [[]], "target_classes"),
        ("target_classes", [9], "target_classes"),
        ("target_classes", ["x"], "target_classes"),
        ("find_lr_steps", 5, "num_lr_windows"),
        ("find_lr_steps", 600, "max_steps"),
        ("vesk_api_key", 123, "vesk_api_key"),
        ("vesk_logging", True, "vesk_api_key"),
        ("baseline_init", "x", "baseline_init"),
        ("isolate_classes", [["a"]], "isolate_classes"),
        ("isolate_classes", [[]], "isolate_classes"),
        ("isolate_classes", [[0], []], "isolate_classes"),
        ("isolate_classes", [[4]], "isolate_classes"),
        ("isolate_classes", [[-5]], "isolate_classes"),
        ("isolate_classes", [[True]], "isolate_classes"),
        ("isolate_classes", "ab", "isolate_classes"),
        ("isolate_classes", 3, "isolate_classes"),
        ("project_name", object(), "project_name"),
    ],
)
def test_bad_values_name_the_key(key, value, words):
    with pytest.raises(ValueError, match=words):
        make(**{key: value})


def test_lr_sweep_bounds():
    with pytest.raises(ValueError, match="max_lr"):
        make(find_lr_steps=20, num_lr_windows=2, min_lr=0.1, max_lr=0.1)
    make(find_lr_steps=20, num_lr_windows=2, min_lr=0.01, max_lr=0.1)


def test_unknown_key_warns_once_and_known_keys_do_not():
    with pytest.warns(UserWarning, match="'max_stepz'") as record:
        make(max_stepz=3)
    assert len(record) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        make(project_name="p", device="cpu", target_classes=None)


def test_vision_config_is_json_and_holds_no_key():
    cfg = make(vesk_api_key="secret-key", wandb_api_key="wkey", device="cpu")
    text = json.dumps(vars(cfg.vision_config))
    assert "secret-key" not in text and "wkey" not in text and "device" not in vars(cfg.vision_config)
    assert "secret-key" not in repr(cfg)


@pytest.mark.parametrize("steps, windows, max_steps, ok", [
    (20, 10, 20, False),  # the sweep would be the whole stage and never end
    (4, 2, 4, False),
    (20, 10, 21, True),
    (21, 10, 21, True),  # whole windows take 20 steps: one is left after them
])
def test_lr_sweep_must_end_before_the_stage(steps, windows, max_steps, ok):
    settings = dict(find_lr_steps=steps, num_lr_windows=windows, max_steps=max_steps)
    if ok:
        assert make(**settings).vision_config.find_lr_steps == steps
        return
    with pytest.raises(ValueError, match=r"config\['find_lr_steps'\] .*fewer than config"):
        make(**settings)


@pytest.mark.parametrize("key, given, stored", [
    ("baseline_init", np.float32(0.5), 0.5),
    ("baseline_init", np.int64(1), 1),
    ("lr", np.float32(0.25), 0.25),
    ("isolation_lr", np.float64(0.1), 0.1),
    ("min_lr", np.float32(0.5), 0.5),  # stored plain even without a sweep
    ("max_lr", np.float16(2.0), 2.0),
    ("num_lr_windows", np.int32(4), 4),
    ("hf_weight", np.float32(0.5), 0.5),
    ("max_steps", np.int64(7), 7),
    ("use_alpha", np.bool_(True), True),
    ("project_name", Path("runs") / "p", "runs/p"),
    ("objective", np.str_("prob_objective"), "prob_objective"),
    ("target_classes", np.array([1, 2]), [[1], [2]]),
    ("input_dim", np.array([3, 8, 8]), [3, 8, 8]),
    ("isolate_classes", [np.array([0, -1])], [[0, -1]]),
])
def test_settings_are_stored_as_plain_python_values(key, given, stored):
    vc = make(**{key: given}).vision_config
    value = getattr(vc, key)
    assert value == stored and type(value) is type(stored)
    json.dumps(vars(vc))  # the run configuration is sent as JSON


SWITCHES = ["vesk_logging", "use_alpha", "alpha_only", "alpha_mask", "use_baseline",
            "isolation", "use_hipe", "stop_lr_early", "logit_clamp"]


@pytest.mark.parametrize("key", SWITCHES)
@pytest.mark.parametrize("given, on", [
    (True, True), (False, False), (1, True), (0, False),
    (np.bool_(True), True), (np.bool_(False), False), (np.int64(1), True), (np.int32(0), False),
])
def test_switches_take_bools_and_zero_or_one(key, given, on):
    cfg = make(**{key: given}, vesk_api_key="k")
    part = cfg.user_config if key == "vesk_logging" else cfg.vision_config
    assert getattr(part, key) is on


@pytest.mark.parametrize("key", SWITCHES)
@pytest.mark.parametrize("given", ["false", "False", "no", "0", "", "true", 2, -1, 0.0, 1.0,
                                   None, [True]])
def test_switches_refuse_everything_else_by_name(key, given):
    with pytest.raises(ValueError, match=rf"^config\['{key}'\] must be a switch: True or False"):
        make(**{key: given}, vesk_api_key="k")


@pytest.mark.parametrize("given, names", [
    ({0: "cat", 1: "dog"}, ["cat", "dog"]),
    ({"1": "dog", "0": "cat"}, ["cat", "dog"]),
    ({np.int64(1): "dog", np.int64(0): "cat"}, ["cat", "dog"]),
    (("cat", "dog"), ["cat", "dog"]),
    (np.array(["cat", "dog"]), ["cat", "dog"]),
])
def test_class_list_forms(given, names):
    assert make(class_list=given).vision_config.class_list == names


@pytest.mark.parametrize("given, error", [
    ("cats", TypeError),
    (b"cats", TypeError),
    ({"cat": 0, "dog": 1}, TypeError),
    ({1: "a", 2: "b"}, TypeError),
    ({0: "a", "0": "b"}, TypeError),  # the same index twice
    ({}, TypeError),
    (5, TypeError),
    ([], ValueError),
    # a name listed from an undecodable file name: no file name or record can hold it
    (["cat", "d\udcffg"], ValueError),
    ({0: "cat", 1: "\ud800"}, ValueError),
])
def test_class_list_mistakes_are_named(given, error):
    with pytest.raises(error, match="^class_list"):
        make(class_list=given)


@pytest.mark.parametrize("key, value", [
    ("baseline_init", float("inf")), ("baseline_init", float("nan")),
    ("baseline_init", np.float64(-np.inf)), ("baseline_init", 1e39),
    ("hf_weight", float("nan")), ("alpha_weight", float("-inf")),
    ("diversity_weight", 1e39), ("isolation_hf_weight", np.float64(np.nan)),
    ("lr", float("inf")), ("min_lr", float("nan")), ("max_lr", float("inf")),
])
def test_non_finite_numbers_are_refused_by_name(key, value):
    with pytest.raises(ValueError, match=rf"^config\['{key}'\] must be .*finite number"):
        make(**{key: value})


@pytest.mark.torch
def test_target_classes_as_torch_tensors():
    import torch

    assert make(target_classes=torch.tensor([2, 1])).vision_config.target_classes == [[2], [1]]
    assert make(target_classes=torch.tensor(3)).vision_config.target_classes == [[3]]
    assert make(target_classes=torch.tensor([[0, 2]])).vision_config.target_classes == [[0, 2]]


@pytest.mark.tf
def test_target_classes_as_tensorflow_tensors():
    import tensorflow as tf

    assert make(target_classes=tf.constant([2, 1])).vision_config.target_classes == [[2], [1]]
