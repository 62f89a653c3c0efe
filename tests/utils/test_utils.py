import warnings

import numpy as np
import pytest

from veskor.utils.utils import calc_entanglement, get_device, get_labels, normalise, set_seed

CLASSES = ["cat", "dog", "fox"]


def test_get_labels_forms():
    assert get_labels([2, 0], CLASSES) == ["fox", "cat"]
    assert get_labels([[1], [0, 2], []], CLASSES) == ["dog", "cat_fox", "baseline"]
    probs = np.array([[0.1, 0.9, 0.0], [0.5, 0.2, 0.3], [0.2, 0.3, 0.5]])
    captions = get_labels([[1], [0, 2], []], CLASSES, probs)
    assert captions == ["dog: 0.90", "cat: 0.50, fox: 0.30", "baseline (top fox: 0.50)"]


@pytest.mark.parametrize(
    "x, expected",
    [
        ([1.0, 3.0, 5.0], [0.0, 0.5, 1.0]),
        ([[-2.0, 2.0]], [[0.0, 1.0]]),
        ([4.0, 4.0], [0.0, 0.0]),
        ([0.0, np.nan, 2.0], [0.0, 0.0, 1.0]),
    ],
)
def test_normalise(x, expected):
    out = normalise(np.array(x))
    np.testing.assert_allclose(out, expected)
    assert out.min() >= 0 and out.max() <= 1


def test_calc_entanglement_rows():
    orig = np.array([[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0]])
    final = np.array([[4.0, 2.0, -1.0], [0.0, 0.5, 1.0], [np.inf, 1.0, np.nan]])
    ent = calc_entanglement(orig, final)
    assert ent.shape == (3, 3) and np.isfinite(ent[:2]).all()
    np.testing.assert_allclose(ent[0], [1.0, 0.5, 0.0])
    np.testing.assert_allclose(ent[1], [0.0, 0.0, 0.0])  # no positive gain
    # A row with a logit that is not finite has no largest gain to measure
    # against: none of its values is a result, never "not entangled".
    assert np.isnan(ent[2]).all()
    assert ent.flatten().shape == (9,)


# name: (start logits, final logits); row 0 of each case is not finite
# somewhere, row 1 is finite and keeps its values.
NOT_FINITE_ROWS = {
    "+inf final": ([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], [[np.inf, 2.0, 1.0], [1.0, 0.0, 2.0]]),
    "-inf final": ([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], [[-np.inf, 2.0, 1.0], [1.0, 0.0, 2.0]]),
    "NaN final": ([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], [[4.0, np.nan, 1.0], [1.0, 0.0, 2.0]]),
    "+inf start": ([[0.0, np.inf, 0.0], [0.0, 0.0, 0.0]], [[4.0, 2.0, 1.0], [1.0, 0.0, 2.0]]),
    "-inf start": ([[0.0, 0.0, -np.inf], [0.0, 0.0, 0.0]], [[4.0, 2.0, 1.0], [1.0, 0.0, 2.0]]),
    "NaN start": ([[np.nan, 0.0, 0.0], [0.0, 0.0, 0.0]], [[4.0, 2.0, 1.0], [1.0, 0.0, 2.0]]),
    "+inf in both": ([[np.inf, 0.0, 0.0], [0.0, 0.0, 0.0]], [[np.inf, 2.0, 1.0], [1.0, 0.0, 2.0]]),
    "-inf in both": ([[0.0, -np.inf, 0.0], [0.0, 0.0, 0.0]],
                     [[4.0, -np.inf, 1.0], [1.0, 0.0, 2.0]]),
    "float16 past 65504": (np.array([[65000, 300, 10], [1, 2, 3]], np.float16),
                           np.array([[np.inf, 300, 10], [3, 2, 5]], np.float16)),
}


@pytest.mark.parametrize("orig, final", NOT_FINITE_ROWS.values(), ids=list(NOT_FINITE_ROWS))
def test_calc_entanglement_of_a_row_that_is_not_finite_is_nan(orig, final):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing of NumPy's reaches the caller
        ent = calc_entanglement(orig, final)
    assert ent.shape == (2, 3) and np.isnan(ent[0]).all()
    orig, final = np.asarray(orig, np.float64), np.asarray(final, np.float64)
    gain = final[1] - orig[1]
    np.testing.assert_allclose(ent[1], np.clip(gain / gain.max(), 0, 1))


def test_calc_entanglement_keeps_nan_rows_nan():
    orig = np.zeros((2, 3))
    final = np.array([[np.nan] * 3, [1.0, 0.0, 2.0]])
    ent = calc_entanglement(orig, final)
    assert np.isnan(ent[0]).all()
    np.testing.assert_allclose(ent[1], [0.5, 0.0, 1.0])
    assert np.isnan(calc_entanglement(np.full((1, 3), np.nan), np.ones((1, 3)))).all()


@pytest.mark.torch
def test_device_and_seed():
    assert get_device("pt") in {"cpu", "cuda", "mps"}
    with pytest.raises(ValueError):
        get_device("jax")
    import torch

    set_seed(3)
    a = (np.random.rand(), torch.rand(1).item())
    set_seed(3)
    assert (np.random.rand(), torch.rand(1).item()) == a


# PyTorch's generator takes seeds from -2**63 to 2**64 - 1; a seed outside
# them is refused by name before any generator is seeded, whichever
# frameworks are loaded.
@pytest.mark.parametrize("seed", [2**64, -2**63 - 1])
def test_set_seed_refuses_a_seed_past_what_pytorch_takes(seed):
    state = np.random.get_state()
    with pytest.raises(ValueError, match=rf"^seed must be an integer from -9223372036854775808 "
                                         rf"to 18446744073709551615, got {seed}$"):
        set_seed(seed)
    assert np.array_equal(np.random.get_state()[1], state[1])


@pytest.mark.tf
def test_set_seed_seeds_tensorflow_once_loaded():
    import tensorflow as tf

    set_seed(5)
    a = (np.random.rand(), tf.random.uniform((3,)).numpy())
    set_seed(5)
    b = (np.random.rand(), tf.random.uniform((3,)).numpy())
    assert a[0] == b[0]
    np.testing.assert_array_equal(a[1], b[1])
