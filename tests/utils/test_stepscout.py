import math

import numpy as np
import pytest

import veskor.utils.stepscout as stepscout
from tests.support.frameworks import BACKENDS, imported
from veskor.utils.stepscout import LRFinder

MIN_LR, MAX_LR = 0.01, 1.0
NAN = float("nan")
# A test uses only the framework of its mode (the marks skip the others).
tf, torch = imported("tf"), imported("torch")


@pytest.mark.tf
def test_is_compiled_and_loads_both_libraries():
    assert stepscout.__file__.endswith(".so")
    assert stepscout.np is np
    assert stepscout.tf is tf


class Backend:
    """A one-row input that the test sets to a known value after every step,
    so the value after a rewind tells which step's state came back."""

    def __init__(self, mode):
        self.mode = mode
        if mode == "tf":
            self.x = tf.Variable(tf.zeros((1, 2)))
        else:
            self.x = torch.nn.Parameter(torch.zeros(1, 2))

    def copy(self):
        return tf.identity(self.x) if self.mode == "tf" else self.x.clone()

    def set(self, v):
        if self.mode == "tf":
            self.x.assign(tf.fill((1, 2), float(v)))
        else:
            with torch.no_grad():
                self.x.fill_(float(v))

    def value(self):
        return np.array(self.x.numpy() if self.mode == "tf" else self.x.detach().numpy())

    def losses(self, loss):
        # Row 0 averages to `loss`; row 1 scores the other way round, so a
        # finder that looked past the first objective would choose otherwise.
        rows = [[loss - 1.0, loss + 1.0], [-loss, -loss]]
        return tf.constant(rows) if self.mode == "tf" else torch.tensor(rows)


def rates(finder, count):
    """The caller's rate after 0, 1, ... window ends, multiplied as it travels."""
    out, lr = [MIN_LR], MIN_LR
    for _ in range(count):
        lr = lr * finder.mult
        out.append(lr)
    return out


def sweep(mode, losses, num_steps, num_windows, stop_lr_early):
    b = Backend(mode)
    finder = LRFinder(b.copy(), MIN_LR, MAX_LR, num_windows, num_steps, stop_lr_early, mode,
                      "tabby")
    lr, returned, states, recorded = MIN_LR, [], [], []
    for i, loss in enumerate(losses):
        b.set(i + 1)  # the input as the optimiser left it after step i
        lr, out = finder.update(i, lr, b.x, b.losses(loss))
        assert out is b.x
        returned.append(lr)
        states.append(b.value())
        recorded.append(len(finder.lr_losses))
    return finder, returned, states, recorded


def w3(*maxima, first=5.0):
    """Losses of a sweep with windows of three steps: step 0, then one window
    per triple."""
    out = [first]
    for m in maxima:
        out.extend(m if isinstance(m, list) else [m] * 3)
    return out


def w10(base, **windows):
    """201 steps with windows of ten steps, all at `base` except the windows
    named by their last step (e.g. at110=100.0)."""
    out = [base] * 201
    for key, v in windows.items():
        end = int(key[2:])
        out[end - 9:end + 1] = [v] * 10
    return out


# (losses, num_steps, num_windows, stop_lr_early, step the sweep ends at or
#  None, window chosen: 0 is step 0 alone, k the window ending at step k * W)
CASES = {
    "normal sweep": (w3([3, 4, 2], [1, 2, 1.5], [3, 1, 1], 6) + [0, 0], 12, 4, True, 12, 2),
    "tie keeps earlier": (w3([2, 2, 1], [2, 1, 1], 3, 2) + [0], 12, 4, True, 12, 1),
    "uneven steps": (w3(2, 1, 5) + [0, 0], 10, 3, True, 9, 2),
    "nan at step 0": (w3(1, 0, 0.5, 2, first=NAN) + [0], 12, 4, True, 12, 0),
    "nan mid window": (w3(4, [0, NAN, 0], 3, 4), 12, 4, True, 12, 3),
    "nan window end": (w3(4, [0, 0, NAN], 3, 4), 12, 4, True, 12, 3),
    "never ends": (w3(1, 2, 3, 4)[:12], 12, 4, True, None, None),
    # Divergent windows ending at steps 50 and 100 are too early to stop;
    # the one ending at 120 stops the sweep.
    "diverges after 100": (w10(1.0, at30=0.5, at50=100.0, at100=100.0, at120=100.0)[:125],
                           200, 20, True, 120, 3),
    "early stop off": (w10(1.0, at30=0.5, at50=100.0, at100=100.0, at120=100.0), 200, 20,
                       False, 200, 3),
    # More than four times the best's magnitude above it, strictly.
    "factor 4 is strict": (w10(1.0, at110=5.0, at120=5.5)[:125], 200, 20, True, 120, 0),
    "negative best": (w10(-1.0, at110=3.5)[:115], 200, 20, True, 110, 0),
}


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("case", list(CASES))
def test_scripted_sweep(case, mode, capsys):
    losses, num_steps, num_windows, stop_lr_early, stop, best = CASES[case]
    window = num_steps // num_windows
    finder, returned, states, recorded = sweep(mode, losses, num_steps, num_windows,
                                               stop_lr_early)
    expected_rates = rates(finder, num_windows + 1)
    out = capsys.readouterr().out

    for i, lr in enumerate(returned):
        if stop is not None and i >= stop:
            assert lr == expected_rates[best]
        else:
            assert lr == expected_rates[i // window + 1]

    if stop is None:
        assert out == ""
        assert finder.find_lr
        assert recorded == list(range(1, len(losses) + 1))
        # Never rewound: the input keeps the last step's state.
        np.testing.assert_array_equal(states[-1], np.full((1, 2), len(losses)))
        return

    assert out == f"Setting lr for tabby to {expected_rates[best]}\n"
    assert not finder.find_lr
    assert finder.best_lr == expected_rates[best]
    # After the end nothing is recorded and the caller's values come back.
    assert recorded[stop:] == [stop + 1] * (len(losses) - stop)
    np.testing.assert_array_equal(states[stop], np.full((1, 2), best * window + 1))
    expected_best_loss = max(losses[max(0, best * window - window + 1):best * window + 1])
    if math.isnan(expected_best_loss):
        assert math.isnan(finder.best_loss)
    else:
        assert finder.best_loss == expected_best_loss


@pytest.mark.parametrize("mode", BACKENDS)
def test_rewind_keeps_the_optimisers_own_input(mode):
    b = Backend(mode)
    if mode == "tf":
        import keras
        opt = keras.optimizers.Adam(learning_rate=0.5)
        opt.build([b.x])
    else:
        opt = torch.optim.Adam([b.x], lr=0.5)
        storage = b.x.data_ptr()
    finder = LRFinder(b.copy(), MIN_LR, MAX_LR, 2, 4, True, mode, "owl")
    lr = MIN_LR
    for i, loss in enumerate([1.0, 0.5, 0.0, 2.0, 3.0]):
        b.set(i + 1)
        lr, _ = finder.update(i, lr, b.x, b.losses(loss))
    assert not finder.find_lr
    np.testing.assert_array_equal(b.value(), np.full((1, 2), 3.0))

    # The optimiser still steps the rewound input.
    if mode == "tf":
        opt.apply_gradients([(tf.ones_like(b.x), b.x)])
    else:
        assert b.x.data_ptr() == storage
        b.x.grad = torch.ones_like(b.x)
        opt.step()
    assert np.all(b.value() < 3.0)
    # The snapshot is a copy, not a view of the input.
    np.testing.assert_array_equal(finder.best_input.numpy(), np.full((1, 2), 3.0))


@pytest.mark.torch
def test_constructor_fields_and_keywords():
    x = torch.zeros(1, 2)
    f = LRFinder(input=x, min_lr=0.001, max_lr=1.0, num_windows=10, num_steps=105,
                 stop_lr_early=True, mode="pt", class_name="tabby")
    assert f.best_input is x
    assert (f.min_lr, f.max_lr, f.num_windows, f.lr_window) == (0.001, 1.0, 10, 10)
    assert f.best_loss == 999999999.0
    assert f.best_lr == 0.001 and f.lr == 0.001
    assert f.mult == (1.0 / 0.001) ** (1 / 10)
    assert f.lr_losses == []
    assert (f.stop_lr_early, f.mode, f.class_name, f.find_lr) == (True, "pt", "tabby", True)


@pytest.mark.torch
@pytest.mark.parametrize(
    "changes, setting",
    [
        ({"num_windows": 0}, "num_windows"),
        ({"num_windows": -2}, "num_windows"),
        ({"num_steps": 3, "num_windows": 4}, "num_steps"),
        ({"min_lr": 0.0}, "min_lr"),
        ({"min_lr": -0.1}, "min_lr"),
        ({"min_lr": NAN}, "min_lr"),
        ({"max_lr": 0.01}, "max_lr"),
        ({"max_lr": 0.001}, "max_lr"),
        # rates that are not finite: every swept rate would be inf or NaN
        ({"max_lr": float("inf")}, "max_lr"),
        ({"max_lr": NAN}, "max_lr"),
        ({"min_lr": float("inf")}, "min_lr"),
        ({"min_lr": float("inf"), "max_lr": float("inf")}, "min_lr"),
    ],
)
def test_bad_settings_are_rejected(changes, setting):
    args = dict(input=torch.zeros(1), min_lr=0.01, max_lr=1.0, num_windows=4, num_steps=12,
                stop_lr_early=True, mode="pt", class_name="c")
    args.update(changes)
    with pytest.raises(ValueError, match=f"^{setting} must"):
        LRFinder(**args)


@pytest.mark.torch
def test_non_integer_window_count_is_a_type_error():
    with pytest.raises(TypeError, match="num_windows"):
        LRFinder(torch.zeros(1), 0.01, 1.0, 2.5, 12, True, "pt", "c")


@pytest.mark.torch
@pytest.mark.parametrize("field", ["lr_window", "num_windows"])
def test_a_sweep_longer_than_64_bits_runs_on(field, capsys):
    """The sweep's end, lr_window x num_windows steps, counts as Python's
    integers do: past 2**63 it still lies ahead of step 0."""
    x = torch.zeros(1)
    f = LRFinder(x.clone(), MIN_LR, MAX_LR, 2, 4, True, "pt", "c")
    setattr(f, field, 2**62)
    lr, _ = f.update(0, MIN_LR, x, torch.ones(1, 1))
    assert f.find_lr and lr == MIN_LR * f.mult
    assert capsys.readouterr().out == ""


def _finder():
    return LRFinder(torch.zeros(1), MIN_LR, MAX_LR, 2, 4, True, "pt", "c")


@pytest.mark.torch
@pytest.mark.parametrize("name, call", [
    ("num_steps", lambda: LRFinder(torch.zeros(1), MIN_LR, MAX_LR, 1, 2**64, True, "pt", "c")),
    ("num_windows", lambda: LRFinder(torch.zeros(1), MIN_LR, MAX_LR, 2**63, 2**64, True, "pt",
                                     "c")),
    ("lr_window", lambda: setattr(_finder(), "lr_window", 2**63)),
    ("num_windows", lambda: setattr(_finder(), "num_windows", -2**64)),
    ("i", lambda: _finder().update(2**64, MIN_LR, torch.zeros(1), torch.ones(1, 1))),
])
def test_counts_past_64_bits_are_refused_by_name(name, call):
    with pytest.raises(OverflowError, match=f"^{name} must be"):
        call()


@pytest.mark.parametrize("mode", BACKENDS)
@pytest.mark.parametrize("bad", [
    {"i": 2.5},                  # not a step number
    {"i": None},
    {"lr": "fast"},              # a rate the window end cannot grow
    {"input": None},             # nothing to snapshot at the window end
    {"losses": None},            # nothing to record
])
def test_a_failing_update_changes_nothing(mode, bad):
    """A call that raises leaves the finder as it was: calling again with
    good arguments gives what a finder that never saw the failure gives."""
    b = Backend(mode)
    finders = [LRFinder(b.copy(), MIN_LR, MAX_LR, 2, 4, True, mode, "c") for _ in range(2)]
    failing, twin = finders
    lr = MIN_LR
    for i, loss in enumerate([3.0, 2.0]):
        for f in finders:
            step_lr, _ = f.update(i, lr, b.x, b.losses(loss))
        lr = step_lr
    good = {"i": 2, "lr": lr, "input": b.x, "losses": b.losses(1.0)}
    with pytest.raises((TypeError, AttributeError, ValueError)):
        failing.update(**{**good, **bad})
    assert failing.lr_losses == twin.lr_losses == [3.0, 2.0]
    assert (failing.best_loss, failing.best_lr) == (twin.best_loss, twin.best_lr)
    assert failing.update(**good)[0] == twin.update(**good)[0]
    assert failing.lr_losses == twin.lr_losses
    assert (failing.best_loss, failing.best_lr) == (twin.best_loss, twin.best_lr) == (2.0, lr)


@pytest.mark.torch
def test_update_after_the_end_returns_its_arguments():
    x = torch.zeros(1)
    f = LRFinder(x.clone(), MIN_LR, MAX_LR, 1, 1, True, "pt", "c")
    lr0, _ = f.update(0, MIN_LR, x, torch.ones(1, 1))
    lr1, _ = f.update(1, lr0, x, torch.ones(1, 1))
    assert not f.find_lr
    marker = object()
    lr, out = f.update(2, marker, x, None)  # not even looked at
    assert lr is marker and out is x
    assert len(f.lr_losses) == 2
