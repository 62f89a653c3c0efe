"""The entry point end to end on tiny models, and the results display."""

import json
import os
import types
import warnings
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402

from tests.support.frameworks import require  # noqa: E402

require("torch")
import torch  # noqa: E402
from torch import nn  # noqa: E402

from tests.support.models import class_names, make_torch_cnn, make_torch_segmenter  # noqa: E402
from tests.support.stages import centre_mask_of, record_alpha_masks  # noqa: E402
from veskor.vision import engine  # noqa: E402

PROTO_COLUMNS = ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
SALIENCY_COLUMNS = ["output_class", "logits", "probs", "input"]
SIZE = 16


def run_config(**overrides):
    cfg = {
        "vesk_api_key": "",
        "vesk_logging": False,
        "verbose": 1,
        "input_dim": [3, SIZE, SIZE],
        "max_steps": 3,
        "log_freq": 2,
        "isolation": False,
        "seed": 0,
    }
    cfg.update(overrides)
    return cfg


@pytest.fixture(autouse=True)
def _close_figures():
    plt.close("all")
    yield
    plt.close("all")


def lines(out):
    return [line for line in out.splitlines() if line.strip()]


def notices(out):
    """The run's own notice lines, without progress bars and stage notices."""
    keep = ("Pytorch mode", "Generating", "Isolating", "No images")
    return [line for line in lines(out) if line.startswith(keep)]


def assert_sorted_desc(df, by):
    expected = df.sort_values(by=by, ascending=False, kind="mergesort")
    assert [tuple(r) for r in df[by].itertuples(index=False)] == \
        [tuple(r) for r in expected[by].itertuples(index=False)]


# --- arguments and mode ----------------------------------------------------

@pytest.mark.parametrize("mode", ["TF", "PT", "", None, 1, "torch"])
def test_bad_mode_raises_before_any_side_effect(mode, capsys):
    cfg = {"vesk_api_key": ""}
    with pytest.raises(ValueError) as err:
        engine.generate("p", make_torch_cnn(), class_names(4), cfg, mode=mode)
    assert str(err.value) == 'Invalid mode. Please set mode = either "pt" or "tf".'
    assert cfg == {"vesk_api_key": ""}
    assert capsys.readouterr().out == ""


def test_functions_look_like_python_functions():
    gen = engine.generate
    assert gen.__name__ == "generate" and gen.__module__ == "veskor.vision.engine"
    assert gen.__defaults__ == (None, None, None, None, None, None, "pt")
    assert gen.__doc__.startswith(
        "Generates prototypes or feature isolations for a given model and class list.")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        gen("p", make_torch_cnn(), class_names(4))
    with pytest.raises(TypeError, match="unexpected keyword argument 'samplez'"):
        gen("p", make_torch_cnn(), class_names(4), {}, samplez=None)
    with pytest.raises(TypeError):
        engine.display_df()


def test_config_that_is_not_a_mapping_fails_at_the_first_write():
    with pytest.raises(TypeError):
        engine.generate("p", make_torch_cnn(), class_names(4), "config.yaml")


# --- prototype runs ---------------------------------------------------------

def test_prototype_run_with_baseline(capsys):
    model = make_torch_cnn()
    cfg = run_config(use_baseline=True)
    df, results = engine.generate("proj", model, class_names(4), cfg, target_classes=[1, 2])
    out = capsys.readouterr().out

    assert notices(out) == ["Pytorch mode enabled.", "Generating baseline...",
                            "Generating class prototypes..."]
    # The caller's mapping gains the five keys; "device" comes from get_device.
    assert cfg["project_name"] == "proj"
    assert cfg["device"] == engine.get_device("pt")
    assert cfg["mode"] == "pt"
    assert cfg["class_list"] == class_names(4)
    assert cfg["target_classes"] == [1, 2]
    assert list(cfg)[-5:] == ["project_name", "device", "mode", "class_list", "target_classes"]

    assert list(results) == ["prototypes"]
    protos = results["prototypes"]
    assert protos.shape == (2, 3, SIZE, SIZE) and protos.dtype == np.float32

    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == PROTO_COLUMNS
    assert len(df) > 0
    assert_sorted_desc(df, ["entanglement", "target_class"])
    # The sorted frame keeps the labels of the logger's row order.
    assert sorted(df.index) == list(range(len(df)))
    # The caller's model is left with no gradients of its own.
    assert all(p.grad is None for p in model.parameters())

    # display_df draws one panel per row that has an image.
    with_images = df["input"].notnull().sum()
    assert with_images > 0
    engine.display_df(df)
    fig = plt.gcf()
    assert len(fig.axes) == with_images
    first = fig.axes[0].texts[0].get_text().splitlines()
    assert [line.split(": ")[0] for line in first] == PROTO_COLUMNS[:-1]


def test_given_device_is_stored_unchanged():
    cfg = run_config()
    engine.generate("p", make_torch_cnn(), class_names(4), cfg, device=torch.device("cpu"))
    assert cfg["device"] == torch.device("cpu")
    assert cfg["target_classes"] is None


def test_repeated_targets_and_isolation(capsys):
    cfg = run_config(isolation=True, use_alpha=True)
    df, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg,
                                  target_classes=[0, 0])
    out = capsys.readouterr().out
    assert list(results) == ["prototypes", "isolations"]
    assert results["prototypes"].shape == (2, 4, SIZE, SIZE)
    # Each prototype is composited to its colour channels and isolated for its
    # three top classes with a fresh alpha channel.
    assert len(results["isolations"]) == 2
    for iso in results["isolations"]:
        assert iso.shape == (3, 4, SIZE, SIZE)
    picked = [line for line in lines(out) if line.startswith("Isolating features for: ")]
    assert len(picked) == 2
    assert notices(out)[:4] == ["Pytorch mode enabled.", "Generating class prototypes...",
                                "Isolating salient features...", picked[0]]
    assert list(df.columns) == PROTO_COLUMNS
    assert_sorted_desc(df, ["entanglement", "target_class"])


@pytest.mark.parametrize("isolate", [[[2], [0, 3]], [[2], [0, 3], [1]]])
def test_isolate_classes_override_the_top_classes(isolate, capsys):
    # Entries beyond the last prototype are not used.
    cfg = run_config(isolation=True, isolate_classes=isolate)
    _, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg,
                                 target_classes=[1, 2])
    out = capsys.readouterr().out
    assert "Isolating features for: ['class_2']" in out
    assert "Isolating features for: ['class_0', 'class_3']" in out
    assert [iso.shape[0] for iso in results["isolations"]] == [1, 2]


def test_isolation_of_prototypes_goes_through_the_callers_preprocessing():
    # The model reads one channel; only the preprocessing makes the optimised
    # RGB inputs fit it, in every stage.
    model = make_torch_cnn(in_channels=1)

    def grayscale(x):
        return x.mean(dim=1, keepdim=True)

    cfg = run_config(isolation=True, max_isolate_classes=2)
    _, results = engine.generate("p", model, class_names(4), cfg, target_classes=[3],
                                 preprocessing=grayscale)
    assert results["prototypes"].shape == (1, 3, SIZE, SIZE)
    assert results["isolations"][0].shape == (2, 4, SIZE, SIZE)


@pytest.mark.parametrize("objective", ["minimise_hf", "Prob_objective", None, "prob_objective"])
def test_centre_mask_and_objective_names(objective):
    # The centre mask turns alpha handling on by itself; any objective name
    # outside the four main ones falls back to the logit objective.
    cfg = run_config(alpha_mask=True, objective=objective, isolation=True,
                     max_isolate_classes=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg,
                                      target_classes=[2])
    # The fallback is said once, naming the key, the value and the accepted names.
    said = [str(w.message) for w in caught
            if w.category is UserWarning and "'objective'" in str(w.message)]
    if objective == "prob_objective":
        assert said == []
    else:
        assert len(said) == 1 and repr(objective) in said[0]
        assert all(name in said[0] for name in ("'logit_objective'", "'combined_logit_objective'",
                                                "'prob_objective'", "'log_prob_objective'"))
    assert results["prototypes"].shape == (1, 4, SIZE, SIZE)
    assert results["isolations"][0].shape == (1, 4, SIZE, SIZE)
    assert list(df.columns) == PROTO_COLUMNS


@pytest.mark.parametrize("height, width", [(12, SIZE), (SIZE, 12), (SIZE, SIZE)])
def test_centre_mask_weighs_every_pixel_of_the_image(height, width, monkeypatch):
    # A non-square image gets a mask of its own height and width, which the
    # masked alpha objective multiplies with the alpha channel.
    from veskor.vision import generation

    masks = record_alpha_masks(monkeypatch, generation)
    cfg = run_config(alpha_mask=True, input_dim=[3, height, width], isolation=True,
                     max_isolate_classes=1)
    _, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg, target_classes=[2])
    assert results["prototypes"].shape == (1, 4, height, width)
    assert results["isolations"][0].shape == (1, 4, height, width)
    # one mask for the run, handed to every stage
    assert len(masks) >= 2 and all(m is masks[0] for m in masks)
    np.testing.assert_allclose(masks[0].numpy(), centre_mask_of(height, width), atol=1e-6)


def test_hierarchical_perturbation_isolates_samples(capsys):
    samples = torch.rand(2, 3, SIZE, SIZE)
    cfg = run_config(use_hipe=True, max_isolate_classes=2)
    df, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg, samples=samples)
    # One saliency blend per isolated class, without an alpha channel.
    assert [tuple(iso.shape) for iso in results["isolations"]] == [(2, 3, SIZE, SIZE)] * 2
    assert list(df.columns) == SALIENCY_COLUMNS


def test_input_mask_freezes_masked_pixels():
    cfg = run_config(baseline_init=0.5, transform=None)
    mask = torch.ones(1, 3, SIZE, SIZE)
    mask[..., : SIZE // 2] = 0
    _, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg,
                                 target_classes=[2], input_mask=mask)
    proto = results["prototypes"][0]
    assert np.all(proto[..., : SIZE // 2] == np.float32(0.5))
    assert not np.allclose(proto[..., SIZE // 2:], 0.5)


def test_verbosity_zero_returns_an_empty_frame_with_the_layout():
    cfg = run_config(verbose=0)
    df, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg)
    assert list(df.columns) == PROTO_COLUMNS and len(df) == 0
    assert results["prototypes"].shape == (1, 3, SIZE, SIZE)


# --- sample runs ------------------------------------------------------------

def test_samples_run_isolates_each_sample(capsys):
    torch.manual_seed(1)
    samples = torch.rand(2, 3, SIZE, SIZE)
    cfg = run_config()
    df, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg, samples=samples)
    out = capsys.readouterr().out
    assert "Generating class prototypes..." not in out
    assert notices(out)[1] == "Isolating salient features..."
    assert list(results) == ["isolations"]
    assert [iso.shape for iso in results["isolations"]] == [(3, 4, SIZE, SIZE)] * 2
    # The colour channels are the caller's samples, untouched.
    np.testing.assert_allclose(results["isolations"][1][:, :3],
                               np.repeat(samples[1:2].numpy(), 3, axis=0))
    assert list(df.columns) == SALIENCY_COLUMNS
    assert len(df) > 0
    assert_sorted_desc(df, ["probs"])
    assert cfg["target_classes"] is None


def test_samples_run_with_target_classes(capsys):
    samples = torch.rand(2, 3, SIZE, SIZE)
    _, results = engine.generate("p", make_torch_cnn(), class_names(4), run_config(),
                                 target_classes=[3, 1], samples=samples)
    out = capsys.readouterr().out
    assert out.count("Isolating features for: ['class_3', 'class_1']") == 2
    assert [iso.shape[0] for iso in results["isolations"]] == [2, 2]


class Recorder(nn.Module):
    """Wraps a model and records how it was called."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.dropout = nn.Dropout(0.5)
        self.calls = []

    def forward(self, x):
        self.calls.append((self.training, torch.is_grad_enabled(), x.shape[0]))
        return self.inner(self.dropout(x))


def test_samples_are_scored_in_eval_mode_without_gradients():
    model = Recorder(make_torch_cnn())
    model.train()
    samples = torch.rand(3, 3, SIZE, SIZE)
    engine.generate("p", model, class_names(4), run_config(max_isolate_classes=1),
                    samples=samples)
    # The first call scores the whole batch once.
    assert model.calls[0] == (False, False, 3)
    assert all(p.grad is None for p in model.parameters())


def test_per_pixel_model_samples_are_ranked_by_their_spatial_maximum(capsys):
    model = make_torch_segmenter()
    torch.manual_seed(3)
    samples = torch.rand(2, 3, SIZE, SIZE)
    with torch.no_grad():
        expected = model(samples).amax(dim=(2, 3)).argmax(dim=1).tolist()
    _, results = engine.generate("p", model, class_names(3), run_config(max_isolate_classes=1),
                                 samples=samples)
    out = capsys.readouterr().out
    picked = [line for line in lines(out) if line.startswith("Isolating features for: ")]
    assert picked == [f"Isolating features for: ['class_{k}']" for k in expected]
    assert [iso.shape for iso in results["isolations"]] == [(1, 4, SIZE, SIZE)] * 2


def test_no_samples_means_no_stage_and_an_empty_frame():
    df, results = engine.generate("p", make_torch_cnn(), class_names(4), run_config(),
                                  samples=torch.zeros(0, 3, SIZE, SIZE))
    assert list(df.columns) == SALIENCY_COLUMNS and len(df) == 0
    assert results == {"isolations": []}


# --- failures -----------------------------------------------------------------

def test_stage_exception_reaches_the_caller_unchanged():
    raised = []

    def prep(x):
        # Isolation batches have three rows (one per class); prototypes one.
        if x.shape[0] == 3:
            raised.append(RuntimeError("preprocessing exploded"))
            raise raised[-1]
        return x

    cfg = run_config(isolation=True)
    with pytest.raises(RuntimeError) as err:
        engine.generate("p", make_torch_cnn(), class_names(4), cfg, preprocessing=prep)
    assert err.value is raised[0]


# --- display_df -------------------------------------------------------------

def write_png(path, value=128):
    Image.fromarray(np.full((6, 6, 3), value, dtype=np.uint8)).save(path, format="PNG")
    return str(path)


# A column given as a Series keeps its type: pandas reads a table whose rows
# have no image back from CSV as a float column of NaN.
@pytest.mark.parametrize("inputs", [[], [None, np.nan], ["", "   ", None], [b"", b"  ", None],
                                    "no columns", pd.Series([np.nan, np.nan]),
                                    pd.Series([pd.NA, " ", None], dtype="string")])
def test_display_df_without_images(inputs, capsys):
    column = inputs if isinstance(inputs, pd.Series) else pd.Series(inputs, dtype=object)
    df = pd.DataFrame() if isinstance(inputs, str) else \
        pd.DataFrame({"probs": [0.5] * len(inputs), "input": column})
    assert engine.display_df(df) is None
    assert capsys.readouterr().out == "No images to display.\n"
    assert plt.get_fignums() == []


# Paths as text, as bytes (os.fsencode), as path objects, or mixed in one
# column; a row without an image holds None, or NaN as pandas reads it back.
@pytest.mark.parametrize("path_of, blank", [
    (lambda k, p: p, None), (lambda k, p: os.fsencode(p), None),
    (lambda k, p: os.fsencode(p) if k % 2 else p, None), (lambda k, p: p, np.nan),
    (lambda k, p: p if k == 3 else Path(p), None)],
    ids=["str", "bytes", "str and bytes", "str and NaN", "os.PathLike"])
def test_display_df_draws_rows_with_images(tmp_path, path_of, blank):
    a = write_png(tmp_path / "a.png", 10)
    b = write_png(tmp_path / " b.png ", 200)  # blanks belong to the name
    c = write_png(tmp_path / "c.png", 90)
    df = pd.DataFrame({
        "output_class": ["x", "y", "z", "w", "v"],
        "probs": [0.9, 0.8, None, 0.6, 0.5],
        "input": [blank if p is None else path_of(k, p) for k, p in enumerate([a, None, b, "  ", c])],
    })
    engine.display_df(df)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (5.0, 6.0)
    assert len(fig.axes) == 3
    texts = [ax.texts[0].get_text() for ax in fig.axes]
    assert texts == ["output_class: x\nprobs: 0.9", "output_class: z\nprobs: nan",
                     "output_class: v\nprobs: 0.5"]
    assert fig.axes[1].images[0].get_array()[0, 0, 0] == pytest.approx(200 / 255)
    assert not fig.axes[0].axison


@pytest.mark.parametrize("df, error, message", [
    (None, TypeError, r"^df must be a pandas DataFrame, such as the results table that generate "
                      r"returns; got NoneType"),
    ({"input": ["a.png"]}, TypeError, r"^df must be a pandas DataFrame.*got dict"),
    (pd.DataFrame({"probs": [1.0], "path": ["a.png"]}), KeyError,
     r"df has no \"input\" column, which holds the image path of each row.*columns are: "
     r"probs, path"),
    # values that are no image path, refused before any path is looked at
    (pd.DataFrame({"probs": [0.5, 0.4], "input": [3, 4]}), TypeError,
     r"^row 0 of df\[\"input\"\] holds a value of type int \(3\): each row holds an image "
     r"path \(str, bytes or os\.PathLike\) or an open image file, or None, NaN or blank text "
     r"for a row without an image$"),
    (pd.DataFrame({"input": [bytearray(b"a.png")]}), TypeError,
     r"^row 0 of df\[\"input\"\] holds a value of type bytearray \(bytearray\(b'a\.png'\)\): "
     r"each row holds"),
    (pd.DataFrame({"input": ["no such.png", 7, None]}, index=["p", "q", "r"]), TypeError,
     r"^row 'q' of df\[\"input\"\] holds a value of type int \(7\): each row holds"),
    (pd.DataFrame({"input": [np.nan, 1.5]}), TypeError,
     r"^row 1 of df\[\"input\"\] holds a value of type float \(1\.5\): each row holds"),
], ids=["None", "a dict", "no input column", "ints", "a bytearray", "an int among paths",
        "a number among NaN"])
def test_display_df_names_what_it_cannot_draw(df, error, message):
    with pytest.raises(error, match=message):
        engine.display_df(df)
    assert plt.get_fignums() == []


def test_display_df_shows_text_that_utf8_cannot_carry(tmp_path):
    df = pd.DataFrame({"output_class": ["cat\udcff"], "input": [write_png(tmp_path / "a.png")]})
    engine.display_df(df)
    assert plt.gcf().axes[0].texts[0].get_text() == "output_class: cat\\udcff"


def test_display_df_single_row_and_missing_column(tmp_path):
    df = pd.DataFrame({"logits": [1.5], "input": [write_png(tmp_path / "one.png")]})
    engine.display_df(df=df)
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (5.0, 2.0)
    assert fig.axes[0].texts[0].get_text() == "logits: 1.5"
    with pytest.raises(KeyError):
        engine.display_df(pd.DataFrame({"probs": [1.0]}))


# Opening a named pipe waits for a writer, and reading a device may never
# end: all in one child. Should the pipe be opened after all, a writer that
# opens and closes it lets that read end at once, with nothing read.
PATHS_THAT_ARE_NO_FILES = """
import os, sys, threading
from tests.support.waits import WAIT_LIMIT_SECONDS
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import pandas as pd
from veskor.vision import engine

os.mkfifo("pipe.png")
os.mkdir("folder.png")


def write_nothing():
    with open("pipe.png", "wb"):
        pass


writer = threading.Thread(target=write_nothing, daemon=True)
writer.start()
for path in ["pipe.png", "/dev/zero", "folder.png"]:
    try:
        engine.display_df(pd.DataFrame({"probs": [0.5], "input": [path]}))
    except Exception as e:
        print("=", type(e).__name__, e, "| figures:", len(plt.get_fignums()))
    plt.close("all")
# The writer waits for a reader: one that opens without waiting lets it go,
# whenever the writer gets to its own open, as long as it stays open.
reader = os.open("pipe.png", os.O_RDONLY | os.O_NONBLOCK)
writer.join(WAIT_LIMIT_SECONDS)
os.close(reader)
if writer.is_alive():
    sys.exit(f"the pipe's writer did not end within {WAIT_LIMIT_SECONDS} s")
"""


def test_display_df_refuses_paths_that_are_no_regular_files_before_drawing():
    from tests.support.processes import said

    kinds = [("'pipe.png'", "a named pipe"), ("'/dev/zero'", "a character device"),
             ("'folder.png'", "a directory")]
    assert said(PATHS_THAT_ARE_NO_FILES) == [
        f"ValueError {path} is not a regular file ({kind}): only an image file can be drawn "
        "| figures: 0" for path, kind in kinds]


def write_bytes(name, data):
    Path(name).write_bytes(data)
    return name


def png_bytes():
    write_png("whole.png")
    return Path("whole.png").read_bytes()


# Files whose content Pillow cannot read as an image: the error names the
# file, with Pillow's reason after it.
@pytest.mark.parametrize("make, reason", [
    (lambda: write_bytes("text.png", b"hello"), "not a PNG file"),
    (lambda: write_bytes("empty.png", b""), "not a PNG file"),
    (lambda: write_bytes("cut.png", png_bytes()[:40]), "broken PNG file"),
    (lambda: write_bytes("text.jpg", b"hello"), "cannot identify image file"),
], ids=["text named .png", "empty", "cut short", "text named .jpg"])
def test_display_df_names_a_file_it_cannot_read_as_an_image(make, reason):
    path = make()
    df = pd.DataFrame({"probs": [0.5, 0.4], "input": [write_png("fine.png"), path]})
    with pytest.raises(ValueError, match=rf"^'{path}' cannot be read as an image: .*{reason}"):
        engine.display_df(df)


# --- services -----------------------------------------------------------------

def offline_runs(root):
    return sorted((root / "wandb").glob("offline-run-*"))


@pytest.fixture
def fresh_wandb():
    """The tracking client caches its settings (the run folder among them)
    per process; start this test from a clean client."""
    import wandb

    wandb.teardown()
    yield
    wandb.teardown()


def test_run_with_both_services(results_service, tmp_path, fresh_wandb):
    cfg = run_config(vesk_logging=True, vesk_api_key="test-key", wandb_api_key="w" * 40,
                     isolation=True, max_isolate_classes=1)
    df, results = engine.generate("p", make_torch_cnn(), class_names(4), cfg,
                                  target_classes=[1])
    assert len(df) > 0 and list(results) == ["prototypes", "isolations"]
    # Every step was delivered before generate returned, then the job ended.
    assert len(results_service.requests_to("start")) == 1
    assert results_service.requests_to("record")
    assert results_service.requests_to("file")
    ends = results_service.bodies("end")
    assert ends and ends[0]["error"] is False and ends[0]["error_message"] is None
    # The tracking run was written offline and closed.
    runs = offline_runs(tmp_path)
    assert len(runs) == 1
    assert list(runs[0].glob("*.wandb"))


def test_failed_stage_ends_the_job_with_its_error(results_service, tmp_path, fresh_wandb):
    def prep(x):
        if x.shape[0] == 3:
            raise RuntimeError("preprocessing exploded")
        return x

    cfg = run_config(vesk_logging=True, vesk_api_key="test-key", wandb_api_key="w" * 40,
                     isolation=True)
    with pytest.raises(RuntimeError, match="preprocessing exploded"):
        engine.generate("p", make_torch_cnn(), class_names(4), cfg, preprocessing=prep)
    ends = results_service.bodies("end")
    assert ends[0]["error"] is True
    assert "preprocessing exploded" in ends[0]["error_message"]
    assert len(offline_runs(tmp_path)) == 1


class ExplodingModel(nn.Module):
    def forward(self, x):
        raise RuntimeError("model exploded")


class FailingLater(nn.Module):
    """The test CNN, which calls `fail` in every forward pass after its first `calls`."""

    def __init__(self, calls, fail):
        super().__init__()
        self.inner = make_torch_cnn()
        self.calls, self.after, self.fail = 0, calls, fail

    def forward(self, x):
        self.calls += 1
        if self.calls > self.after:
            self.fail()
        return self.inner(x)


def test_failure_in_the_first_stage_ends_the_job_it_opened(results_service):
    # The first stage creates the run's logger and is its only holder when it fails.
    cfg = run_config(vesk_logging=True, vesk_api_key="test-key")
    with pytest.raises(RuntimeError, match="model exploded"):
        engine.generate("p", ExplodingModel(), class_names(4), cfg)
    ends = results_service.bodies("end")
    assert len(ends) == 1
    assert ends[0]["error"] is True and "model exploded" in ends[0]["error_message"]


def test_interrupted_run_ends_its_job_without_waiting(results_service):
    import time

    from tests.support.results_service import Answer
    from veskor.utils import jobwire

    # Ctrl-C in the first stage while the service holds the answer to the
    # run's first step.
    results_service.script("record", Answer(hold=120))

    def interrupt():
        if results_service.wait_for("record", timeout=60):
            raise KeyboardInterrupt

    cfg = run_config(vesk_logging=True, vesk_api_key="test-key", max_steps=50)
    began = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        engine.generate("p", FailingLater(2, interrupt), class_names(4), cfg)
    assert time.monotonic() - began < jobwire._STALL_SECONDS / 2
    (end,) = results_service.bodies("end")
    assert end["error"] is True
    assert end["error_message"].startswith("KeyboardInterrupt; Failed to deliver ")


class AtSteps(nn.Module):
    """The test CNN, which calls `hooks[step]()` in the forward pass of each
    optimisation step that has one (one call, the starting logits, comes first)."""

    def __init__(self, hooks):
        super().__init__()
        self.inner = make_torch_cnn()
        self.calls, self.hooks = 0, hooks

    def forward(self, x):
        self.calls += 1
        hook = self.hooks.get(self.calls - 2)
        if hook:
            hook()
        return self.inner(x)


def test_interrupted_run_counts_only_the_steps_with_something_to_send(results_service,
                                                                       monkeypatch):
    from concurrent.futures import wait

    from tests.support.results_service import Answer
    from tests.support.waits import WAIT_LIMIT_SECONDS
    from veskor.utils import jobwire, runledger

    clients = []

    def client(*args):
        clients.append(jobwire.VeskLogger(*args))
        return clients[-1]

    monkeypatch.setattr(runledger, "VeskLogger", client)
    # At verbosity 1 the steps with images (every second one) have something
    # to send, the others nothing. The records of steps 0 and 2 are taken;
    # the service holds the next ones until every worker waits for an answer.
    held = jobwire.MAX_THREADS
    results_service.script("record", Answer(), Answer(), *[Answer(hold=120)] * (held + 10))
    full = 2 * (held + 2) - 1  # steps 4, 6, ..., full - 1 hold every worker

    def delivered():
        assert results_service.wait_for("record", 2)
        assert not wait(list(clients[0].futures), WAIT_LIMIT_SECONDS).not_done, "steps 0 and 2 never ended"

    def workers_held():
        assert results_service.wait_for("record", held + 2)

    def interrupt():
        raise KeyboardInterrupt

    # Steps full to full + 5 wait for a worker when the Ctrl-C comes: three
    # have images, three nothing to send.
    model = AtSteps({3: delivered, full: workers_held, full + 6: interrupt})
    cfg = run_config(vesk_logging=True, vesk_api_key="test-key", max_steps=full + 50)
    with pytest.raises(KeyboardInterrupt):
        engine.generate("p", model, class_names(4), cfg, target_classes=[1])
    (end,) = results_service.bodies("end")
    assert end["error_message"] == f"KeyboardInterrupt; Failed to deliver {held + 3} logged steps"
    assert len(results_service.requests_to("record")) == held + 2


def test_failure_in_the_first_saliency_stage_ends_the_job_it_opened(results_service):
    cfg = run_config(vesk_logging=True, vesk_api_key="test-key", use_hipe=True)
    samples = torch.rand(1, 3, SIZE, SIZE)

    def explode():
        raise RuntimeError("model exploded")

    # Scoring the samples works, the perturbation pass does not.
    with pytest.raises(RuntimeError, match="model exploded"):
        engine.generate("p", FailingLater(1, explode), class_names(4), cfg, samples=samples)
    ends = results_service.bodies("end")
    assert len(ends) == 1 and ends[0]["error"] is True


def test_failed_job_end_still_hands_over_the_run(results_service):
    results_service.script("end", 500)
    cfg = run_config(vesk_logging=True, vesk_api_key="test-key")
    with pytest.raises(RuntimeError, match=r"^Failed to end job: <Response \[500\]>$") as caught:
        engine.generate("p", make_torch_cnn(), class_names(4), cfg, target_classes=[1, 2])
    table, results = caught.value.table, caught.value.results
    assert list(table.columns) == PROTO_COLUMNS and len(table) == 2 * 4
    assert_sorted_desc(table, ["entanglement", "target_class"])
    assert list(results) == ["prototypes"] and len(results["prototypes"]) == 2
    # Every record arrived before the job end was refused.
    assert results_service.requests_to("record")
    assert len(results_service.requests_to("end")) == 1


def test_verbosity_zero_still_finishes_the_job(results_service):
    cfg = run_config(verbose=0, vesk_logging=True, vesk_api_key="test-key")
    df, _ = engine.generate("p", make_torch_cnn(), class_names(4), cfg)
    assert len(df) == 0
    assert results_service.bodies("end")[0]["error"] is False


# --- mistakes named before any optimisation step ------------------------------

class Packed(nn.Module):
    """A classifier whose forward returns its logits inside a container."""

    def __init__(self, pack):
        super().__init__()
        self.inner = make_torch_cnn()
        self.pack = pack

    def forward(self, x):
        return self.pack(self.inner(x))


class PackedKeras:
    """A Keras classifier behind a callable that returns a tuple."""

    def __init__(self):
        from tests.support.models import make_keras_cnn

        self.inner = make_keras_cnn(size=SIZE)
        self.trainable = True

    def __call__(self, x):
        return self.inner(x), self.inner(x)


def keras_model():
    from tests.support.models import make_keras_cnn

    return make_keras_cnn(size=SIZE)


def keras_model_class():
    import keras

    return keras.Sequential


TF_DIM = {"input_dim": [SIZE, SIZE, 3]}


@pytest.mark.parametrize("mode, make_model, classes, settings, call, error, words", [
    # isolate_classes: checked with the record, and against the prototypes
    # before the first stage
    ("pt", make_torch_cnn, 4, {"isolation": True, "isolate_classes": [[0]]},
     {"target_classes": [1, 2]}, ValueError, r"isolate_classes.*one list of classes per prototype"),
    ("pt", make_torch_cnn, 4, {"isolation": True, "isolate_classes": [["a"]]}, {}, ValueError,
     "isolate_classes"),
    ("pt", make_torch_cnn, 4, {"isolation": True, "isolate_classes": [[]]}, {}, ValueError,
     "isolate_classes"),
    ("pt", make_torch_cnn, 4, {"isolation": True, "isolate_classes": [[4]]}, {}, ValueError,
     "isolate_classes.* 4"),
    pytest.param("tf", keras_model, 4, {**TF_DIM, "isolation": True, "isolate_classes": [[0]]},
                 {"target_classes": [1, 2]}, ValueError, "isolate_classes", marks=pytest.mark.tf),
    # a learning-rate sweep that would fill the whole stage
    ("pt", make_torch_cnn, 4, {"max_steps": 4, "find_lr_steps": 4, "num_lr_windows": 2}, {},
     ValueError, "find_lr_steps"),
    # a class list that does not match the model's outputs
    ("pt", make_torch_cnn, 3, {}, {"target_classes": [0]}, ValueError,
     "class_list has 3 names, but the model returns 4 logits"),
    ("pt", make_torch_cnn, 5, {}, {"samples": "torch"}, ValueError,
     "class_list has 5 names, but the model returns 4 logits"),
    pytest.param("tf", keras_model, 6, TF_DIM, {}, ValueError,
                 "class_list has 6 names, but the model returns 4 logits", marks=pytest.mark.tf),
    # a model of the other backend
    pytest.param("pt", keras_model, 4, {}, {}, TypeError, r"Keras.*mode is \"pt\"",
                 marks=pytest.mark.tf),
    pytest.param("tf", make_torch_cnn, 4, TF_DIM, {}, TypeError, r"PyTorch.*mode is \"tf\"",
                 marks=pytest.mark.tf),
    # a model that returns several outputs
    ("pt", lambda: Packed(lambda t: (t, t)), 4, {}, {}, TypeError,
     "one tensor of logits.*a tuple"),
    ("pt", lambda: Packed(lambda t: [t]), 4, {}, {}, TypeError, "one tensor of logits.*a list"),
    ("pt", lambda: Packed(lambda t: {"logits": t}), 4, {}, {}, TypeError,
     "one tensor of logits.*a dict"),
    ("pt", lambda: Packed(lambda t: (t,)), 4, {}, {"samples": "torch"}, TypeError,
     "one tensor of logits.*a tuple"),
    pytest.param("tf", PackedKeras, 4, TF_DIM, {}, TypeError, "one tensor of logits.*a tuple",
                 marks=pytest.mark.tf),
    # a configuration that is no mapping, and a model class for a model
    ("pt", make_torch_cnn, 4, {}, {"config": "config.yaml"}, TypeError,
     r"^config must be a mapping of settings \(a dict\) that generate can add keys to.*"
     r"got str$"),
    ("pt", make_torch_cnn, 4, {}, {"config": types.MappingProxyType({"vesk_api_key": ""})},
     TypeError, r"^config must be a mapping of settings \(a dict\).*got mappingproxy$"),
    pytest.param("tf", keras_model, 4, TF_DIM, {"config": ["vesk_api_key"]}, TypeError,
                 r"^config must be a mapping of settings.*got list$", marks=pytest.mark.tf),
    ("pt", lambda: nn.Sequential, 4, {}, {}, TypeError,
     r"^model must be a model, not the class Sequential: create it first"),
    pytest.param("tf", keras_model_class, 4, TF_DIM, {}, TypeError,
                 r"^model must be a model, not the class Sequential: create it first",
                 marks=pytest.mark.tf),
    # a model that hands back a NumPy array, through which no gradient flows
    ("pt", lambda: Packed(lambda t: t.detach().numpy()), 4, {}, {}, TypeError,
     r"^model must return one tensor of logits, but it returned a NumPy array"),
    ("pt", lambda: Packed(lambda t: t.detach().numpy()), 4, {}, {"samples": "torch"}, TypeError,
     r"^model must return one tensor of logits, but it returned a NumPy array"),
    pytest.param("tf", lambda: lambda x: np.zeros((1, 5), np.float32), 5, TF_DIM, {}, TypeError,
                 r"^model must return one tensor of logits, but it returned a NumPy array"
                 r"[^\n]{0,200}TensorFlow tensor[^\n]{0,100}$", marks=pytest.mark.tf),
    pytest.param("tf", lambda: lambda x: np.zeros((1, 5), np.float32), 5, TF_DIM,
                 {"samples": "numpy"}, TypeError,
                 r"^model must return one tensor of logits, but it returned a NumPy array"
                 r"[^\n]{0,200}TensorFlow tensor[^\n]{0,100}$", marks=pytest.mark.tf),
])
def test_mistakes_are_named_before_any_step(mode, make_model, classes, settings, call, error,
                                            words, capsys):
    if call.get("samples") == "torch":
        call = {**call, "samples": torch.rand(2, 3, SIZE, SIZE)}
    if call.get("samples") == "numpy":
        call = {**call, "samples": np.random.default_rng(0).random((1, SIZE, SIZE, 3))}
    call = dict(call)
    cfg = call.pop("config") if "config" in call else run_config(**settings)
    with pytest.raises(error, match=words):
        engine.generate("p", make_model(), class_names(classes), cfg, mode=mode, **call)
    # No optimisation step ran: the first one logs images, and none were written.
    assert not list(Path().glob("vesk_files/*.png"))
    if "isolate_classes" in words:  # not even the first stage started
        assert "Generating" not in capsys.readouterr().out


def test_plain_values_reach_the_results_service(results_service):
    # NumPy numbers and a path as the project name are what notebooks hand in.
    cfg = run_config(vesk_logging=True, vesk_api_key="test-key", baseline_init=np.float32(0.5),
                     lr=np.float32(0.1), isolation_lr=np.float64(0.1), min_lr=np.float32(1e-3),
                     hf_weight=np.float16(0.25), max_steps=np.int64(3))
    df, _ = engine.generate(Path("runs") / "p", make_torch_cnn(), class_names(4), cfg)
    settings = results_service.bodies("start")[0]["config"]
    assert settings["baseline_init"] == 0.5 and settings["project_name"] == "runs/p"
    assert settings["lr"] == pytest.approx(0.1) and settings["max_steps"] == 3
    assert results_service.bodies("end")[0]["error"] is False


@pytest.mark.parametrize("transform, warns", [("small", True), ("S", True), (5, True),
                                              ("shift", False), (None, False)])
def test_unknown_transform_preset_warns_and_runs_without_jitter(transform, warns):
    cfg = run_config(transform=transform, max_steps=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        engine.generate("p", make_torch_cnn(), class_names(4), cfg)
    messages = [str(w.message) for w in caught
                if w.category is UserWarning and "'transform'" in str(w.message)]
    if not warns:
        assert messages == []
        return
    assert len(messages) == 1
    assert repr(transform) in messages[0]
    assert all(f"'{name}'" in messages[0] for name in ("s", "m", "l", "xl", "shift", "shift_scale"))


# --- files of earlier runs, the output folder, the tracking client -------------


def file_bytes(paths):
    return {p: Path(p).read_bytes() for p in paths}


def test_a_second_run_never_replaces_the_first_runs_files():
    cfg = run_config(isolation=True, max_isolate_classes=1)
    first, _ = engine.generate("p", make_torch_cnn(), class_names(4), dict(cfg),
                               target_classes=[1, 2])
    first_images = list(first["input"].dropna())
    written = file_bytes(Path("vesk_files").iterdir())
    # A file of the same name that no run wrote is left alone too.
    Path("vesk_files/prototype_2_0_class_1_2.png").write_bytes(b"mine")

    second, _ = engine.generate("p", make_torch_cnn(seed=1), class_names(4), dict(cfg),
                                target_classes=[1, 2])
    second_images = list(second["input"].dropna())
    assert len(second_images) == len(first_images) > 0
    assert not set(second_images) & set(first_images)
    assert "vesk_files/prototype_2_0_class_1_2.png" not in second_images
    assert Path("vesk_files/prototype_2_0_class_1_2.png").read_bytes() == b"mine"
    assert file_bytes(written) == written  # the first run's images and charts, unchanged
    charts = sorted(p.name for p in Path("vesk_files").glob("*.json"))
    assert charts == ["prototype_prototype_entanglement.json",
                      "prototype_prototype_entanglement_2.json"]
    assert all(Path(p).is_file() for p in second_images)


def test_output_folder_that_cannot_be_made_is_named():
    Path("vesk_files").write_text("not a folder")
    with pytest.raises(FileExistsError) as caught:
        engine.generate("p", make_torch_cnn(), class_names(4), run_config(verbose=0))
    message = str(caught.value)
    assert message.startswith('cannot create the folder "vesk_files/" for the run\'s images')
    assert repr(str(Path.cwd())) in message
    assert isinstance(caught.value.__cause__, FileExistsError)


# Each case runs in the same child, in this order; the first is the process's
# first run, whose backend modules are not loaded yet.
DELETED_WORKING_FOLDER = """
import importlib.util, os, tempfile
import numpy as np
from tests.support.models import class_names, make_torch_cnn

def deleted_folder():
    gone = os.path.realpath(tempfile.mkdtemp())
    os.chdir(gone)
    os.rmdir(gone)
    return gone

def named(case, gone, call):
    try:
        call()
    except FileNotFoundError as e:
        print("= " + case + ":", str(e).startswith("the working folder " + repr(gone) +
                                                   " no longer exists"))

cfg = {"vesk_api_key": "", "input_dim": [3, 8, 8], "max_steps": 2, "log_freq": 1,
       "isolation": False, "transform": None}
# The models are built first: loading a framework may itself need the folder.
models = [make_torch_cnn() for _ in range(2)]
keras_model = None
if importlib.util.find_spec("tensorflow"):
    from tests.support.models import make_keras_cnn
    keras_model = make_keras_cnn(size=8)

from veskor.vision import engine
gone = deleted_folder()
for case, model in zip(["first run", "second run"], models):
    named(case, gone, lambda: engine.generate("p", model, class_names(4), dict(cfg)))
if keras_model is not None:
    named("first tf run", gone, lambda: engine.generate(
        "p", keras_model, class_names(4), dict(cfg, input_dim=[8, 8, 3]), mode="tf"))
else:
    print("= first tf run: True")

os.chdir(tempfile.mkdtemp())
df, _ = engine.generate("p", make_torch_cnn(), class_names(4), dict(cfg))
print("= then from a folder that exists:", len(df))

from veskor.utils.config import Config
from veskor.vision.generation import generator
record = Config(config=dict(cfg, class_list=class_names(4), verbose=0))
gone = deleted_folder()
named("stage called directly", gone, lambda: generator(
    record, make_torch_cnn(), np.eye(4)[:1], np.full((1, 3, 8, 8), 0.5, np.float32)))
"""


def test_deleted_working_folder_is_named():
    from tests.support.processes import said

    assert said(DELETED_WORKING_FOLDER) == [
        "first run: True", "second run: True", "first tf run: True",
        "then from a folder that exists: 4", "stage called directly: True"]


# A CUDA device past the last this machine has (on most, it has none).
MISSING_CUDA = f"cuda:{max(7, torch.cuda.device_count())}"


@pytest.mark.parametrize("entry", ["prototypes", "samples", "stage called directly",
                                   "perturbation called directly"])
@pytest.mark.parametrize("device, message", [
    ("meta", r"^device 'meta' holds no data: a model moved there loses its weights and cannot "
             r"compute; the devices available here are: 'cpu'"),
    (MISSING_CUDA, rf"^device '{MISSING_CUDA}' is not available on this machine \(PyTorch finds "
                   r"(no cuda device|\d+ cuda devices?, cuda:0 to cuda:\d+)\); the devices "
                   r"available here are: 'cpu'"),
    ("gpu", r"^device 'gpu' is not a PyTorch device; the devices available here are: 'cpu'"),
    # Devices PyTorch knows, but only through a plug-in this build has not.
    ("xla", r"^device 'xla' is not available on this machine \(this PyTorch cannot make a tensor "
            r"there\); the devices available here are: 'cpu'"),
    ("hpu:1", r"^device 'hpu:1' is not available on this machine \(this PyTorch cannot make a "
              r"tensor there\); the devices available here are: 'cpu'"),
], ids=["meta", "missing cuda", "gpu", "xla", "hpu"])
def test_device_the_model_cannot_run_on_is_refused_before_the_model_moves(entry, device, message,
                                                                         capsys):
    from veskor.utils.config import Config
    from veskor.vision.generation import generator
    from veskor.vision.saliency import hierarchical_perturbation

    model = make_torch_cnn()
    weights = [p.detach().clone() for p in model.parameters()]
    with pytest.raises(ValueError, match=message):
        if entry.endswith("called directly"):
            record = Config(config=run_config(class_list=class_names(4), device=device))
            stage = generator if entry.startswith("stage") else hierarchical_perturbation
            stage(record, model, np.eye(4)[:1], np.full((1, 3, SIZE, SIZE), 0.5, np.float32))
        else:
            samples = torch.rand(2, 3, SIZE, SIZE) if entry == "samples" else None
            engine.generate("p", model, class_names(4), run_config(), samples=samples,
                            device=device)
    for before, after in zip(weights, model.parameters()):
        assert after.device.type == "cpu" and torch.equal(before, after)
    assert "Generating" not in capsys.readouterr().out


TRACKING_IMPORT = """
import sys
from tests.support.models import class_names, make_torch_cnn
from tests.support.processes import interrupt_import_once
from veskor.vision import engine

# Ctrl-C while the tracking client is half imported.
interrupt = interrupt_import_once("wandb.sdk")
cfg = {"vesk_api_key": "", "input_dim": [3, 8, 8], "max_steps": 2, "log_freq": 1,
       "isolation": False, "transform": None}
engine.generate("p", make_torch_cnn(), class_names(4), dict(cfg))
print("= untracked run loaded wandb:", "wandb" in sys.modules)
try:
    engine.generate("p", make_torch_cnn(), class_names(4), dict(cfg, wandb_api_key="w" * 40))
except KeyboardInterrupt:
    print("= interrupted:", interrupt.fired)
df, _ = engine.generate("p", make_torch_cnn(), class_names(4), dict(cfg, wandb_api_key="w" * 40))
print("= next run:", len(df), type(sys.modules["wandb"].errors).__name__)
"""


def test_tracking_client_is_loaded_only_to_track_and_an_interrupt_leaves_no_damage():
    from tests.support.processes import said

    assert said(TRACKING_IMPORT) == ["untracked run loaded wandb: False", "interrupted: True",
                                     "next run: 4 module"]


def test_a_pytorch_model_with_mode_tf_is_refused_before_tensorflow_loads():
    from tests.support.processes import said

    answers = said("""
        import sys
        from tests.support.models import class_names, make_torch_cnn
        from veskor.vision import engine
        try:
            engine.generate("p", make_torch_cnn(), class_names(4), {"vesk_api_key": ""},
                            mode="tf")
        except TypeError as e:
            print("= refused:", str(e).startswith("model is a PyTorch module"))
        print("= tensorflow loaded:", "tensorflow" in sys.modules or "keras" in sys.modules)
    """)
    assert answers == ["refused: True", "tensorflow loaded: False"]


def test_an_interrupt_while_a_backend_loads_reaches_the_caller_as_such():
    from tests.support.processes import said

    answers = said("""
        from tests.support.models import class_names, make_torch_cnn
        from tests.support.processes import interrupt_import_once
        from veskor.vision import engine

        interrupt = interrupt_import_once("torchvision.transforms")
        cfg = {"vesk_api_key": "", "input_dim": [3, 8, 8], "max_steps": 2, "log_freq": 1,
               "isolation": False, "transform": None}
        try:
            engine.generate("p", make_torch_cnn(), class_names(4), dict(cfg))
        except KeyboardInterrupt:
            print("= interrupted:", interrupt.fired)
        df, _ = engine.generate("p", make_torch_cnn(), class_names(4), dict(cfg))
        print("= next run:", len(df))
    """)
    assert answers == ["interrupted: True", "next run: 4"]
