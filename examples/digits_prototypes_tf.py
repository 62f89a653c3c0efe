"""Class prototypes and feature isolations for a small Keras CNN on hand-written digits.

The TensorFlow twin of digits_prototypes.py: trains a small Keras
convolutional classifier on the 8x8 digits that scikit-learn ships (no
download), then asks veskor (mode "tf") for one prototype per target digit
and for the features of each prototype that drive its top classes. Nothing
leaves the machine: no tracking key is given and the results service is off.

    python examples/digits_prototypes_tf.py [--out digits_prototypes_tf.png]

Writes the figure of `display_df` as a PNG, prints the results table and
checks that the model gives every prototype a probability above 0.9 for its
target digit (the script exits with status 1 otherwise).
"""

import argparse
import sys
import time

import matplotlib

matplotlib.use("Agg")  # headless: the figure is saved, not shown

# veskor first: it sets up the native libraries in the order they need.
from veskor.vision.engine import display_df, generate  # noqa: E402

import keras  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402

SIZE = 32  # the 8x8 digits are upsampled so the jitter has pixels to move
TARGETS = [0, 3, 5, 7]
CLASS_LIST = [str(d) for d in range(10)]


def grayscale(x):
    """The model's own preprocessing: it reads one intensity channel."""
    return tf.reduce_mean(x, axis=-1, keepdims=True)


def make_model():
    return keras.Sequential([
        keras.Input((SIZE, SIZE, 1)),
        keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
        keras.layers.MaxPooling2D(2),
        keras.layers.Conv2D(32, 3, padding="same", activation="relu"),
        keras.layers.MaxPooling2D(2),
        keras.layers.Flatten(),
        keras.layers.Dense(10),
    ])


def load_images():
    digits = load_digits()
    x = digits.images.astype(np.float32)[..., None] / 16.0
    x = tf.image.resize(x, (SIZE, SIZE), method="bilinear").numpy()
    # The optimised inputs are RGB images; the digits are grey, so all three
    # channels carry the same intensity.
    return np.repeat(x, 3, axis=-1), digits.target.astype(np.int64)


def train(model, x, y, epochs=20, batch_size=64):
    perm = np.random.default_rng(0).permutation(len(x))
    split = int(0.85 * len(x))
    train_ix, test_ix = perm[:split], perm[split:]
    model.compile(optimizer=keras.optimizers.Adam(5e-3),
                  loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True),
                  metrics=["accuracy"])
    model.fit(grayscale(x[train_ix]), y[train_ix], epochs=epochs, batch_size=batch_size,
              verbose=0)
    _, acc = model.evaluate(grayscale(x[test_ix]), y[test_ix], verbose=0)
    return acc


def run_config():
    """The run's configuration (the benchmarks time `generate` with it too)."""
    return {
        "vesk_api_key": "",        # no results-service key: the service stays off
        "vesk_logging": False,
        "wandb_api_key": None,     # no tracking
        "verbose": 1,
        "input_dim": [SIZE, SIZE, 3],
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
    parser.add_argument("--out", default="digits_prototypes_tf.png", help="PNG file of the figure")
    args = parser.parse_args(argv)

    keras.utils.set_random_seed(0)
    t0 = time.perf_counter()
    x, y = load_images()
    model = make_model()
    acc = train(model, x, y)
    print(f"Trained on {len(x)} digits in {time.perf_counter() - t0:.1f} s, "
          f"held-out accuracy {acc:.3f}")

    config = run_config()
    t1 = time.perf_counter()
    df, results = generate("digits-tf", model, CLASS_LIST, config, target_classes=TARGETS,
                           preprocessing=grayscale, mode="tf")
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
    protos = tf.convert_to_tensor(results["prototypes"], dtype=tf.float32)
    probs = tf.nn.softmax(model(grayscale(protos)), axis=-1).numpy()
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
