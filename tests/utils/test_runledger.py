"""The run logger: retargeting, step records, images, the results table, the
chart file and delivery to the tracking service and the results service."""

import json
import os
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from PIL import Image

from tests.support.processes import said, survived
from tests.support.waits import WAIT_LIMIT_SECONDS
from veskor.utils import jobwire, runledger
from veskor.utils.config import Config
from veskor.utils.runledger import Logger, VeskData, VeskFile

CLASSES = ["cat", "dog", "fox"]


def logit_objective(**kwargs):
    return None


def minimise_hf(**kwargs):
    return None


def identity(x):
    return x


def make_config(**settings):
    mapping = {"class_list": CLASSES, "target_classes": [[0], [1, 2]], "verbose": 4,
               "max_verbose": 4}
    mapping.update(settings)
    return Config(config=mapping)


def mask_of(rows, classes=len(CLASSES)):
    """One mask row per entry of `rows`, 1 at each listed class."""
    mask = np.zeros((len(rows), classes), dtype=np.float32)
    for r, entry in enumerate(rows):
        mask[r, entry] = 1
    return mask


class Recorder:
    """Stands in as a logger's delivery function and keeps every step."""

    def __init__(self):
        self.calls = []

    def __call__(self, step, data_log, file_log):
        self.calls.append((step, data_log, file_log))


def make_logger(config=None, rows=([0], [1, 2]), type="prototype", base_classes=None,
                objectives=(logit_objective, minimise_hf)):
    logger = Logger(config or make_config(), mask_of(rows), list(objectives), [identity],
                    base_classes, type)
    logger.logging_fn = Recorder()
    return logger


def step_arrays(targets, classes=len(CLASSES), objectives=2, seed=0):
    rng = np.random.default_rng(seed)
    logits = rng.normal(size=(targets, classes)).astype(np.float32)
    probs = rng.random((targets, classes))
    losses = rng.random((objectives, targets))
    return logits, probs, losses, [0.01 * (i + 1) for i in range(targets)]


def images(targets, channels=3, size=8, seed=0, mode="pt"):
    rng = np.random.default_rng(seed)
    shape = (targets, channels, size, size) if mode == "pt" else (targets, size, size, channels)
    return rng.normal(size=shape)


def png(path):
    """(mode, (width, height), samples) of a PNG file."""
    with Image.open(path) as image:
        return image.mode, image.size, np.asarray(image)


def log_final(logger, targets, step=10, seed=0, seg_mask=None, final=True):
    logits, probs, losses, lrs = step_arrays(targets, objectives=len(logger.objective_names),
                                             seed=seed)
    pics = images(targets, seed=seed)
    logger.verbose_log(step, logits, probs, losses, lrs, pics, pics, pics, logits - 1.0,
                       seg_mask, final=final)
    return logits, probs


# --------------------------------------------------------------- update


@pytest.mark.parametrize(
    "base_classes, labels, labels_str",
    [(None, "", ""), ([], "", "base__target_"), ([0, 2], "cat_fox", "base_cat_fox_target_")],
)
def test_update_base_class_labels(base_classes, labels, labels_str):
    logger = make_logger(rows=[[1]], type="isolation", base_classes=base_classes)
    assert logger.base_class_labels == labels
    assert logger.base_class_labels_str == labels_str


def test_update_targets_names_and_folder():
    config = make_config()
    mask = np.array([[1.0, 0.0, 1.0], [0.0, 0.0, 0.0]])
    logger = Logger(config, mask, [logit_objective, minimise_hf], [identity], None, "saliency")
    assert logger.target_classes == [[0, 2], []]
    assert all(type(c) is int for c in logger.target_classes[0])
    assert logger.target_class_labels == ["cat_fox", "baseline"]
    assert logger.objective_names == ["logit_objective", "minimise_hf"]
    assert logger.transform_names == [str(identity)]
    assert logger.file_path == "vesk_files/saliency_"
    assert Path("vesk_files").is_dir()
    assert logger.config is config and logger.target_mask is mask
    assert logger.vision_config is config.vision_config
    # Retargeting at the same stage again is harmless, the folder exists.
    logger.update(config, mask, [], [identity], [1], "isolation")
    assert logger.objective_names == [] and logger.base_class_labels == "dog"
    assert logger.type == "isolation" and logger.file_path == "vesk_files/isolation_"


@pytest.mark.parametrize(
    "verbose, max_verbose, type, expected",
    [
        (4, 2, "prototype", 2),  # capped by the setting's default
        (4, 4, "prototype", 4),
        (1, 4, "prototype", 1),
        (0, 4, "prototype", 0),
        (2, 4, "baseline", 0),  # a baseline logs only from level 3
        (3, 4, "baseline", 3),
        (4, 2, "baseline", 0),  # the cap applies before the baseline rule
    ],
)
def test_effective_verbosity(verbose, max_verbose, type, expected):
    logger = make_logger(make_config(verbose=verbose, max_verbose=max_verbose), type=type)
    assert logger.verbose == expected


def test_update_fails_on_a_file_named_like_the_folder():
    Path("vesk_files").write_text("not a folder")
    with pytest.raises(OSError):
        make_logger()


def test_update_keeps_stage_type_out_of_the_folder():
    logger = make_logger(type="../../etc/x")
    assert logger.type == "../../etc/x"
    assert logger.file_path == "vesk_files/______etc_x_"


# ------------------------------------------------------------- step_log


def expected_step_log(verbose, prefix, labels, classes, logits, probs, losses, lrs,
                      objective_names, baseline):
    out = {}
    if verbose < 2:
        return out
    groups = {k: {} for k in ("_probs", "_logits", "_lrs")}
    if not baseline:
        for i, label in enumerate(labels):
            groups["_probs"][label] = float(np.mean(probs[i, classes[i]]))
            groups["_logits"][label] = float(np.mean(logits[i, classes[i]]))
            groups["_lrs"][label] = lrs[i]
    out.update({prefix + k: v for k, v in groups.items()})
    if verbose >= 3:
        out[prefix + "_loss"] = {}
        for o, name in enumerate(objective_names):
            out[name] = {labels[c]: float(losses[o, c]) for c in range(len(labels))}
        for c, label in enumerate(labels):
            out[prefix + "_loss"][label] = float(losses[:, c].mean())
            if verbose >= 4:
                for group, arr in (("_logits", logits), ("_probs", probs)):
                    for w, name in enumerate(CLASSES):
                        out[prefix + group][f"target_{label}_output_{name}"] = float(arr[c, w])
    return out


@pytest.mark.parametrize("verbose", [0, 1, 2, 3, 4])
@pytest.mark.parametrize(
    "stage, rows, labels",
    [("prototype", [[0], [1, 2]], ["cat", "dog_fox"]), ("baseline", [[]], ["baseline"])],
)
def test_step_log_records_by_verbosity(verbose, stage, rows, labels):
    logger = make_logger(make_config(verbose=verbose), rows=rows, type=stage)
    logits, probs, losses, lrs = step_arrays(len(rows))
    data_log = logger.step_log(3, logits, probs, losses, lrs, return_log=True)
    expected = expected_step_log(logger.verbose, "_" + stage, labels, rows, logits, probs,
                                 losses, lrs, ["logit_objective", "minimise_hf"],
                                 stage == "baseline")
    assert data_log == expected
    assert list(data_log) == list(expected)
    for key, group in expected.items():
        assert list(data_log[key]) == list(group)
    assert logger.logging_fn.calls == []  # return_log delivers nothing

    assert logger.step_log(4, logits, probs, losses, lrs) is None
    [(step, delivered, files)] = logger.logging_fn.calls
    assert step == 4 and delivered == expected and files == {}


def test_step_log_group_values_are_plain_numbers():
    logger = make_logger()
    logits, probs, losses, lrs = step_arrays(2)
    data_log = logger.step_log(0, logits, probs, losses, lrs, return_log=True)
    for name, group in data_log.items():
        for key, value in group.items():
            assert type(value) is float, (name, key)
    # The mean over a target's classes, not its first class.
    assert data_log["_prototype_probs"]["dog_fox"] == pytest.approx(probs[1, 1:].mean())


def test_step_log_repeated_labels_and_no_objectives():
    logger = make_logger(rows=[[1], [1]], objectives=[])
    logits, probs, _, lrs = step_arrays(2)
    data_log = logger.step_log(0, logits, probs, None, lrs, return_log=True)
    # One entry per label, the later target's value in the earlier one's place.
    assert list(data_log["_prototype_probs"]) == [
        "dog", *[f"target_dog_output_{c}" for c in CLASSES]]
    assert data_log["_prototype_probs"]["dog"] == float(probs[1, 1])
    assert data_log["_prototype_loss"] == {}
    assert set(data_log) == {"_prototype_probs", "_prototype_logits", "_prototype_lrs",
                             "_prototype_loss"}


def test_step_log_errors_propagate():
    logger = make_logger()
    logits, probs, losses, lrs = step_arrays(2)
    with pytest.raises(IndexError):
        logger.step_log(0, logits[:, :1], probs, losses, lrs)
    with pytest.raises(TypeError):
        logger.step_log(0, logits, probs, None, lrs)
    assert logger.logging_fn.calls == []


@pytest.mark.parametrize("argument, value", [
    ("logits", [[0.1, 0.2, 0.3], [0.4]]),  # ragged
    ("logits", [["a", "b", "c"], ["d", "e", "f"]]),
    ("probs", [[0.1, "x", 0.3], [0.4, 0.5, 0.6]]),
    ("losses", [[1.0, 2.0], [3.0]]),
])
@pytest.mark.parametrize("call", ["step_log", "verbose_log"])
def test_non_numeric_arrays_name_their_argument(argument, value, call):
    logger = make_logger()
    logits, probs, losses, lrs = step_arrays(2)
    arrays = {"logits": logits, "probs": probs, "losses": losses, argument: value}
    extra = () if call == "step_log" else (images(2), images(2), images(2), logits, None)
    with pytest.raises(TypeError, match=f"{argument} must be an array of numbers") as err:
        getattr(logger, call)(0, arrays["logits"], arrays["probs"], arrays["losses"], lrs,
                              *extra)
    assert isinstance(err.value.__cause__, ValueError)  # NumPy's own error, kept
    assert logger.logging_fn.calls == []


# ---------------------------------------------------------- verbose_log


def test_verbose_log_at_verbosity_zero_does_nothing():
    logger = make_logger(make_config(verbose=2), rows=[[]], type="baseline")
    assert logger.verbose == 0
    log_final(logger, 1)
    assert logger.logging_fn.calls == []
    assert os.listdir("vesk_files") == []
    assert not hasattr(logger, "table")


def test_verbose_log_verbosity_one_images_only():
    logger = make_logger(make_config(verbose=1))
    log_final(logger, 2, step=40, final=False)
    [(step, data_log, file_log)] = logger.logging_fn.calls
    assert step == 40 and data_log == {}
    assert list(file_log) == ["_prototype"]
    paths = [r.path for r in file_log["_prototype"]]
    assert paths == ["vesk_files/prototype_40_0_cat.png", "vesk_files/prototype_40_1_dog_fox.png"]
    assert all(Path(p).is_file() for p in paths)
    record = file_log["_prototype"][1]
    assert record.caption == "dog: %.2f, fox: %.2f" % tuple(step_arrays(2)[1][1, 1:])
    assert record.priority == 1 and record.mode == "pt"


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_verbose_log_every_record_at_verbosity_three(mode):
    config = make_config(verbose=3, use_alpha=True, mode=mode,
                         input_dim=[4, 8, 8] if mode == "pt" else [8, 8, 4])
    logger = make_logger(config)
    logits, probs, losses, lrs = step_arrays(2)
    post = images(2, channels=4, mode=mode)
    collapsed = images(2, channels=3, mode=mode, seed=1)
    seg = images(2, channels=3, mode=mode, seed=2)
    logger.verbose_log(0, logits, probs, losses, lrs, collapsed, post, collapsed, logits, seg)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    assert list(file_log) == ["_prototype", "_prototype_seg_mask", "_prototype_transformed",
                              "_prototype_alpha", "_prototype_collapsed"]
    assert "wandb_table" not in data_log  # not a final log
    seg_files = [r.path for r in file_log["_prototype_seg_mask"]]
    assert seg_files == ["vesk_files/prototype_0_0_cat_segmentation.png",
                         "vesk_files/prototype_0_1_dog_fox_segmentation.png"]
    # One plane per class of the target: one channel for cat, two for dog_fox.
    assert png(seg_files[0])[0] == "L"
    assert png(seg_files[1])[0] == "LA"
    alpha = file_log["_prototype_alpha"][0]
    assert alpha.path == "vesk_files/prototype_0_0_cat_alpha.png"
    assert alpha.pixels.shape == (8, 8) and png(alpha.path)[0] == "L"
    expected_alpha = post[0, 3] if mode == "pt" else post[0, :, :, 3]
    lo, hi = expected_alpha.min(), expected_alpha.max()
    np.testing.assert_allclose(alpha.pixels, (expected_alpha - lo) / (hi - lo))
    assert png(file_log["_prototype"][0].path)[0] == "RGBA"
    assert file_log["_prototype_collapsed"][1].path.endswith("_1_dog_fox_collapsed.png")


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_verbose_log_flat_opaque_alpha_reads_as_everything_kept(mode):
    config = make_config(verbose=3, use_alpha=True, mode=mode,
                         input_dim=[4, 8, 8] if mode == "pt" else [8, 8, 4])
    logger = make_logger(config, rows=([0],))
    logits, probs, losses, lrs = step_arrays(1)
    post = images(1, channels=4, mode=mode)
    channels_at = 1 if mode == "pt" else -1
    np.moveaxis(post, channels_at, 0)[3] = 1.0
    colour = np.moveaxis(np.moveaxis(post, channels_at, 0)[:3], 0, channels_at)
    # Fully opaque: compositing leaves the colour as it is.
    logger.verbose_log(0, logits, probs, losses, lrs, colour, post, colour.copy(), logits, None)
    [(_, _, file_log)] = logger.logging_fn.calls
    assert (png(file_log["_prototype_alpha"][0].path)[2] == 255).all()
    image = png(file_log["_prototype"][0].path)[2]
    collapsed = png(file_log["_prototype_collapsed"][0].path)[2]
    np.testing.assert_array_equal(collapsed, image[..., :3])
    assert (image[..., 3] == 255).all()


def channel_planes(batch, mode):
    """A batch's channels as the first axis."""
    return np.moveaxis(batch, 1 if mode == "pt" else -1, 0)


def scaled_samples(block):
    """8-bit samples of a block scaled into [0, 1] as a whole."""
    return ((block - block.min()) / (block.max() - block.min()) * 255).astype(np.uint8)


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("colours", [4, 5, 6])
@pytest.mark.parametrize("use_alpha", [False, True])
def test_verbose_log_shows_many_channels_by_their_first_three(mode, colours, use_alpha):
    classes = [f"c{k}" for k in range(6)]
    config = make_config(verbose=3, use_alpha=use_alpha, mode=mode, class_list=classes,
                         target_classes=[[0, 1, 2, 3, 4]])
    logger = Logger(config, mask_of([[0, 1, 2, 3, 4]], classes=6), [logit_objective], [identity],
                    None, "prototype")
    logger.logging_fn = Recorder()
    logits, probs, losses, lrs = step_arrays(1, classes=6, objectives=1)
    post = images(1, channels=colours + use_alpha, mode=mode)
    collapsed = images(1, channels=colours, mode=mode, seed=1)
    seg = images(1, channels=6, mode=mode, seed=2)
    given = [a.copy() for a in (post, collapsed, seg)]
    logger.verbose_log(0, logits, probs, losses, lrs, collapsed, post, collapsed, logits, seg)
    # the step's arrays stay whole
    for before, after in zip(given, (post, collapsed, seg)):
        np.testing.assert_array_equal(before, after)
    [(_, _, file_log)] = logger.logging_fn.calls
    written = {key: png(records[0].path) for key, records in file_log.items()}
    assert written["_prototype"][0] == ("RGBA" if use_alpha else "RGB")
    assert written["_prototype_seg_mask"][0] == "RGB"  # five class planes
    assert written["_prototype_transformed"][0] == "RGB"
    planes = channel_planes(post[0:1], mode)[:, 0]
    np.testing.assert_array_equal(np.moveaxis(written["_prototype"][2][..., :3], -1, 0),
                                  scaled_samples(planes[:3]))
    if use_alpha:
        assert written["_prototype_collapsed"][0] == "RGB"
        np.testing.assert_array_equal(written["_prototype"][2][..., 3],
                                      scaled_samples(planes[-1]))
        np.testing.assert_array_equal(written["_prototype_alpha"][2], scaled_samples(planes[-1]))


def test_verbose_log_without_alpha_or_mask_and_with_empty_source():
    logger = make_logger(make_config(verbose=3))
    logits, probs, losses, lrs = step_arrays(2)
    pics = images(2)
    logger.verbose_log(0, logits, probs, losses, lrs, pics[:0], pics, pics, logits, None)
    [(_, _, file_log)] = logger.logging_fn.calls
    assert list(file_log) == ["_prototype", "_prototype_transformed"]
    assert file_log["_prototype_transformed"] == []


def test_verbose_log_isolation_names():
    logger = make_logger(make_config(verbose=1), rows=[[1], [2]], type="isolation",
                         base_classes=[0])
    log_final(logger, 2, step=0, final=False)
    [(_, _, file_log)] = logger.logging_fn.calls
    assert list(file_log) == ["cat_isolation"]
    assert [r.path for r in file_log["cat_isolation"]] == [
        "vesk_files/isolation_0_0_base_cat_target_dog.png",
        "vesk_files/isolation_0_1_base_cat_target_fox.png"]


def test_verbose_log_labels_never_leave_the_folder(tmp_path):
    config = make_config(verbose=3, class_list=["../x/y", "a b.c", "dog"], target_classes=[[0]])
    logger = make_logger(config, rows=[[0]], type="isolation", base_classes=[1])
    logger.logging_fn = Recorder()
    log_final(logger, 1, step=0, final=False)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    # Keys and captions keep the labels as they are ...
    assert list(file_log) == ["a b.c_isolation", "a b.c_isolation_transformed"]
    assert "../x/y" in data_log["a b.c_isolation_probs"]
    assert file_log["a b.c_isolation"][0].caption.startswith("../x/y: ")
    # ... file names do not.
    names = sorted(os.listdir("vesk_files"))
    assert names == ["isolation_0_0_base_a_b_c_target____x_y.png",
                     "isolation_0_0_base_a_b_c_target____x_y_transformed.png"]
    written = {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*") if p.is_file()}
    assert written == {f"vesk_files/{n}" for n in names}


def test_verbose_log_caps_long_labels():
    config = make_config(verbose=1, class_list=["c" * 300, "dog", "fox"], target_classes=[[0]])
    logger = make_logger(config, rows=[[0]])
    log_final(logger, 1, step=0, final=False)
    [name] = os.listdir("vesk_files")
    assert len(name) < 120 and name.startswith("prototype_0_0_ccc")


# ----------------------------------------------------------- the table


def test_prototype_table_and_records():
    logger = make_logger()
    logits, probs = log_final(logger, 2)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    table = logger.table
    assert table.shape == (6, 10) and table.dtype == object
    assert logger.columns == ["output_class", "target_class", "logits", "probs", "entanglement",
                              "orig_logits", "output_ix", "target_ix", "input", "input"]
    assert list(table[:, 0]) == CLASSES * 2
    assert list(table[:, 1]) == ["cat"] * 3 + ["dog_fox"] * 3
    assert list(table[:, 6]) == [0, 1, 2, 0, 1, 2]
    assert list(table[:, 7]) == [0, 0, 0, 1, 1, 1]
    np.testing.assert_allclose(table[:, 2].astype(float), logits.ravel(), rtol=1e-6)
    np.testing.assert_allclose(table[:, 3].astype(float), probs.ravel())
    np.testing.assert_allclose(table[:, 5].astype(float), (logits - 1.0).ravel(), rtol=1e-6)
    entanglement = runledger.calc_entanglement(logits - 1.0, logits).ravel()
    np.testing.assert_allclose(table[:, 4].astype(float), entanglement)
    records = file_log["_prototype"]
    # Images only where the row's class is its target's first class.
    assert table[0, 9] is records[0] and table[4, 9] is records[1]
    assert [r for r in range(6) if table[r, 9] is None] == [1, 2, 3, 5]
    # A run without a tracking key never loads the tracking client: no tracking images.
    assert all(table[r, 8] is None for r in range(6))

    assert list(data_log)[-2:] == ["wandb_table", "prototype_entanglement"]
    wandb_table = data_log["wandb_table"]
    assert wandb_table.content_type == "WANDB_TABLE"
    assert wandb_table.columns == logger.columns[:-1]
    assert len(wandb_table.rows) == 6 and len(wandb_table.rows[0]) == 9
    chart = data_log["prototype_entanglement"]
    assert chart.content_type == "VEGA" and chart.columns == logger.columns[:-2]
    assert chart.priority == 3 and isinstance(chart.data, str)
    saved = json.loads(Path("vesk_files/prototype_prototype_entanglement.json").read_text())
    assert saved[0] == dict(zip(logger.columns[:8], table[0, :8]))

    names, rows = logger.get_table()
    assert names == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert rows.shape == (6, 6)
    assert list(rows[:, 5]) == [records[0].path, None, None, None, records[1].path, None]
    # A second read gives the same, and the table keeps its records.
    names2, rows2 = logger.get_table()
    assert names2 == names and (rows2 == rows).all()
    assert logger.table[0, 9] is records[0]


def test_prototype_images_stay_in_their_own_block():
    config = make_config(target_classes=[[1], [1]])
    logger = make_logger(config, rows=[[1], [1]])
    log_final(logger, 2)
    records = logger.logging_fn.calls[0][2]["_prototype"]
    assert logger.table[1, 9] is records[0]
    assert logger.table[4, 9] is records[1]


def test_target_ix_off_the_mask_gets_no_image():
    config = make_config(target_classes=[[2], [1, 2]])
    logger = make_logger(config, rows=[[0], [1, 2]])  # row 0's first class differs from 2
    log_final(logger, 2)
    assert [r for r in range(6) if logger.table[r, 9] is not None] == [4]


def test_isolation_fills_the_isolated_prototypes_block():
    config = make_config(target_classes=[[0], [0]])
    logger = make_logger(config, rows=[[0], [0]])
    log_final(logger, 2)
    prototype_records = [logger.table[0, 9], logger.table[3, 9]]
    # First prototype, isolating dog and fox, then the second one, dog only.
    for step, rows in enumerate([[[1], [2]], [[1]]]):
        logger.update(config, mask_of(rows), [], [identity], [0], "isolation")
        logger.logging_fn.calls.clear()
        log_final(logger, len(rows), seed=step + 1)
        [(_, data_log, file_log)] = logger.logging_fn.calls
        assert set(data_log) >= {"wandb_table"} and "prototype_entanglement" not in data_log
        assert len(data_log["wandb_table"].rows) == 6
        isolated = file_log["cat_isolation"]
        if step == 0:
            assert logger.table[1, 9] is isolated[0] and logger.table[2, 9] is isolated[1]
            assert logger.table[4, 9] is None and logger.table[5, 9] is None
        else:
            assert logger.table[4, 9] is isolated[0] and logger.table[5, 9] is None
    # The prototypes' own images were never replaced.
    assert [logger.table[0, 9], logger.table[3, 9]] == prototype_records
    names, rows = logger.get_table()
    assert len(names) == 6 and sum(v is not None for v in rows[:, 5]) == 5


def test_isolations_of_two_prototypes_of_one_target_keep_their_files():
    config = make_config(target_classes=[[0], [0]], verbose=1)
    logger = make_logger(config, rows=[[0], [0]])
    log_final(logger, 2)
    paths, pixels = [], []
    for seed in (1, 2):  # both isolate dog under the base label "cat"
        logger.update(config, mask_of([[1]]), [], [identity], [0], "isolation")
        logger.logging_fn.calls.clear()
        log_final(logger, 1, seed=seed)
        [(_, _, file_log)] = logger.logging_fn.calls
        [record] = file_log["cat_isolation"]
        paths.append(record.path)
        pixels.append(png(record.path)[2])
    assert paths == ["vesk_files/isolation_10_0_base_cat_target_dog.png",
                     "vesk_files/isolation_10_0_base_cat_target_dog_2.png"]
    assert not np.array_equal(pixels[0], pixels[1])  # the first file was not overwritten
    assert [logger.table[1, 9].path, logger.table[4, 9].path] == paths


class FailsOnce(Recorder):
    def __call__(self, step, data_log, file_log):
        if not hasattr(self, "failed"):
            self.failed = True
            raise ConnectionError("delivery failed")
        super().__call__(step, data_log, file_log)


@pytest.mark.parametrize("failure", ["delivery", "seg_mask"])
def test_a_failed_verbose_log_gives_back_its_file_names(failure):
    """Its retry writes the same files again, not numbered copies."""
    logger = make_logger(make_config(verbose=1))
    if failure == "delivery":
        logger.logging_fn = FailsOnce()
        with pytest.raises(ConnectionError):
            log_final(logger, 2, final=False)
    else:  # the images are reserved and written before the mask fails
        with pytest.raises(TypeError):
            log_final(logger, 2, final=False, seg_mask=[object(), object()])
    log_final(logger, 2, final=False)
    [(_, _, file_log)] = logger.logging_fn.calls
    assert [r.path for r in file_log["_prototype"]] == [
        "vesk_files/prototype_10_0_cat.png", "vesk_files/prototype_10_1_dog_fox.png"]
    assert sorted(os.listdir("vesk_files")) == ["prototype_10_0_cat.png",
                                                "prototype_10_1_dog_fox.png"]


def test_isolation_without_a_table_or_base_classes_fails():
    logger = make_logger(rows=[[1]], type="isolation", base_classes=[0])
    with pytest.raises(AttributeError):
        log_final(logger, 1)
    logger.update(logger.config, mask_of([[1]]), [], [identity], None, "isolation")
    logger.table = np.empty((0, 10), dtype=object)
    with pytest.raises(ValueError, match="base_classes"):
        log_final(logger, 1)
    assert logger.logging_fn.calls == []


def test_saliency_keeps_every_samples_rows():
    config = make_config()
    logger = make_logger(config, rows=[[0], [2]], type="saliency")
    all_records = []
    for sample in range(3):
        rows = [[0], [2]] if sample != 1 else [[1]]
        logger.update(config, mask_of(rows), [], [identity], None, "saliency")
        logits, probs = log_final(logger, len(rows), seed=sample)
        data_log, file_log = logger.logging_fn.calls[-1][1:]
        assert "prototype_entanglement" not in data_log
        all_records += file_log["_saliency"]
        mask = mask_of(rows).astype(bool)
        np.testing.assert_allclose(logger.table[-len(rows):, 2].astype(float), probs[mask])
    assert logger.columns == ["output_class", "logits", "probs", "input", "input"]
    assert logger.table.shape == (5, 5)
    names, rows = logger.get_table()
    assert names == ["output_class", "logits", "probs", "input"]
    assert list(rows[:, 0]) == ["cat", "fox", "dog", "cat", "fox"]
    assert list(rows[:, 3]) == [r.path for r in all_records]
    assert len(data_log["wandb_table"].rows) == 5 and len(data_log["wandb_table"].columns) == 4


def test_saliency_mask_with_two_classes_in_a_row_fails():
    logger = make_logger(rows=[[0, 1]], type="saliency")
    with pytest.raises(ValueError, match="one class per row"):
        log_final(logger, 1)


@pytest.mark.parametrize(
    "type, names",
    [
        ("prototype", ["output_class", "target_class", "logits", "probs", "entanglement", "input"]),
        ("isolation", ["output_class", "target_class", "logits", "probs", "entanglement", "input"]),
        ("saliency", ["output_class", "logits", "probs", "input"]),
    ],
)
def test_get_table_without_a_table(type, names):
    logger = make_logger(make_config(verbose=0), type=type, base_classes=[0])
    log_final(logger, 2)
    got_names, rows = logger.get_table()
    assert got_names == names and rows.shape == (0, len(names))


@pytest.mark.parametrize("type", ["baseline", "feature_isolation"])
def test_get_table_other_types(type):
    logger = make_logger(type=type)
    assert logger.get_table() == (None, None)


def test_final_log_of_a_stage_without_a_table():
    logger = make_logger(rows=[[1]], type="feature_isolation")
    log_final(logger, 1)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    assert "wandb_table" not in data_log and list(file_log) == ["_feature_isolation",
                                                                "_feature_isolation_transformed"]
    # Once a table exists, such a stage's final log carries it unchanged.
    logger.update(logger.config, mask_of([[0], [1, 2]]), [], [identity], None, "prototype")
    log_final(logger, 2)
    table = logger.table.copy()
    logger.update(logger.config, mask_of([[1]]), [], [identity], None, "feature_isolation")
    log_final(logger, 1)
    assert logger.logging_fn.calls[-1][1]["wandb_table"].rows == table[:, :-1].tolist()
    assert all(a is b for a, b in zip(logger.table.ravel(), table.ravel()))


def test_baseline_final_log_builds_no_table():
    logger = make_logger(make_config(verbose=3), rows=[[]], type="baseline")
    log_final(logger, 1)
    [(_, data_log, file_log)] = logger.logging_fn.calls
    assert "wandb_table" not in data_log
    assert list(file_log) == ["_baseline", "_baseline_transformed"]
    assert not hasattr(logger, "table")


# ------------------------------------------------------------- VeskFile


@pytest.mark.parametrize(
    "shape, mode, png_mode, png_size",
    [
        ((3, 20, 16), "pt", "RGB", (16, 20)),
        ((1, 20, 16), "pt", "L", (16, 20)),
        ((20, 16, 1), "tf", "L", (16, 20)),
        ((20, 16, 3), "tf", "RGB", (16, 20)),
        ((20, 16), "pt", "L", (16, 20)),
        ((4, 20, 16), "pt", "RGBA", (16, 20)),
        ((2, 20, 16), "pt", "LA", (16, 20)),
        ((20, 16, 2), "tf", "LA", (16, 20)),
        ((20, 16, 4), "tf", "RGBA", (16, 20)),
        # no image format holds more: the first three channels are shown
        ((5, 20, 16), "pt", "RGB", (16, 20)),
        ((20, 16, 6), "tf", "RGB", (16, 20)),
    ],
)
def test_vesk_file_layouts(shape, mode, png_mode, png_size):
    Path("vesk_files").mkdir()
    pixels = np.random.default_rng(0).normal(size=shape) * 7 + 3
    original = pixels.copy()
    record = VeskFile("IMAGE", "vesk_files/img.png", pixels, caption="c", mode=mode)
    mode_, size, samples = png("vesk_files/img.png")
    assert mode_ == png_mode and size == png_size
    assert record.pixels.min() >= 0 and record.pixels.max() <= 1
    assert record.pixels.shape[:2] == (20, 16)
    np.testing.assert_array_equal(pixels, original)  # the caller's array is untouched
    np.testing.assert_array_equal(samples,
                                  (record.pixels * 255).astype(np.uint8).reshape(samples.shape))
    assert os.listdir("vesk_files") == ["img.png"]  # no temporary file left


def test_vesk_file_sample_values():
    Path("vesk_files").mkdir()
    gray = np.array([[0.0, 0.5, 1.0], [0.999, 0.25, 0.0]])
    VeskFile("IMAGE", "vesk_files/g.png", gray, mode="tf")
    np.testing.assert_array_equal(png("vesk_files/g.png")[2],
                                  [[0, 127, 255], [254, 63, 0]])


def test_vesk_file_four_channels(monkeypatch):
    Path("vesk_files").mkdir()
    calls = []
    real = runledger.normalise

    def counting(x):
        calls.append(np.shape(x))
        return real(x)

    monkeypatch.setattr(runledger, "normalise", counting)
    pixels = np.zeros((6, 5, 4), dtype=np.uint8)
    pixels[..., :3] = np.arange(30, dtype=np.uint8).reshape(6, 5, 1) * 8
    record = VeskFile("IMAGE", "vesk_files/a.png", pixels, mode="tf")
    assert calls == [(6, 5, 3), (6, 5, 1)]
    written = png("vesk_files/a.png")[2]
    assert (written[..., 3] == 255).all()  # a flat alpha is written opaque
    # An integer image is scaled in floating point, not truncated to 0 and 1.
    assert written[..., 0].max() == 255 and len(np.unique(written[..., 0])) == 30
    assert record.pixels.dtype == np.float64 and pixels.max() == 232

    calls.clear()
    VeskFile("IMAGE", "vesk_files/b.png", np.ones((3, 4, 4)), mode="pt")
    assert calls == [(4, 4, 3)]


@pytest.mark.parametrize(
    "value, sample",
    [(1.0, 255), (0.5, 127), (7.0, 255), (0.0, 0), (-3.0, 0)],
)
@pytest.mark.parametrize("shape", [(1, 6, 5), (3, 6, 5)])
def test_vesk_file_constant_image_is_written_at_its_clipped_value(shape, value, sample):
    # A flat image has no range to scale: a fully opaque alpha plane must
    # read as white ("everything kept"), not black.
    Path("vesk_files").mkdir()
    VeskFile("IMAGE", "vesk_files/c.png", np.full(shape, value), mode="pt")
    assert (png("vesk_files/c.png")[2] == sample).all()


def test_vesk_file_grey_and_alpha_are_scaled_apart():
    Path("vesk_files").mkdir()
    pixels = np.zeros((2, 6, 5))
    pixels[0] = np.arange(30).reshape(6, 5) * 3.0 - 20  # grey, any range
    pixels[1] = 1.0  # a flat, fully opaque alpha
    record = VeskFile("IMAGE", "vesk_files/la.png", pixels, mode="pt")
    mode, _, written = png("vesk_files/la.png")
    assert mode == "LA" and record.pixels.shape == (6, 5, 2)
    assert written[..., 0].min() == 0 and written[..., 0].max() == 255
    assert (written[..., 1] == 255).all()


@pytest.mark.parametrize("shape, mode", [((1, 6, 5), "pt"), ((6, 5, 1), "tf"), ((2, 6, 5), "pt"),
                                         ((6, 5, 2), "tf"), ((3, 6, 5), "pt"), ((6, 5, 4), "tf"),
                                         ((5, 6, 5), "pt"), ((6, 5, 6), "tf")])
def test_every_channel_count_converts_for_the_tracking_service(shape, mode):
    Path("vesk_files").mkdir()
    pixels = np.random.default_rng(0).random(shape)
    record = VeskFile("IMAGE", "vesk_files/t.png", pixels, caption="c", mode=mode)
    image = record.to_wandb_image()
    assert type(image).__name__ == "Image" and image._caption == "c"
    assert image.image.size == (5, 6)


@pytest.mark.parametrize(
    "path, name",
    [("vesk_files/prototype_10_0_cat.png", "prototype_10_0_cat"),
     ("vesk_files/prototype_10_0_n.02.png", "prototype_10_0_n"),
     (None, ""), ("", "")],
)
def test_vesk_file_plain_records(path, name):
    record = VeskFile("FILE", path)
    assert record.path == (path or "") and record.name == name
    assert record.pixels is None and record.caption == "" and record.priority == 1
    assert record.mode == "pt" and record.to_wandb_image() is None
    assert not Path("vesk_files").exists()


def test_vesk_file_refuses_what_it_cannot_write():
    Path("vesk_files").mkdir()
    with pytest.raises(ValueError, match="pixels"):
        VeskFile("IMAGE", "vesk_files/x.png")
    with pytest.raises(ValueError, match="image extension"):
        VeskFile("IMAGE", "vesk_files/x.txt", np.ones((2, 2)))
    with pytest.raises(FileNotFoundError):
        VeskFile("IMAGE", "missing/x.png", np.ones((2, 2)))
    assert os.listdir("vesk_files") == []


def test_vesk_file_tracking_image():
    Path("vesk_files").mkdir()
    record = VeskFile("IMAGE", "vesk_files/t.png", np.ones((3, 4, 4)), caption="hello")
    image = record.to_wandb_image()
    assert type(image).__name__ == "Image" and image._caption == "hello"


# ------------------------------------------------------------- VeskData


def test_vesk_data_table_record():
    rows = np.array([[1, "a"], [2, "b"]], dtype=object)
    columns = ["n", "s"]
    record = VeskData("WANDB_TABLE", "vesk_files/p_", columns, rows)
    assert record.columns is columns and record.rows == [[1, "a"], [2, "b"]]
    assert record.priority == 3 and record.path == "vesk_files/p_"
    assert not hasattr(record, "vega_values") and not hasattr(record, "data")
    table = record.to_wandb()
    assert table.columns == columns and table.data == [[1, "a"], [2, "b"]]
    assert VeskData("WANDB_TABLE", columns=columns).to_wandb() is None
    assert VeskData("WANDB_TABLE", rows=rows).to_wandb() is None
    assert record.to_st("entity", project="p") is None
    assert not Path("vesk_files").exists()


def test_vesk_data_chart_file():
    from veskor.visualisation import plotspec

    Path("vesk_files").mkdir()
    rows = np.array([["cat", 0.5, "extra"], ["dög", float("nan"), "more"],
                     ["emu", float("inf"), "x"], ["fox", float("-inf"), "y"]], dtype=object)
    record = VeskData("VEGA", path="vesk_files/prototype_", columns=["output_class", "probs"],
                      rows=rows, vega_preset="prototype_entanglement")
    text = Path("vesk_files/prototype_prototype_entanglement.json").read_text()
    # Strict JSON: a value that is not finite is null, never a bare NaN/Infinity.
    assert text == ('[{"output_class": "cat", "probs": 0.5}, '
                    '{"output_class": "d\\u00f6g", "probs": null}, '
                    '{"output_class": "emu", "probs": null}, '
                    '{"output_class": "fox", "probs": null}]')
    json.loads(text, parse_constant=lambda token: pytest.fail(f"bare {token} in the file"))
    assert record.rows[0] == ["cat", 0.5, "extra"]  # every value stays in the rows
    assert record.vega_values[1] == {"output_class": "dög", "probs": record.rows[1][1]}
    assert record.data == plotspec.entanglement_chart(json.loads(text))
    assert record.to_wandb() is None
    assert os.listdir("vesk_files") == ["prototype_prototype_entanglement.json"]


def test_vesk_data_chart_refusals_leave_no_file():
    Path("vesk_files").mkdir()
    rows = np.array([[object()]], dtype=object)
    with pytest.raises(TypeError):
        VeskData("VEGA", "vesk_files/x_", ["a"], rows, "prototype_entanglement")
    with pytest.raises(ValueError, match="vega_preset"):
        VeskData("VEGA", "vesk_files/x_", ["a"], np.array([[1]]), "pie_chart")
    with pytest.raises(ValueError, match="row holds 1 values for 2 columns"):
        VeskData("VEGA", "vesk_files/x_", ["a", "b"], np.array([[1]]), "prototype_entanglement")
    assert os.listdir("vesk_files") == []


# ------------------------------------------------------ paths the caller gives


def make_record(kind, path):
    if kind == "image":
        return VeskFile("IMAGE", path, np.ones((3, 4, 4)))
    return VeskData("VEGA", path, ["output_class"], np.array([["cat"]], dtype=object),
                    "prototype_entanglement")


# Paths are taken as `open` takes them: str, bytes or os.PathLike, and the
# surrogates of a name listed from an undecodable file name stand for its bytes.
@pytest.mark.parametrize("kind, given, file_name", [
    ("image", b"vesk_files/b.png", b"b.png"),
    ("image", Path("vesk_files/p.png"), b"p.png"),
    ("image", b"vesk_files/x\xff.png", b"x\xff.png"),
    ("image", "vesk_files/s\udcff.png", b"s\xff.png"),
    ("chart", b"vesk_files/b_", b"b_prototype_entanglement.json"),
    ("chart", Path("vesk_files/p_"), b"p_prototype_entanglement.json"),
    ("chart", "vesk_files/s\udcff_", b"s\xff_prototype_entanglement.json"),
])
def test_records_take_paths_as_open_does(kind, given, file_name):
    Path("vesk_files").mkdir()
    record = make_record(kind, given)
    assert os.listdir(b"vesk_files") == [file_name]
    assert record.path == os.fsdecode(os.fspath(given)) and type(record.path) is str
    if kind == "image":
        assert record.name == os.fsdecode(file_name).split(".")[0]


# A NUL would end the name in the C calls: another file would be written
# (or replaced). Refused as `open` refuses it, before anything is written.
@pytest.mark.parametrize("kind, given, error, message", [
    ("image", "vesk_files/keep.png\x00.evil.png", ValueError, "embedded null byte"),
    ("image", b"vesk_files/keep.png\x00.evil.png", ValueError, "embedded null byte"),
    ("chart", "vesk_files/new\x00", ValueError, "embedded null byte"),
    ("chart", b"vesk_files/new\x00", ValueError, "embedded null byte"),
    # a surrogate that stands for no byte cannot reach the file system
    ("image", "vesk_files/bad\ud800.png", UnicodeEncodeError, "surrogates not allowed"),
    ("image", 5, TypeError, "os.PathLike"),
])
def test_records_refuse_paths_open_refuses(kind, given, error, message):
    Path("vesk_files").mkdir()
    Path("vesk_files/keep.png").write_bytes(b"mine")
    with pytest.raises(error, match=message):
        make_record(kind, given)
    assert os.listdir("vesk_files") == ["keep.png"]
    assert Path("vesk_files/keep.png").read_bytes() == b"mine"


def test_texts_utf8_cannot_carry_are_named():
    Path("vesk_files").mkdir()
    with pytest.raises(ValueError, match="^vega_preset holds a character that UTF-8 cannot"):
        VeskData("VEGA", "vesk_files/x_", ["a"], np.array([[1]]), "prototype\udcff")
    with pytest.raises(ValueError, match="^type holds a character that UTF-8 cannot"):
        make_logger(type="proto\udcff")
    assert os.listdir("vesk_files") == []


# Daemon threads still writing records when the interpreter exits: the
# process ends normally (it used to abort or crash), in a child interpreter.
EXIT_WRITERS = """
import os, sys, threading
import numpy as np
from tests.support.waits import WAIT_LIMIT_SECONDS
from veskor.utils.runledger import VeskData, VeskFile

os.makedirs("vesk_files", exist_ok=True)
rows = [["cat", "dog", 0.5, 0.5, 0.1]] * 200
columns = ["output_class", "target_class", "logits", "probs", "entanglement"]

wrote = [threading.Event() for k in range(8)]

def charts(k):
    while True:
        VeskData("VEGA", path=f"vesk_files/t{{k}}_", columns=columns, rows=rows,
                 vega_preset="prototype_entanglement")
        wrote[k].set()

def images(k):
    pixels = np.random.default_rng(k).random((3, 64, 64))
    while True:
        VeskFile("IMAGE", f"vesk_files/i{{k}}.png", pixels)
        wrote[k].set()

for k in range(8):
    threading.Thread(target={writer}, args=(k,), daemon=True).start()
for k, event in enumerate(wrote):  # every thread is writing when the interpreter exits
    if not event.wait(WAIT_LIMIT_SECONDS):
        sys.exit(f"writer {{k}} wrote no record within {{WAIT_LIMIT_SECONDS}} s")
print("exiting")
"""


@pytest.mark.parametrize("writer", ["charts", "images"])
def test_threads_writing_records_at_exit_let_the_process_end(writer):
    assert survived(EXIT_WRITERS.format(writer=writer)) == "exiting\n"


# A run stopped while it logs images: no file under an image's own name is
# empty or cut short, so a later run (which skips taken names) never keeps
# one. One child interpreter forks a writer per case. The writer logs steps
# of two images each and is stopped from inside `normalise`, which runs
# while an image is being made: at its `at`-th call, by SIGTERM or SIGKILL
# (the process ends there), Ctrl-C (a KeyboardInterrupt) or a full disk (a
# file size limit, so the image's write fails). Ctrl-C and a full disk leave
# nothing behind but complete images; a kill may leave a hidden, marked
# temporary file. The last case kills a writer wherever it happens to be,
# after its fifth step, and checks the same of every file.
STOPPED_WRITERS = """
import os, resource, select, signal, sys, tempfile, time
from PIL import Image
from veskor.utils import runledger
from tests.support.waits import WAIT_LIMIT_SECONDS
from tests.utils.test_runledger import log_final, make_config, make_logger

CASES = {cases!r}
NAMES = ["prototype_{{step}}_0_cat.png", "prototype_{{step}}_1_dog_fox.png"]


def writer(kind, at, report):
    calls = [0]
    normalise = runledger.normalise

    def stopping(block):
        calls[0] += 1
        if calls[0] == at:
            if kind == "full-disk":
                resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))
            else:  # to this thread: handled before the next line, whatever the load
                signal.raise_signal(getattr(signal, kind))
        return normalise(block)

    runledger.normalise = stopping
    # Ctrl-C raises KeyboardInterrupt here, whatever the parent did with SIGINT.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    logger = make_logger(make_config(verbose=1))
    for step in range(at or 10**9):
        log_final(logger, 2, step=step, final=False)
        os.write(report, b"s")


def reap(pid, kind, at):
    # Every writer stops itself or is killed: one still there when the bound
    # runs out hung.
    until = time.monotonic() + WAIT_LIMIT_SECONDS
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() >= until:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            sys.exit(f"the writer stopped by {{kind}} at {{at}} did not end within {{WAIT_LIMIT_SECONDS}} s")
        time.sleep(0.01)


def complete_png(path):
    try:
        with Image.open(path) as image:
            image.load()
        return True
    except Exception:
        return False


for kind, at in CASES:
    folder = tempfile.mkdtemp(dir=".")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.chdir(folder)
        try:
            writer(kind, at, write_end)
        except (KeyboardInterrupt, OSError):
            os._exit(0)
        os._exit(1)
    os.close(write_end)
    if at == 0:  # kill it wherever it is, once it has logged five steps
        steps = b""
        while len(steps) < 5:
            ready, _, _ = select.select([read_end], [], [], WAIT_LIMIT_SECONDS)
            step = os.read(read_end, 5 - len(steps)) if ready else b""
            if not step:  # the writer ended, or logged nothing for that long
                os.kill(pid, signal.SIGKILL)
                sys.exit(f"the writer logged {{len(steps)}} of 5 steps, then "
                         + ("ended" if ready else f"nothing for {{WAIT_LIMIT_SECONDS}} s"))
            steps += step
        os.kill(pid, signal.SIGKILL)
    reap(pid, kind, at)
    os.close(read_end)
    files = sorted(os.listdir(os.path.join(folder, "vesk_files")))
    shown = [f for f in files if not f.startswith(".")]
    hidden = [f for f in files if f.startswith(".")]
    whole = [f for f in shown if complete_png(os.path.join(folder, "vesk_files", f))]
    marked = all(f.startswith(".vesk-") and f.endswith(".partial") for f in hidden)
    print("=", kind, at, "whole" if whole == shown else f"broken {{sorted(set(shown) - set(whole))}}",
          len(shown), "hidden" if hidden else "clean", "marked" if marked else f"unmarked {{hidden}}")
"""

STOPS = [("SIGTERM", 1), ("SIGTERM", 4), ("SIGKILL", 2), ("SIGINT", 1), ("SIGINT", 4),
         ("full-disk", 1), ("full-disk", 3)]


def test_a_run_stopped_while_writing_images_leaves_no_broken_image():
    answers = said(STOPPED_WRITERS.format(cases=STOPS + [("SIGKILL", 0)]))
    # at the n-th image: the n - 1 before it are whole, nothing else is shown
    expected = [f"{kind} {at} whole {at - 1} " + ("clean" if kind in ("SIGINT", "full-disk")
                                                  else "") for kind, at in STOPS]
    for answer, start in zip(answers, expected):
        assert answer.startswith(start) and answer.endswith(" marked"), answer
    kind, at, state, shown, *_ = answers[-1].split(" ")
    assert (kind, state) == ("SIGKILL", "whole") and int(shown) >= 10 and answers[-1].endswith(" marked")
    assert len(answers) == len(STOPS) + 1


# ------------------------------------------------- delivery and services


class FakeTracking:
    """Records the tracking client's calls in order."""

    def __init__(self, monkeypatch):
        import wandb

        self.calls = []
        for name in ("init", "log", "finish"):
            monkeypatch.setattr(wandb, name, self._recorder(name))

    def _recorder(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))

        return record


def test_no_services_no_side_effects(monkeypatch):
    tracking = FakeTracking(monkeypatch)
    logger = Logger(make_config(), mask_of([[0]]), [], [identity], None, "prototype")
    assert logger.logging_fn(1, {}, {}) is None
    assert logger.logging_fn.__name__ == "<lambda>"
    assert not hasattr(logger, "vesk_run")
    logger.finish()
    assert tracking.calls == [] and "WANDB_API_KEY" not in os.environ


def test_tracking_calls(monkeypatch):
    tracking = FakeTracking(monkeypatch)
    monkeypatch.setenv("WANDB_SILENT", "false")
    config = make_config(wandb_api_key="secret-key", wandb_entity="team", project_name="proj",
                         use_baseline=True)
    logger = Logger(config, mask_of([[0], [1, 2]]), [logit_objective], [identity], None,
                    "prototype")
    assert os.environ["WANDB_API_KEY"] == "secret-key" and os.environ["WANDB_SILENT"] == "true"
    [(name, args, kwargs)] = tracking.calls
    assert name == "init" and args == ()
    assert list(kwargs) == ["entity", "project", "reinit", "config"]
    assert kwargs["entity"] == "team" and kwargs["project"] == "proj" and kwargs["reinit"] is True
    run_config = kwargs["config"]
    assert list(run_config)[-5:] == ["objectives", "transforms", "base class labels",
                                     "target class labels", "type"]
    assert run_config["objectives"] == ["logit_objective"]
    assert run_config["target class labels"] == ["cat", "dog_fox"]
    assert run_config["type"] == "prototype"
    assert run_config["use_baseline"] is True
    json.dumps(run_config)
    assert "secret-key" not in json.dumps(run_config)
    assert set(run_config) == set(vars(config.vision_config)) | {
        "objectives", "transforms", "base class labels", "target class labels", "type"}

    tracking.calls.clear()
    logger.logging_fn(5, {"group": {"a": 1.0}, "chart": VeskData("VEGA", "vesk_files/c_", ["a"],
                                                                   np.array([[1]]),
                                                                   "prototype_entanglement"),
                          "both": {"x": 1.0}},
                      {"imgs": [VeskFile("IMAGE", "vesk_files/i.png", np.ones((3, 2, 2)))],
                       "empty": [], "mixed": [1, "x"], "both": []})
    [(name, args, kwargs)] = tracking.calls
    assert name == "log" and kwargs == {} and len(args) == 1
    logged = args[0]
    assert list(logged) == ["imgs", "empty", "mixed", "both", "group", "chart"]
    assert type(logged["imgs"][0]).__name__ == "Image"
    assert logged["empty"] == [] and logged["mixed"] == [1, "x"]
    assert logged["chart"] is None and logged["both"] == {"x": 1.0}

    tracking.calls.clear()
    logger.finish(error=True, error_message="stage failed")
    assert tracking.calls == [("finish", (), {"exit_code": 1})]


def test_run_configuration_leaves_out_access_keys(monkeypatch):
    user = SimpleNamespace(vesk_logging=False, vesk_api_key="", verbose=1, max_verbose=2,
                           wandb_api_key=None, wandb_entity=None)
    vision = SimpleNamespace(project_name="p", class_list=CLASSES, mode="pt",
                             vesk_api_key="k1", wandb_api_key="k2", type="kept-in-place")
    config = SimpleNamespace(user_config=user, vision_config=vision, class_list=CLASSES)
    calls = []
    user.vesk_logging = True

    class FakeVeskLogger:
        def __init__(self, key, run_config):
            calls.append((key, run_config))

        def log(self, step, data_log, file_log):
            pass

    monkeypatch.setattr(runledger, "VeskLogger", FakeVeskLogger, raising=False)
    logger = Logger(config, mask_of([[0]]), [], [identity], None, "baseline")
    [(key, run_config)] = calls
    assert key == ""
    assert list(run_config) == ["project_name", "class_list", "mode", "type", "objectives",
                                "transforms", "base class labels", "target class labels"]
    assert run_config["type"] == "baseline"
    assert vars(vision)["vesk_api_key"] == "k1"  # the record itself is unchanged
    assert logger.logging_fn == logger.vesk_run.log


def test_an_access_key_that_cannot_be_left_out_is_an_error():
    """The key is compared again when it is removed; that comparison's error
    is raised, not lost with the key left in."""
    class ComparedOnce(str):
        seen = 0

        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            ComparedOnce.seen += 1
            if ComparedOnce.seen > 1:
                raise LookupError("compared twice")
            return str.__eq__(self, other)

    user = SimpleNamespace(vesk_logging=False, vesk_api_key="", verbose=1, max_verbose=2,
                           wandb_api_key=None, wandb_entity=None)
    vision = SimpleNamespace(project_name="p", class_list=CLASSES, mode="pt")
    vars(vision)[ComparedOnce("vesk_api_key")] = "k1"
    config = SimpleNamespace(user_config=user, vision_config=vision, class_list=CLASSES)
    with pytest.raises(LookupError, match="compared twice"):
        Logger(config, mask_of([[0]]), [], [identity], None, "baseline")


def offline_run_dir():
    """Folder of the open tracking run (the client keeps its first settings
    for the whole process, so it may lie under another test's folder)."""
    import wandb

    assert wandb.run is not None and wandb.run.offline
    return Path(wandb.run.dir).parent


def history_bytes(run_dir, *keys, timeout=120.0):
    """The run's history file once it holds every key: the client's
    background process may still be writing it when `finish` returns."""
    deadline = time.monotonic() + timeout
    while True:
        files = list(run_dir.glob("run-*.wandb"))
        data = files[0].read_bytes() if files else b""
        if all(k in data for k in keys) or time.monotonic() > deadline:
            return data
        time.sleep(0.05)


def test_both_deliveries_in_order_and_finish(monkeypatch):
    tracking = FakeTracking(monkeypatch)
    order = tracking.calls

    class FakeVeskLogger:
        def __init__(self, key, run_config):
            order.append(("vesk-start", (key,), {}))

        def log(self, step, data_log, file_log):
            order.append(("vesk-log", (step, data_log, file_log), {}))

        def wait_for_completion(self):
            order.append(("vesk-wait", (), {}))

        def finish(self, *args, **kwargs):
            order.append(("vesk-finish", args, kwargs))

    monkeypatch.setattr(runledger, "VeskLogger", FakeVeskLogger)
    config = make_config(wandb_api_key="k", vesk_logging=True, vesk_api_key="vk", verbose=2)
    logger = Logger(config, mask_of([[0]]), [], [identity], None, "prototype")
    assert [c[0] for c in order] == ["vesk-start", "init"]
    order.clear()
    logits, probs, _, lrs = step_arrays(1)
    logger.step_log(7, logits, probs, None, lrs)
    (vesk, vesk_args, _), (name, args, kwargs) = order
    assert vesk == "vesk-log" and vesk_args[0] == 7 and vesk_args[2] == {}
    # The tracking service gets the same records, without the step number.
    assert name == "log" and kwargs == {} and args == (vesk_args[1],)
    order.clear()
    logger.finish()
    assert order == [("vesk-wait", (), {}), ("vesk-finish", (), {}), ("finish", (), {})]


def test_offline_tracking_run():
    config = make_config(wandb_api_key="offline-key", verbose=2)
    logger = Logger(config, mask_of([[0], [1, 2]]), [logit_objective], [identity], None,
                    "prototype")
    run_dir = offline_run_dir()
    logits, probs, losses, lrs = step_arrays(2, objectives=1)
    logger.step_log(1, logits, probs, losses, lrs)
    log_final(logger, 2)
    logger.finish()
    keys = (b"_prototype_probs", b"_prototype_lrs", b"wandb_table", b"dog_fox")
    data = history_bytes(run_dir, *keys)
    for key in keys:
        assert key in data
    assert list((run_dir / "files" / "media" / "images").glob("*.png"))
    assert list((run_dir / "files" / "media" / "table").glob("*.table.json"))


def test_both_services(results_service):
    config = make_config(wandb_api_key="offline-key", verbose=2, vesk_logging=True,
                         vesk_api_key="vesk-key")
    logger = Logger(config, mask_of([[0], [1, 2]]), [logit_objective], [identity], None,
                    "prototype")
    run_dir = offline_run_dir()
    [start] = results_service.bodies("start")
    assert start["config"]["target class labels"] == ["cat", "dog_fox"]
    assert "vesk_api_key" not in start["config"] and "offline-key" not in json.dumps(start)
    logits, probs, losses, lrs = step_arrays(2, objectives=1)
    logger.step_log(1, logits, probs, losses, lrs)
    log_final(logger, 2, step=9)
    logger.finish(error=True, error_message="stage failed")

    records = {body["step"]: body for body in results_service.bodies("record")}
    assert set(records) == {1, 9}
    entries = records[1]["payload"]["data"]
    assert [e["name"] for e in entries] == ["_prototype_probs", "_prototype_logits",
                                            "_prototype_lrs"]
    assert entries[0]["type"] == "NUMBER"
    assert entries[0]["value"]["cat"] == pytest.approx(probs[0, 0])
    final = records[9]["payload"]["data"]
    kinds = [(e["name"], e["type"]) for e in final]
    assert ("prototype_entanglement", "VEGA") in kinds and ("_prototype", "IMAGE") in kinds
    assert not any(e["name"] == "wandb_table" for e in final)
    # The uploaded files are the PNGs on disk.
    uploaded = sorted(results_service.files.values())
    on_disk = sorted(Path(p).read_bytes() for p in Path("vesk_files").glob("*.png"))
    assert uploaded == on_disk and len(uploaded) == 2
    ends = results_service.bodies("end")
    assert ends[0]["error"] is True and ends[0]["error_message"] == "stage failed"
    # The tracking run got both steps too.
    data = history_bytes(run_dir, b"_prototype_probs", b"wandb_table")
    assert b"_prototype_probs" in data and b"wandb_table" in data


def interrupt_while_waiting(thread_id, stop, handled):
    """Sends Ctrl-C to the thread once it waits (a function named "wait" is
    on its stack), again every half second until the interrupt has been
    handled (`handled` is not empty), as a user presses Ctrl-C again when
    nothing happens, unless `stop` is set first. (On two loaded cores a
    single signal was seen, once in a full run, to leave the wait untouched;
    a handled interrupt that does not reach the caller still fails the test.)"""
    import signal
    import sys

    while not stop.wait(0.01):
        if handled:
            return
        frame = sys._current_frames().get(thread_id)
        while frame is not None and frame.f_code.co_name != "wait":
            frame = frame.f_back
        if frame is not None:
            signal.pthread_kill(thread_id, signal.SIGINT)
            stop.wait(0.5)


def test_interrupted_finish_ends_the_job_as_failed(results_service):
    import gc
    import signal
    import threading

    from tests.support.results_service import Answer

    config = make_config(vesk_logging=True, vesk_api_key="k", verbose=2)
    logger = Logger(config, mask_of([[0]]), [logit_objective], [identity], None, "prototype")
    results_service.script("record", Answer(hold=True))
    logits, probs, losses, lrs = step_arrays(1, objectives=1)
    logger.step_log(1, logits, probs, losses, lrs)
    results_service.wait_for("record")
    # Ctrl-C while the run waits for its step. It is sent once the wait has
    # begun, and no garbage of earlier tests is collected meanwhile: Python
    # drops a KeyboardInterrupt raised while the main thread runs a
    # finalizer ("Exception ignored in ..."). Where the interrupt was handled
    # is kept, to say where it went if it does not reach the caller.
    handled = []

    def on_interrupt(signum, frame):
        handled.append("nowhere" if frame is None else
                       f"{frame.f_code.co_name} ({frame.f_code.co_filename}:{frame.f_lineno})")
        raise KeyboardInterrupt

    gc.collect()
    gc.disable()
    signal.signal(signal.SIGINT, on_interrupt)  # the suite puts the handler back
    stop = threading.Event()
    interrupter = threading.Thread(target=interrupt_while_waiting,
                                   args=(threading.get_ident(), stop, handled))
    interrupter.start()
    try:
        logger.finish()
    except KeyboardInterrupt:
        interrupted = True
    else:
        interrupted = False
    finally:
        gc.enable()
        stop.set()
        interrupter.join(WAIT_LIMIT_SECONDS)
        results_service.release()
    assert interrupted, f"the interrupt, handled in {handled}, did not reach the caller"
    assert results_service.bodies("end") == [{
        "job_id": "job-1", "error": True,
        "error_message": "KeyboardInterrupt; Failed to deliver 1 logged step"}]


def test_finish_after_an_interrupted_run_waits_for_nothing(results_service):
    from tests.support.results_service import Answer

    config = make_config(vesk_logging=True, vesk_api_key="k", verbose=2)
    logger = Logger(config, mask_of([[0]]), [logit_objective], [identity], None, "prototype")
    results_service.script("record", Answer(hold=120))
    logits, probs, losses, lrs = step_arrays(1, objectives=1)
    logger.step_log(1, logits, probs, losses, lrs)
    results_service.wait_for("record")
    # Ctrl-C during the run, while the service holds the step's answer: the
    # run ends its logger as failed, as generate does.
    began = time.monotonic()
    try:
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:
            logger.finish(error=True, error_message="KeyboardInterrupt")
        took = time.monotonic() - began
    finally:
        results_service.release()
    # Given up at once, not after the stall limit.
    assert took < jobwire._STALL_SECONDS / 2
    assert results_service.bodies("end") == [{
        "job_id": "job-1", "error": True,
        "error_message": "KeyboardInterrupt; Failed to deliver 1 logged step"}]


def test_run_configuration_that_is_not_json_is_named_before_any_job(monkeypatch):
    # A NumPy number written into the record after it was built.
    config = make_config(vesk_logging=True, vesk_api_key="k")
    config.vision_config.lr = np.float32(0.1)
    started = []
    monkeypatch.setattr(runledger, "VeskLogger", lambda *a: started.append(a), raising=False)
    with pytest.raises(ValueError, match=r"vision_config\.lr .*JSON"):
        Logger(config, mask_of([[0]]), [], [identity], None, "prototype")
    assert started == []
