import json
import warnings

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
