"""Cost of one optimisation step of a "prototype" stage against a bare PyTorch loop.

Both sides optimise one input of the same size on the same model with the
same work per step: a forward pass, the target-logit loss, a backward pass and
an Adam step. The stage adds what a run adds: the composed (empty) transform
and preprocessing chains, the objective call, the weighted loss matrix, the
per-step numeric records of the run logger (verbosity 1) and an image log
every 100 steps; its time per step is the whole stage call (set-up, final
log and result included) divided by the steps. Both sides run in this one
process, interleaved repeat by repeat, so a busy machine slows both alike;
each side's time per step is the best of its repeats, the figure least
disturbed by other load.

Peak memory is measured apart, in a fresh child process per side (no warm-up,
so nothing is reused from an earlier run): the largest resident set size seen
while that side runs (sampled every 2 ms) minus the resident size just before
it starts, with everything imported and the model built.

    python benchmarks/bench_generation.py [--threads 2] [--repeats 3]
"""

import argparse
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import torch
import torchvision
from torch import nn

from veskor.utils.config import Config
from veskor.vision.generation import generator
from veskor.objectives import logit_objective
from veskor.vision.transforms import increase_contrast

TARGET = 1
# Children start where the parent started, so a relative PYTHONPATH still holds.
LAUNCH_DIR = os.getcwd()


def small_cnn(num_classes=10):
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, num_classes),
    )


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PeakRSS:
    """Samples the resident set size on a thread while the block runs."""

    def __enter__(self):
        self.start = rss_bytes()
        self.peak = self.start
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(0.002):
            self.peak = max(self.peak, rss_bytes())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_bytes())
        self.extra_mb = (self.peak - self.start) / 2**20


def bare_loop(model, start, steps, lr):
    """What a user would write by hand: one parameter, Adam, target logit.
    Only the input's gradient is taken, as in the stage: the model's weights
    need none."""
    model.eval()
    mask = torch.zeros(1, model_classes(model, start))
    mask[0, TARGET] = 1
    x = nn.Parameter(torch.as_tensor(start, dtype=torch.float32).clone())
    opt = torch.optim.Adam([x], lr=lr)
    t0 = time.perf_counter()
    for _ in range(steps):
        logits = model(x)
        loss = -(logits * mask).mean()
        opt.zero_grad()
        loss.backward(inputs=[x])
        opt.step()
    return (time.perf_counter() - t0) / steps


def model_classes(model, start):
    with torch.no_grad():
        return model(torch.as_tensor(start[:1], dtype=torch.float32)).shape[-1]


def stage(model, start, steps, lr, class_list):
    config = Config(config={
        "vesk_api_key": "", "vesk_logging": False, "wandb_api_key": None,
        "verbose": 1, "device": "cpu", "project_name": "bench", "mode": "pt",
        "class_list": class_list, "target_classes": [TARGET],
        "input_dim": list(start.shape[1:]), "max_steps": steps, "log_freq": 100,
        "lr": lr, "find_lr_steps": 0,
    })
    mask = np.zeros((1, len(class_list)))
    mask[0, TARGET] = 1
    # The progress bar and the notice go to stderr/stdout; keep the report clean.
    sink = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
        generator(config=config, model=model, target_mask=mask, input=start,
                  objectives=[logit_objective], objective_weights=[1],
                  preprocessing=None, post_processing=[increase_contrast()],
                  transforms=[], type="prototype", logger=None)
    return (time.perf_counter() - t0) / steps


def make_model(name):
    if name == "small":
        return small_cnn()
    return torchvision.models.resnet18(weights=None)


def start_input(size):
    return np.random.default_rng(0).random((1, 3, size, size), dtype=np.float64)


def measure(name, model, size, steps, repeats, lr=0.05):
    start = start_input(size)
    classes = model_classes(model, start)
    class_list = [f"class_{i}" for i in range(classes)]
    # Warm both paths once (allocator, lazy imports, first-call set-up).
    bare_loop(model, start, 3, lr)
    stage(model, start, 3, lr, class_list)
    bare_t, stage_t = [], []
    for _ in range(repeats):
        bare_t.append(bare_loop(model, start, steps, lr))
        stage_t.append(stage(model, start, steps, lr, class_list))
    return min(bare_t), min(stage_t)


def child_peak(side, model_name, size, steps, threads):
    """Runs one side in a fresh interpreter and returns its extra peak MB."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", side, model_name, str(size),
           str(steps), "--threads", str(threads)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, cwd=LAUNCH_DIR).stdout
    return float(out.strip().splitlines()[-1])


def run_child(side, model_name, size, steps):
    torch.manual_seed(0)
    model = make_model(model_name)
    start = start_input(size)
    class_list = [f"class_{i}" for i in range(model_classes(model, start))]
    with PeakRSS() as m:
        if side == "bare":
            bare_loop(model, start, steps, 0.05)
        else:
            stage(model, start, steps, 0.05, class_list)
    print(f"{m.extra_mb:.1f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2, help="torch intra-op threads")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--small-steps", type=int, default=300)
    parser.add_argument("--resnet-steps", type=int, default=200)
    parser.add_argument("--child", nargs=4, metavar=("SIDE", "MODEL", "SIZE", "STEPS"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    work = tempfile.mkdtemp(prefix="veskor-bench-")
    os.chdir(work)  # the stage writes its images under vesk_files/ here
    if args.child:
        side, model_name, size, steps = args.child
        run_child(side, model_name, int(size), int(steps))
        return

    print(f"torch {torch.__version__}, {args.threads} threads, CPU; images every 100 steps; "
          f"working folder {work}")
    print(f"{'model':<26} {'size':>4}  {'steps':>5}  {'bare ms':>9}  {'stage ms':>9}  {'ratio':>6}"
          f"  {'bare MB':>8}  {'stage MB':>8}")
    cases = [("small CNN", "small", 224, args.small_steps),
             ("small CNN", "small", 64, args.small_steps),
             ("resnet18 (random weights)", "resnet18", 224, args.resnet_steps)]
    for label, model_name, size, steps in cases:
        torch.manual_seed(0)
        b, s = measure(label, make_model(model_name), size, steps, args.repeats)
        mem_steps = min(steps, 110)  # past the image log at step 100
        bare_mb = child_peak("bare", model_name, size, mem_steps, args.threads)
        stage_mb = child_peak("stage", model_name, size, mem_steps, args.threads)
        print(f"{label:<26} {size:>4}  {steps:>5}  {b * 1e3:9.2f}  {s * 1e3:9.2f}  {s / b:6.3f}"
              f"  {bare_mb:8.1f}  {stage_mb:8.1f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
