"""Resident memory of repeated TensorFlow runs on one model, each with a new preprocessing function.

Re-running a notebook cell that calls `generate(..., preprocessing=lambda x: x * 1.0)` hands
every run a new function. Each new function traces new graph functions on the model; this
measures what that leaves behind. For each model, in a child interpreter of its own (so the
sides do not share memory), `--runs` runs of `generate` (mode "tf", 32x32 images, two targets,
isolation on, 20 steps, no logging) and the resident set size after each:

- "new lambda": a new preprocessing function every run;
- "same function": one preprocessing function for every run (the reference: nothing new to
  trace after the first run);
- "bare tf.function": no veskor; a new `tf.function` per run of a forward and gradient pass
  on the same model and input, called 20 times (what TensorFlow itself keeps per new
  function).

Growth per run is taken after the first `--warmup` runs (tracing, TensorFlow's own caches,
and the model's kept graphs filling up to `veskor.vision.protoflow.kept_graphs`), as the
slope between the run after the warm-up and the last one; the seconds per run are the mean
of the first three runs and of the last three.

    python benchmarks/bench_graph_memory.py [--runs 30] [--warmup 10] [--threads 2]
                                            [--models small,mobilenet]
"""

import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time

SIZE = 32
STEPS = 20


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def make_model(name):
    import keras

    keras.utils.set_random_seed(0)
    if name == "small":
        return keras.Sequential([
            keras.Input((SIZE, SIZE, 3)),
            keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
            keras.layers.MaxPooling2D(2),
            keras.layers.Conv2D(32, 3, padding="same", activation="relu"),
            keras.layers.GlobalAveragePooling2D(),
            keras.layers.Dense(10),
        ])
    return keras.applications.MobileNetV3Small(
        input_shape=(SIZE, SIZE, 3), weights=None, classes=10, classifier_activation=None,
        include_preprocessing=False)


def child(model_name, side, runs, threads):
    """One side on one model; prints a JSON list of (RSS MB, seconds) per run."""
    import veskor  # noqa: F401  (sets up the native libraries in order)
    import tensorflow as tf

    from veskor.vision import engine

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    os.chdir(tempfile.mkdtemp(prefix="veskor-bench-"))
    model = make_model(model_name)
    cfg = {"vesk_api_key": "", "vesk_logging": False, "input_dim": [SIZE, SIZE, 3],
           "max_steps": STEPS, "log_freq": STEPS, "seed": 0}
    classes = [f"class_{k}" for k in range(10)]
    same = lambda x: x * 1.0  # noqa: E731
    x = tf.random.uniform((1, SIZE, SIZE, 3))
    marks = []
    sink = io.StringIO()
    for _ in range(runs):
        start = time.perf_counter()
        if side == "bare tf.function":
            def step(v):
                with tf.GradientTape() as tape:
                    tape.watch(v)
                    loss = model(v * 1.0, training=False)[0, 1]
                return tape.gradient(loss, v)

            fn = tf.function(step)
            for _ in range(STEPS):
                fn(x)
            del fn
        else:
            prep = same if side == "same function" else (lambda x: x * 1.0)
            with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
                engine.generate("bench", model, classes, dict(cfg), target_classes=[1, 2],
                                preprocessing=prep, mode="tf")
            sink.seek(0)
            sink.truncate()
        marks.append((rss_mb(), time.perf_counter() - start))
    print(json.dumps(marks))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2, help="TensorFlow intra-op threads")
    parser.add_argument("--models", default="small,mobilenet")
    parser.add_argument("--child", nargs=2, metavar=("MODEL", "SIDE"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.child[0], args.child[1], args.runs, args.threads)
        return
    print(f"{args.runs} runs per side, growth after {args.warmup} warm-up runs, "
          f"{args.threads} threads, CPU; load average {os.getloadavg()[0]:.1f}")
    print(f"{'model':<20} {'side':<17} {'RSS first MB':>12} {'RSS last MB':>11} "
          f"{'MB/run after warm-up':>20} {'s/run first 3':>13} {'s/run last 3':>12}")
    labels = {"small": "small CNN", "mobilenet": "MobileNetV3Small"}
    for name in args.models.split(","):
        for side in ("new lambda", "same function", "bare tf.function"):
            out = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--runs", str(args.runs),
                 "--threads", str(args.threads), "--child", name, side],
                check=True, capture_output=True, text=True).stdout
            marks = json.loads(out.strip().splitlines()[-1])
            rss = [m[0] for m in marks]
            secs = [m[1] for m in marks]
            w = min(args.warmup, len(rss) - 2)
            slope = (rss[-1] - rss[w]) / (len(rss) - 1 - w)
            print(f"{labels[name]:<20} {side:<17} {rss[0]:12.1f} {rss[-1]:11.1f} "
                  f"{slope:20.2f} {sum(secs[:3]) / 3:13.2f} {sum(secs[-3:]) / 3:12.2f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
