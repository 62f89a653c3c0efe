"""Cost of one optimisation step of a TensorFlow "prototype" stage against bare loops.

All sides optimise one input of the same size on the same Keras model with the
same work per step: the "s" jitter (fresh draws every step), a forward pass,
the target-logit loss, the gradient and an Adam step. The bare eager loop is
what a user would write by hand; the bare compiled loop is the same loop with
its random values drawn with NumPy in the loop and everything else (the
jitter's geometry, the model, the gradient and the Adam update) in one
`tf.function` taking them as flat tensors. The
stage adds what a run adds: the objective call, the loss matrix, the per-step
numeric records of the run logger (verbosity 1) and an image log every 100
steps; it runs compiled (the default) and, for reference, with
`protoflow.compiled = False`.

A step's time is measured in steady state: each side runs warm-up steps
first (graph tracing happens there) and the time per step is taken over the
steps after them; the stage's steps are timed through its progress-bar
iterator. The stage's once-per-call cost (set-up, and tracing where there
is any: the time to the end of the warm-up) is printed apart, for the first
repeat (which traces) and the later ones (which find the graphs kept on the
model). All sides run in this one process,
interleaved repeat by repeat, so a busy machine slows them alike; each side's
figure is the best of its repeats, the one least disturbed by other load.

The digits examples: `generate` with each example's configuration on its
trained model (TensorFlow and PyTorch interleaved; the TensorFlow side on a
fresh copy of its model, then again on that copy).

The jitter's memory: resident set size over 5,000 calls on one 1x224x224x3
batch after `keras.utils.set_random_seed`, sampled every 1,000 calls after
200 warm-up calls.

    python benchmarks/bench_generation_tf.py [--threads 2] [--repeats 5]
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time

import numpy as np

import veskor  # noqa: F401  (sets up the native libraries in order)
import keras
import tensorflow as tf

from veskor.utils.config import Config
import veskor.vision.protoflow as protoflow
from veskor.lossflow import logit_objective
from veskor.vision.warpflow import get_transforms, increase_contrast, random_transform

TARGET = 1
WARMUP = 5


def small_cnn(size, num_classes=10):
    return keras.Sequential([
        keras.Input((size, size, 3)),
        keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
        keras.layers.MaxPooling2D(2),
        keras.layers.Conv2D(32, 3, padding="same", activation="relu"),
        keras.layers.MaxPooling2D(2),
        keras.layers.Conv2D(64, 3, padding="same", activation="relu"),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(num_classes),
    ])


def make_model(name, size):
    keras.utils.set_random_seed(0)
    if name == "small":
        return small_cnn(size)
    return keras.applications.MobileNetV2(input_shape=(size, size, 3), weights=None)


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def steady(times, steps):
    """Seconds per step after the warm-up, and the time to the warm-up's end."""
    return (times[-1] - times[WARMUP]) / (steps - WARMUP), times[WARMUP] - times[0]


def mask_for(model):
    k = model.output_shape[-1]
    m = np.zeros((1, k), np.float32)
    m[0, TARGET] = 1
    return tf.constant(m)


def bare_eager(model, start, steps, lr):
    mask = mask_for(model)
    jitter = random_transform(degrees=5, translate=(0.05, 0.05), scale=(0.95, 1.05))
    x = tf.Variable(start)
    opt = keras.optimizers.Adam(lr)
    model.trainable = False
    times = [time.perf_counter()]
    for _ in range(steps):
        with tf.GradientTape(watch_accessed_variables=False) as tape:
            tape.watch(x)
            logits = model(jitter(tf.identity(x)))
            loss = -tf.reduce_mean(logits * mask)
        opt.apply_gradients([(tape.gradient(loss, x), x)])
        times.append(time.perf_counter())
    return steady(times, steps)


def numpy_draws(size, degrees=5, scale=(0.95, 1.05)):
    """The "s" jitter's random values as a plain loop draws them, with NumPy
    and nothing else: the angle bound, the zoomed side (even, unless the zoom
    keeps the side) and three uniforms for the one image's shifts and angle,
    as flat tensors."""
    bound = abs(np.random.randint(-degrees, degrees))
    side = int(size * (scale[0] + np.random.rand() * (scale[1] - scale[0])))
    if side != size:
        side += side % 2
    per_image = np.random.rand(1, 3).astype(np.float32)
    return (tf.constant(float(bound)), tf.constant(side), tf.constant(side),
            tf.constant(per_image))


def bare_compiled(model, start, steps, lr):
    # The jitter's geometry is the transform's own traced half (the same
    # operations a hand-written loop would run); its random values are the
    # loop's own NumPy draws, and the update is inside the one graph.
    mask = mask_for(model)
    jitter = random_transform(degrees=5, translate=(0.05, 0.05), scale=(0.95, 1.05))
    x = tf.Variable(start)
    opt = keras.optimizers.Adam(lr)
    model.trainable = False

    @tf.function
    def step(bound, height, width, per_image):
        with tf.GradientTape(watch_accessed_variables=False) as tape:
            tape.watch(x)
            logits = model(jitter._replay(tf.identity(x), bound, height, width, per_image))
            loss = -tf.reduce_mean(logits * mask)
        opt.apply_gradients([(tape.gradient(loss, x), x)])

    times = [time.perf_counter()]
    for _ in range(steps):
        step(*numpy_draws(start.shape[1]))
        times.append(time.perf_counter())
    return steady(times, steps)


class TimedBar:
    """Stands in for the stage's progress bar and notes when each step starts."""

    def __init__(self, times):
        self.times = times

    def __call__(self, iterable):
        for item in iterable:
            self.times.append(time.perf_counter())
            yield item
        self.times.append(time.perf_counter())


def stage(model, start, steps, lr, compiled):
    k = model.output_shape[-1]
    config = Config(config={
        "vesk_api_key": "", "vesk_logging": False, "wandb_api_key": None,
        "verbose": 1, "project_name": "bench", "mode": "tf",
        "class_list": [f"class_{i}" for i in range(k)], "target_classes": [TARGET],
        "input_dim": list(start.shape[1:]), "max_steps": steps, "log_freq": 100,
        "lr": lr, "find_lr_steps": 0,
    })
    mask = np.zeros((1, k))
    mask[0, TARGET] = 1
    times = []
    # The module's settings are put back afterwards: the digits section runs
    # `generate` as a user would, with the defaults.
    saved = protoflow.tqdm, protoflow.compiled
    protoflow.tqdm = TimedBar(times)
    protoflow.compiled = compiled
    sink = io.StringIO()
    t0 = time.perf_counter()
    try:
        with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
            protoflow.generator(config=config, model=model, target_mask=mask, input=start,
                                objectives=[logit_objective], objective_weights=[1],
                                preprocessing=None, post_processing=[increase_contrast()],
                                transforms=get_transforms("s", False), type="prototype",
                                logger=None)
    finally:
        protoflow.tqdm, protoflow.compiled = saved
    per_step, _ = steady(times[:-1], steps)
    return per_step, times[WARMUP] - t0


def measure(model, size, steps, repeats, lr=0.05):
    start = np.random.default_rng(0).random((1, size, size, 3), dtype=np.float32)
    sides = {
        "bare eager": lambda: bare_eager(model, start, steps, lr),
        "bare compiled": lambda: bare_compiled(model, start, steps, lr),
        "stage": lambda: stage(model, start, steps, lr, True),
        "stage eager": lambda: stage(model, start, steps, lr, False),
    }
    # Per side: the best time per step, the once-per-call cost of the first
    # repeat (the stage traces its graphs there) and the least of the later
    # ones (the stage finds its graphs kept from the first).
    best = {name: [float("inf"), 0.0, float("inf")] for name in sides}
    for repeat in range(repeats):
        for name, run in sides.items():
            per_step, fixed = run()
            best[name][0] = min(best[name][0], per_step)
            if repeat == 0:
                best[name][1] = fixed
            else:
                best[name][2] = min(best[name][2], fixed)
    return best


def digits_generate(repeats):
    """`generate` on the digits examples, TensorFlow and PyTorch, interleaved:
    best seconds of each, the TensorFlow one on a fresh copy of its model
    each repeat (so it traces its graphs, as a user's first run does) and
    again on the same model (its graphs kept)."""
    import torch

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "examples"))
    import digits_prototypes as pt_example
    import digits_prototypes_tf as tf_example

    sink = io.StringIO()
    with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
        keras.utils.set_random_seed(0)
        tf_model = tf_example.make_model()
        tf_example.train(tf_model, *tf_example.load_images())
        torch.manual_seed(0)
        pt_model = pt_example.make_model()
        pt_example.train(pt_model, *pt_example.load_images())

    def fresh_tf():
        copy = keras.models.clone_model(tf_model)
        copy.set_weights(tf_model.get_weights())
        return copy

    def run(example, model, **kw):
        start = time.perf_counter()
        with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
            example.generate("bench", model, example.CLASS_LIST, example.run_config(),
                             target_classes=example.TARGETS, preprocessing=example.grayscale,
                             **kw)
        return time.perf_counter() - start

    best = {"tf first": float("inf"), "tf again": float("inf"), "pt": float("inf")}
    for _ in range(repeats):
        model = fresh_tf()
        best["tf first"] = min(best["tf first"], run(tf_example, model, mode="tf"))
        best["pt"] = min(best["pt"], run(pt_example, pt_model, device="cpu"))
        best["tf again"] = min(best["tf again"], run(tf_example, model, mode="tf"))
    return best


def jitter_memory(calls=5000, every=1000):
    # Seeded, as every run is (`set_seed`): the condition in which seeded
    # random ops keep per-call state.
    keras.utils.set_random_seed(0)
    jitter = random_transform(degrees=5, translate=(0.05, 0.05), scale=(0.95, 1.05))
    x = tf.random.uniform((1, 224, 224, 3))
    for _ in range(200):
        jitter(x)
    marks = [rss_mb()]
    t0 = time.perf_counter()
    for i in range(1, calls + 1):
        jitter(x)
        if i % every == 0:
            marks.append(rss_mb())
    return marks, (time.perf_counter() - t0) / calls


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2, help="TensorFlow intra-op threads")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--small-steps", type=int, default=300)
    parser.add_argument("--mobilenet-steps", type=int, default=40)
    parser.add_argument("--digits-repeats", type=int, default=2)
    parser.add_argument("--skip", nargs="*", default=[],
                        choices=["small", "mobilenet", "digits", "memory"])
    args = parser.parse_args(argv)
    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(1)

    work = tempfile.mkdtemp(prefix="veskor-bench-")
    os.chdir(work)  # the stage writes its images under vesk_files/ here
    print(f"tensorflow {tf.__version__}, {args.threads} threads, CPU; best of {args.repeats} "
          f"interleaved repeats; load average {os.getloadavg()[0]:.1f}; working folder {work}")
    cases = [("small CNN", "small", 64, args.small_steps),
             ("MobileNetV2 (weights=None)", "mobilenet", 224, args.mobilenet_steps)]
    print(f"{'model':<27} {'size':>4}  {'bare eager':>10}  {'bare comp.':>10}  {'stage':>8}  "
          f"{'stage/eager':>11}  {'stage/comp.':>11}  {'set-up s first':>14}  "
          f"{'set-up s later':>14}  {'eager stage':>11}")
    for label, name, size, steps in cases:
        if name in args.skip:
            continue
        b = measure(make_model(name, size), size, steps, args.repeats)
        be, bc, st, se = (b[k][0] * 1e3 for k in ("bare eager", "bare compiled", "stage",
                                                   "stage eager"))
        print(f"{label:<27} {size:>4}  {be:10.2f}  {bc:10.2f}  {st:8.2f}  {st / be:11.3f}  "
              f"{st / bc:11.3f}  {b['stage'][1]:14.2f}  {b['stage'][2]:14.2f}  {se:11.2f}")
        sys.stdout.flush()
    if "digits" not in args.skip:
        d = digits_generate(args.digits_repeats)
        print(f"digits example generate s (best of {args.digits_repeats}): TensorFlow first run "
              f"{d['tf first']:.1f}, TensorFlow again on the same model {d['tf again']:.1f}, "
              f"PyTorch {d['pt']:.1f}; TensorFlow / PyTorch {d['tf first'] / d['pt']:.2f} "
              f"(first), {d['tf again'] / d['pt']:.2f} (again)")
        sys.stdout.flush()
    if "memory" not in args.skip:
        marks, per_call = jitter_memory()
        print("jitter RSS MB after 0, 1000, ..., 5000 calls: "
              + ", ".join(f"{m:.1f}" for m in marks)
              + f" (growth {marks[-1] - marks[0]:+.1f} MB; {per_call * 1e3:.2f} ms per call)")


if __name__ == "__main__":
    main()
