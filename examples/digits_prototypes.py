"""Class prototypes and feature isolations for a small CNN on hand-written digits.

Trains a small convolutional classifier on the 8x8 digits that scikit-learn
ships (no download), then asks veskor for one prototype per target digit and
for the features of each prototype that drive its top classes. Nothing leaves
the machine: no tracking key is given and the results service is off.

    python examples/digits_prototypes.py [--out digits_prototypes.png]

Writes the figure of `display_df` as a PNG, prints the results table and
checks that the model gives every prototype a probability above 0.9 for its
target digit (the script exits with status 1 otherwise).
"""

import argparse
import sys
import time

import matplotlib

matplotlib.use("Agg")  # headless: the figure is saved, not shown

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from torch import nn  # noqa: E402

from veskor.vision.engine import display_df, generate  # noqa: E402

SIZE = 32  # the 8x8 digits are upsampled so the jitter has pixels to move
TARGETS = [0, 3, 5, 7]
CLASS_LIST = [str(d) for d in range(10)]


def grayscale(x):
    """The model's own preprocessing: it reads one intensity channel."""
    return x.mean(dim=1, keepdim=True)


def make_model():
    return nn.Sequential(
        nn.Conv2d(1, 16, 3, padding=1),
        nn.ReLU(),
        nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1),
        nn.ReLU(),
        nn.MaxPool2d(2),
        nn.Flatten(),
        nn.Linear(32 * (SIZE // 4) ** 2, 10),
    )


def load_images():
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    x = F.interpolate(x, size=(SIZE, SIZE), mode="bilinear", align_corners=False)
    # The optimised inputs are RGB images; the digits are grey, so all three
    # channels carry the same intensity.
    x = x.repeat(1, 3, 1, 1)
    y = torch.tensor(digits.target, dtype=torch.long)
    return x, y


def train(model, x, y, epochs=20, batch_size=64):
    gen = torch.Generator().manual_seed(0)
    perm = torch.randperm(len(x), generator=gen)
    split = int(0.85 * len(x))
    train_ix, test_ix = perm[:split], perm[split:]
    opt = torch.optim.Adam(model.parameters(), lr=5e-3)
    model.train()
    for _ in range(epochs):
        order = train_ix[torch.randperm(len(train_ix), generator=gen)]
        for start in range(0, len(order), batch_size):
            batch = order[start:start + batch_size]
            loss = F.cross_entropy(model(grayscale(x[batch])), y[batch])
            opt.zero_grad()
            loss.backward()
            opt.step()
    model.eval()
    with torch.no_grad():
        acc = (model(grayscale(x[test_ix])).argmax(1) == y[test_ix]).float().mean().item()
    return acc


def run_config():
    """The run's configuration (the benchmarks time `generate` with it too)."""
    return {
        "vesk_api_key": "",        # no results-service key: the service stays off
        "vesk_logging": False,
        "wandb_api_key": None,     # no tracking
        "verbose": 1,
        "input_dim": [3, SIZE, SIZE],
        "objective": "log_prob_objective",
        "transform": "s",
        "baseline_init": 0.0,
        "lr": 0.05,
        "isolation_lr": 0.05,
        "max_steps": 150,
        "log_freq": 50,
        "isolation": True,
        "max_isolate_classes": 2,
        "seed": 0,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="digits_prototypes.png", help="PNG file of the figure")
    args = parser.parse_args(argv)

    torch.manual_seed(0)
    t0 = time.perf_counter()
    x, y = load_images()
    model = make_model()
    acc = train(model, x, y)
    print(f"Trained on {len(x)} digits in {time.perf_counter() - t0:.1f} s, "
          f"held-out accuracy {acc:.3f}")

    config = run_config()
    t1 = time.perf_counter()
    df, results = generate("digits", model, CLASS_LIST, config, target_classes=TARGETS,
                           preprocessing=grayscale, device="cpu")
    print(f"generate took {time.perf_counter() - t1:.1f} s")

    display_df(df)
    plt.gcf().savefig(args.out, dpi=100, bbox_inches="tight")
    plt.close("all")
    print(f"Figure saved to {args.out}")

    import pandas as pd

    with pd.option_context("display.max_rows", None, "display.max_columns", None,
                           "display.width", 160):
        print(df)

    # The prototypes are the raw optimised inputs: score them as the model
    # would any image, through its preprocessing.
    with torch.no_grad():
        protos = torch.as_tensor(results["prototypes"])
        probs = torch.softmax(model(grayscale(protos)), dim=1).numpy()
    ok = True
    for row, target in enumerate(TARGETS):
        p = float(probs[row, target])
        print(f"prototype {row}: target {CLASS_LIST[target]!r} probability {p:.4f}")
        ok &= p > 0.9
    print(f"isolations: {len(results['isolations'])} arrays of shape "
          f"{np.shape(results['isolations'][0])}")
    if not ok:
        print("FAIL: a prototype is not recognised with probability above 0.9")
        return 1
    print("OK: every prototype is recognised with probability above 0.9")
    return 0


if __name__ == "__main__":
    sys.exit(main())
