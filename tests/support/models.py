"""Tiny models built in the tests (no downloaded weights).

Factories (plain functions, importable as ``from tests.support.models import ...``):

- ``make_torch_cnn(num_classes=4, in_channels=3, seed=0)``: a PyTorch classifier
  ``(N, in_channels, H, W) -> (N, num_classes)`` logits; two small conv layers, global
  average pooling, so any H, W >= 4 works (tests use 3x32x32 or smaller). Returned in
  training mode on the CPU, with deterministic weights for the given seed.
- ``make_torch_segmenter(num_classes=3, in_channels=3, seed=0)``: a per-pixel PyTorch
  model ``(N, in_channels, H, W) -> (N, num_classes, H // 2, W // 2)`` logits (two spatial
  axes, at half the input size, like a strided segmentation head).
- ``make_keras_cnn(num_classes=4, size=32, channels=3, seed=0)``: a tiny Keras 3
  classifier ``(N, size, size, channels) -> (N, num_classes)`` logits (channels last).
  TensorFlow is imported only when this is called.
- ``class_names(n)``: ``["class_0", ..., "class_{n-1}"]``.

Fixtures (function scope, fresh model per test, so side effects do not leak):
``torch_cnn`` (4 classes, 3 channels), ``torch_segmenter`` (3 classes, 3 channels),
``keras_cnn`` (4 classes, 32x32x3), and ``class_list4`` / ``class_list3``.
"""

import contextlib

import pytest


def class_names(n):
    return [f"class_{i}" for i in range(n)]


@contextlib.contextmanager
def _torch_seeded(seed):
    """Seeds torch for a model's weights, then restores the random stream:
    building a fixture must not disturb the draws a test relies on."""
    import torch

    gen_state = torch.random.get_rng_state()
    torch.manual_seed(seed)
    try:
        yield
    finally:
        torch.random.set_rng_state(gen_state)


def make_torch_cnn(num_classes=4, in_channels=3, seed=0):
    from torch import nn

    with _torch_seeded(seed):
        return nn.Sequential(
            nn.Conv2d(in_channels, 8, 3, padding=1),
            nn.ReLU(),
            nn.MaxPool2d(2),
            nn.Conv2d(8, 16, 3, padding=1),
            nn.ReLU(),
            nn.AdaptiveAvgPool2d(1),
            nn.Flatten(),
            nn.Linear(16, num_classes),
        )


def make_torch_segmenter(num_classes=3, in_channels=3, seed=0):
    from torch import nn

    with _torch_seeded(seed):
        return nn.Sequential(
            nn.Conv2d(in_channels, 8, 3, padding=1),
            nn.ReLU(),
            nn.Conv2d(8, 8, 3, padding=1, stride=2),
            nn.ReLU(),
            nn.Conv2d(8, num_classes, 1),
        )


def make_keras_cnn(num_classes=4, size=32, channels=3, seed=0):
    import random

    import keras
    import numpy as np

    saved = (random.getstate(), np.random.get_state())
    try:
        import torch

        torch_state = torch.random.get_rng_state()
    except ImportError:  # pragma: no cover
        torch = None
    keras.utils.set_random_seed(seed)
    try:
        model = keras.Sequential(
            [
                keras.Input((size, size, channels)),
                keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
                keras.layers.MaxPooling2D(2),
                keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
                keras.layers.GlobalAveragePooling2D(),
                keras.layers.Dense(num_classes),
            ]
        )
    finally:
        random.setstate(saved[0])
        np.random.set_state(saved[1])
        if torch is not None:
            torch.random.set_rng_state(torch_state)
    return model


@pytest.fixture
def torch_cnn():
    return make_torch_cnn()


@pytest.fixture
def torch_segmenter():
    return make_torch_segmenter()


@pytest.fixture
def keras_cnn():
    return make_keras_cnn()


@pytest.fixture
def class_list4():
    return class_names(4)


@pytest.fixture
def class_list3():
    return class_names(3)
