"""What a small "pt" run costs a fresh process: start-up time and peak memory.

Each repeat is a new interpreter that imports `veskor.vision.engine`, builds a
small PyTorch CNN and runs `generate` once (one prototype, 3x32x32, 20 steps,
with a 10-step learning-rate sweep, no isolation, verbosity 1), as a script or
notebook cell would. Reported per repeat: the time to import the entry point,
the time of the `generate` call (it loads the backend's modules), the whole
child's wall time from start to exit, its peak resident set size, and whether
TensorFlow was loaded. The table gives the best time and the median peak.

To compare two builds, run the script once against each (PYTHONPATH picks the
veskor it measures):

    PYTHONPATH=src python benchmarks/bench_startup.py [--repeats 5]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, resource, sys, time
t0 = time.perf_counter()
from veskor.vision.engine import generate
t1 = time.perf_counter()
import torch
from torch import nn
torch.manual_seed(0)
model = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                      nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                      nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, 10))
cfg = {"vesk_api_key": "", "input_dim": (3, 32, 32), "max_steps": 20, "log_freq": 100,
       "find_lr_steps": 10, "num_lr_windows": 5, "isolation": False}
t2 = time.perf_counter()
generate("startup", model, [str(i) for i in range(10)], cfg, target_classes=[3])
t3 = time.perf_counter()
print(json.dumps({"import_s": t1 - t0, "generate_s": t3 - t2,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "tensorflow": "tensorflow" in sys.modules}))
"""


def one_run(env, cwd):
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", CHILD], env=env, cwd=cwd, capture_output=True,
                          text=True, check=True)
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["process_s"] = time.perf_counter() - start
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    env = dict(os.environ, WANDB_MODE="offline", WANDB_SILENT="true",
               OMP_NUM_THREADS=str(args.threads))
    if env.get("PYTHONPATH"):  # children run elsewhere: keep the path absolute
        env["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    runs = []
    with tempfile.TemporaryDirectory() as cwd:
        env["WANDB_DIR"] = cwd
        for i in range(args.repeats):
            runs.append(one_run(env, cwd))
            print(f"run {i + 1}: " + ", ".join(
                f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}"
                for k, v in runs[-1].items()), file=sys.stderr)

    import veskor

    print(f"veskor from {os.path.dirname(veskor.__file__)}")
    print("| import engine s | generate s | process s | peak MB | TensorFlow loaded |")
    print("|---|---|---|---|---|")
    print(f"| {min(r['import_s'] for r in runs):.2f} | {min(r['generate_s'] for r in runs):.2f} "
          f"| {min(r['process_s'] for r in runs):.2f} "
          f"| {statistics.median(r['peak_mb'] for r in runs):.0f} "
          f"| {'yes' if any(r['tensorflow'] for r in runs) else 'no'} |")


if __name__ == "__main__":
    main()
